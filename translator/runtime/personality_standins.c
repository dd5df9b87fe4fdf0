/* Stand-ins for the parts of the foreign program personalities still to be built: the
 * darwin-host bridge reports that it is not available, and iOS guest signals are only
 * made pending. The iOS loader, process image and system call entry live in
 * translator/personalities/. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "a32_personality.h"

static void not_available(const char *what) {
    fprintf(stderr, "tarvo: %s not available\n", what);
}

static bool is_bridge_name(const char *name) {
    return name && (strcmp(name, "darwin-host") == 0 || strcmp(name, "hl-darwin") == 0);
}

bool a32_darwin_cli_wants_bridge(int argc, char **argv, bool *out_darwin_boot) {
    bool wants = false;
    bool boot = false;
    for (int i = 1; i < argc && argv[i] && argv[i][0] == '-'; i++) {
        const char *a = argv[i];
        if (strcmp(a, "--") == 0) break;
        if (strcmp(a, "--darwin-boot") == 0) {
            boot = true;
            wants = true;
        } else if (strcmp(a, "--personality") == 0 && i + 1 < argc) {
            if (is_bridge_name(argv[i + 1])) wants = true;
            i++;
        } else if (strncmp(a, "--personality=", 14) == 0 && is_bridge_name(a + 14)) {
            wants = true;
        }
    }
    const char *env = getenv("TARVO_PERSONALITY");
    if (is_bridge_name(env)) wants = true;
    if (out_darwin_boot) *out_darwin_boot = boot;
    return wants;
}

bool a32_darwin_auto_bridge(a32_guest_ctx *ctx, int macho, int darwin_boot) {
    if (!ctx || !ctx->host_desc_valid) return false;
    if (!(ctx->host_desc[9] & 0x10)) return false;
    return macho || darwin_boot;
}

int a32_darwin_boot_and_run(a32_guest_ctx *ctx, int use_translator, int compare) {
    (void)ctx;
    (void)use_translator;
    (void)compare;
    not_available("darwin-host bridge");
    return 1;
}

int a32_darwin_trap_once(a32_guest_ctx *ctx) {
    if (ctx) ctx->regs[0] = (uint32_t)-38;
    return 0;
}

int a32_darwin_esr_wnr(const void *host_signal_ctx, void *unused) {
    (void)host_signal_ctx;
    (void)unused;
    return -1;
}

uint32_t a32_darwin_sync_exit(a32_guest_ctx *ctx, int sig) {
    (void)ctx;
    (void)sig;
    return A32_EXIT_FAULT;
}

void a32_darwin_enqueue_signal(a32_guest_ctx *ctx, int sig) {
    if (sig >= 1 && sig <= 64) a32_ctx_post_signal(ctx, sig);
}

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
