#pragma once
// Small helpers that several sources of the editor share (they compile in unity batches, so
// a helper copied into two files collides once both land in one batch).

#include <string>

#include <juce_core/juce_core.h>

namespace orvex::plugin::editor_detail {

inline juce::String utf8(std::string const& text) { return juce::String::fromUTF8(text.c_str()); }

}  // namespace orvex::plugin::editor_detail
