/* SHA-256 of the translation cache files: a plain reference block function and, where
 * the processor has them, one on the SHA-256 instructions (a sibling file per
 * architecture, chosen in CMake). */
#ifndef A32_JIT_AOT_SHA256_H
#define A32_JIT_AOT_SHA256_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Runs n 64-byte blocks into the state h. */
typedef void (*a32_aot_sha256_blocks_fn)(uint32_t h[8], const uint8_t *p, size_t n);

extern const uint32_t a32_aot_sha256_k[64];
void a32_aot_sha256_blocks_ref(uint32_t h[8], const uint8_t *p, size_t n);
/* The block function on the processor's SHA-256 instructions, or NULL without them. */
a32_aot_sha256_blocks_fn a32_aot_sha256_blocks_hw(void);

typedef struct a32_aot_sha256_ctx {
    uint32_t h[8];
    uint64_t len;
    uint8_t buf[64];
    size_t fill;
    a32_aot_sha256_blocks_fn blocks;
} a32_aot_sha256_ctx;

/* blocks: NULL for the fastest one available. */
void a32_aot_sha256_init(a32_aot_sha256_ctx *s, a32_aot_sha256_blocks_fn blocks);
void a32_aot_sha256_update(a32_aot_sha256_ctx *s, const void *data, size_t n);
void a32_aot_sha256_final(a32_aot_sha256_ctx *s, uint8_t out[32]);
void a32_aot_sha256(const void *data, size_t len, uint8_t out[32]);

#ifdef __cplusplus
}
#endif

#endif
