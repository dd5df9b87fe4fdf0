/*
 * System call entry: the personality switch, the call number in r7, the four dispatch
 * stages, the result in r0, and the signal check before translated code resumes. Also
 * the exit calls, the ARM private calls, the calls refused with ENOSYS, the report of
 * unknown numbers, error number mapping, statistics and the host bridge probe.
 */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include "a32_diag.h"
#include "a32_dircache.h"
#include "a32_engine.h"
#include "a32_gdb.h"
#include "a32_guest_mem.h"
#include "a32_paths.h"
#include "a32_personality.h"
#include "a32_signals.h"
#include "a32_syscall.h"
#include "a32_vm.h"
#include "platform/a32_audio_thread.h"

/* ---- error numbers ---------------------------------------------------------------- */

/* Darwin and Linux numbers of the errors whose numbers differ (others are equal). */
static const struct {
    int16_t darwin;
    int16_t linux_no;
} k_errno_pairs[] = {
    {11, 35},  {35, 11},  {36, 115}, {37, 114}, {38, 88},   {39, 89},   {40, 90},
    {41, 91},  {42, 92},  {43, 93},  {44, 94},  {45, 95},   {46, 96},   {47, 97},
    {48, 98},  {49, 99},  {50, 100}, {51, 101}, {52, 102},  {53, 103},  {54, 104},
    {55, 105}, {56, 106}, {57, 107}, {58, 108}, {59, 109},  {60, 110},  {61, 111},
    {62, 40},  {63, 36},  {64, 112}, {65, 113}, {66, 39},   {68, 87},   {69, 122},
    {70, 116}, {71, 66},  {77, 37},  {78, 38},  {84, 75},   {89, 125},  {90, 43},
    {91, 42},  {92, 84},  {93, 61},  {94, 74},  {95, 72},   {96, 61},   {97, 67},
    {98, 63},  {99, 60},  {100, 71}, {101, 62}, {102, 95},  {104, 131}, {105, 130},
};

int a32_sys_darwin_errno_to_linux(int e) {
    if (e <= 0) return 0;
    for (size_t i = 0; i < sizeof k_errno_pairs / sizeof k_errno_pairs[0]; i++)
        if (k_errno_pairs[i].darwin == e) return k_errno_pairs[i].linux_no;
    return e;
}

int a32_sys_linux_errno_to_darwin(int e) {
    if (e <= 0) return 0;
    for (size_t i = 0; i < sizeof k_errno_pairs / sizeof k_errno_pairs[0]; i++)
        if (k_errno_pairs[i].linux_no == e) return k_errno_pairs[i].darwin;
    return e;
}

int32_t host_ret(long host_result) {
    if (host_result < 0) return -(int32_t)host_errno_to_linux(errno);
    return (int32_t)host_result;
}

/* ---- statistics and the host bridge probe ------------------------------------------ */

uint64_t a32_host_monotonic_ns(void) {
    struct timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return 0;
    return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

/* Kept for callers of the earlier interface: the private standard error is made at the
 * worker's start (a32_diag_init). */
void a32_diag_capture(void) { (void)a32_diag_init(); }

void a32_print_stats(const a32_guest_ctx *ctx) {
    if (!ctx) return;
    a32_diag_printf(
            "[tarvo stats] blocks_compiled=%llu blocks_executed=%llu chain_hits=%llu ibtc_hits=%llu "
            "ras_hits=%llu flags_elided=%llu syscalls=%llu icache_flushes=%llu wx_transitions=%llu "
            "window=0x%llx\n",
            (unsigned long long)ctx->blocks_compiled, (unsigned long long)ctx->blocks_executed,
            (unsigned long long)ctx->chain_hits, (unsigned long long)ctx->ibtc_hits,
            (unsigned long long)ctx->ras_hits, (unsigned long long)ctx->flags_elided,
            (unsigned long long)ctx->syscalls, (unsigned long long)ctx->icache_flushes,
            (unsigned long long)ctx->wx_transitions, (unsigned long long)ctx->window_base);
    a32_diag_printf(
            "[tarvo stats-ext] ns_vm_init=%llu ns_translate=%llu ns_wx_flush=%llu aprr_toggles=%llu "
            "tlb_checks=%llu tlb_groups=%llu tlb_slow=%llu vfp_copies=%llu fpcr_sw=%llu "
            "fpcr_slow=%llu aot_abs64=%llu exits=%llu,%llu,%llu,%llu,%llu,%llu,%llu\n",
            (unsigned long long)ctx->ns_vm_init, (unsigned long long)ctx->ns_translate,
            (unsigned long long)ctx->ns_wx_flush, (unsigned long long)ctx->aprr_toggles,
            (unsigned long long)ctx->tlb_checks, (unsigned long long)ctx->tlb_groups,
            (unsigned long long)ctx->tlb_slow, (unsigned long long)ctx->vfp_copies,
            (unsigned long long)ctx->fpcr_sw, (unsigned long long)ctx->fpcr_slow,
            (unsigned long long)ctx->aot_abs64, (unsigned long long)ctx->exits[1],
            (unsigned long long)ctx->exits[2], (unsigned long long)ctx->exits[3],
            (unsigned long long)ctx->exits[4], (unsigned long long)ctx->exits[5],
            (unsigned long long)ctx->exits[6], (unsigned long long)ctx->exits[7]);
    a32_diag_printf("[tarvo stats-jit] wraps=%llu wrap_sites=%u blocks_dropped=%llu\n",
                    (unsigned long long)a32_jit_wraps(), a32_jit_wrap_sites(),
                    (unsigned long long)a32_jit_blocks_dropped());
    uint64_t periods, deferred;
    if (a32_audio_thread_counts(&periods, &deferred))
        a32_diag_printf("[tarvo stats-rt] periods=%llu misses_over_budget=%llu\n", (unsigned long long)periods,
                        (unsigned long long)deferred);
    /* accesses translated through the host's own addressing (window at 0): whether a run
     * met those forms at all */
    a32_diag_printf("[tarvo stats-forms] host_forms=%llu\n", (unsigned long long)a32_jit_host_forms());
}

void print_stats_if_enabled(const a32_guest_ctx *ctx) {
    if (ctx && ctx->stats == 1) a32_print_stats(ctx);
}

void a32_host_probe(a32_guest_ctx *ctx) {
    memset(ctx->host_desc, 0, sizeof ctx->host_desc);
    ctx->host_desc_valid = 0;
    const char *host = getenv("TARVO_HOST");
    if (host && strcmp(host, "none") == 0) return;
    int fd = open("/dev/a32host", O_RDWR | O_CLOEXEC);
    if (fd < 0 && (errno == EACCES || errno == EPERM || errno == EROFS))
        fd = open("/dev/a32host", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    uint8_t buf[A32_HOST_DESC_BYTES];
    memset(buf, 0, sizeof buf);
    if (ioctl(fd, (unsigned long)0x81006101u, buf) == 0 && (buf[0] | buf[1] << 8) == 1) {
        memcpy(ctx->host_desc, buf, sizeof buf);
        ctx->host_desc_valid = 1;
    }
    close(fd);
}

/* ---- exit ------------------------------------------------------------------------- */

void a32_exit_save_cache(a32_guest_ctx *ctx) {
    if (ctx && ctx->auto_aot && !ctx->aot_cache_loaded && ctx->blocks_compiled && ctx->execfn && ctx->execfn[0])
        (void)a32_aot_save_cache(ctx, ctx->execfn);
}

void a32_sys_exit_flush(a32_guest_ctx *ctx) {
    a32_exit_save_cache(ctx);
    print_stats_if_enabled(ctx);
    a32_jit_profile_dump();
    fflush(stderr);
}

void a32_sys_exit_process(a32_guest_ctx *ctx, int status) {
    a32_sys_exit_flush(ctx);
    _exit(status & 0xff);
}

static void sys_exit(a32_guest_ctx *ctx, uint32_t nr) {
    thread_exit_cleanup(ctx);
    if (nr == 1 && ctx->is_thread) {
        a32_signals_set_thread_ctx(NULL);
        free(ctx);
        pthread_exit(NULL);
    }
    a32_sys_exit_process(ctx, (int)ctx->regs[0]);
}

/* ---- stage 1: the hot calls --------------------------------------------------------- */

static int stage1(a32_guest_ctx *ctx, uint32_t nr) {
    uint32_t *r = ctx->regs;
    int handled = 1;
    switch (nr) {
    case 45: r[0] = a32_vm_brk(ctx, r[0]); return 1;
    case 91: r[0] = (uint32_t)a32_vm_munmap(ctx, r[0], r[1]); return 1;
    case 125: r[0] = (uint32_t)a32_vm_mprotect(ctx, r[0], r[1], r[2]); return 1;
    case 163: r[0] = a32_vm_mremap(ctx, r[0], r[1], r[2], r[3], r[4]); return 1;
    case 192: r[0] = a32_vm_mmap2(ctx, r[0], r[1], r[2], r[3], (int32_t)r[4], r[5]); return 1;
    case 174: r[0] = (uint32_t)a32_sys_rt_sigaction(ctx, (int)r[0], r[1], r[2], r[3]); return 1;
    case 175: r[0] = (uint32_t)a32_sys_rt_sigprocmask(ctx, (int)r[0], r[1], r[2], r[3]); return 1;
    case 3: case 4: case 5: case 322: case 6: case 19: case 140: case 195: case 196: case 197:
    case 327: case 54: case 55: case 221: case 145: case 146: case 180: case 181: {
        int32_t v = a32_sys_file_call(ctx, nr, &handled);
        if (handled && v != A32_KEEP_R0) r[0] = (uint32_t)v;
        return handled;
    }
    case 20: case 64: case 65: case 132: case 147: case 199: case 200: case 201: case 202:
    case 224: case 256: {
        int32_t v = a32_sys_proc_call(ctx, nr, &handled);
        if (handled && v != A32_KEEP_R0) r[0] = (uint32_t)v;
        return handled;
    }
    default: return 0;
    }
}

/* ---- the memory of the real-time audio path ----------------------------------------- */

/* What was last made resident: a digest of the region table's places and protections, so
 * that a period start with no new mapping costs one pass over the records. */
static uint64_t g_resident_digest;

/* At the start of a period in the real-time profile: the guest memory the audio path may
 * touch (each readable or writable region, the stack only near its pointer, 64 MiB at
 * most) and the code space translation goes on into are made resident, so that neither
 * faults a page in within a period. Done again only when the table changed. */
static void make_audio_memory_resident(a32_guest_ctx *ctx) {
    void *rx, *rw;
    uint64_t len;
    if (a32_jit_code_space_ahead(2ull << 20, &rx, &rw, &len)) {
        (void)a32_audio_make_resident(rx, len, 0);
        if (rw != rx) (void)a32_audio_make_resident(rw, len, 1);
    }
    a32_vm_sync_ctx(ctx);
    uint64_t n = ctx->region_count < A32_MAX_REGIONS ? ctx->region_count : A32_MAX_REGIONS;
    uint64_t digest = 1469598103934665603ull;
    for (uint64_t i = 0; i < n; i++) {
        const uint64_t words[3] = {ctx->regions[i].start, ctx->regions[i].end, ctx->regions[i].prot};
        for (int w = 0; w < 3; w++) digest = (digest ^ words[w]) * 1099511628211ull;
    }
    if (digest == g_resident_digest) return;
    g_resident_digest = digest;
    const uint32_t stack_reach = 256u * 1024u;
    const uint32_t sp = ctx->regs[13];
    uint64_t budget = 64ull << 20;
    for (uint64_t i = 0; i < n && budget; i++) {
        const a32_region *r = &ctx->regions[i];
        if (!(r->prot & (A32_PROT_READ | A32_PROT_WRITE)) || r->end <= r->start) continue;
        uint64_t start = r->start, end = r->end;
        if (strcmp(r->name, "[stack]") == 0 && sp > start && sp <= end && sp - start > stack_reach)
            start = sp - stack_reach;
        if (end - start > budget) end = start + budget;
        budget -= end - start;
        (void)a32_audio_make_resident((void *)(uintptr_t)(ctx->window_base + start), end - start,
                                      (r->prot & A32_PROT_WRITE) != 0);
    }
}

/* A call that only asks about a path (open, stat, access, readlink) and failed with "no
 * such file" or "not a directory", in a guest whose memory nobody else writes: the guest
 * learnt nothing but that answer (a32_dircache_syscall_done). */
static int answered_missing(uint32_t nr, uint32_t r0) {
    switch (nr) {
    case 5: case 322: case 33: case 334: case 439: case 106: case 107: case 195: case 196: case 327:
    case 397: case 85: case 332:
        return ((int32_t)r0 == -2 || (int32_t)r0 == -20) && !a32_vm_any_shared();
    default: return 0;
    }
}

int a32_handle_syscall(a32_guest_ctx *ctx) {
    if (ctx->darwin_bridge) return a32_personality()->bridge_trap(ctx);
    if (ctx->ios_guest) return a32_personality()->macho_svc(ctx, NULL);
    uint32_t nr = ctx->regs[7];
    ctx->syscalls++;
    a32_audio_thread_checkpoint();
    int period = a32_audio_thread_syscall(nr, ctx->regs[0]);
    if (period == 1) make_audio_memory_resident(ctx);
    if (period == 2 && a32_sys_engine_mode() == 0)
        (void)a32_jit_translate_successors(ctx, A32_RT_SUCCESSORS_NS);
    if (ctx->trace)
        fprintf(stderr, "[tarvo] syscall nr=%u (0x%x) args=(0x%x, 0x%x, 0x%x, 0x%x)\n", nr, nr,
                ctx->regs[0], ctx->regs[1], ctx->regs[2], ctx->regs[3]);
    if (nr == 1 || nr == 248) {
        sys_exit(ctx, nr);
        return 0;
    }
    ctx->exit_reason = A32_EXIT_SVC;
    if (!(nr <= 439 && stage1(ctx, nr))) a32_sys_dispatch_sig_time(ctx);
    a32_dircache_syscall_done(answered_missing(nr, ctx->regs[0]));
    if ((ctx->exit_reason != A32_EXIT_BRANCH || nr == 119 || nr == 173) &&
        a32_ctx_has_deliverable_signal(ctx))
        a32_signals_check_pending(ctx);
    return 0;
}

/* ---- stage 4: path calls, descriptors, ARM private calls, refusals ------------------ */

static int refused_enosys(uint32_t nr) {
    switch (nr) {
    case 43: case 250: case 251: case 252: case 317: case 318: case 346: case 350: case 351:
    case 353: case 354: case 356: case 357: case 410: case 411:
    case 337: case 340: case 342: case 352: case 360: case 375: case 383: case 385: case 391:
    case 398:
        return 1;
    default: return nr >= 226 && nr <= 237;
    }
}

int a32_sys_dispatch_fs_arm(a32_guest_ctx *ctx) {
    uint32_t nr = ctx->regs[7];
    uint32_t *r = ctx->regs;
    switch (nr) {
    case 0: r[0] = 0; return 0;
    case A32_NR_ARM_BREAKPOINT:
        if (ctx->gdb_attached) {
            a32_gdb_handle_stop(ctx, 5);
            return 0;
        }
        fprintf(stderr, "tarvo: ARM breakpoint syscall executed at pc=0x%08x\n", r[15]);
        a32_sys_exit_process(ctx, 133);
        return 0;
    case A32_NR_ARM_CACHEFLUSH:
        ctx->icache_flushes++;
        a32_jit_invalidate_range(ctx, r[0], r[1]);
        r[0] = 0;
        return 0;
    case A32_NR_ARM_SET_TLS: ctx->tls = r[0]; r[0] = 0; return 0;
    case A32_NR_ARM_GET_TLS: r[0] = ctx->tls; return 0;
    case 183: r[0] = (uint32_t)a32_sys_getcwd(ctx, r[0], r[1]); return 0;
    default: break;
    }
    if (nr < 0xf0000u && refused_enosys(nr)) {
        r[0] = (uint32_t)-38;
        return 0;
    }
    int handled = 0;
    int32_t v = a32_sys_file_call(ctx, nr, &handled);
    if (!handled) v = a32_sys_proc_call(ctx, nr, &handled);
    if (handled) {
        if (v != A32_KEEP_R0) r[0] = (uint32_t)v;
        return 0;
    }
    a32_diag_printf("tarvo: unimplemented ARM EABI syscall %u (0x%x) at pc=0x%08x\n", nr, nr, r[15]);
    r[0] = (uint32_t)-38;
    return 0;
}
