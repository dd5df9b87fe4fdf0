// The model image store and thumbnails.

#include "app/library/model_images.hpp"

#include <algorithm>

#include "app/backend/artwork_decode.hpp"
#include "app/backend/files.hpp"
#include "catalog/sha256.hpp"

namespace orvex::plugin {

namespace backend {

juce::Image ModelImageStore::load(std::string const& name) const noexcept {
    try {
        if (name.size() != 64 ||
            !std::all_of(name.begin(), name.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
            return {};
        auto const bytes = files::read(files::file(directory_ / name), max_bytes);
        if (appliance::detail::hex_lower(appliance::detail::sha256_bytes(std::span<std::uint8_t const>(bytes))) != name) return {};
        return decode_png_artwork(bytes, nullptr);
    } catch (...) {
        return {};
    }
}

}  // namespace backend

juce::Image model_thumbnail(juce::Image const& source, int size) {
    if (!source.isValid() || size <= 0) return {};
    juce::Image out(juce::Image::ARGB, size, size, true);
    juce::Graphics g(out);
    g.setImageResamplingQuality(juce::Graphics::highResamplingQuality);
    g.drawImage(source, juce::Rectangle<float>(0.0f, 0.0f, static_cast<float>(size), static_cast<float>(size)),
                juce::RectanglePlacement::fillDestination);
    return out;
}

}  // namespace orvex::plugin
