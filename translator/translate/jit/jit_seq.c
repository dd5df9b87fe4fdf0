/* Multi-instruction sequences shared by the instruction-set translators: long
 * multiplies, status-register moves, CP15 accesses, multiple loads and stores,
 * extend-and-add, saturation and the halfword multiplies. */
#include "a64_emit.h"

/* UMULL, UMLAL, SMULL, SMLAL: 64-bit product in X15, then the register pair. */
void a64_emit_mull(a32_block_buf *b, int sign, int acc, int setflags, int lo, int hi, int n, int m) {
    int xa = 31;
    if (acc) {
        a64_emit_orr_reg_w(b, 16, 31, lo, 0, 0);
        a64_emit_bfi_x(b, 16, hi, 32, 32);
        xa = 16;
    }
    if (sign) a64_emit_smaddl_x(b, 15, n, m, xa);
    else a64_emit_umaddl_x(b, 15, n, m, xa);
    a64_emit_mov_w(b, lo, 15);
    a64_emit_ubfm_x(b, hi, 15, 32, 63);
    if (setflags) a64_emit_update_nz64_keep_cv(b, 15);
}

void a64_emit_umaal(a32_block_buf *b, int lo, int hi, int n, int m) {
    a64_emit_orr_reg_w(b, 16, 31, lo, 0, 0);
    a64_emit_umaddl_x(b, 15, n, m, 16);
    a64_emit_word(b, 0x8B204000u | ((uint32_t)hi << 16) | (15u << 5) | 15u); /* ADD X15, X15, Whi, UXTW */
    a64_emit_mov_w(b, lo, 15);
    a64_emit_ubfm_x(b, hi, 15, 32, 63);
}

/* MRS Rd, CPSR: Q and GE of the context word, the live host NZCV and the User mode
 * field; the execution-state bits read as zero. */
void a64_emit_mrs_cpsr(a32_block_buf *b, int rd) {
    a64_emit_ldr_imm_w(b, rd, 19, (uint32_t)A32_CTX_OFF_CPSR);
    a64_emit_mrs_nzcv(b, 21);
    a64_emit_logical_any_w(b, 0, rd, rd, A32_MRS_KEPT_BITS & 0x0FFFFFFFu, 22);
    a64_emit_orr_reg_w(b, rd, rd, 21, 0, 0);
    a64_emit_logical_imm_w(b, 1, rd, rd, A32_MRS_USER_MODE);
}

/* MSR CPSR_<fields>, Rn in user mode: f writes N Z C V (host flags) and Q, s writes
 * GE[3:0]; the other fields are ignored. */
void a64_emit_msr_cpsr_reg(a32_block_buf *b, int rn, uint32_t mask) {
    uint32_t m = ((mask & 8u) ? 0xF8000000u : 0u) | ((mask & 4u) ? 0x000F0000u : 0u);
    if (!m) return;
    if (mask & 8u) {
        a64_emit_logical_imm_w(b, 0, 21, rn, 0xF0000000u);
        a64_emit_msr_nzcv(b, 21);
    }
    a64_emit_ldr_imm_w(b, 21, 19, (uint32_t)A32_CTX_OFF_CPSR);
    a64_emit_logical_any_w(b, 0, 21, 21, ~m, 22);
    a64_emit_logical_any_w(b, 0, 22, rn, m, 23);
    a64_emit_orr_reg_w(b, 21, 21, 22, 0, 0);
    a64_emit_str_imm_w(b, 21, 19, (uint32_t)A32_CTX_OFF_CPSR);
}

/* MRC/MCR/MRRC p15 that user code makes: the thread registers, the c7 barriers and the
 * generic timer's frequency and virtual count. */
int a64_emit_cp15(a32_block_buf *b, uint32_t insn) {
    if ((insn & 0x0FF00FFFu) == 0x0C500F1Eu) { /* MRRC p15, 1, Rt, Rt2, c14: CNTVCT */
        uint32_t lo = (insn >> 12) & 0xFu, hi = (insn >> 16) & 0xFu;
        if (lo == 15 || hi == 15 || lo == hi) return 0;
        a64_emit_word(b, 0xD53BE040u | 16u); /* MRS X16, CNTVCT_EL0 */
        a64_emit_mov_w(b, (int)lo, 16);
        a64_emit_lsr_imm_x(b, 17, 16, 32);
        a64_emit_mov_w(b, (int)hi, 17);
        return 1;
    }
    if ((insn & 0x0F000010u) != 0x0E000010u || ((insn >> 8) & 0xFu) != 15u) return 0;
    uint32_t key = insn & 0x00EF00EFu, rt = (insn >> 12) & 0xFu, load = (insn >> 20) & 1u;
    if (key == 0x000D0040u && rt != 15) {
        if (load) a64_emit_ldr_imm_w(b, (int)rt, 19, (uint32_t)A32_CTX_OFF_TPIDRURW);
        else a64_emit_str_imm_w(b, (int)rt, 19, (uint32_t)A32_CTX_OFF_TPIDRURW);
        return 1;
    }
    if (key == 0x000D0060u && load && rt != 15) {
        a64_emit_ldr_imm_w(b, (int)rt, 19, (uint32_t)A32_CTX_OFF_TLS);
        return 1;
    }
    if (key == 0x000E0000u && load && rt != 15) { /* c14, c0, 0: CNTFRQ */
        a64_emit_word(b, 0xD53BE000u | 16u);     /* MRS X16, CNTFRQ_EL0 */
        a64_emit_mov_w(b, (int)rt, 16);
        return 1;
    }
    if (!load && key == 0x0007008Au) {
        a64_emit_dsb_ish(b);
        return 1;
    }
    if (!load && key == 0x000700AAu) {
        a64_emit_dmb_ish(b);
        return 1;
    }
    if (!load && key == 0x00070085u) {
        a64_emit_isb(b);
        return 1;
    }
    return 0;
}

/* Ahead of a store-exclusive of bytes at the host address in X22: unless the open
 * reservation is of that address and size, the monitor closes and the instruction at pc
 * goes to the interpreter, which checks alignment and write permission (a fault) before
 * it reports failure. A host STXR without its monitor may fail without touching memory,
 * so an access that must fault would not. */
void a64_emit_strex_monitor_check(a32_block_buf *b, uint32_t pc, uint32_t bytes) {
    a64_emit_ldr_imm_x(b, 16, 19, (uint32_t)A32_CTX_OFF_EXCL_HOST);
    a64_emit_eor_reg_x(b, 16, 16, 22, 0, 0);
    a64_emit_orr_reg_x(b, 16, 16, 16, 1, 32); /* low word 0 only when all 64 bits are */
    a64_emit_ldr_imm_w(b, 17, 19, (uint32_t)A32_CTX_OFF_EXCL_SIZE);
    a64_emit_sub_imm_w(b, 0, 17, 17, bytes, 0);
    a64_emit_orr_reg_w(b, 16, 16, 17, 0, 0);
    uint64_t at = a64_emit_cbz_w_placeholder(b, 0, 16);
    a64_emit_excl_close(b);
    /* a Thumb instruction leaves its IT state and the flags as a fault exit at it does */
    const uint32_t it = a32_jit_last_record_itstate();
    if (it & 0xFu) {
        a64_emit_mov_imm32(b, 15, it & 0xFFu);
        a64_emit_str_imm_w(b, 15, 19, (uint32_t)A32_CTX_OFF_IT);
    }
    if (it & A32_FIX_NZ) {
        a64_emit_ldr_imm_w(b, 23, 19, (uint32_t)A32_CTX_OFF_NZ);
        a64_emit_update_nz_keep_cv(b, 23);
    }
    a64_emit_exit_undef(b, pc);
    a64_patch_cbz_w(b, at, b->count);
}

/* LDM/STM in all four address modes. The host address of the lowest word goes into
 * X22; neighbouring list entries share one LDP/STP. A load whose list holds the base
 * keeps the loaded value (no write-back); a store of the base stores its old value. */
/* LDM/STM where the window is at 0: the guest address (or the base register itself) is the
 * host address. As below, a transfer whose range crosses into another page first touches
 * its first byte and the start of that page (in the cold area: the hot path tests bit 12
 * of first ^ last, which also catches a range that wraps at 4 GiB). */
static int host_ldm_stm(a32_block_buf *b, int base, const int *regs, int n, int32_t lo, int load, int inc, int wb,
                        uint32_t pc_value, int uncond, int *stop, uint32_t list) {
    if (b->vfp_dirty_mask) a64_vfp_cache_flush(b);
    b->group_open = 0;
    a64_count_host_form();
    int a = base;
    if (lo > 0) a64_emit_add_imm_w(b, 0, a = 22, base, (uint32_t)lo, 0);
    else if (lo < 0) a64_emit_sub_imm_w(b, 0, a = 22, base, (uint32_t)-lo, 0);
    else if (load && (list & (1u << base)) && n > 2) a64_emit_mov_w(b, a = 22, base); /* loaded before the last transfer */
    if (n >= 2) a64_emit_page_cross_touch(b, a, a, 4u * (uint32_t)n, !load, 0, 21, 23);
    if (!load && (list & 0x8000u)) a64_emit_mov_pc32(b, 15, pc_value);
    for (int k = 0; k < n;) {
        int r1 = regs[k] == 15 ? 15 : regs[k];
        if (k + 1 < n) {
            int r2 = regs[k + 1];
            if (load) a64_emit_ldp_w(b, r1, r2, a, 4 * k);
            else a64_emit_stp_w(b, r1, r2, a, 4 * k);
            k += 2;
        } else {
            if (load) a64_emit_ldr_imm_w(b, r1, a, 4u * (uint32_t)k);
            else a64_emit_str_imm_w(b, r1, a, 4u * (uint32_t)k);
            k++;
        }
    }
    if (wb) {
        if (inc) a64_emit_add_imm_w(b, 0, base, base, 4u * (uint32_t)n, 0);
        else a64_emit_sub_imm_w(b, 0, base, base, 4u * (uint32_t)n, 0);
    }
    if (load && (list & 0x8000u)) {
        if (base == 13) b->ret_pop = 1;
        a64_emit_exit_branch_reg(b, 15, 1);
        b->ret_pop = 0;
        if (uncond && stop) *stop = 1;
    }
    return 1;
}

int a64_emit_ldm_stm(a32_block_buf *b, int base, uint32_t list, int load, int pre, int inc, int wb,
                     uint32_t pc_value, int uncond, int *stop) {
    if (stop) *stop = 0;
    list &= 0xFFFFu;
    if (!list || base == 15) return 0;
    if (load && (list & (1u << base))) wb = 0;
    int regs[16], n = 0;
    for (int r = 0; r < 16; r++)
        if (list & (1u << r)) regs[n++] = r;
    int32_t lo = inc ? (pre ? 4 : 0) : (pre ? -4 * n : -4 * n + 4);
    if (a64_host_addressing(b, base)) {
        int r = host_ldm_stm(b, base, regs, n, lo, load, inc, wb, pc_value, uncond, stop, list);
        if (r >= 0) return r;
    }
    if (lo > 0) a64_emit_add_imm_w(b, 0, 22, base, (uint32_t)lo, 0);
    else if (lo < 0) a64_emit_sub_imm_w(b, 0, 22, base, (uint32_t)-lo, 0);
    else a64_emit_mov_w(b, 22, base);
    a64_emit_guest_addr_x(b, 22, 22, 4u * (uint32_t)n, !load);
    /* A transfer faults before it writes any register or word, as the interpreter checks
     * the whole range first: when the range crosses into another page, its first byte and
     * the start of that page are touched first. Stores touch with an exclusive load and
     * store of the same byte, which changes nothing. No flag is touched. */
    if (n >= 2) {
        int pw = load ? 1 : 3;
        a64_emit_add_imm_x(b, 17, 22, 4u * (uint32_t)n - 1u, 0);
        a64_emit_eor_reg_x(b, 16, 22, 17, 0, 0);
        a64_emit_lsr_imm_x(b, 16, 16, 12);
        a64_emit_cbz_x(b, 0, 16, 3 + 2 * pw);
        a64_emit_lsr_imm_x(b, 17, 17, 12);
        a64_emit_ubfm_x(b, 17, 17, 52, 51); /* LSL #12 */
        for (int t = 0; t < 2; t++) {
            int xa = t == 0 ? 22 : 17;
            if (load) {
                a64_emit_ldrb_imm_w(b, 16, xa, 0);
            } else {
                a64_emit_ldxr_b(b, 21, xa);
                a64_emit_stxr_b(b, 16, 21, xa);
                a64_emit_cbz_w(b, 1, 16, -2);
            }
        }
    }
    if (!load && (list & 0x8000u)) a64_emit_mov_pc32(b, 15, pc_value);
    for (int k = 0; k < n;) {
        int r1 = regs[k] == 15 ? 15 : regs[k];
        if (k + 1 < n) {
            int r2 = regs[k + 1];
            if (load) a64_emit_ldp_w(b, r1, r2, 22, 4 * k);
            else a64_emit_stp_w(b, r1, r2, 22, 4 * k);
            k += 2;
        } else {
            if (load) a64_emit_ldr_imm_w(b, r1, 22, 4u * (uint32_t)k);
            else a64_emit_str_imm_w(b, r1, 22, 4u * (uint32_t)k);
            k++;
        }
    }
    if (wb) {
        if (inc) a64_emit_add_imm_w(b, 0, base, base, 4u * (uint32_t)n, 0);
        else a64_emit_sub_imm_w(b, 0, base, base, 4u * (uint32_t)n, 0);
    }
    if (load && (list & 0x8000u)) {
        if (base == 13) b->ret_pop = 1;
        a64_emit_exit_branch_reg(b, 15, 1);
        b->ret_pop = 0;
        if (uncond && stop) *stop = 1;
    }
    return 1;
}

/* SXTB/UXTB/SXTH/UXTH and their accumulating forms (single lanes). */
void a64_emit_xt_add(a32_block_buf *b, int sign, int half, int rd, int rn, int rm, int rot) {
    int width = half ? 16 : 8;
    if (rot == 0 && rn != 15) { /* ADD Wd, Wn, Wm, UXTB/UXTH/SXTB/SXTH */
        uint32_t option = (sign ? 4u : 0u) | (half ? 1u : 0u);
        a64_emit_word(b, 0x0B200000u | ((uint32_t)rm << 16) | (option << 13) | ((uint32_t)rn << 5) | (uint32_t)rd);
        return;
    }
    if (rot + width <= 32) { /* the field as a bit-field extract */
        int t = rn == 15 ? rd : 15;
        if (sign) a64_emit_sbfm_w(b, t, rm, rot, rot + width - 1);
        else a64_emit_ubfm_w(b, t, rm, rot, rot + width - 1);
        if (rn != 15) a64_emit_add_reg_w(b, 0, rd, rn, 15, 0, 0);
        return;
    }
    if (rot) a64_emit_ror_imm_w(b, 15, rm, rot);
    else a64_emit_mov_w(b, 15, rm);
    int imms = half ? 15 : 7;
    if (sign) a64_emit_sbfm_w(b, 15, 15, 0, imms);
    else a64_emit_ubfm_w(b, 15, 15, 0, imms);
    if (rn == 15) a64_emit_mov_w(b, rd, 15);
    else a64_emit_add_reg_w(b, 0, rd, rn, 15, 0, 0);
}

static void sat_step(a32_block_buf *b, int dest) {
    a64_emit_movz_w(b, 17, 0x8000, 1);
    a64_emit_eor_reg_w(b, 17, 17, 15, 2, 31);
    a64_emit_csel_w(b, dest, 17, 15, 6 /* VS */);
    /* Q on VS: X16/X17 are free here */
    a64_emit_movz_w(b, 16, 0x0800, 1);
    a64_emit_csel_w(b, 16, 16, 31, 6);
    a64_emit_ldr_imm_w(b, 17, 19, (uint32_t)A32_CTX_OFF_CPSR);
    a64_emit_orr_reg_w(b, 17, 17, 16, 0, 0);
    a64_emit_str_imm_w(b, 17, 19, (uint32_t)A32_CTX_OFF_CPSR);
}

/* QADD, QSUB, QDADD, QDSUB */
void a64_emit_qaddsub(a32_block_buf *b, int rd, int rm, int rn, int sub, int dbl) {
    a64_emit_mrs_nzcv(b, 21);
    a64_emit_mov_w(b, 15, rn);
    if (dbl) {
        a64_emit_add_reg_w(b, 1, 15, 15, 15, 0, 0);
        sat_step(b, 15);
    }
    if (sub) a64_emit_sub_reg_w(b, 1, 15, rm, 15, 0, 0);
    else a64_emit_add_reg_w(b, 1, 15, rm, 15, 0, 0);
    sat_step(b, rd);
    a64_emit_msr_nzcv(b, 21);
}

static void shifted_w15(a32_block_buf *b, int rm, int asr, int s) {
    if (asr) a64_emit_orr_reg_w(b, 15, 31, rm, 2, s == 0 ? 31 : s);
    else if (s) a64_emit_orr_reg_w(b, 15, 31, rm, 0, s);
    else a64_emit_mov_w(b, 15, rm);
}

static void q_on_ne(a32_block_buf *b, int rd) {
    a64_emit_sub_reg_w(b, 1, 31, rd, 15, 0, 0);
    a64_emit_movz_w(b, 16, 0x0800, 1);
    a64_emit_csel_w(b, 16, 16, 31, 1 /* NE */);
    a64_emit_ldr_imm_w(b, 17, 19, (uint32_t)A32_CTX_OFF_CPSR);
    a64_emit_orr_reg_w(b, 17, 17, 16, 0, 0);
    a64_emit_str_imm_w(b, 17, 19, (uint32_t)A32_CTX_OFF_CPSR);
}

void a64_emit_ssat(a32_block_buf *b, int rd, int n, int rm, int asr, int s) {
    shifted_w15(b, rm, asr, s);
    if (n == 32) {
        a64_emit_mov_w(b, rd, 15);
        return;
    }
    a64_emit_mrs_nzcv(b, 21);
    a64_emit_mov_imm32(b, 16, (1u << (n - 1)) - 1u);
    a64_emit_sub_reg_w(b, 1, 31, 15, 16, 0, 0);
    a64_emit_csel_w(b, 16, 16, 15, 12 /* GT */);
    a64_emit_mov_imm32(b, 17, (uint32_t)-(int32_t)(1u << (n - 1)));
    a64_emit_sub_reg_w(b, 1, 31, 16, 17, 0, 0);
    a64_emit_csel_w(b, 22, 17, 16, 11 /* LT */);
    q_on_ne(b, 22);
    a64_emit_mov_w(b, rd, 22);
    a64_emit_msr_nzcv(b, 21);
}

/* SSAT16 / USAT16: each halfword of rm, sign-extended, clamped to n bits (signed) or to
 * 0 .. 2^n - 1 (unsigned); Q when either lane changed. */
void a64_emit_sat16(a32_block_buf *b, int sign, int rd, int n, int rm) {
    uint32_t hi = sign ? (1u << (n - 1)) - 1u : (n == 0 ? 0u : (1u << n) - 1u);
    uint32_t lo = sign ? (uint32_t)-(int32_t)(1u << (n - 1)) : 0u;
    a64_emit_mrs_nzcv(b, 21);
    a64_emit_sbfm_w(b, 15, rm, 0, 15);  /* SXTH W15, Wm */
    a64_emit_sbfm_w(b, 16, rm, 16, 31); /* ASR W16, Wm, #16 */
    a64_emit_mov_imm32(b, 17, hi);
    a64_emit_mov_imm32(b, 22, lo);
    for (int r = 15; r <= 16; r++) {
        a64_emit_sub_reg_w(b, 1, 31, r, 17, 0, 0);
        a64_emit_csel_w(b, r, 17, r, 12 /* GT */);
        a64_emit_sub_reg_w(b, 1, 31, r, 22, 0, 0);
        a64_emit_csel_w(b, r, 22, r, 11 /* LT */);
    }
    a64_emit_bfi_w(b, 15, 16, 16, 16);
    q_on_ne(b, rm); /* a lane that saturated differs from its input */
    a64_emit_mov_w(b, rd, 15);
    a64_emit_msr_nzcv(b, 21);
}

void a64_emit_usat(a32_block_buf *b, int rd, int n, int rm, int asr, int s) {
    shifted_w15(b, rm, asr, s);
    a64_emit_mrs_nzcv(b, 21);
    a64_emit_sub_imm_w(b, 1, 31, 15, 0, 0);
    a64_emit_csel_w(b, 17, 31, 15, 11 /* LT */);
    a64_emit_mov_imm32(b, 16, n >= 32 ? 0xFFFFFFFFu : (n == 0 ? 0u : (1u << n) - 1u));
    a64_emit_sub_reg_w(b, 1, 31, 17, 16, 0, 0);
    a64_emit_csel_w(b, 22, 16, 17, 8 /* HI */);
    q_on_ne(b, 22);
    a64_emit_mov_w(b, rd, 22);
    a64_emit_msr_nzcv(b, 21);
}

/* SMLAxy / SMULxy */
void a64_emit_smla_xy(a32_block_buf *b, int rd, int rn, int rm, int ra, int x, int y) {
    a64_emit_sbfx_w(b, 15, rn, x ? 16 : 0, 16);
    a64_emit_sbfx_w(b, 16, rm, y ? 16 : 0, 16);
    if (ra == 15) {
        a64_emit_madd_w(b, rd, 15, 16, 31);
        return;
    }
    a64_emit_mrs_nzcv(b, 21);
    a64_emit_madd_w(b, 17, 15, 16, 31);
    a64_emit_add_reg_w(b, 1, 15, 17, ra, 0, 0);
    a64_emit_movz_w(b, 16, 0x0800, 1);
    a64_emit_csel_w(b, 16, 16, 31, 6 /* VS */);
    a64_emit_ldr_imm_w(b, 17, 19, (uint32_t)A32_CTX_OFF_CPSR);
    a64_emit_orr_reg_w(b, 17, 17, 16, 0, 0);
    a64_emit_str_imm_w(b, 17, 19, (uint32_t)A32_CTX_OFF_CPSR);
    a64_emit_mov_w(b, rd, 15);
    a64_emit_msr_nzcv(b, 21);
}

/* SMMLA, SMMLS, SMMUL (R forms round) */
void a64_emit_smmla(a32_block_buf *b, int rd, int rn, int rm, int ra, int sub, int rnd) {
    a64_emit_movz_w(b, 16, rnd ? 0x8000u : 0u, rnd ? 1 : 0);
    if (ra != 15) a64_emit_bfi_x(b, 16, ra, 32, 32);
    if (sub) a64_emit_smsubl_x(b, 15, rn, rm, 16);
    else a64_emit_smaddl_x(b, 15, rn, rm, 16);
    a64_emit_ubfm_x(b, rd, 15, 32, 63);
}

static void or_cpsr_bits_cond(a32_block_buf *b, uint32_t bits, int cond) {
    /* W22 |= bits when cond holds (W22 holds the CPSR word being built) */
    a64_emit_mov_imm32(b, 23, bits);
    a64_emit_csel_w(b, 23, 23, 31, cond);
    a64_emit_orr_reg_w(b, 22, 22, 23, 0, 0);
}

/* SADD16/8, SSUB16/8, SASX, SSAX and the Q, SH, U, UQ, UH variants. */
void a64_emit_parallel_addsub(a32_block_buf *b, int type, int half, int exchange, uint32_t submask, int rd, int rn,
                              int rm) {
    int lanes = half ? 2 : 4, width = half ? 16 : 8;
    int sign = type <= 2;
    int ge = type == 0 || type == 4;
    if (type != 2 && type != 6) a64_emit_mrs_nzcv(b, 21);
    if (ge) {
        a64_emit_ldr_imm_w(b, 22, 19, (uint32_t)A32_CTX_OFF_CPSR);
        a64_emit_logical_imm_w(b, 0, 22, 22, ~0x000F0000u);
    }
    /* rn and rm are guest registers (w0-w14): their lanes can be read at any time */
    a64_emit_movz_w(b, 17, 0, 0);
    for (int i = 0; i < lanes; i++) {
        int a_lsb = width * i;
        int b_lsb = exchange ? width * (1 - i) : width * i;
        int sub = (int)((submask >> i) & 1u);
        if (sign) {
            a64_emit_sbfx_w(b, 15, rn, a_lsb, width);
            a64_emit_sbfx_w(b, 16, rm, b_lsb, width);
        } else {
            a64_emit_ubfx_w(b, 15, rn, a_lsb, width);
            a64_emit_ubfx_w(b, 16, rm, b_lsb, width);
        }
        uint32_t lane_ge = half ? (0x3u << (16 + 2 * i)) : (1u << (16 + i));
        switch (type) {
        case 0: /* signed modular with GE */
            if (sub) a64_emit_sub_reg_w(b, 1, 15, 15, 16, 0, 0);
            else a64_emit_add_reg_w(b, 1, 15, 15, 16, 0, 0);
            or_cpsr_bits_cond(b, lane_ge, 5 /* PL */);
            break;
        case 4: /* unsigned modular with GE */
            if (sub) {
                a64_emit_sub_reg_w(b, 1, 15, 15, 16, 0, 0);
                or_cpsr_bits_cond(b, lane_ge, 2 /* HS */);
            } else {
                a64_emit_add_reg_w(b, 0, 15, 15, 16, 0, 0);
                a64_emit_sub_imm_w(b, 1, 31, 15, half ? 0x10u : 0x100u, half ? 1 : 0); /* CMP #2^width */
                or_cpsr_bits_cond(b, lane_ge, 2 /* HS */);
            }
            break;
        case 1: { /* signed saturating */
            if (sub) a64_emit_sub_reg_w(b, 0, 15, 15, 16, 0, 0);
            else a64_emit_add_reg_w(b, 0, 15, 15, 16, 0, 0);
            a64_emit_mov_imm32(b, 16, half ? 0x7FFFu : 0x7Fu);
            a64_emit_sub_reg_w(b, 1, 31, 15, 16, 0, 0);
            a64_emit_csel_w(b, 15, 16, 15, 12 /* GT */);
            a64_emit_mov_imm32(b, 16, half ? 0xFFFF8000u : 0xFFFFFF80u);
            a64_emit_sub_reg_w(b, 1, 31, 15, 16, 0, 0);
            a64_emit_csel_w(b, 15, 16, 15, 11 /* LT */);
            break;
        }
        case 5: /* unsigned saturating */
            if (sub) {
                a64_emit_sub_reg_w(b, 1, 15, 15, 16, 0, 0);
                a64_emit_csel_w(b, 15, 15, 31, 2 /* HS */);
            } else {
                a64_emit_add_reg_w(b, 0, 15, 15, 16, 0, 0);
                a64_emit_mov_imm32(b, 16, half ? 0xFFFFu : 0xFFu);
                a64_emit_sub_reg_w(b, 1, 31, 15, 16, 0, 0);
                a64_emit_csel_w(b, 15, 16, 15, 8 /* HI */);
            }
            break;
        default: /* halving */
            if (sub) a64_emit_sub_reg_w(b, 0, 15, 15, 16, 0, 0);
            else a64_emit_add_reg_w(b, 0, 15, 15, 16, 0, 0);
            if (sign) a64_emit_asr_imm_w(b, 15, 15, 1);
            else a64_emit_lsr_imm_w(b, 15, 15, 1);
            break;
        }
        a64_emit_bfi_w(b, 17, 15, width * i, width);
    }
    if (ge) a64_emit_str_imm_w(b, 22, 19, (uint32_t)A32_CTX_OFF_CPSR);
    if (type != 2 && type != 6) a64_emit_msr_nzcv(b, 21);
    a64_emit_mov_w(b, rd, 17);
}

/* SEL: each byte from rn where its GE bit is set, else from rm. */
void a64_emit_sel(a32_block_buf *b, int rd, int rn, int rm) {
    a64_emit_ldr_imm_w(b, 15, 19, (uint32_t)A32_CTX_OFF_CPSR);
    a64_emit_movz_w(b, 21, 0, 0);
    for (int i = 0; i < 4; i++) {
        a64_emit_sbfx_w(b, 16, 15, 16 + i, 1);
        a64_emit_ubfx_w(b, 17, rn, 8 * i, 8);
        a64_emit_ubfx_w(b, 22, rm, 8 * i, 8);
        a64_emit_and_reg_w(b, 0, 17, 17, 16, 0, 0);
        a64_emit_bic_reg_w(b, 0, 22, 22, 16, 0, 0);
        a64_emit_orr_reg_w(b, 17, 17, 22, 0, 0);
        a64_emit_bfi_w(b, 21, 17, 8 * i, 8);
    }
    a64_emit_mov_w(b, rd, 21);
}

/* PKHBT (tb 0) / PKHTB (tb 1) */
void a64_emit_pkh(a32_block_buf *b, int tb, int rd, int rn, int rm, int s) {
    if (!tb) {
        a64_emit_orr_reg_w(b, 15, 31, rm, 0, s);
        a64_emit_bfm_w(b, 15, rn, 0, 15); /* BFXIL W15, Wn, #0, #16 */
    } else {
        a64_emit_orr_reg_w(b, 16, 31, rm, 2, s == 0 ? 31 : s);
        a64_emit_mov_w(b, 15, rn);
        a64_emit_bfm_w(b, 15, 16, 0, 15);
    }
    a64_emit_mov_w(b, rd, 15);
}

/* SMLAWy / SMULWy */
void a64_emit_smlaw_y(a32_block_buf *b, int rd, int rn, int rm, int ra, int y) {
    a64_emit_sbfx_w(b, 16, rm, y ? 16 : 0, 16);
    a64_emit_smaddl_x(b, 15, rn, 16, 31);
    if (ra == 15) {
        a64_emit_ubfm_x(b, rd, 15, 16, 47);
        return;
    }
    a64_emit_mrs_nzcv(b, 21);
    a64_emit_ubfm_x(b, 17, 15, 16, 47);
    a64_emit_add_reg_w(b, 1, 15, 17, ra, 0, 0);
    a64_emit_movz_w(b, 16, 0x0800, 1);
    a64_emit_csel_w(b, 16, 16, 31, 6 /* VS */);
    a64_emit_ldr_imm_w(b, 17, 19, (uint32_t)A32_CTX_OFF_CPSR);
    a64_emit_orr_reg_w(b, 17, 17, 16, 0, 0);
    a64_emit_str_imm_w(b, 17, 19, (uint32_t)A32_CTX_OFF_CPSR);
    a64_emit_mov_w(b, rd, 15);
    a64_emit_msr_nzcv(b, 21);
}

/* SMLALxy */
void a64_emit_smlal_xy(a32_block_buf *b, int lo, int hi, int rn, int rm, int x, int y) {
    a64_emit_orr_reg_w(b, 17, 31, lo, 0, 0);
    a64_emit_bfi_x(b, 17, hi, 32, 32);
    a64_emit_sbfx_w(b, 15, rn, x ? 16 : 0, 16);
    a64_emit_sbfx_w(b, 16, rm, y ? 16 : 0, 16);
    a64_emit_smaddl_x(b, 17, 15, 16, 17);
    a64_emit_mov_w(b, lo, 17);
    a64_emit_ubfm_x(b, hi, 17, 32, 63);
}

/* SMLAD, SMLSD, SMUAD, SMUSD (x: exchange the halves of rm) */
void a64_emit_smlad(a32_block_buf *b, int rd, int rn, int rm, int ra, int sub, int x) {
    if (ra == 15) a64_emit_movz_x(b, 17, 0, 0);
    else a64_emit_word(b, 0x93407C00u | ((uint32_t)ra << 5) | 17u); /* SXTW X17, Wa */
    a64_emit_sbfx_w(b, 15, rn, 0, 16);
    a64_emit_sbfx_w(b, 16, rm, x ? 16 : 0, 16);
    a64_emit_smaddl_x(b, 17, 15, 16, 17);
    a64_emit_sbfx_w(b, 15, rn, 16, 16);
    a64_emit_sbfx_w(b, 16, rm, x ? 0 : 16, 16);
    if (sub) a64_emit_smsubl_x(b, 17, 15, 16, 17);
    else a64_emit_smaddl_x(b, 17, 15, 16, 17);
    if (!(sub && ra == 15)) {
        a64_emit_mrs_nzcv(b, 21);
        a64_emit_word(b, 0x93407C00u | (17u << 5) | 15u); /* SXTW X15, W17 */
        a64_emit_word(b, 0xEB1101FFu);                     /* CMP X15, X17 */
        a64_emit_movz_w(b, 16, 0x0800, 1);
        a64_emit_csel_w(b, 16, 16, 31, 1 /* NE */);
        a64_emit_ldr_imm_w(b, 15, 19, (uint32_t)A32_CTX_OFF_CPSR);
        a64_emit_orr_reg_w(b, 15, 15, 16, 0, 0);
        a64_emit_str_imm_w(b, 15, 19, (uint32_t)A32_CTX_OFF_CPSR);
        a64_emit_msr_nzcv(b, 21);
    }
    a64_emit_mov_w(b, rd, 17);
}

/* SMLALD, SMLSLD */
void a64_emit_smlald(a32_block_buf *b, int lo, int hi, int rn, int rm, int sub, int x) {
    a64_emit_orr_reg_w(b, 17, 31, lo, 0, 0);
    a64_emit_bfi_x(b, 17, hi, 32, 32);
    a64_emit_sbfx_w(b, 15, rn, 0, 16);
    a64_emit_sbfx_w(b, 16, rm, x ? 16 : 0, 16);
    a64_emit_smaddl_x(b, 17, 15, 16, 17);
    a64_emit_sbfx_w(b, 15, rn, 16, 16);
    a64_emit_sbfx_w(b, 16, rm, x ? 0 : 16, 16);
    if (sub) a64_emit_smsubl_x(b, 17, 15, 16, 17);
    else a64_emit_smaddl_x(b, 17, 15, 16, 17);
    a64_emit_mov_w(b, lo, 17);
    a64_emit_ubfm_x(b, hi, 17, 32, 63);
}

/* USAD8 / USADA8 */
void a64_emit_usad8(a32_block_buf *b, int rd, int rn, int rm, int ra) {
    a64_emit_mrs_nzcv(b, 21);
    if (ra == 15) a64_emit_movz_w(b, 17, 0, 0);
    else a64_emit_mov_w(b, 17, ra);
    for (int i = 0; i < 4; i++) {
        a64_emit_ubfx_w(b, 15, rn, 8 * i, 8);
        a64_emit_ubfx_w(b, 16, rm, 8 * i, 8);
        a64_emit_sub_reg_w(b, 1, 15, 15, 16, 0, 0);
        a64_emit_csneg_w(b, 15, 15, 15, 5 /* PL: keep, else negate */);
        a64_emit_add_reg_w(b, 0, 17, 17, 15, 0, 0);
    }
    a64_emit_msr_nzcv(b, 21);
    a64_emit_mov_w(b, rd, 17);
}

/* SXTB16 / UXTB16 and their accumulating forms */
void a64_emit_xt_add16(a32_block_buf *b, int sign, int rd, int rn, int rm, int rot) {
    if (rot) a64_emit_ror_imm_w(b, 15, rm, rot);
    else a64_emit_mov_w(b, 15, rm);
    if (sign) {
        a64_emit_sbfx_w(b, 16, 15, 0, 8);
        a64_emit_sbfx_w(b, 15, 15, 16, 8);
    } else {
        a64_emit_ubfx_w(b, 16, 15, 0, 8);
        a64_emit_ubfx_w(b, 15, 15, 16, 8);
    }
    if (rn != 15) {
        a64_emit_add_reg_w(b, 0, 16, 16, rn, 0, 0);
        a64_emit_add_reg_w(b, 0, 15, 15, rn, 1, 16);
    }
    a64_emit_bfi_w(b, 16, 15, 16, 16);
    a64_emit_mov_w(b, rd, 16);
}
