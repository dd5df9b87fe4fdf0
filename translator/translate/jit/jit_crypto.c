/* Translation of the ARMv8 cryptographic instructions: AESE, AESD, AESMC, AESIMC,
 * SHA1C, SHA1P, SHA1M, SHA1H, SHA1SU0, SHA1SU1, SHA256H, SHA256H2, SHA256SU0 and
 * SHA256SU1 become the host instruction of the same name on the guest's Q registers
 * (VMULL.P64 is translated with the other long forms). The A32 and A64 instructions
 * compute the same function of the same 128-bit values; only the register roles are
 * named differently (the guest's Qm is the host's Vn for the two-register forms).
 *
 * Operands stay in their register-cache slots when all of them are cached, else they
 * go through the scratch registers: Qd in v0, the first source in v1, the second in v2. */
#include "jit_crypto.h"

#include <assert.h>
#include <stddef.h>

#include "jit_vfp.h"

#if defined(__aarch64__)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

/* ---- emitters ------------------------------------------------------------------------------ */

static void op2(a32_block_buf *b, uint32_t base, int d, int n) {
    assert(d >= 0 && d < 32 && n >= 0 && n < 32);
    a64_emit_word(b, base | ((uint32_t)n << 5) | (uint32_t)d);
}
static void op3(a32_block_buf *b, uint32_t base, int d, int n, int m) {
    assert(m >= 0 && m < 32);
    op2(b, base | ((uint32_t)m << 16), d, n);
}

void a64_emit_aese(a32_block_buf *b, int d, int n) { op2(b, 0x4E284800u, d, n); }
void a64_emit_aesd(a32_block_buf *b, int d, int n) { op2(b, 0x4E285800u, d, n); }
void a64_emit_aesmc(a32_block_buf *b, int d, int n) { op2(b, 0x4E286800u, d, n); }
void a64_emit_aesimc(a32_block_buf *b, int d, int n) { op2(b, 0x4E287800u, d, n); }
void a64_emit_pmull_1q(a32_block_buf *b, int d, int n, int m) { op3(b, 0x0EE0E000u, d, n, m); }
void a64_emit_sha1c(a32_block_buf *b, int d, int n, int m) { op3(b, 0x5E000000u, d, n, m); }
void a64_emit_sha1p(a32_block_buf *b, int d, int n, int m) { op3(b, 0x5E001000u, d, n, m); }
void a64_emit_sha1m(a32_block_buf *b, int d, int n, int m) { op3(b, 0x5E002000u, d, n, m); }
void a64_emit_sha1su0(a32_block_buf *b, int d, int n, int m) { op3(b, 0x5E003000u, d, n, m); }
void a64_emit_sha1h(a32_block_buf *b, int d, int n) { op2(b, 0x5E280800u, d, n); }
void a64_emit_sha1su1(a32_block_buf *b, int d, int n) { op2(b, 0x5E281800u, d, n); }
void a64_emit_sha256h(a32_block_buf *b, int d, int n, int m) { op3(b, 0x5E004000u, d, n, m); }
void a64_emit_sha256h2(a32_block_buf *b, int d, int n, int m) { op3(b, 0x5E005000u, d, n, m); }
void a64_emit_sha256su0(a32_block_buf *b, int d, int n) { op2(b, 0x5E282800u, d, n); }
void a64_emit_sha256su1(a32_block_buf *b, int d, int n, int m) { op3(b, 0x5E006000u, d, n, m); }

/* ---- host features --------------------------------------------------------------------------- */

enum { HOST_AES = 1, HOST_SHA1 = 2, HOST_SHA2 = 4 };

/* Not every AArch64 core has the cryptographic extension; where it lacks one part, its
 * instructions are refused and run in the interpreter. */
static unsigned host_crypto(void) {
#if defined(__aarch64__)
    unsigned long caps = getauxval(AT_HWCAP);
    return ((caps & HWCAP_AES) ? HOST_AES : 0u) | ((caps & HWCAP_SHA1) ? HOST_SHA1 : 0u) |
           ((caps & HWCAP_SHA2) ? HOST_SHA2 : 0u);
#else
    return HOST_AES | HOST_SHA1 | HOST_SHA2; /* code emitted elsewhere is only inspected, never run */
#endif
}

/* ---- decoding ---------------------------------------------------------------------------------- */

static inline uint32_t bit(uint32_t w, int n) { return (w >> n) & 1u; }
static inline uint32_t bits(uint32_t w, int hi, int lo) { return (w >> lo) & ((1u << (hi - lo + 1)) - 1u); }

static uint32_t dreg_d(uint32_t i) { return (bit(i, 22) << 4) | bits(i, 15, 12); }
static uint32_t dreg_n(uint32_t i) { return (bit(i, 7) << 4) | bits(i, 19, 16); }
static uint32_t dreg_m(uint32_t i) { return (bit(i, 5) << 4) | bits(i, 3, 0); }

static int cached(const a32_block_buf *b, uint32_t q) { return a64_vfp_find_exact_slot(b, 3, q) >= 0; }

typedef void (*emit3_fn)(a32_block_buf *b, int d, int n, int m);
typedef void (*emit2_fn)(a32_block_buf *b, int d, int n);

/* One host instruction (three operands through e3, else two through e2) on guest Q
 * registers qd (read as well when reads_d), qn and, for e3, qm: the host's Vd, Vn, Vm. */
static void crypto_emit(a32_block_buf *b, emit3_fn e3, emit2_fn e2, uint32_t qd, uint32_t qn, uint32_t qm,
                        int reads_d) {
    int hd, hn, hm = 2;
    if (cached(b, qn) && (!e3 || cached(b, qm)) && (!reads_d || cached(b, qd))) {
        hn = a64_vfp_src_reg(b, 3, qn, 1);
        if (e3) hm = a64_vfp_src_reg(b, 3, qm, 2);
        hd = a64_vfp_dst_reg(b, 3, qd, 0);
        if (reads_d && hd == 0) vfp_ldr_ctx(b, 3, 0, qd); /* inside a conditional region */
    } else {
        hn = 1;
        hd = 0;
        vfp_ldr_ctx(b, 3, 1, qn);
        if (e3) vfp_ldr_ctx(b, 3, 2, qm);
        if (reads_d) vfp_ldr_ctx(b, 3, 0, qd);
    }
    if (e3) e3(b, hd, hn, hm);
    else e2(b, hd, hn);
    a64_vfp_dst_done(b, 3, qd, 0, hd);
}

/* SHA1C, SHA1P, SHA1M, SHA1SU0.32 Qd, Qn, Qm (U = 0, by size);
 * SHA256H, SHA256H2, SHA256SU1.32 Qd, Qn, Qm (U = 1, size 0-2) */
static int crypto_three(a32_block_buf *b, uint32_t i) {
    static const emit3_fn sha1[4] = {a64_emit_sha1c, a64_emit_sha1p, a64_emit_sha1m, a64_emit_sha1su0};
    static const emit3_fn sha256[3] = {a64_emit_sha256h, a64_emit_sha256h2, a64_emit_sha256su1};
    uint32_t d = dreg_d(i), n = dreg_n(i), m = dreg_m(i), size = bits(i, 21, 20), u = bit(i, 24);
    if (!bit(i, 6) || ((d | n | m) & 1u) || (u && size == 3)) return 0;
    if (!(host_crypto() & (u ? HOST_SHA2 : HOST_SHA1))) return 0;
    crypto_emit(b, u ? sha256[size] : sha1[size], NULL, d >> 1, n >> 1, m >> 1, 1);
    return 1;
}

/* Two registers, Qd and Qm (the host's Vn), with the size field the form requires. */
static int crypto_two(a32_block_buf *b, uint32_t i, emit2_fn e2, uint32_t size, unsigned need, int reads_d) {
    uint32_t d = dreg_d(i), m = dreg_m(i);
    if (bits(i, 19, 18) != size || ((d | m) & 1u) || !(host_crypto() & need)) return 0;
    crypto_emit(b, NULL, e2, d >> 1, m >> 1, 0, reads_d);
    return 1;
}

int a32_decode_neon_crypto(a32_block_buf *b, uint32_t i) {
    if ((i & 0xFE800F10u) == 0xF2000C00u) return crypto_three(b, i);
    if ((i & 0xFFB30F10u) == 0xF3B00300u) { /* AESE, AESD (bit 7 clear: Qd read), AESMC, AESIMC.8 Qd, Qm */
        static const emit2_fn aes[4] = {a64_emit_aese, a64_emit_aesd, a64_emit_aesmc, a64_emit_aesimc};
        return crypto_two(b, i, aes[bits(i, 7, 6)], 0, HOST_AES, !bit(i, 7));
    }
    if ((i & 0xFFB30FD0u) == 0xF3B102C0u) return crypto_two(b, i, a64_emit_sha1h, 2, HOST_SHA1, 0); /* SHA1H.32 */
    if ((i & 0xFFB30F90u) == 0xF3B20380u) { /* SHA1SU1.32 Qd, Qm (bit 6 clear), SHA256SU0.32 Qd, Qm */
        if (bit(i, 6)) return crypto_two(b, i, a64_emit_sha256su0, 2, HOST_SHA2, 1);
        return crypto_two(b, i, a64_emit_sha1su1, 2, HOST_SHA1, 1);
    }
    return -1;
}
