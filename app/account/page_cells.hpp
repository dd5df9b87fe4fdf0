#pragma once
// Small helpers the account and cloud pages share for text and layout cells.

#include <string>

#include <juce_gui_basics/juce_gui_basics.h>

namespace orvex::plugin::page_cells {

inline juce::String text_of(std::string const& s) { return juce::String::fromUTF8(s.c_str()); }

// Gives a component its layout cell, inset on every side.
inline void place(juce::Component& c, juce::Rectangle<int> cell, int inset = 3) { c.setBounds(cell.reduced(inset)); }

}  // namespace orvex::plugin::page_cells
