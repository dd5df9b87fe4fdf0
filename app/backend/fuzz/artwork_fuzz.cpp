// The bounded artwork decoder on arbitrary bytes, with and without a knob filmstrip.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "app/backend/artwork_decode.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::vector<std::uint8_t> bytes(data + 1, data + size);
    using namespace orvex::plugin::backend;
    // The first byte picks the options, the rest is the image. For 0xc3 the low six bits give 2 +
    // 3 = 5, the flag is true and the strip is passed.
    const Filmstrip strip{"", 2 + (data[0] & 0x3f), (data[0] & 0x40) != 0};
    try {
        const juce::Image image = decode_artwork(bytes, (data[0] & 0x80) != 0 ? &strip : nullptr);
        (void)strip.frame(image, 0.5f);
    } catch (const std::runtime_error&) {
    }
    try {
        // A runtime_error counts as a refusal; another exception type escapes.
        decode_png_artwork(bytes, nullptr);
    } catch (const std::runtime_error&) {
    }
    return 0;
}
