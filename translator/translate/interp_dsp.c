/* Operations shared by the A32 and T32 handlers. */
#include "interp_internal.h"

/* __builtin_clz is undefined for 0, so zero is answered separately with 32. */
uint32_t i_clz(uint32_t v) { return v ? (uint32_t)__builtin_clz(v) : 32u; }

uint32_t i_rev(uint32_t v) { return __builtin_bswap32(v); }

uint32_t i_rev16(uint32_t v) { return ((v & 0x00FF00FFu) << 8) | ((v >> 8) & 0x00FF00FFu); }

uint32_t i_revsh(uint32_t v) {
    /* The int16_t cast sign-extends the swapped halfword: 0x0080 becomes 0xFFFF8000. */
    return (uint32_t)(int32_t)(int16_t)(uint16_t)(((v & 0xFFu) << 8) | ((v >> 8) & 0xFFu));
}

uint32_t i_rbit(uint32_t v) {
    uint32_t r = 0;
    for (int i = 0; i < 32; i++) r |= ((v >> i) & 1u) << (31 - i);
    return r;
}

uint32_t i_udiv(uint32_t n, uint32_t d) { return d ? n / d : 0; }

uint32_t i_sdiv(uint32_t n, uint32_t d) {
    if (d == 0) return 0;
    /* This quotient, 2^31, overflows int32_t, which is undefined in C, so the wrapped value is
       returned directly. */
    if (n == 0x80000000u && d == 0xFFFFFFFFu) return 0x80000000u;
    return (uint32_t)((int32_t)n / (int32_t)d);
}

uint32_t i_crc32(uint32_t acc, uint32_t data, uint32_t bytes, uint32_t poly) {
    /* Bits go in lowest first, so poly must be bit-reflected; bytes may not exceed 4, or the shift
       of data is undefined. */
    for (uint32_t i = 0; i < bytes * 8; i++) {
        uint32_t bit = (acc ^ (data >> i)) & 1u;
        acc = (acc >> 1) ^ (bit ? poly : 0);
    }
    return acc;
}
