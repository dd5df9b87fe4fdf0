#pragma once

// PNG and JPEG decoding into a juce::Image on the system libpng and libjpeg, with error
// handling that returns control to us. JUCE 7.0.5's own loaders install error callbacks
// that return into libpng and libjpeg instead of leaving them, so a damaged image crashes
// the process there; artwork from the network goes through these instead.

#include <cstddef>
#include <cstdint>

#include <juce_graphics/juce_graphics.h>

namespace orvex::plugin::backend::platform {

// A null image when the data cannot be decoded.
juce::Image decode_png(const std::uint8_t* data, std::size_t size);
juce::Image decode_jpeg(const std::uint8_t* data, std::size_t size);

}  // namespace orvex::plugin::backend::platform
