#pragma once
// A 16-bit mono 48 kHz WAV of a short decaying response, for tests that load a cabinet.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

namespace orvex::test {

inline std::string impulse_response_wav() {
    const int n = 96;
    std::string w(44 + 2 * n, '\0');
    auto put16 = [&](std::size_t at, std::uint16_t v) {
        w[at] = static_cast<char>(v);
        w[at + 1] = static_cast<char>(v >> 8);
    };
    auto put32 = [&](std::size_t at, std::uint32_t v) {
        put16(at, static_cast<std::uint16_t>(v));
        put16(at + 2, static_cast<std::uint16_t>(v >> 16));
    };
    std::memcpy(w.data(), "RIFF", 4);
    put32(4, 36 + 2 * n);
    std::memcpy(w.data() + 8, "WAVEfmt ", 8);
    put32(16, 16);
    put16(20, 1);
    put16(22, 1);
    put32(24, 48000);
    put32(28, 96000);
    put16(32, 2);
    put16(34, 16);
    std::memcpy(w.data() + 36, "data", 4);
    put32(40, 2 * n);
    for (int i = 0; i < n; ++i) {
        const double v = std::exp(-0.05 * i) * std::cos(0.7 * i) * (i % 3 == 1 ? -0.6 : 0.9);
        put16(44 + 2 * static_cast<std::size_t>(i),
              static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(v * 32000.0))));
    }
    return w;
}

}  // namespace orvex::test
