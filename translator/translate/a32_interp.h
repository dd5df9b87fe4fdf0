/*
 * Reference interpreter: runs guest ARM code (A32, Thumb-16, Thumb-32, VFP and Advanced
 * SIMD) one instruction at a time on the guest context that translated code also uses.
 *
 * Step results share the numbers of the translator's exit reasons (a32_ctx.h):
 * 0 completed, 3 supervisor call, 4 undefined or refused, 5 memory fault (address in
 * fault_addr), 6 breakpoint.
 */
#ifndef A32_INTERP_H
#define A32_INTERP_H

#include <stddef.h>
#include <stdint.h>

#include "a32_ctx.h"

#ifdef __cplusplus
extern "C" {
#endif

#define A32_STEP_OK 0
#define A32_STEP_SVC 3
#define A32_STEP_UNDEF 4
#define A32_STEP_FAULT 5
#define A32_STEP_BKPT 6

/* Exit statuses of a32_interp_run besides the guest's own. */
#define A32_RUN_NO_CONTEXT 127
#define A32_RUN_BUDGET 124
#define A32_RUN_SIGILL 132
#define A32_RUN_SIGTRAP 133
#define A32_RUN_SIGSEGV 139
#define A32_RUN_SIGBUS 135

/* Context fields the interpreter names (kept in the engine's scratch words). */
#define A32_CTX_SVC_IMM(c) ((c)->engine_scratch[0])
#define A32_CTX_TPIDRURW(c) ((c)->engine_scratch[1])

int a32_interp_step(a32_guest_ctx *ctx);
/* Steps from the current pc while each instruction goes on to the next one in the same
 * instruction set (no taken branch), up to max instructions, a step returning 3 or more,
 * or a signal that can be delivered. Returns the last step's result, with the pc, CPSR
 * and IT state from before that step in *pc, *cpsr and *it. */
int a32_interp_run_straight(a32_guest_ctx *ctx, uint32_t max, uint32_t *pc, uint32_t *cpsr, uint32_t *it);
int a32_interp_run(a32_guest_ctx *ctx, uint64_t budget);
uint64_t a32_interp_state_hash(const a32_guest_ctx *ctx);
int a32_interp_state_equal(const a32_guest_ctx *a, const a32_guest_ctx *b);
int a32_interp_cond_passes(uint32_t cpsr, uint32_t cond);
/* Coprocessor, VFP and Advanced SIMD entry; the word is in A32 form. 1 when taken. */
int a32_interp_vfp_step(a32_guest_ctx *ctx, uint32_t pc, uint32_t insn);

/* The runtime's system call entry (number in r7); non-zero when the guest ended. */
int a32_handle_syscall(a32_guest_ctx *ctx);
/* Test support: serve system calls with another function (NULL: the runtime's). */
typedef int (*a32_interp_syscall_fn)(a32_guest_ctx *ctx);
void a32_interp_set_syscall_handler(a32_interp_syscall_fn fn);

/* One decoder table entry: an instruction matches when (insn & mask) == bits. */
typedef int (*a32_interp_handler)(a32_guest_ctx *ctx, uint32_t pc, uint32_t insn);
typedef struct a32_interp_decode_entry {
    uint32_t mask;
    uint32_t bits;
    a32_interp_handler handler;
    const char *name;
} a32_interp_decode_entry;

typedef struct a32_interp_decode_table {
    const char *name;
    const a32_interp_decode_entry *entries;
    size_t count;
} a32_interp_decode_table;

/* Every decoder table of the interpreter (for the shadowing check and tools). */
size_t a32_interp_decode_tables(const a32_interp_decode_table **out);
/* Name of the table entry an instruction decodes to, or NULL. */
const char *a32_interp_decode_name(const a32_interp_decode_table *table, uint32_t insn);

#ifdef __cplusplus
}
#endif

#endif
