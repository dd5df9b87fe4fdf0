/* The personality table (a32_personality.h): the installed one, or a table that knows no
 * foreign guest, so that the runtime and its tests run Linux guests without the
 * personalities linked in. */
#include "a32_personality.h"

#include <signal.h>

static int no_macho(int fd, const char *guest_path, a32_guest_ctx *ctx) {
    (void)fd, (void)guest_path, (void)ctx;
    return 0;
}
static bool no_bridge_cli(int argc, char **argv, bool *out_darwin_boot) {
    (void)argc, (void)argv;
    if (out_darwin_boot) *out_darwin_boot = false;
    return false;
}
static bool no_bridge_host(a32_guest_ctx *ctx, int macho, int darwin_boot) {
    (void)ctx, (void)macho, (void)darwin_boot;
    return false;
}
static int fails_ctx_2(a32_guest_ctx *ctx, int a, int b) {
    (void)ctx, (void)a, (void)b;
    return 1;
}
static int fails_load(a32_guest_ctx *ctx, int fd, const char *path, void *info) {
    (void)ctx, (void)fd, (void)path, (void)info;
    return -1;
}
static int fails_ctx(a32_guest_ctx *ctx) {
    (void)ctx;
    return -1;
}
static int fails_stack(a32_guest_ctx *ctx, void *info, int argc, char **argv, char **envp, uint32_t *sp) {
    (void)ctx, (void)info, (void)argc, (void)argv, (void)envp, (void)sp;
    return -1;
}
static int fails_svc(a32_guest_ctx *ctx, void *vs) {
    (void)ctx, (void)vs;
    return -1;
}
static int no_wnr(const void *uc, void *unused) {
    (void)uc, (void)unused;
    return -1;
}
static uint32_t fault_exit(a32_guest_ctx *ctx, int sig) {
    (void)ctx, (void)sig;
    return A32_EXIT_FAULT;
}
static void no_enqueue(a32_guest_ctx *ctx, int sig) { (void)ctx, (void)sig; }
static void no_enqueue_host(a32_guest_ctx *ctx, int sig, const void *info) { (void)ctx, (void)sig, (void)info; }
static a32_guest_ctx *no_pending(a32_guest_ctx *ctx) { return ctx; }
static int not_delivered(a32_guest_ctx *ctx, int sig, uint32_t fault_addr) {
    (void)ctx, (void)sig, (void)fault_addr;
    return 0;
}
static int segv(a32_guest_ctx *ctx, uint32_t fault_addr) {
    (void)ctx, (void)fault_addr;
    return SIGSEGV;
}
static uint64_t same_hash(uint64_t hash, uint64_t value) {
    (void)value;
    return hash;
}

static const a32_personality_ops k_none = {
    no_macho,    no_bridge_cli, no_bridge_host, fails_ctx_2,     fails_load, fails_ctx,     fails_stack,
    fails_svc,   fails_ctx,     no_wnr,         fault_exit,      no_enqueue, no_enqueue_host,
    no_pending,  not_delivered, segv,           same_hash,
};

static const a32_personality_ops *g_ops;

const a32_personality_ops *a32_personality(void) {
    const a32_personality_ops *o = __atomic_load_n(&g_ops, __ATOMIC_ACQUIRE);
    return o ? o : &k_none;
}

void a32_personality_install(const a32_personality_ops *ops) { __atomic_store_n(&g_ops, ops, __ATOMIC_RELEASE); }
