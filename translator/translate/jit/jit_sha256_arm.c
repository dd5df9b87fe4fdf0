/* SHA-256 block function on the ARMv8 SHA-2 instructions. Only this function is compiled
 * for them, and it is handed out only when the processor reports them. */
#include "jit_sha256.h"

#if defined(__aarch64__) && defined(__linux__)
#include <arm_neon.h>
#include <asm/hwcap.h>
#include <sys/auxv.h>

/* The state stays in two registers, ABCD and EFGH; each step of four rounds adds the
 * round constants to four message words, which from the fifth step on are expanded in
 * place. */
__attribute__((target("+crypto"))) static void blocks_arm(uint32_t state[8], const uint8_t *blocks, size_t count) {
    uint32x4_t abcd = vld1q_u32(state), efgh = vld1q_u32(state + 4);
    const uint32_t *k = a32_sha256_round_constants;
    for (; count; count--, blocks += 64) {
        const uint32x4_t abcd_saved = abcd, efgh_saved = efgh;
        uint32x4_t m[4];
        for (int i = 0; i < 4; i++) m[i] = vreinterpretq_u32_u8(vrev32q_u8(vld1q_u8(blocks + 16 * i)));
        for (int step = 0; step < 16; step++) {
            uint32x4_t *w = &m[step & 3];
            if (step >= 4) *w = vsha256su1q_u32(vsha256su0q_u32(*w, m[(step + 1) & 3]), m[(step + 2) & 3], m[(step + 3) & 3]);
            const uint32x4_t wk = vaddq_u32(*w, vld1q_u32(k + 4 * step));
            const uint32x4_t abcd_before = abcd;
            abcd = vsha256hq_u32(abcd, efgh, wk);
            efgh = vsha256h2q_u32(efgh, abcd_before, wk);
        }
        abcd = vaddq_u32(abcd, abcd_saved);
        efgh = vaddq_u32(efgh, efgh_saved);
    }
    vst1q_u32(state, abcd);
    vst1q_u32(state + 4, efgh);
}

a32_sha256_blocks_fn a32_sha256_arm_kernel(void) {
    return (getauxval(AT_HWCAP) & HWCAP_SHA2) ? blocks_arm : NULL;
}
#else
a32_sha256_blocks_fn a32_sha256_arm_kernel(void) {
    return NULL;
}
#endif
