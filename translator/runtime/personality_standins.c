/* Stand-ins for the parts of the foreign program personalities still to be built: iOS
 * guest signals are only made pending. The iOS loader, process image and system call
 * entry and the darwin-host bridge live in translator/personalities/. */
#include "a32_personality.h"

void a32_ios_signals_enqueue_host(a32_guest_ctx *ctx, int sig, const void *host_siginfo) {
    (void)host_siginfo;
    if (sig >= 1 && sig <= 31) a32_ctx_post_signal(ctx, sig);
}

a32_guest_ctx *a32_ios_signals_check_pending(a32_guest_ctx *ctx) { return ctx; }

int a32_ios_signals_deliver_sync(a32_guest_ctx *ctx, int sig, uint32_t fault_addr) {
    (void)ctx;
    (void)sig;
    (void)fault_addr;
    return 0;
}
