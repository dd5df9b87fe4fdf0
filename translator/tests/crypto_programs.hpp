// Guest code for the cryptographic instructions (AES, SHA-1, SHA-256, VMULL.P64): A32
// encoders, whole AES-128 and hash programs built from them with their known answers
// (FIPS-197, FIPS 180 examples), and random words of the group. Words are A32; thumb()
// gives their T32 forms (every word here is an Advanced SIMD one).
#pragma once

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace cryptoprog {

// ---- encoders (Q register numbers 0-15, D numbers 0-31) ----

inline uint32_t dfields(uint32_t d, uint32_t n, uint32_t m) {
    return ((d >> 4) << 22) | ((d & 15u) << 12) | ((n >> 4) << 7) | ((n & 15u) << 16) | ((m >> 4) << 5) | (m & 15u);
}
inline uint32_t qfields(uint32_t qd, uint32_t qn, uint32_t qm) { return dfields(2u * qd, 2u * qn, 2u * qm); }

// op: 0 AESE, 1 AESD, 2 AESMC, 3 AESIMC
inline uint32_t aes(uint32_t op, uint32_t qd, uint32_t qm) { return 0xF3B00300u | (op << 6) | qfields(qd, 0, qm); }
// op: 0 SHA1C, 1 SHA1P, 2 SHA1M, 3 SHA1SU0
inline uint32_t sha1_3(uint32_t op, uint32_t qd, uint32_t qn, uint32_t qm) {
    return 0xF2000C40u | (op << 20) | qfields(qd, qn, qm);
}
// op: 0 SHA256H, 1 SHA256H2, 2 SHA256SU1
inline uint32_t sha256_3(uint32_t op, uint32_t qd, uint32_t qn, uint32_t qm) {
    return 0xF3000C40u | (op << 20) | qfields(qd, qn, qm);
}
inline uint32_t sha1h(uint32_t qd, uint32_t qm) { return 0xF3B902C0u | qfields(qd, 0, qm); }
inline uint32_t sha1su1(uint32_t qd, uint32_t qm) { return 0xF3BA0380u | qfields(qd, 0, qm); }
inline uint32_t sha256su0(uint32_t qd, uint32_t qm) { return 0xF3BA03C0u | qfields(qd, 0, qm); }
inline uint32_t vmull_p64(uint32_t qd, uint32_t dn, uint32_t dm) { return 0xF2A00E00u | dfields(2u * qd, dn, dm); }
inline uint32_t vmull_p8(uint32_t qd, uint32_t dn, uint32_t dm) { return 0xF2800E00u | dfields(2u * qd, dn, dm); }
inline uint32_t veor_q(uint32_t qd, uint32_t qn, uint32_t qm) { return 0xF3000150u | qfields(qd, qn, qm); }
inline uint32_t vadd_i32_q(uint32_t qd, uint32_t qn, uint32_t qm) { return 0xF2200840u | qfields(qd, qn, qm); }
inline uint32_t vmov_q(uint32_t qd, uint32_t qm) { return 0xF2200150u | qfields(qd, qm, qm); }
inline uint32_t vrev32_8_q(uint32_t qd, uint32_t qm) { return 0xF3B000C0u | qfields(qd, 0, qm); }
// VLD1.8 {D(2q)-D(2q+3)}, [rn]! (two Q registers, 32 bytes)
inline uint32_t vld1_8_x4(uint32_t q, uint32_t rn) { return 0xF420020Du | (rn << 16) | dfields(2u * q, 0, 0); }
// VLD1.32 {D(2q), D(2q+1)}, [rn]! (one Q register)
inline uint32_t vld1_32_x2(uint32_t q, uint32_t rn) { return 0xF4200A8Du | (rn << 16) | dfields(2u * q, 0, 0); }

// The T32 form of an Advanced SIMD word.
inline uint32_t thumb_word(uint32_t a32) {
    if ((a32 >> 24) == 0xF4u) return 0xF9000000u | (a32 & 0x00FFFFFFu);
    return 0xEF000000u | (((a32 >> 24) & 1u) << 28) | (a32 & 0x00FFFFFFu);
}
inline std::vector<uint32_t> thumb(const std::vector<uint32_t> &a32) {
    std::vector<uint32_t> t;
    for (uint32_t w : a32) t.push_back(thumb_word(w));
    return t;
}

// ---- Q registers as bytes and words ----

inline void set_q_bytes(uint64_t *d, uint32_t q, const uint8_t (&b)[16]) { std::memcpy(&d[2 * q], b, 16); }
inline void get_q_bytes(const uint64_t *d, uint32_t q, uint8_t (&b)[16]) { std::memcpy(b, &d[2 * q], 16); }
inline void set_q_words(uint64_t *d, uint32_t q, uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3) {
    d[2 * q] = ((uint64_t)w1 << 32) | w0;
    d[2 * q + 1] = ((uint64_t)w3 << 32) | w2;
}
inline uint32_t q_word(const uint64_t *d, uint32_t q, uint32_t e) {
    return (uint32_t)(d[2 * q + e / 2] >> (32 * (e % 2)));
}

// ---- AES-128 ----

// The key schedule of FIPS-197 section 5.2, its S-box computed from the field inverse
// and the affine map (independent of any table in the engines).
inline uint8_t gf_mul(uint8_t a, uint8_t b) {
    uint8_t r = 0;
    while (b) {
        if (b & 1u) r ^= a;
        a = (uint8_t)((a << 1) ^ ((a & 0x80u) ? 0x1Bu : 0u));
        b >>= 1;
    }
    return r;
}
inline uint8_t sbox(uint8_t x) {
    uint8_t inv = 0;
    for (int y = 1; y < 256 && x; y++)
        if (gf_mul(x, (uint8_t)y) == 1) inv = (uint8_t)y;
    uint8_t s = inv;
    for (int k = 1; k <= 4; k++) s ^= (uint8_t)((inv << k) | (inv >> (8 - k)));
    return (uint8_t)(s ^ 0x63u);
}
inline void aes128_expand(const uint8_t (&key)[16], uint8_t (&rk)[11][16]) {
    uint8_t w[44][4];
    std::memcpy(w, key, 16);
    uint8_t rcon = 1;
    for (int i = 4; i < 44; i++) {
        uint8_t t[4] = {w[i - 1][0], w[i - 1][1], w[i - 1][2], w[i - 1][3]};
        if (i % 4 == 0) {
            uint8_t r0 = t[0];
            t[0] = (uint8_t)(sbox(t[1]) ^ rcon);
            t[1] = sbox(t[2]);
            t[2] = sbox(t[3]);
            t[3] = sbox(r0);
            rcon = gf_mul(rcon, 2);
        }
        for (int k = 0; k < 4; k++) w[i][k] = w[i - 4][k] ^ t[k];
    }
    std::memcpy(rk, w, sizeof rk);
}

// Encryption: the block in q0, round keys 0-10 in q1-q11; the ciphertext ends in q0.
inline std::vector<uint32_t> aes128_encrypt() {
    std::vector<uint32_t> p;
    for (uint32_t r = 0; r < 9; r++) {
        p.push_back(aes(0, 0, 1 + r));  // AESE q0, q(1+r)
        p.push_back(aes(2, 0, 0));      // AESMC q0, q0
    }
    p.push_back(aes(0, 0, 10));
    p.push_back(veor_q(0, 0, 11));
    return p;
}

// Decryption (the equivalent inverse cipher): the ciphertext in q0, the same round keys
// in q1-q11; AESIMC turns keys 1-9 into decryption keys first. The plaintext ends in q0.
inline std::vector<uint32_t> aes128_decrypt() {
    std::vector<uint32_t> p;
    for (uint32_t r = 1; r <= 9; r++) p.push_back(aes(3, 1 + r, 1 + r));
    p.push_back(aes(1, 0, 11));  // AESD q0, q11
    for (uint32_t r = 9; r >= 1; r--) {
        p.push_back(aes(3, 0, 0));  // AESIMC q0, q0
        p.push_back(aes(1, 0, 1 + r));
    }
    p.push_back(veor_q(0, 0, 1));
    return p;
}

// FIPS-197 appendix C.1.
const uint8_t kAesKey[16] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                             0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};
const uint8_t kAesPlain[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                               0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
const uint8_t kAesCipher[16] = {0x69, 0xc4, 0xe0, 0xd8, 0x6a, 0x7b, 0x04, 0x30,
                                0xd8, 0xcd, 0xb7, 0x80, 0x70, 0xb4, 0xc5, 0x5a};

// ---- SHA-1 and SHA-256 over padded messages ----

// The message padded to whole 64-byte blocks (FIPS 180-4 section 5.1.1).
inline std::vector<uint8_t> sha_pad(const char *text) {
    std::vector<uint8_t> m(text, text + std::strlen(text));
    uint64_t bits = 8ull * m.size();
    m.push_back(0x80u);
    while (m.size() % 64u != 56u) m.push_back(0);
    for (int k = 7; k >= 0; k--) m.push_back((uint8_t)(bits >> (8 * k)));
    return m;
}

const uint32_t kSha1K[4] = {0x5A827999u, 0x6ED9EBA1u, 0x8F1BBCDCu, 0xCA62C1D6u};
const uint32_t kSha1Init[5] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u};

// SHA-1 over `blocks` blocks at r0 (advanced by the loads). State: a-d in q0, e in lane 0
// of q1 (the other lanes zero); q12-q15 the round constants in every lane. Scratch q2
// (the next e), q3, q4-q7 (the schedule), q8 and q9 (the state at the block's start).
inline std::vector<uint32_t> sha1_program(int blocks) {
    std::vector<uint32_t> p;
    for (int blk = 0; blk < blocks; blk++) {
        p.push_back(vld1_8_x4(4, 0));
        p.push_back(vld1_8_x4(6, 0));
        for (uint32_t q = 4; q < 8; q++) p.push_back(vrev32_8_q(q, q));  // big-endian words
        p.push_back(vmov_q(8, 0));
        p.push_back(vmov_q(9, 1));
        uint32_t e = 1, next = 2;
        for (uint32_t g = 0; g < 20; g++) {
            uint32_t w = 4 + g % 4;
            if (g >= 4) {
                p.push_back(sha1_3(3, w, 4 + (g + 1) % 4, 4 + (g + 2) % 4));  // SHA1SU0
                p.push_back(sha1su1(w, 4 + (g + 3) % 4));
            }
            p.push_back(vadd_i32_q(3, w, 12 + g / 5));
            p.push_back(sha1h(next, 0));
            static const uint32_t round_op[4] = {0, 1, 2, 1};  // C, P, M, P
            p.push_back(sha1_3(round_op[g / 5], 0, e, 3));
            std::swap(e, next);
        }
        p.push_back(vadd_i32_q(0, 0, 8));
        p.push_back(vadd_i32_q(1, 1, 9));
    }
    return p;
}

const uint32_t kSha256Init[8] = {0x6A09E667u, 0xBB67AE85u, 0x3C6EF372u, 0xA54FF53Au,
                                 0x510E527Fu, 0x9B05688Cu, 0x1F83D9ABu, 0x5BE0CD19u};
const uint32_t kSha256K[64] = {
    0x428A2F98u, 0x71374491u, 0xB5C0FBCFu, 0xE9B5DBA5u, 0x3956C25Bu, 0x59F111F1u, 0x923F82A4u, 0xAB1C5ED5u,
    0xD807AA98u, 0x12835B01u, 0x243185BEu, 0x550C7DC3u, 0x72BE5D74u, 0x80DEB1FEu, 0x9BDC06A7u, 0xC19BF174u,
    0xE49B69C1u, 0xEFBE4786u, 0x0FC19DC6u, 0x240CA1CCu, 0x2DE92C6Fu, 0x4A7484AAu, 0x5CB0A9DCu, 0x76F988DAu,
    0x983E5152u, 0xA831C66Du, 0xB00327C8u, 0xBF597FC7u, 0xC6E00BF3u, 0xD5A79147u, 0x06CA6351u, 0x14292967u,
    0x27B70A85u, 0x2E1B2138u, 0x4D2C6DFCu, 0x53380D13u, 0x650A7354u, 0x766A0ABBu, 0x81C2C92Eu, 0x92722C85u,
    0xA2BFE8A1u, 0xA81A664Bu, 0xC24B8B70u, 0xC76C51A3u, 0xD192E819u, 0xD6990624u, 0xF40E3585u, 0x106AA070u,
    0x19A4C116u, 0x1E376C08u, 0x2748774Cu, 0x34B0BCB5u, 0x391C0CB3u, 0x4ED8AA4Au, 0x5B9CCA4Fu, 0x682E6FF3u,
    0x748F82EEu, 0x78A5636Fu, 0x84C87814u, 0x8CC70208u, 0x90BEFFFAu, 0xA4506CEBu, 0xBEF9A3F7u, 0xC67178F2u,
};

// SHA-256 over `blocks` blocks at r0, with one copy of the round constants per block at
// r1 (both advanced by the loads). State: a-d in q0, e-h in q1. Scratch q2 (schedule
// word plus constant), q3 (a-d before the rounds), q4-q7, q8 and q9, q10 (constants).
inline std::vector<uint32_t> sha256_program(int blocks) {
    std::vector<uint32_t> p;
    for (int blk = 0; blk < blocks; blk++) {
        p.push_back(vld1_8_x4(4, 0));
        p.push_back(vld1_8_x4(6, 0));
        for (uint32_t q = 4; q < 8; q++) p.push_back(vrev32_8_q(q, q));
        p.push_back(vmov_q(8, 0));
        p.push_back(vmov_q(9, 1));
        for (uint32_t g = 0; g < 16; g++) {
            uint32_t w = 4 + g % 4;
            if (g >= 4) {
                p.push_back(sha256su0(w, 4 + (g + 1) % 4));
                p.push_back(sha256_3(2, w, 4 + (g + 2) % 4, 4 + (g + 3) % 4));  // SHA256SU1
            }
            p.push_back(vld1_32_x2(10, 1));
            p.push_back(vadd_i32_q(2, w, 10));
            p.push_back(vmov_q(3, 0));
            p.push_back(sha256_3(0, 0, 1, 2));  // SHA256H q0, q1, q2
            p.push_back(sha256_3(1, 1, 3, 2));  // SHA256H2 q1, q3, q2
        }
        p.push_back(vadd_i32_q(0, 0, 8));
        p.push_back(vadd_i32_q(1, 1, 9));
    }
    return p;
}

// One hash case: the message, the program, and the expected state words.
struct HashCase {
    const char *name;
    bool sha256;
    const char *text;
    uint32_t digest[8];
};
const HashCase kHashCases[] = {
    {"sha1 abc", false, "abc", {0xA9993E36u, 0x4706816Au, 0xBA3E2571u, 0x7850C26Cu, 0x9CD0D89Du}},
    {"sha1 two blocks", false, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     {0x84983E44u, 0x1C3BD26Eu, 0xBAAE4AA1u, 0xF95129E5u, 0xE54670F1u}},
    {"sha256 abc", true, "abc",
     {0xBA7816BFu, 0x8F01CFEAu, 0x414140DEu, 0x5DAE2223u, 0xB00361A3u, 0x96177A9Cu, 0xB410FF61u, 0xF20015ADu}},
    {"sha256 two blocks", true, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     {0x248D6A61u, 0xD20638B8u, 0xE5C02693u, 0x0C3E6039u, 0xA33CE459u, 0x64FF2167u, 0xF6ECEDD4u, 0x19DB06C1u}},
};

// Places the padded message at msg and (SHA-256) the constants per block at consts, and
// sets the initial state registers; returns the program.
inline std::vector<uint32_t> hash_setup(const HashCase &k, uint8_t *msg, uint8_t *consts, uint64_t *d) {
    std::vector<uint8_t> m = sha_pad(k.text);
    std::memcpy(msg, m.data(), m.size());
    int blocks = (int)(m.size() / 64u);
    if (k.sha256) {
        for (int b = 0; b < blocks; b++) std::memcpy(consts + 256 * b, kSha256K, 256);
        set_q_words(d, 0, kSha256Init[0], kSha256Init[1], kSha256Init[2], kSha256Init[3]);
        set_q_words(d, 1, kSha256Init[4], kSha256Init[5], kSha256Init[6], kSha256Init[7]);
        return sha256_program(blocks);
    }
    set_q_words(d, 0, kSha1Init[0], kSha1Init[1], kSha1Init[2], kSha1Init[3]);
    set_q_words(d, 1, kSha1Init[4], 0, 0, 0);
    for (uint32_t q = 0; q < 4; q++) set_q_words(d, 12 + q, kSha1K[q], kSha1K[q], kSha1K[q], kSha1K[q]);
    return sha1_program(blocks);
}
inline int digest_words(const HashCase &k) { return k.sha256 ? 8 : 5; }
inline uint32_t digest_word(const HashCase &k, const uint64_t *d, int i) {
    if (k.sha256) return q_word(d, (uint32_t)i / 4u, (uint32_t)i % 4u);
    return i < 4 ? q_word(d, 0, (uint32_t)i) : q_word(d, 1, 0);
}

// ---- random words of the group ----

// A random instruction of the group on random Q registers (VMULL.P8 and .P64 on D
// registers); with invalid set, sometimes an encoding the architecture makes undefined
// (an odd register, a wrong size or a clear Q bit), which both engines must refuse.
inline uint32_t random_insn(std::mt19937 &rng, bool invalid = false) {
    uint32_t qd = rng() % 16u, qn = rng() % 16u, qm = rng() % 16u, w;
    switch (rng() % 16u) {
    case 0: case 1: case 2: case 3: w = aes(rng() % 4u, qd, qm); break;
    case 4: case 5: case 6: case 7: w = sha1_3(rng() % 4u, qd, qn, qm); break;
    case 8: case 9: case 10: w = sha256_3(rng() % 3u, qd, qn, qm); break;
    case 11: w = sha1h(qd, qm); break;
    case 12: w = sha1su1(qd, qm); break;
    case 13: w = sha256su0(qd, qm); break;
    case 14: w = vmull_p64(qd, rng() % 32u, rng() % 32u); break;
    default: w = vmull_p8(qd, rng() % 32u, rng() % 32u); break;
    }
    if (invalid && rng() % 6u == 0) {
        switch (rng() % 4u) {
        case 0: w |= 1u << 12; break;                                  // odd Vd
        case 1: w |= 1u; break;                                        // odd Vm (or a D register of VMULL)
        case 2: w ^= 1u << 18; break;                                  // another size (two-register forms)
        default: if ((w & 0xFE800F10u) == 0xF2000C00u) w &= ~0x40u; else w |= 0x00300000u; break;
        }
    }
    return w;
}

}  // namespace cryptoprog
