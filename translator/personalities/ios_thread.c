/* Threads of iOS guests: every guest thread on a host thread of its own with its own
 * context and thread page, the thread table, thread-specific data, the BSD thread, psynch
 * and ulock calls, the thread stubs of the synthetic libSystem, and the target of a pthread
 * kill. A new thread runs on the process's engine as a Linux clone does: the translator,
 * or the reference interpreter under --interp. */
#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "a32_runtime_api.h"
#include "ios_libsys.h"
#include "ios_svc.h"
#include "ios_synth.h"

#define THREADS 64u
#define KEYS 64u
#define BUCKETS 64u
#define STACK_SIZE 0x100000u
#define PAGE 0x1000u
#define MAIN_PAGE 0xffff5000u
#define MAIN_HANDLE 0xffff5400u
#define THREAD_TRAMP 0xffff1901u
#define STUB_THREAD_EXIT 255u
#define SLICE_NS 25000000ull
#define CPSR_T (1u << 5)

enum { E_INTR = 4, E_SRCH = 3, E_DEADLK = 11, E_INVAL = 22, E_AGAIN = 35, E_TIMEDOUT = 60 };

typedef struct ios_thread_record {
    uint8_t in_use, exited, detached, joinable, joining;
    uint32_t handle;
    uint32_t stack_base, stack_size;
    uint32_t page;
    uint32_t exit_value;
    uint32_t dtor_rounds;
    a32_guest_ctx *ctx;
    pthread_t host;
    uint8_t host_known;
} ios_thread_record;

static ios_thread_record g_thr[THREADS];
static pthread_mutex_t g_thr_mu = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_thr_cv = PTHREAD_COND_INITIALIZER;

static uint8_t g_key_used[KEYS];
static uint32_t g_key_dtor[KEYS];
static pthread_mutex_t g_key_mu = PTHREAD_MUTEX_INITIALIZER;
static uint32_t g_tsd[KEYS][THREADS];

typedef struct sync_waiter {
    uint32_t key;
    uint8_t woken;
    struct sync_waiter *next;
} sync_waiter;

static pthread_mutex_t g_sync_mu[BUCKETS];
static pthread_cond_t g_sync_cv[BUCKETS];
static sync_waiter *g_syncw[BUCKETS];
static uint64_t g_syncseq[BUCKETS];
static pthread_once_t g_sync_once = PTHREAD_ONCE_INIT;

/* ---- helpers ------------------------------------------------------------------------------- */

static uint64_t mono_ns(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

static struct timespec ts_of(uint64_t ns) { return (struct timespec){(time_t)(ns / 1000000000ull), (long)(ns % 1000000000ull)}; }

static uint32_t thread_index(a32_guest_ctx *ctx) {
    a32_ios_proc *p = ctx ? a32_ios_proc_of(ctx) : NULL;
    return p ? p->thread_index : 0;
}

static uint32_t tsd_column(a32_guest_ctx *ctx) {
    uint32_t i = thread_index(ctx);
    return i >= 1 && i <= THREADS ? i - 1 : 0;
}

static void tsd_clear(uint32_t index) {
    if (index >= THREADS) return;
    for (unsigned k = 0; k < KEYS; k++) g_tsd[k][index] = 0;
}

/* Record 0 is the main thread, filled on first need. Thread lock held. */
static void fill_main_locked(a32_guest_ctx *ctx) {
    if (g_thr[0].in_use) return;
    memset(&g_thr[0], 0, sizeof g_thr[0]);
    g_thr[0].in_use = 1;
    g_thr[0].handle = MAIN_HANDLE;
    g_thr[0].page = MAIN_PAGE;
    g_thr[0].ctx = ctx;
    g_thr[0].host = pthread_self();
    g_thr[0].host_known = 1;
    a32_ios_proc *p = a32_ios_proc_of(ctx);
    if (p) p->thread_index = 1;
}

static int thr_by_ctx_locked(a32_guest_ctx *ctx) {
    uint32_t i = thread_index(ctx);
    if (i >= 1 && i <= THREADS && g_thr[i - 1].in_use && g_thr[i - 1].ctx == ctx) return (int)i - 1;
    for (unsigned k = 0; k < THREADS; k++)
        if (g_thr[k].in_use && g_thr[k].ctx == ctx) return (int)k;
    return -1;
}

static int thr_by_handle_locked(uint32_t handle) {
    for (unsigned k = 0; k < THREADS; k++)
        if (g_thr[k].in_use && g_thr[k].handle == handle) return (int)k;
    return -1;
}

unsigned a32_ios_threads_in_use(void) {
    pthread_mutex_lock(&g_thr_mu);
    unsigned n = 0;
    for (unsigned k = 0; k < THREADS; k++) n += g_thr[k].in_use;
    pthread_mutex_unlock(&g_thr_mu);
    return n;
}

static void free_ctx(a32_guest_ctx *ctx) {
    if (!ctx) return;
    a32_vm32_ll_clear_owner(ctx);
    free(ctx->ios_image);
    free(ctx);
}

static void unmap_thread_memory(a32_guest_ctx *ctx, uint32_t stack, uint32_t stack_size, uint32_t page) {
    if (stack && stack_size) (void)a32_vm_munmap(ctx, stack, stack_size);
    if (page) (void)a32_vm_munmap(ctx, page, PAGE);
}

static void (*g_end_hook)(int stage);

void a32_ios_thread_test_set_end_hook(void (*hook)(int stage)) { g_end_hook = hook; }

/* The calling host thread leaves guest code for good: its record (held at index rec, or
 * -1) is finished under the thread lock (held on entry, released here). skip is a range
 * the caller already unmapped. The record's values of the keys go while the lock is held:
 * once it is released (or joined) a new thread may take the record and its column. */
static _Noreturn void end_thread_locked(a32_guest_ctx *ctx, int rec, uint32_t skip) {
    if (rec > 0) {
        ios_thread_record *t = &g_thr[rec];
        t->exited = 1;
        t->ctx = NULL;
        tsd_clear((uint32_t)rec);
        if (t->detached) {
            uint32_t stack = t->stack_base, size = t->stack_size, page = t->page;
            memset(t, 0, sizeof *t);
            pthread_cond_broadcast(&g_thr_cv);
            pthread_mutex_unlock(&g_thr_mu);
            a32_signals_set_thread_ctx(NULL);
            if (g_end_hook) g_end_hook(0);
            unmap_thread_memory(ctx, stack == skip ? 0 : stack, size, page);
        } else {
            pthread_cond_broadcast(&g_thr_cv);
            pthread_mutex_unlock(&g_thr_mu);
            a32_signals_set_thread_ctx(NULL);
            if (g_end_hook) g_end_hook(0);
        }
        free_ctx(ctx);
    } else {
        pthread_mutex_unlock(&g_thr_mu);
        a32_signals_set_thread_ctx(NULL);
    }
    if (g_end_hook) g_end_hook(1);
    pthread_exit(NULL);
}

/* ---- creation ------------------------------------------------------------------------------- */

typedef struct child_start {
    a32_guest_ctx *ctx;
    int rec;
    int give_port;
    int started; /* atomic */
} child_start;

static void *ios_child_entry(void *arg) {
    child_start *st = arg;
    a32_guest_ctx *ctx = st->ctx;
    int rec = st->rec;
    a32_signals_set_thread_ctx(ctx);
    ctx->tid = 0;
    (void)a32_ios_thread_id(ctx);
    if (st->give_port) ctx->regs[1] = a32_ios_mach_thread_self_port(ctx);
    pthread_mutex_lock(&g_thr_mu);
    g_thr[rec].host = pthread_self();
    g_thr[rec].host_known = 1;
    pthread_mutex_unlock(&g_thr_mu);
    __atomic_store_n(&st->started, 1, __ATOMIC_RELEASE);
    (void)a32_engine_run(ctx);
    pthread_mutex_lock(&g_thr_mu);
    g_thr[rec].exit_value = ctx->regs[0];
    end_thread_locked(ctx, rec, 0);
}

typedef struct spawn_args {
    uint32_t entry;
    uint32_t stack_top; /* 0: a fresh 1 MiB stack */
    uint32_t regs[6];
    int joinable;
    uint32_t handle;    /* supplied, or 0 */
    int as_given;
    int give_port;
} spawn_args;

static int spawn_child(a32_guest_ctx *ctx, const spawn_args *a) {
    uint32_t stack = 0, stack_size = 0, top = a->stack_top;
    if (!top) {
        stack = a32_vm_mmap2(ctx, 0, STACK_SIZE, 3, 0x22, -1, 0);
        if (a32_is_err(stack)) return -1;
        stack_size = STACK_SIZE;
        top = stack + STACK_SIZE;
    }
    uint32_t page = a32_vm_mmap2(ctx, 0, PAGE, 3, 0x22, -1, 0);
    if (a32_is_err(page)) {
        unmap_thread_memory(ctx, stack, stack_size, 0);
        return -1;
    }
    a32_vm_sync_ctx(ctx);
    a32_guest_ctx *n = malloc(sizeof *n);
    a32_ios_proc *proc = malloc(sizeof *proc), *parent = a32_ios_proc_of(ctx);
    if (!n || !proc || !parent) {
        free(n);
        free(proc);
        unmap_thread_memory(ctx, stack, stack_size, page);
        return -1;
    }
    memcpy(n, ctx, sizeof *n);
    *proc = *parent;
    n->ios_image = proc;
    n->tid = 0;
    n->tls = page;
    n->sig_pending = 0;
    memset(n->ras, 0, sizeof n->ras);
    memset(n->ibtc, 0, sizeof n->ibtc);
    n->ras_top = 0;
    n->altstack_sp = n->altstack_size = 0;
    n->altstack_flags = 4;
    n->it_state = 0;
    n->is_thread = 1;
    n->ll_valid = 0;
    n->excl_host = 0;
    n->exit_reason = 0;
    n->frame_entered = 0;
    for (int i = 0; i < 6; i++) n->regs[i] = a->regs[i];
    uint32_t handle = a->handle && !a->as_given ? a->handle : page + 256;
    if (!a->as_given) {
        n->regs[0] = handle;
        n->regs[4] = a->stack_top ? 0 : STACK_SIZE;
    }
    proc->errno_addr = page + 512;
    proc->pthread_handle = handle;
    n->cpsr = (n->cpsr & ~CPSR_T) | ((a->entry & 1u) ? CPSR_T : 0);
    n->regs[15] = a->entry & ((a->entry & 1u) ? ~1u : ~3u);
    n->regs[13] = top;
    guest_write32(ctx, page, handle);
    guest_write32(ctx, page + 8, page + 512);
    guest_write32(ctx, page + 512, 0);

    pthread_mutex_lock(&g_thr_mu);
    fill_main_locked(ctx);
    int rec = -1;
    for (unsigned k = 1; k < THREADS && rec < 0; k++)
        if (!g_thr[k].in_use) rec = (int)k;
    if (rec >= 0) {
        ios_thread_record *t = &g_thr[rec];
        memset(t, 0, sizeof *t);
        t->in_use = 1;
        t->joinable = (uint8_t)(a->joinable != 0);
        t->detached = (uint8_t)!a->joinable;
        t->handle = handle;
        t->stack_base = stack;
        t->stack_size = stack_size;
        t->page = page;
        t->ctx = n;
        proc->thread_index = (uint32_t)rec + 1;
    }
    pthread_mutex_unlock(&g_thr_mu);
    if (rec < 0 || (a32_engine_mode() != 1 && a32_engine_init(n) != 0)) goto undo;

    child_start st = {n, rec, a->give_port, 0};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, a->joinable ? PTHREAD_CREATE_JOINABLE : PTHREAD_CREATE_DETACHED);
    pthread_t th;
    int e = pthread_create(&th, &attr, ios_child_entry, &st);
    pthread_attr_destroy(&attr);
    if (e != 0) goto undo;
    while (!__atomic_load_n(&st.started, __ATOMIC_ACQUIRE)) sched_yield();
    return rec;

undo:
    if (rec >= 0) {
        pthread_mutex_lock(&g_thr_mu);
        memset(&g_thr[rec], 0, sizeof g_thr[rec]);
        pthread_mutex_unlock(&g_thr_mu);
    }
    free_ctx(n);
    unmap_thread_memory(ctx, stack, stack_size, page);
    return -1;
}

/* ---- BSD thread calls -------------------------------------------------------------------------- */

static void bsdthread_create(a32_guest_ctx *ctx, const uint32_t *a) {
    uint32_t flags = a[4];
    int separate = (flags & 0x01000000u) != 0, custom = separate && a[2] != 0;
    a32_ios_proc *proc = a32_ios_proc_of(ctx);
    uint32_t first = custom ? (a[3] ? a[3] : a[2]) : 0;
    spawn_args s = {
        .entry = proc && proc->thread_start ? proc->thread_start : a[0],
        .stack_top = separate ? a[2] : 0,
        .regs = {first, 0, a[0], a[1], 0, flags},
        .joinable = 0,
        .handle = a[3],
        .as_given = custom,
        .give_port = 1,
    };
    int rec = spawn_child(ctx, &s);
    if (rec < 0) {
        a32_ios_bsd_err(ctx, E_AGAIN);
        return;
    }
    pthread_mutex_lock(&g_thr_mu);
    uint32_t handle = g_thr[rec].handle;
    pthread_mutex_unlock(&g_thr_mu);
    a32_ios_bsd_ok(ctx, custom ? first : handle, 0, 0);
}

static _Noreturn void bsdthread_terminate(a32_guest_ctx *ctx, const uint32_t *a) {
    uint32_t skip = 0;
    if (a[0] && a[1]) {
        (void)a32_vm_munmap(ctx, a[0], a[1]);
        skip = a[0];
    }
    pthread_mutex_lock(&g_thr_mu);
    int rec = thr_by_ctx_locked(ctx);
    end_thread_locked(ctx, rec, skip);
}

/* ---- waits on guest words (psynch and ulock) ----------------------------------------------------- */

static int g_sync_made; /* set once the buckets exist */

static void sync_make(void) {
    pthread_condattr_t ca;
    pthread_condattr_init(&ca);
    pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
    for (unsigned i = 0; i < BUCKETS; i++) {
        pthread_mutex_init(&g_sync_mu[i], NULL);
        pthread_cond_init(&g_sync_cv[i], &ca);
    }
    pthread_condattr_destroy(&ca);
}

static void sync_init_once(void) {
    sync_make();
    __atomic_store_n(&g_sync_made, 1, __ATOMIC_RELEASE);
}

void a32_ios_threads_locks(int op) {
    ios_lock_op(&g_thr_mu, op);
    ios_lock_op(&g_key_mu, op);
    if (op == A32_IOS_LOCKS_RENEW) pthread_cond_init(&g_thr_cv, NULL);
    if (!__atomic_load_n(&g_sync_made, __ATOMIC_ACQUIRE)) return;
    if (op != A32_IOS_LOCKS_RENEW) {
        for (unsigned i = 0; i < BUCKETS; i++) ios_lock_op(&g_sync_mu[i], op);
        return;
    }
    sync_make();
    /* the waiters were the parent's other threads */
    for (unsigned i = 0; i < BUCKETS; i++) g_syncw[i] = NULL;
}

static unsigned bucket_of(uint32_t addr) { return (addr >> 2) & (BUCKETS - 1u); }

static void sync_kick(unsigned b, uint32_t key, int all) {
    g_syncseq[b]++;
    for (sync_waiter *w = g_syncw[b]; w; w = w->next) {
        if (w->key != key || w->woken) continue;
        w->woken = 1;
        if (!all) break;
    }
    pthread_cond_broadcast(&g_sync_cv[b]);
}

static void sync_unlink(unsigned b, sync_waiter *me) {
    for (sync_waiter **p = &g_syncw[b]; *p; p = &(*p)->next) {
        if (*p == me) {
            *p = me->next;
            return;
        }
    }
}

static int word_at(a32_guest_ctx *ctx, uint32_t addr, uint32_t *out) { return guest_read(ctx, addr, out, 4); }

/* Waits until woken, the word at addr no longer holds value (check_word), a deadline
 * (0: none) or a pending guest signal: 0, E_TIMEDOUT or E_INTR. Bucket mutex held. */
static int sync_block(a32_guest_ctx *ctx, unsigned b, sync_waiter *me, uint32_t addr, uint32_t value, int check_word,
                      uint64_t deadline) {
    for (;;) {
        uint32_t cur;
        if (me->woken) return 0;
        if (check_word && (!word_at(ctx, addr, &cur) || cur != value)) return 0;
        if (a32_ios_signal_interrupts(ctx)) return E_INTR;
        uint64_t now = mono_ns();
        if (deadline && now >= deadline) return E_TIMEDOUT;
        uint64_t until = now + SLICE_NS;
        if (deadline && deadline < until) until = deadline;
        struct timespec ts = ts_of(until);
        pthread_cond_timedwait(&g_sync_cv[b], &g_sync_mu[b], &ts);
    }
}

/* The time-out a psynch condition wait carries: seconds (64-bit) and nanoseconds, the
 * argument words 10 to 12 after the ARM alignment of its 64-bit arguments (past the eighth
 * word they lie on the guest stack). None when both are 0. */
static uint64_t psynch_cv_deadline(a32_guest_ctx *ctx) {
    uint32_t sec_lo = ios_sld(ctx, 8), sec_hi = ios_sld(ctx, 12), nsec = ios_sld(ctx, 16);
    uint64_t sec = (uint64_t)sec_lo | (uint64_t)sec_hi << 32;
    if ((sec == 0 && nsec == 0) || (int64_t)sec < 0) return 0;
    if (sec > 1000000000ull) sec = 1000000000ull;
    return mono_ns() + sec * 1000000000ull + nsec % 1000000000u;
}

static void psynch_wait(a32_guest_ctx *ctx, uint32_t nr, const uint32_t *a) {
    pthread_once(&g_sync_once, sync_init_once);
    uint64_t deadline = nr == 305 ? psynch_cv_deadline(ctx) : 0;
    unsigned b = bucket_of(a[0]);
    pthread_mutex_lock(&g_sync_mu[b]);
    uint32_t cur;
    if (!word_at(ctx, a[0], &cur)) cur = a[1];
    int rc = 0;
    if (cur == a[1]) {
        sync_waiter me = {a[0], 0, g_syncw[b]};
        g_syncw[b] = &me;
        rc = sync_block(ctx, b, &me, a[0], 0, 0, deadline);
        sync_unlink(b, &me);
    }
    pthread_mutex_unlock(&g_sync_mu[b]);
    if (rc) a32_ios_bsd_err(ctx, rc);
    else a32_ios_bsd_ok(ctx, 0, 0, 0);
}

static void sync_wake(uint32_t addr, int all) {
    pthread_once(&g_sync_once, sync_init_once);
    unsigned b = bucket_of(addr);
    pthread_mutex_lock(&g_sync_mu[b]);
    sync_kick(b, addr, all);
    pthread_mutex_unlock(&g_sync_mu[b]);
}

static void ulock_wait(a32_guest_ctx *ctx, const uint32_t *a) {
    uint32_t addr = a[1], value = a[2], cur;
    if ((addr & 3u) || !word_at(ctx, addr, &cur)) {
        a32_ios_bsd_err(ctx, E_INVAL);
        return;
    }
    pthread_once(&g_sync_once, sync_init_once);
    uint64_t deadline = a[3] ? mono_ns() + (uint64_t)a[3] * 1000ull : 0;
    unsigned b = bucket_of(addr);
    pthread_mutex_lock(&g_sync_mu[b]);
    sync_waiter me = {addr, 0, g_syncw[b]};
    g_syncw[b] = &me;
    int rc = sync_block(ctx, b, &me, addr, value, 1, deadline);
    sync_unlink(b, &me);
    pthread_mutex_unlock(&g_sync_mu[b]);
    if (rc) a32_ios_bsd_err(ctx, rc);
    else a32_ios_bsd_ok(ctx, 0, 0, 0);
}

static void ulock_wake(a32_guest_ctx *ctx, const uint32_t *a) {
    uint32_t cur;
    if ((a[1] & 3u) || !word_at(ctx, a[1], &cur)) {
        a32_ios_bsd_err(ctx, E_INVAL);
        return;
    }
    sync_wake(a[1], (a[0] & 0x100u) != 0);
    a32_ios_bsd_ok(ctx, 0, 0, 0);
}

void a32_ios_dispatch_thread_sync_bsd(a32_guest_ctx *ctx, uint32_t nr, const uint32_t *a, uint8_t *handled) {
    if (!handled) return;
    *handled = 1;
    switch (nr) {
    case 301: case 305: case 306: case 307: psynch_wait(ctx, nr, a); break;
    case 302: case 304: case 308: sync_wake(a[0], 0); a32_ios_bsd_ok(ctx, 0, 0, 0); break;
    case 303: sync_wake(a[0], 1); a32_ios_bsd_ok(ctx, 0, 0, 0); break;
    case 360: bsdthread_create(ctx, a); break;
    case 361: bsdthread_terminate(ctx, a);
    case 366: {
        a32_ios_proc *p = a32_ios_proc_of(ctx);
        if (p) {
            p->thread_start = a[0];
            p->wq_start = a[1];
        }
        a32_ios_bsd_ok(ctx, 0x40000000u, 0, 0);
        break;
    }
    case 372: a32_ios_bsd_ok(ctx, a32_ios_thread_id(ctx), 0, 1); break;
    case 515: ulock_wait(ctx, a); break;
    case 516: ulock_wake(ctx, a); break;
    default: *handled = 0; break;
    }
}

/* ---- signals to threads ---------------------------------------------------------------------- */

static uint32_t port_of_id(uint32_t id) { return (id & 0xffu) * 4u + 515u; }

int a32_ios_thread_kill_target(a32_guest_ctx *ctx, uint32_t target, int sig) {
    if (!ctx) return -1;
    uint32_t id = a32_ios_thread_id(ctx);
    if (target == 0 || target == id || target == a32_ios_mach_thread_self_port(ctx) ||
        (target == MAIN_HANDLE && ctx->tls == MAIN_PAGE)) {
        if (sig > 0) a32_ios_signal_post(ctx, sig);
        return 0;
    }
    pthread_mutex_lock(&g_thr_mu);
    int found = -1;
    for (unsigned k = 0; k < THREADS && found < 0; k++) {
        a32_guest_ctx *c = g_thr[k].ctx;
        if (!g_thr[k].in_use || !c) continue;
        if (g_thr[k].handle == target || (c->tid && (c->tid == target || port_of_id(c->tid) == target))) found = (int)k;
    }
    if (found >= 0 && sig > 0) {
        a32_guest_ctx *c = g_thr[found].ctx;
        if (a32_ios_signal_post(c, sig) && c != ctx && g_thr[found].host_known) {
            int h = a32_ios_darwin_to_host_sig(sig);
            if (h > 0) {
                a32_signals_ensure_host_handler(h);
                pthread_kill(g_thr[found].host, h);
            }
        }
    }
    pthread_mutex_unlock(&g_thr_mu);
    return found >= 0 ? 0 : -1;
}

/* ---- thread stubs ------------------------------------------------------------------------------ */

static uint32_t own_handle(a32_guest_ctx *ctx) {
    pthread_mutex_lock(&g_thr_mu);
    int rec = thr_by_ctx_locked(ctx);
    uint32_t h = rec >= 0 ? g_thr[rec].handle : 0;
    pthread_mutex_unlock(&g_thr_mu);
    if (rec >= 0) return h;
    a32_ios_proc *p = a32_ios_proc_of(ctx);
    return p ? p->pthread_handle : 0;
}

/* A finished record's memory and context go (thread lock not held; its key values went
 * when the thread ended). */
static void release_finished(a32_guest_ctx *ctx, const ios_thread_record *t) {
    unmap_thread_memory(ctx, t->stack_base, t->stack_size, t->page);
    free_ctx(t->ctx);
}

static uint32_t stub_create(a32_guest_ctx *ctx) {
    uint32_t *r = ctx->regs;
    if (!r[0] || !a32_guest_range_ok(ctx, r[0], 4, A32_ACCESS_WRITE)) return E_INVAL;
    uint32_t out = r[0];
    spawn_args s = {.entry = THREAD_TRAMP, .regs = {r[2], r[3], 0, 0, 0, 0}, .joinable = 1, .as_given = 1};
    int rec = spawn_child(ctx, &s);
    if (rec < 0) return E_AGAIN;
    pthread_mutex_lock(&g_thr_mu);
    uint32_t handle = g_thr[rec].handle;
    pthread_mutex_unlock(&g_thr_mu);
    if (guest_write32(ctx, out, handle)) return 0;
    pthread_mutex_lock(&g_thr_mu);
    ios_thread_record t = g_thr[rec];
    if (t.joinable && t.host_known) pthread_detach(t.host);
    g_thr[rec].detached = 1;
    if (t.exited) memset(&g_thr[rec], 0, sizeof g_thr[rec]);
    pthread_mutex_unlock(&g_thr_mu);
    if (t.exited) release_finished(ctx, &t);
    return E_INVAL;
}

static uint32_t stub_join(a32_guest_ctx *ctx) {
    uint32_t handle = ctx->regs[0], out = ctx->regs[1];
    if (handle && handle == own_handle(ctx)) return E_DEADLK;
    pthread_mutex_lock(&g_thr_mu);
    fill_main_locked(ctx);
    int rec = thr_by_handle_locked(handle);
    if (rec < 0) {
        pthread_mutex_unlock(&g_thr_mu);
        return E_SRCH;
    }
    ios_thread_record *t = &g_thr[rec];
    if (t->ctx == ctx) {
        pthread_mutex_unlock(&g_thr_mu);
        return E_DEADLK;
    }
    if (t->detached || t->joining || !t->host_known || rec == 0) {
        pthread_mutex_unlock(&g_thr_mu);
        return E_INVAL;
    }
    t->joining = 1;
    while (!t->exited) pthread_cond_wait(&g_thr_cv, &g_thr_mu);
    pthread_t host = t->host;
    pthread_mutex_unlock(&g_thr_mu);
    pthread_join(host, NULL);
    pthread_mutex_lock(&g_thr_mu);
    ios_thread_record done = *t;
    memset(t, 0, sizeof *t);
    pthread_mutex_unlock(&g_thr_mu);
    release_finished(ctx, &done);
    if (out == 0 || guest_write32(ctx, out, done.exit_value)) return 0;
    return E_INVAL;
}

static uint32_t stub_detach(a32_guest_ctx *ctx) {
    pthread_mutex_lock(&g_thr_mu);
    int rec = thr_by_handle_locked(ctx->regs[0]);
    if (rec < 0) {
        pthread_mutex_unlock(&g_thr_mu);
        return E_SRCH;
    }
    ios_thread_record *t = &g_thr[rec];
    if (t->detached || t->joining) {
        pthread_mutex_unlock(&g_thr_mu);
        return E_INVAL;
    }
    if (t->joinable && t->host_known) pthread_detach(t->host);
    t->detached = 1;
    ios_thread_record done = *t;
    if (done.exited) memset(t, 0, sizeof *t);
    pthread_mutex_unlock(&g_thr_mu);
    if (done.exited) release_finished(ctx, &done);
    return 0;
}

static uint32_t stub_key_create(a32_guest_ctx *ctx) {
    uint32_t out = ctx->regs[0];
    pthread_mutex_lock(&g_key_mu);
    int key = -1;
    for (unsigned k = 0; k < KEYS && key < 0; k++)
        if (!g_key_used[k]) key = (int)k;
    if (key >= 0) {
        g_key_used[key] = 1;
        g_key_dtor[key] = ctx->regs[1];
    }
    pthread_mutex_unlock(&g_key_mu);
    if (key < 0) return E_AGAIN;
    if (guest_write32(ctx, out, (uint32_t)key)) return 0;
    pthread_mutex_lock(&g_key_mu);
    g_key_used[key] = 0;
    g_key_dtor[key] = 0;
    pthread_mutex_unlock(&g_key_mu);
    return E_INVAL;
}

/* Stub 255: the start routine returned r0 (or a destructor returned). */
static void stub_thread_exit(a32_guest_ctx *ctx) {
    pthread_mutex_lock(&g_thr_mu);
    int rec = thr_by_ctx_locked(ctx);
    if (rec < 0) {
        pthread_mutex_unlock(&g_thr_mu);
        ctx->regs[0] = 0;
        return;
    }
    ios_thread_record *t = &g_thr[rec];
    if (t->dtor_rounds == 0) t->exit_value = ctx->regs[0];
    uint32_t col = tsd_column(ctx);
    while (t->dtor_rounds <= 255) {
        uint32_t dtor = 0, value = 0;
        pthread_mutex_lock(&g_key_mu);
        for (unsigned k = 0; k < KEYS && !dtor; k++) {
            if (g_key_used[k] && g_key_dtor[k] && g_tsd[k][col]) {
                dtor = g_key_dtor[k];
                value = g_tsd[k][col];
                g_tsd[k][col] = 0;
            }
        }
        pthread_mutex_unlock(&g_key_mu);
        if (!dtor) break;
        t->dtor_rounds++;
        pthread_mutex_unlock(&g_thr_mu);
        ctx->regs[0] = value;
        ios_enter_guest(ctx, dtor, A32_IOS_STUB_ADDR(STUB_THREAD_EXIT));
        return;
    }
    end_thread_locked(ctx, rec, 0);
}

int a32_ios_stub_pthread(a32_guest_ctx *ctx, uint32_t index) {
    uint32_t *r = ctx->regs;
    switch (index) {
    case 88: r[0] = own_handle(ctx); return 1;
    case 89: r[0] = stub_create(ctx); return 1;
    case 90: r[0] = stub_join(ctx); return 1;
    case 91: r[0] = stub_detach(ctx); return 1;
    case 103: r[0] = stub_key_create(ctx); return 1;
    case 104: {
        uint32_t key = r[0];
        pthread_mutex_lock(&g_key_mu);
        int used = key < KEYS && g_key_used[key];
        pthread_mutex_unlock(&g_key_mu);
        if (used) g_tsd[key][tsd_column(ctx)] = r[1];
        r[0] = used ? 0 : E_INVAL;
        return 1;
    }
    case 105: r[0] = r[0] < KEYS ? g_tsd[r[0]][tsd_column(ctx)] : 0; return 1;
    case STUB_THREAD_EXIT: stub_thread_exit(ctx); return 1;
    default: return ios_stub_pthread_objects(ctx, index);
    }
}
