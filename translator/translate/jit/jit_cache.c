/* The code cache shared by all guest threads: the executable region with its per-page
 * write/execute bookkeeping and batched instruction-cache flush, the block table keyed
 * by pc and epoch, the host-pc side table, the code-page bitmap, the pending-link
 * buckets, leases, whole-cache reset and invalidation of guest ranges. */
#include <errno.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>

#include "jit_internal.h"
#include "a32_backend.h"
#include "a32_engine.h"
#include "a32_syscall.h"
#include "a32_vm.h"

uint8_t *g_code_cache;
uint64_t g_code_used;
static uint8_t g_page_is_rw[A32_CODE_PAGES];
static uint64_t g_first_rw_page;
uint64_t g_batch_min = UINT64_MAX, g_batch_max;
a32_block_entry *g_ht;
uint64_t g_ht_noted[A32_HT_SIZE / 64u];
uint32_t *g_active_ht_idx;
uint64_t g_active_ht_count;
a32_block_entry g_dummy_entry;
a32_side_entry *g_side_table;
uint64_t g_side_table_count;
a32_pc_map_record g_stage_pc_map[A32_STAGE_PC_MAP];
uint64_t g_stage_pc_map_count;
uint64_t g_code_page_bitmap[(1u << 20) / 64u];
a32_pending_bucket g_pending_slot_callers[A32_PENDING_BUCKETS];
a32_pending_bucket g_pending_ret_callers[A32_PENDING_BUCKETS];
uint32_t g_cache_epoch = 1;
uint64_t g_code_generation;
static uint32_t g_jit_lock_word;
uint32_t g_jit_exec_readers;
uint32_t g_jit_reset_pending;
uint8_t g_multithreaded;

static _Thread_local a32_pc_map_record t_stage_pc_map[A32_STAGE_PC_MAP];
static _Thread_local uint32_t t_stage_pc_map_count;
static _Thread_local uint32_t t_last_record_pc;
static _Thread_local uint32_t t_last_record_itstate;

static inline void cpu_relax(void) {
#if defined(__aarch64__)
    __asm__ __volatile__("yield" ::: "memory");
#elif defined(__x86_64__)
    __asm__ __volatile__("pause" ::: "memory");
#endif
}

/* ---- lock and leases ----------------------------------------------------------------------- */

void a32_jit_lock(void) {
    while (__atomic_exchange_n(&g_jit_lock_word, 1u, __ATOMIC_ACQUIRE) != 0) sched_yield();
}

void a32_jit_unlock(void) { __atomic_store_n(&g_jit_lock_word, 0u, __ATOMIC_RELEASE); }

void a32_jit_lease_take(void) {
    for (;;) {
        while (__atomic_load_n(&g_jit_reset_pending, __ATOMIC_ACQUIRE)) cpu_relax();
        __atomic_add_fetch(&g_jit_exec_readers, 1u, __ATOMIC_SEQ_CST);
        if (!__atomic_load_n(&g_jit_reset_pending, __ATOMIC_SEQ_CST)) return;
        __atomic_sub_fetch(&g_jit_exec_readers, 1u, __ATOMIC_SEQ_CST);
    }
}

void a32_jit_lease_release(void) { __atomic_sub_fetch(&g_jit_exec_readers, 1u, __ATOMIC_SEQ_CST); }

static void drain_leases(void) {
    while (__atomic_load_n(&g_jit_exec_readers, __ATOMIC_ACQUIRE) != 0) cpu_relax();
}

int a32_jit_batch_pending(void) { return g_batch_min < g_batch_max; }

uint32_t a32_jit_current_epoch(void) { return __atomic_load_n(&g_cache_epoch, __ATOMIC_ACQUIRE); }

static uint32_t next_epoch(uint32_t e) {
    uint32_t n = e + 1u;
    return (n == 0u || n == 1u) ? 1u : n;
}

/* ---- write/execute switch ---------------------------------------------------------------- */

static void write_enable(a32_guest_ctx *ctx) {
    a32_backend_jit_begin_write(g_code_cache);
    if (ctx && ctx->stats) ctx->aprr_toggles++;
}

static void write_protect(a32_guest_ctx *ctx) {
    if (ctx && ctx->stats) ctx->aprr_toggles++;
}

/* ---- thread tables and records ---------------------------------------------------------- */

void a32_jit_clear_thread_tables(a32_guest_ctx *ctx) {
    if (!ctx) return;
    memset(ctx->ibtc, 0, sizeof ctx->ibtc);
    memset(ctx->ras, 0, sizeof ctx->ras);
    ctx->ras_top = 0;
}

void a32_jit_clear_slot(a32_block_entry *r, int s) {
    __atomic_store_n(&r->slot_epoch[s], 0u, __ATOMIC_RELEASE);
    __atomic_store_n(&r->slot_rec[s], NULL, __ATOMIC_RELEASE);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    r->slot_pc[s] = 0;
    r->slot_host[s] = 0;
}

void a32_jit_clear_ret_slot(a32_block_entry *r) {
    __atomic_store_n(&r->ret_epoch, 0u, __ATOMIC_RELEASE);
    __atomic_store_n(&r->ret_rec, NULL, __ATOMIC_RELEASE);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    r->ret_pc = 0;
    r->ret_host = 0;
}

/* Clears a record in the order lock-free readers rely on: epoch first. The listed
 * mark is kept (the caller owns the active list). */
void a32_jit_clear_record(a32_block_entry *r) {
    __atomic_store_n(&r->epoch, 0u, __ATOMIC_RELEASE);
    __atomic_store_n(&r->host_code, 0u, __ATOMIC_RELEASE);
    r->pc_key = 0;
    a32_jit_clear_slot(r, 0);
    a32_jit_clear_slot(r, 1);
    a32_jit_clear_ret_slot(r);
    for (unsigned k = 0; k < A32_MAX_EXITS; k++) {
        r->exit_pcs[k] = 0;
        __atomic_store_n(&r->exit_recs[k], NULL, __ATOMIC_RELEASE);
    }
    r->guest_start = 0;
    r->guest_end = 0;
    r->host_size = 0;
    r->call_flag = 0;
    r->side_first = 0;
    r->side_count = 0;
    for (unsigned k = 0; k < A32_MAX_TAILS; k++) r->tail_start[k] = r->tail_end[k] = 0;
    r->tail_count = 0;
    for (unsigned k = 0; k < A32_MAX_DEPS; k++) r->dep_start[k] = r->dep_end[k] = 0;
    r->dep_count = 0;
    r->site_count = 0;
    r->site_linked = 0;
    r->site_listed = 0;
}

int a32_jit_record_live(const a32_block_entry *r, uint32_t epoch) {
    return r && epoch && __atomic_load_n(&r->pc_key, __ATOMIC_ACQUIRE) != 0 &&
           __atomic_load_n(&r->host_code, __ATOMIC_ACQUIRE) != 0 &&
           __atomic_load_n(&r->epoch, __ATOMIC_ACQUIRE) == epoch;
}

int a32_jit_validated_read(const a32_block_entry *r, uint32_t key, uint32_t epoch, uint64_t host,
                           a32_block_lookup *out) {
    if (!r || !key || !epoch) return 0;
    uint64_t h = __atomic_load_n(&r->host_code, __ATOMIC_ACQUIRE);
    if (!h || (host && h != host)) return 0;
    if (__atomic_load_n(&r->epoch, __ATOMIC_ACQUIRE) != epoch) return 0;
    if (__atomic_load_n(&r->pc_key, __ATOMIC_ACQUIRE) != key) return 0;
    if (__atomic_load_n(&r->host_code, __ATOMIC_ACQUIRE) != h) return 0;
    a32_block_lookup l;
    l.host = h;
    l.call_flag = (uint8_t)(r->call_flag & 1u);
    l.guest_start = r->guest_start;
    l.guest_end = r->guest_end;
    l.host_size = r->host_size;
    l.epoch = epoch;
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    if (__atomic_load_n(&g_cache_epoch, __ATOMIC_ACQUIRE) != epoch ||
        __atomic_load_n(&r->epoch, __ATOMIC_ACQUIRE) != epoch ||
        __atomic_load_n(&r->host_code, __ATOMIC_ACQUIRE) != h)
        return 0;
    if (l.guest_end < l.guest_start + 4u) l.guest_end = l.guest_start + 4u;
    if (out) *out = l;
    return 1;
}

/* ---- initialisation ------------------------------------------------------------------------ */

static void *map_rw(uint64_t len) {
    void *p = mmap(NULL, (size_t)len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? NULL : p;
}

int a32_jit_init(a32_guest_ctx *ctx) {
    a32_jit_clear_thread_tables(ctx);
    if (__atomic_load_n(&g_code_cache, __ATOMIC_ACQUIRE)) {
        a32_jit_lock();
        if (!g_multithreaded) {
            a32_jit_cond_edges_to_stubs_locked();
            __atomic_store_n(&g_multithreaded, 1u, __ATOMIC_RELEASE);
            g_code_used = (g_code_used + 4095u) & ~4095ull;
        }
        if (ctx && a32_jit_batch_pending()) (void)a32_jit_flush_batch_locked(ctx);
        a32_jit_unlock();
        return 0;
    }
    a32_jit_lock();
    if (!g_code_cache) {
        uint8_t *code = a32_backend_jit_alloc(A32_CODE_CACHE_BYTES);
        if (!code) {
            fprintf(stderr, "tarvo: failed to allocate code cache: %s\n", strerror(errno));
            a32_jit_unlock();
            return -1;
        }
        a32_block_entry *ht = map_rw((uint64_t)A32_HT_SIZE * sizeof(a32_block_entry));
        uint32_t *idx = ht ? map_rw((uint64_t)A32_HT_SIZE * sizeof(uint32_t)) : NULL;
        if (!ht || !idx) {
            fprintf(stderr, "tarvo: failed to allocate JIT hash table: %s\n", strerror(errno));
            if (ht) munmap(ht, (size_t)A32_HT_SIZE * sizeof(a32_block_entry));
            a32_backend_jit_free(code, A32_CODE_CACHE_BYTES);
            a32_jit_unlock();
            return -1;
        }
        a32_side_entry *side = map_rw((uint64_t)A32_SIDE_SIZE * sizeof(a32_side_entry));
        if (!side) {
            fprintf(stderr, "tarvo: failed to allocate JIT side table: %s\n", strerror(errno));
            munmap(ht, (size_t)A32_HT_SIZE * sizeof(a32_block_entry));
            munmap(idx, (size_t)A32_HT_SIZE * sizeof(uint32_t));
            a32_backend_jit_free(code, A32_CODE_CACHE_BYTES);
            a32_jit_unlock();
            return -1;
        }
        memset(g_page_is_rw, 1, sizeof g_page_is_rw);
        g_first_rw_page = 0;
        g_code_used = 0;
        g_batch_min = UINT64_MAX;
        g_batch_max = 0;
        g_ht = ht;
        g_active_ht_idx = idx;
        g_active_ht_count = 0;
        g_side_table = side;
        __atomic_store_n(&g_side_table_count, 0u, __ATOMIC_RELEASE);
        __atomic_store_n(&g_code_cache, code, __ATOMIC_RELEASE);
    }
    a32_jit_unlock();
    return 0;
}

/* ---- code space ------------------------------------------------------------------------------- */

void *a32_jit_allocate_code_space_locked(a32_guest_ctx *ctx, uint64_t n) {
    if (n > A32_CODE_CACHE_BYTES || !g_code_cache) return NULL;
    uint64_t u = g_code_used;
    if (__atomic_load_n(&g_multithreaded, __ATOMIC_ACQUIRE) && u < A32_CODE_CACHE_BYTES && (u & 4095u) &&
        !g_page_is_rw[u / 4096u]) {
        u = (u + 4095u) & ~4095ull;
        g_code_used = u;
    }
    /* a block that fits in a page starts on the next one rather than straddle two: the
     * branches inside it then stay within one page, which some hosts (qemu, for one,
     * which chains direct branches only inside a page) run much faster */
    if (n <= 4096u && ((u & 4095u) + n) > 4096u) u = (u + 4095u) & ~4095ull;
    if (u + n > A32_CODE_CACHE_BYTES) {
        a32_jit_reset_cache_locked(ctx);
        u = g_code_used;
    }
    write_enable(ctx);
    a32_jit_will_write((uint64_t)(uintptr_t)(g_code_cache + u), n);
    uint64_t last = (u + n + 4095u) / 4096u;
    if (last > A32_CODE_PAGES) last = A32_CODE_PAGES;
    for (uint64_t p = u / 4096u; p < last; p++) {
        if (!g_page_is_rw[p]) {
            g_page_is_rw[p] = 1;
            if (ctx) ctx->wx_transitions++;
        }
    }
    if (u / 4096u < g_first_rw_page) g_first_rw_page = u / 4096u;
    uint64_t base = (uint64_t)(uintptr_t)g_code_cache;
    if (base + u < g_batch_min) g_batch_min = base + u;
    if (base + u + n > g_batch_max) g_batch_max = base + u + n;
    g_code_used = u + ((n + 15u) & ~15ull);
    return g_code_cache + u;
}

/* Host pages made ready for writing since translated code last ran (one thread only). A
 * signal handler that patches code between the check and the update at worst prepares a page
 * again, or leaves one to the emulator's own write fault. */
#define WRITE_READY 4u
static uint64_t g_write_ready_lo[WRITE_READY], g_write_ready_hi[WRITE_READY];
static uint32_t g_write_ready_next, g_write_ready_any;

void a32_jit_will_write(uint64_t host, uint64_t len) {
    if (!len) return;
    const uint64_t lo = host & ~4095ull, hi = (host + len + 4095u) & ~4095ull;
    const int single = !__atomic_load_n(&g_multithreaded, __ATOMIC_ACQUIRE);
    if (single && g_write_ready_any)
        for (uint32_t i = 0; i < WRITE_READY; i++)
            if (lo >= g_write_ready_lo[i] && hi <= g_write_ready_hi[i]) return;
    a32_backend_jit_will_write((void *)(uintptr_t)host, len);
    if (!single) return;
    const uint32_t k = g_write_ready_next++ % WRITE_READY;
    g_write_ready_lo[k] = lo;
    g_write_ready_hi[k] = hi;
    g_write_ready_any = 1;
}

void a32_jit_code_runs(void) {
    if (!g_write_ready_any) return;
    g_write_ready_any = 0;
    for (uint32_t i = 0; i < WRITE_READY; i++) g_write_ready_lo[i] = g_write_ready_hi[i] = 0;
}

/* How far code memory has been handed out to be made resident (see a32_engine.h). */
static uint64_t g_code_resident_end;

int a32_jit_code_space_ahead(uint64_t ahead, void **rx, void **rw, uint64_t *len) {
    *rx = *rw = NULL;
    *len = 0;
    if (!__atomic_load_n(&g_code_cache, __ATOMIC_ACQUIRE)) return 0;
    a32_jit_lock();
    uint64_t from = g_code_used & ~4095ull;
    if (from < g_code_resident_end) from = g_code_resident_end;
    uint64_t to = ((g_code_used + ahead) + 4095u) & ~4095ull;
    if (to > A32_CODE_CACHE_BYTES) to = A32_CODE_CACHE_BYTES;
    /* only once what is left of the last stretch has come down to half of it */
    if (to > from && g_code_resident_end < g_code_used + ahead / 2u) {
        g_code_resident_end = to;
        *rx = g_code_cache + from;
        *rw = a32_backend_jit_writable(g_code_cache + from);
        *len = to - from;
    }
    a32_jit_unlock();
    return *len != 0;
}

int a32_jit_flush_batch_locked(a32_guest_ctx *ctx) {
    uint64_t t0 = (ctx && ctx->stats) ? a32_host_monotonic_ns() : 0;
    uint64_t last = (g_code_used + 4095u) / 4096u;
    if (last > A32_CODE_PAGES) last = A32_CODE_PAGES;
    int in_run = 0;
    for (uint64_t p = g_first_rw_page; p < last; p++) {
        if (g_page_is_rw[p]) {
            g_page_is_rw[p] = 0;
            if (!in_run && ctx) ctx->wx_transitions++;
            in_run = 1;
        } else {
            in_run = 0;
        }
    }
    g_first_rw_page = last;
    write_protect(ctx);
    if (g_batch_min < g_batch_max) {
        if (ctx) ctx->icache_flushes++;
        (void)a32_backend_jit_seal_rx((void *)(uintptr_t)g_batch_min, g_batch_max - g_batch_min);
        g_batch_min = UINT64_MAX;
        g_batch_max = 0;
    }
    if (ctx && ctx->stats) ctx->ns_wx_flush += a32_host_monotonic_ns() - t0;
    return 0;
}

int a32_jit_flush_batch(a32_guest_ctx *ctx) {
    if (!ctx) return -1;
    a32_jit_lock();
    int r = a32_jit_flush_batch_locked(ctx);
    a32_jit_unlock();
    return r;
}

/* ---- reset ------------------------------------------------------------------------------------- */

void a32_jit_reset_cache_locked(a32_guest_ctx *ctx) {
    uint32_t e = __atomic_load_n(&g_cache_epoch, __ATOMIC_ACQUIRE);
    __atomic_store_n(&g_jit_reset_pending, 1u, __ATOMIC_RELEASE);
    __atomic_store_n(&g_cache_epoch, 0u, __ATOMIC_RELEASE);
    /* retire every record, and unlink every back edge so that the threads in translated
     * loops leave them (and their leases) */
    for (uint64_t i = 0; i < g_active_ht_count; i++)
        __atomic_store_n(&g_ht[g_active_ht_idx[i]].epoch, 0u, __ATOMIC_RELEASE);
    a32_jit_reset_links_locked();
    drain_leases();
    write_enable(ctx);
    memset(g_page_is_rw, 1, sizeof g_page_is_rw);
    g_first_rw_page = 0;
    g_code_used = 0;
    __atomic_add_fetch(&g_code_generation, 1u, __ATOMIC_ACQ_REL);
    a32_backend_jit_recycle(g_code_cache);
    g_batch_min = UINT64_MAX;
    g_batch_max = 0;
    for (uint64_t i = 0; i < g_active_ht_count; i++) {
        a32_block_entry *r = &g_ht[g_active_ht_idx[i]];
        a32_jit_clear_record(r);
        r->listed = 0;
    }
    g_active_ht_count = 0;
    a32_jit_reset_links_done_locked();
    a32_jit_page_index_reset_locked();
    memset(g_code_page_bitmap, 0, sizeof g_code_page_bitmap);
    a32_jit_clear_thread_tables(ctx);
    memset(g_pending_slot_callers, 0, sizeof g_pending_slot_callers);
    memset(g_pending_ret_callers, 0, sizeof g_pending_ret_callers);
    __atomic_store_n(&g_side_table_count, 0u, __ATOMIC_RELEASE);
    __atomic_store_n(&g_cache_epoch, next_epoch(e), __ATOMIC_RELEASE);
    __atomic_store_n(&g_jit_reset_pending, 0u, __ATOMIC_RELEASE);
}

/* Test support: forget that more than one guest thread entered the cache. */
void a32_jit_set_single_threaded_for_tests(void);
void a32_jit_set_single_threaded_for_tests(void) { __atomic_store_n(&g_multithreaded, 0u, __ATOMIC_RELEASE); }

/* Test support: sets the epoch (the table must be empty or about to be reset). */
void a32_jit_set_epoch_for_tests(uint32_t e);
void a32_jit_set_epoch_for_tests(uint32_t e) { __atomic_store_n(&g_cache_epoch, e, __ATOMIC_RELEASE); }

/* ---- probes --------------------------------------------------------------------------------- */

/* The probes compare the key first: a miss goes through all probe slots, and most of
 * them hold other keys. */
a32_block_entry *a32_jit_find_ht_entry_locked(uint32_t key, uint32_t epoch) {
    if (!key || !epoch || !g_ht) return NULL;
    uint32_t h = a32_lowbias32(key);
    if (!a32_ht_noted(h)) return NULL;
    for (uint32_t i = 0; i < A32_HT_PROBES; i++) {
        a32_block_entry *r = &g_ht[(h + i) & A32_HT_MASK];
        if (__atomic_load_n(&r->pc_key, __ATOMIC_ACQUIRE) == key && a32_jit_record_live(r, epoch)) return r;
    }
    return NULL;
}

a32_block_entry *a32_jit_find_ht_slot_for_insert_locked(uint32_t key, uint32_t epoch, uint8_t *found) {
    if (found) *found = 0;
    if (!g_ht) return NULL;
    uint32_t h = a32_lowbias32(key);
    a32_block_entry *free_slot = NULL;
    const int noted = a32_ht_noted(h);
    for (uint32_t i = 0; i < A32_HT_PROBES && (noted || !free_slot); i++) {
        a32_block_entry *r = &g_ht[(h + i) & A32_HT_MASK];
        uint32_t k = __atomic_load_n(&r->pc_key, __ATOMIC_ACQUIRE);
        if (k == key && a32_jit_record_live(r, epoch)) {
            if (found) *found = 1;
            return r;
        }
        if (!free_slot && (k == 0 || !a32_jit_record_live(r, epoch))) free_slot = r;
    }
    return free_slot;
}

/* ---- pc map and side table ----------------------------------------------------------------- */

void a32_jit_record_pc_map(uint32_t offset, uint32_t pc, uint32_t it) {
    t_last_record_pc = pc;
    t_last_record_itstate = it;
    if (t_stage_pc_map_count && t_stage_pc_map[t_stage_pc_map_count - 1].word_offset == offset) {
        t_stage_pc_map[t_stage_pc_map_count - 1].guest_pc = pc;
        t_stage_pc_map[t_stage_pc_map_count - 1].it_state = it;
        return;
    }
    if (t_stage_pc_map_count < A32_STAGE_PC_MAP) {
        a32_pc_map_record *r = &t_stage_pc_map[t_stage_pc_map_count++];
        r->word_offset = offset;
        r->guest_pc = pc;
        r->it_state = it;
    }
}

uint32_t a32_jit_last_record_pc(void) { return t_last_record_pc; }
uint32_t a32_jit_last_record_itstate(void) { return t_last_record_itstate; }
void a32_jit_stage_reset(void) { t_stage_pc_map_count = 0; }

/* Test support: the calling thread's staged records. */
uint32_t a32_jit_stage_snapshot(a32_pc_map_record *out, uint32_t max);
uint32_t a32_jit_stage_snapshot(a32_pc_map_record *out, uint32_t max) {
    uint32_t n = t_stage_pc_map_count < max ? t_stage_pc_map_count : max;
    if (out) memcpy(out, t_stage_pc_map, n * sizeof *out);
    return t_stage_pc_map_count;
}

void a32_jit_stage_publish_locked(void) {
    uint32_t n = t_stage_pc_map_count < A32_STAGE_PC_MAP ? t_stage_pc_map_count : A32_STAGE_PC_MAP;
    memcpy(g_stage_pc_map, t_stage_pc_map, n * sizeof *g_stage_pc_map);
    g_stage_pc_map_count = n;
}

void a32_jit_commit_side_table_locked(uint64_t code, uint64_t len, uint32_t pc, uint32_t it,
                                      uint64_t *first, uint64_t *count) {
    uint64_t f = g_side_table_count, n = g_stage_pc_map_count;
    uint32_t thumb = pc & 1u; /* the records' pcs carry it in bit 0 (a fault takes the mode from it) */
    if (!g_side_table) {
        if (first) *first = 0;
        if (count) *count = 0;
        return;
    }
    if (n == 0) {
        a32_side_entry *s = &g_side_table[f % A32_SIDE_SIZE];
        s->host_start = code;
        s->host_end = code + len;
        s->guest_pc = pc;
        s->it_state = it;
        n = 1;
    } else {
        for (uint64_t i = 0; i < n; i++) {
            a32_side_entry *s = &g_side_table[(f + i) % A32_SIDE_SIZE];
            uint64_t st = code + 4u * (uint64_t)g_stage_pc_map[i].word_offset;
            uint64_t en = i + 1 < n ? code + 4u * (uint64_t)g_stage_pc_map[i + 1].word_offset : code + len;
            if (en <= st) en = st + 4;
            s->host_start = st;
            s->host_end = en;
            s->guest_pc = g_stage_pc_map[i].guest_pc | thumb;
            s->it_state = g_stage_pc_map[i].it_state;
        }
    }
    if (first) *first = f;
    if (count) *count = n;
    __atomic_store_n(&g_side_table_count, f + n, __ATOMIC_RELEASE);
}

uint32_t a32_jit_apply_fault_fixups(a32_guest_ctx *ctx, uint32_t word) {
    if (ctx && (word & A32_FIX_NZ)) {
        uint32_t v = ctx->nz_value;
        ctx->cpsr = (ctx->cpsr & 0x3FFFFFFFu) | (v & 0x80000000u) | (v == 0 ? 0x40000000u : 0u);
    }
    return word & 0xFFu;
}

int a32_jit_lookup_host_pc(uintptr_t hpc, uint32_t *out_pc, uint32_t *out_it) {
    uint8_t *code = __atomic_load_n(&g_code_cache, __ATOMIC_ACQUIRE);
    if (!code || hpc < (uintptr_t)code || hpc >= (uintptr_t)code + A32_CODE_CACHE_BYTES) return 0;
    uint64_t n = __atomic_load_n(&g_side_table_count, __ATOMIC_ACQUIRE);
    if (n == 0) return 0;
    uint64_t lo_seq = n > A32_SIDE_SIZE ? n - A32_SIDE_SIZE : 0;
    /* binary search over sequence numbers lo_seq .. n-1 for the first start above hpc */
    uint64_t lo = lo_seq, hi = n;
    while (lo < hi) {
        uint64_t mid = lo + (hi - lo) / 2;
        if (g_side_table[mid % A32_SIDE_SIZE].host_start > (uint64_t)hpc) hi = mid;
        else lo = mid + 1;
    }
    if (lo == lo_seq) return 0;
    const a32_side_entry *s = &g_side_table[(lo - 1) % A32_SIDE_SIZE];
    if (s->host_end <= (uint64_t)hpc) return 0;
    if (out_pc) *out_pc = s->guest_pc;
    if (out_it) *out_it = s->it_state;
    return 1;
}

/* ---- code-page bitmap and invalidation ---------------------------------------------------------- */

static void bit_set(uint32_t page) { a32_jit_mark_page_locked(page); }
static int bit_get(uint32_t page) { return a32_jit_page_marked_locked(page); }

void a32_jit_mark_code_pages_locked(uint32_t start, uint32_t end) {
    bit_set(start >> 12);
    bit_set((end > start ? end - 1u : start) >> 12);
}

void a32_jit_mark_range_pages_locked(uint32_t start, uint32_t end) {
    for (uint64_t p = start >> 12; end > start && p <= (uint64_t)(end - 1u) >> 12; p++) bit_set((uint32_t)p);
}

static uint64_t g_range_tests; /* records whose ranges an invalidation compared */
static uint64_t g_epoch_walks; /* records an invalidation moved to a new epoch, or looked at for it */

int a32_jit_block_overlaps(const a32_block_entry *r, uint32_t s, uint32_t b) {
    g_range_tests++;
    uint64_t end = r->guest_end > r->guest_start + 4u ? r->guest_end : (uint64_t)r->guest_start + 4u;
    if (r->guest_start < b && end > s) return 1;
    for (uint32_t k = 0; k < r->tail_count && k < A32_MAX_TAILS; k++)
        if (r->tail_start[k] < b && r->tail_end[k] > s) return 1;
    for (uint32_t k = 0; k < r->dep_count && k < A32_MAX_DEPS; k++)
        if (r->dep_start[k] < b && r->dep_end[k] > s) return 1;
    return 0;
}

/* Test support: the records whose ranges were compared so far, and those the epoch's
 * changes visited (under the lock). */
uint64_t a32_jit_range_tests_for_tests(void);
uint64_t a32_jit_range_tests_for_tests(void) { return g_range_tests; }
uint64_t a32_jit_epoch_walks_for_tests(void);
uint64_t a32_jit_epoch_walks_for_tests(void) { return g_epoch_walks; }

static a32_jit_invalidate_observer g_invalidate_observer;

void a32_jit_set_invalidate_observer(a32_jit_invalidate_observer observer) {
    __atomic_store_n(&g_invalidate_observer, observer, __ATOMIC_SEQ_CST);
}

static int slot_target_ok(a32_block_entry *t, uint64_t host, uint32_t pc, uint32_t old_e, uint32_t slot_e,
                          uint32_t n) {
    return t && host && slot_e == old_e && t->epoch == n && t->host_code == host && t->pc_key == pc;
}

/* A host signal handler of this thread is running (the fault path that writes a guest
 * signal frame): the JIT lock may be held by another thread that waits for this thread's
 * lease, so invalidations asked for there are kept and run by the dispatcher once the
 * block has left and the lease is released. */
static _Thread_local uint32_t t_signal_depth;
static _Thread_local uint32_t t_deferred_lo, t_deferred_hi;
static _Thread_local uint8_t t_deferred;

void a32_jit_signal_context_enter(void) { t_signal_depth++; }
void a32_jit_signal_context_leave(void) {
    if (t_signal_depth) t_signal_depth--;
}

void a32_jit_run_deferred_invalidation(a32_guest_ctx *ctx) {
    if (!t_deferred || t_signal_depth) return;
    uint32_t lo = t_deferred_lo, hi = t_deferred_hi;
    t_deferred = 0;
    a32_jit_invalidate_range(ctx, lo, hi);
}

/* Test support: execution leases held now. */
uint32_t a32_jit_leases_for_tests(void);
uint32_t a32_jit_leases_for_tests(void) { return __atomic_load_n(&g_jit_exec_readers, __ATOMIC_ACQUIRE); }

static uint64_t g_blocks_dropped;

/* The ranges of the last invalidations asked for, by their count. */
#define CODE_WRITE_RING 32u
static uint32_t g_code_writes;
static uint32_t g_code_write_lo[CODE_WRITE_RING], g_code_write_hi[CODE_WRITE_RING];

uint32_t a32_jit_code_writes_locked(void) { return g_code_writes; }

static int buf_overlaps(const a32_block_buf *b, uint32_t start, uint32_t s, uint32_t e) {
    const uint64_t end = b->guest_end > (uint64_t)start + 4u ? b->guest_end : (uint64_t)start + 4u;
    if (start < e && end > s) return 1;
    for (uint32_t k = 0; k < b->tail_count && k < A32_MAX_TAILS; k++)
        if (b->tail_start[k] < e && b->tail_end[k] > s) return 1;
    for (uint32_t k = 0; k < b->dep_count && k < A32_MAX_DEPS; k++)
        if (b->dep_start[k] < e && b->dep_end[k] > s) return 1;
    return 0;
}

int a32_jit_rewritten_since_locked(uint32_t since, const a32_block_buf *b, uint32_t start) {
    const uint32_t n = g_code_writes - since;
    if (n == 0) return 0;
    if (n > CODE_WRITE_RING) return 1; /* more than the ring remembers */
    for (uint32_t i = 1; i <= n; i++) {
        const uint32_t k = (since + i) % CODE_WRITE_RING;
        if (buf_overlaps(b, start, g_code_write_lo[k], g_code_write_hi[k])) return 1;
    }
    return 0;
}

uint64_t a32_jit_blocks_dropped(void) { return __atomic_load_n(&g_blocks_dropped, __ATOMIC_RELAXED); }

/* A block an invalidation drops: out of the page index, unlinked (a thread still in its
 * code leaves it at its next exit or back edge), its record cleared. */
static void drop_block_locked(a32_block_entry *r) {
    a32_jit_page_index_forget_locked(r);
    a32_jit_unlink_block_locked(r);
    a32_jit_clear_record(r);
    g_blocks_dropped++;
}

void a32_jit_invalidate_range(a32_guest_ctx *ctx, uint32_t a, uint32_t b) {
    a32_jit_invalidate_observer observer = __atomic_load_n(&g_invalidate_observer, __ATOMIC_SEQ_CST);
    if (observer) observer(ctx, a, b);
    if (t_signal_depth) {
        if (!t_deferred) {
            t_deferred_lo = a;
            t_deferred_hi = b;
            t_deferred = 1;
        } else {
            if (a < t_deferred_lo) t_deferred_lo = a;
            if (b > t_deferred_hi) t_deferred_hi = b;
        }
        return;
    }
    uint32_t s = a & ~1u;
    if (s >= b) b = s >= 0xFFFFFFFDu ? 0xFFFFFFFFu : s + 4u;
    a32_jit_lock();
    /* every range, even one of no block yet: a translation under way may have read it */
    g_code_writes++;
    g_code_write_lo[g_code_writes % CODE_WRITE_RING] = s;
    g_code_write_hi[g_code_writes % CODE_WRITE_RING] = b;
    if (!g_ht || g_active_ht_count == 0) {
        a32_jit_unlock();
        return;
    }
    /* the range's own pages: every page a block's ranges reach is marked and, with the
     * index, holds the block in its chain, so a block that begins on the page before and
     * runs into the range is found there without a look at that page's other blocks */
    uint32_t first = s >> 12, last = (b - 1u) >> 12;
    int any = 0;
    for (uint32_t p = first; p <= last && !any; p++) any = bit_get(p);
    uint32_t e = g_cache_epoch;
    static a32_block_entry *hits[A32_PAGE_INDEX_HITS]; /* under the lock */
    int hit = 0, nhits = -1;
    if (any && e) {
        nhits = a32_jit_page_index_hits_locked(first, last, s, b, e, hits);
        hit = nhits > 0;
        for (uint64_t i = 0; nhits < 0 && i < g_active_ht_count && !hit; i++) {
            a32_block_entry *r = &g_ht[g_active_ht_idx[i]];
            if (a32_jit_record_live(r, e) && a32_jit_block_overlaps(r, s, b)) hit = 1;
        }
    }
    if (!hit) {
        a32_jit_unlock();
        return;
    }
    if (ctx) {
        memset(ctx->ibtc, 0, sizeof ctx->ibtc);
        memset(ctx->ras, 0, sizeof ctx->ras);
    }
    if (nhits > 0) {
        /* The blocks the pages hold, found through them, go, and the epoch stays: the other
         * blocks are not visited, with one thread or many. What the epoch's change would
         * tell others is told thus:
         *   - a thread inside a dropped block: the block's own exits and back edges are
         *     unlinked, so that it leaves for the dispatcher at the next one (the restart
         *     aimed at the threads in those blocks, and at no other);
         *   - the links into the blocks (other blocks' exits and slots) are found through
         *     their first pages and undone;
         *   - the lookups that hold records (the indirect-branch caches and return stacks
         *     of every thread, chain slots) check the record's own key and epoch, which a
         *     cleared record fails;
         *   - a translation under way in another thread, without the lock, of bytes these
         *     pages hold: the range was noted above, and it translates again before it
         *     publishes. */
        for (int i = 0; i < nhits; i++) a32_jit_page_index_drop_links_locked(hits[i], e);
        for (int i = 0; i < nhits; i++) drop_block_locked(hits[i]);
        a32_jit_unlock();
        return;
    }
    /* the index cannot tell which blocks the range holds: every block is visited, and the
     * epoch moves on */
    uint32_t n = next_epoch(e);
    __atomic_store_n(&g_cache_epoch, 0u, __ATOMIC_RELEASE);
    g_epoch_walks += g_active_ht_count;
    for (uint64_t i = 0; i < g_active_ht_count; i++) {
        a32_block_entry *r = &g_ht[g_active_ht_idx[i]];
        if (!a32_jit_record_live(r, e)) continue;
        if (a32_jit_block_overlaps(r, s, b)) {
            drop_block_locked(r);
        } else {
            __atomic_store_n(&r->epoch, n, __ATOMIC_RELEASE);
        }
    }
    for (uint64_t i = 0; i < g_active_ht_count; i++) {
        a32_block_entry *r = &g_ht[g_active_ht_idx[i]];
        if (r->epoch != n) continue;
        for (int k = 0; k < 2; k++) {
            if (slot_target_ok(r->slot_rec[k], r->slot_host[k], r->slot_pc[k], e, r->slot_epoch[k], n))
                __atomic_store_n(&r->slot_epoch[k], n, __ATOMIC_RELEASE);
            else
                a32_jit_clear_slot(r, k);
        }
        if (slot_target_ok(r->ret_rec, r->ret_host, r->ret_pc, e, r->ret_epoch, n))
            __atomic_store_n(&r->ret_epoch, n, __ATOMIC_RELEASE);
        else
            a32_jit_clear_ret_slot(r);
        for (unsigned k = 0; k < A32_MAX_EXITS; k++) {
            a32_block_entry *t = r->exit_recs[k];
            if (t && (t->epoch != n || t->pc_key != r->exit_pcs[k])) a32_jit_unlink_exit_locked(r, k);
        }
    }
    __atomic_store_n(&g_cache_epoch, n, __ATOMIC_RELEASE);
    a32_jit_unlock();
}

/* ---- executable test ------------------------------------------------------------------------ */

static int walk_exec(a32_guest_ctx *ctx, uint32_t a, uint64_t end) {
    uint64_t c = a;
    uint64_t count = ctx->region_count < A32_MAX_REGIONS ? ctx->region_count : A32_MAX_REGIONS;
    for (uint64_t i = 0; i < count && c < end; i++) {
        __atomic_thread_fence(__ATOMIC_ACQUIRE);
        uint32_t rs = ctx->regions[i].start, re = ctx->regions[i].end, prot = ctx->regions[i].prot;
        __atomic_thread_fence(__ATOMIC_RELEASE);
        if (re <= c) continue;
        if (rs > c || !(prot & A32_PROT_EXEC)) return 0;
        c = re < end ? re : end;
    }
    return c >= end;
}

int a32_jit_range_executable(a32_guest_ctx *ctx, uint32_t a, uint32_t n) {
    if (!ctx || n == 0) return 0;
    uint64_t end = (uint64_t)a + n;
    if (end > 0xFFFFFFFFull) return 0;
    if (a >= 0xFFFF0000u && end <= 0xFFFF1000ull && !ctx->ios_guest) return 1;
    if (walk_exec(ctx, a, end)) return 1;
    a32_vm_sync_ctx(ctx);
    return walk_exec(ctx, a, end);
}

/* ---- iteration and fork --------------------------------------------------------------------- */

static _Thread_local uint32_t t_iter_words[A32_BLOCK_WORDS];

void a32_jit_iter_blocks(a32_jit_block_cb cb, void *user) {
    if (!cb) return;
    a32_jit_lock();
    uint32_t e = g_cache_epoch;
    a32_pc_map_record map[255];
    for (uint64_t i = 0; g_ht && i < g_active_ht_count; i++) {
        a32_block_entry *r = &g_ht[g_active_ht_idx[i]];
        /* a block of several guest ranges, or one resting on bytes outside its range, has
         * no place in the ahead-of-time files, whose blocks are one range each */
        if (!a32_jit_record_live(r, e) || r->host_size == 0 || r->tail_count || r->dep_count) continue;
        uint32_t m = 0;
        uint64_t sc = g_side_table_count;
        if (r->side_count > 0 && sc >= r->side_first + r->side_count && sc - r->side_first <= A32_SIDE_SIZE) {
            for (uint64_t j = 0; j < r->side_count && m < 255; j++) {
                const a32_side_entry *s = &g_side_table[(r->side_first + j) % A32_SIDE_SIZE];
                if (s->host_start < r->host_code || s->host_start >= r->host_code + r->host_size) continue;
                map[m].word_offset = (uint32_t)((s->host_start - r->host_code) / 4u);
                map[m].guest_pc = s->guest_pc & ~1u;
                map[m].it_state = s->it_state;
                m++;
            }
        }
        uint32_t end = r->guest_end > r->guest_start + 4u ? r->guest_end : r->guest_start + 4u;
        uint32_t n = r->host_size / 4u;
        if (n > A32_BLOCK_WORDS) continue;
        memcpy(t_iter_words, (const void *)(uintptr_t)r->host_code, (size_t)n * 4u);
        a32_jit_unlinked_copy(r, t_iter_words, n);
        cb(r->guest_start, end, (int)(r->pc_key & 1u), (int)(r->call_flag & 1u), (uint64_t)(uintptr_t)t_iter_words,
           n, m ? map : NULL, m, user);
    }
    a32_jit_unlock();
}

void a32_jit_fork_prepare(void) {
    a32_jit_lock();
    __atomic_store_n(&g_jit_reset_pending, 1u, __ATOMIC_RELEASE); /* interruptions patch nothing meanwhile */
    drain_leases();
    a32_backend_jit_fork_prepare(g_code_cache, g_code_used); /* blocks are handed out upward from its start */
}

void a32_jit_fork_parent(void) {
    a32_backend_jit_fork_parent();
    __atomic_store_n(&g_jit_reset_pending, 0u, __ATOMIC_RELEASE);
    a32_jit_unlock();
}

void a32_jit_fork_child(void) {
    a32_backend_jit_fork_child();
    a32_jit_code_runs(); /* code memory of its own: nothing of it is ready for writing */
    a32_jit_links_fork_child();
    a32_jit_wrap_sites_fork_child();
    __atomic_store_n(&g_jit_exec_readers, 0u, __ATOMIC_RELEASE);
    __atomic_store_n(&g_jit_reset_pending, 0u, __ATOMIC_RELEASE);
    a32_jit_unlock();
}
