/* The VFP registers of translated code. Guest D0-D7 (A32_VFP_HOMES of them) have fixed
 * homes, the low halves of host v8-v15, valid across every block boundary while
 * translated code runs (chained exits, the trampoline's chain following): blocks read
 * and write them in place, and only the trampoline (loads on entry, stores on the way out)
 * and the host fault handler (reads them from the signal frame's FP/SIMD record, before the
 * slots the fault site describes) move them between the homes and the context. A D
 * register with a home is used in place there; its S halves and its Q register are cached
 * in slots like other registers, their home being their storage instead of the context (a
 * lane move or INS, a ZIP1 of two homes or a split into them), and are written back into
 * the home before the D register itself is used there. Eight homes (the AAPCS64
 * callee-saved halves) measured best for the effects: six or four cost them more context
 * traffic, ten and more more slot evictions of S registers.
 *
 * The registers are cached within one block: guest S, D and Q registers stay in host
 * v16-v29 (slot i is v(8+i), slots from A32_VFP_HOMES) so that a run of
 * floating-point instructions does not go through the context for every operand. Dirty
 * slots are written back before anything that can fault, call out or leave the block.
 *
 * Invariant: the registers cached in valid slots never overlap (a D register is held
 * whole, as part of a Q register or as its S halves, never two ways at once). Inside a
 * conditional region (open forward branches) no slot is claimed or made dirty, so on
 * both paths out of the region every valid slot holds its register's value.
 *
 * Guest memory accesses do not write dirty slots back. A refused access leaves through a
 * fault stub that stores them; a host fault at an access (direct mapping) is repaired by
 * the signal handler from the block's table of fault sites, appended after its code:
 * for each access word emitted while slots were dirty, which slots held which registers.
 *
 * Self-loops get a second translation whose preheader loads the registers the first pass
 * used into fixed ("pinned") slots once per entry; the loop body then never allocates or
 * evicts, every register it writes is dirty throughout, and exits store them. A loop over
 * more registers than the slots after the homes (NEON code over most Q registers) stores
 * its last homes, as many pairs as it needs as slots, into the context in its preheader;
 * each way out of its block loads them again, and its fault table carries a record that
 * tells the fault repair how many homes stay in place there. A loop of NEON-only
 * floating point also runs in NEON mode throughout; one that mixes NEON and
 * scalar arithmetic checks FPSCR's mode bits once and then runs its common NEON f32
 * operations under the guest's FPCR behind a range guard. */
#include <stddef.h>
#include <string.h>

#include "jit_vfp.h"

#define SLOTS_USABLE 22u
#define HOMES A32_VFP_HOMES

static uint32_t ctx_off(int kind, uint32_t reg) {
    return (uint32_t)A32_CTX_OFF_D0 + (reg << (kind + 1));
}

/* 1 when (kind, reg) lies in the homes (D0..D(HOMES-1) and their S and Q views): the home
 * registers are its storage, as the context is for the others. */
/* The homes in place in this block: all but the last vfp_homes_out (put in the context by a
 * pinned loop that needs their registers as slots). */
static uint32_t homes(const a32_block_buf *b) { return HOMES - b->vfp_homes_out; }

static int in_homes(const a32_block_buf *b, int kind, uint32_t reg) {
    uint32_t h = homes(b);
    if (kind == 1) return reg < 2u * h;
    if (kind == 2) return reg < h;
    return kind == 3 && reg < h / 2u;
}

/* A D register with a home: used in place there (never in a slot) while no slot holds one
 * of its S halves or its Q register; such slots are written back into the home and dropped
 * when the D register itself is accessed. */
static int home_d(const a32_block_buf *b, int kind, uint32_t reg) { return kind == 2 && reg < homes(b); }

/* MOV Sd/Dd, Vn.S/D[lane] */
static void lane_read(a32_block_buf *b, int kind, uint32_t lane, int dst, int src) {
    uint32_t imm5 = kind == 1 ? ((lane << 3) | 4u) : ((lane << 4) | 8u);
    a64_emit_word(b, 0x5E000400u | (imm5 << 16) | ((uint32_t)src << 5) | (uint32_t)dst);
}

/* INS Vd.<S|D>[lane], Vn.<S|D>[0]: a narrower register into its lane of a wider slot. */
static void ins_lane(a32_block_buf *b, int kind, uint32_t lane, int dst, int src) {
    uint32_t imm5 = kind == 1 ? ((lane << 3) | 4u) : ((lane << 4) | 8u);
    a64_emit_word(b, 0x6E000400u | (imm5 << 16) | ((uint32_t)src << 5) | (uint32_t)dst);
}

/* LDP/STP between the homes of guest D<first> on and their context words. */
void a64_vfp_homes_transfer(a32_block_buf *b, uint32_t first, int load) {
    _Static_assert(A32_CTX_OFF_D0 % 8u == 0 && A32_CTX_OFF_D0 + 8u * HOMES <= 512u && HOMES % 2u == 0,
                   "the homes' context words in reach of LDP/STP off x19");
    for (uint32_t i = first; i < HOMES; i += 2) {
        int32_t off = (int32_t)(A32_CTX_OFF_D0 + 8u * i);
        if (load) a64_emit_ldp_d(b, 8 + (int)i, 9 + (int)i, 19, off);
        else a64_emit_stp_d(b, 8 + (int)i, 9 + (int)i, 19, off);
    }
}

static void homes_transfer(a32_block_buf *b, int load) { a64_vfp_homes_transfer(b, homes(b), load); }

/* The "context access" of a register in the homes: moves between host registers. */
static void home_access(a32_block_buf *b, int load, int kind, int h, uint32_t reg) {
    if (kind == 2) {
        int home = 8 + (int)reg;
        if (h == home) return;
        int dst = load ? h : home, src = load ? home : h;
        a64_emit_word(b, 0x1E604000u | ((uint32_t)src << 5) | (uint32_t)dst); /* FMOV Dd, Dn */
    } else if (kind == 1) {
        int home = 8 + (int)(reg >> 1);
        uint32_t lane = reg & 1u;
        if (!load) ins_lane(b, 1, lane, home, h);
        else if (lane) lane_read(b, 1, 1, h, home);
        else a64_emit_word(b, 0x1E204000u | ((uint32_t)home << 5) | (uint32_t)h); /* FMOV Sd, Sn */
    } else {
        int lo = 8 + 2 * (int)reg, hi = lo + 1;
        if (load) {
            a64_emit_word(b, 0x4EC03800u | ((uint32_t)hi << 16) | ((uint32_t)lo << 5) | (uint32_t)h); /* ZIP1 .2D */
        } else {
            a64_emit_word(b, 0x1E604000u | ((uint32_t)h << 5) | (uint32_t)lo); /* FMOV Dlo, Dh */
            lane_read(b, 2, 1, hi, h);                                          /* MOV Dhi, Vh.D[1] */
        }
    }
    if (b->ctx) b->ctx->vfp_copies++;
}

/* The S-register bits a register covers (D16-D31 have S numbers 32-63 here). */
static uint64_t smask(int kind, uint32_t reg) {
    if (kind == 1) return 1ull << reg;
    if (kind == 2) return 3ull << (2u * reg);
    return 15ull << (4u * reg);
}

static void fp_ctx_access(a32_block_buf *b, int load, int kind, int h, uint32_t reg) {
    if (in_homes(b, kind, reg)) {
        home_access(b, load, kind, h, reg);
        return;
    }
    static const uint32_t ldr[4] = {0, 0xBD400000u, 0xFD400000u, 0x3DC00000u};
    static const uint32_t str[4] = {0, 0xBD000000u, 0xFD000000u, 0x3D800000u};
    uint32_t scaled = ctx_off(kind, reg) >> (kind + 1);
    a64_emit_word(b, (load ? ldr[kind] : str[kind]) | (scaled << 10) | (19u << 5) | (uint32_t)h);
}

void a64_emit_ldr_s_ctx(a32_block_buf *b, int h, uint32_t reg) { fp_ctx_access(b, 1, 1, h, reg); }
void a64_emit_ldr_d_ctx(a32_block_buf *b, int h, uint32_t reg) { fp_ctx_access(b, 1, 2, h, reg); }
void a64_emit_ldr_q_ctx(a32_block_buf *b, int h, uint32_t reg) { fp_ctx_access(b, 1, 3, h, reg); }
void a64_emit_str_s_ctx(a32_block_buf *b, int h, uint32_t reg) { fp_ctx_access(b, 0, 1, h, reg); }
void a64_emit_str_d_ctx(a32_block_buf *b, int h, uint32_t reg) { fp_ctx_access(b, 0, 2, h, reg); }
void a64_emit_str_q_ctx(a32_block_buf *b, int h, uint32_t reg) { fp_ctx_access(b, 0, 3, h, reg); }

static void copy(a32_block_buf *b, int kind, int dst, int src) {
    if (dst == src) return;
    if (kind == 1) a64_emit_word(b, 0x1E204000u | ((uint32_t)src << 5) | (uint32_t)dst);
    else if (kind == 2) a64_emit_word(b, 0x1E604000u | ((uint32_t)src << 5) | (uint32_t)dst);
    else a64_emit_word(b, 0x4EA01C00u | ((uint32_t)src << 16) | ((uint32_t)src << 5) | (uint32_t)dst);
    if (b->ctx) b->ctx->vfp_copies++;
}

/* The copy of scratch src into slot register dst right after the instruction that
 * computed src: that instruction writes dst instead. */
static void copy_result(a32_block_buf *b, int kind, int dst, int src) {
    if (b->vfp_result_at && b->vfp_result_at == b->count && b->vfp_result_h == src && b->vfp_result_kind == kind &&
        dst != src) {
        if (b->words && !b->overflow) b->words[b->count - 1] = (b->words[b->count - 1] & ~31u) | (uint32_t)dst;
        b->vfp_result_at = 0;
        return;
    }
    copy(b, kind, dst, src);
}

static int slot_valid(const a32_block_buf *b, int i) { return b->vfp_slot_kind[i] != 0; }

static void slot_store(a32_block_buf *b, int i) {
    fp_ctx_access(b, 0, b->vfp_slot_kind[i], 8 + i, b->vfp_slot_reg[i]);
}

static void slot_free(a32_block_buf *b, int i) {
    b->vfp_slot_kind[i] = 0;
    b->vfp_dirty_mask &= ~(1u << i);
}

/* An even S register of a home that no slot holds: read in place as the home's S view
 * (lane 0), nothing loaded. Returns the host register, or -1. */
static int home_lane0(const a32_block_buf *b, int kind, uint32_t reg) {
    if (kind != 1 || (reg & 1u) || !in_homes(b, 1, reg)) return -1;
    for (int i = 0; i < (int)SLOTS_USABLE; i++)
        if (slot_valid(b, i) && (smask(b->vfp_slot_kind[i], b->vfp_slot_reg[i]) & smask(1, reg))) return -1;
    return 8 + (int)(reg >> 1);
}

/* A written slot: a home is the register's storage itself, never dirty. */
static void mark_dirty(a32_block_buf *b, int i) {
    if (i >= (int)homes(b)) b->vfp_dirty_mask |= 1u << i;
}

int a64_vfp_find_exact_slot(const a32_block_buf *b, int kind, uint32_t reg) {
    if (home_d(b, kind, reg)) {
        for (int i = 0; i < (int)SLOTS_USABLE; i++)
            if (slot_valid(b, i) && (smask(b->vfp_slot_kind[i], b->vfp_slot_reg[i]) & smask(2, reg))) return -1;
        return (int)reg;
    }
    for (int i = (int)homes(b); i < (int)SLOTS_USABLE; i++)
        if (b->vfp_slot_kind[i] == kind && b->vfp_slot_reg[i] == reg) return i;
    return -1;
}

static int vfp_alloc_slot(a32_block_buf *b, int kind, uint32_t reg) {
    int got = -1;
    const uint32_t n = SLOTS_USABLE - HOMES;
    for (int i = (int)HOMES; i < (int)SLOTS_USABLE && got < 0; i++)
        if (!slot_valid(b, i)) got = i;
    if (got < 0) {
        for (uint32_t k = 0; k < n && got < 0; k++) {
            int i = (int)HOMES + (int)((b->vfp_evict_cursor + k) % n);
            if (!(b->vfp_dirty_mask & (1u << i))) got = i;
        }
        if (got < 0) {
            got = (int)HOMES + (int)(b->vfp_evict_cursor % n);
            slot_store(b, got);
        }
        b->vfp_evict_cursor = (uint8_t)((uint32_t)(got - (int)HOMES + 1) % n);
        slot_free(b, got);
    }
    b->vfp_slot_kind[got] = (uint8_t)kind;
    b->vfp_slot_reg[got] = (uint8_t)reg;
    return got;
}

/* Slots whose registers overlap mask are written back when dirty and dropped. */
static void evict_overlapping(a32_block_buf *b, uint64_t mask, int keep_narrower) {
    for (int i = 0; i < (int)SLOTS_USABLE; i++) {
        if (!slot_valid(b, i)) continue;
        uint64_t m = smask(b->vfp_slot_kind[i], b->vfp_slot_reg[i]);
        if (!(m & mask)) continue;
        int narrower = (m & ~mask) == 0;
        if (!(keep_narrower && narrower) && (b->vfp_dirty_mask & (1u << i))) slot_store(b, i);
        slot_free(b, i);
    }
}

/* ---- the preheader list ---------------------------------------------------------------- */

/* Registers that overlap (share S registers) are merged into the narrowest one that holds
 * them all; the two S halves of a D register stay apart when the D register itself is not
 * used (each in a slot of its own: no lane moves in the loop). */
void a32_vfp_record_preheader(a32_block_buf *b, int kind, uint32_t reg, int written) {
    if (b->preheader_off || b->vfp_pinned) return;
    uint64_t m = smask(kind, reg);
    uint32_t hits = 0;
    for (uint32_t j = 0; j < b->preheader_len; j++) {
        if (b->preheader_kind[j] == kind && b->preheader_reg[j] == reg) {
            if (written) b->preheader_written_mask |= 1u << j;
            return;
        }
        if (smask(b->preheader_kind[j], b->preheader_reg[j]) & m) hits |= 1u << j;
    }
    if (!hits) {
        if (b->preheader_len < A32_PREHEADER_MAX) {
            b->preheader_kind[b->preheader_len] = (uint8_t)kind;
            b->preheader_reg[b->preheader_len] = (uint8_t)reg;
            if (written) b->preheader_written_mask |= 1u << b->preheader_len;
            b->preheader_len++;
        }
        return;
    }
    uint64_t onion = m;
    uint32_t w = written ? 1u : 0u, n = 0, wm = 0;
    for (uint32_t j = 0; j < b->preheader_len; j++) {
        if (hits & (1u << j)) {
            onion |= smask(b->preheader_kind[j], b->preheader_reg[j]);
            w |= (b->preheader_written_mask >> j) & 1u;
            continue;
        }
        b->preheader_kind[n] = b->preheader_kind[j];
        b->preheader_reg[n] = b->preheader_reg[j];
        wm |= ((b->preheader_written_mask >> j) & 1u) << n;
        n++;
    }
    uint32_t low = (uint32_t)__builtin_ctzll(onion), high = 63u - (uint32_t)__builtin_clzll(onion);
    if (low / 2u == high / 2u) {
        b->preheader_kind[n] = 2;
        b->preheader_reg[n] = (uint8_t)(low / 2u);
    } else {
        b->preheader_kind[n] = 3;
        b->preheader_reg[n] = (uint8_t)(low / 4u);
    }
    wm |= w << n;
    b->preheader_len = (uint8_t)(n + 1);
    b->preheader_written_mask = wm;
}

/* ---- pinned slots (preheader pass) ---------------------------------------------------------- */

/* The slot that holds (kind, reg) as a lane of a wider register, or -1; *lane set. */
static int pinned_container(const a32_block_buf *b, int kind, uint32_t reg, uint32_t *lane) {
    if (kind == 2) {
        int i = a64_vfp_find_exact_slot(b, 3, reg >> 1);
        *lane = reg & 1u;
        return i;
    }
    if (kind == 1) {
        int i = a64_vfp_find_exact_slot(b, 2, reg >> 1);
        if (i >= 0) {
            *lane = reg & 1u;
            return i;
        }
        *lane = reg & 3u;
        return a64_vfp_find_exact_slot(b, 3, reg >> 2);
    }
    return -1;
}

/* An access that no pinned slot serves must not touch a pinned register either. */
static void pinned_context_access(a32_block_buf *b, int load, int kind, int h, uint32_t reg) {
    for (int i = 0; i < (int)SLOTS_USABLE; i++)
        if (slot_valid(b, i) && (smask(b->vfp_slot_kind[i], b->vfp_slot_reg[i]) & smask(kind, reg)))
            b->preheader_broken = 1;
    fp_ctx_access(b, load, kind, h, reg);
}

static void pinned_ldr(a32_block_buf *b, int kind, int h, uint32_t reg) {
    uint32_t lane = 0;
    int i = a64_vfp_find_exact_slot(b, kind, reg);
    if (i >= 0) copy(b, kind, h, 8 + i);
    else if ((i = pinned_container(b, kind, reg, &lane)) >= 0) lane_read(b, kind, lane, h, 8 + i);
    else pinned_context_access(b, 1, kind, h, reg);
}

static void pinned_str(a32_block_buf *b, int kind, int h, uint32_t reg) {
    uint32_t lane = 0;
    int i = a64_vfp_find_exact_slot(b, kind, reg);
    if (i >= 0) {
        copy_result(b, kind, 8 + i, h);
    } else if ((i = pinned_container(b, kind, reg, &lane)) >= 0) {
        ins_lane(b, kind, lane, 8 + i, h);
    } else {
        pinned_context_access(b, 0, kind, h, reg);
        return;
    }
    mark_dirty(b, i);
}

void vfp_ldr_ctx(a32_block_buf *b, int kind, int h, uint32_t reg) {
    if (b->vfp_pinned) {
        pinned_ldr(b, kind, h, reg);
        return;
    }
    a32_vfp_record_preheader(b, kind, reg, 0);
    uint32_t lane = 0;
    int i = a64_vfp_find_exact_slot(b, kind, reg);
    if (i >= 0) {
        copy(b, kind, h, 8 + i);
        return;
    }
    /* a lane of a wider slot: read in place, the slot stays as it is (an S register of a home
     * takes a slot of its own instead: one lane move per block, not per access) */
    if ((i = pinned_container(b, kind, reg, &lane)) >= (int)homes(b)) {
        lane_read(b, kind, lane, h, 8 + i);
        return;
    }
    evict_overlapping(b, smask(kind, reg), 0);
    fp_ctx_access(b, 1, kind, h, reg);
    if (b->open_branch_depth > 0 || home_d(b, kind, reg)) return;
    i = vfp_alloc_slot(b, kind, reg);
    copy(b, kind, 8 + i, h);
}

void vfp_str_ctx(a32_block_buf *b, int kind, int h, uint32_t reg) {
    if (b->vfp_pinned) {
        pinned_str(b, kind, h, reg);
        return;
    }
    a32_vfp_record_preheader(b, kind, reg, 1);
    int cond = b->open_branch_depth > 0;
    int i = a64_vfp_find_exact_slot(b, kind, reg);
    if (i >= 0) {
        if (!cond) {
            copy_result(b, kind, 8 + i, h);
            mark_dirty(b, i);
            return;
        }
        slot_free(b, i);
        fp_ctx_access(b, 0, kind, h, reg);
        return;
    }
    uint64_t mask = smask(kind, reg);
    if (!cond && kind < 3) {
        /* a wider slot that holds this register whole takes the value into its lane */
        for (int w = 0; w < (int)SLOTS_USABLE; w++) {
            int wk = b->vfp_slot_kind[w];
            if (wk <= kind) continue;
            uint64_t m = smask(wk, b->vfp_slot_reg[w]);
            if ((m & mask) != mask) continue;
            uint32_t lane = kind == 1 ? (wk == 2 ? reg & 1u : reg & 3u) : reg & 1u;
            ins_lane(b, kind, lane, 8 + w, h);
            b->vfp_dirty_mask |= 1u << w;
            return;
        }
    }
    evict_overlapping(b, mask, !cond);
    if (cond) {
        fp_ctx_access(b, 0, kind, h, reg);
        return;
    }
    if (home_d(b, kind, reg)) {
        copy_result(b, kind, 8 + (int)reg, h); /* its home, now holding it alone */
        return;
    }
    i = vfp_alloc_slot(b, kind, reg);
    copy_result(b, kind, 8 + i, h);
    b->vfp_dirty_mask |= 1u << i;
}

int a64_vfp_cache_exact(a32_block_buf *b, int kind, const uint32_t *regs, int n, int wr) {
    if (b->vfp_pinned || b->open_branch_depth > 0) return 0;
    uint32_t todo[5], count = 0, frees = 0;
    for (int j = -1; j < n; j++) {
        if (j < 0 && wr < 0) continue;
        uint32_t r = j < 0 ? (uint32_t)wr : regs[j];
        /* a source read in place in its home needs no slot */
        int seen = a64_vfp_find_exact_slot(b, kind, r) >= 0 || (j >= 0 && (int)r != wr && home_lane0(b, kind, r) >= 0);
        for (uint32_t t = 0; t < count; t++) seen |= todo[t] == r;
        if (seen) continue;
        for (int i = 0; i < (int)SLOTS_USABLE; i++)
            if (slot_valid(b, i) && (smask(b->vfp_slot_kind[i], b->vfp_slot_reg[i]) & smask(kind, r))) return 0;
        if (count == 5) return 0;
        todo[count++] = r;
    }
    for (int i = (int)HOMES; i < (int)SLOTS_USABLE; i++) frees += !slot_valid(b, i);
    if (frees < count) return 0;
    for (uint32_t t = 0; t < count; t++) {
        int f = (int)HOMES;
        while (slot_valid(b, f)) f++;
        b->vfp_slot_kind[f] = (uint8_t)kind;
        b->vfp_slot_reg[f] = (uint8_t)todo[t];
        int source = 0;
        for (int j = 0; j < n; j++) source |= regs[j] == todo[t];
        if (!source) continue; /* the written register: its value comes from the operation */
        a32_vfp_record_preheader(b, kind, todo[t], 0);
        fp_ctx_access(b, 1, kind, 8 + f, todo[t]);
    }
    return 1;
}

int a64_vfp_src_lane(a32_block_buf *b, int kind, uint32_t reg, int h, uint32_t *lane) {
    *lane = 0;
    int i = a64_vfp_find_exact_slot(b, kind, reg);
    if (i < 0) i = pinned_container(b, kind, reg, lane);
    if (i < 0) {
        *lane = 0;
        vfp_ldr_ctx(b, kind, h, reg);
        return h;
    }
    a32_vfp_record_preheader(b, kind, reg, 0);
    return 8 + i;
}

int a64_vfp_dst_lane(a32_block_buf *b, int kind, uint32_t reg, uint32_t *lane) {
    *lane = 0;
    if (b->open_branch_depth > 0) return -1;
    int i = a64_vfp_find_exact_slot(b, kind, reg);
    if (i < 0) i = pinned_container(b, kind, reg, lane);
    if (i < 0) return -1;
    a32_vfp_record_preheader(b, kind, reg, 1);
    mark_dirty(b, i);
    return 8 + i;
}

int a64_vfp_src(a32_block_buf *b, int kind, uint32_t reg, int h) {
    vfp_ldr_ctx(b, kind, h, reg);
    return h;
}

/* The register an operation may read the source from: its slot when it is cached
 * exactly (nothing emitted), else scratch h loaded through the cache. */
int a64_vfp_src_reg(a32_block_buf *b, int kind, uint32_t reg, int h) {
    int i = a64_vfp_find_exact_slot(b, kind, reg);
    if (i >= 0) return 8 + i;
    if ((i = home_lane0(b, kind, reg)) >= 0) {
        a32_vfp_record_preheader(b, kind, reg, 0);
        return i;
    }
    vfp_ldr_ctx(b, kind, h, reg);
    return h;
}

/* The register an operation may write the destination to: its slot when it is cached
 * exactly outside a conditional region (the slot becomes dirty; nothing to commit), else
 * scratch h, which a64_vfp_dst_done then commits. */
int a64_vfp_dst_reg(a32_block_buf *b, int kind, uint32_t reg, int h) {
    if (b->open_branch_depth > 0) return h;
    int i = a64_vfp_find_exact_slot(b, kind, reg);
    return i >= 0 ? 8 + i : h;
}

/* A slot that the caller fills whole with (kind, reg) straight from memory (outside a
 * conditional region): overlapping slots are written back or dropped as a store would,
 * and the slot is dirty from then on. Returns the host register. */
int a64_vfp_claim_for_write(a32_block_buf *b, int kind, uint32_t reg) {
    int i = a64_vfp_find_exact_slot(b, kind, reg);
    if (b->vfp_pinned) {
        if (i < 0) return -1;
        mark_dirty(b, i);
        return 8 + i;
    }
    a32_vfp_record_preheader(b, kind, reg, 1);
    if (i < 0) {
        evict_overlapping(b, smask(kind, reg), 1);
        i = home_d(b, kind, reg) ? (int)reg : vfp_alloc_slot(b, kind, reg);
    }
    mark_dirty(b, i);
    return 8 + i;
}

void a64_vfp_dst_done(a32_block_buf *b, int kind, uint32_t reg, int h, int used) {
    if (used == h) {
        vfp_str_ctx(b, kind, h, reg);
        return;
    }
    a32_vfp_record_preheader(b, kind, reg, 1);
    mark_dirty(b, used - 8);
}

void a64_vfp_commit(a32_block_buf *b, int kind, uint32_t reg, int h) { vfp_str_ctx(b, kind, h, reg); }

void a64_vfp_cache_flush_mode(a32_block_buf *b, int invalidate) {
    if (!invalidate && !b->vfp_dirty_mask) return; /* nothing to store (integer code: the usual case) */
    int keep_dirty = b->vfp_pinned || b->open_branch_depth > 0;
    for (int i = 0; i < (int)SLOTS_USABLE; i++) {
        if (!slot_valid(b, i)) continue;
        if (b->vfp_dirty_mask & (1u << i)) {
            slot_store(b, i);
            if (!keep_dirty || invalidate) b->vfp_dirty_mask &= ~(1u << i);
        }
        if (invalidate) slot_free(b, i);
    }
}

void a64_vfp_cache_flush(a32_block_buf *b) { a64_vfp_cache_flush_mode(b, 0); }

/* Every exit: the context receives every dirty register. Code after a conditional exit
 * goes on with the slots as they are. */
void a64_vfp_emit_exit_flush(a32_block_buf *b) {
    a64_vfp_exit_fp_mode(b);
    a64_vfp_cache_flush_mode(b, 0);
    if (b->vfp_homes_out) homes_transfer(b, 1); /* the next block finds the homes in place */
}

void a64_exit_writeback(a32_block_buf *b) { a64_vfp_emit_exit_flush(b); }

/* ---- fault sites ------------------------------------------------------------------------------ */

/* The table after a block's code, read backwards from its last word:
 *   ... site records ... | record words | block words | A32_VFP_SITE_MAGIC | RET
 * A site record is one word (word index << 8 | entry count) and the entries, two 16-bit
 * ones per word: slot (bits 4:0), kind (6:5), guest register number (12:7). */
#define A32_VFP_SITE_MAGIC 0x0000A32Fu /* UDF #0xA32F: never emitted as code */
#define TRAILER_WORDS 4u

static void store_slots(a32_block_buf *b, uint32_t mask) {
    for (int i = 0; i < (int)SLOTS_USABLE; i++)
        if ((mask & (1u << i)) && slot_valid(b, i)) slot_store(b, i);
}

/* Entry of a site record that marks a range probe: a fault there is not the guest's fault
 * but the sign that the instruction must run on the interpreter (slot 31, kind 0). */
#define SITE_PROBE_ENTRY 31u
/* The record (at no word: its index is past any block) that marks a block whose pinned loop
 * keeps homes in the context: its entry (kind 0) names how many stay in place, in its
 * register field; a fault there finds the others in the context, not in their v8.. */
#define SITE_HOMES_OUT_AT 0xFFFFFu
#define SITE_HOMES_OUT_ENTRY 30u
/* Most words a record of all usable slots and the probe entry takes. */
#define SITE_WORDS_MAX (1u + (SLOTS_USABLE + 2u) / 2u)

/* The record of the word at index `at`: the slots of mask, then the probe entry. */
static void site_record(a32_block_buf *b, uint64_t at, uint32_t mask, int probe) {
    uint32_t n = (uint32_t)__builtin_popcount(mask) + (probe ? 1u : 0u);
    uint32_t *out = b->vfp_sites + b->vfp_site_words;
    out[0] = ((uint32_t)at << 8) | n;
    uint32_t k = 0;
    for (int i = 0; i <= (int)SLOTS_USABLE; i++) {
        uint32_t e;
        if (i < (int)SLOTS_USABLE) {
            if (!(mask & (1u << i))) continue;
            e = (uint32_t)i | ((uint32_t)b->vfp_slot_kind[i] << 5) | ((uint32_t)b->vfp_slot_reg[i] << 7);
        } else if (probe) {
            e = SITE_PROBE_ENTRY;
        } else {
            break;
        }
        if (k % 2u == 0) out[1 + k / 2u] = e;
        else out[1 + k / 2u] |= e << 16;
        k++;
    }
    b->vfp_site_words += 1u + (n + 1u) / 2u;
}

void a64_vfp_live_site(a32_block_buf *b, uint32_t mask) {
    if (b->vfp_flush_at_access) return; /* a64_vfp_access_begin stored them just before */
    if (!(mask & ((1u << SLOTS_USABLE) - 1u))) return;
    for (int i = 0; i < (int)SLOTS_USABLE; i++)
        if (!slot_valid(b, i)) mask &= ~(1u << i);
    mask &= (1u << SLOTS_USABLE) - 1u;
    if (!mask) return;
    uint32_t n = (uint32_t)__builtin_popcount(mask);
    uint32_t need = 1u + (n + 1u) / 2u;
    if (b->count >= 0xFFFFFu || b->vfp_site_words + need + TRAILER_WORDS > A32_VFP_SITE_WORDS) {
        store_slots(b, mask); /* no room to describe them: the context gets the values */
        return;
    }
    site_record(b, b->count, mask, 0);
}

int a64_vfp_probe_room(const a32_block_buf *b, uint32_t sites) {
    return b->count + 64u < 0xFFFFFu && b->vfp_site_words + sites * SITE_WORDS_MAX + TRAILER_WORDS <= A32_VFP_SITE_WORDS;
}

void a64_vfp_probe_site(a32_block_buf *b) {
    uint32_t mask = b->vfp_flush_at_access ? 0u : b->vfp_dirty_mask;
    for (int i = 0; i < (int)SLOTS_USABLE; i++)
        if (!slot_valid(b, i)) mask &= ~(1u << i);
    mask &= (1u << SLOTS_USABLE) - 1u;
    if (!a64_vfp_probe_room(b, 1)) {
        b->overflow = 1; /* callers check the room first */
        return;
    }
    site_record(b, b->count, mask, 1);
}

int a64_vfp_claim_pair_probed(a32_block_buf *b, int kind, uint32_t reg, int probe, int *h1, int *h2) {
    if (b->open_branch_depth != 0 || b->count + 2u >= 0xFFFFFu ||
        b->vfp_site_words + 2u * SITE_WORDS_MAX + TRAILER_WORDS > A32_VFP_SITE_WORDS)
        return 0;
    int pre1 = a64_vfp_find_exact_slot(b, kind, reg), pre2 = a64_vfp_find_exact_slot(b, kind, reg + 1u);
    if (b->vfp_pinned) {
        if (pre1 < 0 || pre2 < 0) return 0;
    } else {
        /* two free slots at hand, so that claiming the second never evicts the first */
        int free = 0;
        for (int i = (int)HOMES; i < (int)SLOTS_USABLE; i++) free += !slot_valid(b, i);
        if (free < (pre1 < 0) + (pre2 < 0) + 2) return 0;
    }
    uint32_t keep = 0;
    if (pre1 >= 0) keep |= b->vfp_dirty_mask & (1u << pre1);
    if (pre2 >= 0) keep |= b->vfp_dirty_mask & (1u << pre2);
    /* overlapping slots go to the context first: the load may fault before it replaces them */
    if (!b->vfp_pinned && pre1 < 0) evict_overlapping(b, smask(kind, reg), 0);
    if (!b->vfp_pinned && pre2 < 0) evict_overlapping(b, smask(kind, reg + 1u), 0);
    *h1 = a64_vfp_claim_for_write(b, kind, reg);
    *h2 = a64_vfp_claim_for_write(b, kind, reg + 1u);
    /* at the probe and at the load the two slots still hold what they held */
    uint32_t mask = b->vfp_flush_at_access ? 0u : b->vfp_dirty_mask;
    mask = (mask & ~((1u << (*h1 - 8)) | (1u << (*h2 - 8)))) | keep;
    for (int i = 0; i < (int)SLOTS_USABLE; i++)
        if (!slot_valid(b, i)) mask &= ~(1u << i);
    if (probe) site_record(b, b->count, mask, 1);
    if (mask) site_record(b, b->count + (probe ? 1u : 0u), mask, 0);
    return 1;
}

int a64_vfp_claim_for_load(a32_block_buf *b, int kind, uint32_t reg) {
    int pre = a64_vfp_find_exact_slot(b, kind, reg);
    uint32_t pre_dirty = pre >= 0 ? b->vfp_dirty_mask & (1u << pre) : 0;
    /* overlapping slots go to the context first: the load may fault before it replaces them */
    if (!b->vfp_pinned && pre < 0) evict_overlapping(b, smask(kind, reg), 0);
    int h = a64_vfp_claim_for_write(b, kind, reg);
    if (h < 0) return -1;
    /* the load has not happened when it faults: the slot still holds what it held */
    uint32_t bit = 1u << (h - 8);
    a64_vfp_live_site(b, (b->vfp_dirty_mask & ~bit) | (pre == h - 8 ? pre_dirty : 0));
    return h;
}

uint32_t a64_vfp_fault_writeback_words(const a32_block_buf *b) {
    uint32_t n = b->vfp_homes_out / 2u;
    for (int i = 0; i < (int)SLOTS_USABLE; i++)
        if ((b->vfp_dirty_mask & (1u << i)) && slot_valid(b, i)) n++;
    return n;
}

void a64_vfp_access_begin(a32_block_buf *b) {
    if (b->vfp_flush_at_access && b->vfp_dirty_mask) a64_vfp_cache_flush(b);
}

void a64_vfp_emit_fault_writeback(a32_block_buf *b) {
    a64_vfp_exit_fp_mode(b);
    store_slots(b, b->vfp_dirty_mask);
    if (b->vfp_homes_out) homes_transfer(b, 1); /* the trampoline's way out stores them */
}

void a64_vfp_append_fault_table(a32_block_buf *b) {
    if (b->vfp_site_words == 0 || b->overflow || !b->words) return;
    if (b->count == 0 || b->words[b->count - 1] != A64_RET) a64_emit_word(b, A64_RET);
    for (uint32_t i = 0; i < b->vfp_site_words; i++) a64_emit_word(b, b->vfp_sites[i]);
    a64_emit_word(b, b->vfp_site_words);
    a64_emit_word(b, (uint32_t)b->count + 3u);
    a64_emit_word(b, A32_VFP_SITE_MAGIC);
    a64_emit_word(b, A64_RET);
}

/* The record of word `at` in the fault table of the block around it (0 when none), and
 * how many homes that block keeps in place (the others are in the context there). */
static uint64_t find_site(const uint32_t *w, uint64_t n, uint64_t at, uint32_t *kept) {
    *kept = HOMES;
    /* the first trailer after the faulting word, within one block's reach */
    uint64_t t = at + 1;
    for (; t + 1 < n && t < at + A32_BLOCK_WORDS + 8u; t++)
        if (w[t] == A32_VFP_SITE_MAGIC && w[t + 1] == A64_RET) break;
    if (t + 1 >= n || w[t] != A32_VFP_SITE_MAGIC || t < 2) return 0;
    uint64_t words = w[t - 1], len = w[t - 2];
    if (words > t + 2 || len + 2 > t) return 0;
    uint64_t start = t + 2 - words, first = t - 2 - len;
    if (at < start || at >= first || first < start) return 0;
    uint32_t idx = (uint32_t)(at - start);
    uint64_t found = 0;
    for (uint64_t p = first; p < t - 2;) {
        uint32_t head = w[p], cnt = head & 0xFFu;
        uint64_t next = p + 1 + (cnt + 1u) / 2u;
        if (cnt == 0 || cnt > SLOTS_USABLE + 1u || next > t - 2) return 0;
        if ((head >> 8) == SITE_HOMES_OUT_AT && cnt == 1u && (w[p + 1] & 0x7Fu) == SITE_HOMES_OUT_ENTRY)
            *kept = (w[p + 1] >> 7) & 63u;
        else if ((head >> 8) == idx && !found) found = p;
        p = next;
    }
    return found;
}

int a32_jit_vfp_fault_writeback(a32_guest_ctx *ctx, uintptr_t host_pc, const uint8_t (*vregs)[16]) {
    const uint8_t *code = __atomic_load_n(&g_code_cache, __ATOMIC_ACQUIRE);
    if (!ctx || !code || host_pc < (uintptr_t)code || host_pc % 4u) return 0;
    uint64_t used = __atomic_load_n(&g_code_used, __ATOMIC_ACQUIRE);
    if (used > A32_CODE_CACHE_BYTES) used = A32_CODE_CACHE_BYTES;
    const uint32_t *w = (const uint32_t *)(const void *)code;
    uint64_t n = used / 4u, at = (host_pc - (uintptr_t)code) / 4u;
    if (at >= n) return 0;
    uint32_t kept;
    uint64_t p = find_site(w, n, at, &kept);
    /* the homes first (they hold D0.. wherever translated code runs, but those a loop put in
     * the context), then the slots the site describes */
    if (vregs)
        for (uint32_t i = 0; i < kept && i < HOMES; i++) memcpy(&ctx->vfp_d[i], vregs[8 + i], sizeof ctx->vfp_d[i]);
    if (!p) return 0;
    int probe = 0;
    uint32_t cnt = w[p] & 0xFFu;
    for (uint32_t k = 0; k < cnt; k++) {
        uint32_t e = (w[p + 1 + k / 2u] >> (16u * (k % 2u))) & 0xFFFFu;
        uint32_t slot = e & 31u, kind = (e >> 5) & 3u, reg = (e >> 7) & 63u;
        uint32_t size = 2u << kind, off = reg << (kind + 1);
        if (e == SITE_PROBE_ENTRY) probe = 1;
        if (!vregs || kind == 0 || slot >= SLOTS_USABLE || off + size > sizeof ctx->vfp_d) continue;
        memcpy((uint8_t *)ctx->vfp_d + off, vregs[8 + slot], size);
    }
    return probe;
}

/* ---- self-loop preheader ------------------------------------------------------------------- */

void a64_buf_start_self_loop(a32_block_buf *b, const uint8_t *kinds, const uint8_t *regs, uint32_t count,
                             uint32_t written, int switch_fpcr) {
    if (count > A32_PREHEADER_MAX) count = A32_PREHEADER_MAX;
    uint32_t need = 0;
    for (uint32_t j = 0; j < count; j++) need += !home_d(b, kinds[j], regs[j]);
    if (need > SLOTS_USABLE - HOMES && b->vfp_site_words + 2u + TRAILER_WORDS <= A32_VFP_SITE_WORDS) {
        /* more registers than the slots after the homes (a NEON loop over most Q
         * registers): the last homes, as many pairs as the loop needs as slots, go to the
         * context for the loop, and each way out of the block loads them again; the fault
         * table says how many stay */
        uint32_t kept = need >= SLOTS_USABLE ? 0u : (SLOTS_USABLE - need) & ~1u;
        b->vfp_homes_out = (uint8_t)(HOMES - kept);
        homes_transfer(b, 0);
        uint32_t *out = b->vfp_sites + b->vfp_site_words;
        out[0] = (SITE_HOMES_OUT_AT << 8) | 1u;
        out[1] = SITE_HOMES_OUT_ENTRY | (kept << 7);
        b->vfp_site_words += 2u;
    }
    /* D registers with homes need no pinning (their homes serve them); the others take the
     * slots after the homes */
    const uint32_t first = homes(b);
    uint8_t k2[A32_PREHEADER_MAX], r2[A32_PREHEADER_MAX];
    uint32_t n = 0, w2 = 0;
    for (uint32_t j = 0; j < count && n < SLOTS_USABLE - first; j++) {
        if (home_d(b, kinds[j], regs[j])) continue;
        k2[n] = kinds[j];
        r2[n] = regs[j];
        w2 |= ((written >> j) & 1u) << (first + n);
        n++;
    }
    b->vfp_pinned = (uint8_t)(count > 0);
    if (switch_fpcr) {
        /* NEON mode for the whole loop: AHP kept, DN and FZ set, round to nearest */
        a64_emit_ldr_imm_w(b, 16, 19, (uint32_t)A32_CTX_OFF_FPSCR);
        a64_emit_logical_imm_w(b, 0, 16, 16, 0x04000000u);
        a64_emit_logical_imm_w(b, 1, 16, 16, 0x03000000u);
        a64_emit_msr_fpcr(b, 16);
        if (b->ctx) b->ctx->fpcr_sw++;
        b->fpcr_neon_mode = 1;
        b->fpcr_switched_in_preheader = 1;
    }
    b->vfp_dirty_mask = w2;
    b->preheader_written_mask = b->vfp_dirty_mask;
    for (uint32_t j = 0; j < n; j++) {
        int i = (int)(first + j);
        b->vfp_slot_kind[i] = k2[j];
        b->vfp_slot_reg[i] = r2[j];
        fp_ctx_access(b, 1, k2[j], 8 + i, r2[j]);
    }
    b->loop_body_start = (uint32_t)b->count;
}

/* ---- the FPSCR mode check and guarded NEON f32 operations ------------------------------------- */

void a64_vfp_preheader_fpcr_check(a32_block_buf *b) {
    a64_emit_ldr_imm_w(b, 23, 19, (uint32_t)A32_CTX_OFF_FPSCR);
    a64_emit_logical_imm_w(b, 0, 23, 23, 0x07C00000u);
    a64_emit_cbz_w(b, 0, 23, 5);
    a64_emit_mov_pc32(b, 15, b->start_pc);
    a64_emit_movz_w(b, 16, A32_EXIT_UNDEFINED, 0); /* the dispatcher interprets instead */
    a64_emit_word(b, A64_RET);
    b->neon_f32_guard_ok = 1;
}

void a64_vfp_preheader_align_check(a32_block_buf *b, uint32_t mask) {
    int acc = -1;
    for (int r = 0; r < 15; r++) {
        if (!(mask & (1u << r))) continue;
        if (acc < 0) acc = r;
        else {
            a64_emit_orr_reg_w(b, 23, acc, r, 0, 0);
            acc = 23;
        }
    }
    if (acc < 0) return;
    a64_emit_logical_imm_w(b, 3, 31, acc, 3u); /* TST Wacc, #3 */
    a64_emit_b_cond(b, 0 /* EQ */, 5);
    a64_emit_mov_pc32(b, 15, b->start_pc);
    a64_emit_movz_w(b, 16, A32_EXIT_UNDEFINED, 0); /* the dispatcher interprets instead */
    a64_emit_word(b, A64_RET);
    b->vfp_aligned_fixed = mask;
    b->vfp_aligned = mask;
}

int a64_vfp_neon_f32_guard_usable(const a32_block_buf *b) {
    return b->neon_f32_guard_ok && !b->fpcr_neon_mode && b->open_branch_depth == 0;
}

/* V<t> = lanes of V<n> out of range and not zero (V4 scratch); V6, V7 hold the bounds. */
static void lanes_out_of_range(a32_block_buf *b, uint32_t q, int t, int n) {
    a64_emit_word(b, 0x0F215400u | q | ((uint32_t)n << 5) | (uint32_t)t);                         /* SHL Vt, Vn, #1 */
    a64_emit_word(b, 0x0EA09800u | q | ((uint32_t)t << 5) | 4u);                                  /* CMEQ V4, Vt, #0 */
    a64_emit_word(b, 0x2EA08400u | q | (6u << 16) | ((uint32_t)t << 5) | (uint32_t)t);            /* SUB Vt, Vt, V6 */
    a64_emit_word(b, 0x2EA03400u | q | (7u << 16) | ((uint32_t)t << 5) | (uint32_t)t);            /* CMHI Vt, Vt, V7 */
    a64_emit_word(b, 0x0E601C00u | q | (4u << 16) | ((uint32_t)t << 5) | (uint32_t)t);            /* BIC Vt, Vt, V4 */
}

void a64_vfp_emit_neon_f32_guarded(a32_block_buf *b, int q, uint32_t opcode, int vd, int vn, int vm) {
    uint32_t qb = q ? 0x40000000u : 0u;
    uint32_t op = opcode | qb | ((uint32_t)vm << 16) | ((uint32_t)vn << 5) | (uint32_t)vd;
    b->saw_neon_fp = 1;
    a64_emit_word(b, 0x0F026446u | qb); /* MOVI V6, #0x42, LSL #24: 2^-61 shifted left by one */
    a64_emit_word(b, 0x0F036747u | qb); /* MOVI V7, #0x7A, LSL #24: the width up to 2^61 */
    lanes_out_of_range(b, qb, 3, vn);
    if (vm != vn) {
        lanes_out_of_range(b, qb, 5, vm);
        a64_emit_word(b, 0x0EA01C00u | qb | (5u << 16) | (3u << 5) | 3u); /* ORR V3, V3, V5 */
    }
    if (q) a64_emit_word(b, 0x6EA3A463u); /* UMAXP V3.4S, V3.4S, V3.4S */
    a64_emit_word(b, 0x9E660075u);        /* FMOV X21, D3 */
    uint64_t to_slow = b->count;
    a64_emit_cbz_x(b, 1, 21, 0);
    a64_emit_word(b, op);
    uint64_t to_done = b->count;
    a64_emit_b(b, 0);
    uint64_t slow = b->count;
    a64_emit_movz_w(b, 17, 0x0300, 1); /* NEON mode with the mode bits known zero */
    a64_emit_msr_fpcr(b, 17);
    a64_emit_word(b, op);
    a64_emit_msr_fpcr(b, 31);
    if (b->stats) {
        a64_emit_mov_imm32(b, 17, (uint32_t)offsetof(a32_guest_ctx, fpcr_slow));
        a64_emit_add_reg_x(b, 17, 19, 17, 0, 0);
        a64_emit_ldr_imm_x(b, 23, 17, 0);
        a64_emit_add_imm_x(b, 23, 23, 1, 0);
        a64_emit_str_imm_x(b, 23, 17, 0);
    }
    if (!b->overflow && b->words) {
        b->words[to_slow] |= ((uint32_t)(slow - to_slow) & 0x7FFFFu) << 5;
        b->words[to_done] |= (uint32_t)(b->count - to_done) & 0x3FFFFFFu;
    }
}

