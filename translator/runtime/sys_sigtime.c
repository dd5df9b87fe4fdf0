/*
 * Signal, time and timer calls: clocks and sleeps, interval timers, futex arguments,
 * sending signals (inside the guest's own process group only), waiting for signals,
 * the temporary masks of pselect6, ppoll and rt_sigsuspend, and emulated signalfd.
 * This is also the second dispatch stage, which hands process calls, statfs and
 * getrandom to their helpers and everything else to the socket stage.
 */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include "a32_backend.h"
#include "a32_guest_mem.h"
#include "a32_signals.h"
#include "a32_syscall.h"

/* Results for the guest are negated Linux error numbers, spelled out here because the host's own
   can differ: EAGAIN is 35 on Darwin but 11 on Linux. Errors from host calls go through host_ret
   or host_errno_to_linux instead. */
#define EINTR_L (-4)
#define EAGAIN_L (-11)
#define EFAULT_L (-14)
#define EINVAL_L (-22)

static uint64_t strip_uncatchable(uint64_t m) { return m & ~A32_SIG_UNCATCHABLE_MASK; }

/* ---- clocks ---------------------------------------------------------------------- */

int a32_sys_translate_linux_clockid(int32_t id, int *out) {
    /* Several guest ids share one host clock, so 1, 6 and 7 give readings on the same time line.
       An unknown id leaves *out unset, so callers must test the result before using the clock. */
    switch (id) {
    case 0: case 5: *out = CLOCK_REALTIME; return 0;
    case 1: case 6: case 7: *out = CLOCK_MONOTONIC; return 0;
    case 2: *out = CLOCK_PROCESS_CPUTIME_ID; return 0;
    case 3: *out = CLOCK_THREAD_CPUTIME_ID; return 0;
    case 4: *out = CLOCK_MONOTONIC_RAW; return 0;
    default: errno = EINVAL; return -1;
    }
}

static int32_t sys_clock_gettime(a32_guest_ctx *ctx, int32_t id, uint32_t addr, int is64) {
    /* The address is checked before the clock id, so a call with both wrong reports EFAULT. is64
       selects the guest layout: 16 bytes for the 64-bit timespec, 8 for the 32-bit one. */
    if (!a32_guest_range_ok(ctx, addr, is64 ? 16 : 8, A32_ACCESS_WRITE)) return EFAULT_L;
    int clk;
    if (a32_sys_translate_linux_clockid(id, &clk) != 0) return EINVAL_L;
    struct timespec ts;
    if (clock_gettime(clk, &ts) != 0) return host_ret(-1);
    a32_timespec64 t = {ts.tv_sec, ts.tv_nsec};
    return a32_sys_write_guest_timespec(ctx, addr, is64, &t) ? 0 : EFAULT_L;
}

static int32_t sys_clock_getres(a32_guest_ctx *ctx, int32_t id, uint32_t addr, int is64) {
    /* A zero address is allowed here, unlike in sys_clock_gettime: the id is still validated and
       the call returns 0 without writing. */
    if (addr && !a32_guest_range_ok(ctx, addr, is64 ? 16 : 8, A32_ACCESS_WRITE)) return EFAULT_L;
    int clk;
    if (a32_sys_translate_linux_clockid(id, &clk) != 0) return EINVAL_L;
    struct timespec ts;
    if (clock_getres(clk, &ts) != 0) return host_ret(-1);
    a32_timespec64 t = {ts.tv_sec, ts.tv_nsec};
    if (addr && !a32_sys_write_guest_timespec(ctx, addr, is64, &t)) return EFAULT_L;
    return 0;
}

static int32_t sys_gettimeofday(a32_guest_ctx *ctx, uint32_t tv, uint32_t tz) {
    /* Both pointers are optional, and both are checked before either result is written, so a bad
       tz leaves tv untouched. */
    if (tv && !a32_guest_range_ok(ctx, tv, 8, A32_ACCESS_WRITE)) return EFAULT_L;
    if (tz && !a32_guest_range_ok(ctx, tz, 8, A32_ACCESS_WRITE)) return EFAULT_L;
    struct timeval h;
    /* the kernel's own call: the C library's leaves the zone at zero whatever the host's is */
    struct timezone z = {0, 0};
#ifdef SYS_gettimeofday
    if (syscall(SYS_gettimeofday, &h, &z) != 0) return host_ret(-1);
#else
    if (gettimeofday(&h, &z) != 0) return host_ret(-1);
#endif
    if (tv) {
        a32_timeval64 t = {h.tv_sec, h.tv_usec};
        a32_sys_write_guest_timeval(ctx, tv, 0, &t);
    }
    if (tz) {
        uint32_t zone[2] = {(uint32_t)z.tz_minuteswest, (uint32_t)z.tz_dsttime};
        guest_write(ctx, tz, zone, sizeof zone);
    }
    return 0;
}

static int32_t relative_sleep(a32_guest_ctx *ctx, const a32_timespec64 *req, uint32_t rem, int is64) {
    struct timespec h = {(time_t)req->tv_sec, (long)req->tv_nsec}, left = {0, 0};
    if (nanosleep(&h, &left) == 0) return 0;
    /* errno is saved at once because the guest write below could change it before it is
       translated. */
    int e = errno;
    /* The remaining time is written only after an interrupted sleep; on success or any other error
       the guest's rem keeps its old contents. */
    if (e == EINTR && rem) {
        a32_timespec64 t = {left.tv_sec, left.tv_nsec};
        a32_sys_write_guest_timespec(ctx, rem, is64, &t);
    }
    return -host_errno_to_linux(e);
}

static int32_t sys_nanosleep(a32_guest_ctx *ctx, uint32_t req, uint32_t rem) {
    a32_timespec64 t;
    if (!a32_sys_read_guest_timespec(ctx, req, 0, &t)) return EFAULT_L;
    if (rem && !a32_guest_range_ok(ctx, rem, 8, A32_ACCESS_WRITE)) return EFAULT_L;
    return relative_sleep(ctx, &t, rem, 0);
}

static int32_t sys_clock_nanosleep(a32_guest_ctx *ctx, int32_t id, uint32_t flags, uint32_t req,
                                   uint32_t rem, int is64) {
    a32_timespec64 t;
    if (!a32_sys_read_guest_timespec(ctx, req, is64, &t)) return EFAULT_L;
    /* Bit 0 of flags marks req as an absolute deadline. Only the relative form can report
       remaining time, so rem is checked and used in this branch alone; an interrupted absolute
       sleep can be repeated with the same req. */
    if (!(flags & 1u)) {
        if (rem && !a32_guest_range_ok(ctx, rem, is64 ? 16 : 8, A32_ACCESS_WRITE)) return EFAULT_L;
        return relative_sleep(ctx, &t, rem, is64);
    }
    int clk;
    if (a32_sys_translate_linux_clockid(id, &clk) != 0) return EINVAL_L;
    struct timespec h = {(time_t)t.tv_sec, (long)t.tv_nsec};
    /* clock_nanosleep returns the error number itself and does not set errno, so the result is
       translated directly and not through host_ret. */
    int e = clock_nanosleep(clk, TIMER_ABSTIME, &h, NULL);
    return e ? -host_errno_to_linux(e) : 0;
}

static int32_t sys_setitimer(a32_guest_ctx *ctx, int32_t which, uint32_t nv, uint32_t ov) {
    a32_itimerval64 in;
    struct itimerval h, old;
    if (nv) {
        if (!a32_sys_read_guest_itimerval(ctx, nv, &in)) return EFAULT_L;
        /* Microseconds must lie in 0 to 999999 in both fields; 1000000 is refused and not carried
           into the seconds. */
        if (in.it_interval.tv_usec >= 1000000 || in.it_value.tv_usec >= 1000000 ||
            in.it_interval.tv_usec < 0 || in.it_value.tv_usec < 0)
            return EINVAL_L;
        h.it_interval.tv_sec = (time_t)in.it_interval.tv_sec;
        h.it_interval.tv_usec = (suseconds_t)in.it_interval.tv_usec;
        h.it_value.tv_sec = (time_t)in.it_value.tv_sec;
        h.it_value.tv_usec = (suseconds_t)in.it_value.tv_usec;
    }
    /* The output address is checked before the host timer is touched, so an EFAULT leaves the
       running timer as it was. */
    if (ov && !a32_guest_range_ok(ctx, ov, 16, A32_ACCESS_WRITE)) return EFAULT_L;
    memset(&old, 0, sizeof old);
    if (setitimer((__itimer_which_t)which, nv ? &h : NULL, &old) != 0) return host_ret(-1);
    if (ov) {
        a32_itimerval64 o = {{old.it_interval.tv_sec, old.it_interval.tv_usec},
                             {old.it_value.tv_sec, old.it_value.tv_usec}};
        a32_sys_write_guest_itimerval(ctx, ov, &o);
    }
    return 0;
}

static int32_t sys_getitimer(a32_guest_ctx *ctx, int32_t which, uint32_t cur) {
    struct itimerval h;
    if (getitimer((__itimer_which_t)which, &h) != 0) return host_ret(-1);
    /* A timer that is not running reports a zero interval too. With it_value at 0 s 0 us and a
       leftover interval of 5 s, copying the zero value over the interval gives the guest all
       zeros. */
    if (h.it_value.tv_sec == 0 && h.it_value.tv_usec == 0) h.it_interval = h.it_value;
    a32_itimerval64 o = {{h.it_interval.tv_sec, h.it_interval.tv_usec},
                         {h.it_value.tv_sec, h.it_value.tv_usec}};
    return a32_sys_write_guest_itimerval(ctx, cur, &o) ? 0 : EFAULT_L;
}

/* ---- futex ----------------------------------------------------------------------- */

static int32_t sys_futex(a32_guest_ctx *ctx, int is64) {
    /* cmd is the operation without its flag bits and is used only for the checks here. The backend
       gets the low 16 bits with the flags still in place: op 0x80 gives cmd 0, yet 0x80 is passed
       on. */
    uint32_t *r = ctx->regs;
    uint32_t uaddr = r[0], op = r[1], cmd = op & 0x7fu;
    if (!a32_guest_range_ok(ctx, uaddr, 4, A32_ACCESS_RW)) return EFAULT_L;
    a32_host_timespec ts, *tsp = NULL;
    /* Only these commands treat r3 as the address of a timeout, and zero then means no timeout.
       For the others r3 is a plain number, so reading guest memory through it could fail a valid
       call; it reaches the backend unchanged. */
    if ((cmd == 0 || cmd == 6 || cmd == 9 || cmd == 11 || cmd == 13) && r[3]) {
        a32_timespec64 t;
        if (!a32_sys_read_guest_timespec(ctx, r[3], is64, &t)) return EFAULT_L;
        ts.tv_sec = t.tv_sec;
        ts.tv_nsec = t.tv_nsec;
        tsp = &ts;
    }
    /* These commands work on a second word at r4. Command 5 also modifies that word, so it needs
       write access as well as read access. */
    if (cmd == 3 || cmd == 4 || cmd == 5 || cmd == 11 || cmd == 12) {
        int mode = cmd == 5 ? A32_ACCESS_RW : A32_ACCESS_READ;
        if (!a32_guest_range_ok(ctx, r[4], 4, mode)) return EFAULT_L;
    }
    return a32_backend_darwin_futex(ctx, uaddr, (int32_t)(op & 0xffffu), r[2], tsp, r[3], r[4], r[5]);
}

/* ---- sending signals -------------------------------------------------------------- */

int a32_sys_signal_target_ok(int32_t pid) {
    /* The result is 0 when the target may be signalled, otherwise a negative Linux error that
       callers return as it stands. With own group 500, pid -500 passes and -501 gives -1. A
       positive pid is looked up, and passes if its process is in the same group. */
    pid_t own = getpgrp();
    if (pid == 0) return 0;
    if (pid == -1) return -1; /* every process of the user: EPERM */
    if (pid < -1) return (pid_t)-pid == own ? 0 : -1;
    if (pid == getpid()) return 0;
    pid_t g = getpgid((pid_t)pid);
    if (g < 0) return host_ret(-1);
    return g == own ? 0 : -1;
}

static void preset(int sig, int code) {
    /* Signal 0 only probes whether a target exists, so it has no record to store. Other
       out-of-range numbers are skipped too and left for kill to reject. */
    if (sig < 1 || sig > 64) return;
    a32_sigrec rec;
    memset(&rec, 0, sizeof rec);
    rec.signo = sig;
    rec.code = code;
    rec.pid = getpid();
    rec.uid = getuid();
    a32_signals_preset_siginfo(sig, &rec);
}

static int32_t sys_kill(int32_t pid, int sig, int code) {
    int ok = a32_sys_signal_target_ok(pid);
    if (ok != 0) return ok;
    /* The record is stored before the signal is sent, because a signal to this process can arrive
       before kill returns and its sender details must be in place by then. */
    preset(sig, code);
    return host_ret(kill((pid_t)pid, sig));
}

static int32_t sys_sigqueue(a32_guest_ctx *ctx, int32_t pid, int sig, uint32_t info) {
    uint8_t in[24];
    /* Only the first 24 bytes of the guest's siginfo are used: 20 of header fields, then a 4-byte
       value. They are read before the target check, so a bad address wins over a refused target. */
    if (!guest_read(ctx, info, in, sizeof in)) return EFAULT_L;
    int ok = a32_sys_signal_target_ok(pid);
    if (ok != 0) return ok;
    if (sig >= 1 && sig <= 64) {
        a32_sigrec rec;
        memset(&rec, 0, sizeof rec);
        /* This copy relies on the first 20 bytes of a32_sigrec having the guest's layout;
           reordering those fields would break it. Unlike in preset, the code and sender are those
           the guest supplied. */
        memcpy(&rec, in, 20);
        uint32_t value;
        memcpy(&value, in + 20, 4);
        rec.value = value;
        a32_signals_preset_siginfo(sig, &rec);
    }
    /* The host signal is sent with plain kill, which carries no payload, so the value travels only
       through the preset record. */
    return host_ret(kill((pid_t)pid, sig));
}

/* ---- waiting for signals -------------------------------------------------------------- */

static void sleep_ns(int64_t ns, int64_t *slept) {
    /* The time really spent is measured because a signal can end nanosleep early and scheduling
       can stretch it. A request of 1500000000 ns splits into 1 s and 500000000 ns. */
    struct timespec a, b, req = {(time_t)(ns / 1000000000), (long)(ns % 1000000000)};
    clock_gettime(CLOCK_MONOTONIC, &a);
    nanosleep(&req, NULL);
    clock_gettime(CLOCK_MONOTONIC, &b);
    int64_t d = (int64_t)(b.tv_sec - a.tv_sec) * 1000000000 + (b.tv_nsec - a.tv_nsec);
    *slept = d < 0 ? 0 : d;
}

static int take_lowest(a32_guest_ctx *ctx, uint64_t set) {
    /* Claims one pending signal, or returns 0 when none in the set is pending. The bit can vanish
       between the load and the atomic clear if something else takes it; only the caller that saw
       it set in the old value owns the signal, and the others look again. */
    for (;;) {
        uint64_t avail = __atomic_load_n(&ctx->sig_pending, __ATOMIC_SEQ_CST) & set;
        if (!avail) return 0;
        /* Signal n sits at bit n - 1, so pending bits 0b1010 have one trailing zero and yield
           signal 2 before signal 4. */
        int sig = __builtin_ctzll(avail) + 1;
        uint64_t old = __atomic_fetch_and(&ctx->sig_pending, ~A32_SIGBIT(sig), __ATOMIC_SEQ_CST);
        if (old & A32_SIGBIT(sig)) return sig;
    }
}

static int32_t sys_rt_sigtimedwait(a32_guest_ctx *ctx, uint32_t set, uint32_t info, uint32_t tsa,
                                   uint32_t size, int is64) {
    if (size != 8) return EINVAL_L;
    uint64_t want;
    if (!guest_read(ctx, set, &want, 8)) return EFAULT_L;
    if (info && !a32_guest_range_ok(ctx, info, 128, A32_ACCESS_WRITE)) return EFAULT_L;
    /* left is -1 for a wait without limit, 0 once the time is used up, and otherwise the
       nanoseconds remaining. */
    int64_t left = -1;
    if (tsa) {
        a32_timespec64 t;
        if (!a32_sys_read_guest_timespec(ctx, tsa, is64, &t)) return EFAULT_L;
        if (t.tv_sec < 0 || t.tv_nsec < 0 || t.tv_nsec >= 1000000000) return EINVAL_L;
        /* Seconds are capped at 3600 before the multiplication, which keeps the nanosecond total
           far inside an int64_t; a request of 7200 s counts down from 3600 s. */
        int64_t sec = t.tv_sec > 3600 ? 3600 : t.tv_sec;
        left = sec * 1000000000 + t.tv_nsec;
    }
    want = strip_uncatchable(want);
    /* The loop below watches only sig_pending, so each wanted signal needs a host handler in place
       before the first look. */
    for (int s = 1; s <= 64; s++)
        if (want & A32_SIGBIT(s)) a32_signals_ensure_host_handler(s);
    int sig;
    for (;;) {
        sig = take_lowest(ctx, want);
        if (sig) break;
        uint64_t pend = __atomic_load_n(&ctx->sig_pending, __ATOMIC_SEQ_CST);
        /* A pending signal that is neither waited for nor blocked ends the wait so that its
           handler can run. Wanted signals were tried first, so they take precedence. */
        if (pend & ~want & ~ctx->sig_blocked) return EINTR_L;
        /* The timeout is tested after the claim attempt, so a zero timeout still collects a signal
           that is already pending. */
        if (left == 0) return EAGAIN_L;
        int64_t slice = 1000000, slept;
        /* Waiting goes in slices of at most 1 ms, the last one shortened: 2.5 ms would ideally be
           slept as 1, 1 and 0.5 ms. */
        if (left > 0 && left < slice) slice = left;
        sleep_ns(slice, &slept);
        /* The result is clamped at 0 because a sleep can overrun, and a negative value would turn
           into the endless wait that -1 stands for. */
        if (left > 0) left = slept >= left ? 0 : left - slept;
    }
    if (info) {
        uint8_t out[128];
        memset(out, 0, sizeof out);
        a32_signals_consume_siginfo(sig, out);
        guest_write(ctx, info, out, sizeof out);
    } else {
        /* The stored siginfo is consumed even when the guest did not ask for it, as the signal
           itself has been taken. */
        a32_signals_consume_siginfo(sig, NULL);
    }
    return sig;
}

void a32_sys_check_pwait_signals(a32_guest_ctx *ctx, uint64_t mask) {
    /* The temporary mask goes in first, so that signals it unblocks count as deliverable in the
       check that follows. */
    ctx->sig_blocked = strip_uncatchable(mask);
    if (a32_ctx_has_deliverable_signal(ctx)) a32_signals_check_pending(ctx);
}

void a32_sys_restore_pwait_sigmask(a32_guest_ctx *ctx, uint64_t saved) {
    /* When a handler has just been entered, the current mask must stay in force while it runs, so
       the saved one goes into the frame at r13 for the handler's return to restore. Writing it to
       sig_blocked here would change the mask under the handler. A32_FRAME_OLDMASK has room for the
       low 32 signals only. */
    if (ctx->exit_reason == A32_EXIT_BRANCH && ctx->frame_entered) {
        uint32_t frame = ctx->regs[13];
        guest_write32(ctx, frame + A32_FRAME_OLDMASK, (uint32_t)saved);
        guest_write64(ctx, frame + A32_FRAME_SIGMASK, saved);
        guest_write64(ctx, frame + A32_FRAME_SAVE_BLOCKED, saved);
    } else {
        ctx->sig_blocked = saved;
    }
}

/* This tests exit_reason alone, so callers set it to A32_EXIT_SVC before they look for signals; a
   stale branch value would pass for a handler. */
static int handler_entered(const a32_guest_ctx *ctx) { return ctx->exit_reason == A32_EXIT_BRANCH; }

static int32_t sys_rt_sigsuspend(a32_guest_ctx *ctx, uint32_t mask, uint32_t size) {
    if (size != 8) return EINVAL_L;
    uint64_t m;
    if (!guest_read(ctx, mask, &m, 8)) return EFAULT_L;
    uint64_t saved = ctx->sig_blocked;
    /* r0 gets the EINTR result before any delivery, so that the interrupted call ends with it once
       the handler returns. After delivery r0 belongs to the handler, hence A32_KEEP_R0 at the end. */
    ctx->regs[0] = (uint32_t)EINTR_L;
    ctx->exit_reason = A32_EXIT_SVC;
    ctx->frame_entered = 0;
    a32_sys_check_pwait_signals(ctx, m);
    /* Only an entered handler ends the loop. A signal that is processed without one leaves the
       guest suspended under the temporary mask. */
    while (!handler_entered(ctx)) {
        int64_t slept;
        sleep_ns(1000000, &slept);
        if (a32_ctx_has_deliverable_signal(ctx)) a32_signals_check_pending(ctx);
    }
    a32_sys_restore_pwait_sigmask(ctx, saved);
    return A32_KEEP_R0;
}

/* pause: sleeps until a signal handler has been entered (the call then ends with EINTR)
 * or a signal ends the process. */
static int32_t sys_pause(a32_guest_ctx *ctx) {
    ctx->regs[0] = (uint32_t)EINTR_L;
    ctx->exit_reason = A32_EXIT_SVC;
    ctx->frame_entered = 0;
    for (;;) {
        /* The check comes before the first sleep, so a signal that is already deliverable is
           handled without delay. The blocked mask is not changed, so no restore step follows. */
        if (a32_ctx_has_deliverable_signal(ctx)) a32_signals_check_pending(ctx);
        if (handler_entered(ctx)) return A32_KEEP_R0;
        int64_t slept;
        sleep_ns(1000000, &slept);
    }
}

int a32_sys_pwait_sigmask_enter(a32_guest_ctx *ctx, uint32_t addr, uint32_t size, int *changed,
                                uint64_t *saved, uint64_t *installed) {
    *changed = 0;
    *saved = ctx->sig_blocked;
    *installed = ctx->sig_blocked;
    /* The outputs already hold the unchanged mask here, so a later leave call does nothing. A
       return of 0 means go on with the wait, 1 means a handler was entered and the wait must be
       skipped, and 14 or 22 is a positive Linux error number. */
    if (!addr) return 0;
    uint64_t m;
    if (!guest_read(ctx, addr, &m, 8)) return 14;
    if (size != 8) return 22;
    *installed = strip_uncatchable(m);
    ctx->sig_blocked = *installed;
    *changed = 1;
    if (!a32_ctx_has_deliverable_signal(ctx)) return 0;
    /* r0 still holds the call's first argument. It is replaced with EINTR for the delivery and put
       back if no handler was entered, because the wait then goes ahead and needs the argument. */
    uint32_t old_r0 = ctx->regs[0];
    ctx->regs[0] = (uint32_t)EINTR_L;
    ctx->exit_reason = A32_EXIT_SVC;
    ctx->frame_entered = 0;
    a32_signals_check_pending(ctx);
    if (!handler_entered(ctx)) {
        ctx->regs[0] = old_r0;
        return 0;
    }
    /* The saved mask is put into the handler's frame at this point, so nothing is left for the
       leave step to undo. */
    a32_sys_restore_pwait_sigmask(ctx, *saved);
    return 1;
}

void a32_sys_pwait_sigmask_leave(a32_guest_ctx *ctx, int changed, uint64_t saved, uint64_t installed) {
    if (!changed) return;
    /* Signals that arrived during the wait get one more check under the temporary mask before the
       old one returns. Without it, a signal unblocked only for the wait would be blocked again and
       its handler would not run. */
    ctx->exit_reason = A32_EXIT_SVC;
    ctx->frame_entered = 0;
    a32_sys_check_pwait_signals(ctx, installed);
    a32_sys_restore_pwait_sigmask(ctx, saved);
}

/* ---- signalfd --------------------------------------------------------------------- */

typedef struct sigfd_slot {
    int32_t fd;
    uint64_t mask;
    int32_t flags;
    /* 0 is free, 2 is claimed but still being filled, 1 is ready. Lookup and untrack accept only
       1, so they do not act on half-written fields. */
    uint8_t in_use;
} sigfd_slot;

static sigfd_slot g_sigfd[A32_SIGFD_SLOTS];

int a32_sigfd_track(int fd, uint64_t mask, int flags) {
    /* A descriptor that is already tracked is updated in place. This pass must precede the search
       for a free slot, or one descriptor could hold two slots with different masks. */
    for (unsigned i = 0; i < A32_SIGFD_SLOTS; i++) {
        if (__atomic_load_n(&g_sigfd[i].in_use, __ATOMIC_ACQUIRE) && g_sigfd[i].fd == fd) {
            g_sigfd[i].mask = mask;
            g_sigfd[i].flags = flags;
            return 0;
        }
    }
    for (unsigned i = 0; i < A32_SIGFD_SLOTS; i++) {
        uint8_t expect = 0;
        /* The compare-and-exchange lets only one thread claim a free slot. The release store of 1
           below then publishes the fields to readers that load in_use with acquire. */
        if (__atomic_compare_exchange_n(&g_sigfd[i].in_use, &expect, 2, 0, __ATOMIC_ACQ_REL,
                                        __ATOMIC_RELAXED)) {
            g_sigfd[i].fd = fd;
            g_sigfd[i].mask = mask;
            g_sigfd[i].flags = flags;
            __atomic_store_n(&g_sigfd[i].in_use, 1, __ATOMIC_RELEASE);
            return 0;
        }
    }
    return -24;
}

void a32_sigfd_untrack(int fd) {
    for (unsigned i = 0; i < A32_SIGFD_SLOTS; i++)
        if (__atomic_load_n(&g_sigfd[i].in_use, __ATOMIC_ACQUIRE) == 1 && g_sigfd[i].fd == fd)
            __atomic_store_n(&g_sigfd[i].in_use, 0, __ATOMIC_RELEASE);
}

int a32_sigfd_lookup(int fd, uint64_t *mask_out, int *flags_out) {
    for (unsigned i = 0; i < A32_SIGFD_SLOTS; i++) {
        if (__atomic_load_n(&g_sigfd[i].in_use, __ATOMIC_ACQUIRE) == 1 && g_sigfd[i].fd == fd) {
            /* Either output pointer may be null when the caller needs only the other value or just
               wants to know whether fd is tracked. */
            if (mask_out) *mask_out = g_sigfd[i].mask;
            if (flags_out) *flags_out = g_sigfd[i].flags;
            return 1;
        }
    }
    return 0;
}

static int32_t sys_signalfd4(a32_guest_ctx *ctx, int32_t fd, uint32_t mask_addr, uint32_t size,
                             uint32_t flags) {
    if (size != 8) return EINVAL_L;
    uint64_t mask;
    if (!guest_read(ctx, mask_addr, &mask, 8)) return EFAULT_L;
    for (int s = 1; s <= 64; s++)
        if (mask & A32_SIGBIT(s)) a32_signals_ensure_host_handler(s);
    int opened = 0;
    /* With fd -1 a new descriptor is made on /dev/null, which serves only as a real descriptor
       number; signals are read through a32_sys_sigfd_read and the slot table. Any other fd is kept
       and its mask replaced. */
    if (fd == -1) {
        fd = open("/dev/null", O_RDONLY | ((flags & 0x800u) ? O_NONBLOCK : 0));
        if (fd < 0) return host_ret(-1);
        opened = 1;
    }
    if (a32_sigfd_track(fd, mask, (int)flags) != 0) {
        /* Every slot is taken: an untracked descriptor would read as end of file. */
        if (opened) close(fd);
        return -24;
    }
    return fd;
}

int32_t a32_sys_sigfd_read(a32_guest_ctx *ctx, int fd, uint32_t buf, uint32_t count) {
    uint64_t mask;
    int flags;
    if (!a32_sigfd_lookup(fd, &mask, &flags)) return EINVAL_L;
    /* One call delivers exactly one 128-byte record, so a count of 512 still returns 128 and a
       count of 100 is refused. */
    if (count < 128) return EINVAL_L;
    /* The buffer is checked before a signal is claimed, because claiming clears the pending bit
       and a later failure would lose the signal. */
    if (!a32_guest_range_ok(ctx, buf, 128, A32_ACCESS_WRITE)) return EFAULT_L;
    for (;;) {
        int sig = take_lowest(ctx, mask);
        if (sig) {
            uint8_t rec[128];
            memset(rec, 0, sizeof rec);
            uint32_t s = (uint32_t)sig;
            memcpy(rec, &s, 4);
            a32_signals_consume_siginfo(sig, NULL);
            guest_write(ctx, buf, rec, sizeof rec);
            return 128;
        }
        /* The descriptor's flags are read again on each round, so non-blocking mode set after
           creation also takes effect. */
        int fl = fcntl(fd, F_GETFL);
        if ((flags & 0x800) || (fl >= 0 && (fl & O_NONBLOCK))) return EAGAIN_L;
        int64_t slept;
        sleep_ns(5000000, &slept);
        uint64_t pend = __atomic_load_n(&ctx->sig_pending, __ATOMIC_SEQ_CST);
        if (pend & ~mask & ~ctx->sig_blocked) return EINTR_L;
    }
}

/* ---- stage 2 ----------------------------------------------------------------------- */

static int32_t sys_rt_sigpending(a32_guest_ctx *ctx, uint32_t set, uint32_t size) {
    if (size != 8) return EINVAL_L;
    /* This is a snapshot: unlike take_lowest it clears nothing, so the signals stay pending. */
    uint64_t p = __atomic_load_n(&ctx->sig_pending, __ATOMIC_SEQ_CST);
    return guest_write64(ctx, set, p) ? 0 : EFAULT_L;
}

int a32_sys_dispatch_sig_time(a32_guest_ctx *ctx) {
    uint32_t *r = ctx->regs;
    /* The call number is in r7 and the arguments start at r0. Where two numbers share a handler
       with a final 0 or 1, that value picks the 32-bit or 64-bit guest time layout. */
    uint32_t nr = r[7];
    int32_t v;
    switch (nr) {
    case 263: v = sys_clock_gettime(ctx, (int32_t)r[0], r[1], 0); break;
    case 403: v = sys_clock_gettime(ctx, (int32_t)r[0], r[1], 1); break;
    case 264: v = sys_clock_getres(ctx, (int32_t)r[0], r[1], 0); break;
    case 406: v = sys_clock_getres(ctx, (int32_t)r[0], r[1], 1); break;
    case 78: v = sys_gettimeofday(ctx, r[0], r[1]); break;
    case 162: v = sys_nanosleep(ctx, r[0], r[1]); break;
    case 265: v = sys_clock_nanosleep(ctx, (int32_t)r[0], r[1], r[2], r[3], 0); break;
    case 407: v = sys_clock_nanosleep(ctx, (int32_t)r[0], r[1], r[2], r[3], 1); break;
    case 104: v = sys_setitimer(ctx, (int32_t)r[0], r[1], r[2]); break;
    case 105: v = sys_getitimer(ctx, (int32_t)r[0], r[1]); break;
    case 240: v = sys_futex(ctx, 0); break;
    case 422: v = sys_futex(ctx, 1); break;
    case 37: v = sys_kill((int32_t)r[0], (int)r[1], 0); break;
    case 238: v = sys_kill(getpid(), (int)r[1], -6); break;
    case 268: v = sys_kill((int32_t)r[0], (int)r[2], -6); break;
    case 178: v = sys_sigqueue(ctx, (int32_t)r[0], (int)r[1], r[2]); break;
    case 363: v = sys_sigqueue(ctx, (int32_t)r[0], (int)r[2], r[3]); break;
    case 176: v = sys_rt_sigpending(ctx, r[0], r[1]); break;
    case 177: v = sys_rt_sigtimedwait(ctx, r[0], r[1], r[2], r[3], 0); break;
    case 421: v = sys_rt_sigtimedwait(ctx, r[0], r[1], r[2], r[3], 1); break;
    case 179: v = sys_rt_sigsuspend(ctx, r[0], r[1]); break;
    case 29: v = sys_pause(ctx); break;
    case 355: v = sys_signalfd4(ctx, (int32_t)r[0], r[1], r[2], r[3]); break;
    case 119: case 173: v = a32_sys_rt_sigreturn(ctx); break;
    case 186: v = a32_sys_sigaltstack(ctx, r[0], r[1]); break;
    case 2: case 190: case 120:
        /* v is not set on this path, so it returns before the store to r0 below; the helper has to
           leave the registers as the guest should see them. */
        a32_sys_handle_fork_clone(ctx, nr, r[0], r[1], r[2], r[3], r[4]);
        return 0;
    default: {
        /* A helper that does not set handled declines the call, which then goes to the socket
           stage like any unknown number. v counts only when handled is set. */
        int handled = 0;
        if (nr == 11 || nr == 387 || nr == 114 || nr == 280 || nr == 77 || nr == 75 || nr == 76 ||
            nr == 191 || nr == 369) {
            v = a32_sys_proc_call(ctx, nr, &handled);
        } else if (nr == 266 || nr == 267 || nr == 384) {
            v = a32_sys_file_call(ctx, nr, &handled);
        }
        if (!handled) return a32_sys_dispatch_sock(ctx);
        break;
    }
    }
    /* A32_KEEP_R0 marks calls that have already set up the registers, such as a suspend that
       entered a handler; storing v would overwrite the handler's r0. */
    if (v != A32_KEEP_R0) r[0] = (uint32_t)v;
    return 0;
}
