/* SHA-256 (FIPS 180-4): the reference block function and the byte stream around it. */
#include "jit_aot_sha256.h"

#include <string.h>

/* Hashes a byte stream of any length by cutting it into 64-byte blocks and folding each one into
   an eight-word state. Init must come first, since it sets the state and picks the block function
   that update and final call through the context. Update may run many times with pieces of any
   size; a partial block waits in the context's buffer between calls. Final sends its padding
   through update too, so the context needs a new init before it can hash another message. */
const uint32_t a32_aot_sha256_k[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

/* n must stay within 1 to 31: with 0 the left shift would be by 32, which C leaves undefined for a
   32-bit value. */
static uint32_t ror(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

void a32_aot_sha256_blocks_ref(uint32_t hs[8], const uint8_t *p, size_t n) {
    for (; n; n--, p += 64) {
        uint32_t w[64];
        for (int i = 0; i < 16; i++)
            w[i] = (uint32_t)p[4 * i] << 24 | (uint32_t)p[4 * i + 1] << 16 | (uint32_t)p[4 * i + 2] << 8 | p[4 * i + 3];
        for (int i = 16; i < 64; i++) {
            uint32_t s0 = ror(w[i - 15], 7) ^ ror(w[i - 15], 18) ^ (w[i - 15] >> 3);
            uint32_t s1 = ror(w[i - 2], 17) ^ ror(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        uint32_t a = hs[0], b = hs[1], c = hs[2], d = hs[3], e = hs[4], f = hs[5], g = hs[6], h = hs[7];
        for (int i = 0; i < 64; i++) {
            uint32_t t1 = h + (ror(e, 6) ^ ror(e, 11) ^ ror(e, 25)) + ((e & f) ^ (~e & g)) + a32_aot_sha256_k[i] + w[i];
            uint32_t t2 = (ror(a, 2) ^ ror(a, 13) ^ ror(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
            /* The moves run from h down to a so that each variable is read before it is
               overwritten; e takes the old d plus t1 before d changes. */
            h = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        hs[0] += a;
        hs[1] += b;
        hs[2] += c;
        hs[3] += d;
        hs[4] += e;
        hs[5] += f;
        hs[6] += g;
        hs[7] += h;
    }
}

void a32_aot_sha256_init(a32_aot_sha256_ctx *s, a32_aot_sha256_blocks_fn blocks) {
    static const uint32_t iv[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                   0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    memcpy(s->h, iv, sizeof iv);
    s->len = 0;
    s->fill = 0;
    if (!blocks) blocks = a32_aot_sha256_blocks_hw();
    s->blocks = blocks ? blocks : a32_aot_sha256_blocks_ref;
}

void a32_aot_sha256_update(a32_aot_sha256_ctx *s, const void *data, size_t n) {
    const uint8_t *p = data;
    s->len += n;
    if (s->fill) {
        /* Tops up the waiting block first: with fill 60 and n 10, take is 4, the block is hashed,
           and 6 bytes go on. */
        size_t take = 64 - s->fill < n ? 64 - s->fill : n;
        memcpy(s->buf + s->fill, p, take);
        s->fill += take;
        p += take;
        n -= take;
        if (s->fill < 64) return;
        s->blocks(s->h, s->buf, 1);
        s->fill = 0;
    }
    /* With under 64 bytes left the count is 0 and the block function leaves the state as it was. */
    s->blocks(s->h, p, n / 64);
    p += n & ~(size_t)63;
    n &= 63;
    memcpy(s->buf, p, n);
    s->fill = n;
}

void a32_aot_sha256_final(a32_aot_sha256_ctx *s, uint8_t out[32]) {
    /* Taken before the padding goes through update, which adds to len. */
    uint64_t bits = s->len * 8u;
    uint8_t pad[72] = {0x80};
    /* Leaves the last 8 bytes of a block for the length: fill 3 gives k = 53 and 61 bytes of
       padding, ending at 64. From fill 56 on a second block is needed; 56 gives k = 64, which
       fills pad's 72 bytes exactly. */
    size_t k = (s->fill < 56 ? 56 : 120) - s->fill;
    for (int i = 0; i < 8; i++) pad[k + i] = (uint8_t)(bits >> (56 - 8 * i));
    a32_aot_sha256_update(s, pad, k + 8);
    for (int i = 0; i < 8; i++) {
        out[4 * i] = (uint8_t)(s->h[i] >> 24);
        out[4 * i + 1] = (uint8_t)(s->h[i] >> 16);
        out[4 * i + 2] = (uint8_t)(s->h[i] >> 8);
        out[4 * i + 3] = (uint8_t)s->h[i];
    }
}

void a32_aot_sha256(const void *data, size_t len, uint8_t out[32]) {
    a32_aot_sha256_ctx s;
    a32_aot_sha256_init(&s, NULL);
    a32_aot_sha256_update(&s, data, len);
    a32_aot_sha256_final(&s, out);
}
