/* The engine modes and the differential tester: the reference interpreter and the
 * translator run the same guest in lock-step, one instruction at a time, each on its own
 * copy of the CPU state and of guest memory (one side in a shadow window: the translator's,
 * or the interpreter's where the guest's window is at 0 and the translator's accesses take
 * the host's addressing forms there), and every step is compared. Without a translator step function the comparison falls
 * back to a coverage run of the interpreter. */
#include <signal.h>
#include <stdio.h>
#include <string.h>

#include "a32_diag.h"
#include "a32_backend.h"
#include "a32_engine.h"
#include "a32_interp.h"
#include "a32_signals.h"
#include "a32_vm32.h"

extern int a32_handle_syscall(a32_guest_ctx *ctx) __attribute__((weak));

#define WINDOW_BYTES (UINT64_C(1) << 32)
#define DEFAULT_BUDGET UINT64_C(1000000)

static a32_single_step_fn g_dbt_step;
static a32_single_step_fn g_syscall_hook;

/* Whole copies, so that the caller's context is untouched until the run ends. */
static a32_guest_ctx g_cov;
static a32_guest_ctx g_ref;
static a32_guest_ctx g_dut;
static void *g_shadow;
/* The side in the guest's own window, which serves the system calls and takes the signals,
 * and the side in the shadow window, which gets a copy of it after each. The reference is
 * in the guest's window unless that window is at 0 with the host addressing forms in use:
 * there the translator is, so that its accesses take those forms as in a plain run. */
static a32_guest_ctx *g_own = &g_ref, *g_mirror = &g_dut;

int a32_difftest_parse_arg(const char *arg, int *mode) {
    static const struct {
        const char *word;
        int mode;
    } words[] = {{"--interp", 1}, {"interp", 1}, {"--dbt", 0},
                 {"dbt", 0},      {"--difftest", 2}, {"difftest", 2}};
    if (!arg || !mode) return 0;
    for (size_t i = 0; i < sizeof words / sizeof words[0]; i++) {
        if (strcmp(arg, words[i].word) == 0) {
            *mode = words[i].mode;
            return 1;
        }
    }
    return 0;
}

const char *a32_difftest_mode_name(int mode) {
    if (mode == 1) return "interp";
    if (mode == 2) return "difftest";
    return "dbt";
}

void a32_difftest_set_dbt_step(a32_single_step_fn fn) { __atomic_store_n(&g_dbt_step, fn, __ATOMIC_SEQ_CST); }

void a32_difftest_set_syscall_handler(a32_single_step_fn fn) {
    __atomic_store_n(&g_syscall_hook, fn, __ATOMIC_SEQ_CST);
}

static int serve_syscall(a32_guest_ctx *ctx) {
    a32_single_step_fn fn = __atomic_load_n(&g_syscall_hook, __ATOMIC_SEQ_CST);
    if (fn) return fn(ctx);
    if (a32_handle_syscall) return a32_handle_syscall(ctx);
    a32_diag_printf("%s", "tarvo: system calls not available\n");
    ctx->regs[0] = 1;
    return 1;
}

/* ---- memory hash and mirror ----------------------------------------------------------------- */

static uint64_t combine(uint64_t h, uint64_t v) { return h ^ (v + UINT64_C(0x9E3779B97F4A7C15) + (h << 6) + (h >> 2)); }

static uint64_t region_count(const a32_guest_ctx *ctx) {
    return ctx->region_count < A32_MAX_REGIONS ? ctx->region_count : A32_MAX_REGIONS;
}

/* A page of a file mapping wholly past the end of its file has no bytes to read. */
static int page_readable(uint32_t addr) { return !a32_vm32_page_eof_cut(addr); }

/* The bytes of [p, p + n) combined in order, eight to a step in combine_words. This loop is most of a
 * lock-step run, and under an emulator a loop whose body crosses a page boundary runs
 * three times slower (its two halves are not chained): the function is aligned so that
 * its code, shorter than the alignment, never does. */
_Static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the word's low byte comes first");
__attribute__((noinline, aligned(256))) static uint64_t combine_words(uint64_t h, const uint8_t *p, uint64_t words) {
    for (; words; words--, p += 8) {
        uint64_t w;
        memcpy(&w, p, 8);
#pragma GCC unroll 8
        for (int k = 0; k < 8; k++) h = combine(h, (w >> (8 * k)) & 0xFFu);
    }
    return h;
}

static uint64_t combine_bytes(uint64_t h, const uint8_t *p, uint64_t n) {
    h = combine_words(h, p, n / 8u);
    for (uint64_t i = n & ~UINT64_C(7); i < n; i++) h = combine(h, p[i]);
    return h;
}

uint64_t difftest_mem_hash(const a32_guest_ctx *ctx) {
    if (!ctx) return 0;
    uint64_t n = region_count(ctx);
    uint64_t h = combine(UINT64_C(0xCBF29CE484222325), n);
    const uint8_t *base = (const uint8_t *)(uintptr_t)ctx->window_base;
    for (uint64_t i = 0; i < n; i++) {
        const a32_region *r = &ctx->regions[i];
        h = combine(h, r->start);
        h = combine(h, r->end);
        h = combine(h, r->prot);
        /* a window may lie at host address 0 (under an emulator, for one) */
        if (r->end <= r->start || !(r->prot & A32_PROT_READ)) continue;
        for (uint64_t a = r->start; a < r->end;) {
            uint64_t page_end = (a | (A32_GUEST_PAGE - 1u)) + 1u;
            uint64_t stop = page_end < r->end ? page_end : r->end;
            if (page_readable((uint32_t)a)) h = combine_bytes(h, base + a, stop - a);
            else
                for (uint64_t b = a; b < stop; b++) h = combine(h, 0);
            a = stop;
        }
    }
    return h;
}

/* The comparison the lock-step run makes: the same region table (bounds and protection,
 * what the hash combines) and the same bytes in every readable page. Comparing the bytes
 * is exact where the hash of each side could collide, and costs a fraction of hashing. */
static int same_region_tables(const a32_guest_ctx *a, const a32_guest_ctx *b) {
    uint64_t n = region_count(a);
    if (region_count(b) != n) return 0;
    for (uint64_t i = 0; i < n; i++) {
        const a32_region *r = &a->regions[i], *d = &b->regions[i];
        if (r->start != d->start || r->end != d->end || r->prot != d->prot) return 0;
    }
    return 1;
}

/* Whether [a, a + n) and [b, b + n) differ: 256 bytes a step, the words' differences
 * gathered and tested once (under an emulator some times faster than memcmp). Aligned past
 * its length, as combine_words, so that the loop never crosses a page. */
__attribute__((noinline, aligned(1024))) static int bytes_differ(const uint8_t *a, const uint8_t *b, uint64_t n) {
    for (; n >= 256u; n -= 256u, a += 256, b += 256) {
        uint64_t acc = 0;
#pragma GCC unroll 32
        for (int k = 0; k < 32; k++) {
            uint64_t x, y;
            memcpy(&x, a + 8 * k, 8);
            memcpy(&y, b + 8 * k, 8);
            acc |= x ^ y;
        }
        if (acc) return 1;
    }
    return n && memcmp(a, b, (size_t)n) != 0;
}

/* The end of the guest page holding a, or end when that comes first. */
static uint64_t page_stop(uint64_t a, uint64_t end) {
    uint64_t page_end = (a | (A32_GUEST_PAGE - 1u)) + 1u;
    return page_end < end ? page_end : end;
}

static int memories_equal(const a32_guest_ctx *ref, const a32_guest_ctx *dut) {
    if (!same_region_tables(ref, dut)) return 0;
    const uint8_t *a = (const uint8_t *)(uintptr_t)ref->window_base, *b = (const uint8_t *)(uintptr_t)dut->window_base;
    uint64_t n = region_count(ref);
    for (uint64_t i = 0; i < n; i++) {
        const a32_region *r = &ref->regions[i];
        if (r->end <= r->start || !(r->prot & A32_PROT_READ)) continue;
        for (uint64_t x = r->start; x < r->end;) {
            /* a run of readable pages at a time */
            uint64_t stop = x;
            while (stop < r->end && page_readable((uint32_t)stop)) stop = page_stop(stop, r->end);
            if (stop > x && bytes_differ(a + x, b + x, stop - x)) return 0;
            x = stop > x ? stop : page_stop(x, r->end);
        }
    }
    return 1;
}

/* After a memory divergence: names the first guest byte the two sides disagree on. */
static void report_first_mem_difference(const a32_guest_ctx *ref, const a32_guest_ctx *dut) {
    uint64_t n = region_count(ref);
    const uint8_t *a = (const uint8_t *)(uintptr_t)ref->window_base, *b = (const uint8_t *)(uintptr_t)dut->window_base;
    if (region_count(dut) != n) {
        a32_diag_printf("[difftest] region tables differ: interp=%llu dbt=%llu regions\n", (unsigned long long)n,
                (unsigned long long)region_count(dut));
        return;
    }
    for (uint64_t i = 0; i < n; i++) {
        const a32_region *r = &ref->regions[i], *d = &dut->regions[i];
        if (r->start != d->start || r->end != d->end || r->prot != d->prot) {
            a32_diag_printf("[difftest] region %llu differs: interp=0x%08x-0x%08x/%u dbt=0x%08x-0x%08x/%u\n",
                    (unsigned long long)i, r->start, r->end, r->prot, d->start, d->end, d->prot);
            return;
        }
    }
    for (uint64_t i = 0; i < n; i++) {
        const a32_region *r = &ref->regions[i];
        if (r->end <= r->start || !(r->prot & A32_PROT_READ)) continue;
        for (uint64_t x = r->start; x < r->end; x++) {
            if (!page_readable((uint32_t)x)) {
                x |= A32_GUEST_PAGE - 1u;
                continue;
            }
            if (a[x] != b[x]) {
                a32_diag_printf("[difftest] first memory difference at 0x%08x: interp=0x%02x dbt=0x%02x\n",
                        (uint32_t)x, a[x], b[x]);
                return;
            }
        }
    }
}

static int has_same_region(const a32_guest_ctx *ctx, const a32_region *r) {
    uint64_t n = region_count(ctx);
    for (uint64_t i = 0; i < n; i++)
        if (ctx->regions[i].start == r->start && ctx->regions[i].end == r->end) return 1;
    return 0;
}

/* The reserved shadow window, reused by the comparisons of this process that run with
 * the page size it was reserved under. */
static void *g_shadow_window;
static uint64_t g_shadow_window_page;

static int map_shadow(uint64_t start, uint64_t len, uint32_t prot) {
    void *want = (uint8_t *)g_shadow + start;
    void *got = NULL;
    int rc = a32_backend_map_anon(want, len, prot, 1, 1, 0, &got);
    if (rc) return rc;
    return got == want ? 0 : -5;
}

/* The host protection a shadow region carries: guest protection in the direct regime,
 * readable and writable under the soft MMU, which checks guest protection itself. */
static uint32_t shadow_prot(uint32_t guest_prot) {
    uint32_t prot = guest_prot & (A32_PROT_READ | A32_PROT_WRITE | A32_PROT_EXEC);
    if (prot & A32_PROT_EXEC) prot |= A32_PROT_READ;
    if (prot & A32_PROT_WRITE) prot &= ~A32_PROT_EXEC;
    if (a32_vm32_current_regime() != A32_REGIME_DIRECT) prot = A32_PROT_READ | A32_PROT_WRITE;
    return prot;
}

/* Maps the region afresh in the shadow window and copies its readable pages. */
static int mirror_region(const a32_region *r) {
    const uint8_t *from = (const uint8_t *)(uintptr_t)g_own->window_base;
    uint8_t *to = (uint8_t *)g_shadow;
    uint64_t len = (uint64_t)r->end - r->start;
    int rc = map_shadow(r->start, len, A32_PROT_READ | A32_PROT_WRITE);
    if (rc) return rc;
    if (r->prot & A32_PROT_READ) {
        for (uint64_t a = r->start; a < r->end;) {
            uint64_t stop = page_stop(a, r->end);
            if (page_readable((uint32_t)a)) memcpy(to + a, from + a, (size_t)(stop - a));
            a = stop;
        }
    }
    uint32_t prot = shadow_prot(r->prot);
    if (prot != (A32_PROT_READ | A32_PROT_WRITE)) (void)a32_backend_protect(to + r->start, len, prot);
    return 0;
}

/* A region the shadow already holds with the same bounds and protection: only the pages
 * the system call or signal changed are copied. 0 when a changed page cannot be written
 * where it is (the region is then mirrored afresh). */
static int refresh_region(const a32_region *r) {
    if (!(r->prot & A32_PROT_READ)) return 1;
    const uint8_t *from = (const uint8_t *)(uintptr_t)g_own->window_base;
    uint8_t *to = (uint8_t *)g_shadow;
    int writable = shadow_prot(r->prot) == (A32_PROT_READ | A32_PROT_WRITE);
    for (uint64_t a = r->start; a < r->end;) {
        uint64_t stop = page_stop(a, r->end);
        if (page_readable((uint32_t)a) && bytes_differ(to + a, from + a, stop - a)) {
            if (!writable) return 0;
            memcpy(to + a, from + a, (size_t)(stop - a));
        }
        a = stop;
    }
    return 1;
}

/* The bounds and protection of the regions the shadow window holds, as last mirrored. */
typedef struct mirrored_region {
    uint32_t start, end, prot;
} mirrored_region;
static mirrored_region g_mirrored[A32_MAX_REGIONS];
static uint64_t g_mirrored_count;

static int was_mirrored(const a32_region *r) {
    for (uint64_t i = 0; i < g_mirrored_count; i++) {
        const mirrored_region *m = &g_mirrored[i];
        if (m->start == r->start && m->end == r->end) return m->prot == r->prot;
    }
    return 0;
}

int difftest_sync_dut(void) {
    if (!g_shadow) return -22;
    /* regions the shadow's side has and the other side lost */
    uint64_t nd = region_count(g_mirror);
    for (uint64_t i = 0; i < nd; i++) {
        const a32_region *r = &g_mirror->regions[i];
        uint64_t len = (uint64_t)r->end - r->start;
        if (has_same_region(g_own, r) || len < 1 || len > WINDOW_BYTES) continue;
        (void)map_shadow(r->start, len, 0);
    }
    uint64_t nr = region_count(g_own);
    for (uint64_t i = 0; i < nr; i++) {
        const a32_region *r = &g_own->regions[i];
        int rc = r->end <= r->start || (uint64_t)r->end - r->start > WINDOW_BYTES ? -22 : 0;
        if (!rc && was_mirrored(r) && refresh_region(r)) continue;
        if (!rc) rc = mirror_region(r);
        if (rc) {
            g_mirrored_count = 0;
            return rc;
        }
    }
    for (uint64_t i = 0; i < nr; i++) {
        g_mirrored[i].start = g_own->regions[i].start;
        g_mirrored[i].end = g_own->regions[i].end;
        g_mirrored[i].prot = g_own->regions[i].prot;
    }
    g_mirrored_count = nr;
    uint64_t window = g_mirror->window_base;
    memcpy(g_mirror, g_own, sizeof *g_mirror);
    g_mirror->window_base = window;
    g_mirror->faults_as_exit = g_mirror == &g_dut;
    if (g_mirror == &g_dut) {
        memset(g_dut.ibtc, 0, sizeof g_dut.ibtc);
        memset(g_dut.ras, 0, sizeof g_dut.ras);
        g_dut.ras_top = 0;
    }
    return 0;
}

/* ---- result ---------------------------------------------------------------------------------- */

typedef struct run_counts {
    uint64_t steps;
    uint64_t syscalls;
    uint64_t refused;
    uint64_t faults;
    uint64_t by_translator;
    uint32_t first_refused_pc;
    uint32_t divergence_pc;
    int diverged;
} run_counts;

static void fill(a32_difftest_result *out, const run_counts *k, uint64_t ref_hash, uint64_t dut_hash) {
    if (!out) return;
    memset(out, 0, sizeof *out);
    out->steps = k->steps;
    out->syscalls = k->syscalls;
    out->refused = k->refused;
    out->faults = k->faults;
    out->first_refused_pc = k->first_refused_pc;
    out->divergence_pc = k->divergence_pc;
    out->reference_hash = ref_hash;
    out->translator_hash = dut_hash;
    out->diverged = (uint8_t)(k->diverged != 0);
}

/* ---- coverage run ------------------------------------------------------------------------------ */

static int run_coverage(a32_guest_ctx *ctx, uint64_t budget, a32_difftest_result *out) {
    run_counts k;
    memset(&k, 0, sizeof k);
    memcpy(&g_cov, ctx, sizeof g_cov);
    int undef = 0, fault = 0;
    uint32_t first_undef = 0;
    while (k.steps < budget) {
        uint32_t pc = g_cov.regs[15];
        int r = a32_interp_step(&g_cov);
        k.steps++;
        if (r <= 2) continue;
        if (r == 3) {
            k.syscalls++;
            g_cov.syscalls++;
            if (serve_syscall(&g_cov) != 0) break;
            continue;
        }
        if (r == 4) {
            undef = 1;
            first_undef = pc;
        } else if (r == 5) {
            fault = 1;
        }
        break;
    }
    uint64_t h = a32_interp_state_hash(&g_cov);
    memcpy(ctx, &g_cov, sizeof *ctx);
    k.refused = (uint64_t)undef;
    k.faults = (uint64_t)fault;
    k.first_refused_pc = first_undef;
    fill(out, &k, h, h);
    if (undef || fault) {
        a32_diag_printf("[difftest] coverage: steps=%llu svc=%llu undef=%llu fault=%llu first_undef=0x%08x hash=0x%llx\n",
                (unsigned long long)k.steps, (unsigned long long)k.syscalls, (unsigned long long)undef,
                (unsigned long long)fault, first_undef, (unsigned long long)h);
        return 1;
    }
    return 0;
}

/* ---- lock-step run ---------------------------------------------------------------------------- */

/* CPU state equality, and inside Thumb code the position in an IT block too. */
static int states_equal(const a32_guest_ctx *a, const a32_guest_ctx *b) {
    if (!a32_interp_state_equal(a, b)) return 0;
    if ((a->cpsr & 0x20u) && (a->it_state & 0xFFu) != (b->it_state & 0xFFu)) return 0;
    return 1;
}

/* The fields in which two states differ, one line each. */
static void print_state_diff(const a32_guest_ctx *ref, const a32_guest_ctx *dut) {
    for (int i = 0; i < 16; i++)
        if (ref->regs[i] != dut->regs[i])
            a32_diag_printf("[difftest]   r%d interp=0x%08x dbt=0x%08x\n", i, ref->regs[i], dut->regs[i]);
    if (ref->cpsr != dut->cpsr) a32_diag_printf("[difftest]   cpsr interp=0x%08x dbt=0x%08x\n", ref->cpsr, dut->cpsr);
    if (ref->fpscr != dut->fpscr)
        a32_diag_printf("[difftest]   fpscr interp=0x%08x dbt=0x%08x\n", ref->fpscr, dut->fpscr);
    for (int i = 0; i < 32; i++)
        if (ref->vfp_d[i] != dut->vfp_d[i])
            a32_diag_printf("[difftest]   d%d interp=0x%016llx dbt=0x%016llx\n", i, (unsigned long long)ref->vfp_d[i],
                    (unsigned long long)dut->vfp_d[i]);
    if ((ref->cpsr & 0x20u) && (ref->it_state & 0xFFu) != (dut->it_state & 0xFFu))
        a32_diag_printf("[difftest]   itstate interp=0x%02x dbt=0x%02x\n", ref->it_state & 0xFFu, dut->it_state & 0xFFu);
}

static int dut_step(a32_single_step_fn step) {
    uint64_t before = __atomic_load_n(&g_dut.sig_pending, __ATOMIC_ACQUIRE);
    a32_signals_set_thread_ctx(&g_dut);
    int t = step(&g_dut);
    a32_signals_set_thread_ctx(g_own);
    /* a host signal that arrived during the translator's step was posted to its side:
     * the guest's signals belong to the side in the guest's window, which delivers them */
    uint64_t posted = __atomic_load_n(&g_dut.sig_pending, __ATOMIC_ACQUIRE) & ~before;
    if (posted && g_own != &g_dut) __atomic_or_fetch(&g_own->sig_pending, posted, __ATOMIC_ACQ_REL);
    return t;
}

static int is_exit_call(const a32_guest_ctx *c) {
    return (c->regs[7] == 1u && !c->is_thread) || c->regs[7] == 248u;
}

static int run_lockstep(a32_guest_ctx *ctx, uint64_t budget, a32_single_step_fn step, a32_difftest_result *out) {
    run_counts k;
    memset(&k, 0, sizeof k);
    a32_guest_ctx *thread_ctx = a32_signals_get_thread_ctx();
    void *arena = a32_vm32_arena_base();
    int solo = 0; /* the comparison ended when the guest became multi-threaded */
    memcpy(&g_ref, ctx, sizeof g_ref);
    g_ref.faults_as_exit = 0;
    memcpy(&g_dut, ctx, sizeof g_dut);
    g_dut.faults_as_exit = 1;
    const int forms = ctx->window_base == 0 && a32_vm32_current_regime() == A32_REGIME_DIRECT &&
                      a32_jit_host_forms_tier() != A32_HOST_FORMS_NONE;
    g_own = forms ? &g_dut : &g_ref;
    g_mirror = forms ? &g_ref : &g_dut;

    int status = 0;
    if (g_shadow_window && g_shadow_window_page != a32_backend_page_size()) {
        (void)a32_backend_unmap(g_shadow_window, WINDOW_BYTES);
        g_shadow_window = NULL;
    }
    void *shadow = g_shadow_window;
    if (!shadow && (a32_backend_map_anon(NULL, WINDOW_BYTES, 0, 0, 0, 0, &shadow) != 0 || !shadow)) {
        a32_diag_printf("%s", "[difftest] shadow window allocation failed\n");
        g_own = &g_ref;
        g_mirror = &g_dut;
        status = 1;
        uint64_t h = a32_interp_state_hash(&g_ref);
        fill(out, &k, h, h);
        return status;
    }
    g_shadow_window = shadow;
    g_shadow_window_page = a32_backend_page_size();
    g_shadow = shadow;
    g_mirrored_count = 0; /* the reservation holds nothing yet */
    g_mirror->window_base = (uint64_t)(uintptr_t)shadow;
    /* the translator protects the pages of its own side's window */
    void *dut_arena = forms ? arena : shadow;
    a32_vm32_set_arena_base(dut_arena);
    if (difftest_sync_dut() != 0) {
        a32_diag_printf("%s", "[difftest] initial window mirror failed\n");
        status = 1;
        goto finish;
    }
    a32_signals_set_thread_ctx(g_own);

    for (;;) {
        if (k.steps >= budget) {
            /* budget used up */
            if (!memories_equal(&g_ref, &g_dut)) {
                a32_diag_printf("%s", "[difftest] DIVERGENCE in final memory state\n");
                report_first_mem_difference(&g_ref, &g_dut);
                k.diverged = 1;
                status = 1;
            } else {
                status = k.by_translator ? 0 : 1;
            }
            a32_diag_printf("[difftest] step budget used up at pc=0x%08x after %llu steps\n", g_ref.regs[15],
                            (unsigned long long)k.steps);
            break;
        }
        uint32_t pc = g_ref.regs[15];
        k.steps++;
        int I = a32_interp_step(&g_ref);
        int T = dut_step(step);
        int stood_in = 0;
        int agree = (I < 3 && T < 3) || (I >= 3 && T >= 3 && I == T);
        if (!agree) {
            if (T == 4 && I != 4) {
                k.refused++;
                if (k.refused == 1) k.first_refused_pc = pc;
                a32_signals_set_thread_ctx(&g_dut);
                T = a32_interp_step(&g_dut);
                a32_signals_set_thread_ctx(g_own);
                stood_in = 1;
                agree = T == I && states_equal(&g_ref, &g_dut);
            }
            if (!agree) {
                a32_diag_printf("[difftest] DIVERGENCE at pc=0x%08x step=%llu rc_interp=%u rc_dbt=%u\n", pc,
                        (unsigned long long)k.steps, (unsigned)I, (unsigned)T);
                k.diverged = 1;
                k.divergence_pc = pc;
                status = 1;
                break;
            }
        }
        if (I == 5) {
            if (!states_equal(&g_ref, &g_dut) || g_ref.fault_addr != g_dut.fault_addr ||
                !memories_equal(&g_ref, &g_dut)) {
                a32_diag_printf("[difftest] DIVERGENCE on fault at pc=0x%08x step=%llu\n", pc,
                        (unsigned long long)k.steps);
                print_state_diff(&g_ref, &g_dut);
                if (g_ref.fault_addr != g_dut.fault_addr)
                    a32_diag_printf("[difftest]   fault address interp=0x%08x dbt=0x%08x\n", g_ref.fault_addr,
                                    g_dut.fault_addr);
                report_first_mem_difference(&g_ref, &g_dut);
                k.diverged = 1;
                k.divergence_pc = pc;
                status = 1;
                break;
            }
            a32_vm32_set_arena_base(arena);
            int delivered = a32_signals_deliver_sync(g_own, a32_signals_fault_signal(g_own, g_own->fault_addr),
                                                     g_own->fault_addr);
            a32_vm32_set_arena_base(dut_arena);
            if (!delivered) {
                k.faults = 1;
                status = 1;
                break;
            }
        } else if (I == 3) {
            k.syscalls++;
            if (!states_equal(&g_ref, &g_dut)) {
                a32_diag_printf("[difftest] DIVERGENCE in registers before syscall at pc=0x%08x step=%llu\n", pc,
                        (unsigned long long)k.steps);
                k.diverged = 1;
                k.divergence_pc = pc;
                status = 1;
                break;
            }
            if (!memories_equal(&g_ref, &g_dut)) {
                a32_diag_printf("[difftest] DIVERGENCE in memory before syscall at pc=0x%08x step=%llu\n", pc,
                        (unsigned long long)k.steps);
                report_first_mem_difference(&g_ref, &g_dut);
                k.diverged = 1;
                k.divergence_pc = pc;
                status = 1;
                break;
            }
            /* An exit call may end the whole process inside the handler: the checks made
             * at the guest's end come first. */
            int exiting = is_exit_call(g_own) && !g_syscall_hook;
            if (exiting && !k.by_translator) {
                a32_diag_printf("[difftest] DIVERGENCE on guest exit at pc=0x%08x step=%llu\n", pc,
                        (unsigned long long)k.steps);
                k.diverged = 1;
                k.divergence_pc = pc;
                status = 1;
                break;
            }
            g_own->syscalls++;
            int thread_start = g_own->regs[7] == 120u && (g_own->regs[0] & 0x100u); /* clone with CLONE_VM */
            /* the runtime maps, protects and records memory of the guest's window */
            a32_vm32_set_arena_base(arena);
            int ended = serve_syscall(g_own) != 0;
            a32_vm32_set_arena_base(dut_arena);
            if (!ended && thread_start && (int32_t)g_own->regs[0] > 0) {
                /* Another thread now writes the reference window while this one runs: the
                 * translator's copy cannot follow it, so the comparison ends here and the
                 * guest goes on alone on the interpreter. */
                a32_diag_printf(
                        "[difftest] the guest started a thread at pc=0x%08x step=%llu: the comparison ends, the "
                        "guest goes on in the interpreter\n",
                        pc, (unsigned long long)k.steps);
                a32_vm32_set_arena_base(arena);
                g_own->faults_as_exit = 0;
                status = a32_interp_run(g_own, 0);
                solo = 1;
                break;
            }
            if (ended) {
                /* the guest has ended */
                if (difftest_sync_dut() != 0) {
                    a32_diag_printf("[difftest] window mirror failed at pc=0x%08x\n", pc);
                    status = 1;
                    break;
                }
                if (k.by_translator && states_equal(&g_ref, &g_dut) &&
                    memories_equal(&g_ref, &g_dut)) {
                    status = (int)g_own->regs[0];
                } else {
                    a32_diag_printf("[difftest] DIVERGENCE on guest exit at pc=0x%08x step=%llu\n", pc,
                            (unsigned long long)k.steps);
                    k.diverged = 1;
                    k.divergence_pc = pc;
                    status = 1;
                }
                break;
            }
        } else {
            if (!states_equal(&g_ref, &g_dut)) {
                a32_diag_printf("[difftest] DIVERGENCE at pc=0x%08x step=%llu rc_interp=%u rc_dbt=%u\n", pc,
                        (unsigned long long)k.steps, (unsigned)I, (unsigned)T);
                print_state_diff(&g_ref, &g_dut);
                k.diverged = 1;
                k.divergence_pc = pc;
                status = 1;
                break;
            }
            if (I <= 2) {
                if (!stood_in) k.by_translator++;
                continue;
            }
            if (I == 4) {
                k.refused++;
                if (k.refused == 1) k.first_refused_pc = pc;
            }
            status = 1;
            break;
        }
        /* after a delivered fault or a completed system call */
        if (a32_ctx_has_deliverable_signal(g_own)) {
            a32_vm32_set_arena_base(arena);
            a32_signals_check_pending(g_own);
            a32_vm32_set_arena_base(dut_arena);
        }
        if (difftest_sync_dut() != 0) {
            a32_diag_printf("[difftest] window mirror failed at pc=0x%08x\n", pc);
            status = 1;
            break;
        }
        k.by_translator++;
    }

finish:
    /* Drop what the run mapped but keep the reservation: each new one at another address
     * costs an emulator's page tables memory for good, and comparisons follow each other. */
    {
        void *again = NULL;
        if (a32_backend_map_anon(shadow, WINDOW_BYTES, 0, 1, 1, 0, &again) != 0 || again != shadow) {
            (void)a32_backend_unmap(shadow, WINDOW_BYTES);
            g_shadow_window = NULL;
        }
    }
    g_shadow = NULL;
    g_mirrored_count = 0;
    if (status == 0 && !solo && !states_equal(&g_ref, &g_dut)) {
        status = 1;
        k.diverged = 1;
    }
    a32_signals_set_thread_ctx(thread_ctx);
    a32_vm32_set_arena_base(arena);
    uint64_t hr = a32_interp_state_hash(&g_ref), hd = a32_interp_state_hash(&g_dut);
    memcpy(ctx, g_own, sizeof *ctx);
    ctx->faults_as_exit = 0;
    g_own = &g_ref;
    g_mirror = &g_dut;
    fill(out, &k, hr, hd);
    return status;
}

int a32_difftest_run_compare(a32_guest_ctx *ctx, uint64_t budget, a32_difftest_result *out) {
    if (!ctx) {
        if (out) memset(out, 0, sizeof *out);
        return 127;
    }
    if (budget == 0) budget = DEFAULT_BUDGET;
    a32_single_step_fn step = __atomic_load_n(&g_dbt_step, __ATOMIC_SEQ_CST);
    if (!step) return run_coverage(ctx, budget, out);
    return run_lockstep(ctx, budget, step, out);
}
