// Look shared by the pickers' pages: the muted text colour and the tile inset.
#pragma once

#include <algorithm>

#include <juce_gui_basics/juce_gui_basics.h>

namespace orvex::plugin::picker_look {

inline constexpr juce::uint32 kMuted = 0xffa9a3cc;

// The area three pixels inside `r` on every side (empty when too small).
inline juce::Rectangle<int> inset(juce::Rectangle<int> r) {
    return {r.getX() + 3, r.getY() + 3, std::max(r.getWidth() - 6, 0), std::max(r.getHeight() - 6, 0)};
}

}  // namespace orvex::plugin::picker_look
