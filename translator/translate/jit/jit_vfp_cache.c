/* The VFP register cache of translated code: within one block, guest S, D and Q
 * registers stay in host v8-v29 (slot i is v(8+i)) so that a run of floating-point
 * instructions does not go through the context for every operand. Dirty slots are
 * written back before anything that can fault, call out or leave the block.
 *
 * Invariant: the registers cached in valid slots never overlap (a D register is held
 * whole, as part of a Q register or as its S halves, never two ways at once). Inside a
 * conditional region (open forward branches) no slot is claimed or made dirty, so on
 * both paths out of the region every valid slot holds its register's value. */
#include "jit_vfp.h"

#define SLOTS_USABLE 22u

static uint32_t ctx_off(int kind, uint32_t reg) {
    return (uint32_t)A32_CTX_OFF_D0 + (reg << (kind + 1));
}

/* The S-register bits a register covers (D16-D31 have S numbers 32-63 here). */
static uint64_t smask(int kind, uint32_t reg) {
    if (kind == 1) return 1ull << reg;
    if (kind == 2) return 3ull << (2u * reg);
    return 15ull << (4u * reg);
}

static void fp_ctx_access(a32_block_buf *b, int load, int kind, int h, uint32_t reg) {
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

/* INS Vd.<S|D>[lane], Vn.<S|D>[0]: a narrower register into its lane of a wider slot. */
static void ins_lane(a32_block_buf *b, int kind, uint32_t lane, int dst, int src) {
    uint32_t imm5 = kind == 1 ? ((lane << 3) | 4u) : ((lane << 4) | 8u);
    a64_emit_word(b, 0x6E000400u | (imm5 << 16) | ((uint32_t)src << 5) | (uint32_t)dst);
}

static int slot_valid(const a32_block_buf *b, int i) { return b->vfp_slot_kind[i] != 0; }

static void slot_store(a32_block_buf *b, int i) {
    fp_ctx_access(b, 0, b->vfp_slot_kind[i], 8 + i, b->vfp_slot_reg[i]);
}

static void slot_free(a32_block_buf *b, int i) {
    b->vfp_slot_kind[i] = 0;
    b->vfp_dirty_mask &= ~(1u << i);
}

int a64_vfp_find_exact_slot(const a32_block_buf *b, int kind, uint32_t reg) {
    for (int i = 0; i < (int)SLOTS_USABLE; i++)
        if (b->vfp_slot_kind[i] == kind && b->vfp_slot_reg[i] == reg) return i;
    return -1;
}

static int vfp_alloc_slot(a32_block_buf *b, int kind, uint32_t reg) {
    int got = -1;
    for (int i = 0; i < (int)SLOTS_USABLE && got < 0; i++)
        if (!slot_valid(b, i)) got = i;
    if (got < 0) {
        for (uint32_t k = 0; k < SLOTS_USABLE && got < 0; k++) {
            int i = (int)((b->vfp_evict_cursor + k) % SLOTS_USABLE);
            if (!(b->vfp_dirty_mask & (1u << i))) got = i;
        }
        if (got < 0) {
            got = b->vfp_evict_cursor % SLOTS_USABLE;
            slot_store(b, got);
        }
        b->vfp_evict_cursor = (uint8_t)((got + 1) % (int)SLOTS_USABLE);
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

void vfp_ldr_ctx(a32_block_buf *b, int kind, int h, uint32_t reg) {
    int i = a64_vfp_find_exact_slot(b, kind, reg);
    if (i >= 0) {
        copy(b, kind, h, 8 + i);
        return;
    }
    evict_overlapping(b, smask(kind, reg), 0);
    fp_ctx_access(b, 1, kind, h, reg);
    if (b->open_branch_depth > 0) return;
    i = vfp_alloc_slot(b, kind, reg);
    copy(b, kind, 8 + i, h);
}

void vfp_str_ctx(a32_block_buf *b, int kind, int h, uint32_t reg) {
    int cond = b->open_branch_depth > 0;
    int i = a64_vfp_find_exact_slot(b, kind, reg);
    if (i >= 0) {
        if (!cond) {
            copy(b, kind, 8 + i, h);
            b->vfp_dirty_mask |= 1u << i;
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
    i = vfp_alloc_slot(b, kind, reg);
    copy(b, kind, 8 + i, h);
    b->vfp_dirty_mask |= 1u << i;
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
    if (i < 0) {
        evict_overlapping(b, smask(kind, reg), 1);
        i = vfp_alloc_slot(b, kind, reg);
    }
    b->vfp_dirty_mask |= 1u << i;
    return 8 + i;
}

void a64_vfp_dst_done(a32_block_buf *b, int kind, uint32_t reg, int h, int used) {
    if (used == h) {
        vfp_str_ctx(b, kind, h, reg);
        return;
    }
    b->vfp_dirty_mask |= 1u << (used - 8);
}

void a64_vfp_commit(a32_block_buf *b, int kind, uint32_t reg, int h) { vfp_str_ctx(b, kind, h, reg); }

void a64_vfp_cache_flush_mode(a32_block_buf *b, int invalidate) {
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
}

void a64_exit_writeback(a32_block_buf *b) { a64_vfp_emit_exit_flush(b); }
