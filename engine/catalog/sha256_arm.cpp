// SHA-256 block function on the ARMv8 SHA-2 instructions (aarch64 builds only). Only
// this function is compiled for them, and it runs only after sha256_arm_supported()
// said yes.
#if defined(__aarch64__)
#include "sha256_kernels.hpp"

#include <arm_neon.h>

#if defined(__linux__)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

namespace orvex::appliance::detail {

bool sha256_arm_supported() noexcept {
#if defined(__APPLE__)
    return true;  // every 64-bit Apple processor has them
#elif defined(__linux__)
    return (getauxval(AT_HWCAP) & HWCAP_SHA2) != 0;
#else
    return false;
#endif
}

// The state stays in two registers, ABCD and EFGH. Each group of four rounds adds the
// round constants to four message words; from the fifth group on the words are
// expanded in place, four at a time.
__attribute__((target("+crypto"))) void sha256_blocks_arm(std::uint32_t* state, const std::uint8_t* blocks,
                                                          std::size_t count) noexcept {
    uint32x4_t abcd = vld1q_u32(state);
    uint32x4_t efgh = vld1q_u32(state + 4);
    const std::uint32_t* k = kSha256RoundConstants;

    for (; count != 0; --count, blocks += 64) {
        const uint32x4_t abcd_saved = abcd;
        const uint32x4_t efgh_saved = efgh;

        uint32x4_t m0 = vreinterpretq_u32_u8(vrev32q_u8(vld1q_u8(blocks)));
        uint32x4_t m1 = vreinterpretq_u32_u8(vrev32q_u8(vld1q_u8(blocks + 16)));
        uint32x4_t m2 = vreinterpretq_u32_u8(vrev32q_u8(vld1q_u8(blocks + 32)));
        uint32x4_t m3 = vreinterpretq_u32_u8(vrev32q_u8(vld1q_u8(blocks + 48)));

#define ORVEX_SHA256_FOUR_ROUNDS(words, group)                           \
    do {                                                                 \
        const uint32x4_t wk = vaddq_u32((words), vld1q_u32(k + 4 * (group))); \
        const uint32x4_t abcd_before = abcd;                             \
        abcd = vsha256hq_u32(abcd, efgh, wk);                            \
        efgh = vsha256h2q_u32(efgh, abcd_before, wk);                    \
    } while (0)
#define ORVEX_SHA256_EXPAND(w0, w1, w2, w3) w0 = vsha256su1q_u32(vsha256su0q_u32(w0, w1), w2, w3)

        ORVEX_SHA256_FOUR_ROUNDS(m0, 0);
        ORVEX_SHA256_FOUR_ROUNDS(m1, 1);
        ORVEX_SHA256_FOUR_ROUNDS(m2, 2);
        ORVEX_SHA256_FOUR_ROUNDS(m3, 3);
        for (int group = 4; group < 16; group += 4) {
            ORVEX_SHA256_EXPAND(m0, m1, m2, m3);
            ORVEX_SHA256_FOUR_ROUNDS(m0, group);
            ORVEX_SHA256_EXPAND(m1, m2, m3, m0);
            ORVEX_SHA256_FOUR_ROUNDS(m1, group + 1);
            ORVEX_SHA256_EXPAND(m2, m3, m0, m1);
            ORVEX_SHA256_FOUR_ROUNDS(m2, group + 2);
            ORVEX_SHA256_EXPAND(m3, m0, m1, m2);
            ORVEX_SHA256_FOUR_ROUNDS(m3, group + 3);
        }

#undef ORVEX_SHA256_EXPAND
#undef ORVEX_SHA256_FOUR_ROUNDS

        abcd = vaddq_u32(abcd, abcd_saved);
        efgh = vaddq_u32(efgh, efgh_saved);
    }
    vst1q_u32(state, abcd);
    vst1q_u32(state + 4, efgh);
}

}  // namespace orvex::appliance::detail

#endif
