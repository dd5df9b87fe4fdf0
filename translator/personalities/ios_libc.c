/* The synthetic libSystem's heap (one 1 MiB guest arena, first fit over a free list, then a
 * bump), its string and memory routines, qsort through guest comparison calls, and the
 * pthread mutex, condition and once objects, all run natively over guest memory. Every
 * guest access is checked first and made through the runtime's guarded copies (another
 * guest thread may unmap the memory meanwhile: the access then fails as one that was not
 * allowed); strings are worked on in private copies; every write ends with the
 * invalidation of what it touched. */
#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "a32_runtime_api.h"
#include "ios_libsys.h"
#include "ios_synth.h"

#define ARENA_SIZE 0x100000u
#define MAX_ALLOC 0xfffc0u
#define TAG_USED 0xa110c8edu
#define TAG_FREE 0xf2eef2eeu
#define TAG_ALIGNED 0xa110f00du
#define FREE_WALK 4096u
#define SORT_MAX 0x1000000u
#define STUB_ONCE_END 252u
#define STUB_SORT_STEP 253u
#define CPSR_T (1u << 5)

enum { E_NOMEM = 12, E_INVAL = 22 };

/* ---- guest memory ----------------------------------------------------------------------------- */

static int rd_ok(a32_guest_ctx *ctx, uint32_t a, uint32_t n) { return n == 0 || a32_guest_range_ok(ctx, a, n, A32_ACCESS_READ); }
static int wr_ok(a32_guest_ctx *ctx, uint32_t a, uint32_t n) { return n == 0 || a32_guest_range_ok(ctx, a, n, A32_ACCESS_WRITE); }
/* A word of guest memory the caller checked (a block header inside the arena, an object's
 * signature); 0 when it vanished since (a header or signature word then reads as none). */
static uint32_t rd32(a32_guest_ctx *ctx, uint32_t a) {
    uint32_t v;
    return a32_guest_copyin_checked(ctx, a, &v, 4) ? v : 0;
}
/* Words into a checked range, or into the arena's headers (the arena is the library's). */
static void wr_words(a32_guest_ctx *ctx, uint32_t a, const uint32_t *w, uint32_t n) {
    (void)a32_guest_copyout_checked(ctx, a, w, 4u * n);
}

/* ---- heap ------------------------------------------------------------------------------------- */

static pthread_mutex_t g_heap_mu = PTHREAD_MUTEX_INITIALIZER;
static uint32_t g_arena_va, g_arena_end, g_arena_off, g_arena_free;

void a32_ios_heap_locks(int op) { ios_lock_op(&g_heap_mu, op); }

void a32_ios_heap_reset_for_tests(void) {
    pthread_mutex_lock(&g_heap_mu);
    g_arena_va = g_arena_end = g_arena_off = g_arena_free = 0;
    pthread_mutex_unlock(&g_heap_mu);
}

/* A block's payload address with an accessible header inside the arena. */
static int block_ok(a32_guest_ctx *ctx, uint32_t addr) {
    return g_arena_va && addr >= g_arena_va + 16 && addr <= g_arena_va + g_arena_off &&
           a32_guest_range_ok(ctx, addr - 16, 16, A32_ACCESS_RW);
}

static uint32_t gmalloc_locked(a32_guest_ctx *ctx, uint32_t size) {
    if (size > MAX_ALLOC) return 0;
    if (!g_arena_va) {
        uint32_t a = a32_vm_mmap2(ctx, 0, ARENA_SIZE, 3, 0x22, -1, 0);
        if (a32_is_err(a)) return 0;
        g_arena_va = a;
        g_arena_end = a + ARENA_SIZE;
        g_arena_off = 0;
        g_arena_free = 0;
    }
    uint32_t want = ((size ? size : 1u) + 15u) & 0x1ffff0u;
    uint32_t *link = &g_arena_free, link_addr = 0; /* link_addr: the header word holding *link, 0 for the head */
    uint32_t cur = g_arena_free;
    for (unsigned n = 0; cur && n < FREE_WALK; n++) {
        if (!block_ok(ctx, cur) || rd32(ctx, cur - 12) != TAG_FREE) {
            if (link_addr) {
                uint32_t zero = 0;
                wr_words(ctx, link_addr, &zero, 1);
            } else {
                *link = 0;
            }
            break;
        }
        uint32_t next = rd32(ctx, cur - 8);
        if (rd32(ctx, cur - 16) >= want) {
            if (link_addr) wr_words(ctx, link_addr, &next, 1);
            else *link = next;
            uint32_t h[2] = {TAG_USED, 0};
            wr_words(ctx, cur - 12, h, 2);
            return cur;
        }
        link_addr = cur - 8;
        cur = next;
    }
    if ((uint64_t)g_arena_va + g_arena_off + want + 16 > g_arena_end) return 0;
    uint32_t at = g_arena_va + g_arena_off;
    const uint32_t h[4] = {want, TAG_USED, 0, 0};
    wr_words(ctx, at, h, 4);
    g_arena_off += want + 16;
    return at + 16;
}

static void gfree_locked(a32_guest_ctx *ctx, uint32_t addr) {
    if (!addr || !block_ok(ctx, addr)) return;
    if (rd32(ctx, addr - 16) == TAG_ALIGNED) {
        uint32_t outer = rd32(ctx, addr - 8);
        const uint32_t zero[4] = {0, 0, 0, 0};
        wr_words(ctx, addr - 16, zero, 4);
        addr = outer;
        if (!block_ok(ctx, addr)) return;
    }
    if (rd32(ctx, addr - 12) != TAG_USED) return;
    const uint32_t h[2] = {TAG_FREE, g_arena_free};
    wr_words(ctx, addr - 12, h, 2);
    g_arena_free = addr;
}

uint32_t gmalloc(a32_guest_ctx *ctx, uint32_t size) {
    pthread_mutex_lock(&g_heap_mu);
    uint32_t a = gmalloc_locked(ctx, size);
    pthread_mutex_unlock(&g_heap_mu);
    return a;
}

void gfree(a32_guest_ctx *ctx, uint32_t addr) {
    pthread_mutex_lock(&g_heap_mu);
    gfree_locked(ctx, addr);
    pthread_mutex_unlock(&g_heap_mu);
}

uint32_t grealloc(a32_guest_ctx *ctx, uint32_t addr, uint32_t size) {
    if (addr == 0) return gmalloc(ctx, size);
    if (size == 0) {
        gfree(ctx, addr);
        return 0;
    }
    pthread_mutex_lock(&g_heap_mu);
    uint32_t result = 0;
    if (block_ok(ctx, addr)) {
        uint32_t avail = 0, tag_at = addr;
        int ok = 1;
        if (rd32(ctx, addr - 16) == TAG_ALIGNED) {
            uint32_t outer = rd32(ctx, addr - 8), asked = rd32(ctx, addr - 12);
            ok = block_ok(ctx, outer);
            if (ok) {
                uint64_t end = (uint64_t)outer + rd32(ctx, outer - 16);
                avail = end > addr ? (uint32_t)(end - addr) : 0;
                if (asked && asked < avail) avail = asked;
                tag_at = outer;
            }
        } else {
            avail = rd32(ctx, addr - 16);
        }
        if (ok && rd32(ctx, tag_at - 12) == TAG_USED) {
            result = gmalloc_locked(ctx, size);
            if (result) {
                uint32_t n = avail < size ? avail : size;
                (void)a32_guest_move(ctx, result, addr, n, 0);
                gfree_locked(ctx, addr);
            }
        }
    }
    pthread_mutex_unlock(&g_heap_mu);
    return result;
}

static void stub_posix_memalign(a32_guest_ctx *ctx) {
    uint32_t *r = ctx->regs, out = r[0], align = r[1], size = r[2];
    uint32_t rc = 0;
    if (align < 4 || align > 0x100000u || (align & (align - 1u))) {
        rc = E_INVAL;
    } else if (size > MAX_ALLOC - align) {
        rc = E_NOMEM;
    } else {
        uint32_t block = 0, result = 0;
        if (align <= 16) {
            block = result = gmalloc(ctx, size > 16 ? size : 16);
        } else {
            block = gmalloc(ctx, align + size + 16);
            if (block) {
                result = (block + align + 15u) & (0u - align);
                const uint32_t h[4] = {TAG_ALIGNED, size, block, 0};
                wr_words(ctx, result - 16, h, 4);
            }
        }
        if (!block) {
            rc = E_NOMEM;
        } else if (!wr_ok(ctx, out, 4)) {
            gfree(ctx, result);
            rc = E_INVAL;
        } else {
            wr_words(ctx, out, &result, 1);
        }
    }
    if (rc) ios_set_errno(ctx, (int)rc);
    r[0] = rc;
}

static void stub_heap(a32_guest_ctx *ctx, uint32_t index) {
    uint32_t *r = ctx->regs;
    switch (index) {
    case 10:
        r[0] = gmalloc(ctx, r[0]);
        if (!r[0]) ios_set_errno(ctx, E_NOMEM);
        break;
    case 11: {
        uint64_t total = (uint64_t)r[0] * r[1];
        uint32_t a = total > 0x1000000u ? 0 : gmalloc(ctx, (uint32_t)total);
        if (a && !a32_guest_fill(ctx, a, 0, (uint32_t)total)) {
            gfree(ctx, a); /* the arena went away under the guest's feet */
            a = 0;
        }
        if (!a) {
            ios_set_errno(ctx, E_NOMEM);
        }
        r[0] = a;
        break;
    }
    case 12: {
        uint32_t size = r[1], a = grealloc(ctx, r[0], size);
        if (!a && size) ios_set_errno(ctx, E_NOMEM);
        r[0] = a;
        break;
    }
    case 13: gfree(ctx, r[0]); r[0] = 0; break;
    default: stub_posix_memalign(ctx); break;
    }
}

/* ---- strings and memory ---------------------------------------------------------------------- */

/* A private copy of a valid guest string (see ios_gstr_dup), NULL for an invalid one. */
typedef struct gcopy {
    char local[512];
    char *s;
    size_t len;
} gcopy;

static const char *gc_take(a32_guest_ctx *ctx, gcopy *c, uint32_t a) {
    c->s = ios_gstr_dup(ctx, a, SIZE_MAX, c->local, sizeof c->local, &c->len);
    return c->s;
}
static void gc_drop(gcopy *c) {
    if (c->s && c->s != c->local) free(c->s);
    c->s = NULL;
}

/* The length of C's strncpy source: at most n bytes up to its NUL, all readable; -1 when
 * the bytes before the NUL (or the first n) cannot be read. */
static long src_span(a32_guest_ctx *ctx, uint32_t src, uint32_t n) {
    uint64_t a = src;
    uint32_t done = 0;
    char page[0x1000];
    while (done < n) {
        uint32_t chunk = (uint32_t)(0x1000u - (a & 0xfffu));
        if (chunk > n - done) chunk = n - done;
        if (a + chunk > UINT64_C(0x100000000) || !a32_guest_copyin(ctx, (uint32_t)a, page, chunk)) return -1;
        const char *nul = memchr(page, 0, chunk);
        if (nul) return (long)done + (nul - page);
        done += chunk;
        a += chunk;
    }
    return (long)n;
}

static int copy_guest(a32_guest_ctx *ctx, uint32_t dst, uint32_t src, uint32_t n, int overlap_ok) {
    if (n == 0) return 1;
    int forward = !overlap_ok && !(dst + (uint64_t)n <= src || src + (uint64_t)n <= dst);
    return a32_guest_move(ctx, dst, src, n, forward);
}

static uint32_t find_char(a32_guest_ctx *ctx, uint32_t s, int c, int last) {
    gcopy g;
    if (!gc_take(ctx, &g, s)) return 0;
    const char *p = last ? strrchr(g.s, c) : strchr(g.s, c);
    uint32_t at = p ? s + (uint32_t)(p - g.s) : 0;
    gc_drop(&g);
    return at;
}

static void stub_strmem(a32_guest_ctx *ctx, uint32_t index) {
    uint32_t *r = ctx->regs, a0 = r[0], a1 = r[1], a2 = r[2];
    switch (index) {
    case 15: {
        long n = ios_gstr(ctx, a0);
        r[0] = n < 0 ? 0 : (uint32_t)n;
        break;
    }
    case 16: {
        long n = a1 ? ios_gstr(ctx, a0) : -1;
        r[0] = n < 0 ? 0 : (uint32_t)n < a1 ? (uint32_t)n : a1;
        break;
    }
    case 17: case 18: case 24: {
        gcopy x, y;
        const char *p = gc_take(ctx, &x, a0), *q = p ? gc_take(ctx, &y, a1) : NULL;
        if (index == 24) {
            const char *hit = p && q ? strstr(p, q) : NULL;
            r[0] = hit ? a0 + (uint32_t)(hit - p) : 0;
        } else if (!p || !q) {
            r[0] = (uint32_t)-1;
        } else {
            r[0] = (uint32_t)(index == 17 ? strcmp(p, q) : strncmp(p, q, a2));
        }
        if (p) gc_drop(&x);
        if (q) gc_drop(&y);
        break;
    }
    case 19: case 34: {
        long n = ios_gstr(ctx, a1);
        if (n < 0 || !copy_guest(ctx, a0, a1, (uint32_t)n + 1, 1)) ios_serr(ctx, E_INVAL);
        break;
    }
    case 20: {
        if (a2 == 0) break;
        long n = src_span(ctx, a1, a2);
        if (n < 0 || !wr_ok(ctx, a0, a2) || !a32_guest_move(ctx, a0, a1, (uint32_t)n, 0) ||
            !a32_guest_fill(ctx, a0 + (uint32_t)n, 0, a2 - (uint32_t)n))
            ios_serr(ctx, E_INVAL);
        break;
    }
    case 21: {
        long d = ios_gstr(ctx, a0), s = ios_gstr(ctx, a1);
        if (d < 0 || s < 0 || (uint64_t)a0 + (uint64_t)d + (uint64_t)s + 1 > UINT64_C(0x100000000) ||
            !copy_guest(ctx, a0 + (uint32_t)d, a1, (uint32_t)s + 1, 1))
            ios_serr(ctx, E_INVAL);
        else r[0] = a0;
        break;
    }
    case 22: case 23: r[0] = find_char(ctx, a0, (int)(a1 & 0xffu), index == 23); break;
    case 25: {
        gcopy g;
        uint32_t d = gc_take(ctx, &g, a0) && g.len < MAX_ALLOC ? gmalloc(ctx, (uint32_t)g.len + 1) : 0;
        if (d && !a32_guest_copyout(ctx, d, g.s, g.len + 1)) {
            gfree(ctx, d);
            d = 0;
        }
        if (!d) ios_set_errno(ctx, E_NOMEM);
        gc_drop(&g);
        r[0] = d;
        break;
    }
    case 26: case 27: case 31: case 32:
        if (!copy_guest(ctx, a0, a1, a2, index == 27 || index == 32)) ios_serr(ctx, E_INVAL);
        break;
    case 28: case 33: case 30: {
        uint32_t n = index == 30 ? a1 : a2;
        if (!wr_ok(ctx, a0, n) || !a32_guest_fill(ctx, a0, index == 30 ? 0 : (int)(a1 & 0xffu), n)) {
            ios_serr(ctx, E_INVAL);
            break;
        }
        if (index == 30) r[0] = 0;
        break;
    }
    case 29: {
        int cmp = 0;
        if (a2 == 0) r[0] = 0;
        else if (!a32_guest_compare(ctx, a0, a1, a2, &cmp)) ios_serr(ctx, E_INVAL);
        else r[0] = (uint32_t)cmp;
        break;
    }
    default: { /* 35 atoi */
        gcopy g;
        r[0] = gc_take(ctx, &g, a0) ? (uint32_t)strtol(g.s, NULL, 10) : 0;
        gc_drop(&g);
        break;
    }
    }
}

/* ---- sorting ------------------------------------------------------------------------------------ */

typedef struct sort_state {
    int active;
    uint32_t base, count, size, fn, i, j;
    uint32_t regs[16], cpsr;
    uint8_t *elem;
} sort_state;

static _Thread_local sort_state g_sort;

static void qsort_finish(a32_guest_ctx *ctx, sort_state *s) {
    uint64_t total = (uint64_t)s->count * s->size;
    if (a32_engine_range_has_code(ctx, s->base, (uint32_t)total))
        a32_engine_invalidate(ctx, s->base, (uint32_t)((uint64_t)s->base + total > 0xffffffffu ? 0xffffffffu : s->base + total));
    ctx->regs[0] = 0;
    free(s->elem);
    s->elem = NULL;
    s->active = 0;
}

static void qsort_step(a32_guest_ctx *ctx, sort_state *s) {
    if (s->i >= s->count) {
        qsort_finish(ctx, s);
        return;
    }
    uint32_t g = s->j ? s->j : s->i;
    if (g == 0) {
        s->i++;
        if (s->i == s->count) {
            qsort_finish(ctx, s);
            return;
        }
        g = s->i;
    }
    memcpy(s->regs, ctx->regs, sizeof s->regs);
    s->cpsr = ctx->cpsr;
    s->active = 1;
    s->j = g;
    ctx->regs[0] = s->base + s->size * (g - 1);
    ctx->regs[1] = s->base + s->size * g;
    ios_enter_guest(ctx, s->fn, A32_IOS_STUB_ADDR(STUB_SORT_STEP));
}

static void qsort_compared(a32_guest_ctx *ctx) {
    sort_state *s = &g_sort;
    if (!s->active) return;
    int32_t res = (int32_t)ctx->regs[0];
    memcpy(ctx->regs, s->regs, sizeof s->regs);
    ctx->cpsr = s->cpsr;
    ctx->exit_reason = A32_EXIT_BRANCH;
    uint32_t a = s->base + s->size * (s->j - 1), b = a + s->size;
    if (res > 0 && s->j != 0 && a32_guest_copyin(ctx, a, s->elem, s->size) &&
        a32_guest_move(ctx, a, b, s->size, 0) && a32_guest_copyout(ctx, b, s->elem, s->size)) {
        s->j--;
    } else {
        s->i++;
        s->j = 0;
    }
    qsort_step(ctx, s);
}

static void stub_qsort(a32_guest_ctx *ctx) {
    uint32_t *r = ctx->regs;
    if (r[1] < 2 || r[2] == 0) {
        r[0] = 0;
        return;
    }
    uint64_t total = (uint64_t)r[1] * r[2];
    if (total > SORT_MAX || !a32_guest_range_ok(ctx, r[0], (uint32_t)total, A32_ACCESS_RW)) {
        ios_serr(ctx, E_INVAL);
        return;
    }
    sort_state *s = &g_sort;
    free(s->elem);
    s->elem = malloc(r[2]);
    if (!s->elem) {
        ios_serr(ctx, E_NOMEM);
        return;
    }
    s->base = r[0];
    s->count = r[1];
    s->size = r[2];
    s->fn = r[3];
    s->i = s->j = 0;
    qsort_step(ctx, s);
}

int ios_stub_heap_strings(a32_guest_ctx *ctx, uint32_t index) {
    if (index >= 10 && index <= 14) stub_heap(ctx, index);
    else if (index >= 15 && index <= 35) stub_strmem(ctx, index);
    else if (index == 38) stub_qsort(ctx);
    else if (index == STUB_SORT_STEP) qsort_compared(ctx);
    else return 0;
    return 1;
}

/* ---- mutex, condition and once objects -------------------------------------------------------- */

#define OBJ_SLOTS 64u

typedef struct mx_slot {
    uint8_t in_use, initialised, kind; /* kind: MX_NORMAL, MX_ERRORCHECK or MX_RECURSIVE */
    uint32_t key;
    uint32_t ready; /* atomic: the key while the slot holds a made host mutex, else 0 */
    /* atomic: threads that hold the host mutex (once per lock of a recursive one) or are
     * inside a call on it; while it is not 0 the host mutex is never destroyed or made
     * again, and the slot is not given to another guest mutex */
    uint32_t users;
    pthread_mutex_t mu;
} mx_slot;

typedef struct cv_slot {
    uint8_t in_use, initialised;
    uint32_t key;
    uint32_t waiters; /* atomic */
    pthread_cond_t cv;
} cv_slot;

typedef struct once_slot {
    uint8_t in_use, running, done;
    uint32_t key;
} once_slot;

typedef struct once_frame {
    uint32_t key, cpsr, regs[16];
} once_frame;

static mx_slot g_mx[OBJ_SLOTS];
static pthread_mutex_t g_mx_mu = PTHREAD_MUTEX_INITIALIZER;
static cv_slot g_cv[OBJ_SLOTS];
static pthread_mutex_t g_cv_mu = PTHREAD_MUTEX_INITIALIZER;
static once_slot g_once[OBJ_SLOTS];
static pthread_mutex_t g_once_mu = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_once_cv = PTHREAD_COND_INITIALIZER;
static _Thread_local once_frame g_oc[8];
static _Thread_local mx_slot *t_mx_last;
static _Thread_local unsigned g_oc_depth;

static void mono_cond_init(pthread_cond_t *c) {
    pthread_condattr_t a;
    pthread_condattr_init(&a);
    pthread_condattr_setclock(&a, CLOCK_MONOTONIC);
    pthread_cond_init(c, &a);
    pthread_condattr_destroy(&a);
}

void a32_ios_objects_locks(int op) {
    ios_lock_op(&g_mx_mu, op);
    ios_lock_op(&g_cv_mu, op);
    ios_lock_op(&g_once_mu, op);
    if (op != A32_IOS_LOCKS_RENEW) return;
    pthread_cond_init(&g_once_cv, NULL);
    /* A guest mutex stays as the parent left it (held by a thread the child does not
     * have, as on the real system); the waiters of a guest condition are gone. */
    for (unsigned i = 0; i < OBJ_SLOTS; i++) {
        if (!g_cv[i].initialised) continue;
        mono_cond_init(&g_cv[i].cv);
        __atomic_store_n(&g_cv[i].waiters, 0u, __ATOMIC_RELAXED);
    }
}

/* A host pthread result as the guest's error number (0 stays 0). */
static uint32_t host_rc(int e) { return e == 0 ? 0 : (uint32_t)a32_ios_host_to_darwin_errno(e); }

static int mutex_sig_ok(uint32_t s) { return s == 0 || s == 0x32aaaba7u || s == 0x32aaaba1u || s == 0x32aaaba2u; }

enum { MX_NORMAL, MX_ERRORCHECK, MX_RECURSIVE };

static void host_mutex_make(pthread_mutex_t *m, int kind) {
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    if (kind != MX_NORMAL) pthread_mutexattr_settype(&a, kind == MX_RECURSIVE ? PTHREAD_MUTEX_RECURSIVE : PTHREAD_MUTEX_ERRORCHECK);
    pthread_mutex_init(m, &a);
    pthread_mutexattr_destroy(&a);
}

/* The slot of the guest mutex at addr, made on first use; NULL when the address or the
 * signature is bad or the table is full. With use, the caller is counted among the slot's
 * users (it drops the count with mx_unuse when its call is over and it does not hold the
 * mutex). */
static mx_slot *mx_lazy(a32_guest_ctx *ctx, uint32_t addr, int want_recursive, int use) {
    if (!addr || !rd_ok(ctx, addr, 4)) return NULL;
    uint32_t sig = rd32(ctx, addr);
    if (!mutex_sig_ok(sig)) return NULL;
    /* the error-checking signature gets a host mutex that checks too, so that relocking
     * and foreign unlocks report their errors */
    int kind = sig == 0x32aaaba2u || want_recursive ? MX_RECURSIVE : sig == 0x32aaaba1u ? MX_ERRORCHECK : MX_NORMAL;
    /* a lock and its unlock find the slot again without the table: counted first, then
     * checked (a remake clears ready before it looks at the count) */
    mx_slot *last = t_mx_last;
    if (last) {
        if (use) __atomic_fetch_add(&last->users, 1, __ATOMIC_SEQ_CST);
        if (__atomic_load_n(&last->ready, __ATOMIC_SEQ_CST) == addr &&
            __atomic_load_n(&last->kind, __ATOMIC_RELAXED) >= kind)
            return last;
        if (use) __atomic_fetch_sub(&last->users, 1, __ATOMIC_SEQ_CST);
    }
    pthread_mutex_lock(&g_mx_mu);
    mx_slot *s = NULL, *free_slot = NULL;
    for (unsigned i = 0; i < OBJ_SLOTS && !s; i++) {
        if (g_mx[i].in_use && g_mx[i].key == addr) s = &g_mx[i];
        else if (!g_mx[i].in_use && !free_slot && __atomic_load_n(&g_mx[i].users, __ATOMIC_SEQ_CST) == 0)
            free_slot = &g_mx[i];
    }
    int fresh = 0;
    if (!s && free_slot) {
        s = free_slot;
        s->in_use = 1;
        s->key = addr;
        fresh = 1;
    }
    if (s) {
        if (s->initialised && (kind > s->kind || (fresh && s->kind != kind))) {
            /* made again with the kind asked for, unless someone holds or waits for it */
            __atomic_store_n(&s->ready, 0, __ATOMIC_SEQ_CST);
            if (__atomic_load_n(&s->users, __ATOMIC_SEQ_CST) == 0) {
                pthread_mutex_destroy(&s->mu);
                s->initialised = 0;
            }
        }
        if (!s->initialised) {
            host_mutex_make(&s->mu, kind);
            s->initialised = 1;
            __atomic_store_n(&s->kind, (uint8_t)kind, __ATOMIC_RELAXED);
        }
        if (use) __atomic_fetch_add(&s->users, 1, __ATOMIC_SEQ_CST);
        __atomic_store_n(&s->ready, addr, __ATOMIC_SEQ_CST);
        t_mx_last = s;
    }
    pthread_mutex_unlock(&g_mx_mu);
    return s;
}

/* Drops n counts, never below 0 (an unlock of a mutex nobody holds, which a normal host
 * mutex allows, must not leave the slot counted for ever). */
static void mx_unuse(mx_slot *m, uint32_t n) {
    uint32_t v = __atomic_load_n(&m->users, __ATOMIC_SEQ_CST);
    while (n && !__atomic_compare_exchange_n(&m->users, &v, v > n ? v - n : 0, 0, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
    }
}

static cv_slot *cv_lazy(a32_guest_ctx *ctx, uint32_t addr) {
    if (!addr || !rd_ok(ctx, addr, 4)) return NULL;
    uint32_t sig = rd32(ctx, addr);
    if (sig != 0 && sig != 0x3cb0b1bbu) return NULL;
    pthread_mutex_lock(&g_cv_mu);
    cv_slot *s = NULL, *free_slot = NULL;
    for (unsigned i = 0; i < OBJ_SLOTS && !s; i++) {
        if (g_cv[i].in_use && g_cv[i].key == addr) s = &g_cv[i];
        else if (!g_cv[i].in_use && !free_slot && __atomic_load_n(&g_cv[i].waiters, __ATOMIC_ACQUIRE) == 0)
            free_slot = &g_cv[i];
    }
    if (!s && free_slot) {
        s = free_slot;
        s->in_use = 1;
        s->key = addr;
        if (!s->initialised) {
            mono_cond_init(&s->cv);
            s->initialised = 1;
        }
    }
    pthread_mutex_unlock(&g_cv_mu);
    return s;
}

/* Waits on the condition; a pending guest signal ends the wait as a spurious wake-up would,
 * so that its handler runs. */
static int cond_wait(a32_guest_ctx *ctx, cv_slot *c, mx_slot *m) {
    __atomic_fetch_add(&c->waiters, 1, __ATOMIC_ACQ_REL);
    int rc;
    for (;;) {
        struct timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        ts.tv_nsec += 25000000;
        if (ts.tv_nsec >= 1000000000) ts.tv_sec++, ts.tv_nsec -= 1000000000;
        rc = pthread_cond_timedwait(&c->cv, &m->mu, &ts);
        if (rc != ETIMEDOUT) break;
        rc = 0;
        if (a32_ios_signal_interrupts(ctx)) break;
    }
    __atomic_fetch_sub(&c->waiters, 1, __ATOMIC_ACQ_REL);
    return rc;
}

static uint32_t stub_once(a32_guest_ctx *ctx) {
    uint32_t *r = ctx->regs, key = r[0], fn = r[1];
    if (!key || !fn || !wr_ok(ctx, key, 4)) return E_INVAL;
    pthread_mutex_lock(&g_once_mu);
    once_slot *s = NULL, *free_slot = NULL;
    for (unsigned i = 0; i < OBJ_SLOTS && !s; i++) {
        if (g_once[i].in_use && g_once[i].key == key) s = &g_once[i];
        else if (!g_once[i].in_use && !free_slot) free_slot = &g_once[i];
    }
    if (!s && free_slot) {
        s = free_slot;
        *s = (once_slot){1, 0, 0, key};
    }
    if (!s) {
        pthread_mutex_unlock(&g_once_mu);
        return E_NOMEM;
    }
    while (s->running && !s->done) pthread_cond_wait(&g_once_cv, &g_once_mu);
    if (s->done) {
        pthread_mutex_unlock(&g_once_mu);
        return 0;
    }
    if (g_oc_depth >= 8) {
        pthread_mutex_unlock(&g_once_mu);
        return E_NOMEM;
    }
    s->running = 1;
    pthread_mutex_unlock(&g_once_mu);
    once_frame *f = &g_oc[g_oc_depth++];
    f->key = key;
    f->cpsr = ctx->cpsr;
    memcpy(f->regs, ctx->regs, sizeof f->regs);
    ios_enter_guest(ctx, fn, A32_IOS_STUB_ADDR(STUB_ONCE_END));
    return UINT32_MAX; /* the routine runs: r0 is its argument */
}

static void once_returned(a32_guest_ctx *ctx) {
    if (g_oc_depth == 0) {
        ctx->regs[0] = E_INVAL;
        return;
    }
    once_frame *f = &g_oc[--g_oc_depth];
    pthread_mutex_lock(&g_once_mu);
    for (unsigned i = 0; i < OBJ_SLOTS; i++) {
        if (g_once[i].in_use && g_once[i].key == f->key) {
            g_once[i].done = 1;
            g_once[i].running = 0;
        }
    }
    pthread_cond_broadcast(&g_once_cv);
    pthread_mutex_unlock(&g_once_mu);
    memcpy(ctx->regs, f->regs, sizeof f->regs);
    ctx->cpsr = f->cpsr;
    ctx->regs[0] = 0;
    ctx->exit_reason = A32_EXIT_BRANCH;
}

int ios_stub_pthread_objects(a32_guest_ctx *ctx, uint32_t index) {
    uint32_t *r = ctx->regs;
    switch (index) {
    case 92: {
        uint32_t at = r[1], w = at && rd_ok(ctx, at, 4) ? rd32(ctx, at) : 0;
        r[0] = mx_lazy(ctx, r[0], w == 2 || w == 0x32aaaba2u, 0) ? 0 : E_NOMEM;
        return 1;
    }
    case 93: case 94: case 95: {
        mx_slot *m = mx_lazy(ctx, r[0], 0, 1);
        if (!m) {
            r[0] = E_INVAL;
            return 1;
        }
        int e = index == 93 ? pthread_mutex_lock(&m->mu)
                : index == 94 ? pthread_mutex_trylock(&m->mu)
                              : pthread_mutex_unlock(&m->mu);
        /* a lock that took the mutex keeps its count until the unlock drops it */
        mx_unuse(m, index == 95 ? (e == 0 ? 2u : 1u) : (e == 0 ? 0u : 1u));
        r[0] = host_rc(e);
        return 1;
    }
    case 96: {
        mx_slot *m = mx_lazy(ctx, r[0], 0, 0);
        if (m) {
            pthread_mutex_lock(&g_mx_mu);
            __atomic_store_n(&m->ready, 0, __ATOMIC_RELEASE);
            m->in_use = 0;
            m->key = 0;
            pthread_mutex_unlock(&g_mx_mu);
        }
        r[0] = m ? 0 : E_INVAL;
        return 1;
    }
    case 97: {
        uint32_t addr = r[0];
        if (cv_lazy(ctx, addr)) r[0] = 0;
        else r[0] = addr && rd_ok(ctx, addr, 4) && (rd32(ctx, addr) == 0 || rd32(ctx, addr) == 0x3cb0b1bbu) ? E_NOMEM : E_INVAL;
        return 1;
    }
    case 98: {
        cv_slot *c = cv_lazy(ctx, r[0]);
        mx_slot *m = c ? mx_lazy(ctx, r[1], 0, 1) : NULL;
        r[0] = c && m ? host_rc(cond_wait(ctx, c, m)) : E_INVAL;
        if (m) mx_unuse(m, 1);
        return 1;
    }
    case 99: case 100: {
        cv_slot *c = cv_lazy(ctx, r[0]);
        r[0] = !c ? E_INVAL : host_rc(index == 99 ? pthread_cond_signal(&c->cv) : pthread_cond_broadcast(&c->cv));
        return 1;
    }
    case 101: {
        cv_slot *c = cv_lazy(ctx, r[0]);
        if (c) {
            pthread_mutex_lock(&g_cv_mu);
            c->in_use = 0;
            c->key = 0;
            pthread_mutex_unlock(&g_cv_mu);
        }
        r[0] = c ? 0 : E_INVAL;
        return 1;
    }
    case 102: {
        uint32_t rc = stub_once(ctx);
        if (rc != UINT32_MAX) r[0] = rc;
        return 1;
    }
    case STUB_ONCE_END: once_returned(ctx); return 1;
    default: return 0;
    }
}
