/* SHA-256 (FIPS 180-4), portable C. */
#include "jit_sha256.h"

#include <string.h>

/* Computes SHA-256 over input that arrives in pieces of any length. An init call loads the
   starting state and picks the block function, updates feed data through it, and the final call
   pads and writes the digest. The context carries the chaining state, the total byte count and a
   partial block, which holds fewer than 64 bytes between calls. Whole blocks go through the stored
   function pointer, so the portable and the other kernel share the same buffering and padding. */
const uint32_t a32_sha256_round_constants[64] = {
    0x428a2f98u, 0x71374491u, 0xb5c0fbcfu, 0xe9b5dba5u, 0x3956c25bu, 0x59f111f1u, 0x923f82a4u, 0xab1c5ed5u,
    0xd807aa98u, 0x12835b01u, 0x243185beu, 0x550c7dc3u, 0x72be5d74u, 0x80deb1feu, 0x9bdc06a7u, 0xc19bf174u,
    0xe49b69c1u, 0xefbe4786u, 0x0fc19dc6u, 0x240ca1ccu, 0x2de92c6fu, 0x4a7484aau, 0x5cb0a9dcu, 0x76f988dau,
    0x983e5152u, 0xa831c66du, 0xb00327c8u, 0xbf597fc7u, 0xc6e00bf3u, 0xd5a79147u, 0x06ca6351u, 0x14292967u,
    0x27b70a85u, 0x2e1b2138u, 0x4d2c6dfcu, 0x53380d13u, 0x650a7354u, 0x766a0abbu, 0x81c2c92eu, 0x92722c85u,
    0xa2bfe8a1u, 0xa81a664bu, 0xc24b8b70u, 0xc76c51a3u, 0xd192e819u, 0xd6990624u, 0xf40e3585u, 0x106aa070u,
    0x19a4c116u, 0x1e376c08u, 0x2748774cu, 0x34b0bcb5u, 0x391c0cb3u, 0x4ed8aa4au, 0x5b9cca4fu, 0x682e6ff3u,
    0x748f82eeu, 0x78a5636fu, 0x84c87814u, 0x8cc70208u, 0x90befffau, 0xa4506cebu, 0xbef9a3f7u, 0xc67178f2u,
};

/* n must be 1 to 31, because n = 0 would shift by 32, which is undefined. */
static uint32_t rotr(uint32_t x, unsigned n) { return (x >> n) | (x << (32u - n)); }

static void compress(uint32_t s[8], const uint8_t *p) {
    uint32_t w[64];
    /* Words are read big-endian byte by byte, so the input needs no alignment and host byte order
       does not matter. */
    for (int i = 0; i < 16; i++)
        w[i] = (uint32_t)p[4 * i] << 24 | (uint32_t)p[4 * i + 1] << 16 | (uint32_t)p[4 * i + 2] << 8 |
               (uint32_t)p[4 * i + 3];
    for (int i = 16; i < 64; i++) {
        uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = s[0], b = s[1], c = s[2], d = s[3], e = s[4], f = s[5], g = s[6], h = s[7];
    for (int i = 0; i < 64; i++) {
        uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + a32_sha256_round_constants[i] + w[i];
        uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        /* The shift runs from h down to a so that each variable is read before it is overwritten;
           e needs the old d. */
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    s[0] += a;
    s[1] += b;
    s[2] += c;
    s[3] += d;
    s[4] += e;
    s[5] += f;
    s[6] += g;
    s[7] += h;
}

void a32_sha256_blocks_portable(uint32_t state[8], const uint8_t *blocks, size_t count) {
    for (; count; count--, blocks += 64) compress(state, blocks);
}

/* A null blocks selects the portable function. */
void a32_sha256_init_with(a32_sha256 *h, a32_sha256_blocks_fn blocks) {
    static const uint32_t iv[8] = {0x6a09e667u, 0xbb67ae85u, 0x3c6ef372u, 0xa54ff53au,
                                   0x510e527fu, 0x9b05688cu, 0x1f83d9abu, 0x5be0cd19u};
    memcpy(h->state, iv, sizeof iv);
    h->total = 0;
    h->used = 0;
    h->blocks = blocks ? blocks : a32_sha256_blocks_portable;
}

void a32_sha256_init(a32_sha256 *h) {
    a32_sha256_blocks_fn arm = a32_sha256_arm_kernel();
    a32_sha256_init_with(h, arm ? arm : a32_sha256_blocks_portable);
}

void a32_sha256_update(a32_sha256 *h, const void *data, size_t n) {
    const uint8_t *p = (const uint8_t *)data;
    h->total += n;
    if (h->used) {
        /* Take what fills the block or all of the input, whichever is smaller. */
        size_t take = 64 - h->used < n ? 64 - h->used : n;
        memcpy(h->block + h->used, p, take);
        h->used += take;
        p += take;
        n -= take;
        if (h->used < 64) return;
        h->blocks(h->state, h->block, 1);
        h->used = 0;
    }
    /* Whole blocks are hashed straight from the caller's data without a copy: n = 150 hashes 2
       blocks, advances p by 128 and leaves 22 bytes to buffer. */
    if (n >= 64) {
        h->blocks(h->state, p, n / 64);
        p += n & ~(size_t)63;
        n &= 63;
    }
    memcpy(h->block, p, n);
    h->used = n;
}

void a32_sha256_final(a32_sha256 *h, uint8_t out[32]) {
    uint64_t bits = h->total * 8u;
    h->block[h->used++] = 0x80;
    /* The length needs the last 8 bytes. A 55-byte tail plus 0x80 makes 56 and still fits; a
       56-byte tail makes 57 and needs a second block. */
    if (h->used > 56) {
        memset(h->block + h->used, 0, 64 - h->used);
        h->blocks(h->state, h->block, 1);
        h->used = 0;
    }
    memset(h->block + h->used, 0, 56 - h->used);
    for (int i = 0; i < 8; i++) h->block[56 + i] = (uint8_t)(bits >> (56 - 8 * i));
    h->blocks(h->state, h->block, 1);
    h->used = 0;
    for (int i = 0; i < 8; i++) {
        out[4 * i] = (uint8_t)(h->state[i] >> 24);
        out[4 * i + 1] = (uint8_t)(h->state[i] >> 16);
        out[4 * i + 2] = (uint8_t)(h->state[i] >> 8);
        out[4 * i + 3] = (uint8_t)h->state[i];
    }
}
