#pragma once

// Case-insensitive search that treats canonically equivalent texts as equal: a letter
// written precomposed ("é", U+00E9) matches the same letter written as its base and a
// combining mark ("e" U+0065 + U+0301). Both texts are brought to the canonical
// decomposition and case-folded before the search (on ICU).

#include <juce_core/juce_core.h>

namespace orvex::plugin::platform {

// True when `needle` occurs in `haystack`; false for texts that cannot be normalised.
bool contains_canonical_ignoring_case(const juce::String& haystack, const juce::String& needle);
// The text case-folded and canonically decomposed, so that a plain `contains` on two
// folded texts answers as the search above; false for a text that cannot be normalised.
bool canonical_fold(const juce::String& text, juce::String& folded_text);

}  // namespace orvex::plugin::platform
