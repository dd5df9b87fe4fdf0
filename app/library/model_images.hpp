#pragma once
// The "ModelImages" store of the data root: model artwork kept under its content name
// (the 64 lower-case hexadecimal digits of the file's SHA-256), and the square
// thumbnails pickers draw of it.

#include <filesystem>
#include <string>

#include <juce_graphics/juce_graphics.h>

namespace orvex::plugin {

namespace backend {

class ModelImageStore {
public:
    static constexpr std::uint64_t max_bytes = 4194304;

    explicit ModelImageStore(std::filesystem::path directory) : directory_(std::move(directory)) {}
    // The decoded image, or a null image when the name is not a content name, the file is
    // missing, linked, over 4 MiB or not what its name says, or the image cannot be
    // decoded within the model image budget. Never throws.
    juce::Image load(std::string const& name) const noexcept;

private:
    std::filesystem::path directory_;
};

}  // namespace backend

// A size by size ARGB image filled by the source (centred crop); null for a null source.
juce::Image model_thumbnail(juce::Image const& source, int size);

}  // namespace orvex::plugin
