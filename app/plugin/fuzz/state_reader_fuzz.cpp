// The plug-in state reader alone on outside bytes, taken as a whole state block (when they
// start with the block's magic) or as its XML text. Whatever it reads keeps within its
// bounds, and JUCE's writing of what it read reads back to the same elements.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/plugin/state_reader.hpp"

using orvex::plugin::StateLimits;
using orvex::plugin::StateReading;

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "state reader invariant broken: %s\n", what);
    std::abort();
}

struct Counts {
    std::size_t elements = 0;
    std::size_t attributes = 0;
};

void count(const juce::XmlElement& element, std::size_t depth, Counts& counts) {
    if (depth > StateLimits::depth) fail("an element deeper than the bound");
    if (static_cast<std::size_t>(element.getNumAttributes()) > StateLimits::element_attributes)
        fail("an element with more attributes than the bound");
    ++counts.elements;
    counts.attributes += static_cast<std::size_t>(element.getNumAttributes());
    for (const juce::XmlElement* child : element.getChildIterator()) count(*child, depth + 1, counts);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::uint32_t magic = 0x21324356;
    const bool block = size >= 4 && std::memcmp(data, &magic, 4) == 0;
    const StateReading reading = block ? orvex::plugin::read_state_block(data, size)
                                       : orvex::plugin::read_state_text({reinterpret_cast<const char*>(data), size});
    if (!reading.xml) {
        if (reading.error.empty()) fail("a refusal without a reason");
        return 0;
    }
    if (!reading.error.empty()) fail("a reason without a refusal");
    Counts counts;
    count(*reading.xml, 1, counts);
    if (counts.elements > StateLimits::elements) fail("more elements than the bound");
    if (counts.attributes > StateLimits::attributes) fail("more attributes than the bound");
    const juce::String written = reading.xml->toString(juce::XmlElement::TextFormat().singleLine());
    const StateReading again = orvex::plugin::read_state_text(written.toStdString());
    if (!again.xml) fail("what JUCE wrote of a read state was refused");
    if (!again.xml->isEquivalentTo(reading.xml.get(), false)) fail("a written state read back differently");
    return 0;
}
