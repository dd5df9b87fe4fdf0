/* Integer-division helpers of the compiler's run-time library (__aeabi_uidiv and its
 * kin), recognised by their code bytes when they are translated and replaced by the host's
 * divide instructions (jit_divide.c); the code bytes are jit_divide_shapes.c. */
#ifndef A32_JIT_DIVIDE_H
#define A32_JIT_DIVIDE_H

#include <stdint.h>

#include "jit_internal.h"

#ifdef __cplusplus
extern "C" {
#endif

/* What a helper computes, from r0-r3 (and a pointer on the stack): */
enum {
    A32_DIV_U32 = 1,       /* r0 = r0 / r1 */
    A32_DIVMOD_U32,        /* r0 = r0 / r1, r1 = r0 % r1 */
    A32_DIV_S32,           /* signed */
    A32_DIVMOD_S32,
    A32_DIVMOD_U64,        /* r1:r0 = r1:r0 / r3:r2, r3:r2 = the remainder */
    A32_DIVMOD_S64,        /* signed */
    A32_DIVMOD_U64_PTR,    /* r1:r0 = r1:r0 / r3:r2; the remainder stored at [sp] when not 0 */
    A32_DIVMOD_S64_PTR     /* signed; the remainder always stored at [sp] */
};

#define A32_DIVIDE_SHAPES 8u
#define A32_DIVIDE_MAX_CALLS 4u

/* One helper entry: the bytes of the object it lives in (entry at offset entry of them),
 * compared under mask; the calls at call_at must reach the entry of shape callee. stack:
 * bytes below sp that the helper writes (its saved registers and locals). */
typedef struct a32_divide_shape {
    const char *name;
    uint8_t op;
    uint8_t thumb;
    uint16_t entry;
    uint16_t size;
    uint16_t stack;
    const uint8_t *bytes;
    const uint8_t *mask;
    uint8_t calls;
    uint16_t call_at[A32_DIVIDE_MAX_CALLS];
    int8_t callee;
} a32_divide_shape;

extern const a32_divide_shape a32_divide_shapes[A32_DIVIDE_SHAPES];

/* The guest ranges a recognised helper's result rests on: its own bytes and those of the
 * helper it calls. */
typedef struct a32_divide_match {
    const a32_divide_shape *shape;
    uint32_t range_start[2], range_end[2];
    uint32_t ranges;
} a32_divide_match;

/* 1 when a helper entry whose bytes (and those of the helpers it calls) all lie on
 * executable pages without write permission starts at guest pc (Thumb or not); fills m. */
int a32_divide_recognise(a32_guest_ctx *ctx, uint32_t pc, int thumb, a32_divide_match *m);

/* Emits the helper's result computed by the host for a non-zero divisor. For the block of
 * the helper itself (exit_to_helper clear) it returns through lr and a zero divisor goes on
 * at the word after it, where the caller translates the helper's own code. For a call the
 * block goes on through (exit_to_helper set, lr already the return address) it continues
 * after the emitted code and a zero divisor leaves the block for the helper's entry_pc.
 * 0, or -1 without emitting anything when the block has no room for it. */
int a32_emit_divide(a32_block_buf *b, const a32_divide_match *m, uint32_t entry_pc, int exit_to_helper);

/* Test support: helper bodies replaced by the host's divide instructions so far. */
uint64_t a32_jit_divides_replaced(void);

#ifdef __cplusplus
}
#endif

#endif
