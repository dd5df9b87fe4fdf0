// Little-endian field access for the engine's wire formats (headers and binary payloads).
#pragma once

#include <cstdint>

namespace orvex::engine::protocol::le {

// The cast keeps only the low 8 bits, so 0x1234 is stored as 34 12 whatever the host's byte order.
inline void put16(std::uint8_t* out, std::uint16_t value) noexcept {
    out[0] = static_cast<std::uint8_t>(value);
    out[1] = static_cast<std::uint8_t>(value >> 8);
}

inline void put32(std::uint8_t* out, std::uint32_t value) noexcept {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Writes single bytes, so `out` needs room for 8 but no alignment.
inline void put64(std::uint8_t* out, std::uint64_t value) noexcept {
    for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

inline std::uint16_t get16(const std::uint8_t* in) noexcept {
    return static_cast<std::uint16_t>(in[0] | (in[1] << 8));
}

inline std::uint32_t get32(const std::uint8_t* in) noexcept {
    std::uint32_t value = 0;
    // Starts at the last byte, the most significant: 34 12 00 00 builds 0, 0, 0x12, then 0x1234.
    for (int i = 3; i >= 0; --i) value = (value << 8) | in[i];
    return value;
}

inline std::uint64_t get64(const std::uint8_t* in) noexcept {
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = (value << 8) | in[i];
    return value;
}

}  // namespace orvex::engine::protocol::le
