#pragma once

// Bounded decoding of artwork that comes from the network or from cache files other
// processes wrote: size, format and header dimensions are checked before any byte reaches
// an image decoder; and knob filmstrips, recognised from their file names.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <juce_graphics/juce_graphics.h>

namespace orvex::plugin::backend {

// A knob drawn from a strip of frames, one per position.
struct Filmstrip {
    std::string url;  // the strip image
    std::int32_t frames = 0;
    bool horizontal = false;

    bool operator==(const Filmstrip&) const = default;
    // The frame for a knob value (0..1), or an empty rectangle.
    juce::Rectangle<int> frame(const juce::Image& strip, float value) const;
};

// The strip of a frame image address ("fsframe_f<n>_<v|h>_<32 hex>.png"), if it is one.
std::optional<Filmstrip> knob_filmstrip(const std::string& url);

// Width and height from a PNG header.
std::pair<std::uint32_t, std::uint32_t> png_dimensions(const std::vector<std::uint8_t>& bytes);

// PNG or 8-bit JPEG within the artwork budgets; throws std::runtime_error on any refusal.
juce::Image decode_artwork(const std::vector<std::uint8_t>& bytes, const Filmstrip* filmstrip);
// PNG only, within the smaller budget of model images.
juce::Image decode_png_artwork(const std::vector<std::uint8_t>& bytes, const Filmstrip* filmstrip);

}  // namespace orvex::plugin::backend
