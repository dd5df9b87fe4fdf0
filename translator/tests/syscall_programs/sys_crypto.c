/* The ARMv8 cryptographic instructions as a compiler emits them from the ACLE
 * intrinsics: AES-128 (FIPS-197 C.1) both ways, SHA-1 and SHA-256 digests (FIPS 180
 * examples and a longer message through many blocks), and 64-bit polynomial products.
 * Prints every result and "crypto ok" when the known answers match. */
#include <arm_neon.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

static int failures;

static void check(const char *what, int ok) {
    if (!ok) {
        printf("MISMATCH %s\n", what);
        failures++;
    }
}

static void print_hex(const char *label, const uint8_t *p, size_t n) {
    printf("%s ", label);
    for (size_t i = 0; i < n; i++) printf("%02x", p[i]);
    printf("\n");
}

/* ---- AES-128 ---- */

static const uint8_t sbox_first_row[16] = {0x63, 0x7c, 0x77, 0x7b, 0xf2, 0x6b, 0x6f, 0xc5,
                                           0x30, 0x01, 0x67, 0x2b, 0xfe, 0xd7, 0xab, 0x76};

/* SubWord through AESE with a zero key: with the word in every column, ShiftRows
 * changes nothing and SubBytes is left. */
static uint32_t sub_word(uint32_t w) {
    uint8x16_t v = vreinterpretq_u8_u32(vdupq_n_u32(w));
    v = vaeseq_u8(v, vdupq_n_u8(0));
    return vgetq_lane_u32(vreinterpretq_u32_u8(v), 0);
}

static void expand_key(const uint8_t key[16], uint8x16_t rk[11]) {
    uint32_t w[44];
    memcpy(w, key, 16);
    uint32_t rcon = 1;
    for (int i = 4; i < 44; i++) {
        uint32_t t = w[i - 1];
        if (i % 4 == 0) {
            t = sub_word((t >> 8) | (t << 24)) ^ rcon;
            rcon = (rcon << 1) ^ ((rcon & 0x80u) ? 0x11Bu : 0u);
        }
        w[i] = w[i - 4] ^ t;
    }
    for (int r = 0; r < 11; r++) rk[r] = vld1q_u8((const uint8_t *)&w[4 * r]);
}

static uint8x16_t encrypt(uint8x16_t s, const uint8x16_t rk[11]) {
    for (int r = 0; r < 9; r++) s = vaesmcq_u8(vaeseq_u8(s, rk[r]));
    return veorq_u8(vaeseq_u8(s, rk[9]), rk[10]);
}

static uint8x16_t decrypt(uint8x16_t s, const uint8x16_t rk[11]) {
    s = vaesdq_u8(s, rk[10]);
    for (int r = 9; r >= 1; r--) s = vaesdq_u8(vaesimcq_u8(s), vaesimcq_u8(rk[r]));
    return veorq_u8(s, rk[0]);
}

static void aes_tests(void) {
    uint8_t key[16], pt[16], out[16];
    static const uint8_t ct[16] = {0x69, 0xc4, 0xe0, 0xd8, 0x6a, 0x7b, 0x04, 0x30,
                                   0xd8, 0xcd, 0xb7, 0x80, 0x70, 0xb4, 0xc5, 0x5a};
    for (int i = 0; i < 16; i++) {
        key[i] = (uint8_t)i;
        pt[i] = (uint8_t)(0x11 * i);
    }
    uint8_t row[16];
    for (int i = 0; i < 16; i++) row[i] = (uint8_t)sub_word(0x01010101u * (uint32_t)i);
    check("aes s-box", memcmp(row, sbox_first_row, 16) == 0);
    uint8x16_t rk[11];
    expand_key(key, rk);
    vst1q_u8(out, encrypt(vld1q_u8(pt), rk));
    print_hex("aes-128 encrypt", out, 16);
    check("aes-128 encrypt", memcmp(out, ct, 16) == 0);
    vst1q_u8(out, decrypt(vld1q_u8(ct), rk));
    print_hex("aes-128 decrypt", out, 16);
    check("aes-128 decrypt", memcmp(out, pt, 16) == 0);
    /* a counter-mode stream over 4 KiB: hot loops of translated blocks */
    uint8x16_t acc = vdupq_n_u8(0), ctr = vld1q_u8(pt);
    const uint32x4_t one = {1, 0, 0, 0};
    for (int i = 0; i < 256; i++) {
        acc = veorq_u8(acc, encrypt(ctr, rk));
        ctr = vreinterpretq_u8_u32(vaddq_u32(vreinterpretq_u32_u8(ctr), one));
    }
    vst1q_u8(out, acc);
    print_hex("aes-128 ctr stream xor", out, 16);
}

/* ---- SHA-1 and SHA-256 ---- */

static size_t pad(const uint8_t *msg, size_t len, uint8_t *buf) {
    memcpy(buf, msg, len);
    size_t n = len;
    buf[n++] = 0x80;
    while (n % 64 != 56) buf[n++] = 0;
    uint64_t bits = (uint64_t)len * 8u;
    for (int k = 7; k >= 0; k--) buf[n++] = (uint8_t)(bits >> (8 * k));
    return n;
}

static uint32x4_t load_be(const uint8_t *p) { return vreinterpretq_u32_u8(vrev32q_u8(vld1q_u8(p))); }

static void sha1(const uint8_t *msg, size_t len, uint32_t out[5]) {
    static uint8_t buf[2048];
    size_t n = pad(msg, len, buf);
    uint32x4_t abcd = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u};
    uint32_t e = 0xC3D2E1F0u;
    const uint32_t k[4] = {0x5A827999u, 0x6ED9EBA1u, 0x8F1BBCDCu, 0xCA62C1D6u};
    for (size_t off = 0; off < n; off += 64) {
        uint32x4_t w[4];
        for (int i = 0; i < 4; i++) w[i] = load_be(buf + off + 16 * i);
        uint32x4_t abcd0 = abcd;
        uint32_t e0 = e;
        for (int g = 0; g < 20; g++) {
            if (g >= 4) w[g % 4] = vsha1su1q_u32(vsha1su0q_u32(w[g % 4], w[(g + 1) % 4], w[(g + 2) % 4]), w[(g + 3) % 4]);
            uint32x4_t t = vaddq_u32(w[g % 4], vdupq_n_u32(k[g / 5]));
            uint32_t next = vsha1h_u32(vgetq_lane_u32(abcd, 0));
            if (g < 5) abcd = vsha1cq_u32(abcd, e, t);
            else if (g < 10 || g >= 15) abcd = vsha1pq_u32(abcd, e, t);
            else abcd = vsha1mq_u32(abcd, e, t);
            e = next;
        }
        abcd = vaddq_u32(abcd, abcd0);
        e += e0;
    }
    vst1q_u32(out, abcd);
    out[4] = e;
}

static const uint32_t sha256_k[64] = {
    0x428A2F98u, 0x71374491u, 0xB5C0FBCFu, 0xE9B5DBA5u, 0x3956C25Bu, 0x59F111F1u, 0x923F82A4u, 0xAB1C5ED5u,
    0xD807AA98u, 0x12835B01u, 0x243185BEu, 0x550C7DC3u, 0x72BE5D74u, 0x80DEB1FEu, 0x9BDC06A7u, 0xC19BF174u,
    0xE49B69C1u, 0xEFBE4786u, 0x0FC19DC6u, 0x240CA1CCu, 0x2DE92C6Fu, 0x4A7484AAu, 0x5CB0A9DCu, 0x76F988DAu,
    0x983E5152u, 0xA831C66Du, 0xB00327C8u, 0xBF597FC7u, 0xC6E00BF3u, 0xD5A79147u, 0x06CA6351u, 0x14292967u,
    0x27B70A85u, 0x2E1B2138u, 0x4D2C6DFCu, 0x53380D13u, 0x650A7354u, 0x766A0ABBu, 0x81C2C92Eu, 0x92722C85u,
    0xA2BFE8A1u, 0xA81A664Bu, 0xC24B8B70u, 0xC76C51A3u, 0xD192E819u, 0xD6990624u, 0xF40E3585u, 0x106AA070u,
    0x19A4C116u, 0x1E376C08u, 0x2748774Cu, 0x34B0BCB5u, 0x391C0CB3u, 0x4ED8AA4Au, 0x5B9CCA4Fu, 0x682E6FF3u,
    0x748F82EEu, 0x78A5636Fu, 0x84C87814u, 0x8CC70208u, 0x90BEFFFAu, 0xA4506CEBu, 0xBEF9A3F7u, 0xC67178F2u,
};

static void sha256(const uint8_t *msg, size_t len, uint32_t out[8]) {
    static uint8_t buf[2048];
    size_t n = pad(msg, len, buf);
    uint32x4_t s0 = {0x6A09E667u, 0xBB67AE85u, 0x3C6EF372u, 0xA54FF53Au};
    uint32x4_t s1 = {0x510E527Fu, 0x9B05688Cu, 0x1F83D9ABu, 0x5BE0CD19u};
    for (size_t off = 0; off < n; off += 64) {
        uint32x4_t w[4];
        for (int i = 0; i < 4; i++) w[i] = load_be(buf + off + 16 * i);
        uint32x4_t a0 = s0, a1 = s1;
        for (int g = 0; g < 16; g++) {
            if (g >= 4) w[g % 4] = vsha256su1q_u32(vsha256su0q_u32(w[g % 4], w[(g + 1) % 4]), w[(g + 2) % 4], w[(g + 3) % 4]);
            uint32x4_t t = vaddq_u32(w[g % 4], vld1q_u32(sha256_k + 4 * g));
            uint32x4_t keep = s0;
            s0 = vsha256hq_u32(s0, s1, t);
            s1 = vsha256h2q_u32(s1, keep, t);
        }
        s0 = vaddq_u32(s0, a0);
        s1 = vaddq_u32(s1, a1);
    }
    vst1q_u32(out, s0);
    vst1q_u32(out + 4, s1);
}

static void print_words(const char *label, const uint32_t *w, int n) {
    printf("%s ", label);
    for (int i = 0; i < n; i++) printf("%08x", (unsigned)w[i]);
    printf("\n");
}

static void sha_tests(void) {
    static const uint32_t sha1_abc[5] = {0xA9993E36u, 0x4706816Au, 0xBA3E2571u, 0x7850C26Cu, 0x9CD0D89Du};
    static const uint32_t sha256_abc[8] = {0xBA7816BFu, 0x8F01CFEAu, 0x414140DEu, 0x5DAE2223u,
                                           0xB00361A3u, 0x96177A9Cu, 0xB410FF61u, 0xF20015ADu};
    uint32_t d1[5], d2[8];
    sha1((const uint8_t *)"abc", 3, d1);
    print_words("sha1 abc", d1, 5);
    check("sha1 abc", memcmp(d1, sha1_abc, sizeof d1) == 0);
    sha256((const uint8_t *)"abc", 3, d2);
    print_words("sha256 abc", d2, 8);
    check("sha256 abc", memcmp(d2, sha256_abc, sizeof d2) == 0);
    static uint8_t big[1000];
    for (int i = 0; i < 1000; i++) big[i] = (uint8_t)(i * 7 + 3);
    sha1(big, sizeof big, d1);
    print_words("sha1 1000 bytes", d1, 5);
    sha256(big, sizeof big, d2);
    print_words("sha256 1000 bytes", d2, 8);
}

/* ---- polynomial multiplication ---- */

static void pmull_tests(void) {
    poly128_t p = vmull_p64((poly64_t)0x8000000000000000ull, (poly64_t)0x8000000000000003ull);
    uint64x2_t v = vreinterpretq_u64_p128(p);
    printf("pmull %016llx %016llx\n", (unsigned long long)vgetq_lane_u64(v, 1), (unsigned long long)vgetq_lane_u64(v, 0));
    check("pmull", vgetq_lane_u64(v, 1) == 0x4000000000000001ull && vgetq_lane_u64(v, 0) == 0x8000000000000000ull);
    poly8x8_t a = vcreate_p8(0xFF807F011234ABCDull), b = vcreate_p8(0xFF8003025678EF10ull);
    uint64x2_t w = vreinterpretq_u64_p16(vmull_p8(a, b));
    printf("vmull.p8 %016llx %016llx\n", (unsigned long long)vgetq_lane_u64(w, 1), (unsigned long long)vgetq_lane_u64(w, 0));
    check("vmull.p8", vgetq_lane_u64(w, 1) == 0x5555400000810002ull && vgetq_lane_u64(w, 0) == 0x05CC09606C290CD0ull);
}

int main(void) {
    aes_tests();
    sha_tests();
    pmull_tests();
    if (failures == 0) printf("crypto ok\n");
    return failures == 0 ? 0 : 1;
}
