/* The engine's interpreter mode: the runtime runs a guest under the reference
 * interpreter with a step budget (0: no limit) and exits with the returned status.
 * A fault, undefined instruction or breakpoint that the guest does not handle ends the
 * whole process by its signal, as the kernel does (from any guest thread). */
#include <signal.h>
#include <string.h>

#include "a32_diag.h"
#include "a32_engine.h"
#include "a32_interp.h"
#include "a32_signals.h"

void a32_report_fatal_fault(const a32_guest_ctx *ctx) {
    a32_diag_printf("tarvo: guest fault at 0x%08x\n", ctx->fault_addr);
}

void a32_report_fatal_undef(uint32_t pc) {
    a32_diag_printf("tarvo: aborting on exit_reason=%u at guest pc=0x%08x\n", 4u, pc);
}

int a32_difftest_run_interp(a32_guest_ctx *ctx, uint64_t budget, a32_difftest_result *out) {
    const int r = a32_interp_run(ctx, budget);
    if (out) {
        memset(out, 0, sizeof *out);
        if (ctx) {
            out->steps = ctx->blocks_executed;
            out->reference_hash = a32_interp_state_hash(ctx);
        }
    }
    if (ctx && ctx->exit_reason != A32_STEP_SVC) {
        if (r == A32_RUN_SIGSEGV || r == A32_RUN_SIGBUS) {
            const int sig = r == A32_RUN_SIGBUS ? SIGBUS : SIGSEGV;
            a32_report_fatal_fault(ctx);
            a32_signals_die_by(sig);
        }
        if (r == A32_RUN_SIGILL) {
            a32_report_fatal_undef(ctx->regs[15]);
            a32_signals_die_by(SIGILL);
        }
        if (r == A32_RUN_SIGTRAP) a32_signals_die_by(SIGTRAP);
    }
    return r;
}
