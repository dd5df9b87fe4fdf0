/* Guest loads and stores in translated code: host address = x20 + zero-extended guest
 * address; in the soft-TLB regime every access is probed first and a refused one leaves
 * the block with a fault exit. Also the exclusive, barrier and context accessors. */
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>

#include "a32_backend.h"
#include "a64_emit.h"
#include "a32_guest_mem.h"
#include "a32_vm32.h"

void inline_emit_fault(a32_block_buf *b, int a, uint32_t pc, uint32_t it);
uint32_t cold_emit_wide_path(a32_block_buf *b, int a, uint32_t size, uint32_t word_off, uint32_t access,
                             uint32_t resume_hot, uint32_t pc, uint32_t it, int multi);

/* ---- access-site stage ------------------------------------------------------------------ */

typedef struct a32_mem_site {
    uint8_t bytes[24];
} a32_mem_site;

static _Thread_local a32_mem_site g_site_stage[A32_SITE_STAGE];
static _Thread_local uint32_t g_site_stage_count;
static _Thread_local uint32_t g_site_stage_base;
static _Thread_local uint8_t g_site_stage_valid;

void a32_emit_sites_reset_block(uint32_t pc);
void a32_emit_sites_flush(void);
uint32_t a32_emit_sites_staged(void);

void a32_emit_sites_reset_block(uint32_t pc) {
    if (g_site_stage_valid && g_site_stage_base == pc) {
        g_site_stage_count = 0;
        g_site_stage_valid = 0;
    }
}

/* Publishes the staged records of their block to the site table and empties the stage. */
void a32_emit_sites_flush(void) {
    if (g_site_stage_valid && g_site_stage_count)
        (void)a32_aot_site_track(g_site_stage_base, g_site_stage, g_site_stage_count);
    g_site_stage_count = 0;
    g_site_stage_valid = 0;
}

uint32_t a32_emit_sites_staged(void) { return g_site_stage_valid ? g_site_stage_count : 0; }

static void put16(uint8_t *p, uint32_t v) {
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}

static void stage_site(a32_block_buf *b, uint32_t size, int store, int sign, int rt, int ra) {
    if (!a32_jit_keeps_sites(b->ctx)) return; /* only a cache file being written needs them */
    if (g_site_stage_valid && g_site_stage_base != b->start_pc) a32_emit_sites_flush();
    if (g_site_stage_count >= A32_SITE_STAGE) return;
    a32_mem_site *s = &g_site_stage[g_site_stage_count++];
    memset(s, 0, sizeof *s);
    put16(s->bytes + 2, (uint32_t)b->count);
    put16(s->bytes + 6, b->cur_pc - b->start_pc);
    s->bytes[8] = 4;
    s->bytes[19] = (uint8_t)size;
    s->bytes[20] = (uint8_t)((store ? 1u : 0u) | (sign ? 2u : 0u));
    s->bytes[21] = (uint8_t)rt;
    s->bytes[22] = (uint8_t)ra;
    g_site_stage_base = b->start_pc;
    g_site_stage_valid = 1;
}

/* ---- the soft-TLB check ----------------------------------------------------------------- */

static uint32_t cur_it(void) { return a32_jit_last_record_itstate(); }

void emit_soft_tlb_check(a32_block_buf *b, int ra, uint32_t size, int write, int addr_form, int xd,
                         uint32_t opcode) {
    uint32_t word_off = write ? 8u : 0u;
    uint32_t pc = b->cur_pc, it = cur_it();
    if (b->ctx) b->ctx->tlb_checks++;
    /* dirty VFP slots stay: every fault exit below stores them */
    uint32_t need_cold = size == 1 ? 12u : 48u, need_fix = size == 1 ? 1u : 2u;
    need_cold += (size == 1 ? 1u : 2u) * a64_vfp_fault_writeback_words(b); /* the stubs store dirty slots */
    uint32_t access = addr_form ? (0x8B204000u | ((uint32_t)ra << 16) | (20u << 5) | (uint32_t)xd) : opcode;
    if (b->cold_count + need_cold <= 460u && b->fix_count + need_fix < 124u) {
        emit_hot_check(b, ra, size, word_off);
        uint64_t cbnz = b->count;
        a64_emit_cbz_x(b, 1, 23, 0);
        uint32_t cold_at;
        if (size == 1) {
            cold_at = (uint32_t)b->cold_count;
            cold_emit_fault(b, ra, pc, it);
        } else {
            cold_at = cold_emit_wide_path(b, ra, size, word_off, access, (uint32_t)(cbnz + 2), pc, it, addr_form);
        }
        cold_add_fixup(b, (uint32_t)cbnz, cold_at, 0);
        return;
    }
    if (size == 1) {
        emit_hot_check(b, ra, 1, word_off);
        uint64_t ok = b->count;
        a64_emit_cbz_x(b, 0, 23, 0);
        inline_emit_fault(b, ra, pc, it);
        if (!b->overflow) b->words[ok] |= (((uint32_t)(b->count - ok) & 0x7FFFFu) << 5);
        return;
    }
    emit_hot_check(b, ra, 1, word_off);
    uint64_t next = b->count;
    a64_emit_cbz_x(b, 0, 23, 0);
    inline_emit_fault(b, ra, pc, it);
    if (!b->overflow) b->words[next] |= (((uint32_t)(b->count - next) & 0x7FFFFu) << 5);
    a64_emit_add_imm_w(b, 0, 17, ra, size - 1, 0);
    emit_hot_check(b, 17, 1, word_off);
    uint64_t ok = b->count;
    a64_emit_cbz_x(b, 0, 23, 0);
    /* as the cold path reports it: a transfer of several words at its refused page */
    if (addr_form) (void)a64_emit_logical_imm_w(b, 0, 17, 17, 0xFFFFF000u);
    inline_emit_fault(b, 17, pc, it);
    if (!b->overflow) b->words[ok] |= (((uint32_t)(b->count - ok) & 0x7FFFFu) << 5);
}

/* ---- single-register accesses ----------------------------------------------------------- */

/* ---- grouped word accesses --------------------------------------------------------------- */

static _Thread_local uint64_t t_grp_cold_snap, t_grp_patch_snap, t_grp_expected;
static _Thread_local uint32_t t_grp_site_snap, t_grp_vfp_site_snap;

static int off_ok(int32_t off) { return off >= -4095 && off <= 4092; }

/* The offset the word before the access gave W22 from a guest register, or 0. */
static int addr_form_of_prev(const a32_block_buf *b, int *base, int32_t *off) {
    if (b->count == 0 || !b->words) return 0;
    uint32_t w = b->words[b->count - 1];
    uint32_t rn = (w >> 5) & 31u;
    if ((w & 0xFFC0001Fu) == 0x11000016u || (w & 0xFFC0001Fu) == 0x51000016u) { /* ADD/SUB W22, Wn, #imm */
        if (rn > 14) return 0;
        int32_t imm = (int32_t)((w >> 10) & 0xFFFu);
        *base = (int)rn;
        *off = (w & 0x40000000u) ? -imm : imm;
        return 1;
    }
    if ((w & 0xFFE0FFFFu) == 0x2A0003F6u) { /* MOV W22, Wm */
        uint32_t rm = (w >> 16) & 31u;
        if (rm > 14) return 0;
        *base = (int)rm;
        *off = 0;
        return 1;
    }
    return 0;
}

static void emit_w22_from(a32_block_buf *b, int base, int32_t off) {
    if (off > 0) a64_emit_add_imm_w(b, 0, 22, base, (uint32_t)off, 0);
    else if (off < 0) a64_emit_sub_imm_w(b, 0, 22, base, (uint32_t)-off, 0);
    else a64_emit_mov_w(b, 22, base);
}

typedef struct cold_save {
    uint32_t *words;
    uint64_t count, cap;
} cold_save;

/* Re-emits the open group plus the member just added, with one shared probe. */
static void grp_emit_grouped(a32_block_buf *b) {
    int n = b->grp_count, base = b->grp_base;
    int32_t lo = b->grp_off[0], hi = b->grp_off[0];
    int anystore = 0;
    for (int k = 0; k < n; k++) {
        if (b->grp_off[k] < lo) lo = b->grp_off[k];
        if (b->grp_off[k] > hi) hi = b->grp_off[k];
        anystore |= b->grp_store[k];
    }
    uint32_t word_off = anystore ? 8u : 0u;
    b->count = b->grp_start;
    b->cold_count = t_grp_cold_snap;
    b->fix_count = t_grp_patch_snap;
    g_site_stage_count = t_grp_site_snap;
    b->vfp_site_words = t_grp_vfp_site_snap; /* grouped words are checked: no host fault */
    emit_w22_from(b, base, lo);
    if (b->ctx) b->ctx->tlb_checks++;
    emit_hot_check(b, 22, (uint32_t)(hi - lo + 4), word_off);
    uint64_t cbnz = b->count;
    a64_emit_cbz_x(b, 1, 23, 0);
    cold_add_fixup(b, (uint32_t)cbnz, (uint32_t)b->cold_count, 0);
    a64_emit_add_uxtw_x(b, 23, 20, 22);
    for (int k = 0; k < n;) {
        uint32_t rel = (uint32_t)(b->grp_off[k] - lo);
        if (k + 1 < n && b->grp_store[k] == b->grp_store[k + 1] && b->grp_off[k + 1] == b->grp_off[k] + 4 &&
            b->grp_reg[k] != b->grp_reg[k + 1] && rel % 4 == 0 && rel <= 252) {
            if (b->grp_store[k]) a64_emit_stp_w(b, b->grp_reg[k], b->grp_reg[k + 1], 23, (int32_t)rel);
            else a64_emit_ldp_w(b, b->grp_reg[k], b->grp_reg[k + 1], 23, (int32_t)rel);
            k += 2;
        } else {
            if (b->grp_store[k]) a64_emit_str_imm_w(b, b->grp_reg[k], 23, rel);
            else a64_emit_ldr_imm_w(b, b->grp_reg[k], 23, rel);
            k++;
        }
    }
    int32_t last = b->grp_off[n - 1];
    if (last != lo) {
        if (last > lo) a64_emit_add_imm_w(b, 0, 22, 22, (uint32_t)(last - lo), 0);
    }
    uint32_t resume = (uint32_t)b->count;
    /* cold group path: each member checked and performed on its own */
    cold_save sv = {b->words, b->count, b->cap};
    uint8_t of = b->overflow;
    b->words = b->cold;
    b->count = b->cold_count;
    b->cap = A32_COLD_WORDS;
    b->overflow = 0;
    for (int k = 0; k < n; k++) {
        uint32_t wo = b->grp_store[k] ? 8u : 0u;
        emit_w22_from(b, base, b->grp_off[k]);
        a64_emit_lsr_imm_w(b, 23, 22, 12);
        a64_emit_add_reg_x(b, 23, 25, 23, 0, 4);
        a64_emit_ldr_imm_x(b, 23, 23, wo);
        a64_emit_add_uxtw_x(b, 23, 23, 22);
        a64_emit_lsr_imm_x(b, 23, 23, 12);
        uint64_t to_fa = b->count;
        a64_emit_cbz_x(b, 1, 23, 0);
        a64_emit_add_imm_w(b, 0, 23, 22, 3, 0);
        a64_emit_eor_reg_w(b, 23, 23, 22, 0, 0);
        a64_emit_lsr_imm_w(b, 23, 23, 12);
        uint64_t to_access = b->count;
        a64_emit_cbz_w(b, 0, 23, 0);
        a64_emit_mov_w(b, 23, 22);
        a64_emit_add_imm_x(b, 23, 23, 3, 0);
        uint64_t to_fb1 = b->count;
        a64_emit_tbnz(b, 1, 23, 32, 0);
        a64_emit_lsr_imm_w(b, 23, 22, 12);
        a64_emit_add_imm_w(b, 0, 23, 23, 1, 0);
        a64_emit_add_reg_x(b, 23, 25, 23, 0, 4);
        a64_emit_ldr_imm_x(b, 23, 23, wo);
        a64_emit_add_uxtw_x(b, 23, 23, 22);
        a64_emit_add_imm_x(b, 23, 23, 3, 0);
        a64_emit_lsr_imm_x(b, 23, 23, 12);
        uint64_t to_fb2 = b->count;
        a64_emit_cbz_x(b, 1, 23, 0);
        uint64_t access = b->count;
        a64_emit_word(b, (b->grp_store[k] ? 0xB8204800u : 0xB8604800u) | (22u << 16) | (20u << 5) | b->grp_reg[k]);
        uint64_t to_next = b->count;
        a64_emit_b(b, 0);
        uint64_t fa = b->count;
        inline_emit_fault(b, 22, b->grp_pc[k], b->grp_it[k]);
        uint64_t fb = b->count;
        a64_emit_add_imm_w(b, 0, 23, 22, 3, 0);
        inline_emit_fault(b, 23, b->grp_pc[k], b->grp_it[k]);
        uint64_t next = b->count;
        if (!b->overflow) {
            b->words[to_fa] |= ((uint32_t)(fa - to_fa) & 0x7FFFFu) << 5;
            b->words[to_access] |= ((uint32_t)(access - to_access) & 0x7FFFFu) << 5;
            b->words[to_fb1] |= ((uint32_t)(fb - to_fb1) & 0x3FFFu) << 5;
            b->words[to_fb2] |= ((uint32_t)(fb - to_fb2) & 0x7FFFFu) << 5;
            b->words[to_next] |= (uint32_t)(next - to_next) & 0x3FFFFFFu;
        }
    }
    /* w22 as the ungrouped code leaves it: the last member's address */
    emit_w22_from(b, base, last);
    uint64_t back = b->count;
    a64_emit_b(b, 0);
    uint8_t cold_of = b->overflow;
    b->cold_count = b->count;
    b->words = sv.words;
    b->count = sv.count;
    b->cap = sv.cap;
    b->overflow = (uint8_t)(of | cold_of);
    cold_add_fixup(b, (uint32_t)back, resume, 1);
    if (b->ctx) b->ctx->tlb_groups++;
}

/* Opens, extends or closes the access group for a 32-bit LDR/STR off w22. Returns 1 when
 * the access was emitted as part of a group. */
static int try_group(a32_block_buf *b, int rt, int store) {
    int base;
    int32_t off;
    if (!b->regime2 || b->open_branch_depth != 0 || !addr_form_of_prev(b, &base, &off)) {
        b->group_open = 0;
        return 0;
    }
    if (b->group_open) {
        int n = b->grp_count;
        int ok = (b->count - 1 == t_grp_expected) && base == b->grp_base && n <= 15 && off_ok(off);
        int32_t lo = off, hi = off;
        for (int k = 0; ok && k < n; k++) {
            if (!b->grp_store[k] && b->grp_reg[k] == b->grp_base) ok = 0;
            if (b->grp_off[k] < lo) lo = b->grp_off[k];
            if (b->grp_off[k] > hi) hi = b->grp_off[k];
        }
        int32_t lowest = b->grp_off[0];
        for (int k = 1; k < n; k++)
            if (b->grp_off[k] < lowest) lowest = b->grp_off[k];
        if (ok && (hi - lo + 4 > 256 || ((off - lowest) % 4) != 0)) ok = 0;
        if (ok && (t_grp_cold_snap + (uint64_t)(n + 1) * (43u + 2u * a64_vfp_fault_writeback_words(b)) > 460u || t_grp_patch_snap + 4u * (uint64_t)(n + 1) >= 124u))
            ok = 0;
        if (ok) {
            b->grp_off[n] = off;
            b->grp_reg[n] = (uint8_t)rt;
            b->grp_store[n] = (uint8_t)store;
            b->grp_pc[n] = b->cur_pc;
            b->grp_it[n] = a32_jit_last_record_itstate();
            b->grp_count = (uint8_t)(n + 1);
            grp_emit_grouped(b);
            t_grp_expected = b->count;
            if ((!store && rt == base) || b->grp_count >= 16) b->group_open = 0;
            return 1;
        }
        b->group_open = 0;
    }
    if (!off_ok(off)) return 0;
    /* start a new group with this access; it is emitted alone below */
    b->grp_start = (uint32_t)(b->count - 1);
    b->grp_base = (uint8_t)base;
    b->grp_count = 1;
    b->grp_off[0] = off;
    b->grp_reg[0] = (uint8_t)rt;
    b->grp_store[0] = (uint8_t)store;
    b->grp_pc[0] = b->cur_pc;
    b->grp_it[0] = a32_jit_last_record_itstate();
    b->grp_depth = b->open_branch_depth;
    b->group_open = 1;
    t_grp_cold_snap = b->cold_count;
    t_grp_patch_snap = b->fix_count;
    t_grp_site_snap = g_site_stage_count;
    t_grp_vfp_site_snap = b->vfp_site_words;
    t_grp_expected = b->count + 8;
    if (!store && rt == base) b->group_open = 0;
    return 0;
}

/* ---- host addressing modes ---------------------------------------------------------------
 * Where the window is at host address 0 and the MMU regime is the direct one, a guest
 * access at W<n> + off is made as [X<n>, #off], and one at W<n> + (W<m> << s) as
 * [X<n>, W<m>, UXTW #s] (s 0 or the access size's shift): the guest registers live
 * zero-extended in their host registers, so the host address is the guest address unless
 * the 64-bit sum passes 4 GiB, where the guest's 32-bit address wraps. Above the window
 * lies a region reserved without access that covers every sum these forms can reach:
 * (4 GiB - 1) + ((4 GiB - 1) << 2) + 3 < 20 GiB for the indexed ones, 4 GiB + 64 KiB for
 * the immediate ones alone. A host fault in it is no guest fault: the guest instruction runs
 * on the interpreter (its wrapped address, and its own fault where there is one), and its pc
 * is remembered so that its block is translated again without the form. Decided once per
 * process: the whole region, else the 64 KiB for the immediate forms, else neither. */

#define GUARD_START 0x100000000ull
#define GUARD_IMM_END (GUARD_START + 0x10000u)
#define GUARD_INDEX_END (5ull << 32)

static uint32_t g_host_addressing; /* 0 untried, TIER_DECIDING, else one of A32_HOST_FORMS_* */
static uint64_t g_host_forms, g_index_forms;

uint64_t a32_jit_host_forms(void) { return __atomic_load_n(&g_host_forms, __ATOMIC_RELAXED); }
uint64_t a32_jit_index_forms(void) { return __atomic_load_n(&g_index_forms, __ATOMIC_RELAXED); }
void a64_count_host_form(void) { (void)__atomic_add_fetch(&g_host_forms, 1u, __ATOMIC_RELAXED); }

/* ---- the noted wrapping sites ------------------------------------------------------------
 * The pcs whose sums wrapped, in an open-addressed set that grows and never forgets one
 * (a site forgotten would take the form again at its next translation, wrap again and drop
 * its blocks again). Added to from the host fault handler (async-signal-safe: the table is
 * mapped, not allocated, and an adder holds a lock no other code takes); read by translation
 * without a lock: a reader sees the table before or after a growth, and in either every
 * site that was in it. A full table (past WRAP_MAX_SLOTS, or no memory) turns the host
 * forms off for the rest of the process: no site can wrap again. */

#define WRAP_FIRST_SLOTS 1024u
#define WRAP_MAX_SLOTS (1u << 22)

typedef struct wrap_set {
    uint32_t slots; /* a power of two */
    uint32_t count;
    uint32_t pc[];
} wrap_set;

static wrap_set *g_wrap_set;
static uint32_t g_wrap_lock, g_wrap_full;
static uint64_t g_wraps;
/* bit (hash >> 26) of every site noted: most pcs of a program with few sites are known not
 * to be in the set without a probe (all bits once the set is full) */
static uint64_t g_wrap_bloom;

uint64_t a32_jit_wraps(void) { return __atomic_load_n(&g_wraps, __ATOMIC_RELAXED); }
uint32_t a32_jit_wrap_sites(void) {
    wrap_set *w = __atomic_load_n(&g_wrap_set, __ATOMIC_ACQUIRE);
    return w ? __atomic_load_n(&w->count, __ATOMIC_RELAXED) : 0u;
}

static wrap_set *wrap_set_map(uint32_t slots) {
    void *p = mmap(NULL, sizeof(wrap_set) + (size_t)slots * 4u, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                   -1, 0);
    if (p == MAP_FAILED) return NULL;
    wrap_set *w = p;
    w->slots = slots;
    return w;
}

static inline int wrap_set_has(const wrap_set *w, uint32_t pc) {
    for (uint32_t i = a32_lowbias32(pc), n = 0; n < w->slots; i++, n++) {
        uint32_t v = __atomic_load_n(&w->pc[i & (w->slots - 1u)], __ATOMIC_ACQUIRE);
        if (v == pc) return 1;
        if (!v) return 0;
    }
    return 0;
}

static void wrap_set_put(wrap_set *w, uint32_t pc) {
    for (uint32_t i = a32_lowbias32(pc);; i++) {
        uint32_t *slot = &w->pc[i & (w->slots - 1u)];
        if (*slot == pc) return;
        if (!*slot) {
            __atomic_store_n(slot, pc, __ATOMIC_RELEASE);
            __atomic_store_n(&w->count, w->count + 1u, __ATOMIC_RELAXED);
            return;
        }
    }
}

/* Adds pc (kept under half full: a bigger table takes every site before it is published;
 * the smaller one stays mapped for readers that still probe it). */
static void wrap_set_add(uint32_t pc) {
    while (__atomic_exchange_n(&g_wrap_lock, 1u, __ATOMIC_ACQUIRE)) sched_yield();
    wrap_set *w = __atomic_load_n(&g_wrap_set, __ATOMIC_ACQUIRE);
    if (!w) w = wrap_set_map(WRAP_FIRST_SLOTS);
    if (w && !wrap_set_has(w, pc) && 2u * (w->count + 1u) > w->slots) {
        wrap_set *bigger = w->slots < WRAP_MAX_SLOTS ? wrap_set_map(2u * w->slots) : NULL;
        if (bigger)
            for (uint32_t i = 0; i < w->slots; i++)
                if (w->pc[i]) wrap_set_put(bigger, w->pc[i]);
        w = bigger;
    }
    if (w) {
        wrap_set_put(w, pc);
        __atomic_store_n(&g_wrap_set, w, __ATOMIC_RELEASE);
        (void)__atomic_fetch_or(&g_wrap_bloom, 1ull << (a32_lowbias32(pc) >> 26), __ATOMIC_RELEASE);
    } else {
        __atomic_store_n(&g_wrap_full, 1u, __ATOMIC_RELEASE);
        __atomic_store_n(&g_wrap_bloom, ~0ull, __ATOMIC_RELEASE);
    }
    __atomic_store_n(&g_wrap_lock, 0u, __ATOMIC_RELEASE);
}

/* A child forked while another thread added a site has the lock taken by no one. */
void a32_jit_wrap_sites_fork_child(void) { __atomic_store_n(&g_wrap_lock, 0u, __ATOMIC_RELEASE); }

#if defined(__aarch64__)
/* 1 when no mapping of this process reaches into [GUARD_START, end), by its own map (as an
 * emulator shows it to the program it runs). */
static int guard_range_unmapped(uint64_t end) {
    FILE *f = fopen("/proc/self/maps", "re");
    if (!f) return 0;
    char line[256];
    int clear = 1, at_start = 1;
    while (clear && fgets(line, sizeof line, f)) {
        unsigned long long lo, hi;
        if (at_start && sscanf(line, "%llx-%llx", &lo, &hi) == 2 && lo < end && hi > GUARD_START) clear = 0;
        at_start = strchr(line, '\n') != NULL; /* a long line's rest is no line of its own */
    }
    fclose(f);
    return clear;
}
#endif

static int reserve_guard(uint64_t end) {
#if defined(__aarch64__)
    /* Under an emulator whose code memory has one view (qemu-user), a reservation costs a
     * record per page of it (16 GiB: about 0.16 s and 100 MB at every start), and the
     * emulator places the process's own mappings far above it (qemu-user from 340 GiB up):
     * there the range is taken as it is when nothing lies in it. */
    if (end > GUARD_IMM_END && !a32_backend_jit_views_possible())
        return guard_range_unmapped(end) && reserve_guard(GUARD_IMM_END); /* the first 64 KiB cost nothing */
    void *want = (void *)(uintptr_t)GUARD_START;
    size_t len = (size_t)(end - GUARD_START);
    void *p = mmap(want, len, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
    if (p == want) return 1;
    if (p != MAP_FAILED) munmap(p, len); /* a kernel without MAP_FIXED_NOREPLACE placed it elsewhere */
#else
    (void)end;
#endif
    return 0;
}

#define TIER_DECIDING 0xFFu

uint32_t a32_jit_host_forms_tier(void) {
    uint32_t st = __atomic_load_n(&g_host_addressing, __ATOMIC_ACQUIRE);
    if (st && st != TIER_DECIDING) return st;
    uint32_t expected = 0;
    if (!st && __atomic_compare_exchange_n(&g_host_addressing, &expected, TIER_DECIDING, 0, __ATOMIC_ACQ_REL,
                                           __ATOMIC_ACQUIRE)) {
        uint32_t tier = A32_HOST_FORMS_NONE;
        if (reserve_guard(GUARD_INDEX_END)) tier = A32_HOST_FORMS_INDEXED;
        else if (reserve_guard(GUARD_IMM_END)) tier = A32_HOST_FORMS_IMMEDIATE;
        __atomic_store_n(&g_host_addressing, tier, __ATOMIC_RELEASE);
        return tier;
    }
    /* another thread is reserving: this access takes the window's form (no wait, which a
     * child forked meanwhile could never end) */
    st = __atomic_load_n(&g_host_addressing, __ATOMIC_ACQUIRE);
    return st && st != TIER_DECIDING ? st : A32_HOST_FORMS_NONE;
}

static int host_addressing_ready(void) { return a32_jit_host_forms_tier() != A32_HOST_FORMS_NONE; }

/* 1 when pc is noted to wrap, or when no more sites can be noted (the forms are off). */
int a32_jit_wrap_site(uint32_t pc) {
    if (!((__atomic_load_n(&g_wrap_bloom, __ATOMIC_ACQUIRE) >> (a32_lowbias32(pc) >> 26)) & 1u)) return 0;
    if (__atomic_load_n(&g_wrap_full, __ATOMIC_ACQUIRE)) return 1;
    const wrap_set *w = __atomic_load_n(&g_wrap_set, __ATOMIC_ACQUIRE);
    return pc && w && wrap_set_has(w, pc);
}

int a32_jit_wrapped_access(a32_guest_ctx *ctx, uintptr_t fault_addr, uint32_t guest_pc) {
    uint32_t tier = ctx ? __atomic_load_n(&g_host_addressing, __ATOMIC_ACQUIRE) : 0u;
    /* past the window's top (into the reserved region), or below 0 (a base plus a negative
     * offset: the top of the 64-bit space, reported with its tag byte cleared where the host
     * strips it). Translated code reaches no other address above 4 GiB through x20 = 0. */
    if ((tier != A32_HOST_FORMS_IMMEDIATE && tier != A32_HOST_FORMS_INDEXED) || ctx->window_base != 0 ||
        (uint64_t)fault_addr <= 0xFFFFFFFFull)
        return 0;
    guest_pc &= ~1u; /* a Thumb block's records carry the Thumb bit; translation asks by the plain pc */
    (void)__atomic_add_fetch(&g_wraps, 1u, __ATOMIC_RELAXED);
    if (guest_pc) wrap_set_add(guest_pc);
    a32_jit_invalidate_range(ctx, guest_pc, guest_pc + 2u); /* every block holding it; deferred in a signal handler */
    return 1;
}

/* Single steps take the forms only on the translator's side of a lock-step comparison. */
int a64_host_addressing(const a32_block_buf *b, int rn) {
    return !b->regime2 && rn >= 0 && rn <= 14 && b->ctx && b->ctx->window_base == 0 &&
           (!b->ctx->single_step || b->ctx->faults_as_exit) &&
           !a32_jit_wrap_site(b->cur_pc) && host_addressing_ready();
}

static void emit_guest_mem_word(a32_block_buf *b, uint32_t word, uint32_t size, int rt, int ra, int store, int sign) {
    (void)__atomic_add_fetch(&g_host_forms, 1u, __ATOMIC_RELAXED);
    b->group_open = 0;
    a64_vfp_access_begin(b);
    stage_site(b, size, store, sign, rt, ra);
    a64_vfp_live_site(b, b->vfp_dirty_mask);
    a64_emit_word(b, word);
}

int a64_emit_guest_access_off(a32_block_buf *b, uint32_t reg_opcode, int rt, int rn, int32_t off) {
    if (!a64_host_addressing(b, rn)) return 0;
    uint32_t size = 1u << (reg_opcode >> 30);
    int store = !(reg_opcode & 0x00400000u);
    int sign = (reg_opcode & 0x00800000u) && !(reg_opcode & 0x04000000u);
    uint32_t base = reg_opcode & 0xFFC00000u, word;
    if (off >= 0 && (uint32_t)off % size == 0 && (uint32_t)off / size <= 4095u)
        word = base | 0x01000000u | (((uint32_t)off / size) << 10);
    else if (off >= -256 && off <= 255)
        word = base | (((uint32_t)off & 0x1FFu) << 12);
    else
        return 0;
    emit_guest_mem_word(b, word | ((uint32_t)rn << 5) | (uint32_t)rt, size, rt, rn, store, sign);
    return 1;
}

/* ---- literals ------------------------------------------------------------------------------
 * A pc-relative load from a page mapped without write permission reads what translation
 * reads: the value goes into the code (a MOVZ, or a host literal in the block's cold area),
 * and the block rests on the literal's bytes (a dependency: an mprotect or unmapping of that
 * page drops it, as it drops code). Only where no other mapping can write the page: a shared
 * mapping (of a file, or memory shared with other processes) may be written through another
 * mapping of the same pages, here or in another process, with no call that translation
 * sees, so its literals stay loads. A private mapping qualifies when it is anonymous, or
 * executable: a file's own code, whose words are taken as translated as its instructions
 * are (a write to the file beneath goes unseen by both alike). */

/* 1 when every region holding [addr, addr + size) is private, and anonymous or executable. */
static int literal_unaliased(const a32_guest_ctx *ctx, uint32_t addr, uint32_t size) {
    uint64_t c = addr, end = (uint64_t)addr + size;
    uint64_t count = ctx->region_count < A32_MAX_REGIONS ? ctx->region_count : A32_MAX_REGIONS;
    uint64_t lo = 0, hi = count; /* the regions are in address order: the first ending past addr */
    while (lo < hi) {
        uint64_t mid = lo + (hi - lo) / 2u;
        if (ctx->regions[mid].end <= addr) lo = mid + 1u;
        else hi = mid;
    }
    for (uint64_t i = lo; i < count && c < end; i++) {
        const a32_region *r = &ctx->regions[i];
        if (r->end <= c || r->start >= end) continue;
        if (r->start > c) return 0;
        if ((r->flags & A32_MAP_SHARED) || !((r->flags & A32_MAP_ANONYMOUS) || (r->prot & A32_PROT_EXEC))) return 0;
        c = r->end;
    }
    return c >= end;
}

static uint64_t g_literals_folded;

uint64_t a32_jit_literals_folded(void) { return __atomic_load_n(&g_literals_folded, __ATOMIC_RELAXED); }

int a32_jit_literal_value(a32_block_buf *b, uint32_t addr, uint32_t size, uint64_t *value) {
    a32_guest_ctx *ctx = b->ctx;
    if (!a32_jit_deps_allowed(ctx) || ctx->single_step || size > 8 || (uint64_t)addr + size > 0xFFFFFFFFull) return 0;
    if (!a32_guest_range_ok(ctx, addr, size, A32_ACCESS_READ)) return 0;
    for (uint64_t p = addr & ~0xFFFull; p < (uint64_t)addr + size; p += 0x1000u)
        if (a32_guest_range_ok(ctx, p < addr ? addr : (uint32_t)p, 1, A32_ACCESS_WRITE)) return 0;
    if (!literal_unaliased(ctx, addr, size)) return 0;
    if (b->dep_count >= A32_MAX_DEPS) {
        /* room only when it merges with a range the block rests on already */
        int merges = 0;
        for (uint32_t i = 0; i < b->dep_count; i++) merges |= addr <= b->dep_end[i] && addr + size >= b->dep_start[i];
        if (!merges) return 0;
    }
    uint64_t v = 0;
    memcpy(&v, (const void *)(uintptr_t)(ctx->window_base + addr), size);
    (void)a32_block_add_dep(b, addr, addr + size);
    (void)__atomic_add_fetch(&g_literals_folded, 1u, __ATOMIC_RELAXED);
    *value = v;
    return 1;
}

int a64_emit_host_literal(a32_block_buf *b, uint32_t literal_opcode, int rt, uint64_t value, int words) {
    if (b->cold_count + (uint32_t)words + 8u > 460u || b->fix_count + 1u >= 124u) return 0;
    uint32_t at = (uint32_t)b->cold_count;
    cold_emit_word(b, (uint32_t)value);
    if (words == 2) cold_emit_word(b, (uint32_t)(value >> 32));
    cold_add_fixup(b, (uint32_t)b->count, at, 0);
    a64_emit_word(b, literal_opcode | (uint32_t)rt);
    return 1;
}

void a64_emit_const32(a32_block_buf *b, int rt, uint32_t x) {
    if (x < 0x10000u || !(x & 0xFFFFu) || !a64_emit_host_literal(b, 0x18000000u /* LDR Wt, literal */, rt, x, 1))
        a64_emit_mov_imm32(b, rt, x);
}

int a64_emit_literal_load(a32_block_buf *b, int rt, uint32_t addr, int size, int sign) {
    uint64_t v;
    if (rt > 14 || !a32_jit_literal_value(b, addr, (uint32_t)size, &v)) return 0;
    uint32_t x = (uint32_t)v;
    if (size == 1) x = sign ? (uint32_t)(int32_t)(int8_t)x : (x & 0xFFu);
    if (size == 2) x = sign ? (uint32_t)(int32_t)(int16_t)x : (x & 0xFFFFu);
    b->group_open = 0;
    a64_emit_const32(b, rt, x);
    a32_note_const(b, rt, x);
    return 1;
}

uint32_t a64_guest_access_opcode(int load, int size, int sign) {
    if (!load) return size == 4 ? 0xB8204800u : size == 2 ? 0x78204800u : 0x38204800u;
    if (size == 4) return 0xB8604800u;
    if (size == 2) return sign ? 0x78E04800u : 0x78604800u;
    return sign ? 0x38E04800u : 0x38604800u;
}

int a64_emit_guest_access_at(a32_block_buf *b, int load, int size, int sign, int rt, int rn, int32_t off) {
    return a64_emit_guest_access_off(b, a64_guest_access_opcode(load, size, sign), rt, rn, off);
}

/* A transfer of bytes at guest address w<ra> (host address x<xa>) that reaches into
 * another page touches its first byte and the start of that page first, in line; a store
 * touches with an exclusive load and store of the same byte, which changes nothing. The
 * hot path tests bit 12 of first ^ last (which also catches a range that wraps at 4 GiB).
 * Without probes a fault at a touch maps back to the instruction before it transferred
 * anything; with probes each touch is a probe site, whose fault hands the instruction to
 * the interpreter. Uses w17 and the two scratch registers given. */
void a64_emit_page_cross_touch(a32_block_buf *b, int ra, int xa, uint32_t bytes, int store, int probes, int wbyte,
                               int wstatus) {
    a64_emit_add_imm_w(b, 0, 17, ra, bytes - 1u, 0);
    a64_emit_eor_reg_w(b, 17, 17, ra, 0, 0);
    uint64_t one_page = b->count;
    a64_emit_tbnz(b, 0, 17, 12, 0); /* TBZ: one page */
    a64_emit_add_imm_w(b, 0, 17, ra, bytes - 1u, 0);
    a64_emit_lsr_imm_w(b, 17, 17, 12);
    a64_emit_lsl_imm_w(b, 17, 17, 12);
    a64_emit_add_uxtw_x(b, 17, 20, 17);
    for (int t = 0; t < 2; t++) {
        int x = t == 0 ? xa : 17;
        if (probes) a64_vfp_probe_site(b);
        if (!store) {
            a64_emit_ldrb_imm_w(b, wbyte, x, 0);
            continue;
        }
        a64_emit_ldxr_b(b, wbyte, x);
        if (probes) a64_vfp_probe_site(b);
        a64_emit_stxr_b(b, wstatus, wbyte, x);
        a64_emit_cbz_w(b, 1, wstatus, -2);
    }
    if (!b->overflow && b->words) b->words[one_page] |= ((uint32_t)(b->count - one_page) & 0x3FFFu) << 5;
}

/* Not in runs that save a cache file: a site whose sums wrap drops its blocks, which the
 * file would then lack, and every later start would translate them again (and wrap again). */
int a64_emit_guest_access_index(a32_block_buf *b, int load, int size, int sign, int rt, int rn, int rm, int shift) {
    int size_shift = size == 4 ? 2 : size == 2 ? 1 : 0;
    if ((shift != 0 && shift != size_shift) || rm < 0 || rm > 14 || !a64_host_addressing(b, rn) ||
        a32_jit_keeps_sites(b->ctx) || a32_jit_host_forms_tier() != A32_HOST_FORMS_INDEXED)
        return 0;
    uint32_t word = a64_guest_access_opcode(load, size, sign) | ((uint32_t)rm << 16) | ((uint32_t)rn << 5) |
                    (uint32_t)rt | (shift ? 0x1000u : 0u);
    (void)__atomic_add_fetch(&g_index_forms, 1u, __ATOMIC_RELAXED);
    emit_guest_mem_word(b, word, (uint32_t)size, rt, rn, !load, sign);
    return 1;
}

static void a64_emit_pair_x17(a32_block_buf *b, int rt, int rt2);

int a64_emit_guest_pair_off(a32_block_buf *b, int load, int rt, int rt2, int rn, int32_t off) {
    if (!a64_host_addressing(b, rn)) return 0;
    uint32_t word;
    if (load && rt == rt2) { /* the second word only */
        int32_t o = off + 4;
        if (o >= 0 && o % 4 == 0 && o / 4 <= 4095) word = 0xB9400000u | ((uint32_t)(o / 4) << 10);
        else if (o >= -256 && o <= 255) word = 0xB8400000u | (((uint32_t)o & 0x1FFu) << 12);
        else return 0;
        emit_guest_mem_word(b, word | ((uint32_t)rn << 5) | (uint32_t)rt, 8, rt, rn, 0, 0);
        return 1;
    }
    if (off % 4 != 0 || off < -256 || off > 252) return 0;
    if (!load && !a32_jit_keeps_sites(b->ctx)) {
        /* one doubleword access of both words: nothing is written when the page it runs
         * into is refused */
        a64_emit_pair_x17(b, rt, rt2);
        word = off >= 0 && off % 8 == 0 ? 0xF9000000u | ((uint32_t)(off / 8) << 10)
                                        : 0xF8000000u | (((uint32_t)off & 0x1FFu) << 12);
        emit_guest_mem_word(b, word | ((uint32_t)rn << 5) | 17u, 8, 17, rn, 1, 0);
        return 1;
    }
    word = (load ? 0x29400000u : 0x29000000u) | ((((uint32_t)off >> 2) & 0x7Fu) << 15) | ((uint32_t)rt2 << 10);
    if (!load) { /* the pair's first word is not written when its second faults (the guest
                    * address is the host address here; the cache file's sites describe the
                    * pair form) */
        b->group_open = 0;
        if (b->vfp_dirty_mask) a64_vfp_cache_flush(b); /* exact at a fault of the touch */
        int ra = rn;
        if (off > 0) a64_emit_add_imm_w(b, 0, ra = 22, rn, (uint32_t)off, 0);
        else if (off < 0) a64_emit_sub_imm_w(b, 0, ra = 22, rn, (uint32_t)-off, 0);
        a64_emit_guest_store_touch(b, ra, ra, 8u);
    }
    emit_guest_mem_word(b, word | ((uint32_t)rn << 5) | (uint32_t)rt, 8, rt, rn, !load, 0);
    return 1;
}

static void emit_guest_mem(a32_block_buf *b, uint32_t opcode, int rt, int ra, int store, int sign) {
    int candidate = (opcode == 0xB8604800u || opcode == 0xB8204800u) && ra == 22 && a32_vm32_tlb_base != NULL;
    if (candidate) {
        if (try_group(b, rt, store)) return;
    } else {
        b->group_open = 0;
    }
    a64_vfp_access_begin(b);
    uint32_t size = 1u << (opcode >> 30);
    stage_site(b, size, store, sign, rt, ra);
    uint32_t word = opcode | ((uint32_t)ra << 16) | (20u << 5) | (uint32_t)rt;
    if (b->regime2) emit_soft_tlb_check(b, ra, size, store, 0, 0, word);
    /* dirty VFP slots stay live across the access; a fault at it finds them described */
    a64_vfp_live_site(b, b->vfp_dirty_mask);
    a64_emit_word(b, word);
}

/* 1 when a guest access at register base + off can address through the base register
 * itself: the direct regime, a zero offset and no pre-indexed write-back (which reads the
 * address back from w22). */
int a64_guest_base_is_address(const a32_block_buf *b, int rn, uint32_t off, int pre_writeback) {
    return !b->regime2 && rn >= 0 && rn <= 14 && off == 0 && !pre_writeback;
}

void a64_emit_guest_ldr_w(a32_block_buf *b, int rt, int ra) { emit_guest_mem(b, 0xB8604800u, rt, ra, 0, 0); }
void a64_emit_guest_str_w(a32_block_buf *b, int rt, int ra) { emit_guest_mem(b, 0xB8204800u, rt, ra, 1, 0); }
void a64_emit_guest_ldrb_w(a32_block_buf *b, int rt, int ra) { emit_guest_mem(b, 0x38604800u, rt, ra, 0, 0); }
void a64_emit_guest_ldrsb_w(a32_block_buf *b, int rt, int ra) { emit_guest_mem(b, 0x38E04800u, rt, ra, 0, 1); }
void a64_emit_guest_strb_w(a32_block_buf *b, int rt, int ra) { emit_guest_mem(b, 0x38204800u, rt, ra, 1, 0); }
void a64_emit_guest_ldrh_w(a32_block_buf *b, int rt, int ra) { emit_guest_mem(b, 0x78604800u, rt, ra, 0, 0); }
void a64_emit_guest_ldrsh_w(a32_block_buf *b, int rt, int ra) { emit_guest_mem(b, 0x78E04800u, rt, ra, 0, 1); }
void a64_emit_guest_strh_w(a32_block_buf *b, int rt, int ra) { emit_guest_mem(b, 0x78204800u, rt, ra, 1, 0); }

void a64_emit_guest_addr_x_live(a32_block_buf *b, int xd, int ra, uint32_t bytes, int write) {
    a64_vfp_access_begin(b);
    b->group_open = 0;
    if (b->regime2) emit_soft_tlb_check(b, ra, bytes, write, 1, xd, 0);
    a64_emit_add_uxtw_x(b, xd, 20, ra);
}

/* The callers' own words access [Xd, #offset] and carry no fault sites: the context gets
 * the dirty VFP slots first. */
void a64_emit_guest_addr_x(a32_block_buf *b, int xd, int ra, uint32_t bytes, int write) {
    if (b->vfp_dirty_mask) a64_vfp_cache_flush(b);
    b->group_open = 0;
    if (b->regime2) emit_soft_tlb_check(b, ra, bytes, write, 1, xd, 0);
    a64_emit_add_uxtw_x(b, xd, 20, ra);
}

/* An exclusive's address: a misaligned one faults at its start before the range is looked
 * at, as the host's exclusive access does in the direct regime (the soft-TLB check would
 * report a refused page first). */
void a64_emit_guest_excl_addr_x(a32_block_buf *b, int xd, int ra, uint32_t bytes, int write) {
    if (b->regime2 && bytes > 1u) {
        (void)a64_emit_logical_imm_w(b, 0, 17, ra, bytes - 1u); /* AND: the flags stay */
        uint64_t ok = b->count;
        a64_emit_cbz_w(b, 0, 17, 0);
        inline_emit_fault(b, ra, b->cur_pc, cur_it());
        if (!b->overflow && b->words) b->words[ok] |= (((uint32_t)(b->count - ok) & 0x7FFFFu) << 5);
    }
    a64_emit_guest_addr_x(b, xd, ra, bytes, write);
}

void a64_emit_guest_ldrd_w(a32_block_buf *b, int rt, int rt2, int ra) {
    if (b->vfp_dirty_mask) a64_vfp_cache_flush(b);
    a64_emit_guest_addr_x(b, 17, ra, 8, 0);
    if (rt == rt2) a64_emit_ldr_imm_w(b, rt, 17, 4);
    else a64_emit_ldp_w(b, rt, rt2, 17, 0);
}

/* X17 = the doubleword of guest registers rt (low word) and rt2 (their upper halves are 0). */
static void a64_emit_pair_x17(a32_block_buf *b, int rt, int rt2) {
    a64_emit_add_reg_x(b, 17, rt, rt2, 0, 32);
}

/* A store of both words as one doubleword access (the direct regime: nothing is written
 * when the page it runs into is refused; the soft-TLB check covered all 8 bytes). The
 * address goes in X17 and the doubleword in X23, so that W16 (a post-indexed register
 * offset) and W22 (a pre-indexed address) are still there for the write-back. */
void a64_emit_guest_strd_w(a32_block_buf *b, int rt, int rt2, int ra) {
    if (b->vfp_dirty_mask) a64_vfp_cache_flush(b);
    a64_emit_guest_addr_x(b, 17, ra, 8, 1);
    if (b->regime2) {
        a64_emit_stp_w(b, rt, rt2, 17, 0);
        return;
    }
    a64_emit_add_reg_x(b, 23, rt, rt2, 0, 32);
    a64_emit_str_imm_x(b, 23, 17, 0);
}

void a64_emit_guest_store_touch(a32_block_buf *b, int ra, int xa, uint32_t bytes) {
    if (!b->regime2 && bytes > 1u) a64_emit_page_cross_touch(b, ra, xa, bytes, 1, 0, 21, 23);
}

/* ---- exclusives and barriers ---------------------------------------------------------------- */

void a64_emit_ldxr_b(a32_block_buf *b, int rt, int xn) { a64_emit_word(b, 0x085F7C00u | ((uint32_t)xn << 5) | (uint32_t)rt); }
void a64_emit_ldxr_h(a32_block_buf *b, int rt, int xn) { a64_emit_word(b, 0x485F7C00u | ((uint32_t)xn << 5) | (uint32_t)rt); }
void a64_emit_ldxr_w(a32_block_buf *b, int rt, int xn) { a64_emit_word(b, 0x885F7C00u | ((uint32_t)xn << 5) | (uint32_t)rt); }
void a64_emit_ldxr_x(a32_block_buf *b, int rt, int xn) { a64_emit_word(b, 0xC85F7C00u | ((uint32_t)xn << 5) | (uint32_t)rt); }
static uint32_t stx(uint32_t base, int rs, int rt, int xn) {
    return base | ((uint32_t)rs << 16) | ((uint32_t)xn << 5) | (uint32_t)rt;
}
void a64_emit_stxr_b(a32_block_buf *b, int rs, int rt, int xn) { a64_emit_word(b, stx(0x08007C00u, rs, rt, xn)); }
void a64_emit_stxr_h(a32_block_buf *b, int rs, int rt, int xn) { a64_emit_word(b, stx(0x48007C00u, rs, rt, xn)); }
void a64_emit_stxr_w(a32_block_buf *b, int rs, int rt, int xn) { a64_emit_word(b, stx(0x88007C00u, rs, rt, xn)); }
void a64_emit_stxr_x(a32_block_buf *b, int rs, int rt, int xn) { a64_emit_word(b, stx(0xC8007C00u, rs, rt, xn)); }
void a64_emit_clrex(a32_block_buf *b) { a64_emit_word(b, 0xD5033F5Fu); }

void a64_emit_excl_open(a32_block_buf *b, int xaddr, int xvalue, uint32_t size) {
    a64_emit_str_imm_x(b, xaddr, 19, (uint32_t)A32_CTX_OFF_EXCL_HOST);
    a64_emit_str_imm_x(b, xvalue, 19, (uint32_t)A32_CTX_OFF_EXCL_VALUE);
    a64_emit_movz_w(b, 23, size, 0);
    a64_emit_str_imm_w(b, 23, 19, (uint32_t)A32_CTX_OFF_EXCL_SIZE);
}

void a64_emit_excl_close(a32_block_buf *b) { a64_emit_str_imm_x(b, 31, 19, (uint32_t)A32_CTX_OFF_EXCL_HOST); }
void a64_emit_dmb_ish(a32_block_buf *b) { a64_emit_word(b, 0xD5033BBFu); }
void a64_emit_dsb_ish(a32_block_buf *b) { a64_emit_word(b, 0xD5033B9Fu); }
void a64_emit_isb(a32_block_buf *b) { a64_emit_word(b, 0xD5033FDFu); }
