/* Shared inside the darwin-host personality: the process-wide host settings, the trap
 * exchange and the operations the run loop and the start share. */
#ifndef A32_DARWIN_INTERNAL_H
#define A32_DARWIN_INTERNAL_H

#include "a32_darwin.h"

/* Results of an exchange and of applying a reply. */
#define DARWIN_GO_ON 0
#define DARWIN_PROCESS_END 1
#define DARWIN_THREAD_END 2
#define DARWIN_FAILED (-1)
#define DARWIN_CALL_FAILED (-2) /* the host call itself failed */

/* Written once by the start before any guest thread runs, read by every bridge thread. */
extern a32_darwin_handler g_fn;
extern void *g_opaque;
extern uint8_t g_use_dbt;

long darwin_call_trap(a32_darwin_handler fn, void *opaque, unsigned long command, void *block);
int darwin_do_boot(a32_guest_ctx *ctx, a32_darwin_handler fn, void *opaque);
/* Sends one trap of the kind (VFP re-send included) and returns the reply's blocks. */
int darwin_send_trap(a32_guest_ctx *ctx, uint32_t kind, uint8_t *blk, uint8_t *cpu);
/* Applies a reply: DARWIN_FAILED, GO_ON, PROCESS_END or THREAD_END. */
int darwin_apply_reply(a32_guest_ctx *ctx, const uint8_t *blk, const uint8_t *cpu);
/* The thread-exit notice: its reply's CPU block is applied when the call succeeds. */
void darwin_send_thread_exit(a32_guest_ctx *ctx);
/* A whole exchange of the run loop: send, apply the reply and act on it. The status of
 * an end goes to *status. A worker's process end leaves the process here. */
int darwin_exchange(a32_guest_ctx *ctx, uint32_t kind, int worker, int *status);
/* The main thread's run end: statistics and the ahead-of-time cache. */
void darwin_finish_process(a32_guest_ctx *ctx);
/* 1 when [start, end) lies wholly in recorded regions of the context's table. */
int darwin_range_covered(a32_guest_ctx *ctx, uint32_t start, uint64_t end);
int darwin_run_loop(a32_guest_ctx *ctx, int use_dbt, int compare, int worker);

#endif
