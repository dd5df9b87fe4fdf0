#pragma once

// Well-formed UTF-8 (RFC 3629), shared by the parser's validation pass and the writer.

#include <cstddef>

namespace orvex::json::detail {

// Length of the well-formed sequence that starts at `p` (1 to 4), or 0 when the bytes
// there are no well-formed sequence: a lone continuation byte, C0, C1, F5 to FF, a
// sequence cut off after `remaining` bytes, an overlong form, a UTF-16 surrogate or a
// code point above U+10FFFF. `remaining` is at least 1.
inline std::size_t utf8_sequence_length(const unsigned char* p, std::size_t remaining) noexcept {
    const unsigned char lead = p[0];
    if (lead < 0x80) {
        return 1;
    }
    const auto continuation = [](unsigned char c) { return c >= 0x80 && c <= 0xBF; };
    if (lead >= 0xC2 && lead <= 0xDF) {
        return remaining >= 2 && continuation(p[1]) ? 2 : 0;
    }
    if (lead >= 0xE0 && lead <= 0xEF) {
        if (remaining < 3) {
            return 0;
        }
        const unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;
        const unsigned char high = lead == 0xED ? 0x9F : 0xBF;
        return p[1] >= low && p[1] <= high && continuation(p[2]) ? 3 : 0;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        if (remaining < 4) {
            return 0;
        }
        const unsigned char low = lead == 0xF0 ? 0x90 : 0x80;
        const unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;
        return p[1] >= low && p[1] <= high && continuation(p[2]) && continuation(p[3]) ? 4 : 0;
    }
    return 0;
}

}  // namespace orvex::json::detail
