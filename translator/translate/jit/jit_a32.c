/* A32 translation: finds where a block ends, works out which flags each instruction
 * must produce, and emits host code instruction by instruction. Anything not handled
 * here leaves the block through an undefined exit at its pc, so the reference
 * interpreter runs it. */
#include <stdio.h>
#include <string.h>

#include "a64_emit.h"
#include "jit_vfp.h"
#include "a32_gdb.h"
#include "a32_guest_mem.h"
#include "jit_pred.h"

#define BIT(x, n) (((x) >> (n)) & 1u)
#define BITS(x, hi, lo) (((x) >> (lo)) & ((1u << ((hi) - (lo) + 1u)) - 1u))

#define A32_BLOCK_MAX 128u
#define A32_ROOM_WORDS 1280u

enum { FL_V = 1, FL_C = 2, FL_Z = 4, FL_N = 8, FL_ALL = 15 };

uint32_t a32_jit_fetch32(a32_guest_ctx *ctx, uint32_t pc) {
    uint32_t w;
    memcpy(&w, (const void *)(uintptr_t)(ctx->window_base + pc), 4);
    return w;
}

/* ---- flag liveness --------------------------------------------------------------------- */

/* A genuine data-processing instruction (not a miscellaneous, multiply or extra
 * load/store encoding sharing its class). */
static int is_dp(uint32_t insn) {
    if (BITS(insn, 27, 26) != 0) return 0;
    uint32_t opc = BITS(insn, 24, 21), s = BIT(insn, 20);
    if ((opc & 0xCu) == 0x8u && !s) return 0;
    if (!BIT(insn, 25) && BIT(insn, 4) && BIT(insn, 7)) return 0;
    return 1;
}

static int is_logical(uint32_t opc) {
    return opc == 0 || opc == 1 || opc == 8 || opc == 9 || opc == 12 || opc == 13 || opc == 14 || opc == 15;
}

static uint32_t flags_used(uint32_t insn, int fp_exact) {
    if (!fp_exact && a32_pred_fp_flag_free_a32(insn)) return (insn >> 28) < 14u ? a32_pred_cond_mask(insn >> 28) : 0u;
    return a32_pred_use_a32(insn);
}

static void flag_liveness(const uint32_t *insns, uint32_t n, uint8_t *live, int fp_exact) {
    uint32_t after = FL_ALL;
    for (uint32_t i = n; i-- > 0;) {
        live[i] = (uint8_t)after;
        after = (after & ~a32_pred_kill_a32(insns[i])) | flags_used(insns[i], fp_exact);
    }
}

/* ---- operands ------------------------------------------------------------------------------ */

static int reg_or_pc(a32_block_buf *b, uint32_t r, uint32_t pc8, int scratch) {
    if (r != 15) return (int)r;
    a64_emit_mov_pc32(b, scratch, pc8);
    return scratch;
}

/* The register operand with its immediate or register shift into dest (the pc reads
 * pc + 8). carry_reg gets 17 when the carry was computed, 31 when C is unchanged. */
void a32_emit_shifted_reg(a32_block_buf *b, uint32_t shifter, uint32_t pc8, int dest, int want_carry,
                          int *carry_reg);
void a32_emit_shifted_reg(a32_block_buf *b, uint32_t shifter, uint32_t pc8, int dest, int want_carry,
                          int *carry_reg) {
    uint32_t rm = BITS(shifter, 3, 0), type = BITS(shifter, 6, 5);
    int m = reg_or_pc(b, rm, pc8, dest);
    if (BIT(shifter, 4)) {
        uint32_t rs = BITS(shifter, 11, 8);
        a64_emit_arm_shift_reg_w(b, dest, m, (int)rs, (int)type, want_carry);
        if (carry_reg) *carry_reg = want_carry ? 17 : 31;
        return;
    }
    a64_emit_shift_imm_w(b, dest, m, (int)type, (int)BITS(shifter, 11, 7), want_carry, carry_reg);
}

static void dp_logical_reg(a32_block_buf *b, uint32_t opc, int s, int d, int n, int m, int sh, int amt) {
    switch (opc) {
    case 0: case 8: a64_emit_and_reg_w(b, s, d, n, m, sh, amt); break;
    case 1: case 9: a64_emit_eor_reg_w(b, d, n, m, sh, amt); break;
    case 12: a64_emit_orr_reg_w(b, d, n, m, sh, amt); break;
    case 13:
        if (sh == 0 && amt == 0) a64_emit_mov_w(b, d, m);
        else a64_emit_orr_reg_w(b, d, 31, m, sh, amt);
        break;
    case 14: a64_emit_bic_reg_w(b, s, d, n, m, sh, amt); break;
    default: a64_emit_orn_reg_w(b, d, 31, m, sh, amt); break;
    }
}

/* Data processing (AND ... MVN), both classes. Returns 0 to refuse. */
static int t_dp(a32_block_buf *b, uint32_t pc, uint32_t insn, uint32_t live, int *stop) {
    uint32_t cond = insn >> 28, opc = BITS(insn, 24, 21), rn = BITS(insn, 19, 16), rd = BITS(insn, 15, 12);
    int s = (int)BIT(insn, 20), imm_form = (int)BIT(insn, 25);
    int test = opc >= 8 && opc <= 11, logical = is_logical(opc);
    uint32_t pc8 = pc + 8u;
    if (!imm_form && BIT(insn, 4) && (rd == 15 || rn == 15 || BITS(insn, 3, 0) == 15 || BITS(insn, 11, 8) == 15))
        return 0; /* register-shifted register with the pc: unpredictable */
    if (test && live == 0) return 1;
    if (s && !test && live == 0 && rd != 15) {
        s = 0;
        if (b->ctx) b->ctx->flags_elided++;
    }
    int d = test ? 15 : (rd == 15 ? 15 : (int)rd);
    int uses_rn = opc != 13 && opc != 15;
    int need_carry = s && logical && (live & FL_C);
    int cv_dead = (live & (FL_C | FL_V)) == 0;
    if (cond == 14 && !test && rd == 14 &&
        ((uses_rn && rn == 15) || (!imm_form && BITS(insn, 3, 0) == 15)))
        b->pending_call = 1;

    if (imm_form) {
        uint32_t rot = BITS(insn, 11, 8) * 2u, imm8 = insn & 0xFFu;
        uint32_t v = rot ? ((imm8 >> rot) | (imm8 << (32u - rot))) : imm8;
        int carry_known = rot != 0;
        int carry_bit = (int)(v >> 31);
        if (!s && (opc == 4 || opc == 2) && rn == 15) {
            a64_emit_mov_imm32(b, d, opc == 4 ? pc8 + v : pc8 - v);
            goto done;
        }
        int n = uses_rn ? reg_or_pc(b, rn, pc8, 15) : 31;
        switch (opc) {
        case 2: case 4: case 10: case 11: { /* SUB ADD CMP CMN */
            int add = opc == 4 || opc == 11;
            int ss = s || test;
            int dd = test ? 31 : d;
            if (v <= 0xFFFu || ((v & 0xFFFu) == 0 && v <= 0xFFF000u)) {
                uint32_t i12 = v <= 0xFFFu ? v : v >> 12;
                int sh = v <= 0xFFFu ? 0 : 1;
                if (add) a64_emit_add_imm_w(b, ss, dd, n, i12, sh);
                else a64_emit_sub_imm_w(b, ss, dd, n, i12, sh);
            } else {
                a64_emit_mov_imm32(b, 16, v);
                if (add) a64_emit_add_reg_w(b, ss, dd, n, 16, 0, 0);
                else a64_emit_sub_reg_w(b, ss, dd, n, 16, 0, 0);
            }
            break;
        }
        case 3: /* RSB */
            if (v == 0) a64_emit_sub_reg_w(b, s, d, 31, n, 0, 0);
            else {
                a64_emit_mov_imm32(b, 16, v);
                a64_emit_sub_reg_w(b, s, d, 16, n, 0, 0);
            }
            break;
        case 5: case 6: case 7: { /* ADC SBC RSC */
            int m = 31;
            if (v) {
                a64_emit_mov_imm32(b, 16, v);
                m = 16;
            }
            if (opc == 5) a64_emit_adc_w(b, s, d, n, m);
            else if (opc == 6) a64_emit_sbc_w(b, s, d, n, m);
            else a64_emit_sbc_w(b, s, d, m, n);
            break;
        }
        case 13: /* MOV */
            a64_emit_mov_imm32(b, d, v);
            if (s) {
                if (cv_dead) a64_emit_and_reg_w(b, 1, 31, d, d, 0, 0);
                else a64_emit_logical_flags(b, d, carry_known, carry_bit, 31);
            }
            break;
        case 15: /* MVN */
            a64_emit_mov_imm32(b, d, ~v);
            if (s) {
                if (cv_dead) a64_emit_and_reg_w(b, 1, 31, d, d, 0, 0);
                else a64_emit_logical_flags(b, d, carry_known, carry_bit, 31);
            }
            break;
        default: { /* AND EOR TST TEQ ORR BIC */
            int lop = (opc == 0 || opc == 8 || opc == 14) ? 0 : (opc == 12 ? 1 : 2);
            uint32_t val = opc == 14 ? ~v : v;
            int flag_form = s && cv_dead && lop == 0;
            a64_emit_logical_any_w(b, flag_form ? 3 : lop, test && opc == 8 && flag_form ? 31 : d, n, val, 16);
            if (s && !flag_form) {
                if (cv_dead) a64_emit_and_reg_w(b, 1, 31, d, d, 0, 0);
                else a64_emit_logical_flags(b, d, carry_known, carry_bit, 31);
            }
            break;
        }
        }
    } else {
        uint32_t rm = BITS(insn, 3, 0), type = BITS(insn, 6, 5), amount = BITS(insn, 11, 7);
        int n = uses_rn ? reg_or_pc(b, rn, pc8, 15) : 31;
        int m, sh = 0, amt = 0, carry_reg = 31;
        int arith_fusable = opc == 2 || opc == 4 || opc == 10 || opc == 11;
        int shift_has_carry = BIT(insn, 4) || !(type == 0 && amount == 0);
        int want_carry = need_carry && shift_has_carry;
        if (!BIT(insn, 4) && !want_carry && (logical || arith_fusable) &&
            a32_pred_fuse_imm_shift(type, amount, logical, 0, &sh, &amt)) {
            m = reg_or_pc(b, rm, pc8, 16);
        } else if (!BIT(insn, 4) && type == 0 && amount == 0) {
            sh = amt = 0;
            m = reg_or_pc(b, rm, pc8, 16);
        } else {
            sh = amt = 0;
            a32_emit_shifted_reg(b, insn & 0xFFFu, pc8, 16, want_carry, &carry_reg);
            m = 16;
        }
        switch (opc) {
        case 2: case 4: case 10: case 11: {
            int add = opc == 4 || opc == 11;
            int dd = test ? 31 : d;
            if (add) a64_emit_add_reg_w(b, s || test, dd, n, m, sh, amt);
            else a64_emit_sub_reg_w(b, s || test, dd, n, m, sh, amt);
            break;
        }
        case 3: a64_emit_sub_reg_w(b, s, d, m, n, 0, 0); break;
        case 5: a64_emit_adc_w(b, s, d, n, m); break;
        case 6: a64_emit_sbc_w(b, s, d, n, m); break;
        case 7: a64_emit_sbc_w(b, s, d, m, n); break;
        default: {
            int flag_form = s && cv_dead && (opc == 0 || opc == 8 || opc == 14);
            dp_logical_reg(b, opc, flag_form, (flag_form && opc == 8) ? 31 : d, n, m, sh, amt);
            if (s && !flag_form) {
                if (cv_dead) a64_emit_and_reg_w(b, 1, 31, d, d, 0, 0);
                else a64_emit_logical_flags(b, d, 0, 0, want_carry ? carry_reg : 31);
            }
            break;
        }
        }
    }
done:
    if (rd == 15 && !test) {
        /* with S (MOVS pc, lr and the like; there is no SPSR to restore) the flags are set
         * and the pc takes the result without a change of instruction set */
        a64_emit_exit_branch_reg(b, 15, !s);
        if (cond == 14) *stop = 1;
    }
    return 1;
}

/* ---- loads and stores ------------------------------------------------------------------------ */

static void emit_access(a32_block_buf *b, int load, int size, int sign, int rt, int ra) {
    if (load) {
        if (size == 4) a64_emit_guest_ldr_w(b, rt, ra);
        else if (size == 1) (sign ? a64_emit_guest_ldrsb_w : a64_emit_guest_ldrb_w)(b, rt, ra);
        else (sign ? a64_emit_guest_ldrsh_w : a64_emit_guest_ldrh_w)(b, rt, ra);
    } else {
        if (size == 4) a64_emit_guest_str_w(b, rt, ra);
        else if (size == 1) a64_emit_guest_strb_w(b, rt, ra);
        else a64_emit_guest_strh_w(b, rt, ra);
    }
}

/* Shared by the word/byte and the halfword/doubleword forms. offset_reg < 0: immediate
 * offset imm; otherwise the (shifted) register described by shifter. */
static int t_single(a32_block_buf *b, uint32_t pc, uint32_t insn, int size, int sign, int dual, int reg_form,
                    uint32_t imm, uint32_t shifter, int *stop) {
    uint32_t cond = insn >> 28, rn = BITS(insn, 19, 16), rt = BITS(insn, 15, 12);
    int p = (int)BIT(insn, 24), u = (int)BIT(insn, 23), w = (int)BIT(insn, 21), l = (int)BIT(insn, 20);
    uint32_t pc8 = pc + 8u;
    int wb = !p || w;
    if (!p && w) return 0; /* unprivileged forms */
    if (rn == 15 && wb) return 0;
    uint32_t rm = BITS(shifter, 3, 0);
    if (reg_form && rm == 15) return 0;
    if (wb && rn == rt && !l) {
        /* store with write-back of its own data register: stores the old value */
    }
    if (dual && ((rt & 1u) || rt == 14)) return 0;
    if ((size != 4 || sign || dual) && rt == 15) return 0;
    if (reg_form && dual && l && (rm == rt || rm == rt + 1u)) return 0;
    if (dual && l && wb && (rn == rt || rn == rt + 1u)) return 0;

    /* an immediate offset off the base register: the host's addressing mode where it serves */
    if (!reg_form && rn != 15 && !(rt == 15 && !l)) {
        int32_t off = p ? (u ? (int32_t)(imm & 0xFFFu) : -(int32_t)(imm & 0xFFFu)) : 0;
        int done = dual ? a64_emit_guest_pair_off(b, l, (int)rt, (int)rt + 1, (int)rn, off)
                        : a64_emit_guest_access_at(b, l, size, sign, rt == 15 ? 15 : (int)rt, (int)rn, off);
        if (done) {
            if (wb && !(l && !dual && rn == rt)) {
                if (u) a64_emit_add_imm_w(b, 0, (int)rn, (int)rn, imm & 0xFFFu, 0);
                else a64_emit_sub_imm_w(b, 0, (int)rn, (int)rn, imm & 0xFFFu, 0);
            }
            if (l && rt == 15) {
                a64_emit_exit_branch_reg(b, 15, 1);
                if (cond == 14) *stop = 1;
            }
            return 1;
        }
    }
    /* a register offset added to the base, unshifted or scaled by the access size: the host's
     * register-offset addressing mode where it serves */
    if (reg_form && !dual && p && !wb && u && rn != 15 && !(rt == 15 && !l) && BITS(shifter, 6, 5) == 0 &&
        a64_emit_guest_access_index(b, l, size, sign, rt == 15 ? 15 : (int)rt, (int)rn, (int)rm,
                                    (int)BITS(shifter, 11, 7))) {
        if (l && rt == 15) {
            a64_emit_exit_branch_reg(b, 15, 1);
            if (cond == 14) *stop = 1;
        }
        return 1;
    }
    int off_in_w16 = 0;
    /* address into w22, or the base register itself where that is the address */
    int ra = 22;
    if (rn == 15 && !reg_form && l && !dual && rt != 15 && a64_emit_literal_load(b, (int)rt, u ? pc8 + imm : pc8 - imm, size, sign))
        return 1;
    if (rn == 15 && !reg_form) {
        a64_emit_mov_imm32(b, 22, u ? pc8 + imm : pc8 - imm);
    } else if (!reg_form && !dual && a64_guest_base_is_address(b, (int)rn, p ? imm & 0xFFFu : 0u, p && wb)) {
        ra = (int)rn;
    } else if (!reg_form) {
        int n = (int)rn;
        if (p) {
            if (u) a64_emit_add_imm_w(b, 0, 22, n, imm & 0xFFFu, 0);
            else a64_emit_sub_imm_w(b, 0, 22, n, imm & 0xFFFu, 0);
        } else {
            a64_emit_mov_w(b, 22, n);
        }
    } else {
        int n = reg_or_pc(b, rn, pc8, 22);
        uint32_t type = BITS(shifter, 6, 5), amount = BITS(shifter, 11, 7);
        int sh, amt;
        int fused = a32_pred_fuse_imm_shift(type, amount, 0, 0, &sh, &amt);
        if (!p) {
            /* post-indexed: the offset is kept in w16 for the write-back */
            if (fused && type == 0 && amount == 0) a64_emit_mov_w(b, 16, (int)rm);
            else a32_emit_shifted_reg(b, shifter & 0xFFFu, pc8, 16, 0, NULL);
            off_in_w16 = 1;
            a64_emit_mov_w(b, 22, n);
        } else if (fused) {
            if (u) a64_emit_add_reg_w(b, 0, 22, n, (int)rm, sh, amt);
            else a64_emit_sub_reg_w(b, 0, 22, n, (int)rm, sh, amt);
        } else {
            a32_emit_shifted_reg(b, shifter & 0xFFFu, pc8, 16, 0, NULL);
            if (u) a64_emit_add_reg_w(b, 0, 22, n, 16, 0, 0);
            else a64_emit_sub_reg_w(b, 0, 22, n, 16, 0, 0);
        }
    }
    /* the access */
    if (dual) {
        if (l) a64_emit_guest_ldrd_w(b, (int)rt, (int)rt + 1, 22);
        else a64_emit_guest_strd_w(b, (int)rt, (int)rt + 1, 22);
    } else if (l) {
        emit_access(b, 1, size, sign, rt == 15 ? 15 : (int)rt, ra);
    } else {
        int t = (int)rt;
        if (rt == 15) {
            a64_emit_mov_pc32(b, 15, pc8);
            t = 15;
        }
        emit_access(b, 0, size, 0, t, ra);
    }
    /* write-back */
    if (wb && rn != 15 && !(l && !dual && rn == rt)) {
        int n = (int)rn;
        if (p) a64_emit_mov_w(b, n, 22);
        else if (off_in_w16) {
            if (u) a64_emit_add_reg_w(b, 0, n, n, 16, 0, 0);
            else a64_emit_sub_reg_w(b, 0, n, n, 16, 0, 0);
        } else {
            if (u) a64_emit_add_imm_w(b, 0, n, n, imm & 0xFFFu, 0);
            else a64_emit_sub_imm_w(b, 0, n, n, imm & 0xFFFu, 0);
        }
    }
    if (l && rt == 15) {
        a64_emit_exit_branch_reg(b, 15, 1);
        if (cond == 14) *stop = 1;
    }
    return 1;
}

/* ---- miscellaneous, multiply and synchronisation --------------------------------------------- */

static int t_misc(a32_block_buf *b, uint32_t pc, uint32_t insn, uint32_t live, int *stop) {
    uint32_t cond = insn >> 28;
    uint32_t rn = BITS(insn, 19, 16), rd = BITS(insn, 15, 12), rs = BITS(insn, 11, 8), rm = BITS(insn, 3, 0);
    uint32_t pc8 = pc + 8u;
    /* BX Rm */
    if ((insn & 0x0FFFFFF0u) == 0x012FFF10u) {
        int m = reg_or_pc(b, rm, pc8, 15);
        a64_emit_exit_branch_reg(b, m, 1);
        if (cond == 14) *stop = 1;
        return 1;
    }
    /* BLX Rm (BLX pc: to the address + 8, in ARM state) */
    if ((insn & 0x0FFFFFF0u) == 0x012FFF30u) {
        if (rm == 15) a64_emit_mov_pc32(b, 15, pc8);
        else a64_emit_mov_w(b, 15, (int)rm);
        a64_emit_mov_pc32(b, 14, pc + 4u);
        if (cond == 14) {
            b->call_flag = 1;
            *stop = 1;
        }
        a64_emit_exit_branch_reg(b, 15, 1);
        return 1;
    }
    /* CLZ */
    if ((insn & 0x0FFF0FF0u) == 0x016F0F10u) {
        if (rd == 15) return 0;
        a64_emit_clz_w(b, (int)rd, reg_or_pc(b, rm, pc8, 15));
        return 1;
    }
    /* MOVW / MOVT */
    if ((insn & 0x0FB00000u) == 0x03000000u) {
        if (rd == 15) return 0;
        uint32_t imm16 = (BITS(insn, 19, 16) << 12) | (insn & 0xFFFu);
        if (BIT(insn, 22)) a64_emit_movk_w(b, (int)rd, imm16, 1);
        else a64_emit_movz_w(b, (int)rd, imm16, 0);
        return 1;
    }
    /* hints */
    if ((insn & 0x0FFFFF00u) == 0x0320F000u) return 1;
    /* MRS */
    if ((insn & 0x0FBF0FFFu) == 0x010F0000u) {
        if (rd == 15) return 0;
        a64_emit_mrs_cpsr(b, (int)rd);
        return 1;
    }
    /* MSR register / immediate (CPSR only) */
    if ((insn & 0x0FF0FFF0u) == 0x0120F000u || (insn & 0x0FB3F000u) == 0x0320F000u) {
        uint32_t mask = BITS(insn, 19, 16);
        if (BIT(insn, 22)) return 0;
        int src;
        if (BIT(insn, 25)) {
            uint32_t rot = BITS(insn, 11, 8) * 2u, imm8 = insn & 0xFFu;
            a64_emit_mov_imm32(b, 15, rot ? ((imm8 >> rot) | (imm8 << (32u - rot))) : imm8);
            src = 15;
        } else {
            if (rm == 15) return 0;
            src = (int)rm;
        }
        a64_emit_msr_cpsr_reg(b, src, mask);
        return 1;
    }
    /* multiplies: the pc as an operand reads as the address + 8 (from W15, which the
     * sequences read before they write it); never a result */
    if ((insn & 0x0F0000F0u) == 0x00000090u) {
        uint32_t op = BITS(insn, 23, 21);
        int s = (int)BIT(insn, 20);
        const int rd_is_result = op == 2 || op >= 4; /* RdLo of the long forms */
        if (rn == 15 || (rd == 15 && (rd_is_result || op == 1 || op == 3))) return 0;
        if (rs == 15 || rm == 15) a64_emit_mov_pc32(b, 15, pc8);
        switch (op) {
        case 0: case 1:
            if (op == 0 && rd != 0) { /* MUL encodes Ra = 0 */ }
            a64_emit_madd_w(b, (int)rn, (int)rm, (int)rs, op == 1 ? (int)rd : 31);
            if (s) {
                if (live) a64_emit_update_nz_keep_cv(b, (int)rn);
                else if (b->ctx) b->ctx->flags_elided++;
            }
            return 1;
        case 2:
            if (s || rn == rd) return 0;
            a64_emit_umaal(b, (int)rd, (int)rn, (int)rm, (int)rs);
            return 1;
        case 3:
            if (s) return 0;
            a64_emit_msub_w(b, (int)rn, (int)rm, (int)rs, (int)rd);
            return 1;
        default:
            if (rn == rd) return 0;
            if (s && !live) {
                s = 0;
                if (b->ctx) b->ctx->flags_elided++;
            }
            a64_emit_mull(b, (int)BIT(op, 1), (int)BIT(op, 0), s, (int)rd, (int)rn, (int)rm, (int)rs);
            return 1;
        }
    }
    /* SWP, SWPB */
    if ((insn & 0x0FB00FF0u) == 0x01000090u) {
        int byte = (int)BIT(insn, 22);
        if (rn == 15 || rd == 15 || rm == 15 || rn == rd || rn == rm) return 0;
        a64_emit_mov_w(b, 16, (int)rm);
        a64_emit_guest_addr_x(b, 22, (int)rn, byte ? 1u : 4u, 1);
        uint64_t again = b->count;
        if (byte) a64_emit_ldxr_b(b, 15, 22);
        else a64_emit_ldxr_w(b, 15, 22);
        if (byte) a64_emit_stxr_b(b, 17, 16, 22);
        else a64_emit_stxr_w(b, 17, 16, 22);
        a64_emit_cbz_w(b, 1, 17, (int32_t)again - (int32_t)b->count);
        a64_emit_mov_w(b, (int)rd, 15);
        return 1;
    }
    /* LDREX family */
    if ((insn & 0x0F900FFFu) == 0x01900F9Fu) {
        uint32_t sz = BITS(insn, 22, 21); /* 0 word, 1 double, 2 byte, 3 half */
        if (rn == 15 || rd == 15 || (sz == 1 && ((rd & 1u) || rd == 14))) return 0;
        static const uint32_t bytes[4] = {4, 8, 1, 2};
        a64_emit_guest_excl_addr_x(b, 22, (int)rn, bytes[sz], 0);
        switch (sz) {
        case 0: a64_emit_ldxr_w(b, (int)rd, 22); break;
        case 2: a64_emit_ldxr_b(b, (int)rd, 22); break;
        case 3: a64_emit_ldxr_h(b, (int)rd, 22); break;
        default:
            a64_emit_ldxr_x(b, 15, 22);
            a64_emit_mov_w(b, (int)rd, 15);
            a64_emit_ubfm_x(b, (int)rd + 1, 15, 32, 63);
            break;
        }
        a64_emit_excl_open(b, 22, sz == 1 ? 15 : (int)rd, bytes[sz]);
        return 1;
    }
    /* STREX family: Rd status, Rt data */
    if ((insn & 0x0F900FF0u) == 0x01800F90u) {
        uint32_t sz = BITS(insn, 22, 21);
        if (rn == 15 || rd == 15 || rm == 15 || rd == rn || rd == rm || (sz == 1 && (rd == rm + 1u)) ||
            (sz == 1 && (rm & 1u)))
            return 0;
        static const uint32_t bytes[4] = {4, 8, 1, 2};
        a64_emit_guest_excl_addr_x(b, 22, (int)rn, bytes[sz], 1);
        a64_emit_strex_monitor_check(b, pc, bytes[sz]);
        switch (sz) {
        case 0: a64_emit_stxr_w(b, (int)rd, (int)rm, 22); break;
        case 2: a64_emit_stxr_b(b, (int)rd, (int)rm, 22); break;
        case 3: a64_emit_stxr_h(b, (int)rd, (int)rm, 22); break;
        default: /* STREXD: Rt low, Rt + 1 high (with Rt = 14 the pc, the address + 8) */
            a64_emit_orr_reg_w(b, 15, 31, (int)rm, 0, 0);
            if (rm == 14) a64_emit_mov_imm32(b, 16, pc + 8u);
            a64_emit_bfi_x(b, 15, rm == 14 ? 16 : (int)rm + 1, 32, 32);
            a64_emit_stxr_x(b, (int)rd, 15, 22);
            break;
        }
        a64_emit_excl_close(b);
        return 1;
    }
    /* CRC32B/H/W, CRC32CB/CH/CW */
    if ((insn & 0x0F900DF0u) == 0x01000040u) {
        uint32_t sz = BITS(insn, 22, 21);
        if (sz == 3 || rn == 15 || rd == 15 || rm == 15) return 0;
        a64_emit_crc32_w(b, (int)rd, (int)rn, (int)rm, (int)sz, (int)BIT(insn, 9));
        return 1;
    }
    /* QADD, QSUB, QDADD, QDSUB */
    if ((insn & 0x0F900FF0u) == 0x01000050u) {
        if (rn == 15 || rd == 15 || rm == 15) return 0;
        uint32_t op = BITS(insn, 22, 21);
        a64_emit_qaddsub(b, (int)rd, (int)rm, (int)rn, (int)(op & 1u), (int)(op >> 1));
        return 1;
    }
    /* SMLAxy, SMULxy */
    if ((insn & 0x0FF00090u) == 0x01000080u || (insn & 0x0FF00090u) == 0x01600080u) {
        int mul = (insn & 0x0FF00090u) == 0x01600080u;
        if (rn == 15 || rm == 15 || rs == 15 || (!mul && rd == 15)) return 0;
        a64_emit_smla_xy(b, (int)rn, (int)rm, (int)rs, mul ? 15 : (int)rd, (int)BIT(insn, 5), (int)BIT(insn, 6));
        return 1;
    }
    /* SMLAWy, SMULWy */
    if ((insn & 0x0FF000B0u) == 0x01200080u || (insn & 0x0FF000B0u) == 0x012000A0u) {
        int mul = BIT(insn, 5);
        if (rn == 15 || rm == 15 || rs == 15 || (!mul && rd == 15)) return 0;
        a64_emit_smlaw_y(b, (int)rn, (int)rm, (int)rs, mul ? 15 : (int)rd, (int)BIT(insn, 6));
        return 1;
    }
    /* SMLALxy */
    if ((insn & 0x0FF00090u) == 0x01400080u) {
        if (rn == 15 || rd == 15 || rm == 15 || rs == 15 || rn == rd) return 0;
        a64_emit_smlal_xy(b, (int)rd, (int)rn, (int)rm, (int)rs, (int)BIT(insn, 5), (int)BIT(insn, 6));
        return 1;
    }
    /* extra loads and stores */
    if ((insn & 0x0E000090u) == 0x00000090u && BITS(insn, 6, 5) != 0) {
        uint32_t op2 = BITS(insn, 6, 5);
        int l = (int)BIT(insn, 20);
        int reg_form = !BIT(insn, 22);
        uint32_t imm = (BITS(insn, 11, 8) << 4) | rm;
        if (reg_form && BITS(insn, 11, 8) != 0) return 0;
        if (op2 == 1) return t_single(b, pc, insn, 2, 0, 0, reg_form, imm, rm, stop);
        if (op2 == 2 && l) return t_single(b, pc, insn, 1, 1, 0, reg_form, imm, rm, stop);
        if (op2 == 3 && l) return t_single(b, pc, insn, 2, 1, 0, reg_form, imm, rm, stop);
        /* LDRD (op2 2, L 0) and STRD (op2 3, L 0): the L bit is 0 for both */
        uint32_t fixed = op2 == 2 ? (insn | (1u << 20)) : (insn & ~(1u << 20));
        return t_single(b, pc, fixed, 8, 0, 1, reg_form, imm, rm, stop);
    }
    (void)live;
    return 0;
}

/* ---- media ----------------------------------------------------------------------------------- */

static int t_media(a32_block_buf *b, uint32_t insn) {
    uint32_t rn = BITS(insn, 19, 16), rd = BITS(insn, 15, 12), rs = BITS(insn, 11, 8), rm = BITS(insn, 3, 0);
    if ((insn & 0x0FD0F0F0u) == 0x0710F010u) { /* SDIV/UDIV: Rd 19-16, Rm 11-8, Rn 3-0 */
        if (rn == 15 || rs == 15 || rm == 15) return 0;
        if (BIT(insn, 21)) a64_emit_udiv_w(b, (int)rn, (int)rm, (int)rs);
        else a64_emit_sdiv_w(b, (int)rn, (int)rm, (int)rs);
        return 1;
    }
    if ((insn & 0x0FA00070u) == 0x07A00050u) { /* SBFX/UBFX */
        uint32_t lsb = BITS(insn, 11, 7), width = BITS(insn, 20, 16) + 1u;
        if (rd == 15 || rm == 15 || lsb + width > 32) return 0;
        if (BIT(insn, 22)) a64_emit_ubfx_w(b, (int)rd, (int)rm, (int)lsb, (int)width);
        else a64_emit_sbfx_w(b, (int)rd, (int)rm, (int)lsb, (int)width);
        return 1;
    }
    if ((insn & 0x0FE00070u) == 0x07C00010u) { /* BFI/BFC */
        uint32_t lsb = BITS(insn, 11, 7), msb = BITS(insn, 20, 16);
        if (rd == 15 || msb < lsb) return 0;
        a64_emit_bfi_w(b, (int)rd, rm == 15 ? 31 : (int)rm, (int)lsb, (int)(msb - lsb + 1u));
        return 1;
    }
    if ((insn & 0x0FBF0F70u) == 0x06BF0F30u) { /* REV REV16 RBIT REVSH */
        if (rd == 15 || rm == 15) return 0;
        uint32_t k = (BIT(insn, 22) << 1) | BIT(insn, 7);
        if (k == 0) a64_emit_rev_w(b, (int)rd, (int)rm);
        else if (k == 1) a64_emit_rev16_w(b, (int)rd, (int)rm);
        else if (k == 2) a64_emit_rbit_w(b, (int)rd, (int)rm);
        else {
            a64_emit_rev16_w(b, 15, (int)rm);
            a64_emit_sbfm_w(b, (int)rd, 15, 0, 15);
        }
        return 1;
    }
    if ((insn & 0x0F8003F0u) == 0x06800070u) { /* extends */
        uint32_t op = BITS(insn, 22, 20), rot = BITS(insn, 11, 10) * 8u;
        if (rd == 15 || rm == 15) return 0;
        int sign, half;
        switch (op) {
        case 2: sign = 1; half = 0; break;
        case 3: sign = 1; half = 1; break;
        case 6: sign = 0; half = 0; break;
        case 7: sign = 0; half = 1; break;
        case 0:
        case 4:
            a64_emit_xt_add16(b, op == 0, (int)rd, (int)rn, (int)rm, (int)rot);
            return 1;
        default: return 0;
        }
        a64_emit_xt_add(b, sign, half, (int)rd, (int)rn, (int)rm, (int)rot);
        return 1;
    }
    if ((insn & 0x0FB00FF0u) == 0x06A00F30u) { /* SSAT16/USAT16 */
        uint32_t sat = BITS(insn, 19, 16);
        if (rd == 15 || rm == 15) return 0;
        if (BIT(insn, 22)) a64_emit_sat16(b, 0, (int)rd, (int)sat, (int)rm);
        else a64_emit_sat16(b, 1, (int)rd, (int)sat + 1, (int)rm);
        return 1;
    }
    if ((insn & 0x0FA00030u) == 0x06A00010u) { /* SSAT/USAT */
        uint32_t sat = BITS(insn, 20, 16), sh = BITS(insn, 11, 7);
        if (rd == 15 || rm == 15) return 0;
        if (BIT(insn, 22)) a64_emit_usat(b, (int)rd, (int)sat, (int)rm, (int)BIT(insn, 6), (int)sh);
        else a64_emit_ssat(b, (int)rd, (int)sat + 1, (int)rm, (int)BIT(insn, 6), (int)sh);
        return 1;
    }
    if ((insn & 0x0F800F10u) == 0x06000F10u) { /* parallel additions and subtractions */
        static const int types[8] = {-1, 0, 1, 2, -1, 4, 5, 6};
        static const int sub_masks[8] = {0, 1, 2, 3, 0, -1, -1, 15};
        uint32_t op1 = BITS(insn, 22, 20), op2 = BITS(insn, 7, 5);
        int type = types[op1];
        if (type < 0 || sub_masks[op2] < 0 || rn == 15 || rd == 15 || rm == 15) return 0;
        int half = op2 < 4;
        int exchange = op2 == 1 || op2 == 2;
        a64_emit_parallel_addsub(b, type, half, exchange, (uint32_t)sub_masks[op2], (int)rd, (int)rn, (int)rm);
        return 1;
    }
    if ((insn & 0x0FF00FF0u) == 0x06800FB0u) { /* SEL */
        if (rn == 15 || rd == 15 || rm == 15) return 0;
        a64_emit_sel(b, (int)rd, (int)rn, (int)rm);
        return 1;
    }
    if ((insn & 0x0FF00030u) == 0x06800010u) { /* PKHBT, PKHTB */
        if (rn == 15 || rd == 15 || rm == 15) return 0;
        a64_emit_pkh(b, (int)BIT(insn, 6), (int)rd, (int)rn, (int)rm, (int)BITS(insn, 11, 7));
        return 1;
    }
    if ((insn & 0x0FF00090u) == 0x07000010u || (insn & 0x0FF00090u) == 0x07400010u) { /* SMLAD.., SMLALD.. */
        if (rn == 15 || rs == 15 || rm == 15) return 0;
        int sub = (int)BIT(insn, 6), x = (int)BIT(insn, 5);
        if (BIT(insn, 22)) {
            if (rd == 15 || rd == rn) return 0;
            a64_emit_smlald(b, (int)rd, (int)rn, (int)rm, (int)rs, sub, x);
        } else {
            a64_emit_smlad(b, (int)rn, (int)rm, (int)rs, (int)rd, sub, x);
        }
        return 1;
    }
    if ((insn & 0x0FF000F0u) == 0x07800010u) { /* USAD8, USADA8 */
        if (rn == 15 || rs == 15 || rm == 15) return 0;
        a64_emit_usad8(b, (int)rn, (int)rm, (int)rs, (int)rd);
        return 1;
    }
    if ((insn & 0x0FF00010u) == 0x07500010u && (BITS(insn, 7, 6) == 0 || BITS(insn, 7, 6) == 3)) {
        /* SMMLA, SMMUL (bits 7-6 00), SMMLS (11), each with its rounding R form (bit 5) */
        if (rn == 15 || rs == 15 || rm == 15) return 0;
        int sub = (int)BIT(insn, 6), rnd = (int)BIT(insn, 5);
        if (sub && rd == 15) return 0;
        a64_emit_smmla(b, (int)rn, (int)rm, (int)rs, (int)rd, sub, rnd);
        return 1;
    }
    return 0;
}

/* ---- one instruction --------------------------------------------------------------------------- */

static int decode_body(a32_guest_ctx *ctx, a32_block_buf *b, uint32_t pc, uint32_t insn, uint32_t live,
                       int *stop) {
    uint32_t cond = insn >> 28, cls = BITS(insn, 27, 25);
    (void)ctx;
    if (cond == 15 ? ((insn & 0xFE000000u) == 0xF2000000u || (insn & 0xFF100000u) == 0xF4000000u ||
                      (insn & 0xFF000E10u) == 0xFE000A00u) /* and VSEL, VMAXNM, VRINT, VCVT */
                   : ((cls == 6 || (cls == 7 && !BIT(insn, 24))) && (BITS(insn, 11, 8) & 0xEu) == 0xAu))
        return a32_decode_vfp_neon_a32(b, insn, pc); /* VFP and Advanced SIMD */
    if (cond == 15) {
        if (insn == 0xF57FF01Fu) {
            a64_emit_clrex(b);
            a64_emit_excl_close(b);
            return 1;
        }
        if ((insn & 0xFFFFFFF0u) == 0xF57FF040u) { a64_emit_dsb_ish(b); return 1; }
        if ((insn & 0xFFFFFFF0u) == 0xF57FF050u) { a64_emit_dmb_ish(b); return 1; }
        if ((insn & 0xFFFFFFF0u) == 0xF57FF060u) { a64_emit_isb(b); return 1; }
        if ((insn & 0x0F300000u) == 0x05100000u || (insn & 0x0F300010u) == 0x07100000u ||
            (insn & 0x0F700000u) == 0x04500000u || (insn & 0x0F700010u) == 0x06500000u)
            return 1; /* PLD, PLDW, PLI */
        if (cls == 5) { /* BLX immediate */
            int32_t off = (int32_t)(insn << 8) >> 6;
            uint32_t target = (pc + 8u + (uint32_t)off + (BIT(insn, 24) << 1)) | 1u;
            a64_emit_mov_pc32(b, 14, pc + 4u);
            b->call_flag = 1;
            a64_emit_exit_branch_imm(b, target, 1);
            *stop = 1;
            return 1;
        }
        return 0;
    }
    if ((insn & 0x0FF000F0u) == 0x01200070u) { /* BKPT */
        a64_emit_exit_bkpt(b, pc);
        *stop = 1;
        return 1;
    }
    switch (cls) {
    case 5: { /* B, BL */
        int32_t off = (int32_t)(insn << 8) >> 6;
        uint32_t target = pc + 8u + (uint32_t)off;
        if (BIT(insn, 24)) {
            a64_emit_mov_pc32(b, 14, pc + 4u);
            if (cond == 14) b->call_flag = 1;
        }
        a64_emit_exit_branch(b, target);
        if (cond == 14) *stop = 1;
        return 1;
    }
    case 2:
        return t_single(b, pc, insn, BIT(insn, 22) ? 1 : 4, 0, 0, 0, insn & 0xFFFu, 0, stop);
    case 3:
        if (!BIT(insn, 4)) return t_single(b, pc, insn, BIT(insn, 22) ? 1 : 4, 0, 0, 1, 0, insn & 0xFFFu, stop);
        return t_media(b, insn);
    case 4: {
        if (BIT(insn, 22)) return 0; /* user registers / exception return */
        int st = 0;
        int ok = a64_emit_ldm_stm(b, (int)BITS(insn, 19, 16), insn & 0xFFFFu, (int)BIT(insn, 20), (int)BIT(insn, 24),
                                  (int)BIT(insn, 23), (int)BIT(insn, 21), pc + 8u, cond == 14, &st);
        if (st) *stop = 1;
        return ok;
    }
    case 0:
    case 1:
        if (is_dp(insn)) return t_dp(b, pc, insn, live, stop);
        return t_misc(b, pc, insn, live, stop);
    case 6: /* MRRC p15 (the virtual counter) */
        if (BITS(insn, 11, 8) == 15) return a64_emit_cp15(b, insn);
        return 0;
    case 7:
        if (BIT(insn, 24)) {
            a64_emit_exit_svc(b, pc + 4u, insn & 0xFFFFFFu);
            if (cond == 14) *stop = 1;
            return 1;
        }
        if (BITS(insn, 11, 8) == 15) return a64_emit_cp15(b, insn);
        return 0;
    default:
        return 0;
    }
}

typedef struct emit_mark {
    uint64_t count, cold, fix;
    uint32_t succ_count, vfp_sites;
    uint8_t call_flag, pending_call;
} emit_mark;

static void mark(const a32_block_buf *b, emit_mark *m) {
    m->count = b->count;
    m->cold = b->cold_count;
    m->fix = b->fix_count;
    m->succ_count = b->succ_count;
    m->vfp_sites = b->vfp_site_words;
    m->call_flag = b->call_flag;
    m->pending_call = b->pending_call;
}

static void rewind_to(a32_block_buf *b, const emit_mark *m) {
    b->count = m->count;
    b->cold_count = m->cold;
    b->fix_count = m->fix;
    b->succ_count = m->succ_count;
    b->vfp_site_words = m->vfp_sites;
    b->call_flag = m->call_flag;
    b->pending_call = m->pending_call;
}

static void refuse(a32_guest_ctx *ctx, a32_block_buf *b, uint32_t pc, uint32_t insn) {
    if (ctx && ctx->trace) fprintf(stderr, "tarvo: unhandled A32 instruction 0x%08x at pc=0x%08x\n", insn, pc);
    /* the flags this exit hands over are exact only if the liveness took it as a reader */
    if (a32_pred_fp_flag_free_a32(insn) && !b->fp_flags_exact) b->fp_flag_free_refused = 1;
    a64_emit_exit_undef(b, pc);
}

/* If-conversion of a conditional data-processing instruction without S. */
static int try_branchless(a32_block_buf *b, uint32_t insn) {
    static const int types[16] = {5, 7, 3, 4, 2, -1, -1, -1, -1, -1, -1, -1, 6, 0, 8, 1};
    if (!is_dp(insn) || BIT(insn, 20)) return 0;
    uint32_t opc = BITS(insn, 24, 21), rn = BITS(insn, 19, 16), rd = BITS(insn, 15, 12), rm = BITS(insn, 3, 0);
    int type = types[opc];
    if (type < 0 || rd == 15) return 0;
    int uses_rn = type != 0 && type != 1;
    if (uses_rn && rn == 15) return 0;
    if (BIT(insn, 25)) {
        uint32_t rot = BITS(insn, 11, 8) * 2u, imm8 = insn & 0xFFu;
        uint32_t v = rot ? ((imm8 >> rot) | (imm8 << (32u - rot))) : imm8;
        return a32_pred_branchless(b, (int)(insn >> 28), type, (int)rd, (int)rn, 0, 1, v, 0, 0);
    }
    if (BIT(insn, 4) || rm == 15) return 0;
    return a32_pred_branchless(b, (int)(insn >> 28), type, (int)rd, (int)rn, (int)rm, 0, 0, (int)BITS(insn, 11, 7),
                               (int)BITS(insn, 6, 5));
}

/* Emits one instruction; 1 when handled (a refusal becomes an undefined exit at pc),
 * 0 never (kept for the decoder contract). */
int decode_a32_insn(a32_guest_ctx *ctx, a32_block_buf *b, uint32_t pc, uint32_t insn, uint32_t live,
                    int in_group, int *stop);
int decode_a32_insn(a32_guest_ctx *ctx, a32_block_buf *b, uint32_t pc, uint32_t insn, uint32_t live,
                    int in_group, int *stop) {
    uint32_t cond = insn >> 28;
    *stop = 0;
    if (!a32_vfp_keeps_core_regs(insn)) b->vfp_aligned = 0;
    int skip = !in_group && cond < 14;
    if (skip && try_branchless(b, insn)) return 1;
    if (skip && BITS(insn, 27, 24) == 0xAu &&
        a64_emit_cond_self_loop(b, cond, pc + 8u + (uint32_t)(((int32_t)(insn << 8)) >> 6)))
        return 1; /* B<cond> back to the block's start */
    uint64_t at = 0;
    if (skip) at = a64_emit_b_cond_placeholder(b, (int)(cond ^ 1u));
    emit_mark m;
    mark(b, &m);
    int st = 0;
    b->flags_dead_after = (uint8_t)(cond == 14u && !in_group && live == 0);
    int ok = decode_body(ctx, b, pc, insn, live, &st);
    b->flags_dead_after = 0;
    if (!ok) {
        rewind_to(b, &m);
        refuse(ctx, b, pc, insn);
        st = cond >= 14;
    }
    if (skip) {
        a64_patch_b_cond(b, at, b->count);
        st = 0; /* a conditional instruction never ends the block here */
    }
    *stop = st;
    return 1;
}

/* ---- the block --------------------------------------------------------------------------------- */

static int ends_block(uint32_t insn, uint32_t start, uint32_t pc) {
    uint32_t cond = insn >> 28, cls = BITS(insn, 27, 25);
    if (cond == 15) return cls == 5;
    if ((insn & 0x0FF000F0u) == 0x01200070u) return 1;
    if (cond == 14) {
        if ((insn & 0x0FF000F0u) == 0x07F000F0u) return 1; /* UDF */
        if (cls == 5) return 1;
        if (cls == 4 && BIT(insn, 20) && BIT(insn, 15)) return 1;
        if (BITS(insn, 27, 24) == 0xFu) return 1;
        if ((insn & 0x0FFFFFD0u) == 0x012FFF10u) return 1; /* BX, BLX */
        if ((cls == 2 || (cls == 3 && !BIT(insn, 4))) && BIT(insn, 20) && BITS(insn, 15, 12) == 15) return 1;
        if (cls <= 1 && BITS(insn, 15, 12) == 15 && is_dp(insn)) {
            uint32_t opc = BITS(insn, 24, 21);
            if ((opc & 0xCu) != 0x8u) return 1;
        }
    }
    if (cond < 14 && cls == 5 && !BIT(insn, 24)) {
        int32_t off = (int32_t)(insn << 8) >> 6;
        if (pc + 8u + (uint32_t)off == start) return 1;
    }
    return 0;
}

/* Instructions of a block that holds the head of a loop (the target of a later branch
 * back): the block stops before the head, so that the loop runs as a block of its own
 * from its first round. */
static uint32_t insns_before_loop_head(const uint32_t *insns, uint32_t n, uint32_t start) {
    uint32_t keep = n;
    for (uint32_t i = 1; i < n; i++) {
        uint32_t insn = insns[i], cond = insn >> 28;
        if (cond == 15 || BITS(insn, 27, 24) != 0xAu) continue; /* B, B<cond> */
        uint32_t pc = start + 4u * i, t = pc + 8u + (uint32_t)((int32_t)(insn << 8) >> 6);
        if (t > start && t < pc && (t - start) / 4u < keep) keep = (t - start) / 4u;
    }
    return keep;
}

/* A PLT entry: ADD ip, pc, #a; ADD ip, ip, #b; LDR pc, [ip, #c]! (the linker's short form);
 * *slot the GOT slot it loads from. */
static int plt_entry(const uint32_t *w, uint32_t pc, uint32_t *slot) {
    if ((w[0] & 0xFFFFF000u) != 0xE28FC000u || (w[1] & 0xFFFFF000u) != 0xE28CC000u ||
        (w[2] & 0xFFFFF000u) != 0xE5BCF000u)
        return 0;
    uint32_t a = 0;
    for (int k = 0; k < 2; k++) {
        uint32_t rot = ((w[k] >> 8) & 15u) * 2u, imm8 = w[k] & 0xFFu;
        a += rot ? ((imm8 >> rot) | (imm8 << (32u - rot))) : imm8;
    }
    *slot = pc + 8u + a + (w[2] & 0xFFFu);
    return 1;
}

int a32_translate_a32_block(a32_guest_ctx *ctx, a32_block_buf *b, uint32_t start) {
    uint32_t insns[A32_BLOCK_MAX];
    uint8_t live[A32_BLOCK_MAX];
    uint32_t limit = (ctx && ctx->single_step) ? 1u : A32_BLOCK_MAX;
    uint32_t n = 0;
    for (uint32_t i = 0; i < limit; i++) {
        uint32_t pc = start + 4u * i;
        if (i > 0) {
            if ((pc & 0xFFFu) == 0 && !a32_jit_range_executable(ctx, pc, 4)) break;
            if (ctx && ctx->gdb_attached && a32_gdb_has_breakpoint(pc)) break;
        }
        insns[n++] = a32_jit_fetch32(ctx, pc);
        if (ends_block(insns[n - 1], start, pc)) break;
    }
    n = insns_before_loop_head(insns, n, start);
    flag_liveness(insns, n, live, b->fp_flags_exact);
    uint32_t plt_slot = 0;
    int plt = n == 3 && a32_jit_deps_allowed(ctx) && !ctx->gdb_attached && plt_entry(insns, start, &plt_slot);
    for (uint32_t i = 0; i < n; i++) {
        uint32_t pc = start + 4u * i;
        b->cur_pc = pc;
        if (plt && i == 0) {
            /* a PLT entry: ip as its two ADDs leave it, then the GOT load with its likely
             * target (the slot's value now) checked before a direct exit there */
            a32_jit_record_pc_map((uint32_t)b->count, pc, 0);
            a64_emit_const32(b, 12, plt_slot - (insns[2] & 0xFFFu));
            uint32_t v = 0;
            if (a32_guest_range_ok(ctx, plt_slot, 4, A32_ACCESS_READ)) {
                memcpy(&v, (const void *)(uintptr_t)(ctx->window_base + plt_slot), 4);
                b->exit_predict = 1;
                b->exit_predicted = v;
            }
            i = 1;
            continue;
        }
        if (i > 0 && b->count + A32_ROOM_WORDS >= b->cap) {
            b->guest_end = pc;
            a64_emit_exit_branch_imm(b, pc, 0);
            return 1;
        }
        a32_jit_record_pc_map((uint32_t)b->count, pc, 0);
        uint32_t insn = insns[i], cond = insn >> 28;
        int branchless_kind = BITS(insn, 27, 26) == 0 && !BIT(insn, 20) &&
                              (BITS(insn, 24, 21) < 5 || BITS(insn, 24, 21) > 11);
        if (cond < 14 && !(ctx && ctx->single_step) && !branchless_kind && a32_pred_mergeable_a32(insn) &&
            i + 1 < n && (insns[i + 1] >> 28) == cond && a32_pred_mergeable_a32(insns[i + 1])) {
            uint32_t m = 2;
            while (m < 8 && i + m < n && (insns[i + m] >> 28) == cond && a32_pred_mergeable_a32(insns[i + m])) m++;
            uint64_t at = a64_emit_b_cond_placeholder(b, (int)(cond ^ 1u));
            int stop = 0;
            for (uint32_t k = 0; k < m; k++) {
                uint32_t mpc = start + 4u * (i + k);
                b->cur_pc = mpc;
                if (k) a32_jit_record_pc_map((uint32_t)b->count, mpc, 0);
                (void)decode_a32_insn(ctx, b, mpc, insns[i + k], live[i + k], 1, &stop);
                if (stop) {
                    m = k + 1;
                    break;
                }
            }
            a64_patch_b_cond(b, at, b->count);
            i += m - 1;
            if (stop) {
                uint32_t next = start + 4u * (i + 1);
                b->guest_end = next;
                b->cur_pc = next - 4u;
                a64_emit_exit_branch(b, next);
                return 1;
            }
            continue;
        }
        int stop = 0;
        (void)decode_a32_insn(ctx, b, pc, insn, live[i], 0, &stop);
        if (stop) {
            b->guest_end = pc + 4u;
            return 1;
        }
    }
    uint32_t end = start + 4u * n;
    b->guest_end = end;
    a64_emit_exit_branch(b, end);
    return 1;
}
