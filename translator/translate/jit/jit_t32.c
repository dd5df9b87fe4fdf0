/* Thumb-2 32-bit instruction translation. */
#include "a64_emit.h"
#include "jit_thumb.h"

void a32_thumb_t32_flags(uint32_t h1, uint32_t h2, int in_it, uint32_t *use, uint32_t *kill) {
    (void)h1;
    (void)h2;
    (void)in_it;
    *use = 15u;
    *kill = 0;
}

int a32_translate_t32_insn(a32_guest_ctx *ctx, a32_block_buf *b, uint32_t pc, uint32_t h1, uint32_t h2,
                           uint32_t state, int uncond, uint32_t live, int *stop) {
    (void)ctx; (void)b; (void)pc; (void)h1; (void)h2; (void)state; (void)uncond; (void)live;
    *stop = 0;
    return 0;
}
