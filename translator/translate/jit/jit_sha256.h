/* SHA-256 (FIPS 180-4) of guest image files, for matching the warm-up tables. Plain
 * portable C: the digests are taken once per executable mapping of a known size. */
#ifndef A32_JIT_SHA256_H
#define A32_JIT_SHA256_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct a32_sha256 {
    uint32_t state[8];
    uint64_t total;   /* bytes hashed so far */
    uint8_t block[64];
    size_t used;      /* bytes waiting in block */
} a32_sha256;

void a32_sha256_init(a32_sha256 *h);
void a32_sha256_update(a32_sha256 *h, const void *data, size_t n);
/* Pads, writes the 32-byte digest (big-endian state words) and leaves h finished. */
void a32_sha256_final(a32_sha256 *h, uint8_t out[32]);

#ifdef __cplusplus
}
#endif

#endif
