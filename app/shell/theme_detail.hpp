// Colours and component helpers shared by the theme's painters.
#pragma once

#include "app/shell/desktop_theme.hpp"

namespace orvex::plugin::theme_detail {

inline juce::Colour const accent(DesktopTheme::accent_argb);
inline juce::Colour const blue(DesktopTheme::blue_argb);
inline juce::Colour const violet(DesktopTheme::violet_argb);
inline juce::Colour const white(0xffffffffu);
inline juce::Colour const black(0xff000000u);

// A component's boolean property `name` (false when unset).
inline bool property_flag(juce::Component const& c, char const* name) {
    return (bool) c.getProperties().getWithDefault(name, false);
}

}  // namespace orvex::plugin::theme_detail
