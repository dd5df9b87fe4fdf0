// Model pictures from the network and image addresses from the cloud's model library: the
// bounded decoder of the model image store and the address rules with their references.
// The first byte picks the reader; each must refuse cleanly and never crash.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "app/library/model_images.hpp"

using namespace orvex::plugin::backend;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    if (data[0] % 2 == 0) {
        try {
            const juce::Image image = ModelImageStore::decode(std::vector<std::uint8_t>(data + 1, data + size));
            if (!image.isValid() || image.getWidth() > 4096 || image.getHeight() > 4096) __builtin_trap();
        } catch (const std::runtime_error&) {
        }
        return 0;
    }
    // An address with a reference comes back from it unchanged.
    const std::string reference = public_model_image_reference(text);
    if (!reference.empty() && public_model_image_for_reference(reference) != text) __builtin_trap();
    const std::string url = public_model_image_for_reference(text);
    if (!url.empty() && !public_model_image_url(url)) __builtin_trap();
    return 0;
}
