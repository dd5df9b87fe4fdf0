/* Signals of iOS guests: Darwin's numbers and actions, a per-thread blocked mask, safe-point
 * delivery through Darwin's 480-byte ARM32 signal frame and sigreturn back out of it, and
 * the signal system calls. Host signals arrive with host numbers and are converted at the
 * edge (the ABI layer's tables); everything inside speaks Darwin numbers. */
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "a32_personalities.h"
#include "a32_runtime_api.h"
#include "ios_abi.h"
#include "ios_libsys.h"
#include "ios_svc.h"

#define NSIG_D 32
#define SIG_STRIP (A32_SIGBIT(9) | A32_SIGBIT(17))
#define FRAME_SIZE 480u
#define SIGRETURN_TRAMP 0xffff1801u
#define SS_DISABLE_D 4u
#define SS_ONSTACK_D 1u
#define SA_ONSTACK_D 0x1u
#define SA_RESETHAND_D 0x4u
#define SA_NODEFER_D 0x10u
#define SA_SIGINFO_D 0x40u
#define CPSR_T (1u << 5)

typedef struct ios_sigact {
    uint32_t handler, tramp, mask, flags;
} ios_sigact;

static ios_sigact g_ios_acts[NSIG_D];
static _Thread_local a32_sigrec g_ios_pending_info[NSIG_D];
static _Thread_local uint8_t g_has_sigsuspend_mask;
static _Thread_local uint64_t g_sigsuspend_mask;
static void (*g_sig_exit)(int);

static const uint64_t k_default_ignored = A32_SIGBIT(16) | A32_SIGBIT(18) | A32_SIGBIT(19) | A32_SIGBIT(20) |
                                          A32_SIGBIT(21) | A32_SIGBIT(22) | A32_SIGBIT(23) | A32_SIGBIT(28) |
                                          A32_SIGBIT(29);

void a32_ios_signals_reset_for_tests(void) {
    memset(g_ios_acts, 0, sizeof g_ios_acts);
    memset(g_ios_pending_info, 0, sizeof g_ios_pending_info);
    g_has_sigsuspend_mask = 0;
}

void a32_ios_signals_test_set_exit(void (*end)(int)) { g_sig_exit = end; }

static void end_by(int sig) {
    fflush(NULL);
    if (g_sig_exit) {
        g_sig_exit(128 + sig);
        return;
    }
    _exit(128 + sig);
}

int a32_ios_host_to_darwin_sig(int n) {
    int d = ios_abi_signal_to_darwin(n);
    return d >= 1 && d < NSIG_D ? d : -1;
}

int a32_ios_darwin_to_host_sig(int n) {
    if (n < 1 || n >= NSIG_D) return -1;
    int h = ios_abi_signal_to_host(n);
    return h >= 1 ? h : -1;
}

static int valid(uint32_t sig) { return sig >= 1 && sig < NSIG_D; }
static int default_ignored(int sig) { return (k_default_ignored & A32_SIGBIT(sig)) != 0; }
static int discarded(int sig) {
    uint32_t h = g_ios_acts[sig].handler;
    return h == 1 || (h == 0 && default_ignored(sig));
}

int a32_ios_signal_is_default(int sig) { return valid((uint32_t)sig) && g_ios_acts[sig].handler == 0; }

int a32_ios_signal_interrupts(const a32_guest_ctx *ctx) {
    return ctx && a32_ctx_has_deliverable_signal(ctx);
}

/* ---- recording ------------------------------------------------------------------------------ */

void a32_ios_signals_enqueue_host(a32_guest_ctx *ctx, int host_sig, const void *host_siginfo) {
    int sig = a32_ios_host_to_darwin_sig(host_sig);
    if (!ctx || sig < 0 || discarded(sig)) return;
    a32_sigrec *slot = &g_ios_pending_info[sig];
    if (host_siginfo) {
        *slot = *(const a32_sigrec *)host_siginfo;
        slot->code = ios_abi_si_code_to_darwin(host_sig, slot->code);
    } else {
        memset(slot, 0, sizeof *slot);
    }
    slot->signo = sig;
    a32_ctx_post_signal(ctx, sig);
}

int a32_ios_signal_post(a32_guest_ctx *ctx, int sig) {
    if (!ctx || !valid((uint32_t)sig) || discarded(sig)) return 0;
    memset(&g_ios_pending_info[sig], 0, sizeof g_ios_pending_info[sig]);
    a32_ctx_post_signal(ctx, sig);
    return 1;
}

/* ---- delivery ------------------------------------------------------------------------------- */

static void put32(uint8_t *f, uint32_t off, uint32_t v) { memcpy(f + off, &v, 4); }
static uint32_t get32(const uint8_t *p, uint32_t off) {
    uint32_t v;
    memcpy(&v, p + off, 4);
    return v;
}

static int altstack_enabled(const a32_guest_ctx *ctx) {
    return ctx->altstack_size != 0 && !(ctx->altstack_flags & SS_DISABLE_D);
}

static int on_altstack(const a32_guest_ctx *ctx) {
    uint32_t sp = ctx->regs[13];
    return altstack_enabled(ctx) && sp >= ctx->altstack_sp && sp - ctx->altstack_sp < ctx->altstack_size;
}

static void enter_at(a32_guest_ctx *ctx, uint32_t target) {
    if (target & 1u) {
        ctx->cpsr |= CPSR_T;
        ctx->regs[15] = target & ~1u;
    } else {
        ctx->cpsr &= ~CPSR_T;
        ctx->regs[15] = target & ~3u;
    }
    ctx->it_state = 0;
}

static void ios_deliver_signal(a32_guest_ctx *ctx, int sig) {
    const ios_sigact act = g_ios_acts[sig];
    int onstack = on_altstack(ctx);
    uint32_t top = ctx->regs[13];
    if ((act.flags & SA_ONSTACK_D) && altstack_enabled(ctx) && !onstack) top = ctx->altstack_sp + ctx->altstack_size;
    uint32_t f_addr = (top & ~15u) - FRAME_SIZE;
    if (top < FRAME_SIZE + 16 || !a32_guest_range_ok(ctx, f_addr, FRAME_SIZE, A32_ACCESS_WRITE)) {
        end_by(sig);
        return;
    }
    const a32_sigrec *info = &g_ios_pending_info[sig];
    uint32_t fault = ctx->fault_addr;
    if (info->signo == sig && info->code >= 1 && info->addr)
        fault = (uint32_t)(info->addr - ctx->window_base);
    uint64_t saved_mask = ctx->sig_blocked;
    if (g_has_sigsuspend_mask) {
        saved_mask = g_sigsuspend_mask;
        g_has_sigsuspend_mask = 0;
    }
    uint8_t f[FRAME_SIZE];
    memset(f, 0, sizeof f);
    put32(f, 0, f_addr + 380);
    put32(f, 4, 30);
    put32(f, 8, (uint32_t)sig);
    put32(f, 16, fault);
    for (int i = 0; i < 16; i++) put32(f, 20 + 4 * (uint32_t)i, ctx->regs[i]);
    uint32_t it = ctx->it_state;
    put32(f, 84, (ctx->cpsr & 0xf9ff03ffu) | ((it >> 2) & 0x3fu) << 10 | (it & 3u) << 25);
    memcpy(f + 88, ctx->vfp_d, 256);
    put32(f, 344, ctx->fpscr);
    put32(f, 380, onstack ? 1u : 0u);
    put32(f, 384, (uint32_t)saved_mask);
    put32(f, 388, ctx->altstack_sp);
    put32(f, 392, ctx->altstack_size);
    put32(f, 396, ctx->altstack_flags);
    put32(f, 404, 372);
    put32(f, 408, f_addr + 8);
    put32(f, 412, (uint32_t)sig);
    if (info->signo == sig) {
        put32(f, 416, (uint32_t)info->err);
        put32(f, 420, (uint32_t)info->code);
        put32(f, 424, (uint32_t)info->pid);
        put32(f, 428, info->uid);
    }
    put32(f, 436, fault);
    if (!guest_write(ctx, f_addr, f, sizeof f)) { /* the stack went away meanwhile */
        end_by(sig);
        return;
    }

    ctx->regs[13] = f_addr;
    ctx->regs[14] = SIGRETURN_TRAMP;
    if (act.tramp) {
        ctx->regs[0] = act.handler;
        ctx->regs[1] = 30;
        ctx->regs[2] = (uint32_t)sig;
        ctx->regs[3] = f_addr + 412;
        enter_at(ctx, act.tramp);
    } else {
        ctx->regs[0] = (uint32_t)sig;
        ctx->regs[1] = (act.flags & SA_SIGINFO_D) ? f_addr + 412 : 0;
        ctx->regs[2] = f_addr + 380;
        enter_at(ctx, act.handler);
    }
    uint64_t blocked = ctx->sig_blocked | act.mask | ((act.flags & SA_NODEFER_D) ? 0 : A32_SIGBIT(sig));
    ctx->sig_blocked = blocked & ~SIG_STRIP;
    if (act.flags & SA_RESETHAND_D) g_ios_acts[sig].handler = 0;
    ctx->frame_entered = 1;
    ctx->exit_reason = A32_EXIT_BRANCH;
}

a32_guest_ctx *a32_ios_signals_check_pending(a32_guest_ctx *ctx) {
    if (!ctx) return NULL;
    for (;;) {
        uint64_t avail = __atomic_load_n(&ctx->sig_pending, __ATOMIC_ACQUIRE) & ~ctx->sig_blocked;
        if (!avail) break;
        int sig = __builtin_ctzll(avail) + 1;
        uint64_t old = __atomic_fetch_and(&ctx->sig_pending, ~A32_SIGBIT(sig), __ATOMIC_SEQ_CST);
        if (!(old & A32_SIGBIT(sig)) || sig >= NSIG_D) continue;
        uint32_t h = g_ios_acts[sig].handler;
        if (h == 1 || (h == 0 && default_ignored(sig))) {
            memset(&g_ios_pending_info[sig], 0, sizeof g_ios_pending_info[sig]);
            continue;
        }
        if (h == 0) {
            end_by(sig);
            return ctx;
        }
        ios_deliver_signal(ctx, sig);
        memset(&g_ios_pending_info[sig], 0, sizeof g_ios_pending_info[sig]);
        break;
    }
    return ctx;
}

/* Darwin raises SIGBUS for an access to mapped memory that its protection refuses and
 * SIGSEGV for an address where nothing is mapped (the first page counts as nothing). */
int a32_ios_fault_signal(a32_guest_ctx *ctx, uint32_t fault_addr) {
    return fault_addr >= 0x1000u && a32_guest_range_ok(ctx, fault_addr, 1, A32_ACCESS_MAPPED) ? SIGBUS : SIGSEGV;
}

int a32_ios_signals_deliver_sync(a32_guest_ctx *ctx, int host_sig, uint32_t fault_addr) {
    int sig = a32_ios_host_to_darwin_sig(host_sig);
    if (!ctx || sig < 0) return 0;
    ctx->fault_addr = fault_addr;
    if (g_ios_acts[sig].handler <= 1) {
        /* the caller ends the process by the signal: a breakpoint gets the line every fatal
         * signal gets (the engines write their own for faults and undefined instructions) */
        if (host_sig == SIGTRAP)
            a32_diag_printf("tarvo: unhandled guest signal %d at guest pc=0x%08x, fault_addr=0x%08x\n", host_sig,
                            ctx->regs[15], fault_addr);
        return 0;
    }
    a32_sigrec *slot = &g_ios_pending_info[sig];
    memset(slot, 0, sizeof *slot);
    slot->signo = sig;
    slot->code = 1;
    ios_deliver_signal(ctx, sig);
    memset(slot, 0, sizeof *slot);
    return 1;
}

/* ---- system calls --------------------------------------------------------------------------- */

static void install_host_for(int sig) {
    int h = a32_ios_darwin_to_host_sig(sig);
    if (h > 0) a32_signals_ensure_host_handler(h);
}

int32_t a32_ios_sys_sigaction(a32_guest_ctx *ctx, uint32_t sig, uint32_t act, uint32_t oldact) {
    if (!valid(sig) || sig == 9 || sig == 17) return -22;
    /* the new action is read into a copy first (guarded: another thread may unmap it) */
    uint8_t p[16];
    if ((act && !guest_read(ctx, act, p, sizeof p)) ||
        (oldact && !a32_guest_range_ok(ctx, oldact, 12, A32_ACCESS_WRITE)))
        return -14;
    if (oldact) {
        const ios_sigact *o = &g_ios_acts[sig];
        uint32_t w[3] = {o->handler, o->mask, o->flags};
        guest_write(ctx, oldact, w, sizeof w);
    }
    if (act) {
        install_host_for((int)sig);
        ios_sigact n = {get32(p, 0), get32(p, 4), get32(p, 8) & (uint32_t)~SIG_STRIP, get32(p, 12)};
        g_ios_acts[sig] = n;
        if (n.handler == 1) a32_ctx_take_signal(ctx, (int)sig);
    }
    return 0;
}

int32_t a32_ios_sys_sigprocmask(a32_guest_ctx *ctx, uint32_t how, uint32_t set, uint32_t oldset) {
    if (how < 1 || how > 3) return -22;
    uint8_t want[4];
    if ((set && !guest_read(ctx, set, want, 4)) ||
        (oldset && !a32_guest_range_ok(ctx, oldset, 4, A32_ACCESS_WRITE)))
        return -14;
    uint32_t old = (uint32_t)ctx->sig_blocked;
    if (set) {
        uint64_t bits = get32(want, 0) & ~SIG_STRIP;
        if (how == 1) ctx->sig_blocked |= bits;
        else if (how == 2) ctx->sig_blocked &= ~bits;
        else ctx->sig_blocked = bits;
        for (int s = 1; s < NSIG_D; s++)
            if (ctx->sig_blocked & A32_SIGBIT(s)) install_host_for(s);
    }
    if (oldset) guest_write32(ctx, oldset, old);
    return 0;
}

int32_t a32_ios_sys_sigpending(a32_guest_ctx *ctx, uint32_t out) {
    if (!out || !a32_guest_range_ok(ctx, out, 4, A32_ACCESS_WRITE)) return -14;
    guest_write32(ctx, out, (uint32_t)__atomic_load_n(&ctx->sig_pending, __ATOMIC_ACQUIRE));
    return 0;
}

int32_t a32_ios_sys_sigaltstack(a32_guest_ctx *ctx, uint32_t ss, uint32_t old) {
    uint8_t p[12];
    if ((ss && !guest_read(ctx, ss, p, sizeof p)) ||
        (old && !a32_guest_range_ok(ctx, old, 12, A32_ACCESS_WRITE)))
        return -14;
    int on = on_altstack(ctx);
    uint32_t prev[3] = {ctx->altstack_sp, ctx->altstack_size,
                        !altstack_enabled(ctx) ? SS_DISABLE_D : on ? SS_ONSTACK_D : 0u};
    if (ss) {
        uint32_t base = get32(p, 0), size = get32(p, 4), flags = get32(p, 8);
        if (flags != 0 && flags != SS_DISABLE_D) return -22;
        if (on) return -1;
        if (flags == SS_DISABLE_D) {
            base = size = 0;
        } else if (size < 2048) {
            return -12;
        }
        ctx->altstack_sp = base;
        ctx->altstack_size = size;
        ctx->altstack_flags = flags;
    }
    if (old) guest_write(ctx, old, prev, sizeof prev);
    return 0;
}

int32_t a32_ios_sys_sigsuspend(a32_guest_ctx *ctx, uint32_t mask) {
    uint64_t remembered = ctx->sig_blocked;
    ctx->sig_blocked = mask & ~SIG_STRIP;
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    if (!a32_ctx_has_deliverable_signal(ctx)) {
        sigset_t wait = old;
        for (int s = 1; s < NSIG_D; s++) {
            int h = a32_ios_darwin_to_host_sig(s);
            if (h <= 0) continue;
            if (mask & A32_SIGBIT(s)) sigaddset(&wait, h);
            else sigdelset(&wait, h);
        }
        sigsuspend(&wait);
    }
    pthread_sigmask(SIG_SETMASK, &old, NULL);
    if (!a32_ctx_has_deliverable_signal(ctx)) {
        ctx->sig_blocked = remembered;
        return -4;
    }
    g_has_sigsuspend_mask = 1;
    g_sigsuspend_mask = remembered;
    a32_ios_bsd_err(ctx, 4);
    a32_ios_signals_check_pending(ctx);
    if (g_has_sigsuspend_mask) {
        g_has_sigsuspend_mask = 0;
        ctx->sig_blocked = remembered;
    }
    return -4;
}

/* A process other than this one may be signalled only inside its own process group. */
static int32_t target_allowed(int32_t pid) {
    pid_t own = getpgrp();
    if (pid == 0) return 0;
    if (pid == -1) return -1;
    if (pid < -1) return (pid_t)-pid == own ? 0 : -1;
    pid_t g = getpgid((pid_t)pid);
    if (g < 0) return -a32_ios_host_to_darwin_errno(errno);
    return g == own ? 0 : -1;
}

int32_t a32_ios_sys_kill(a32_guest_ctx *ctx, uint32_t pid, uint32_t sig, int posix) {
    (void)posix;
    int32_t p = (int32_t)pid;
    if (sig != 0 && !valid(sig)) return -22;
    if (sig != 0 && p == (int32_t)getpid()) {
        (void)a32_ios_signal_post(ctx, (int)sig);
        return 0;
    }
    int32_t allowed = target_allowed(p);
    if (allowed != 0) return allowed;
    int h = sig == 0 ? 0 : a32_ios_darwin_to_host_sig((int)sig);
    if (h < 0) return -22; /* a signal only the guest has: it can only be raised to itself */
    if (kill((pid_t)p, h) != 0) return -a32_ios_host_to_darwin_errno(errno);
    return 0;
}

int32_t a32_ios_sys_pthread_kill(a32_guest_ctx *ctx, uint32_t target, uint32_t sig) {
    if (sig >= NSIG_D) return -22;
    return a32_ios_thread_kill_target(ctx, target, (int)sig) == 0 ? 0 : -3;
}

int32_t a32_ios_sys_sigreturn(a32_guest_ctx *ctx, uint32_t uctx, uint32_t style) {
    (void)style;
    uint8_t u[32], m[372];
    if (uctx < 4096 || !guest_read(ctx, uctx, u, sizeof u)) return -14;
    uint32_t mc = get32(u, 28);
    if (mc < 4096 || !guest_read(ctx, mc, m, sizeof m)) return -14;
    ctx->fault_addr = get32(m, 8);
    for (int i = 0; i < 16; i++) ctx->regs[i] = get32(m, 12 + 4 * (uint32_t)i);
    uint32_t c = get32(m, 76);
    memcpy(ctx->vfp_d, m + 80, 256);
    ctx->fpscr = get32(m, 336);
    uint32_t it = ((c >> 8) & 0xfcu) | ((c >> 25) & 3u);
    ctx->it_state = ((it & 0xfu) != 0 && ((c >> 12) & 0xfu) != 0xfu) ? it : 0u;
    ctx->cpsr = (c & 0xf80f0020u) | 0x10u;
    uint32_t pc = ctx->regs[15];
    if (pc & 1u) {
        ctx->cpsr |= CPSR_T;
        ctx->regs[15] = pc & ~1u;
    } else {
        ctx->regs[15] = pc & ((ctx->cpsr & CPSR_T) ? ~1u : ~3u);
    }
    ctx->sig_blocked = get32(u, 4) & ~SIG_STRIP;
    ctx->exit_reason = A32_EXIT_BRANCH;
    return 0;
}
