// Pictures of installed models: the public image addresses the application accepts for a
// model's cover and its author's avatar, their short stored form, the store of verified
// PNG copies in the data root's "ModelImages" folder, and square thumbnails.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <juce_core/juce_core.h>
#include <juce_graphics/juce_graphics.h>

#include "app/backend/request.hpp"
#include "app/backend/transport.hpp"

namespace orvex::plugin::backend {

// The short stored form of an accepted address ("tone3000:" + tail, or the maker tail of
// at most 128 characters); empty when the address has none.
std::string public_model_image_reference(std::string_view url);
// The address of a reference, or empty when the reference is not valid.
std::string public_model_image_for_reference(std::string_view reference);

// The cover or avatar at `url` as a square of `size` pixels; a null image on any failure.
juce::Image fetch_model_thumbnail(std::string_view url, int size, const FetchFunction& fetch, const CancelFlag& cancel);

// A folder of PNG files named by the SHA-256 of their bytes, at most 1024 pixels a side.
// Plain value; every call reads the disk afresh. Writers of all processes serialise on
// one named lock.
class ModelImageStore {
public:
    static constexpr std::size_t max_image_bytes = 4194304;
    static constexpr std::size_t max_entries = 8192;
    static constexpr std::uint64_t max_total_bytes = 268435456;
    static constexpr int max_side = 1024;

    explicit ModelImageStore(juce::File folder) : folder_(std::move(folder)) {}
    const juce::File& folder() const noexcept { return folder_; }

    // A PNG or baseline/progressive 8-bit JPEG within the decode budgets; throws otherwise.
    static juce::Image decode(const std::vector<std::uint8_t>& bytes);
    // Stores the picture (scaled down to 1024 pixels on its longer side) and returns its
    // name; an identical stored copy is kept as it is.
    std::string import_image(const std::vector<std::uint8_t>& bytes) const;
    // The stored picture, or a null image when the name or the file cannot be used.
    juce::Image load(const std::string& name) const noexcept;

private:
    juce::File folder_;
};

// The "ModelImages" folder beside the library's Effects folder.
juce::File model_image_folder(const std::filesystem::path& library_root);

}  // namespace orvex::plugin::backend

namespace orvex::plugin {

// The picture scaled to cover a square of `size` pixels, centred, the overflow cut off.
juce::Image model_thumbnail(const juce::Image& image, int size);
// The display form of a gear type: "IR", or words in title case ("amp-head" -> "Amp Head").
juce::String model_gear_label(const juce::String& gear);

}  // namespace orvex::plugin
