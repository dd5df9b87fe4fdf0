/* Thumb translation shared by the block translator (16-bit instructions, jit_thumb.c)
 * and the Thumb-2 decoder (32-bit instructions, jit_t32.c). */
#ifndef A32_JIT_THUMB_H
#define A32_JIT_THUMB_H

#include <stdint.h>

#include "jit_internal.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One scanned instruction. */
typedef struct a32_thumb_entry {
    uint32_t pc;
    uint16_t h1;
    uint16_t h2;       /* 0 for a 16-bit instruction */
    uint8_t it_before; /* IT state before the instruction */
    uint8_t wide;
    uint8_t is_it;
    uint8_t followed; /* an unconditional branch or a call the block goes on through: no code */
    /* a return from a call the block went into: the block goes on at this return address
     * (the pc after the call) when the return goes there, and leaves otherwise; else 0 */
    uint32_t inline_ret;
    /* a call to a recognised division helper that the block computes in place and goes on
     * after: 1 + the index of its match; else 0 */
    uint8_t divide;
} a32_thumb_entry;

uint16_t a32_jit_fetch16(a32_guest_ctx *ctx, uint32_t pc);
uint32_t a32_thumb_it_advance(uint32_t state);
/* STR of the IT state into the context (through w15). */
void a32_thumb_store_it(a32_block_buf *b, uint32_t state);

int a32_translate_t32_block(a32_guest_ctx *ctx, a32_block_buf *b, uint32_t start_pc);
/* live: the flags (bit 3 N, 2 Z, 1 C, 0 V) read after the instruction. Return 1 when
 * handled, 0 when refused; stop is set for an unconditional instruction that leaves. */
int a32_translate_t16_insn(a32_guest_ctx *ctx, a32_block_buf *b, uint32_t pc, uint32_t h, int in_it,
                           uint32_t state, uint32_t next, int uncond, uint32_t live, int *stop);
int a32_translate_t32_insn(a32_guest_ctx *ctx, a32_block_buf *b, uint32_t pc, uint32_t h1, uint32_t h2,
                           uint32_t state, int uncond, uint32_t live, int *stop);
/* The core registers (bit n: rn) an entry may write, with those among them that it changes
 * only by a multiple of 4 in *aligned (NULL: not asked); an instruction not decoded there
 * writes all (jit_regs.c). */
uint32_t a32_thumb_writes(const a32_thumb_entry *e, uint32_t *aligned);
/* The base register of a VFP load or store (VLDR, VSTR, VLDM, VSTM, VPUSH, VPOP) other than
 * the pc; -1 for any other entry. */
int a32_thumb_vfp_base(const a32_thumb_entry *e);
/* An unconditional ADD/SUB/MOV whose result rd is word-aligned when the registers of *srcs
 * are (0: always): 1 with them set. */
int a32_thumb_aligned_def(const a32_thumb_entry *e, uint32_t *rd, uint32_t *srcs);
/* Flags a 32-bit instruction reads and surely writes (for the liveness pass). */
void a32_thumb_t32_flags(uint32_t h1, uint32_t h2, int in_it, uint32_t *use, uint32_t *kill);

#ifdef __cplusplus
}
#endif

#endif
