/* Dispatch of the synthetic libSystem's trapping stubs (svc 0x81, index in r12): the
 * process end with its exit handlers, number conversion and the division helpers. */
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "a32_personalities.h"
#include "a32_runtime_api.h"
#include "a32_ios.h"
#include "ios_libsys.h"
#include "ios_svc.h"
#include "ios_synth.h"

#define IOS_CPSR_T (1u << 5)
#define IOS_EXIT_HANDLERS 64u
#define IOS_STUB_NEXT_EXIT 251u
#define IOS_STUB_ABORT_LANDING 250u

enum {
    STUB_BINDER = 0, STUB_BINDER2 = 1, STUB_STACK_CHK = 2, STUB_ERROR = 3, STUB_ASSERT = 4, STUB_EXIT = 5,
    STUB_ABORT = 6, STUB__EXIT = 7, STUB_ATEXIT = 8, STUB_CXA_ATEXIT = 9, STUB_STRTOL = 36, STUB_STRTOUL = 37,
};

typedef struct ios_exit_handler {
    uint32_t fn, arg, kind;
} ios_exit_handler;

static pthread_mutex_t g_ax_mu = PTHREAD_MUTEX_INITIALIZER;
static ios_exit_handler g_ax_ents[IOS_EXIT_HANDLERS];
static uint32_t g_ax_count, g_ax_next, g_ax_status;
static int g_ax_exiting;
static uint32_t g_ax_saved[16], g_ax_cpsr;
static void (*g_exit_override)(int);

static pthread_mutex_t g_scratch_mu = PTHREAD_MUTEX_INITIALIZER;

void a32_ios_stubs_locks(int op) {
    ios_lock_op(&g_ax_mu, op);
    ios_lock_op(&g_scratch_mu, op);
}

void a32_ios_test_set_exit(void (*end)(int)) {
    pthread_mutex_lock(&g_ax_mu);
    g_exit_override = end;
    g_ax_count = g_ax_next = g_ax_status = 0;
    g_ax_exiting = 0;
    pthread_mutex_unlock(&g_ax_mu);
}

static void ios_end_process(int status) {
    fflush(NULL);
    if (g_exit_override) {
        g_exit_override(status);
        return;
    }
    _exit(status);
}

void a32_ios_exit_teardown(a32_guest_ctx *ctx, int status) {
    a32_exit_save_cache(ctx);
    print_stats_if_enabled(ctx);
    ios_end_process(status & 0xff);
}

/* Called with the exit lock held. */
static void ax_call_next(a32_guest_ctx *ctx) {
    if (g_ax_next == 0) {
        uint32_t status = g_ax_status;
        pthread_mutex_unlock(&g_ax_mu);
        a32_ios_exit_teardown(ctx, (int)status);
        pthread_mutex_lock(&g_ax_mu);
        return;
    }
    const ios_exit_handler *h = &g_ax_ents[--g_ax_next];
    memcpy(ctx->regs, g_ax_saved, sizeof g_ax_saved);
    ctx->cpsr = (g_ax_cpsr & ~IOS_CPSR_T) | ((h->fn & 1u) ? IOS_CPSR_T : 0);
    ctx->regs[0] = h->arg;
    ctx->regs[14] = A32_IOS_STUB_ADDR(IOS_STUB_NEXT_EXIT);
    ctx->regs[15] = h->fn & ((h->fn & 1u) ? ~1u : ~3u);
    ctx->exit_reason = A32_EXIT_BRANCH;
}

static int ios_exit_stub(a32_guest_ctx *ctx, uint32_t index) {
    /* every stub call passes here: the exit lock only for the exit entries */
    if (index != STUB_ATEXIT && index != STUB_CXA_ATEXIT && index != STUB_EXIT && index != IOS_STUB_NEXT_EXIT)
        return 0;
    pthread_mutex_lock(&g_ax_mu);
    int handled = 1;
    switch (index) {
    case STUB_ATEXIT:
    case STUB_CXA_ATEXIT:
        if (g_ax_count >= IOS_EXIT_HANDLERS) {
            ctx->regs[0] = (uint32_t)-1;
        } else {
            g_ax_ents[g_ax_count++] = (ios_exit_handler){ctx->regs[0], index == STUB_ATEXIT ? 0 : ctx->regs[1],
                                                         index == STUB_ATEXIT ? 0u : 1u};
            ctx->regs[0] = 0;
        }
        break;
    case STUB_EXIT:
        if (g_ax_exiting) {
            pthread_mutex_unlock(&g_ax_mu);
            a32_ios_exit_teardown(ctx, (int)ctx->regs[0]);
            return 1;
        }
        g_ax_exiting = 1;
        g_ax_status = ctx->regs[0];
        memcpy(g_ax_saved, ctx->regs, sizeof g_ax_saved);
        g_ax_cpsr = ctx->cpsr;
        g_ax_next = g_ax_count;
        ax_call_next(ctx);
        break;
    case IOS_STUB_NEXT_EXIT:
        if (!g_ax_exiting) {
            handled = 0;
            break;
        }
        memcpy(ctx->regs, g_ax_saved, sizeof g_ax_saved);
        ctx->cpsr = g_ax_cpsr;
        ax_call_next(ctx);
        break;
    default: handled = 0; break;
    }
    pthread_mutex_unlock(&g_ax_mu);
    return handled;
}

/* ---- guest strings and errno -------------------------------------------------------------- */

/* One page's part of a guest string: copies up to keep bytes and finds the NUL, under a
 * guard (the page may go away under the search). */
typedef struct gstr_chunk {
    const char *src;
    size_t n;
    char *dst;
    size_t keep;
    const char *nul;
} gstr_chunk;

static void gstr_chunk_scan(void *p) {
    gstr_chunk *c = p;
    c->nul = memchr(c->src, 0, c->n);
    size_t k = c->nul ? (size_t)(c->nul - c->src) : c->n;
    if (k > c->keep) k = c->keep;
    if (k) memcpy(c->dst, c->src, k);
}

long ios_gstr_read(a32_guest_ctx *ctx, uint32_t addr, char *dst, size_t cap) {
    if (addr == 0) return -1;
    uint64_t a = addr;
    size_t kept = 0;
    for (int page = 0; page < 16 && a < UINT64_C(0x100000000); page++) {
        uint32_t chunk = (uint32_t)(0x1000u - (a & 0xfffu));
        if (!a32_guest_range_ok(ctx, (uint32_t)a, chunk, A32_ACCESS_READ)) return -1;
        gstr_chunk c = {a32_guest_hva(ctx, (uint32_t)a), chunk, dst ? dst + kept : NULL, 0, NULL};
        if (dst && cap > kept + 1) c.keep = cap - 1 - kept;
        if (a32_guest_guarded(ctx, gstr_chunk_scan, &c) != 0) return -1;
        size_t got = c.nul ? (size_t)(c.nul - c.src) : chunk;
        kept += got < c.keep ? got : c.keep;
        if (c.nul) {
            if (dst && cap) dst[kept] = 0;
            return (long)(a - addr) + (long)got;
        }
        a += chunk;
    }
    return -1;
}

long ios_gstr(a32_guest_ctx *ctx, uint32_t addr) { return ios_gstr_read(ctx, addr, NULL, 0); }

char *ios_gstr_dup(a32_guest_ctx *ctx, uint32_t addr, size_t max, char *local, size_t local_size, size_t *len) {
    long n = ios_gstr_read(ctx, addr, local, local_size);
    if (n < 0) return NULL;
    size_t want = (size_t)n < max ? (size_t)n : max;
    char *c = local;
    if (want >= local_size) {
        c = malloc(want + 1);
        if (!c) return NULL;
        /* read again into room for it: the string may have changed meanwhile, it is taken
         * as it is now */
        long again = ios_gstr_read(ctx, addr, c, want + 1);
        if (again < 0) {
            free(c);
            return NULL;
        }
        if ((size_t)again < want) want = (size_t)again;
    }
    c[want] = 0;
    *len = want;
    return c;
}

void ios_set_errno(a32_guest_ctx *ctx, int err) {
    a32_ios_proc *proc = a32_ios_proc_of(ctx);
    uint32_t at = proc ? proc->errno_addr : 0;
    if (err <= 0) err = 22;
    if (at) guest_write32(ctx, at, (uint32_t)err);
}

void ios_serr(a32_guest_ctx *ctx, int err) {
    ios_set_errno(ctx, err);
    ctx->regs[0] = (uint32_t)-1;
}

uint32_t ios_sld(a32_guest_ctx *ctx, uint32_t offset) {
    uint64_t a = (uint64_t)ctx->regs[13] + offset;
    uint32_t v = 0;
    if (a > 0xfffffffcu || !guest_read(ctx, (uint32_t)a, &v, 4)) v = 0;
    return v;
}

static uint32_t g_scratch;

uint32_t g_scratch_va(a32_guest_ctx *ctx) {
    pthread_mutex_lock(&g_scratch_mu);
    if (!g_scratch) {
        uint32_t a = a32_vm_mmap2(ctx, 0, 0x1000, 3, 0x22, -1, 0);
        if (!a32_is_err(a)) g_scratch = a;
    }
    uint32_t v = g_scratch;
    pthread_mutex_unlock(&g_scratch_mu);
    return v;
}

void ios_enter_guest(a32_guest_ctx *ctx, uint32_t target, uint32_t lr) {
    ctx->regs[14] = lr;
    ctx->cpsr = (ctx->cpsr & ~IOS_CPSR_T) | ((target & 1u) ? IOS_CPSR_T : 0);
    ctx->regs[15] = target & ((target & 1u) ? ~1u : ~3u);
    ctx->it_state = 0;
    ctx->exit_reason = A32_EXIT_BRANCH;
}

static void ios_strtol(a32_guest_ctx *ctx, int is_unsigned) {
    uint32_t *r = ctx->regs;
    uint32_t s = r[0], endp = r[1];
    int base = (int)r[2];
    if (endp && !a32_guest_range_ok(ctx, endp, 4, A32_ACCESS_WRITE)) {
        ios_set_errno(ctx, 22);
        r[0] = (uint32_t)-1;
        return;
    }
    char local[256];
    size_t len = 0;
    char *text = ios_gstr_dup(ctx, s, SIZE_MAX, local, sizeof local, &len);
    if (!text) {
        if (endp) guest_write32(ctx, endp, s);
        r[0] = 0;
        return;
    }
    int saved = errno;
    errno = 0;
    char *end = NULL;
    uint32_t result;
    if (!is_unsigned) {
        long long v = strtoll(text, &end, base);
        int range = errno == ERANGE;
        if (!range && v >= INT32_MIN && v <= INT32_MAX) {
            result = (uint32_t)(int32_t)v;
        } else {
            result = v < 0 ? 0x80000000u : 0x7fffffffu;
            ios_set_errno(ctx, 34);
        }
    } else {
        unsigned long long v = strtoull(text, &end, base);
        int range = errno == ERANGE;
        const char *t = text;
        while (*t == ' ' || *t == '\t' || *t == '\n' || *t == '\r' || *t == '\v' || *t == '\f') t++;
        if (!range && (v <= UINT32_MAX || *t == '-')) {
            result = (uint32_t)v;
        } else {
            result = 0xffffffffu;
            ios_set_errno(ctx, 34);
        }
    }
    errno = saved;
    if (endp) guest_write32(ctx, endp, s + (uint32_t)(end - text));
    if (text != local) free(text);
    r[0] = result;
}

/* ---- division helpers ----------------------------------------------------------------- */

static void ios_divide(a32_guest_ctx *ctx, uint32_t index) {
    uint32_t *r = ctx->regs;
    int64_t sa = (int64_t)((uint64_t)r[1] << 32 | r[0]), sb = (int64_t)((uint64_t)r[3] << 32 | r[2]);
    uint64_t ua = (uint64_t)sa, ub = (uint64_t)sb, q64 = 0;
    int32_t a32 = (int32_t)r[0], b32 = (int32_t)r[1];
    uint32_t q = 0, rem = 0;
    switch (index - A32_IOS_STUB_HELPERS) {
    case 0: q64 = sb == 0 ? 0 : (sa == INT64_MIN && sb == -1) ? (uint64_t)INT64_MIN : (uint64_t)(sa / sb); break;
    case 1: q64 = ub == 0 ? 0 : ua / ub; break;
    case 2: q64 = (sb == 0 || (sa == INT64_MIN && sb == -1)) ? 0 : (uint64_t)(sa % sb); break;
    case 3: q64 = ub == 0 ? 0 : ua % ub; break;
    case 4: q = b32 == 0 ? 0 : (a32 == INT32_MIN && b32 == -1) ? 0x80000000u : (uint32_t)(a32 / b32); break;
    case 5: q = r[1] == 0 ? 0 : r[0] / r[1]; break;
    case 6: q = (b32 == 0 || (a32 == INT32_MIN && b32 == -1)) ? 0 : (uint32_t)(a32 % b32); break;
    case 7: q = r[1] == 0 ? 0 : r[0] % r[1]; break;
    case 8:
        if (b32 == 0) q = 0, rem = r[0];
        else if (a32 == INT32_MIN && b32 == -1) q = 0x80000000u, rem = 0;
        else q = (uint32_t)(a32 / b32), rem = (uint32_t)(a32 % b32);
        break;
    default:
        if (r[1] == 0) q = 0, rem = r[0];
        else q = r[0] / r[1], rem = r[0] % r[1];
        break;
    }
    if (index - A32_IOS_STUB_HELPERS < 4) {
        r[0] = (uint32_t)q64;
        r[1] = (uint32_t)(q64 >> 32);
        return;
    }
    if (index - A32_IOS_STUB_HELPERS >= 8 && r[2] != 0) guest_write32(ctx, r[2], rem);
    r[0] = q;
}

int a32_ios_handle_stub_ext(a32_guest_ctx *ctx, uint32_t index, int *handled) {
    *handled = 1;
    if (index == STUB__EXIT) {
        a32_ios_exit_teardown(ctx, (int)ctx->regs[0]);
        return 0;
    }
    if (index == STUB_STRTOL || index == STUB_STRTOUL) {
        ios_strtol(ctx, index == STUB_STRTOUL);
        return 0;
    }
    if (index >= A32_IOS_STUB_HELPERS && index < A32_IOS_STUB_HELPERS + 10) {
        ios_divide(ctx, index);
        return 0;
    }
    *handled = ios_exit_stub(ctx, index);
    return 0;
}

int a32_ios_handle_stub_svc(a32_guest_ctx *ctx) {
    uint32_t index = ctx->regs[12];
    int handled = 0;
    a32_ios_handle_stub_ext(ctx, index, &handled);
    if (handled) return 0;
    switch (index) {
    case STUB_BINDER:
    case STUB_BINDER2: ctx->regs[0] = 0; break;
    case STUB_STACK_CHK:
    case STUB_ASSERT: ios_end_process(134); break;
    case STUB_ERROR: {
        a32_ios_proc *proc = a32_ios_proc_of(ctx);
        ctx->regs[0] = proc ? proc->errno_addr : 0;
        break;
    }
    case STUB_ABORT:
        /* SIGABRT's default action would end the process at once: the teardown (the cache,
         * the statistics) comes first, and the end is the one 250 makes */
        if (a32_ios_signal_is_default(6)) {
            a32_ios_exit_teardown(ctx, 134);
            break;
        }
        /* SIGABRT on this thread: a handler runs first and, when it returns, lands in 250 */
        ctx->exit_reason = 0;
        ctx->regs[15] = A32_IOS_STUB_ADDR(IOS_STUB_ABORT_LANDING) & ~1u;
        ctx->cpsr |= IOS_CPSR_T;
        ctx->it_state = 0;
        (void)a32_ios_sys_pthread_kill(ctx, 0, 6);
        a32_ios_signals_check_pending(ctx);
        if (ctx->exit_reason == A32_EXIT_BRANCH) break;
        a32_ios_exit_teardown(ctx, 134);
        break;
    case IOS_STUB_ABORT_LANDING: a32_ios_exit_teardown(ctx, 134); break;
    default:
        /* heap, strings and sorting; stdio, formatted output and POSIX; threads and their
         * objects; an unassigned index leaves the registers unchanged */
        if (!ios_stub_heap_strings(ctx, index) && !ios_stub_stdio_posix(ctx, index)) (void)a32_ios_stub_pthread(ctx, index);
        break;
    }
    return 0;
}
