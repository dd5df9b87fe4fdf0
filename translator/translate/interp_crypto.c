/* Interpreter: the ARMv8 cryptographic extension of Advanced SIMD (AESE, AESD, AESMC,
 * AESIMC, SHA1C, SHA1P, SHA1M, SHA1H, SHA1SU0, SHA1SU1, SHA256H, SHA256H2, SHA256SU0,
 * SHA256SU1) on the Q registers of the guest context. The VFP and Advanced SIMD entry
 * asks it first about every unconditional word; VMULL.P64 is with the long forms.
 *
 * A Q register is four 32-bit elements, element 0 in bits 31:0 of D(2n); as sixteen
 * bytes, byte 0 is bits 7:0 of D(2n). AES reads the sixteen bytes as the cipher's state
 * column by column (byte r + 4c is row r of column c). */
#include "interp_internal.h"

static const uint8_t aes_sbox[256] = {
    0x63, 0x7c, 0x77, 0x7b, 0xf2, 0x6b, 0x6f, 0xc5, 0x30, 0x01, 0x67, 0x2b, 0xfe, 0xd7, 0xab, 0x76,
    0xca, 0x82, 0xc9, 0x7d, 0xfa, 0x59, 0x47, 0xf0, 0xad, 0xd4, 0xa2, 0xaf, 0x9c, 0xa4, 0x72, 0xc0,
    0xb7, 0xfd, 0x93, 0x26, 0x36, 0x3f, 0xf7, 0xcc, 0x34, 0xa5, 0xe5, 0xf1, 0x71, 0xd8, 0x31, 0x15,
    0x04, 0xc7, 0x23, 0xc3, 0x18, 0x96, 0x05, 0x9a, 0x07, 0x12, 0x80, 0xe2, 0xeb, 0x27, 0xb2, 0x75,
    0x09, 0x83, 0x2c, 0x1a, 0x1b, 0x6e, 0x5a, 0xa0, 0x52, 0x3b, 0xd6, 0xb3, 0x29, 0xe3, 0x2f, 0x84,
    0x53, 0xd1, 0x00, 0xed, 0x20, 0xfc, 0xb1, 0x5b, 0x6a, 0xcb, 0xbe, 0x39, 0x4a, 0x4c, 0x58, 0xcf,
    0xd0, 0xef, 0xaa, 0xfb, 0x43, 0x4d, 0x33, 0x85, 0x45, 0xf9, 0x02, 0x7f, 0x50, 0x3c, 0x9f, 0xa8,
    0x51, 0xa3, 0x40, 0x8f, 0x92, 0x9d, 0x38, 0xf5, 0xbc, 0xb6, 0xda, 0x21, 0x10, 0xff, 0xf3, 0xd2,
    0xcd, 0x0c, 0x13, 0xec, 0x5f, 0x97, 0x44, 0x17, 0xc4, 0xa7, 0x7e, 0x3d, 0x64, 0x5d, 0x19, 0x73,
    0x60, 0x81, 0x4f, 0xdc, 0x22, 0x2a, 0x90, 0x88, 0x46, 0xee, 0xb8, 0x14, 0xde, 0x5e, 0x0b, 0xdb,
    0xe0, 0x32, 0x3a, 0x0a, 0x49, 0x06, 0x24, 0x5c, 0xc2, 0xd3, 0xac, 0x62, 0x91, 0x95, 0xe4, 0x79,
    0xe7, 0xc8, 0x37, 0x6d, 0x8d, 0xd5, 0x4e, 0xa9, 0x6c, 0x56, 0xf4, 0xea, 0x65, 0x7a, 0xae, 0x08,
    0xba, 0x78, 0x25, 0x2e, 0x1c, 0xa6, 0xb4, 0xc6, 0xe8, 0xdd, 0x74, 0x1f, 0x4b, 0xbd, 0x8b, 0x8a,
    0x70, 0x3e, 0xb5, 0x66, 0x48, 0x03, 0xf6, 0x0e, 0x61, 0x35, 0x57, 0xb9, 0x86, 0xc1, 0x1d, 0x9e,
    0xe1, 0xf8, 0x98, 0x11, 0x69, 0xd9, 0x8e, 0x94, 0x9b, 0x1e, 0x87, 0xe9, 0xce, 0x55, 0x28, 0xdf,
    0x8c, 0xa1, 0x89, 0x0d, 0xbf, 0xe6, 0x42, 0x68, 0x41, 0x99, 0x2d, 0x0f, 0xb0, 0x54, 0xbb, 0x16,
};

static const uint8_t aes_inv_sbox[256] = {
    0x52, 0x09, 0x6a, 0xd5, 0x30, 0x36, 0xa5, 0x38, 0xbf, 0x40, 0xa3, 0x9e, 0x81, 0xf3, 0xd7, 0xfb,
    0x7c, 0xe3, 0x39, 0x82, 0x9b, 0x2f, 0xff, 0x87, 0x34, 0x8e, 0x43, 0x44, 0xc4, 0xde, 0xe9, 0xcb,
    0x54, 0x7b, 0x94, 0x32, 0xa6, 0xc2, 0x23, 0x3d, 0xee, 0x4c, 0x95, 0x0b, 0x42, 0xfa, 0xc3, 0x4e,
    0x08, 0x2e, 0xa1, 0x66, 0x28, 0xd9, 0x24, 0xb2, 0x76, 0x5b, 0xa2, 0x49, 0x6d, 0x8b, 0xd1, 0x25,
    0x72, 0xf8, 0xf6, 0x64, 0x86, 0x68, 0x98, 0x16, 0xd4, 0xa4, 0x5c, 0xcc, 0x5d, 0x65, 0xb6, 0x92,
    0x6c, 0x70, 0x48, 0x50, 0xfd, 0xed, 0xb9, 0xda, 0x5e, 0x15, 0x46, 0x57, 0xa7, 0x8d, 0x9d, 0x84,
    0x90, 0xd8, 0xab, 0x00, 0x8c, 0xbc, 0xd3, 0x0a, 0xf7, 0xe4, 0x58, 0x05, 0xb8, 0xb3, 0x45, 0x06,
    0xd0, 0x2c, 0x1e, 0x8f, 0xca, 0x3f, 0x0f, 0x02, 0xc1, 0xaf, 0xbd, 0x03, 0x01, 0x13, 0x8a, 0x6b,
    0x3a, 0x91, 0x11, 0x41, 0x4f, 0x67, 0xdc, 0xea, 0x97, 0xf2, 0xcf, 0xce, 0xf0, 0xb4, 0xe6, 0x73,
    0x96, 0xac, 0x74, 0x22, 0xe7, 0xad, 0x35, 0x85, 0xe2, 0xf9, 0x37, 0xe8, 0x1c, 0x75, 0xdf, 0x6e,
    0x47, 0xf1, 0x1a, 0x71, 0x1d, 0x29, 0xc5, 0x89, 0x6f, 0xb7, 0x62, 0x0e, 0xaa, 0x18, 0xbe, 0x1b,
    0xfc, 0x56, 0x3e, 0x4b, 0xc6, 0xd2, 0x79, 0x20, 0x9a, 0xdb, 0xc0, 0xfe, 0x78, 0xcd, 0x5a, 0xf4,
    0x1f, 0xdd, 0xa8, 0x33, 0x88, 0x07, 0xc7, 0x31, 0xb1, 0x12, 0x10, 0x59, 0x27, 0x80, 0xec, 0x5f,
    0x60, 0x51, 0x7f, 0xa9, 0x19, 0xb5, 0x4a, 0x0d, 0x2d, 0xe5, 0x7a, 0x9f, 0x93, 0xc9, 0x9c, 0xef,
    0xa0, 0xe0, 0x3b, 0x4d, 0xae, 0x2a, 0xf5, 0xb0, 0xc8, 0xeb, 0xbb, 0x3c, 0x83, 0x53, 0x99, 0x61,
    0x17, 0x2b, 0x04, 0x7e, 0xba, 0x77, 0xd6, 0x26, 0xe1, 0x69, 0x14, 0x63, 0x55, 0x21, 0x0c, 0x7d,
};

static uint32_t qreg_d(uint32_t i) { return (BIT(i, 22) << 4) | BITS(i, 15, 12); }
static uint32_t qreg_n(uint32_t i) { return (BIT(i, 7) << 4) | BITS(i, 19, 16); }
static uint32_t qreg_m(uint32_t i) { return (BIT(i, 5) << 4) | BITS(i, 3, 0); }

/* Elements of Q(d / 2), d even. */
static void q_get(const a32_guest_ctx *c, uint32_t d, uint32_t e[4]) {
    uint64_t lo = c->vfp_d[d & 31u], hi = c->vfp_d[(d + 1u) & 31u];
    e[0] = (uint32_t)lo;
    e[1] = (uint32_t)(lo >> 32);
    e[2] = (uint32_t)hi;
    e[3] = (uint32_t)(hi >> 32);
}
static void q_set(a32_guest_ctx *c, uint32_t d, const uint32_t e[4]) {
    c->vfp_d[d & 31u] = ((uint64_t)e[1] << 32) | e[0];
    c->vfp_d[(d + 1u) & 31u] = ((uint64_t)e[3] << 32) | e[2];
}
static void q_get_bytes(const a32_guest_ctx *c, uint32_t d, uint8_t s[16]) {
    uint32_t e[4];
    q_get(c, d, e);
    for (uint32_t k = 0; k < 16; k++) s[k] = (uint8_t)(e[k / 4u] >> (8u * (k % 4u)));
}
static void q_set_bytes(a32_guest_ctx *c, uint32_t d, const uint8_t s[16]) {
    uint32_t e[4] = {0, 0, 0, 0};
    for (uint32_t k = 0; k < 16; k++) e[k / 4u] |= (uint32_t)s[k] << (8u * (k % 4u));
    q_set(c, d, e);
}

static int done(a32_guest_ctx *c, uint32_t pc) {
    c->regs[15] = pc + 4;
    c->exit_reason = 0;
    return 1;
}

/* ---- AES ---------------------------------------------------------------------------------- */

static uint8_t xtime(uint8_t x) { return (uint8_t)((x << 1) ^ ((x & 0x80u) ? 0x1Bu : 0u)); }

static uint8_t gf_mul(uint8_t x, uint8_t k) {
    uint8_t r = 0;
    for (; k; k >>= 1, x = xtime(x))
        if (k & 1u) r ^= x;
    return r;
}

/* AESE: SubBytes(ShiftRows(state XOR key)); AESD: InvSubBytes(InvShiftRows(state XOR key)).
 * Row r moves left by r columns (ShiftRows) or right by r (InvShiftRows). */
static void aes_round(uint8_t s[16], const uint8_t k[16], int decrypt) {
    uint8_t x[16];
    for (uint32_t b = 0; b < 16; b++) x[b] = s[b] ^ k[b];
    for (uint32_t col = 0; col < 4; col++)
        for (uint32_t row = 0; row < 4; row++) {
            uint32_t from = decrypt ? (col + 4u - row) % 4u : (col + row) % 4u;
            uint8_t v = x[row + 4u * from];
            s[row + 4u * col] = decrypt ? aes_inv_sbox[v] : aes_sbox[v];
        }
}

/* AESMC: MixColumns (rows 2 3 1 1); AESIMC: InvMixColumns (rows 14 11 13 9). */
static void aes_mix(uint8_t s[16], int inverse) {
    static const uint8_t fwd[4] = {2, 3, 1, 1}, inv[4] = {14, 11, 13, 9};
    const uint8_t *m = inverse ? inv : fwd;
    for (uint32_t col = 0; col < 4; col++) {
        uint8_t in[4], *out = s + 4u * col;
        memcpy(in, out, 4);
        for (uint32_t row = 0; row < 4; row++) {
            uint8_t v = 0;
            for (uint32_t j = 0; j < 4; j++) v ^= gf_mul(in[j], m[(j + 4u - row) % 4u]);
            out[row] = v;
        }
    }
}

/* AESE.8, AESD.8, AESMC.8, AESIMC.8 <Qd>, <Qm> */
static int crypto_aes(a32_guest_ctx *c, uint32_t pc, uint32_t i) {
    uint32_t d = qreg_d(i), m = qreg_m(i);
    if (BITS(i, 19, 18) != 0 || ((d | m) & 1u)) return 0;
    uint8_t s[16], k[16];
    q_get_bytes(c, m, k);
    if (!BIT(i, 7)) {
        q_get_bytes(c, d, s);
        aes_round(s, k, (int)BIT(i, 6));
    } else {
        memcpy(s, k, 16);
        aes_mix(s, (int)BIT(i, 6));
    }
    q_set_bytes(c, d, s);
    return done(c, pc);
}

/* ---- SHA-1 and SHA-256 ------------------------------------------------------------------ */

static uint32_t rol(uint32_t x, uint32_t n) { return (x << n) | (x >> (32u - n)); }
static uint32_t ror(uint32_t x, uint32_t n) { return (x >> n) | (x << (32u - n)); }
static uint32_t sha_choose(uint32_t x, uint32_t y, uint32_t z) { return ((y ^ z) & x) ^ z; }
static uint32_t sha_parity(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
static uint32_t sha_majority(uint32_t x, uint32_t y, uint32_t z) { return (x & y) | ((x | y) & z); }

/* Four SHA-1 rounds: x = a, b, c, d; *e the fifth word; w the four schedule words with
 * the constant added. Each round moves the words along (e <- d <- c <- ROL(b, 30) <- a). */
static void sha1_rounds(uint32_t x[4], uint32_t e, const uint32_t w[4], uint32_t (*f)(uint32_t, uint32_t, uint32_t)) {
    for (uint32_t k = 0; k < 4; k++) {
        uint32_t t = e + rol(x[0], 5) + f(x[1], x[2], x[3]) + w[k];
        e = x[3];
        x[3] = x[2];
        x[2] = rol(x[1], 30);
        x[1] = x[0];
        x[0] = t;
    }
}

/* Four SHA-256 rounds on x = a, b, c, d and y = e, f, g, h; returns the first half
 * (SHA256H) or the second (SHA256H2) in out. */
static void sha256_rounds(const uint32_t xin[4], const uint32_t yin[4], const uint32_t w[4], int part1,
                          uint32_t out[4]) {
    uint32_t x[4], y[4];
    memcpy(x, xin, sizeof x);
    memcpy(y, yin, sizeof y);
    for (uint32_t k = 0; k < 4; k++) {
        uint32_t chs = sha_choose(y[0], y[1], y[2]), maj = sha_majority(x[0], x[1], x[2]);
        uint32_t s1 = ror(y[0], 6) ^ ror(y[0], 11) ^ ror(y[0], 25), s0 = ror(x[0], 2) ^ ror(x[0], 13) ^ ror(x[0], 22);
        uint32_t t1 = y[3] + s1 + chs + w[k];
        uint32_t new_e = x[3] + t1, new_a = t1 + s0 + maj;
        /* (y, x) as one 256-bit value rotated by one element */
        y[3] = y[2];
        y[2] = y[1];
        y[1] = y[0];
        y[0] = new_e;
        x[3] = x[2];
        x[2] = x[1];
        x[1] = x[0];
        x[0] = new_a;
    }
    memcpy(out, part1 ? x : y, 4 * sizeof(uint32_t));
}

/* SHA1C, SHA1P, SHA1M, SHA1SU0.32 <Qd>, <Qn>, <Qm> (U = 0, by size);
 * SHA256H, SHA256H2, SHA256SU1.32 <Qd>, <Qn>, <Qm> (U = 1, size 0-2) */
static int crypto_sha3(a32_guest_ctx *c, uint32_t pc, uint32_t i) {
    uint32_t d = qreg_d(i), n = qreg_n(i), m = qreg_m(i), size = BITS(i, 21, 20), u = BIT(i, 24);
    if (!BIT(i, 6) || ((d | n | m) & 1u) || (u && size == 3)) return 0;
    uint32_t x[4], y[4], w[4], r[4];
    q_get(c, d, x);
    q_get(c, n, y);
    q_get(c, m, w);
    if (!u) {
        switch (size) {
        case 0: sha1_rounds(x, y[0], w, sha_choose); break;
        case 1: sha1_rounds(x, y[0], w, sha_parity); break;
        case 2: sha1_rounds(x, y[0], w, sha_majority); break;
        default: { /* SHA1SU0: Qd ^ (Qn<63:0> : Qd<127:64>) ^ Qm */
            uint32_t t[4] = {x[2], x[3], y[0], y[1]};
            for (uint32_t k = 0; k < 4; k++) x[k] ^= t[k] ^ w[k];
            break;
        }
        }
        q_set(c, d, x);
        return done(c, pc);
    }
    if (size < 2) {
        sha256_rounds(size == 0 ? x : y, size == 0 ? y : x, w, size == 0, r);
    } else { /* SHA256SU1 */
        uint32_t t0[4] = {y[1], y[2], y[3], w[0]};
        for (uint32_t k = 0; k < 4; k++) {
            uint32_t v = k < 2 ? w[k + 2] : r[k - 2];
            r[k] = (ror(v, 17) ^ ror(v, 19) ^ (v >> 10)) + x[k] + t0[k];
        }
    }
    q_set(c, d, r);
    return done(c, pc);
}

/* SHA1H.32 <Qd>, <Qm> */
static int crypto_sha1h(a32_guest_ctx *c, uint32_t pc, uint32_t i) {
    uint32_t d = qreg_d(i), m = qreg_m(i), e[4];
    if (BITS(i, 19, 18) != 2 || ((d | m) & 1u)) return 0;
    q_get(c, m, e);
    uint32_t r[4] = {rol(e[0], 30), 0, 0, 0};
    q_set(c, d, r);
    return done(c, pc);
}

/* SHA1SU1.32 <Qd>, <Qm> (bit 6 clear); SHA256SU0.32 <Qd>, <Qm> (bit 6 set) */
static int crypto_su2(a32_guest_ctx *c, uint32_t pc, uint32_t i) {
    uint32_t d = qreg_d(i), m = qreg_m(i), x[4], y[4], r[4];
    if (BITS(i, 19, 18) != 2 || ((d | m) & 1u)) return 0;
    q_get(c, d, x);
    q_get(c, m, y);
    if (!BIT(i, 6)) {
        uint32_t t[4] = {x[0] ^ y[1], x[1] ^ y[2], x[2] ^ y[3], x[3]};
        r[0] = rol(t[0], 1);
        r[1] = rol(t[1], 1);
        r[2] = rol(t[2], 1);
        r[3] = rol(t[3], 1) ^ rol(t[0], 2);
    } else {
        uint32_t t[4] = {x[1], x[2], x[3], y[0]};
        for (uint32_t k = 0; k < 4; k++) r[k] = (ror(t[k], 7) ^ ror(t[k], 18) ^ (t[k] >> 3)) + x[k];
    }
    q_set(c, d, r);
    return done(c, pc);
}

/* I_DECLINE for a word outside the group; for one of its encodings 1 when executed, or
 * 0 when the manual makes it undefined (odd Q numbers, a wrong size or Q bit). */
int i_neon_crypto(a32_guest_ctx *c, uint32_t pc, uint32_t insn) {
    if ((insn & 0xFE800F10u) == 0xF2000C00u) return crypto_sha3(c, pc, insn);
    if ((insn & 0xFFB30F10u) == 0xF3B00300u) return crypto_aes(c, pc, insn);
    if ((insn & 0xFFB30FD0u) == 0xF3B102C0u) return crypto_sha1h(c, pc, insn);
    if ((insn & 0xFFB30F90u) == 0xF3B20380u) return crypto_su2(c, pc, insn);
    return I_DECLINE;
}
