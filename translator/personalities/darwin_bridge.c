/* The darwin-host bridge: the start, the boot exchange and its memory map, replies and
 * their actions, guest threads made by a reply, the SVC entry of the general system call
 * path, and the signal hooks the host signal handler calls. */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "a32_personalities.h"
#include "a32_runtime_api.h"
#include "darwin_internal.h"
#include "platform/a32_darwin_device.h"

a32_darwin_handler g_fn;
void *g_opaque;
uint8_t g_use_dbt;

#define PAGE 0x1000u
#define FOUR_GIB (UINT64_C(1) << 32)

long darwin_call_trap(a32_darwin_handler fn, void *opaque, unsigned long command, void *block) {
    if (fn) return fn(opaque, command, block);
    return a32_darwin_device_call(command, block);
}

/* [start rounded down, start + length rounded up), the end 0xffffffff at 4 GiB; 0 when
 * empty. */
static int page_range(uint32_t start, uint32_t length, uint32_t *lo, uint32_t *hi) {
    uint64_t a = start & ~(uint64_t)(PAGE - 1u);
    uint64_t b = ((uint64_t)start + length + PAGE - 1u) & ~(uint64_t)(PAGE - 1u);
    if (b >= FOUR_GIB) b = 0xffffffffu;
    if (b <= a) return 0;
    *lo = (uint32_t)a;
    *hi = (uint32_t)b;
    return 1;
}

int darwin_range_covered(a32_guest_ctx *ctx, uint32_t start, uint64_t end) {
    uint64_t at = start;
    uint64_t n = ctx->region_count < A32_MAX_REGIONS ? ctx->region_count : A32_MAX_REGIONS;
    while (at < end) {
        uint64_t next = at;
        for (uint64_t i = 0; i < n; i++) {
            const a32_region *r = &ctx->regions[i];
            if (r->start <= at && at < r->end && r->end > next) next = r->end;
        }
        if (next == at) return 0;
        at = next;
    }
    return 1;
}

/* Anonymous memory at the range's place in the window (the host may have put its own
 * there already: "already exists" is accepted), the region, and its protection. */
static int register_range(a32_guest_ctx *ctx, uint32_t start, uint32_t end, uint32_t prot, const char *name) {
    int rc = a32_guest_map_anon(ctx, start, (uint64_t)end - start, 0);
    if (rc != 0 && rc != -EEXIST) return -1;
    prot &= 7u;
    if (a32_vm_record_region(ctx, start, end, prot, 0, name) != 0) return -1;
    if (a32_guest_note_pages(start, end, prot) != 0) return -1;
    if (a32_guest_protect_pages(ctx, start, (uint64_t)end - start, prot) != 0) return -1;
    return 0;
}

/* ---- boot ---------------------------------------------------------------------------- */

static void build_boot(const a32_guest_ctx *ctx, uint8_t *blk, a32_darwin_vmap_entry *map, uint32_t capacity) {
    memset(blk, 0, A32_DARWIN_BLOCK_BYTES);
    memset(map, 0, (size_t)capacity * sizeof *map);
    a32_darwin_put32(blk, A32_DBOOT_VERSION, 1);
    a32_darwin_put32(blk, A32_DBOOT_WORD2, 2);
    a32_darwin_put64(blk, A32_DBOOT_WINDOW, ctx->window_base);
    a32_darwin_put64(blk, A32_DBOOT_VMAP, (uint64_t)(uintptr_t)map);
    a32_darwin_put32(blk, A32_DBOOT_CAPACITY, capacity);
}

static int boot_reply_ok(long rc, const uint8_t *blk) {
    return rc == 0 && a32_darwin_get32(blk, A32_DBOOT_VERSION) == 1 && a32_darwin_get32(blk, A32_DBOOT_SP) != 0;
}

static int map_entries(a32_guest_ctx *ctx, const a32_darwin_vmap_entry *map, uint32_t count) {
    for (uint32_t i = 0; i < count; i++) {
        uint32_t lo, hi;
        if (map[i].length == 0 || !page_range(map[i].start, map[i].length, &lo, &hi)) continue;
        if (register_range(ctx, lo, hi, map[i].prot & 7u, "darwin-boot") != 0) return -1;
    }
    return 0;
}

static int map_commpage(a32_guest_ctx *ctx, uint32_t addr, uint32_t len) {
    uint32_t lo, hi;
    if (!addr || !len || !page_range(addr, len, &lo, &hi)) return 0;
    a32_vm_sync_ctx(ctx);
    if (darwin_range_covered(ctx, lo, hi)) return 0;
    return register_range(ctx, lo, hi, A32_PROT_READ | A32_PROT_EXEC, "darwin-commpage");
}

int darwin_do_boot(a32_guest_ctx *ctx, a32_darwin_handler fn, void *opaque) {
    uint8_t blk[A32_DARWIN_BLOCK_BYTES];
    a32_darwin_vmap_entry inline_map[A32_DARWIN_VMAP_INLINE];
    build_boot(ctx, blk, inline_map, A32_DARWIN_VMAP_INLINE);
    if (!boot_reply_ok(darwin_call_trap(fn, opaque, A32H_DARWIN_BOOT, blk), blk)) {
        a32_diag_printf("tarvo: A32H_DARWIN_BOOT failed\n");
        return -1;
    }
    a32_darwin_vmap_entry *map = inline_map;
    uint32_t count = a32_darwin_get32(blk, A32_DBOOT_COUNT);
    if (count > A32_DARWIN_VMAP_INLINE) {
        /* an outside count: bounded before it sizes anything */
        map = count <= A32_DARWIN_VMAP_MAX ? calloc(count, sizeof *map) : NULL;
        if (!map) {
            a32_diag_printf("tarvo: A32H_DARWIN_BOOT vmap alloc failed\n");
            return -1;
        }
        uint32_t first = count;
        build_boot(ctx, blk, map, first);
        if (!boot_reply_ok(darwin_call_trap(fn, opaque, A32H_DARWIN_BOOT, blk), blk) ||
            a32_darwin_get32(blk, A32_DBOOT_COUNT) > first) {
            a32_diag_printf("tarvo: A32H_DARWIN_BOOT retry failed\n");
            free(map);
            return -1;
        }
        count = a32_darwin_get32(blk, A32_DBOOT_COUNT);
    }
    int rc = map_entries(ctx, map, count);
    if (rc == 0)
        rc = map_commpage(ctx, a32_darwin_get32(blk, A32_DBOOT_COMMPAGE), a32_darwin_get32(blk, A32_DBOOT_COMMPAGE_LEN));
    if (map != inline_map) free(map);
    if (rc != 0) return -1;

    uint32_t entry = a32_darwin_get32(blk, A32_DBOOT_ENTRY);
    uint32_t cpsr = a32_darwin_get32(blk, A32_DBOOT_CPSR);
    ctx->bridge_data = a32_darwin_get64(blk, A32_DBOOT_CACHE_ID);
    ctx->bridge_thread = a32_darwin_get32(blk, A32_DBOOT_THREAD);
    ctx->ios_guest = 1;
    ctx->darwin_bridge = 1;
    ctx->regs[15] = entry & ~1u;
    ctx->entry = entry & ~1u;
    ctx->cpsr = (cpsr & 0xf0000000u) | (((entry & 1u) || (cpsr & 0x20u)) ? 0x20u : 0u);
    ctx->it_state = 0;
    ctx->regs[13] = a32_darwin_get32(blk, A32_DBOOT_SP);
    ctx->regs[0] = a32_darwin_get32(blk, A32_DBOOT_R0);
    return 0;
}

/* ---- replies ---------------------------------------------------------------------------- */

static void *worker_main(void *arg);

static int start_thread(a32_guest_ctx *ctx, const uint8_t *blk) {
    a32_vm_sync_ctx(ctx);
    a32_guest_ctx *t = malloc(sizeof *t);
    if (!t) return -1;
    memcpy(t, ctx, sizeof *t);
    t->sig_pending = 0;
    t->it_state = 0;
    t->exit_reason = 0;
    t->fault_addr = 0;
    t->bridge_fault_valid = 0;
    t->bridge_fault_wnr = 0;
    t->bridge_fault_mapped = 0;
    t->fpscr = 0;
    t->ras_top = 0;
    memset(t->ras, 0, sizeof t->ras);
    memset(t->ibtc, 0, sizeof t->ibtc);
    t->engine_block = NULL;
    t->excl_host = 0;
    t->excl_value = 0;
    t->excl_size = 0;
    t->ll_valid = 0;
    t->frame_entered = 0;
    uint32_t pc = a32_darwin_get32(blk, A32_DTRAP_NEW_PC);
    t->regs[15] = pc & ~1u;
    t->cpsr = (t->cpsr & ~0x20u) | ((pc & 1u) ? 0x20u : 0u);
    t->regs[13] = a32_darwin_get32(blk, A32_DTRAP_NEW_SP);
    t->regs[0] = a32_darwin_get32(blk, A32_DTRAP_NEW_R0);
    t->regs[14] = 0;
    t->tls = a32_darwin_get32(blk, A32_DTRAP_NEW_TLS);
    t->bridge_thread = a32_darwin_get32(blk, A32_DTRAP_NEW_THREAD);
    t->host_pid = 0;
    t->bridge_worker = 1;
    if (a32_engine_init(t) != 0) {
        free(t);
        return -1;
    }
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t th;
    int e = pthread_create(&th, &attr, worker_main, t);
    pthread_attr_destroy(&attr);
    if (e != 0) {
        free(t);
        return -1;
    }
    return 0;
}

static int apply_protection(a32_guest_ctx *ctx, uint32_t start, uint32_t len, uint32_t prot) {
    uint32_t lo, hi;
    if (!page_range(start, len, &lo, &hi)) return 0;
    prot &= 7u;
    if (prot) {
        a32_vm_sync_ctx(ctx);
        if (darwin_range_covered(ctx, lo, hi)) {
            if (a32_vm_mprotect(ctx, lo, hi - lo, prot) != 0) return -1;
        } else if (register_range(ctx, lo, hi, prot, "darwin-prot") != 0) {
            return -1;
        }
        if (a32_guest_note_pages(lo, hi, prot) != 0) return -1;
    } else {
        if (a32_vm_munmap(ctx, lo, hi - lo) != 0) return -1;
        a32_guest_note_unmapped(lo, hi);
    }
    a32_engine_invalidate(ctx, lo, hi);
    return 0;
}

int darwin_apply_reply(a32_guest_ctx *ctx, const uint8_t *blk, const uint8_t *cpu) {
    a32_darwin_apply_cpu(ctx, cpu);
    uint32_t flags = a32_darwin_get32(blk, A32_DTRAP_FLAGS);
    uint32_t inv_len = a32_darwin_get32(blk, A32_DTRAP_INV_LEN);
    if ((flags & A32_DARWIN_ACT_INVALIDATE) && inv_len) {
        uint32_t start = a32_darwin_get32(blk, A32_DTRAP_INV_START);
        uint64_t end = (uint64_t)start + inv_len;
        if (end > FOUR_GIB) end = FOUR_GIB;
        a32_vm32_copyout_invalidate_exec(ctx, start, end - start);
        uint64_t to = (end + PAGE - 1u) & ~(uint64_t)(PAGE - 1u);
        a32_engine_invalidate(ctx, start & ~3u, to >= FOUR_GIB ? 0xffffffffu : (uint32_t)to);
    }
    uint32_t prot_len = a32_darwin_get32(blk, A32_DTRAP_PROT_LEN);
    if ((flags & A32_DARWIN_ACT_PROTECT) && prot_len &&
        apply_protection(ctx, a32_darwin_get32(blk, A32_DTRAP_PROT_START), prot_len,
                         a32_darwin_get32(blk, A32_DTRAP_PROT)) != 0)
        return DARWIN_FAILED;
    if (flags & A32_DARWIN_ACT_THREAD_EXIT) return DARWIN_THREAD_END;
    if ((flags & A32_DARWIN_ACT_NEW_THREAD) && start_thread(ctx, blk) != 0) return DARWIN_FAILED;
    return (flags & A32_DARWIN_ACT_EXIT) ? DARWIN_PROCESS_END : DARWIN_GO_ON;
}

void darwin_finish_process(a32_guest_ctx *ctx) {
    if (ctx->stats) a32_print_stats(ctx);
    a32_exit_save_cache(ctx);
}

int darwin_exchange(a32_guest_ctx *ctx, uint32_t kind, int worker, int *status) {
    uint8_t blk[A32_DARWIN_BLOCK_BYTES];
    uint8_t cpu[A32_DARWIN_CPU_BYTES];
    if (darwin_send_trap(ctx, kind, blk, cpu) != 0) return DARWIN_CALL_FAILED;
    int r = darwin_apply_reply(ctx, blk, cpu);
    if (r < 0) return DARWIN_FAILED;
    if (r == DARWIN_GO_ON) return r;
    *status = (int)a32_darwin_get32(blk, A32_DTRAP_STATUS);
    if (r == DARWIN_THREAD_END) {
        darwin_send_thread_exit(ctx);
        return r;
    }
    if (worker) {
        /* a worker ends the whole process at once */
        darwin_finish_process(ctx);
        fflush(stderr);
        _exit(*status & 0xff);
    }
    return r;
}

/* ---- the SVC entry of the general system call path ---------------------------------------- */

int a32_darwin_trap_once(a32_guest_ctx *ctx) {
    if (!ctx || ctx->exit_reason != A32_EXIT_SVC) return -1;
    uint8_t blk[A32_DARWIN_BLOCK_BYTES];
    uint8_t cpu[A32_DARWIN_CPU_BYTES];
    if (darwin_send_trap(ctx, A32_DARWIN_TRAP_SVC, blk, cpu) != 0) return -1;
    int r = darwin_apply_reply(ctx, blk, cpu);
    if (r < 0) return -1;
    if (r == DARWIN_GO_ON) return 0;
    if (r == DARWIN_THREAD_END) {
        darwin_send_thread_exit(ctx);
        if (ctx->bridge_worker) {
            ctx->regs[15] = 0;
            ctx->regs[0] = 0;
            return 0;
        }
    }
    ctx->regs[0] = a32_darwin_get32(blk, A32_DTRAP_STATUS);
    return 1;
}

/* ---- signals ------------------------------------------------------------------------------- */

void a32_darwin_enqueue_signal(a32_guest_ctx *ctx, int sig) {
    if (!ctx || sig < 1 || sig > 64) return;
    __atomic_fetch_or(&ctx->sig_pending, UINT64_C(1) << (sig - 1), __ATOMIC_SEQ_CST);
}

/* By name: the host's numbers are not Darwin's (SIGEMT is absent here, where 7 is SIGBUS). */
uint32_t a32_darwin_sync_exit(a32_guest_ctx *ctx, int sig) {
    (void)ctx;
    if (sig == SIGILL || sig == SIGFPE) return A32_EXIT_UNDEFINED;
    if (sig == SIGTRAP) return A32_EXIT_BKPT;
    return A32_EXIT_FAULT;
}

int a32_darwin_esr_wnr(const void *host_signal_ctx, void *unused) {
    (void)unused;
    if (!host_signal_ctx) return -1;
    return a32_host_fault_was_write(host_signal_ctx);
}

/* ---- start --------------------------------------------------------------------------------- */

static void *worker_main(void *arg) {
    a32_guest_ctx *t = arg;
    t->host_pid = (uint32_t)getpid();
    a32_signals_set_thread_ctx(t);
    (void)darwin_run_loop(t, g_use_dbt, 0, 1);
    a32_signals_set_thread_ctx(NULL);
    free(t);
    return NULL;
}

int a32_run_darwin_ctx_with_handler(a32_guest_ctx *ctx, a32_darwin_handler handler, void *opaque,
                                    int use_translator, int compare) {
    if (!ctx) return 1;
    /* the runtime reaches the bridge (its traps, signals and faults) through the table;
     * an embedding caller comes here without the worker's start-up */
    a32_personalities_install();
    ctx->host_pid = (uint32_t)getpid();
    g_fn = handler;
    g_opaque = opaque;
    g_use_dbt = (uint8_t)(use_translator != 0);
    /* a Darwin guest's window never lies at host address 0 */
    ctx->ios_guest = 1;
    a32_signals_set_thread_ctx(ctx);
    if (a32_signals_init() != 0) return 1;
    if (a32_guest_window_open(ctx) != 0) return 1;
    if (a32_engine_init(ctx) != 0) return 1;
    a32_engine_compare_single_steps();
    if (darwin_do_boot(ctx, handler, opaque) != 0) return 1;
    return darwin_run_loop(ctx, use_translator != 0, compare != 0, 0);
}

__attribute__((visibility("default"))) int a32_run_darwin_with_handler(a32_darwin_handler handler, void *opaque,
                                                                       int use_translator, int compare) {
    static a32_guest_ctx ctx;
    memset(&ctx, 0, sizeof ctx);
    return a32_run_darwin_ctx_with_handler(&ctx, handler, opaque, use_translator, compare);
}

int a32_darwin_boot_and_run(a32_guest_ctx *ctx, int use_translator, int compare) {
    return a32_run_darwin_ctx_with_handler(ctx, NULL, NULL, use_translator, compare);
}
