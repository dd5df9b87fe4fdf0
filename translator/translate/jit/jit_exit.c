/* Block exits: direct exits that the compile step links by patching their branch to the
 * target block's code (jit_link.c), the self-loop back edge (a plain branch, unlinked to
 * interrupt the loop), register-indirect exits through the return-address stack and the
 * indirect-branch cache, and the system-call, undefined and breakpoint exits.
 *
 * A direct exit is a branch (the link site) followed by its unlinked path: the guest pc in
 * w15 (MOVZ/MOVK), the reason in w16, the block's record into x27 from the literal before
 * the block's code, and a return past the trampoline's chain following, straight to its
 * way back to the dispatcher (which links the exit). The compile step finds the sites again
 * by that shape (a branch followed by MOVZ W15, MOVK W15, MOVZ W16). */
#include "a64_emit.h"
#include "jit_vfp.h"

/* LDR X27, <the block's record, 8 bytes before its first word>. */
void a64_emit_load_own_record(a32_block_buf *b) {
    int64_t disp = -2 - (int64_t)b->count;
    a64_emit_word(b, 0x58000000u | (((uint32_t)disp & 0x7FFFFu) << 5) | 27u);
}

/* The unlinked path of a direct exit to target. */
static void emit_unlinked_tail(a32_block_buf *b, uint32_t target, int pinned_writeback) {
    a64_emit_mov_pc32(b, 15, target);
    a64_emit_movz_w(b, 16, A32_EXIT_BRANCH, 0);
    if (pinned_writeback) a64_vfp_emit_fault_writeback(b);
    a64_emit_load_own_record(b);
    a64_emit_word(b, A64_ADD_X30_4);
    a64_emit_word(b, A64_RET);
}

static void emit_slow_direct(a32_block_buf *b, uint32_t target) { emit_unlinked_tail(b, target, 0); }

/* Patches a forward CBZ/CBNZ (19-bit) emitted at index to branch to the current word. */
static void land(a32_block_buf *b, uint64_t index) {
    if (b->overflow || !b->words || index >= b->count) return;
    b->words[index] |= ((uint32_t)(b->count - index) & 0x7FFFFu) << 5;
}

void emit_ras_push_inline(a32_block_buf *b) {
    a64_emit_load_own_record(b);
    a64_emit_word(b, 0xF9400000u | ((uint32_t)(A32_ENTRY_RET_REC / 8u) << 10) | (27u << 5) | 22u); /* LDR X22, [X27, #ret_rec] */
    a64_emit_cbz_x(b, 0, 22, 4);
    /* the top lives in w28 while translated code runs; its low byte addresses the entry,
     * so there is no wrap of its own (a32_ras_index) */
    a64_emit_add_uxtb_x(b, 21, 19, 28, 3);
    a64_emit_add_imm_w(b, 0, 28, 28, A32_RAS_TOP_STEP, 0);
    a64_emit_str_imm_x(b, 22, 21, (uint32_t)A32_CTX_OFF_RAS_REC);
}

/* The back edge of a self-loop: a branch to the loop's head that the dispatcher's
 * interruptions (signals, invalidation, resets) patch to the unlinked path after it. The
 * pinned registers and the NEON mode of a loop with a preheader stay in the host
 * registers; only the way out stores them. */
static void emit_self_loop(a32_block_buf *b) {
    b->self_loop = 1;
    int pinned_loop = b->loop_body_start && (b->vfp_pinned || b->fpcr_switched_in_preheader);
    if (!b->vfp_pinned && b->vfp_dirty_mask) a64_vfp_cache_flush(b);
    /* the loop head assumes the pinned slots dirty as the preheader made them, no more */
    if (pinned_loop && b->vfp_pinned && (b->vfp_dirty_mask & ~b->preheader_written_mask)) b->preheader_broken = 1;
    a64_vfp_branch_open(b);
    if (b->stats) a64_emit_add_imm_x(b, 24, 24, 1, 0);
    uint64_t site = b->count;
    a64_emit_b(b, 0);
    uint32_t save = b->fpcr_neon_mode;
    if (pinned_loop) {
        emit_unlinked_tail(b, b->start_pc, 1);
        b->fpcr_neon_mode = (uint8_t)save;
        /* the loop head's floating-point mode, then the head */
        uint64_t cont = b->count;
        a64_vfp_loop_fp_mode(b);
        if (b->count == cont) cont = b->loop_body_start;
        else a64_emit_b(b, (int32_t)b->loop_body_start - (int32_t)b->count);
        if (!b->overflow && b->words) b->words[site] = 0x14000000u | ((uint32_t)(cont - site) & 0x3FFFFFFu);
        return;
    }
    emit_unlinked_tail(b, b->start_pc, 0);
    if (!b->overflow && b->words)
        b->words[site] = 0x14000000u | ((uint32_t)((int64_t)b->loop_body_start - (int64_t)site) & 0x3FFFFFFu);
}

/* A conditional branch back to the block's start: a B.cond straight to the loop head. Its
 * interruption patches it to the way out, which comes with a plain back-edge stub after the
 * block's last exit (a64_emit_cond_loop_stub); when the process gets a second thread the
 * B.cond goes to that stub for good (B.cond is no instruction another thread may run while
 * it is patched). A loop whose preheader switched to NEON mode qualifies while its body is
 * still in that mode and has no scalar floating point (the head expects NEON mode; the way
 * out switches back). 0 when the form does not apply (nothing emitted). */
int a64_emit_cond_self_loop(a32_block_buf *b, uint32_t cond, uint32_t target) {
    int neon_loop = b->fpcr_switched_in_preheader && b->loop_body_start;
    if (!b->cond_edges_ok || b->cond_edge_pending || b->stats || target != b->start_pc || !b->start_pc ||
        b->call_flag || b->in_tail || b->open_branch_depth || cond >= 14u)
        return 0;
    if (neon_loop ? (!b->fpcr_neon_mode || b->saw_scalar_fp) : (b->fpcr_neon_mode || b->fpcr_switched_in_preheader))
        return 0;
    int pinned_loop = b->loop_body_start && (b->vfp_pinned || neon_loop);
    if (!b->vfp_pinned && b->vfp_dirty_mask) a64_vfp_cache_flush(b);
    if (pinned_loop && (b->vfp_dirty_mask & ~b->preheader_written_mask)) b->preheader_broken = 1;
    a64_vfp_branch_open(b);
    b->self_loop = 1;
    b->cond_edge_pending = 1;
    b->cond_edge_pinned = (uint8_t)pinned_loop;
    b->cond_edge_neon = (uint8_t)neon_loop;
    b->cond_edge_dirty = b->vfp_dirty_mask;
    b->cond_edge_at = b->count;
    a64_emit_b_cond(b, (int)cond, (int32_t)((int64_t)b->loop_body_start - (int64_t)b->count));
    return 1;
}

void a64_emit_cond_loop_stub(a32_block_buf *b) {
    if (!b->cond_edge_pending) return;
    b->cond_edge_pending = 0;
    uint32_t dirty = b->vfp_dirty_mask;
    uint8_t neon = b->fpcr_neon_mode;
    b->vfp_dirty_mask = b->cond_edge_dirty;
    b->fpcr_neon_mode = (uint8_t)(b->cond_edge_neon ? 1u : neon);
    b->cond_edge_stub = b->count;
    a64_emit_b(b, (int32_t)((int64_t)b->loop_body_start - (int64_t)b->count));
    emit_unlinked_tail(b, b->start_pc, b->cond_edge_pinned);
    b->vfp_dirty_mask = dirty;
    b->fpcr_neon_mode = neon;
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
    if (b->stats) a64_emit_add_imm_x(b, 24, 24, 1, 0); /* a chained transition, counted when linked */
    if (b->call_flag) {
        /* linked: the return-address stack push, then the branch to the callee; unlinked:
         * straight to the way out (the dispatcher pushes) */
        a64_emit_b(b, 2 + (int32_t)A32_RAS_PUSH_WORDS);
        emit_ras_push_inline(b);
    }
    a64_emit_b(b, 1);
    emit_slow_direct(b, target);
}

/* A direct exit that changes instruction set (BLX immediate; target's bit 0 = Thumb): linked
 * like any other, w26 taking the target's instruction set first. */
void a64_emit_exit_branch_imm(a32_block_buf *b, uint32_t target, int interworking) {
    if (!interworking) {
        a64_emit_exit_branch(b, target);
        return;
    }
    a64_exit_writeback(b);
    if (b->stats) a64_emit_add_imm_x(b, 24, 24, 1, 0);
    a64_emit_movz_w(b, 26, target & 1u, 0);
    if (b->call_flag) {
        a64_emit_b(b, 2 + (int32_t)A32_RAS_PUSH_WORDS);
        emit_ras_push_inline(b);
    }
    a64_emit_b(b, 1);
    a64_emit_mov_pc32(b, 15, target);
    a64_emit_movz_w(b, 16, A32_EXIT_INDIRECT, 0);
    a64_emit_load_own_record(b);
    a64_emit_word(b, A64_ADD_X30_4);
    a64_emit_word(b, A64_RET);
}

static void emit_hit_count(a32_block_buf *b, uint32_t counter_off) {
    if (!b->stats) return; /* counted only for the statistics */
    a64_emit_ldr_imm_x(b, 21, 19, (uint32_t)A32_CTX_OFF_BLOCKS_EXEC);
    a64_emit_add_imm_x(b, 21, 21, 1, 0);
    a64_emit_str_imm_x(b, 21, 19, (uint32_t)A32_CTX_OFF_BLOCKS_EXEC);
    a64_emit_ldr_imm_x(b, 21, 19, counter_off);
    a64_emit_add_imm_x(b, 21, 21, 1, 0);
    a64_emit_str_imm_x(b, 21, 19, counter_off);
}

static uint64_t g_exits_predicted;

uint64_t a32_jit_exits_predicted(void) { return __atomic_load_n(&g_exits_predicted, __ATOMIC_RELAXED); }

void a64_emit_exit_branch_reg(a32_block_buf *b, int reg, int interworking) {
    if (b->pending_call) {
        b->call_flag = 1;
        b->pending_call = 0;
    }
    int call = b->call_flag != 0;
    uint64_t to_slow[8];
    int n_slow = 0;
    /* the target stays in its guest register: w15 (which no block reads on entry) takes it
     * only on the way out to the dispatcher, or first for a call (whose link register write
     * may come before the branch) and for sources other than w0-w14. */
    int src = reg;
    if (reg > 14) {
        if (reg != 15) a64_emit_mov_w(b, 15, reg);
        src = 15;
    }
    int ras = !call && (reg == 14 || b->ret_pop);
    if (call && src != 15) { /* (the call's own link register write may follow) */
        a64_emit_mov_w(b, 15, src);
        src = 15;
    }
    if (b->exit_predict && !call && interworking && !b->inline_ret_key && !b->vfp_dirty_mask && !b->vfp_pinned &&
        !b->open_branch_depth && (b->exit_predicted & 3u) != 2u) {
        /* the likely target first: a compare guarding a direct exit (linked as any other) */
        uint32_t t = b->exit_predicted;
        (void)__atomic_add_fetch(&g_exits_predicted, 1u, __ATOMIC_RELAXED);
        a64_emit_const32(b, 16, t);
        a64_emit_sub_reg_w(b, 1, 31, src, 16, 0, 0); /* CMP Wtarget, W16 */
        uint64_t miss = b->count;
        a64_emit_b_cond(b, 1 /* NE */, 0);
        a64_emit_exit_branch_imm(b, t, 1);
        if (!b->overflow && b->words)
            b->words[miss] = (b->words[miss] & ~(0x7FFFFu << 5)) | (((uint32_t)(b->count - miss) & 0x7FFFFu) << 5);
    }
    b->exit_predict = 0;
    a64_exit_writeback(b);
    /* no poll of pending signals: their post empties this thread's IBTC and RAS */
    if (b->inline_ret_key) {
        /* the return the block goes on past: to its own code when the target is that key */
        a64_emit_mov_imm32(b, 17, b->inline_ret_key);
        a64_emit_eor_reg_w(b, 17, 17, src, 0, 0);
        b->inline_ret_word = b->count;
        b->inline_ret_set = 1;
        a64_emit_cbz_w(b, 0, 17, 0);
    }
    /* the key: pc | epoch << 32, with the epoch the code runs under (w29; a stale one finds
     * nothing: records move to a new epoch, or to 0, before their code goes) */
    if (interworking) {
        /* bit 0 of the target selects the instruction set: it is the key's; a hit takes it
         * into w26 (an ARM target with bit 1 set finds nothing and leaves) */
        a64_emit_orr_reg_x(b, 16, src, 29, 0, 32);
    } else {
        if (b->thumb) a64_emit_logical_imm_w(b, 1, 16, src, 1);
        else a64_emit_logical_imm_w(b, 0, 16, src, 0xFFFFFFFCu);
        a64_emit_orr_reg_x(b, 16, 16, 29, 0, 32);
    }
    uint64_t to_ibtc[3];
    int n_ibtc = 0;
    if (ras) {
        /* pop (the top in w28), hit or not: a miss means the stack no longer matches the
         * guest's calls, and the entry is of no further use */
        a64_emit_sub_imm_w(b, 0, 28, 28, A32_RAS_TOP_STEP, 0);
        a64_emit_add_uxtb_x(b, 22, 19, 28, 3);
        a64_emit_ldr_imm_x(b, 23, 22, (uint32_t)A32_CTX_OFF_RAS_REC);
        to_ibtc[n_ibtc++] = b->count;
        a64_emit_cbz_x(b, 0, 23, 0);
        a64_emit_ldp_x(b, 21, 22, 23, 0);
        a64_emit_eor_reg_x(b, 21, 21, 16, 0, 0);
        to_ibtc[n_ibtc++] = b->count;
        a64_emit_cbz_x(b, 1, 21, 0);
        /* a record another thread is clearing may still show its key with its code gone */
        to_ibtc[n_ibtc++] = b->count;
        a64_emit_cbz_x(b, 0, 22, 0);
        emit_hit_count(b, (uint32_t)A32_CTX_OFF_RAS_HITS);
        if (interworking) a64_emit_logical_imm_w(b, 0, 26, src, 1);
        a64_emit_br(b, 22);
    }
    if (n_ibtc) {
        /* a miss leaves the top as it was (the trampoline looks at the same entry again
         * under the current epoch) */
        for (int i = 0; i < n_ibtc; i++) land(b, to_ibtc[i]);
        a64_emit_add_imm_w(b, 0, 28, 28, A32_RAS_TOP_STEP, 0);
    }
    a64_emit_ubfx_w(b, 17, 16, 1, 10);
    a64_emit_add_reg_x(b, 22, 19, 17, 0, 5);
    a64_emit_ldr_imm_x(b, 23, 22, (uint32_t)A32_CTX_OFF_IBTC_REC);
    to_slow[n_slow++] = b->count;
    a64_emit_cbz_x(b, 0, 23, 0);
    a64_emit_ldp_x(b, 21, 17, 23, 0);
    a64_emit_eor_reg_x(b, 21, 21, 16, 0, 0);
    to_slow[n_slow++] = b->count;
    a64_emit_cbz_x(b, 1, 21, 0);
    to_slow[n_slow++] = b->count; /* the same for the IBTC's record */
    a64_emit_cbz_x(b, 0, 17, 0);
    if (call) emit_ras_push_inline(b); /* leaves x17, the target's code */
    emit_hit_count(b, (uint32_t)A32_CTX_OFF_IBTC_HITS);
    if (interworking) a64_emit_logical_imm_w(b, 0, 26, src, 1);
    a64_emit_br(b, 17);
    for (int i = 0; i < n_slow; i++) land(b, to_slow[i]);
    if (src != 15) a64_emit_mov_w(b, 15, src); /* the way out takes the target in w15 */
    a64_emit_movz_w(b, 16, interworking ? A32_EXIT_INDIRECT : A32_EXIT_BRANCH, 0);
    a64_emit_load_own_record(b);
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
