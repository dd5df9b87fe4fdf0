/* Flag liveness predicates of A32 instructions, membership of conditional groups, and
 * if-conversion of single conditional data-processing instructions into conditional
 * selects. */
#include "a64_emit.h"
#include "jit_pred.h"

#define BIT(x, n) (((x) >> (n)) & 1u)
#define BITS(x, hi, lo) (((x) >> (lo)) & ((1u << ((hi) - (lo) + 1u)) - 1u))

uint32_t a32_pred_cond_mask(uint32_t cond) {
    static const uint8_t m[16] = {4, 4, 2, 2, 8, 8, 1, 1, 6, 6, 9, 9, 13, 13, 0, 0};
    return m[cond & 15u];
}

static int is_logical_opc(uint32_t opc) {
    return opc == 0 || opc == 1 || opc == 8 || opc == 9 || opc == 12 || opc == 13 || opc == 14 || opc == 15;
}

/* Classes 000/001 minus the miscellaneous, multiply and extra load/store encodings. */
static int is_dp(uint32_t insn) {
    if (BITS(insn, 27, 26) != 0) return 0;
    uint32_t opc = BITS(insn, 24, 21), s = BIT(insn, 20);
    if ((opc & 0xCu) == 0x8u && !s) return 0;
    if (!BIT(insn, 25) && BIT(insn, 4) && BIT(insn, 7)) return 0;
    return 1;
}

static int is_test(uint32_t opc) { return opc >= 8 && opc <= 11; }

int a32_pred_writes_pc_a32(uint32_t insn) {
    uint32_t cond = insn >> 28, cls = BITS(insn, 27, 25);
    if (cond == 15) return cls == 5;
    if (cls == 5) return 1;
    if (BITS(insn, 27, 24) == 0xFu) return 1;                 /* SVC */
    if ((insn & 0x0FF000F0u) == 0x01200070u) return 1;        /* BKPT */
    if ((insn & 0x0FF000F0u) == 0x07F000F0u) return 1;        /* UDF */
    if ((insn & 0x0FFFFFC0u) == 0x012FFF00u) return 1;        /* BX, BXJ, BLX register */
    if (is_dp(insn) && BITS(insn, 15, 12) == 15 && !is_test(BITS(insn, 24, 21))) return 1;
    if ((cls == 2 || (cls == 3 && !BIT(insn, 4))) && BIT(insn, 20) && BITS(insn, 15, 12) == 15) return 1;
    if (cls == 4 && BIT(insn, 20) && BIT(insn, 15)) return 1;
    if (BITS(insn, 27, 24) == 0xEu) return 1;                 /* coprocessor */
    return 0;
}

uint32_t a32_pred_use_a32(uint32_t insn) {
    uint32_t cond = insn >> 28, cls = BITS(insn, 27, 25);
    if (cond != 15 && (insn & 0x0FFFFFFFu) == 0x0EF1FA10u) return a32_pred_cond_mask(cond); /* VMRS APSR_nzcv */
    if (cond == 15 || cls >= 6 || cls == 2 || cls == 3 || cls == 4 || cls == 5) return 15;
    if ((insn & 0x0FF000F0u) == 0x01200070u) return 15;       /* BKPT */
    if ((insn & 0x0FFFFFC0u) == 0x012FFF00u) return 15;       /* BX, BXJ, BLX */
    if ((insn & 0x0F8000F0u) == 0x01000090u) return 15;       /* SWP, synchronisation */
    if (!BIT(insn, 25) && BIT(insn, 7) && BIT(insn, 4) && BITS(insn, 6, 5) != 0) return 15; /* extra ld/st */
    if ((insn & 0x0FBF0FFFu) == 0x010F0000u) return 15;       /* MRS */
    if (is_dp(insn) && BITS(insn, 15, 12) == 15 && !is_test(BITS(insn, 24, 21))) return 15;
    if (!is_dp(insn) && !((insn & 0x0F0000F0u) == 0x00000090u) && !((insn & 0x0FB00000u) == 0x03000000u) &&
        !((insn & 0x0FFFFF00u) == 0x0320F000u) && !((insn & 0x0FFF0FF0u) == 0x016F0F10u))
        return 15; /* the rest of the miscellaneous space: exact flags */
    uint32_t u = a32_pred_cond_mask(cond);
    if (is_dp(insn)) {
        uint32_t opc = BITS(insn, 24, 21);
        if (opc == 5 || opc == 6 || opc == 7) u |= 2;
        if (!BIT(insn, 25) && !BIT(insn, 4) && BITS(insn, 6, 5) == 3 && BITS(insn, 11, 7) == 0) u |= 2;
        if (BIT(insn, 20) && is_logical_opc(opc) && !BIT(insn, 25) && BIT(insn, 4)) u |= 2;
    }
    return u;
}

/* VFP and Advanced SIMD data processing and the transfers between core and VFP registers
 * (the pc and VMRS APSR_nzcv aside): they neither read nor write N, Z, C, V and cannot
 * fault. The translations keep the host flags (a VCMP saves and restores them). */
int a32_pred_fp_flag_free_a32(uint32_t insn) {
    if ((insn >> 28) == 15u) return (insn & 0xFE000000u) == 0xF2000000u;
    if ((insn & 0x0F000E10u) == 0x0E000A00u) return 1;                              /* data processing */
    if ((insn & 0x0F000E10u) == 0x0E000A10u) return BITS(insn, 15, 12) != 15u;     /* core transfers */
    if ((insn & 0x0FE00E00u) == 0x0C400A00u) return BITS(insn, 15, 12) != 15u && BITS(insn, 19, 16) != 15u;
    return 0;
}

int a32_pred_fp_flag_free_t32(uint32_t h1, uint32_t h2) {
    if ((h1 & 0xEF00u) == 0xEF00u) return 1; /* Advanced SIMD data processing */
    if ((h1 & 0xF000u) != 0xE000u) return 0;
    return a32_pred_fp_flag_free_a32((h1 << 16) | h2); /* the coprocessor space reads as A32 with AL */
}

uint32_t a32_pred_kill_a32(uint32_t insn) {
    uint32_t cond = insn >> 28;
    if (cond != 14) return 0;
    if (insn == 0xEEF1FA10u) return 15; /* VMRS APSR_nzcv, FPSCR */
    if ((insn & 0x0FF0FFF0u) == 0x0120F000u || (insn & 0x0FB0F000u) == 0x0320F000u)
        return (BIT(insn, 19) && !BIT(insn, 22)) ? 15u : 0u; /* MSR with the flags field */
    if (!is_dp(insn)) return 0;
    if (!BIT(insn, 20)) return 0;
    uint32_t opc = BITS(insn, 24, 21);
    if (!is_logical_opc(opc)) return 15;
    if (BIT(insn, 25)) return BITS(insn, 11, 8) ? 14u : 12u;
    if (BIT(insn, 4)) return 12;
    return (BITS(insn, 6, 5) == 0 && BITS(insn, 11, 7) == 0) ? 12u : 14u;
}

int a32_pred_mergeable_a32(uint32_t insn) {
    uint32_t cond = insn >> 28, cls = BITS(insn, 27, 25);
    if (cond >= 14 || cls > 4) return 0;
    if (a32_pred_writes_pc_a32(insn)) return 0;
    if ((insn & 0x0FF000F0u) == 0x01200070u || (insn & 0x0FF000F0u) == 0x07F000F0u) return 0;
    if (is_dp(insn) && BIT(insn, 20)) return 0;
    if ((insn & 0x0F0000F0u) == 0x00000090u && BIT(insn, 20)) return 0; /* MULS and long multiplies with S */
    if (((insn & 0x0FF0FFF0u) == 0x0120F000u || (insn & 0x0FB0F000u) == 0x0320F000u) && BIT(insn, 19)) return 0;
    if ((insn & 0x0FFFFFC0u) == 0x012FFF00u) return 0;
    return 1;
}

int a32_pred_fuse_imm_shift(uint32_t type, uint32_t amount, int logical, int carry_needed, int *out_type,
                            int *out_amount) {
    *out_type = (int)type;
    *out_amount = (int)amount;
    if (carry_needed) return 0;
    switch (type) {
    case 0: return 1;
    case 1: return amount != 0;
    case 2:
        if (amount == 0) *out_amount = 31;
        return 1;
    default: return logical && amount != 0;
    }
}

static void logical_reg_op(a32_block_buf *b, int op, int s, int rd, int rn, int rm, int shift, int amount) {
    switch (op) {
    case 0: a64_emit_and_reg_w(b, s, rd, rn, rm, shift, amount); break;
    case 1: a64_emit_bic_reg_w(b, s, rd, rn, rm, shift, amount); break;
    case 2: a64_emit_orr_reg_w(b, rd, rn, rm, shift, amount); break;
    case 3: a64_emit_orn_reg_w(b, rd, rn, rm, shift, amount); break;
    default: a64_emit_eor_reg_w(b, rd, rn, rm, shift, amount); break;
    }
}

int a32_pred_logical_reg_s1(a32_block_buf *b, a32_guest_ctx *ctx, int op, int rd, int rn, int rm, int shift,
                            int amount, int carry_known, int carry_bit, int carry_reg, uint32_t live) {
    if (live == 0) {
        logical_reg_op(b, op, 0, rd, rn, rm, shift, amount);
        if (ctx) ctx->flags_elided++;
    } else if (live & 3u) {
        logical_reg_op(b, op, 0, rd, rn, rm, shift, amount);
        a64_emit_logical_flags(b, rd, carry_known, carry_bit, carry_reg);
    } else if (op <= 1) {
        logical_reg_op(b, op, 1, rd, rn, rm, shift, amount);
    } else {
        logical_reg_op(b, op, 0, rd, rn, rm, shift, amount);
        a64_emit_and_reg_w(b, 1, 31, rd, rd, 0, 0);
    }
    return 1;
}

int a32_pred_fold_addsub_imm(a32_block_buf *b, int sub, int s, int rd, int rn, uint32_t v) {
    if (v <= 4095u) {
        if (sub) a64_emit_sub_imm_w(b, s, rd, rn, v, 0);
        else a64_emit_add_imm_w(b, s, rd, rn, v, 0);
        return 1;
    }
    if ((v & 0xFF000FFFu) == 0) {
        if (sub) a64_emit_sub_imm_w(b, s, rd, rn, v >> 12, 1);
        else a64_emit_add_imm_w(b, s, rd, rn, v >> 12, 1);
        return 1;
    }
    return 0;
}

int a32_pred_branchless(a32_block_buf *b, int cond, int type, int rd, int rn, int rm, int imm, uint32_t value,
                        int shift_amount, int shift_type) {
    if (cond > 13 || rd > 14 || type > 8) return 0;
    int ncond = cond ^ 1;
    int plain = !imm && shift_type == 0 && shift_amount == 0;
    if (!imm) {
        if (shift_type != 0 && shift_amount == 0) return 0; /* LSR #32, ASR #32, RRX */
        if ((type == 2 || type == 3) && shift_type == 3) return 0;
    }
    if (type == 0 && plain) {
        a64_emit_csel_w(b, rd, rm, rd, cond);
        return 1;
    }
    if (type == 0 && imm && value == 0) {
        a64_emit_csel_w(b, rd, 31, rd, cond);
        return 1;
    }
    if (type == 0 && imm && value == 1) {
        a64_emit_csinc_w(b, rd, rd, 31, ncond);
        return 1;
    }
    if (type == 1 && imm && value == 0) {
        a64_emit_csinv_w(b, rd, rd, 31, ncond);
        return 1;
    }
    if (type == 1 && plain) {
        a64_emit_csinv_w(b, rd, rd, rm, ncond);
        return 1;
    }
    if (type == 2 && imm && value == 1) {
        a64_emit_csinc_w(b, rd, rd, rn, ncond);
        return 1;
    }
    if (type == 4 && imm && value == 0) {
        a64_emit_csneg_w(b, rd, rd, rn, ncond);
        return 1;
    }
    int sh = shift_type, amt = shift_amount;
    if (!imm && sh == 2 && amt == 0) amt = 31;
    if (imm) {
        switch (type) {
        case 0: a64_emit_mov_imm32(b, 15, value); break;
        case 1: a64_emit_mov_imm32(b, 15, ~value); break;
        case 2:
        case 3:
            if (!a32_pred_fold_addsub_imm(b, type == 3, 0, 15, rn, value)) {
                a64_emit_mov_imm32(b, 16, value);
                if (type == 3) a64_emit_sub_reg_w(b, 0, 15, rn, 16, 0, 0);
                else a64_emit_add_reg_w(b, 0, 15, rn, 16, 0, 0);
            }
            break;
        case 4:
            a64_emit_mov_imm32(b, 16, value);
            a64_emit_sub_reg_w(b, 0, 15, 16, rn, 0, 0);
            break;
        default: {
            int opc = type == 6 ? 1 : (type == 7 ? 2 : 0);
            uint32_t v = type == 8 ? ~value : value;
            a64_emit_logical_any_w(b, opc, 15, rn, v, 16);
            break;
        }
        }
    } else {
        switch (type) {
        case 0: a64_emit_orr_reg_w(b, 15, 31, rm, sh, amt); break;
        case 1: a64_emit_orn_reg_w(b, 15, 31, rm, sh, amt); break;
        case 2: a64_emit_add_reg_w(b, 0, 15, rn, rm, sh, amt); break;
        case 3: a64_emit_sub_reg_w(b, 0, 15, rn, rm, sh, amt); break;
        case 4:
            a64_emit_orr_reg_w(b, 16, 31, rm, sh, amt);
            a64_emit_sub_reg_w(b, 0, 15, 16, rn, 0, 0);
            break;
        case 5: a64_emit_and_reg_w(b, 0, 15, rn, rm, sh, amt); break;
        case 6: a64_emit_orr_reg_w(b, 15, rn, rm, sh, amt); break;
        case 7: a64_emit_eor_reg_w(b, 15, rn, rm, sh, amt); break;
        default: a64_emit_bic_reg_w(b, 0, 15, rn, rm, sh, amt); break;
        }
    }
    a64_emit_csel_w(b, rd, 15, rd, cond);
    return 1;
}
