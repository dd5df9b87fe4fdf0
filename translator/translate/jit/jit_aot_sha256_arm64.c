/* SHA-256 blocks on the ARMv8 SHA-256 instructions (SHA256H, SHA256H2, SHA256SU0/1). */
#include "jit_aot_sha256.h"

#include <arm_neon.h>
#ifdef __linux__
#include <sys/auxv.h>
#endif

#ifndef HWCAP_SHA2
#define HWCAP_SHA2 (1 << 6)
#endif

__attribute__((target("+crypto"))) static void blocks_sha2(uint32_t h[8], const uint8_t *p, size_t n) {
    uint32x4_t s0 = vld1q_u32(h), s1 = vld1q_u32(h + 4);
    for (; n; n--, p += 64) {
        uint32x4_t a0 = s0, a1 = s1;
        uint32x4_t m[4];
        for (int i = 0; i < 4; i++) m[i] = vreinterpretq_u32_u8(vrev32q_u8(vld1q_u8(p + 16 * i)));
        /* four rounds per step; the schedule of the words four steps on is made as it goes */
        for (int i = 0; i < 16; i++) {
            uint32x4_t t = vaddq_u32(m[i & 3], vld1q_u32(&a32_aot_sha256_k[4 * i])), e0 = s0;
            s0 = vsha256hq_u32(s0, s1, t);
            s1 = vsha256h2q_u32(s1, e0, t);
            if (i < 12)
                m[i & 3] = vsha256su1q_u32(vsha256su0q_u32(m[i & 3], m[(i + 1) & 3]), m[(i + 2) & 3], m[(i + 3) & 3]);
        }
        s0 = vaddq_u32(s0, a0);
        s1 = vaddq_u32(s1, a1);
    }
    vst1q_u32(h, s0);
    vst1q_u32(h + 4, s1);
}

a32_aot_sha256_blocks_fn a32_aot_sha256_blocks_hw(void) {
#ifdef __linux__
    static int have = -1;
    int v = __atomic_load_n(&have, __ATOMIC_RELAXED);
    if (v < 0) __atomic_store_n(&have, v = (getauxval(AT_HWCAP) & HWCAP_SHA2) != 0, __ATOMIC_RELAXED);
    return v ? blocks_sha2 : NULL;
#else
    return blocks_sha2; /* every 64-bit ARM Mac has them */
#endif
}
