/* Block exits: chained direct exits through the block's exit records, the self-loop
 * back edge, register-indirect exits through the return-address stack and the
 * indirect-branch cache, and the system-call, undefined and breakpoint exits. Word
 * counts are fixed: the compile step finds direct exits again by scanning for the
 * exit-record load and reading the target pc 10 (18 with a RAS push) words later. */
#include "a64_emit.h"
#include "jit_vfp.h"

static void emit_slow_direct(a32_block_buf *b, uint32_t target) {
    a64_emit_mov_pc32(b, 15, target);
    a64_emit_movz_w(b, 16, A32_EXIT_BRANCH, 0);
    a64_emit_word(b, A64_RET);
}

static void emit_pending_check(a32_block_buf *b, int32_t skip) {
    a64_emit_ldp_x(b, 17, 23, 19, (int32_t)A32_CTX_OFF_PENDING);
    a64_emit_orr_reg_x(b, 17, 17, 23, 0, 0);
    a64_emit_cbz_x(b, 1, 17, skip);
}

/* The checks of a self-loop's back edge: pending signals and slow-path flags of this
 * thread, and the block's own record, whose epoch word a reset or an invalidation of the
 * block clears (a reset before it waits for the execution leases). The two branches to
 * the way out are left for the caller to patch (the last two words). A back edge runs
 * them once every A32_LOOP_CHECK_EVERY iterations, counted down in w29: the trampoline
 * sets it to that count and every back edge keeps it between 1 and the count, so a loop
 * entered at any point checks within that many iterations. */
static void emit_back_edge_checks(a32_block_buf *b) {
    a64_emit_ldp_x(b, 17, 23, 19, (int32_t)A32_CTX_OFF_PENDING);
    a64_emit_ldr_imm_w(b, 21, 27, (uint32_t)offsetof(a32_block_entry, epoch));
    a64_emit_orr_reg_x(b, 17, 17, 23, 0, 0);
    a64_emit_cbz_x(b, 1, 17, 0);
    a64_emit_cbz_w(b, 0, 21, 0);
}

/* Patches a CBZ/CBNZ (19-bit) emitted at index to branch to the word at target. */
static void land_at(a32_block_buf *b, uint64_t index, uint64_t target) {
    if (b->overflow || !b->words || index >= b->count) return;
    b->words[index] |= ((uint32_t)(target - index) & 0x7FFFFu) << 5;
}

/* Patches a forward CBZ/CBNZ emitted at index to branch to the current word. */
static void land(a32_block_buf *b, uint64_t index) { land_at(b, index, b->count); }

/* SUB W29, W29, #1 and a CBNZ on it for the caller to patch (returned). */
static uint64_t emit_countdown(a32_block_buf *b) {
    a64_emit_sub_imm_w(b, 0, 29, 29, 1, 0);
    uint64_t at = b->count;
    a64_emit_cbz_w(b, 1, 29, 0);
    return at;
}

void emit_ras_push_inline(a32_block_buf *b) {
    a64_emit_ldr_imm_x(b, 22, 27, (uint32_t)A32_ENTRY_RET_REC);
    a64_emit_cbz_x(b, 0, 22, 7);
    a64_emit_ldr_imm_w(b, 21, 19, (uint32_t)A32_CTX_OFF_RAS_TOP);
    a64_emit_add_imm_w(b, 0, 16, 21, 1, 0);
    a64_emit_logical_imm_w(b, 0, 16, 16, 0x3F);
    a64_emit_str_imm_w(b, 16, 19, (uint32_t)A32_CTX_OFF_RAS_TOP);
    a64_emit_add_reg_x(b, 21, 19, 21, 0, 5);
    a64_emit_str_imm_x(b, 22, 21, (uint32_t)A32_CTX_OFF_RAS_REC);
}

/* The back edge of a loop with a preheader: the pinned registers and the NEON mode stay
 * in the host registers; only the way out to the dispatcher stores them. */
static void emit_preheader_loop(a32_block_buf *b) {
    if (!b->vfp_pinned && b->vfp_dirty_mask) a64_vfp_cache_flush(b);
    /* the loop head assumes the pinned slots dirty as the preheader made them, no more */
    if (b->vfp_pinned && (b->vfp_dirty_mask & ~b->preheader_written_mask)) b->preheader_broken = 1;
    a64_vfp_branch_open(b);
    if (b->stats) a64_emit_add_imm_x(b, 24, 24, 1, 0);
    uint64_t counted = emit_countdown(b);
    a64_emit_movz_w(b, 29, A32_LOOP_CHECK_EVERY, 0);
    emit_back_edge_checks(b);
    uint64_t pending = b->count - 2, stale = b->count - 1;
    uint64_t resume = b->count;
    uint32_t save = b->fpcr_neon_mode;
    a64_vfp_loop_fp_mode(b);
    /* with no mode switch to make, the countdown branches to the body itself */
    land_at(b, counted, b->count == resume ? b->loop_body_start : resume);
    a64_emit_b(b, (int32_t)b->loop_body_start - (int32_t)b->count);
    b->fpcr_neon_mode = (uint8_t)save;
    land(b, pending);
    land(b, stale);
    a64_vfp_emit_fault_writeback(b);
    emit_slow_direct(b, b->start_pc);
}

static void emit_self_loop(a32_block_buf *b) {
    b->self_loop = 1;
    if (b->loop_body_start && (b->vfp_pinned || b->fpcr_switched_in_preheader)) {
        emit_preheader_loop(b);
        return;
    }
    if (!b->vfp_pinned && b->vfp_dirty_mask) a64_vfp_cache_flush(b);
    a64_vfp_branch_open(b);
    if (b->stats) a64_emit_add_imm_x(b, 24, 24, 1, 0);
    a64_emit_sub_imm_w(b, 0, 29, 29, 1, 0);
    a64_emit_cbz_w(b, 1, 29, (int32_t)b->loop_body_start - (int32_t)b->count);
    a64_emit_movz_w(b, 29, A32_LOOP_CHECK_EVERY, 0);
    emit_back_edge_checks(b);
    uint64_t pending = b->count - 2, stale = b->count - 1;
    a64_emit_b(b, (int32_t)b->loop_body_start - (int32_t)b->count);
    land(b, pending);
    land(b, stale);
    emit_slow_direct(b, b->start_pc);
}

void a64_emit_exit_branch(a32_block_buf *b, uint32_t target) {
    if (target == b->start_pc && b->start_pc != 0 && !b->call_flag && !b->in_tail) {
        emit_self_loop(b);
        return;
    }
    a64_exit_writeback(b);
    int slot = -1;
    for (uint32_t i = 0; i < b->succ_count; i++)
        if (b->succ[i] == target) slot = (int)i;
    if (slot < 0 && b->succ_count < A32_MAX_EXITS) {
        slot = (int)b->succ_count;
        b->succ[b->succ_count++] = target;
    }
    if (slot < 0) {
        emit_slow_direct(b, target);
        return;
    }
    int push = b->call_flag != 0;
    int extra = push ? 8 : 0;
    uint32_t p = b->cur_pc;
    /* past the first range an exit to a higher address may still close a loop */
    if (p == 0 || (target & ~1u) <= p || b->in_tail) emit_pending_check(b, 11 + extra);
    a64_emit_ldr_imm_x(b, 23, 27, (uint32_t)(A32_ENTRY_EXIT_RECS + 8u * (uint32_t)slot));
    a64_emit_cbz_x(b, 0, 23, 9 + extra);
    a64_emit_word(b, 0xB9400395u); /* LDR W21, [X28] */
    a64_emit_cbz_w(b, 0, 21, 7 + extra);
    a64_emit_ldp_x(b, 22, 17, 23, 0);
    a64_emit_eor_reg_x(b, 21, 21, 22, 1, 32);
    a64_emit_cbz_x(b, 1, 21, 4 + extra);
    if (push) emit_ras_push_inline(b);
    a64_emit_mov_x(b, 27, 23);
    a64_emit_add_imm_x(b, 24, 24, 1, 0);
    a64_emit_br(b, 17);
    emit_slow_direct(b, target);
}

void a64_emit_exit_branch_imm(a32_block_buf *b, uint32_t target, int interworking) {
    if (!interworking) {
        a64_emit_exit_branch(b, target);
        return;
    }
    a64_emit_mov_pc32(b, 15, target);
    a64_emit_movz_w(b, 16, A32_EXIT_INDIRECT, 0);
    a64_exit_writeback(b);
    a64_emit_word(b, A64_RET);
}

static void emit_hit_count(a32_block_buf *b, uint32_t counter_off) {
    if (!b->stats) {
        a64_emit_add_imm_x(b, 24, 24, 1, 0);
        return;
    }
    a64_emit_ldr_imm_x(b, 21, 19, (uint32_t)A32_CTX_OFF_BLOCKS_EXEC);
    a64_emit_add_imm_x(b, 21, 21, 1, 0);
    a64_emit_str_imm_x(b, 21, 19, (uint32_t)A32_CTX_OFF_BLOCKS_EXEC);
    a64_emit_ldr_imm_x(b, 21, 19, counter_off);
    a64_emit_add_imm_x(b, 21, 21, 1, 0);
    a64_emit_str_imm_x(b, 21, 19, counter_off);
}

void a64_emit_exit_branch_reg(a32_block_buf *b, int reg, int interworking) {
    if (b->pending_call) {
        b->call_flag = 1;
        b->pending_call = 0;
    }
    int call = b->call_flag != 0;
    uint64_t to_slow[8];
    int n_slow = 0;
    if (reg != 15) a64_emit_mov_w(b, 15, reg);
    a64_exit_writeback(b);
    a64_emit_ldp_x(b, 17, 23, 19, (int32_t)A32_CTX_OFF_PENDING);
    a64_emit_orr_reg_x(b, 17, 17, 23, 0, 0);
    to_slow[n_slow++] = b->count;
    a64_emit_cbz_x(b, 1, 17, 0);
    if (b->inline_ret_key) {
        /* the return the block goes on past: to its own code when the target is that key */
        a64_emit_mov_imm32(b, 17, b->inline_ret_key);
        a64_emit_eor_reg_w(b, 17, 17, 15, 0, 0);
        b->inline_ret_word = b->count;
        b->inline_ret_set = 1;
        a64_emit_cbz_w(b, 0, 17, 0);
    }
    if (interworking) {
        a64_emit_logical_imm_w(b, 0, 17, 15, 1);
        a64_emit_eor_reg_w(b, 17, 17, 26, 0, 0);
        to_slow[n_slow++] = b->count;
        a64_emit_cbz_w(b, 1, 17, 0);
    }
    a64_emit_word(b, 0xB9400395u); /* LDR W21, [X28] */
    to_slow[n_slow++] = b->count;
    a64_emit_cbz_w(b, 0, 21, 0);
    if (b->thumb) a64_emit_logical_imm_w(b, 1, 16, 15, 1);
    else a64_emit_logical_imm_w(b, 0, 16, 15, 0xFFFFFFFCu);
    a64_emit_orr_reg_x(b, 16, 16, 21, 0, 32);
    uint64_t to_ibtc[2];
    int n_ibtc = 0;
    if (!call && (reg == 14 || b->ret_pop)) {
        a64_emit_ldr_imm_w(b, 17, 19, (uint32_t)A32_CTX_OFF_RAS_TOP);
        a64_emit_sub_imm_w(b, 0, 17, 17, 1, 0);
        a64_emit_logical_imm_w(b, 0, 17, 17, 0x3F);
        a64_emit_add_reg_x(b, 22, 19, 17, 0, 5);
        a64_emit_ldr_imm_x(b, 23, 22, (uint32_t)A32_CTX_OFF_RAS_REC);
        to_ibtc[n_ibtc++] = b->count;
        a64_emit_cbz_x(b, 0, 23, 0);
        a64_emit_ldp_x(b, 21, 22, 23, 0);
        a64_emit_eor_reg_x(b, 21, 21, 16, 0, 0);
        to_ibtc[n_ibtc++] = b->count;
        a64_emit_cbz_x(b, 1, 21, 0);
        a64_emit_str_imm_w(b, 17, 19, (uint32_t)A32_CTX_OFF_RAS_TOP);
        a64_emit_mov_x(b, 27, 23);
        emit_hit_count(b, (uint32_t)A32_CTX_OFF_RAS_HITS);
        a64_emit_br(b, 22);
    }
    for (int i = 0; i < n_ibtc; i++) land(b, to_ibtc[i]);
    a64_emit_ubfx_w(b, 17, 16, 1, 10);
    a64_emit_add_reg_x(b, 22, 19, 17, 0, 5);
    a64_emit_ldr_imm_x(b, 23, 22, (uint32_t)A32_CTX_OFF_IBTC_REC);
    to_slow[n_slow++] = b->count;
    a64_emit_cbz_x(b, 0, 23, 0);
    a64_emit_ldp_x(b, 21, 17, 23, 0);
    a64_emit_eor_reg_x(b, 21, 21, 16, 0, 0);
    to_slow[n_slow++] = b->count;
    a64_emit_cbz_x(b, 1, 21, 0);
    if (call) emit_ras_push_inline(b);
    a64_emit_mov_x(b, 27, 23);
    emit_hit_count(b, (uint32_t)A32_CTX_OFF_IBTC_HITS);
    a64_emit_br(b, 17);
    for (int i = 0; i < n_slow; i++) land(b, to_slow[i]);
    a64_emit_movz_w(b, 16, interworking ? A32_EXIT_INDIRECT : A32_EXIT_BRANCH, 0);
    a64_emit_word(b, A64_RET);
}

void a64_emit_exit_svc(a32_block_buf *b, uint32_t next_pc, uint32_t imm) {
    a64_emit_mov_imm32(b, 15, imm);
    a64_emit_str_imm_w(b, 15, 19, (uint32_t)A32_CTX_OFF_SVC_IMM);
    a64_emit_mov_pc32(b, 15, next_pc);
    a64_emit_movz_w(b, 16, A32_EXIT_SVC, 0);
    a64_exit_writeback(b);
    a64_emit_word(b, A64_RET);
}

void a64_emit_exit_undef(a32_block_buf *b, uint32_t pc) {
    a64_emit_mov_pc32(b, 15, pc);
    a64_emit_movz_w(b, 16, A32_EXIT_UNDEFINED, 0);
    a64_exit_writeback(b);
    a64_emit_word(b, A64_RET);
}

void a64_emit_exit_bkpt(a32_block_buf *b, uint32_t pc) {
    a64_emit_mov_pc32(b, 15, pc);
    a64_emit_str_imm_w(b, 15, 19, (uint32_t)A32_CTX_OFF_PC);
    a64_emit_movz_w(b, 16, A32_EXIT_BKPT, 0);
    a64_exit_writeback(b);
    a64_emit_word(b, A64_RET);
}

void a64_emit_ret(a32_block_buf *b) {
    a64_exit_writeback(b);
    a64_emit_word(b, A64_RET);
}
