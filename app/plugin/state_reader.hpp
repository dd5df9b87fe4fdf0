#pragma once
// The reader of a recalled plug-in state block. A host hands back whatever its project file
// holds, so the block is read by a parser of our own with fixed bounds instead of JUCE's
// recursive XML reader: the whole text is first checked (syntax, nesting depth, element and
// attribute counts) without allocating anything, and only a text that passes is turned
// into the element tree the state checks read.
//
// Block layout (JUCE's copyXmlToBinary, what every saved session holds):
//
//   offset 0  u32 little-endian  0x21324356
//   offset 4  u32 little-endian  text length n (the text ends at n, the block's end or the
//                                first zero byte, whichever comes first)
//   offset 8  UTF-8 XML text, usually followed by one zero byte
//
// The XML read is the subset a state is written in: an optional declaration, comments and
// white space around elements, elements with quoted attributes, the five named entities and
// numeric character references. Text content, CDATA, document type declarations and
// processing instructions inside the root are refused.

#include <juce_core/juce_core.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace orvex::plugin {

struct StateLimits {
    static constexpr std::size_t bytes = 1048576;      // the whole block
    static constexpr std::size_t depth = 4;            // a state is its root and PARAM children
    static constexpr std::size_t elements = 2048;      // the root and 1091 parameters fit
    static constexpr std::size_t element_attributes = 16;  // the root carries nine
    static constexpr std::size_t attributes = 8192;    // all elements together
};

struct StateReading {
    std::unique_ptr<juce::XmlElement> xml;  // null when refused
    std::string error;                      // why it was refused; empty when read
};

// Reads a state block as the host stores it.
StateReading read_state_block(const void* data, std::size_t size);
// Reads the XML text of a state (the block without its eight header bytes).
StateReading read_state_text(std::string_view text);

}  // namespace orvex::plugin
