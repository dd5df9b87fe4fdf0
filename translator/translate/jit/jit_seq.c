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

/* MRS Rd, CPSR: the context word with the live host NZCV merged in. */
void a64_emit_mrs_cpsr(a32_block_buf *b, int rd) {
    a64_emit_ldr_imm_w(b, rd, 19, (uint32_t)A32_CTX_OFF_CPSR);
    a64_emit_mrs_nzcv(b, 21);
    a64_emit_logical_imm_w(b, 0, rd, rd, 0x0FFFFFFFu);
    a64_emit_orr_reg_w(b, rd, rd, 21, 0, 0);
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

/* MRC/MCR p15 that user code makes: the thread registers and the c7 barriers. */
int a64_emit_cp15(a32_block_buf *b, uint32_t insn) {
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

/* LDM/STM in all four address modes. The host address of the lowest word goes into
 * X22; neighbouring list entries share one LDP/STP. Refuses (0) a load with write-back
 * whose list holds the base. */
int a64_emit_ldm_stm(a32_block_buf *b, int base, uint32_t list, int load, int pre, int inc, int wb,
                     uint32_t pc_value, int uncond, int *stop) {
    if (stop) *stop = 0;
    list &= 0xFFFFu;
    if (!list || base == 15) return 0;
    if (load && wb && (list & (1u << base))) return 0;
    int regs[16], n = 0;
    for (int r = 0; r < 16; r++)
        if (list & (1u << r)) regs[n++] = r;
    int32_t lo = inc ? (pre ? 4 : 0) : (pre ? -4 * n : -4 * n + 4);
    if (lo > 0) a64_emit_add_imm_w(b, 0, 22, base, (uint32_t)lo, 0);
    else if (lo < 0) a64_emit_sub_imm_w(b, 0, 22, base, (uint32_t)-lo, 0);
    else a64_emit_mov_w(b, 22, base);
    a64_emit_guest_addr_x(b, 22, 22, 4u * (uint32_t)n, !load);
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
