/*
 * Guest signal tables, the host handler, safe-point and synchronous delivery, and the
 * rt_sigaction, rt_sigprocmask and sigaltstack calls.
 */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include "a32_signals.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include "a32_backend.h"
#include "a32_engine.h"
#include "a32_guest_mem.h"
#include "a32_personality.h"
#include "a32_vm32.h"
#include "platform/a32_host_fault.h"

#define SB(s) A32_SIGBIT(s)

/* Every set is written with the host's names; see the header. */
static const uint64_t k_sync_faults = SB(SIGILL) | SB(SIGTRAP) | SB(SIGFPE) | SB(SIGBUS) | SB(SIGSEGV);
static const uint64_t k_fatal_faults = SB(SIGILL) | SB(SIGFPE) | SB(SIGBUS) | SB(SIGSEGV);
static const uint64_t k_default_ignored = SB(SIGCHLD) | SB(SIGCONT) | SB(SIGURG) | SB(SIGWINCH);
static const uint64_t k_host_default_kept =
    SB(SIGKILL) | SB(SIGSTOP) | SB(SIGTSTP) | SB(SIGCONT) | SB(SIGTTIN) | SB(SIGTTOU);
/* SIGABRT among them: a guest's abort() reaches its default action through the
 * dispatcher, which saves the translation cache and prints the statistics first */
static const int k_installed_at_start[] = {SIGSEGV, SIGBUS,  SIGILL,  SIGFPE,  SIGTRAP, SIGABRT,
                                           SIGINT,  SIGTERM, SIGQUIT, SIGHUP,  SIGCHLD, SIGUSR1,
                                           SIGUSR2, SIGPIPE, SIGALRM, SIGWINCH};

a32_guest_sigaction g_guest_sigactions[A32_NSIG];
uint64_t g_host_handler_installed_mask;

static _Thread_local a32_guest_ctx *g_tls_ctx;
static _Thread_local uint32_t t_in_host_handler; /* depth of host_sig_handler on this thread */
static void (*g_end_hook)(a32_guest_ctx *ctx);
static int g_end_hook_ran; /* atomic */
static _Thread_local a32_sigrec g_pending_siginfo[A32_NSIG]; /* signo 0 = none */
static a32_sigrec g_preset_siginfo[A32_NSIG];
static uint8_t g_preset_valid[A32_NSIG]; /* atomic */

uint64_t a32_signals_sync_fault_mask(void) { return k_sync_faults; }
uint64_t a32_signals_default_ignored_mask(void) { return k_default_ignored; }

static int valid_sig(int sig) { return sig >= 1 && sig <= A32_NSIG; }
static int uncatchable(int sig) { return (A32_SIGBIT(sig) & A32_SIG_UNCATCHABLE_MASK) != 0; }
static int default_ignored(int sig) { return (A32_SIGBIT(sig) & k_default_ignored) != 0; }

void a32_signals_set_thread_ctx(a32_guest_ctx *ctx) { g_tls_ctx = ctx; }
a32_guest_ctx *a32_signals_get_thread_ctx(void) { return g_tls_ctx; }

static int install_host(int sig, int extra_flags) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = host_sig_handler;
    sigfillset(&sa.sa_mask);
    sa.sa_flags = SA_SIGINFO | SA_NODEFER | extra_flags;
    if (sigaction(sig, &sa, NULL) != 0) return -1;
    __atomic_fetch_or(&g_host_handler_installed_mask, A32_SIGBIT(sig), __ATOMIC_SEQ_CST);
    return 0;
}

int a32_signals_init(void) {
    for (size_t i = 0; i < sizeof k_installed_at_start / sizeof k_installed_at_start[0]; i++) {
        int sig = k_installed_at_start[i];
        if (install_host(sig, SA_RESTART) != 0) {
            fprintf(stderr, "tarvo: failed to install host signal handler for signal %d: %s\n", sig,
                    strerror(errno));
            return -1;
        }
    }
    return 0;
}

void a32_signals_ensure_host_handler(int sig) {
    if (!valid_sig(sig) || uncatchable(sig)) return;
    if (g_guest_sigactions[sig - 1].handler != A32_SIG_DFL) return;
    if (__atomic_load_n(&g_host_handler_installed_mask, __ATOMIC_SEQ_CST) & A32_SIGBIT(sig)) return;
    install_host(sig, SA_RESTART); /* the host may refuse numbers it reserves */
}

void a32_signals_mark_ignored(uint64_t mask) {
    for (int sig = 1; sig <= A32_NSIG; sig++) {
        if (!(mask & A32_SIGBIT(sig)) || uncatchable(sig)) continue;
        g_guest_sigactions[sig - 1].handler = A32_SIG_IGN;
        if (!(g_host_handler_installed_mask & A32_SIGBIT(sig))) install_host(sig, SA_RESTART);
    }
}

uint64_t a32_signals_ignored_mask(void) {
    uint64_t m = 0;
    for (int sig = 1; sig <= A32_NSIG; sig++)
        if (g_guest_sigactions[sig - 1].handler == A32_SIG_IGN) m |= A32_SIGBIT(sig);
    return m;
}

void a32_signals_preset_siginfo(int sig, const a32_sigrec *record) {
    if (!valid_sig(sig) || !record) return;
    g_preset_siginfo[sig - 1] = *record;
    __atomic_store_n(&g_preset_valid[sig - 1], 1, __ATOMIC_RELEASE);
}

void a32_signals_consume_siginfo(int sig, void *out128) {
    if (!valid_sig(sig)) return;
    a32_sigrec *rec = &g_pending_siginfo[sig - 1];
    if (out128) {
        a32_guest_ctx *ctx = g_tls_ctx;
        a32_frame_fill_siginfo(out128, sig, rec->signo ? rec : NULL, ctx ? ctx->fault_addr : 0, 1);
    }
    memset(rec, 0, sizeof *rec);
}

void a32_signals_reset_for_tests(void) {
    memset(g_guest_sigactions, 0, sizeof g_guest_sigactions);
    memset(g_pending_siginfo, 0, sizeof g_pending_siginfo);
    memset(g_preset_valid, 0, sizeof g_preset_valid);
}

/* ---- unhandled message ----------------------------------------------------------- */

static char *put_hex8(char *p, uint32_t v) {
    static const char digits[] = "0123456789abcdef";
    for (int i = 7; i >= 0; i--) *p++ = digits[(v >> (4 * i)) & 15u];
    return p;
}

void write_unhandled_sig_msg(int sig, uint32_t pc, uint32_t fault_addr) {
    /* Async-signal-safe: no library formatting, one write. */
    char msg[96];
    char *p = msg;
    static const char head[] = "tarvo: unhandled guest signal ";
    memcpy(p, head, sizeof head - 1);
    p += sizeof head - 1;
    if (sig >= 10) *p++ = (char)('0' + (sig / 10) % 10);
    *p++ = (char)('0' + sig % 10);
    static const char mid[] = " at guest pc=0x";
    memcpy(p, mid, sizeof mid - 1);
    p += sizeof mid - 1;
    p = put_hex8(p, pc);
    static const char fa[] = ", fault_addr=0x";
    memcpy(p, fa, sizeof fa - 1);
    p += sizeof fa - 1;
    p = put_hex8(p, fault_addr);
    *p++ = '\n';
    ssize_t w = write(STDERR_FILENO, msg, (size_t)(p - msg));
    (void)w;
}

/* ---- ending by a signal ---------------------------------------------------------- */

static const uint64_t k_default_stops = SB(SIGSTOP) | SB(SIGTSTP) | SB(SIGTTIN) | SB(SIGTTOU);

void a32_signals_set_end_hook(void (*hook)(a32_guest_ctx *ctx)) {
    __atomic_store_n(&g_end_hook, hook, __ATOMIC_RELEASE);
}

_Noreturn void a32_signals_die_by(int sig) {
    void (*hook)(a32_guest_ctx *) = __atomic_load_n(&g_end_hook, __ATOMIC_ACQUIRE);
    if (hook && !t_in_host_handler && !__atomic_exchange_n(&g_end_hook_ran, 1, __ATOMIC_ACQ_REL)) hook(g_tls_ctx);
    if (valid_sig(sig) && !(A32_SIGBIT(sig) & (k_default_ignored | k_default_stops))) {
        /* A core file would be of the translator, not of the guest. */
        struct rlimit no_core = {0, 0};
        (void)setrlimit(RLIMIT_CORE, &no_core);
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = SIG_DFL;
        sigemptyset(&sa.sa_mask);
        if (sigaction(sig, &sa, NULL) == 0) {
            sigset_t set;
            sigemptyset(&set);
            sigaddset(&set, sig);
            (void)pthread_sigmask(SIG_UNBLOCK, &set, NULL);
            (void)raise(sig);
        }
    }
    _exit(128 + sig);
}

/* ---- host handler ---------------------------------------------------------------- */

static void host_record(int sig, const siginfo_t *si, a32_sigrec *out) {
    memset(out, 0, sizeof *out);
    out->signo = sig;
    if (!si) return;
    out->err = si->si_errno;
    out->code = si->si_code;
    out->pid = si->si_pid;
    out->uid = si->si_uid;
    out->status = si->si_status;
    out->addr = (uint64_t)(uintptr_t)si->si_addr;
    out->value = (uint64_t)(uintptr_t)si->si_value.sival_ptr;
}

static int addr_in_regions(const a32_guest_ctx *ctx, uint32_t addr) {
    for (uint64_t i = 0; i < ctx->region_count; i++)
        if (addr >= ctx->regions[i].start && addr < ctx->regions[i].end) return 1;
    return 0;
}

/* The si_code ARM Linux gives a guest fault at addr: SEGV_ACCERR (2) for a mapped page
 * the access may not use, SEGV_MAPERR (1) where nothing is mapped, BUS_ADRERR (2) for a
 * page past the end of its file; 1 for the other synchronous signals (ILL_ILLOPC,
 * TRAP_BRKPT). Reads the region table without its lock, as a fault handler must. */
static int32_t guest_fault_code(const a32_guest_ctx *ctx, int sig, uint32_t addr) {
    if (sig == SIGBUS) return 2;
    if (sig != SIGSEGV) return 1;
    if (addr_in_regions(ctx, addr) || a32_vm_range_overlaps(addr, (uint64_t)addr + 1u)) return 2;
    return 1;
}

/* Resumes translated code at its link register (the trampoline), which leaves for the
 * dispatcher. homes_saved: the context already holds the guest VFP registers that live in host
 * registers (the fault's repair read them): the way out keeps the context's values (bit 32
 * of x16 set, the reason in w16 unchanged). */
static void resume_translated(void *uc, const a32_host_fault_regs *hr, int homes_saved) {
    a32_host_fault_regs out = *hr;
    if (homes_saved) out.x[16] |= A32_JIT_HOMES_SAVED;
    a32_host_fault_resume_at_lr(uc, &out);
}

static void fault_in_translated_code(a32_guest_ctx *ctx, int sig, siginfo_t *si, void *uc) {
    uint32_t gpc = 0, it = 0;
    a32_host_fault_regs hr;
    if (!a32_host_fault_supported() || !a32_jit_lookup_host_pc(a32_host_fault_pc(uc), &gpc, &it) ||
        a32_host_fault_read(uc, &hr) != 0)
        a32_signals_die_by(sig);
    int probe, have;
    {
        /* VFP registers that lived in host registers at the faulting access */
        uint8_t vregs[32][16];
        have = a32_host_fault_read_vregs(uc, vregs) == 0;
        probe = a32_jit_vfp_fault_writeback(ctx, a32_host_fault_pc(uc), have ? vregs : NULL);
    }
    for (int i = 0; i < 15; i++) ctx->regs[i] = (uint32_t)hr.x[i];
    ctx->regs[15] = gpc & ~1u;
    /* the instruction set of the block that faulted: translated code may have switched since
     * the context last held it */
    ctx->cpsr = (ctx->cpsr & 0x0fffffdfu) | (hr.nzcv & 0xf0000000u) | ((gpc & 1u) << 5);
    ctx->it_state = a32_jit_apply_fault_fixups(ctx, it);
    ctx->fpscr |= hr.fpsr & 0x0800009fu;
    /* an access through a host addressing mode whose sum passed the window's top: the guest's
     * address wraps, which the interpreter does */
    if (!probe && (sig == SIGBUS || sig == SIGSEGV) && si && a32_jit_wrapped_access(ctx, (uintptr_t)si->si_addr, gpc))
        probe = 1;
    if (probe && (sig == SIGBUS || sig == SIGSEGV)) {
        /* a probe of a load's range ahead of it: nothing of the instruction has run, and the
         * interpreter runs it (and takes the guest's fault, where there is one) */
        ctx->exit_reason = A32_EXIT_UNDEFINED;
        for (int i = 0; i < 15; i++) hr.x[i] = ctx->regs[i];
        hr.x[15] = ctx->regs[15];
        hr.x[16] = A32_EXIT_UNDEFINED;
        hr.nzcv = ctx->cpsr & 0xf0000000u;
        hr.fpcr = ctx->fpscr & 0x07c00000u;
        resume_translated(uc, &hr, have);
        return;
    }

    if ((sig == SIGBUS || sig == SIGSEGV) && si) {
        ctx->fault_addr = (uint32_t)((uintptr_t)si->si_addr - (uintptr_t)ctx->window_base);
        int wnr = a32_personality()->bridge_fault_wnr(uc, NULL);
        ctx->bridge_fault_wnr = (uint8_t)(wnr == 1);
        ctx->bridge_fault_mapped = (uint32_t)addr_in_regions(ctx, ctx->fault_addr);
        ctx->bridge_fault_valid = (uint8_t)(wnr >= 0);
        /* the guest's system decides which signal the access raises, not the host's page */
        if (!ctx->darwin_bridge) sig = a32_signals_fault_signal(ctx, ctx->fault_addr);
    } else {
        ctx->fault_addr = ctx->regs[15];
    }

    a32_sigrec rec;
    host_record(sig, si, &rec);
    /* the host's code describes the host's page, not the guest's mapping */
    if ((sig == SIGBUS || sig == SIGSEGV) && si && !ctx->darwin_bridge && !ctx->ios_guest)
        rec.code = guest_fault_code(ctx, sig, ctx->fault_addr);
    uint32_t exit_reason = A32_EXIT_INDIRECT;
    const int data_fault = sig == SIGBUS || sig == SIGSEGV;
    /* The block ends with the fault: on the translator's side of a lock-step comparison,
     * and for a data fault the guest does not handle, which the dispatcher reports and
     * ends the process by, from whichever thread (out of this handler) */
    int fault_exit = data_fault && ctx->faults_as_exit;
    if (!fault_exit && !ctx->darwin_bridge && ctx->ios_guest) {
        if (!a32_personality()->macho_deliver_sync(ctx, sig, ctx->fault_addr)) {
            if (!data_fault) {
                write_unhandled_sig_msg(sig, ctx->regs[15], ctx->fault_addr);
                a32_signals_die_by(sig);
            }
            fault_exit = 1;
        }
    } else if (!fault_exit && !ctx->darwin_bridge && data_fault) {
        const a32_guest_sigaction *act = &g_guest_sigactions[sig - 1];
        fault_exit = act->handler == A32_SIG_IGN || act->handler == A32_SIG_DFL;
    }
    if (fault_exit) {
        ctx->exit_reason = A32_EXIT_FAULT;
        for (int i = 0; i < 15; i++) hr.x[i] = ctx->regs[i];
        hr.x[15] = ctx->regs[15];
        hr.x[16] = A32_EXIT_FAULT;
        hr.nzcv = ctx->cpsr & 0xf0000000u;
        hr.fpcr = ctx->fpscr & 0x07c00000u;
        resume_translated(uc, &hr, have);
        return;
    }
    if (ctx->darwin_bridge) {
        exit_reason = a32_personality()->bridge_sync_exit(ctx, sig);
    } else if (ctx->ios_guest) {
        /* delivered above */
    } else {
        a32_guest_sigaction *act = &g_guest_sigactions[sig - 1];
        if (act->handler == A32_SIG_IGN) {
            if (A32_SIGBIT(sig) & k_fatal_faults) a32_signals_die_by(sig);
        } else if (act->handler == A32_SIG_DFL) {
            write_unhandled_sig_msg(sig, ctx->regs[15], ctx->fault_addr);
            a32_signals_die_by(sig);
        } else {
            a32_frame_deliver(ctx, sig, act, si ? &rec : NULL);
        }
    }
    ctx->exit_reason = exit_reason;
    for (int i = 0; i < 15; i++) hr.x[i] = ctx->regs[i];
    /* a fault reports the faulting pc itself; the other reasons resume with the Thumb bit */
    hr.x[15] = ctx->regs[15] | ((ctx->cpsr & 0x20u) && exit_reason != A32_EXIT_FAULT ? 1u : 0u);
    hr.x[16] = exit_reason;
    hr.nzcv = ctx->cpsr & 0xf0000000u;
    hr.fpcr = ctx->fpscr & 0x07c00000u;
    resume_translated(uc, &hr, have);
}

static void host_signal(int sig, siginfo_t *si, void *uc) {
    a32_guest_ctx *ctx = g_tls_ctx;
    if (!ctx) {
        if (valid_sig(sig) && (A32_SIGBIT(sig) & k_fatal_faults)) a32_signals_die_by(sig);
        return;
    }
    if (valid_sig(sig) && (A32_SIGBIT(sig) & k_sync_faults) &&
        !__atomic_load_n(&g_preset_valid[sig - 1], __ATOMIC_ACQUIRE) &&
        (!si || (si->si_code >= 1 && si->si_code <= 0x10000))) {
        /* the frame written here may land on executable pages: their translations are
         * dropped by the dispatcher after the block leaves, never under a lock here */
        a32_jit_signal_context_enter();
        fault_in_translated_code(ctx, sig, si, uc);
        a32_jit_signal_context_leave();
        return;
    }

    a32_sigrec rec;
    host_record(sig, si, &rec);
    if (ctx->darwin_bridge) {
        a32_personality()->bridge_enqueue_signal(ctx, sig);
    } else if (ctx->ios_guest) {
        a32_personality()->macho_enqueue_host_signal(ctx, sig, &rec);
    } else if (valid_sig(sig)) {
        const a32_guest_sigaction *act = &g_guest_sigactions[sig - 1];
        if (!(act->handler == A32_SIG_IGN || (act->handler == A32_SIG_DFL && default_ignored(sig)))) {
            a32_sigrec *slot = &g_pending_siginfo[sig - 1];
            if (__atomic_exchange_n(&g_preset_valid[sig - 1], 0, __ATOMIC_ACQ_REL)) *slot = g_preset_siginfo[sig - 1];
            else *slot = rec;
            slot->signo = sig;
            a32_ctx_post_signal(ctx, sig);
            a32_backend_futex_interrupt(ctx);
        }
    }
}

void host_sig_handler(int sig, siginfo_t *si, void *uc) {
    int saved_errno = errno;
    /* a library routine's or a system call's guarded access to guest memory that another
     * guest thread took away: the access ends (no return from here) */
    if ((sig == SIGSEGV || sig == SIGBUS) && si && a32_guest_guard_catch(si->si_addr, uc)) {
        errno = saved_errno;
        return;
    }
    t_in_host_handler++;
    host_signal(sig, si, uc);
    t_in_host_handler--;
    errno = saved_errno;
}

/* ---- delivery -------------------------------------------------------------------- */

a32_guest_ctx *a32_signals_check_pending(a32_guest_ctx *ctx) {
    if (!ctx || ctx->darwin_bridge) return ctx;
    if (ctx->ios_guest) return a32_personality()->macho_check_pending(ctx);
    for (;;) {
        uint64_t avail = __atomic_load_n(&ctx->sig_pending, __ATOMIC_SEQ_CST) & ~ctx->sig_blocked;
        if (!avail) break;
        int sig = __builtin_ctzll(avail) + 1;
        uint64_t old = __atomic_fetch_and(&ctx->sig_pending, ~A32_SIGBIT(sig), __ATOMIC_SEQ_CST);
        if (!(old & A32_SIGBIT(sig))) continue;
        a32_guest_sigaction *act = &g_guest_sigactions[sig - 1];
        a32_sigrec *rec = &g_pending_siginfo[sig - 1];
        if (act->handler == A32_SIG_IGN || (act->handler == A32_SIG_DFL && default_ignored(sig))) {
            memset(rec, 0, sizeof *rec);
            continue;
        }
        if (act->handler == A32_SIG_DFL) a32_signals_die_by(sig);
        a32_sigrec copy = *rec;
        memset(rec, 0, sizeof *rec);
        a32_frame_deliver(ctx, sig, act, copy.signo ? &copy : NULL);
        break;
    }
    return ctx;
}

int a32_signals_fault_signal(a32_guest_ctx *ctx, uint32_t fault_addr) {
    /* past the end of a mapped file: SIGBUS on Linux, Darwin and every POSIX system */
    if (a32_vm32_page_eof_cut(fault_addr)) return SIGBUS;
    if (ctx && ctx->ios_guest) return a32_personality()->macho_fault_signal(ctx, fault_addr);
    return SIGSEGV;
}

int a32_signals_deliver_sync(a32_guest_ctx *ctx, int sig, uint32_t fault_addr) {
    if (!ctx || !valid_sig(sig)) return 0;
    if (ctx->darwin_bridge) {
        ctx->fault_addr = fault_addr;
        ctx->exit_reason = a32_personality()->bridge_sync_exit(ctx, sig);
        return 1;
    }
    if (ctx->ios_guest) return a32_personality()->macho_deliver_sync(ctx, sig, fault_addr);
    ctx->fault_addr = fault_addr;
    a32_guest_sigaction *act = &g_guest_sigactions[sig - 1];
    if (act->handler == A32_SIG_DFL || act->handler == A32_SIG_IGN) return 0;
    a32_sigrec rec;
    memset(&rec, 0, sizeof rec);
    rec.signo = sig;
    rec.code = guest_fault_code(ctx, sig, fault_addr);
    a32_frame_deliver(ctx, sig, act, &rec);
    return 1;
}

/* ---- system calls ---------------------------------------------------------------- */

/* The guest's struct sigaction at addr (guarded: 0 when the memory is not there). */
static int read_action(a32_guest_ctx *ctx, uint32_t addr, a32_guest_sigaction *out) {
    uint32_t w[5];
    if (!guest_read(ctx, addr, w, sizeof w)) return 0;
    out->handler = w[0];
    out->flags = w[1];
    out->restorer = w[2];
    out->mask_lo = w[3];
    out->mask_hi = w[4];
    return 1;
}

static void action_bytes(const a32_guest_sigaction *a, unsigned char out[20]) {
    uint32_t w[5] = {a->handler, a->flags, a->restorer, a->mask_lo, a->mask_hi};
    for (int i = 0; i < 5; i++)
        for (int b = 0; b < 4; b++) out[4 * i + b] = (unsigned char)(w[i] >> (8 * b));
}

int32_t a32_sys_rt_sigaction(a32_guest_ctx *ctx, int sig, uint32_t act, uint32_t oldact, uint32_t size) {
    if (size != 8 || !valid_sig(sig) || uncatchable(sig)) return -22;
    if (act && !a32_guest_range_ok(ctx, act, 20, 1)) return -14;
    if (oldact && !a32_guest_range_ok(ctx, oldact, 20, 2)) return -14;
    a32_guest_sigaction old = g_guest_sigactions[sig - 1], next;
    if (act && !read_action(ctx, act, &next)) return -14;
    if (act) {
        if (sig <= 31) {
            int flags = 0;
            if ((next.flags & A32_SA_RESTART) || next.handler == A32_SIG_DFL || next.handler == A32_SIG_IGN)
                flags |= SA_RESTART;
            if (sig == SIGCHLD) {
                if (next.flags & A32_SA_NOCLDSTOP) flags |= SA_NOCLDSTOP;
                if ((next.flags & A32_SA_NOCLDWAIT) || next.handler == A32_SIG_IGN) flags |= SA_NOCLDWAIT;
            }
            if (install_host(sig, flags) != 0) return -22;
        }
        uint64_t mask = ((uint64_t)next.mask_lo | (uint64_t)next.mask_hi << 32) & ~A32_SIG_UNCATCHABLE_MASK;
        next.mask_lo = (uint32_t)mask;
        next.mask_hi = (uint32_t)(mask >> 32);
        g_guest_sigactions[sig - 1] = next;
        ctx->sig_blocked &= ~A32_SIG_UNCATCHABLE_MASK;
        if (next.handler == A32_SIG_IGN || (next.handler == A32_SIG_DFL && default_ignored(sig)))
            a32_ctx_take_signal(ctx, sig);
    }
    if (oldact) {
        unsigned char bytes[20];
        action_bytes(&old, bytes);
        guest_write(ctx, oldact, bytes, sizeof bytes);
    }
    return 0;
}

int32_t a32_sys_rt_sigprocmask(a32_guest_ctx *ctx, int how, uint32_t set, uint32_t oldset,
                               uint32_t size) {
    if (size != 8) return -22;
    if (set && !a32_guest_range_ok(ctx, set, 8, 1)) return -14;
    if (oldset && !a32_guest_range_ok(ctx, oldset, 8, 2)) return -14;
    uint64_t old = ctx->sig_blocked;
    if (set) {
        uint64_t s;
        if (!guest_read(ctx, set, &s, 8)) return -14;
        s &= ~A32_SIG_UNCATCHABLE_MASK;
        if (how == 1) {
            ctx->sig_blocked &= ~s;
        } else {
            if (how == 0) ctx->sig_blocked |= s;
            else if (how == 2) ctx->sig_blocked = s;
            else return -22;
            uint64_t fresh = ctx->sig_blocked & ~old & ~k_host_default_kept;
            for (int sig = 1; sig <= A32_NSIG; sig++)
                if (fresh & A32_SIGBIT(sig)) a32_signals_ensure_host_handler(sig);
        }
    }
    if (oldset) guest_write64(ctx, oldset, old);
    return 0;
}

int32_t a32_sys_sigaltstack(a32_guest_ctx *ctx, uint32_t ss, uint32_t old_ss) {
    if (ss && !a32_guest_range_ok(ctx, ss, 12, 1)) return -14;
    if (old_ss && !a32_guest_range_ok(ctx, old_ss, 12, 2)) return -14;
    int enabled = ctx->altstack_size != 0 && !(ctx->altstack_flags & A32_SS_DISABLE);
    uint32_t sp = ctx->regs[13];
    int on = enabled && sp >= ctx->altstack_sp && (uint64_t)sp < (uint64_t)ctx->altstack_sp + ctx->altstack_size;
    uint32_t state = enabled ? ((ctx->altstack_flags & A32_SS_AUTODISARM) | (on ? A32_SS_ONSTACK : 0u))
                             : A32_SS_DISABLE;
    uint32_t prev[3] = {ctx->altstack_sp, state, ctx->altstack_size};
    if (ss) {
        uint32_t in[3];
        if (!guest_read(ctx, ss, in, sizeof in)) return -14;
        uint32_t nsp = in[0], nflags = in[1], nsize = in[2];
        if (on) return -1;
        if (nflags & ~(A32_SS_DISABLE | A32_SS_AUTODISARM)) return -22;
        if (nflags & A32_SS_DISABLE) {
            ctx->altstack_sp = 0;
            ctx->altstack_size = 0;
            ctx->altstack_flags = A32_SS_DISABLE;
        } else {
            if (nsize < A32_MINSIGSTKSZ) return -12;
            ctx->altstack_sp = nsp;
            ctx->altstack_size = nsize;
            ctx->altstack_flags = nflags;
        }
    }
    if (old_ss) guest_write(ctx, old_ss, prev, sizeof prev);
    return 0;
}
