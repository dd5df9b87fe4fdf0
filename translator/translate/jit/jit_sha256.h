/* SHA-256 (FIPS 180-4) of guest image files, for matching the warm-up tables: taken at
 * every executable mapping of a file whose size a table lists, so the ARMv8 SHA-2
 * instructions are used where the processor has them. */
#ifndef A32_JIT_SHA256_H
#define A32_JIT_SHA256_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Compresses count consecutive 64-byte blocks into the eight state words. */
typedef void (*a32_sha256_blocks_fn)(uint32_t state[8], const uint8_t *blocks, size_t count);

typedef struct a32_sha256 {
    uint32_t state[8];
    uint64_t total;   /* bytes hashed so far */
    uint8_t block[64];
    size_t used;      /* bytes waiting in block */
    a32_sha256_blocks_fn blocks;
} a32_sha256;

/* The plain block function, and the ARMv8 SHA-2 one (jit_sha256_arm.c) when this
 * processor has those instructions (NULL otherwise). */
extern const uint32_t a32_sha256_round_constants[64];
void a32_sha256_blocks_portable(uint32_t state[8], const uint8_t *blocks, size_t count);
a32_sha256_blocks_fn a32_sha256_arm_kernel(void);

/* Starts a digest with the fastest block function here, or with the given one. */
void a32_sha256_init(a32_sha256 *h);
void a32_sha256_init_with(a32_sha256 *h, a32_sha256_blocks_fn blocks);
void a32_sha256_update(a32_sha256 *h, const void *data, size_t n);
/* Pads, writes the 32-byte digest (big-endian state words) and leaves h finished. */
void a32_sha256_final(a32_sha256 *h, uint8_t out[32]);

#ifdef __cplusplus
}
#endif

#endif
