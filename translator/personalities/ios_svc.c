/* The system call entry of iOS guests: Darwin's 32-bit ARM convention (r12 the number,
 * svc 0x80 for BSD calls and Mach traps, svc 0x81 for the synthetic libSystem's stubs)
 * and its result convention (carry clear and r0, or carry set and a Darwin errno). */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "a32_personalities.h"
#include "a32_runtime_api.h"
#include "a32_ios.h"
#include "ios_bsd.h"
#include "ios_libsys.h"
#include "ios_svc.h"

#define IOS_CPSR_C (1u << 29)
#define IOS_ENOSYS 78
#define IOS_EINVAL 22
#define IOS_EFAULT 14

void a32_ios_bsd_ok(a32_guest_ctx *ctx, uint32_t value, uint32_t second, int set_second) {
    if (!ctx) return;
    ctx->cpsr &= ~IOS_CPSR_C;
    ctx->regs[0] = value;
    if (set_second) ctx->regs[1] = second;
}

void a32_ios_bsd_err(a32_guest_ctx *ctx, int err) {
    if (!ctx) return;
    int mag = err < 0 ? -err : err;
    ctx->cpsr |= IOS_CPSR_C;
    ctx->regs[0] = (uint32_t)(mag == 0 ? IOS_EINVAL : mag);
}

void ios_fail(a32_guest_ctx *ctx) { a32_ios_bsd_err(ctx, a32_ios_host_to_darwin_errno(errno)); }

void host_fail(a32_guest_ctx *ctx) { ios_fail(ctx); }

/* read and write: a count of 0 answers 0 without touching the buffer; the host call
 * works on guest memory in place. */
static void ios_do_rw(a32_guest_ctx *ctx, const uint32_t *a, int is_write) {
    if (a[2] == 0) {
        a32_ios_bsd_ok(ctx, 0, 0, 0);
        return;
    }
    if (!a32_guest_range_ok(ctx, a[1], a[2], is_write ? A32_ACCESS_READ : A32_ACCESS_WRITE)) {
        a32_ios_bsd_err(ctx, IOS_EFAULT);
        return;
    }
    void *buf = a32_guest_hva(ctx, a[1]);
    ssize_t n = is_write ? write((int)a[0], buf, a[2]) : read((int)a[0], buf, a[2]);
    if (n < 0) {
        ios_fail(ctx);
        return;
    }
    if (!is_write && n > 0) a32_vm32_copyout_invalidate_exec(ctx, a[1], (uint64_t)n);
    a32_ios_bsd_ok(ctx, (uint32_t)n, 0, 0);
}

void ios_do_read(a32_guest_ctx *ctx, const uint32_t *a) { ios_do_rw(ctx, a, 0); }

void ios_do_write(a32_guest_ctx *ctx, const uint32_t *a) { ios_do_rw(ctx, a, 1); }

/* The descriptor and memory calls that no group dispatcher takes. */
static void ios_core_call(a32_guest_ctx *ctx, uint32_t nr, const uint32_t *a) {
    switch (nr) {
    case 3: case 396: ios_do_read(ctx, a); break;
    case 4: case 397: ios_do_write(ctx, a); break;
    case 5: case 398: ios_do_open(ctx, a); break;
    case 6: case 399: ios_do_close(ctx, a); break;
    case 19: case 199: ios_do_lseek(ctx, a); break;
    case 41: ios_do_dup(ctx, a); break;
    case 42: ios_do_pipe(ctx); break;
    case 54: ios_do_ioctl(ctx, a); break;
    case 65: case 73: case 74: case 75: case 78: a32_ios_bsd_vm_simple(ctx, nr, a); break;
    case 90: ios_do_dup2(ctx, a); break;
    case 92: case 406: ios_do_fcntl(ctx, a); break;
    case 120: case 411: ios_do_readv(ctx, a, 0); break;
    case 121: case 412: ios_do_readv(ctx, a, 1); break;
    case 153: case 414: ios_do_pread(ctx, a, 0); break;
    case 154: case 415: ios_do_pread(ctx, a, 1); break;
    case 197: ios_do_mmap(ctx, a); break;
    case 463: case 464: ios_do_openat(ctx, a); break;
    default: a32_ios_bsd_err(ctx, IOS_ENOSYS); break;
    }
}

/* The signal calls: 1 when nr is one of them (its result written as the entry says). */
static int ios_signal_call(a32_guest_ctx *ctx, uint32_t nr, const uint32_t *a) {
    int32_t rc;
    int keep_on_frame = 0;
    switch (nr) {
    case 37: rc = a32_ios_sys_kill(ctx, a[0], a[1], 1); keep_on_frame = 1; break;
    case 46: rc = a32_ios_sys_sigaction(ctx, a[0], a[1], a[2]); break;
    case 48: case 329: rc = a32_ios_sys_sigprocmask(ctx, a[0], a[1], a[2]); break;
    case 52: rc = a32_ios_sys_sigpending(ctx, a[0]); break;
    case 53: rc = a32_ios_sys_sigaltstack(ctx, a[0], a[1]); break;
    case 111: case 410: rc = a32_ios_sys_sigsuspend(ctx, a[0]); keep_on_frame = 1; break;
    case 184:
        rc = a32_ios_sys_sigreturn(ctx, a[0], a[1]);
        if (rc) a32_ios_bsd_err(ctx, rc);
        return 1;
    case 328: rc = a32_ios_sys_pthread_kill(ctx, a[0], a[1]); keep_on_frame = 1; break;
    default: return 0;
    }
    if (keep_on_frame && ctx->exit_reason == A32_EXIT_BRANCH) return 1;
    if (rc == 0) a32_ios_bsd_ok(ctx, 0, 0, 0);
    else a32_ios_bsd_err(ctx, rc);
    return 1;
}

int a32_ios_handle_svc(a32_guest_ctx *ctx, void *vector_state) {
    (void)vector_state;
    if (!ctx) return 0;
    uint32_t *r = ctx->regs;
    if (a32_engine_svc_imm(ctx) == A32_IOS_SVC_STUB) return a32_ios_handle_stub_svc(ctx);
    if ((int32_t)r[12] < 0) {
        int rc = a32_ios_dispatch_mach_or_arm_trap(ctx, r[12]);
        a32_ios_signals_check_pending(ctx);
        return rc;
    }
    ctx->syscalls++;
    uint32_t nr, a[8];
    if (r[12] > 0) {
        nr = r[12] & 0xffffu;
        for (int i = 0; i < 7; i++) a[i] = r[i];
        a[7] = r[8];
    } else {
        nr = r[0];
        for (int i = 0; i < 6; i++) a[i] = r[i + 1];
        a[6] = r[8];
        a[7] = 0;
        if (!guest_read(ctx, r[13], &a[7], sizeof a[7])) a[7] = 0;
    }
    if (ctx->trace == 1)
        fprintf(stderr, "[tarvo-ios] bsd=%u args=(%x,%x,%x,%x,%x,%x,%x,%x)\n", nr, a[0], a[1], a[2], a[3], a[4],
                a[5], a[6], a[7]);
    if (ios_signal_call(ctx, nr, a)) {
        if (ctx->trace == 1)
            fprintf(stderr, "[tarvo-ios] -> r0=%x c=%u\n", r[0], (ctx->cpsr & IOS_CPSR_C) ? 1u : 0u);
        if (ctx->exit_reason != A32_EXIT_BRANCH || nr == 184) a32_ios_signals_check_pending(ctx);
        return 0;
    }
    uint8_t handled = 0;
    a32_ios_dispatch_thread_sync_bsd(ctx, nr, a, &handled);
    if (!handled) a32_ios_dispatch_bsd_fs(ctx, nr, a, &handled);
    if (!handled) a32_ios_dispatch_bsd_proc_net(ctx, nr, a, &handled);
    if (!handled) ios_core_call(ctx, nr, a);
    if (ctx->trace == 1)
        fprintf(stderr, "[tarvo-ios] -> r0=%x c=%u\n", r[0], (ctx->cpsr & IOS_CPSR_C) ? 1u : 0u);
    if (ctx->exit_reason != A32_EXIT_BRANCH) a32_ios_signals_check_pending(ctx);
    return 0;
}
