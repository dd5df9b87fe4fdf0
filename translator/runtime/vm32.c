/* MMU regimes, soft TLB, per-page protection bytes and the exclusive monitor.
 *
 * Protection bytes, tags and monitor fields are read by translated code of other
 * threads without locks, so they are accessed with atomic loads and stores. */
#include <errno.h>
#include <string.h>

#include "a32_backend.h"
#include "a32_engine.h"
#include "a32_guest_mem.h"
#include "a32_vm32.h"

static uint32_t g_regime;
static void *g_arena_base;
static uint8_t g_tlb_ever_used;
static a32_tlb_entry g_tlb_arena[A32_GUEST_PAGES];
a32_tlb_entry *a32_vm32_tlb_base;
static uint8_t g_prot[A32_GUEST_PAGES];
static a32_ll_granule g_ll[A32_LL_GRANULES];
static uint8_t g_res_lock;

#define PAGE_SHIFT 12u
#define ADDR_SPACE (UINT64_C(1) << 32)
#define LL_RANGE_ALL 65536u
#define LL_COPYOUT_ALL 65473u

/* ---- small helpers ------------------------------------------------------------ */

static inline int64_t valid_tag(uint32_t page) { return -(int64_t)((uint64_t)page << PAGE_SHIFT); }
static inline int64_t invalid_tag(uint32_t page) { return page == 0 ? A32_TLB_PAGE0_INVALID : 0; }

static inline uint8_t prot_load(uint32_t page) { return __atomic_load_n(&g_prot[page], __ATOMIC_ACQUIRE); }
static inline void prot_store(uint32_t page, uint8_t b) { __atomic_store_n(&g_prot[page], b, __ATOMIC_RELEASE); }

static inline void tags_store(uint32_t page, int64_t r, int64_t w) {
    __atomic_store_n(&g_tlb_arena[page].read_tag, r, __ATOMIC_RELEASE);
    __atomic_store_n(&g_tlb_arena[page].write_tag, w, __ATOMIC_RELEASE);
}

static inline a32_ll_granule *granule_of(uint32_t addr) { return &g_ll[(addr >> 6) & (A32_LL_GRANULES - 1)]; }

static inline void res_lock(void) {
    while (__atomic_exchange_n(&g_res_lock, 1, __ATOMIC_ACQUIRE)) {
    }
}
static inline void res_unlock(void) { __atomic_store_n(&g_res_lock, 0, __ATOMIC_RELEASE); }

static inline void epoch_bump(a32_ll_granule *g) { __atomic_fetch_add(&g->epoch, 1, __ATOMIC_SEQ_CST); }

/* Tags of a page from its protection byte (r, w give the allowed kinds). */
static void tags_apply(uint32_t page, uint8_t b, int read, int write) {
    if (g_regime != A32_REGIME_SOFT) return;
    int r = read || (write && g_regime == A32_REGIME_SOFT);
    int w = write;
    if (b & A32_PROTB_EOF_CUT) r = w = 0;
    tags_store(page, r ? valid_tag(page) : invalid_tag(page), w ? valid_tag(page) : invalid_tag(page));
}

static void tags_from_byte(uint32_t page, uint8_t b) {
    tags_apply(page, b, (b & A32_PROTB_READ) != 0, (b & A32_PROTB_WRITE) != 0);
}

/* Breaks the reservations of [start, end); all granules when the range from its
 * first granule spans `all_at` bytes or more. clear_owner also drops the owners. */
static void break_range(uint32_t start, uint64_t end, uint64_t all_at, int clear_owner) {
    if (end <= start) return;
    uint64_t first = start & ~UINT64_C(63);
    if (end - first >= all_at) {
        for (uint32_t i = 0; i < A32_LL_GRANULES; i++) {
            epoch_bump(&g_ll[i]);
            if (clear_owner) __atomic_store_n(&g_ll[i].owner, (a32_guest_ctx *)0, __ATOMIC_RELEASE);
        }
        return;
    }
    for (uint64_t a = first; a < end; a += 64) {
        a32_ll_granule *g = granule_of((uint32_t)a);
        epoch_bump(g);
        if (clear_owner) __atomic_store_n(&g->owner, (a32_guest_ctx *)0, __ATOMIC_RELEASE);
    }
}

static inline uint32_t guest_bits_to_host(uint32_t b) {
    b &= 7u;
    if (b & A32_PROT_EXEC) b |= A32_PROT_READ;
    if (b & A32_PROT_WRITE) b &= ~A32_PROT_EXEC;
    return b;
}

/* Soft regime: the host protection of each host page overlapping [start, end) is the
 * union of its guest pages' bytes (pages inside [ov_start, ov_end) count as ov_prot);
 * runs of equal protection are applied with one call each. */
static int resync_host_pages(uint32_t start, uint64_t end, uint32_t ov_start, uint64_t ov_end,
                             int use_override, uint32_t ov_prot) {
    if (g_regime != A32_REGIME_SOFT || end <= start) return 0;
    const uint64_t hp = a32_backend_page_size();
    const uint64_t lo = (uint64_t)start & ~(hp - 1);
    const uint64_t hi = end + hp - 1 > ADDR_SPACE ? ADDR_SPACE : ((end + hp - 1) & ~(hp - 1));
    uint64_t run_start = lo;
    uint32_t run_prot = UINT32_MAX;
    for (uint64_t h = lo; h <= hi; h += hp) {
        uint32_t prot = UINT32_MAX;
        if (h < hi) {
            prot = 0;
            for (uint64_t g = h; g < h + hp; g += A32_GUEST_PAGE) {
                uint32_t bits;
                if (use_override && g >= ov_start && g < ov_end)
                    bits = ov_prot & 7u;
                else
                    bits = prot_load((uint32_t)(g >> PAGE_SHIFT)) & 7u;
                prot |= bits;
            }
            prot = guest_bits_to_host(prot);
        }
        if (prot != run_prot) {
            if (run_prot != UINT32_MAX && h > run_start) {
                uint8_t *host = (uint8_t *)g_arena_base + run_start;
                if (host) {
                    int rc = a32_backend_protect(host, h - run_start, run_prot);
                    if (rc) return rc;
                }
            }
            run_start = h;
            run_prot = prot;
        }
    }
    return 0;
}

/* ---- regime and arena ------------------------------------------------------------ */

uint32_t a32_vm32_select_regime(uint32_t host_page_size) {
    if (host_page_size == 4096u) return A32_REGIME_DIRECT;
    if (host_page_size == 16384u || host_page_size == 65536u) return A32_REGIME_SOFT;
    return 0;
}

int a32_vm32_init(a32_guest_ctx *ctx) {
    if (!ctx) return -EINVAL;
    uint32_t regime = a32_vm32_select_regime(a32_backend_raw_page_size());
    if (!regime) return -78;
    __atomic_store_n(&g_regime, regime, __ATOMIC_SEQ_CST);
    g_arena_base = (void *)(uintptr_t)ctx->window_base;
    if (regime == A32_REGIME_SOFT) {
        if (!g_tlb_ever_used) {
            tags_store(0, A32_TLB_PAGE0_INVALID, A32_TLB_PAGE0_INVALID);
            g_tlb_ever_used = 1;
        } else {
            for (uint32_t p = 0; p < A32_GUEST_PAGES; p++) tags_store(p, invalid_tag(p), invalid_tag(p));
        }
        a32_vm32_tlb_base = g_tlb_arena;
    } else {
        a32_vm32_tlb_base = NULL;
    }
    memset(g_prot, 0, sizeof g_prot);
    memset(g_ll, 0, sizeof g_ll);
    return 0;
}

uint32_t a32_vm32_current_regime(void) { return __atomic_load_n(&g_regime, __ATOMIC_SEQ_CST); }

void *a32_vm32_hva(const a32_guest_ctx *ctx, uint32_t guest_addr) {
    uintptr_t base = ctx ? (uintptr_t)ctx->window_base : (uintptr_t)g_arena_base;
    return (void *)(base + guest_addr);
}

void *a32_vm32_arena_base(void) { return g_arena_base; }
void a32_vm32_set_arena_base(void *base) { g_arena_base = base; }

/* ---- protection bytes and tags ----------------------------------------------------- */

int a32_vm32_sync_region(uint32_t start, uint64_t end, int read, int write, int exec) {
    if (!g_regime) return 0;
    if (end > ADDR_SPACE) end = ADDR_SPACE;
    const uint8_t bits = (uint8_t)((read ? 1 : 0) | (write ? 2 : 0) | (exec ? 4 : 0));
    for (uint64_t a = start & ~UINT64_C(0xfff); a < end; a += A32_GUEST_PAGE) {
        uint32_t page = (uint32_t)(a >> PAGE_SHIFT);
        uint8_t b = (uint8_t)(bits | (prot_load(page) & A32_PROTB_EOF_CUT));
        prot_store(page, b);
        tags_from_byte(page, b);
    }
    break_range(start, end, LL_RANGE_ALL, 0);
    return resync_host_pages(start, end, 0, 0, 0, 0);
}

int a32_vm32_sync_unmap(uint32_t start, uint64_t end) {
    if (!g_regime) return 0;
    if (end > ADDR_SPACE) end = ADDR_SPACE;
    for (uint64_t a = start & ~UINT64_C(0xfff); a < end; a += A32_GUEST_PAGE) {
        uint32_t page = (uint32_t)(a >> PAGE_SHIFT);
        if (g_regime == A32_REGIME_SOFT) {
            a32_tlb_entry *e = &g_tlb_arena[page];
            int64_t v = valid_tag(page);
            if (__atomic_load_n(&e->read_tag, __ATOMIC_ACQUIRE) == v ||
                __atomic_load_n(&e->write_tag, __ATOMIC_ACQUIRE) == v)
                tags_store(page, invalid_tag(page), invalid_tag(page));
        }
        prot_store(page, 0);
    }
    break_range(start, end, LL_RANGE_ALL, 0);
    return resync_host_pages(start, end, 0, 0, 0, 0);
}

int a32_vm32_protect(a32_guest_ctx *ctx, uint32_t start, uint64_t len, uint32_t prot) {
    if (!ctx || len == 0) return -EINVAL;
    uint64_t end = (uint64_t)start + len;
    if (end > ADDR_SPACE) end = ADDR_SPACE;
    if (g_regime == A32_REGIME_SOFT) {
        break_range(start, end, LL_RANGE_ALL, 0);
        return resync_host_pages(start, end, start, end, 1, prot);
    }
    void *host = (void *)(uintptr_t)(ctx->window_base + start);
    return a32_backend_protect(host, end - start, guest_bits_to_host(prot));
}

void a32_vm32_tlb_fill(uint32_t guest_addr, void *host_addr, int read, int write) {
    (void)host_addr;
    uint32_t page = guest_addr >> PAGE_SHIFT;
    uint8_t b = prot_load(page);
    tags_apply(page, b, read, write);
    uint32_t base = guest_addr & ~0xfffu;
    for (uint32_t a = base; a < base + A32_GUEST_PAGE; a += 64) epoch_bump(granule_of(a));
}

void a32_vm32_tlb_invalidate_all(void) {
    for (uint32_t p = 0; p < A32_GUEST_PAGES; p++) tags_store(p, invalid_tag(p), invalid_tag(p));
}

void a32_vm32_tlb_invalidate_range(uint32_t start, uint64_t end) {
    if (end <= start) return;
    uint64_t first = start >> PAGE_SHIFT;
    uint64_t last = (end + A32_GUEST_PAGE - 1) >> PAGE_SHIFT;
    if (last - first >= A32_GUEST_PAGES) {
        a32_vm32_tlb_invalidate_all();
        return;
    }
    for (uint64_t p = first; p < last && p < A32_GUEST_PAGES; p++)
        tags_store((uint32_t)p, invalid_tag((uint32_t)p), invalid_tag((uint32_t)p));
}

a32_tlb_entry a32_vm32_tlb_entry_of(uint32_t guest_addr) {
    uint32_t page = guest_addr >> PAGE_SHIFT;
    a32_tlb_entry e;
    e.read_tag = __atomic_load_n(&g_tlb_arena[page].read_tag, __ATOMIC_ACQUIRE);
    e.write_tag = __atomic_load_n(&g_tlb_arena[page].write_tag, __ATOMIC_ACQUIRE);
    return e;
}

int a32_vm32_tlb_hit(uint32_t guest_addr, int write) {
    a32_tlb_entry e = a32_vm32_tlb_entry_of(guest_addr);
    uint64_t sum = (uint64_t)guest_addr + (uint64_t)(write ? e.write_tag : e.read_tag);
    return (sum >> PAGE_SHIFT) == 0;
}

int a32_vm32_range_prot_ok(uint32_t start, uint64_t len, uint32_t wanted) {
    if (len == 0) return 1;
    if (!g_regime) return 0;
    uint64_t end = (uint64_t)start + len;
    if (end > ADDR_SPACE) return 0;
    wanted &= 7u;
    for (uint64_t a = start & ~UINT64_C(0xfff); a < end; a += A32_GUEST_PAGE) {
        uint8_t b = prot_load((uint32_t)(a >> PAGE_SHIFT));
        if ((b & A32_PROTB_EOF_CUT) || (b & wanted) != wanted) return 0;
    }
    return 1;
}

uint8_t a32_vm32_prot_byte(uint32_t guest_addr) { return prot_load(guest_addr >> PAGE_SHIFT); }

const uint8_t *a32_vm32_prot_table(void) { return g_prot; }

int a32_vm32_page_eof_cut(uint32_t guest_addr) {
    if (!g_regime) return 0;
    return (prot_load(guest_addr >> PAGE_SHIFT) & A32_PROTB_EOF_CUT) != 0;
}

int a32_vm32_set_eof_cut(uint32_t start, uint64_t len, int cut) {
    if (len == 0 || !g_regime) return 0;
    uint64_t lo = start & ~UINT64_C(0xfff);
    uint64_t hi = ((uint64_t)start + len + 0xfff) & ~UINT64_C(0xfff);
    if (hi > ADDR_SPACE) hi = ADDR_SPACE;
    break_range((uint32_t)lo, hi, LL_RANGE_ALL, 0);
    for (uint64_t a = lo; a < hi; a += A32_GUEST_PAGE) {
        uint32_t page = (uint32_t)(a >> PAGE_SHIFT);
        uint8_t old = prot_load(page);
        uint8_t b = (uint8_t)((cut ? A32_PROTB_EOF_CUT : 0) | (old & 7u));
        prot_store(page, b);
        if (g_regime == A32_REGIME_DIRECT && g_arena_base) {
            uint32_t host_prot = cut ? 0 : guest_bits_to_host(b);
            int rc = a32_backend_protect((uint8_t *)g_arena_base + a, A32_GUEST_PAGE, host_prot);
            if (rc) {
                prot_store(page, old);
                return rc;
            }
        }
        tags_from_byte(page, b);
    }
    return 0;
}

/* ---- exclusive monitor -------------------------------------------------------------- */

uint64_t a32_vm32_ll_epoch(uint32_t guest_addr) {
    return __atomic_load_n(&granule_of(guest_addr)->epoch, __ATOMIC_SEQ_CST);
}

static void ll_record(a32_guest_ctx *ctx, uint32_t addr, uint32_t size, uint64_t value) {
    if (!ctx) return;
    a32_ll_granule *g = granule_of(addr);
    res_lock();
    __atomic_store_n(&g->owner, ctx, __ATOMIC_RELEASE);
    g->addr = addr;
    g->size = size;
    g->value = value;
    ctx->ll_epoch = __atomic_load_n(&g->epoch, __ATOMIC_SEQ_CST);
    res_unlock();
}

void a32_vm32_ll_record(a32_guest_ctx *ctx, uint32_t addr, uint32_t size, uint32_t value) {
    if (size != 1 && size != 2 && size != 4) return;
    ll_record(ctx, addr, size, value);
}

void a32_vm32_ll_record64(a32_guest_ctx *ctx, uint32_t addr, uint64_t value) { ll_record(ctx, addr, 8, value); }

static uint64_t load_sized(void *p, uint32_t size) {
    switch (size) {
    case 1: return __atomic_load_n((uint8_t *)p, __ATOMIC_SEQ_CST);
    case 2: return __atomic_load_n((uint16_t *)p, __ATOMIC_SEQ_CST);
    case 4: return __atomic_load_n((uint32_t *)p, __ATOMIC_SEQ_CST);
    default: return __atomic_load_n((uint64_t *)p, __ATOMIC_SEQ_CST);
    }
}

static int cas_sized(void *p, uint32_t size, uint64_t expected, uint64_t desired) {
    switch (size) {
    case 1: {
        uint8_t e = (uint8_t)expected;
        return __atomic_compare_exchange_n((uint8_t *)p, &e, (uint8_t)desired, 0, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    }
    case 2: {
        uint16_t e = (uint16_t)expected;
        return __atomic_compare_exchange_n((uint16_t *)p, &e, (uint16_t)desired, 0, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    }
    case 4: {
        uint32_t e = (uint32_t)expected;
        return __atomic_compare_exchange_n((uint32_t *)p, &e, (uint32_t)desired, 0, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    }
    default: {
        uint64_t e = expected;
        return __atomic_compare_exchange_n((uint64_t *)p, &e, desired, 0, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    }
    }
}

/* The compare and store of a store-exclusive, guarded: another guest thread may take the
 * page away meanwhile, and the store then fails (the next load-exclusive takes the fault). */
typedef struct sc_job {
    a32_guest_ctx *ctx;
    a32_ll_granule *g;
    void *host;
    uint32_t size;
    uint64_t value;
    int ok;
} sc_job;

static void sc_store(void *arg) {
    sc_job *j = arg;
    uint64_t current = load_sized(j->host, j->size);
    if (current == j->g->value && __atomic_load_n(&j->g->epoch, __ATOMIC_SEQ_CST) == j->ctx->ll_epoch)
        j->ok = cas_sized(j->host, j->size, j->g->value, j->value);
}

static int sc_attempt(a32_guest_ctx *ctx, uint32_t addr, uint32_t size, uint64_t value) {
    a32_ll_granule *g = granule_of(addr);
    sc_job j = {ctx, g, a32_vm32_hva(ctx, addr), size, value, 0};
    res_lock();
    uint64_t epoch = __atomic_load_n(&g->epoch, __ATOMIC_SEQ_CST);
    if (__atomic_load_n(&g->owner, __ATOMIC_ACQUIRE) == ctx && g->addr == addr && g->size == size &&
        epoch == ctx->ll_epoch && a32_guest_guarded(ctx, sc_store, &j) != 0)
        j.ok = 0;
    const int ok = j.ok;
    epoch_bump(g);
    __atomic_store_n(&g->owner, (a32_guest_ctx *)0, __ATOMIC_RELEASE);
    res_unlock();
    return ok;
}

int a32_vm32_sc_attempt(a32_guest_ctx *ctx, uint32_t addr, uint32_t size, uint32_t value) {
    if (!ctx || (size != 1 && size != 2 && size != 4) || (addr & (size - 1))) return 0;
    return sc_attempt(ctx, addr, size, value);
}

int a32_vm32_sc_attempt64(a32_guest_ctx *ctx, uint32_t addr, uint64_t value) {
    if (!ctx || (addr & 7u)) return 0;
    return sc_attempt(ctx, addr, 8, value);
}

static uint64_t load_exclusive(a32_guest_ctx *ctx, uint32_t addr, uint32_t size) {
    a32_ll_granule *g = granule_of(addr);
    void *host = a32_vm32_hva(ctx, addr);
    uint64_t value;
    uint64_t e;
    do {
        e = __atomic_load_n(&g->epoch, __ATOMIC_SEQ_CST);
        value = load_sized(host, size);
        ll_record(ctx, addr, size, value);
    } while (__atomic_load_n(&g->epoch, __ATOMIC_SEQ_CST) != e);
    ctx->ll_valid = 1;
    ctx->ll_addr = addr;
    ctx->ll_size = size;
    return value;
}

uint32_t a32_vm32_load_exclusive(a32_guest_ctx *ctx, uint32_t addr, uint32_t size) {
    return (uint32_t)load_exclusive(ctx, addr, size);
}

uint64_t a32_vm32_load_exclusive64(a32_guest_ctx *ctx, uint32_t addr) { return load_exclusive(ctx, addr, 8); }

uint32_t a32_vm32_store_exclusive(a32_guest_ctx *ctx, uint32_t addr, uint32_t size, uint32_t value) {
    int matched = ctx->ll_valid && ctx->ll_addr == addr && ctx->ll_size == size;
    ctx->ll_valid = 0;
    return matched && a32_vm32_sc_attempt(ctx, addr, size, value) ? 0u : 1u;
}

uint32_t a32_vm32_store_exclusive64(a32_guest_ctx *ctx, uint32_t addr, uint64_t value) {
    int matched = ctx->ll_valid && ctx->ll_addr == addr && ctx->ll_size == 8;
    ctx->ll_valid = 0;
    return matched && a32_vm32_sc_attempt64(ctx, addr, value) ? 0u : 1u;
}

void a32_vm32_copyout_invalidate(uint32_t guest_addr, uint64_t len) {
    if (len == 0) return;
    /* One exchange, no waiting: when the lock is held its holder keeps it. */
    int got = __atomic_exchange_n(&g_res_lock, 1, __ATOMIC_ACQUIRE) == 0;
    break_range(guest_addr, (uint64_t)guest_addr + len, LL_COPYOUT_ALL, 1);
    if (got) res_unlock();
}

void a32_vm32_copyout_invalidate_exec(a32_guest_ctx *ctx, uint32_t guest_addr, uint64_t len) {
    if (len == 0) return;
    a32_vm32_copyout_invalidate(guest_addr, len);
    uint64_t end = (uint64_t)guest_addr + len;
    uint64_t stop = end > ADDR_SPACE ? ADDR_SPACE : end;
    for (uint64_t a = guest_addr & ~UINT64_C(0xfff); a < stop; a += A32_GUEST_PAGE) {
        uint8_t b = prot_load((uint32_t)(a >> PAGE_SHIFT));
        if ((b & A32_PROTB_EXEC) && !(b & A32_PROTB_EOF_CUT)) {
            a32_jit_invalidate_range(ctx, guest_addr, end >= ADDR_SPACE ? UINT32_MAX : (uint32_t)end);
            return;
        }
    }
}

void a32_vm32_ll_clear_owner(a32_guest_ctx *ctx) {
    if (!ctx) return;
    res_lock();
    for (uint32_t i = 0; i < A32_LL_GRANULES; i++) {
        if (__atomic_load_n(&g_ll[i].owner, __ATOMIC_ACQUIRE) == ctx) {
            __atomic_store_n(&g_ll[i].owner, (a32_guest_ctx *)0, __ATOMIC_RELEASE);
            epoch_bump(&g_ll[i]);
        }
    }
    res_unlock();
    ctx->ll_valid = 0;
}

void a32_vm32_reservation_bump(uint32_t guest_addr) {
    a32_ll_granule *g = granule_of(guest_addr);
    epoch_bump(g);
    __atomic_store_n(&g->owner, (a32_guest_ctx *)0, __ATOMIC_RELEASE);
}

void a32_vm32_fork_child_reset(void) { __atomic_store_n(&g_res_lock, 0, __ATOMIC_RELEASE); }

void a32_vm32_mark_code_range(void) {}
void a32_vm32_clear_code_watches(void) {}
