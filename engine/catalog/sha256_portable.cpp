/*
 * Holds the round constants that the block functions share and computes the SHA-256 compression in
 * plain integer arithmetic. Each 64-byte block is loaded as sixteen big-endian words, run through
 * 64 rounds and added into the caller's state, which carries the chain from block to block.
 * Padding and the initial state are left to the caller, and a count of zero leaves the state as it
 * was.
 */
#include "sha256_kernels.hpp"

namespace orvex::appliance::detail {

// A namespace-scope const is local to its file by default; the extern declaration in the header
// gives this table the linkage the other kernels need.
const std::uint32_t kSha256RoundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

namespace {

// n must stay within 1 to 31, since n = 0 would shift left by 32, which is undefined.
constexpr std::uint32_t rotr(std::uint32_t x, int n) noexcept { return (x >> n) | (x << (32 - n)); }

// Bytes 01 02 03 04 give 0x01020304 whatever the host's byte order. Widening before the shift
// keeps a first byte of 0x80 or more out of a signed int's sign bit.
constexpr std::uint32_t load_be32(const std::uint8_t* p) noexcept {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

constexpr std::uint32_t big_sigma0(std::uint32_t x) noexcept { return rotr(x, 2) ^ rotr(x, 13) ^ rotr(x, 22); }
constexpr std::uint32_t big_sigma1(std::uint32_t x) noexcept { return rotr(x, 6) ^ rotr(x, 11) ^ rotr(x, 25); }
constexpr std::uint32_t small_sigma0(std::uint32_t x) noexcept { return rotr(x, 7) ^ rotr(x, 18) ^ (x >> 3); }
constexpr std::uint32_t small_sigma1(std::uint32_t x) noexcept { return rotr(x, 17) ^ rotr(x, 19) ^ (x >> 10); }
// Takes the bit of f where e is 1 (g ^ f ^ g = f) and the bit of g where e is 0.
constexpr std::uint32_t choose(std::uint32_t e, std::uint32_t f, std::uint32_t g) noexcept { return g ^ (e & (f ^ g)); }
constexpr std::uint32_t majority(std::uint32_t a, std::uint32_t b, std::uint32_t c) noexcept {
    return (a & b) | (c & (a | b));
}

}  // namespace

void sha256_blocks_portable(std::uint32_t* state, const std::uint8_t* blocks, std::size_t count) noexcept {
    const std::uint32_t* k = kSha256RoundConstants;
    for (; count != 0; --count, blocks += 64) {
        // The message schedule is kept as a rolling window of sixteen words.
        std::uint32_t w[16];
        for (int i = 0; i < 16; ++i) {
            w[i] = load_be32(blocks + 4 * i);
        }
        std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
        std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];

        // One round; the caller rotates the roles of the eight working variables
        // instead of moving them.
#define ORVEX_SHA256_ROUND(a, b, c, d, e, f, g, h, t, word)                          \
    do {                                                                             \
        const std::uint32_t t1 = h + big_sigma1(e) + choose(e, f, g) + k[t] + (word); \
        const std::uint32_t t2 = big_sigma0(a) + majority(a, b, c);                  \
        d += t1;                                                                     \
        h = t1 + t2;                                                                 \
    } while (0)
// W[i] = W[i-16] + s1(W[i-2]) + W[i-7] + s0(W[i-15]), in place of W[i-16].
#define ORVEX_SHA256_EXPAND(i) \
    (w[(i) & 15] += small_sigma1(w[((i) - 2) & 15]) + w[((i) - 7) & 15] + small_sigma0(w[((i) - 15) & 15]))
#define ORVEX_SHA256_LOADED(i) w[(i)]
// After eight rounds every variable is back in its own role, so groups can follow one another. The
// round macro must use its word argument exactly once, because the expanding form changes w
// whenever it is evaluated.
#define ORVEX_SHA256_EIGHT(t, word)                                     \
    ORVEX_SHA256_ROUND(a, b, c, d, e, f, g, h, (t) + 0, word((t) + 0)); \
    ORVEX_SHA256_ROUND(h, a, b, c, d, e, f, g, (t) + 1, word((t) + 1)); \
    ORVEX_SHA256_ROUND(g, h, a, b, c, d, e, f, (t) + 2, word((t) + 2)); \
    ORVEX_SHA256_ROUND(f, g, h, a, b, c, d, e, (t) + 3, word((t) + 3)); \
    ORVEX_SHA256_ROUND(e, f, g, h, a, b, c, d, (t) + 4, word((t) + 4)); \
    ORVEX_SHA256_ROUND(d, e, f, g, h, a, b, c, (t) + 5, word((t) + 5)); \
    ORVEX_SHA256_ROUND(c, d, e, f, g, h, a, b, (t) + 6, word((t) + 6)); \
    ORVEX_SHA256_ROUND(b, c, d, e, f, g, h, a, (t) + 7, word((t) + 7))

        ORVEX_SHA256_EIGHT(0, ORVEX_SHA256_LOADED);
        ORVEX_SHA256_EIGHT(8, ORVEX_SHA256_LOADED);
        // Kept as a loop: fully unrolled, the rounds run slower (code size).
        for (int t = 16; t < 64; t += 16) {
            // At t = 16, w[0] gains s1(w[14]) + w[9] + s0(w[1]). The order is fixed: round 18
            // reads w[0] and needs the new W[16] there.
            ORVEX_SHA256_EIGHT(t, ORVEX_SHA256_EXPAND);
            ORVEX_SHA256_EIGHT(t + 8, ORVEX_SHA256_EXPAND);
        }

#undef ORVEX_SHA256_EIGHT
#undef ORVEX_SHA256_LOADED
#undef ORVEX_SHA256_EXPAND
#undef ORVEX_SHA256_ROUND

        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
        state[5] += f;
        state[6] += g;
        state[7] += h;
    }
}

}  // namespace orvex::appliance::detail
