// Arbitrary bytes as a received header. Whatever the reader accepts, the writer must
// write back byte for byte; whatever it refuses, the writer must refuse too.
#include "protocol/frame_header.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

using namespace orvex::engine::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const bool large = (data[0] & 1) != 0;
    const std::uint8_t* bytes = data + 1;
    const std::size_t count = size - 1;
    FrameHeader header;
    const HeaderError error = decode_header(bytes, count, header, large);
    if (error == HeaderError::wrong_size || error == HeaderError::bad_magic) {
        return 0;
    }
    try {
        const auto written = encode_header(header, large);
        if (error != HeaderError::none || std::memcmp(written.data(), bytes, written.size()) != 0) {
            std::abort();
        }
    } catch (const std::invalid_argument&) {
        if (error == HeaderError::none) {
            std::abort();
        }
    }
    return 0;
}
