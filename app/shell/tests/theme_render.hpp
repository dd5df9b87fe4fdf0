#pragma once
// Rendering helpers of the theme tests: paint into an image, read pixels back, save sheets.

#include "app/shell/desktop_theme.hpp"

#include <functional>

namespace orvex::plugin::testing {

// Opaque black and white, the colours most checks compare pixels with.
inline juce::Colour const black(0xff000000u);
inline juce::Colour const white(0xffffffffu);

// Paints into a fresh ARGB image of the given size, cleared to background first.
juce::Image render(int width, int height, std::function<void(juce::Graphics&)> const& paint,
                   juce::Colour background = juce::Colours::transparentBlack);

// Paints a component (and its children) as it would appear on screen.
juce::Image snapshot(juce::Component& component);

// True when every pixel outside the rectangle is fully transparent.
bool clear_outside(juce::Image const& image, juce::Rectangle<int> keep);
// True when some pixel inside the rectangle is not fully transparent.
bool drawn_inside(juce::Image const& image, juce::Rectangle<int> area);
// The bounds of all pixels whose alpha exceeds the threshold (empty when none).
juce::Rectangle<int> ink_bounds(juce::Image const& image, int alpha_threshold = 0);
bool same_pixels(juce::Image const& a, juce::Image const& b);

// The colour you get by painting c over an opaque background.
juce::Colour over(juce::Colour background, juce::Colour c);
// True when two colours differ by at most tolerance in each channel.
bool near(juce::Colour a, juce::Colour b, int tolerance = 3);
::testing::AssertionResult pixel_is(juce::Image const& image, int x, int y, juce::Colour expected, int tolerance = 3);

// Writes the image as PNG under "theme-sheets/" in the working folder (the build tree).
void save_sheet(juce::Image const& image, juce::String const& name);

}  // namespace orvex::plugin::testing
