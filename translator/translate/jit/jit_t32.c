/* Thumb-2 32-bit instruction translation: branches, data processing with modified and
 * plain immediates and shifted registers, register-controlled shifts, extends,
 * reversals, multiplies and divisions, status-register moves, barriers, loads and stores
 * of every addressing form, load/store multiple, exclusives, table branches and the CP15
 * accesses of user code. Floating-point and Advanced SIMD encodings go to the VFP and
 * NEON decoders (jit_vfp.c, jit_neon.c). Everything else not listed is refused: the block
 * translator turns a refusal into an undefined exit and the reference interpreter runs
 * the instruction. */
#include "a64_emit.h"
#include "jit_pred.h"
#include "jit_thumb.h"
#include "jit_vfp.h"

/* Turns one 32-bit Thumb instruction, given as its two halfwords, into A64 code. The entry
   function at the end sorts encodings by their top bits and hands them to one translator per
   group; these return 1 when done and 0 to refuse, and set *stop when translation must not run on
   past the instruction. Guest registers r0 to r14 sit in the host registers of the same number,
   while w15, w16, w17 and w22 serve as scratch. The flag function reports what an instruction
   reads and surely overwrites; the live mask given to the translators lets them leave out flag
   results that nobody reads. */
enum { FL_V = 1, FL_C = 2, FL_Z = 4, FL_N = 8, FL_ALL = 15 };

#define BIT(x, n) (((x) >> (n)) & 1u)

static int is_logical_op(uint32_t op) { return op <= 4u; }

/* sp and pc, which the CRC32 operand fields do not allow */
static int bad(uint32_t r) { return r == 13u || r == 15u; }

/* Bit 9 of h1 separates these from the plain immediates (0xF200), and bit 15 of h2 separates both
   from the branches. */
static int is_mod_imm(uint32_t h1, uint32_t h2) { return (h1 & 0xFA00u) == 0xF000u && !(h2 & 0x8000u); }
static int is_shifted_reg(uint32_t h1) { return (h1 & 0xFE00u) == 0xEA00u; }

/* ---- flag liveness ----------------------------------------------------------------------- */

void a32_thumb_t32_flags(uint32_t h1, uint32_t h2, int in_it, uint32_t *use, uint32_t *kill) {
    (void)in_it;
    *use = 0;
    *kill = 0;
    /* The whole NZCV set is replaced from the FPSCR, so no earlier flag value survives. */
    if (h1 == 0xEEF1u && h2 == 0xFA10u) { /* VMRS APSR_nzcv, FPSCR */
        *kill = FL_ALL;
        return;
    }
    if ((is_mod_imm(h1, h2) || (is_shifted_reg(h1) && !(h2 & 0x8000u)))) {
        uint32_t op = (h1 >> 5) & 15u, s = BIT(h1, 4);
        /* ADC and SBC take the carry as an operand. */
        if (op == 10u || op == 11u) *use = FL_C;
        /* Type 3 with a zero amount is RRX, which shifts the old carry into bit 31. */
        if (is_shifted_reg(h1) && ((h2 >> 4) & 3u) == 3u && !(h2 & 0x70C0u)) *use |= FL_C; /* RRX */
        if (is_shifted_reg(h1) && op == 6u) return;                                      /* PKH */
        if (((h2 >> 8) & 15u) == 15u && !s) {
            *use = FL_ALL; /* writes the pc */
            return;
        }
        /* A logical operation always sets N and Z, but C only when its immediate or shift yields a
           carry, and V never. Naming C as killed would let an earlier carry be dropped that a
           later instruction still reads. */
        if (s) *kill = is_logical_op(op) ? (FL_N | FL_Z) : FL_ALL;
        return;
    }
    if ((h1 & 0xFA00u) == 0xF200u && !(h2 & 0x8000u)) return; /* plain immediates */
    if ((h1 & 0xFF80u) == 0xFA00u && (h2 & 0xF0F0u) == 0xF000u) { /* shifts by register */
        /* C is not listed, since a register shift by zero leaves it as it was. */
        if (BIT(h1, 4)) *kill = FL_N | FL_Z;
        return;
    }
    if ((h1 & 0xFE00u) == 0xFA00u) return; /* extends, reversals, multiplies: no flags */
    *use = FL_ALL;
}

/* ---- data processing ------------------------------------------------------------------------ */

/* Operation on registers n and m into the destination of Rd (w15 for a discarded logical
 * result, WZR for a compare). Returns 0 for an operation not handled. */
static int emit_t32_dp_op(a32_block_buf *b, uint32_t op, int s, uint32_t rd, uint32_t rn_field, int n, int m,
                          int carry_known, int carry_bit, int carry_reg, uint32_t live, int uncond, int *stop) {
    int logical = is_logical_op(op);
    /* A compare needs only flags, so its result goes to register 31, WZR. TST and TEQ keep theirs
       in w15, because the flag code below reads it, and a pc result waits in w15 for the exit. */
    int d = rd == 15 ? (s && !logical ? 31 : 15) : (int)rd;
    switch (op) {
    case 0: a64_emit_and_reg_w(b, 0, d, n, m, 0, 0); break;
    case 1: a64_emit_bic_reg_w(b, 0, d, n, m, 0, 0); break;
    case 2:
        /* With Rn = 15 the ORR encoding is MOV, and ORN is MVN; the 15 does not mean the pc here. */
        if (rn_field == 15) a64_emit_mov_w(b, d, m);
        else a64_emit_orr_reg_w(b, d, n, m, 0, 0);
        break;
    case 3:
        if (rn_field == 15) a64_emit_orn_reg_w(b, d, 31, m, 0, 0);
        else a64_emit_orn_reg_w(b, d, n, m, 0, 0);
        break;
    case 4: a64_emit_eor_reg_w(b, d, n, m, 0, 0); break;
    case 8: a64_emit_add_reg_w(b, s, d, n, m, 0, 0); break;
    case 10: a64_emit_adc_w(b, s, d, n, m); break;
    case 11: a64_emit_sbc_w(b, s, d, n, m); break;
    case 13: a64_emit_sub_reg_w(b, s, d, n, m, 0, 0); break;
    /* RSB is a subtraction with its operands exchanged: m - n. */
    case 14: a64_emit_sub_reg_w(b, s, d, m, n, 0, 0); break;
    default: return 0;
    }
    if (s && logical && live) {
        /* ANDS of the result with itself gives N and Z in one instruction. It also clears C and V,
           so it is used only when neither is live. */
        if (!(live & (FL_C | FL_V))) a64_emit_and_reg_w(b, 1, 31, d, d, 0, 0);
        else a64_emit_logical_flags(b, d, carry_known, carry_bit, carry_reg);
    }
    if (rd == 15 && !s) {
        /* Only an unconditional write to the pc ends translation; under an IT condition the
           following instructions can still be reached. */
        a64_emit_exit_branch_reg(b, 15, 0);
        if (uncond) *stop = 1;
    }
    return 1;
}

/* Rd = 15: with S the compare and test forms (TST, TEQ, CMN, CMP); without S any
 * operation, whose result the pc takes without a change of instruction set. */
static int dp_rd15_ok(uint32_t op, int s) { return !s || op == 0 || op == 4 || op == 8 || op == 13; }

static int drop_flags(a32_block_buf *b, int s, uint32_t rd, uint32_t op, uint32_t live) {
    /* A compare with Rd = 15 keeps S even if no flag is live, because Rd = 15 without S means a
       write to the pc. ADC and SBC keep S as well. */
    if (s && live == 0 && rd != 15 && op != 10 && op != 11) {
        if (b->ctx) b->ctx->flags_elided++;
        return 0;
    }
    return s;
}

static int t32_mod_imm(a32_block_buf *b, uint32_t pc, uint32_t h1, uint32_t h2, uint32_t live, int uncond,
                       int *stop) {
    uint32_t op = (h1 >> 5) & 15u, rn = h1 & 15u, rd = (h2 >> 8) & 15u;
    int s = (int)BIT(h1, 4);
    uint32_t imm12 = (BIT(h1, 10) << 11) | (((h2 >> 12) & 7u) << 8) | (h2 & 0xFFu), imm8 = h2 & 0xFFu;
    uint32_t v;
    int carry_known = 0, carry_bit = 0;
    /* Top two bits zero: imm8 is repeated by pattern and gives no carry. With imm8 = 0xAB the four
       cases give 0x000000AB, 0x00AB00AB, 0xAB00AB00 and 0xABABABAB. */
    if ((imm12 >> 10) == 0) {
        switch ((imm12 >> 8) & 3u) {
        case 0: v = imm8; break;
        case 1: v = imm8 | (imm8 << 16); break;
        case 2: v = (imm8 << 8) | (imm8 << 24); break;
        default: v = imm8 * 0x01010101u; break;
        }
    } else {
        /* Otherwise seven bits with a 1 in front are rotated right. imm12 = 0x4FF gives 0xFF
           rotated by 9, which is 0x7F800000. Here imm12 is at least 0x400, so rot lies between 8
           and 31 and neither shift reaches 32. The carry is bit 31 of the result. */
        uint32_t unrot = 0x80u | (imm12 & 0x7Fu), rot = imm12 >> 7;
        v = (unrot >> rot) | (unrot << (32u - rot));
        carry_known = 1;
        carry_bit = (int)(v >> 31);
    }
    if (rd == 15 && !dp_rd15_ok(op, s)) return 0;
    s = drop_flags(b, s, rd, op, live);
    int mov_form = (op == 2 || op == 3) && rn == 15;
    int to_pc = rd == 15 && !s; /* the general form below leaves through the register exit */
    int n = 31;
    if (!mov_form) {
        if (rn == 15) {
            /* The pc operand goes to w17, since w16 may have to hold the immediate at the same
               time. */
            a64_emit_mov_pc32(b, 17, pc + 4u);
            n = 17;
        } else {
            n = (int)rn;
        }
    }
    /* A64 ADD and SUB take 12 bits, optionally shifted left by 12: 0xAB0000 becomes 0xAB0 with the
       shift. Register 31 as destination is WZR only in the flag-setting forms and sp in the
       others, so a pc result must not come this way. */
    if ((op == 8 || op == 13) && !to_pc && (v <= 0xFFFu || ((v & 0xFFFu) == 0 && v <= 0xFFF000u))) {
        int d = rd == 15 ? 31 : (int)rd;
        uint32_t i12 = v <= 0xFFFu ? v : v >> 12;
        int sh = v <= 0xFFFu ? 0 : 1;
        if (op == 8) a64_emit_add_imm_w(b, s, d, n, i12, sh);
        else a64_emit_sub_imm_w(b, s, d, n, i12, sh);
        return 1;
    }
    /* RSB with #0 is a negation: WZR minus Rn, with no constant to load. */
    if (op == 14 && v == 0 && rd != 15) {
        a64_emit_sub_reg_w(b, s, (int)rd, 31, n, 0, 0);
        return 1;
    }
    if (mov_form && rd != 15) {
        /* The result is known during translation, so MOV loads v and MVN loads its complement. */
        a64_emit_mov_imm32(b, (int)rd, op == 2 ? v : ~v);
        if (s && live) {
            if (!(live & (FL_C | FL_V))) a64_emit_and_reg_w(b, 1, 31, (int)rd, (int)rd, 0, 0);
            else a64_emit_logical_flags(b, (int)rd, carry_known, carry_bit, 31);
        }
        return 1;
    }
    if (op <= 4 && !mov_form && !to_pc) { /* AND BIC ORR ORN EOR with a logical immediate where it has one */
        int d = rd == 15 ? 15 : (int)rd;
        /* BIC and ORN become AND and ORR with the complemented constant, as the A64 immediate
           forms have no inverting variant. */
        uint32_t val = (op == 1 || op == 3) ? ~v : v;
        int lop = op <= 1 ? 0 : (op == 4 ? 2 : 1);
        /* A64 ANDS clears C and V, so it can set the flags itself only while both are dead. If the
           constant has no logical-immediate encoding, control drops to the general form at the
           end. */
        if (op == 0 && s && live && !(live & (FL_C | FL_V))) { /* ANDS, TST with C and V dead */
            if (a64_emit_logical_imm_w(b, 3, rd == 15 ? 31 : d, n, val)) return 1;
        } else if (a64_emit_logical_imm_w(b, lop, d, n, val)) {
            if (s && live) {
                if (!(live & (FL_C | FL_V))) a64_emit_and_reg_w(b, 1, 31, d, d, 0, 0);
                else a64_emit_logical_flags(b, d, carry_known, carry_bit, 31);
            }
            return 1;
        }
    }
    /* WZR stands in for the zero, which saves loading w16. */
    if ((op == 10 || op == 11) && v == 0) /* ADC, SBC with #0 */
        return emit_t32_dp_op(b, op, s, rd, rn, n, 31, carry_known, carry_bit, 31, live, uncond, stop);
    a64_emit_mov_imm32(b, 16, v);
    return emit_t32_dp_op(b, op, s, rd, rn, n, 16, carry_known, carry_bit, 31, live, uncond, stop);
}

static int t32_shifted_reg(a32_block_buf *b, uint32_t pc, uint32_t h1, uint32_t h2, uint32_t live, int uncond,
                           int *stop) {
    if (h2 & 0x8000u) return 0;
    uint32_t op = (h1 >> 5) & 15u, rn = h1 & 15u, rd = (h2 >> 8) & 15u, rm = h2 & 15u;
    uint32_t type = (h2 >> 4) & 3u, amount = (((h2 >> 12) & 7u) << 2) | ((h2 >> 6) & 3u);
    int s = (int)BIT(h1, 4);
    if (op == 6) { /* PKHBT, PKHTB */
        /* These PKH encodings with S, with bit 4 of h2 set or with the pc as destination are
           refused. */
        if (s || (h2 & 0x10u) || rd == 15) return 0;
        /* a pc operand (address + 4) in w17, which the sequence does not use */
        if (rn == 15 || rm == 15) a64_emit_mov_pc32(b, 17, pc + 4u);
        a64_emit_pkh(b, (int)BIT(h2, 5), (int)rd, rn == 15 ? 17 : (int)rn, rm == 15 ? 17 : (int)rm, (int)amount);
        return 1;
    }
    int mov_form = (op == 2 || op == 3) && rn == 15;
    if (rd == 15 && !dp_rd15_ok(op, s)) return 0;
    if (!is_logical_op(op) && op != 8 && op != 10 && op != 11 && op != 13 && op != 14) return 0;
    s = drop_flags(b, s, rd, op, live);
    int logical = is_logical_op(op);
    /* Only LSL #0 is no shift at all. For the other types an amount of 0 has its own meaning: LSR
       #32, ASR #32 or RRX. */
    int shift_has_carry = !(type == 0 && amount == 0);
    /* The shifter's carry is worked out only when it reaches the flags: in a logical operation
       with S, while C is live. */
    int want_carry = s && logical && (live & FL_C) && shift_has_carry;
    int m = (int)rm, creg = 31, n = mov_form ? 31 : (int)rn;
    /* pc operands read the address + 4: Rn in w15, Rm in w16 (shifted there in place) */
    if (rn == 15 && !mov_form) {
        a64_emit_mov_pc32(b, 15, pc + 4u);
        n = 15;
    }
    if (rm == 15) {
        a64_emit_mov_pc32(b, 16, pc + 4u);
        m = 16;
    }
    if (shift_has_carry || type != 0 || rm == 15) {
        int ft, fa;
        /* ADC and SBC have no shifted operand in A64, and RSB would need the shift on its first
           operand, so these three take the separate shift below. So do a pc operand and a pc
           result. */
        if (rm != 15 && (logical || op == 8 || op == 13) && !(rd == 15 && !s) &&
            a32_pred_fuse_imm_shift(type, amount, logical, logical && s && live, &ft, &fa)) {
            /* the shift rides on the A64 shifted-register operand */
            if (logical) {
                int d = rd == 15 ? 15 : (int)rd;
                if (s) a32_pred_logical_reg_s1(b, b->ctx, (int)op, d, n, m, ft, fa, 0, 0, 31, live);
                else if (op == 0) a64_emit_and_reg_w(b, 0, d, n, m, ft, fa);
                else if (op == 1) a64_emit_bic_reg_w(b, 0, d, n, m, ft, fa);
                else if (op == 2) a64_emit_orr_reg_w(b, d, n, m, ft, fa);
                else if (op == 3) a64_emit_orn_reg_w(b, d, n, m, ft, fa);
                else a64_emit_eor_reg_w(b, d, n, m, ft, fa);
                return 1;
            }
            int d = rd == 15 ? 31 : (int)rd;
            if (op == 8) a64_emit_add_reg_w(b, s, d, n, m, ft, fa);
            else a64_emit_sub_reg_w(b, s, d, n, m, ft, fa);
            return 1;
        }
        /* The shifted value goes to w16 and leaves Rm unchanged; creg receives the register that
           holds the carry, if one was asked for. */
        if (shift_has_carry || type != 0) a64_emit_shift_imm_w(b, 16, m, (int)type, (int)amount, want_carry, &creg);
        m = 16;
    }
    return emit_t32_dp_op(b, op, s, rd, rn, n, m, 0, 0, want_carry ? creg : 31, live, uncond, stop);
}

static int t32_plain_imm(a32_block_buf *b, uint32_t pc, uint32_t h1, uint32_t h2) {
    uint32_t op = (h1 >> 4) & 31u, rn = h1 & 15u, rd = (h2 >> 8) & 15u;
    int n = (int)rn;
    uint32_t imm12 = (BIT(h1, 10) << 11) | (((h2 >> 12) & 7u) << 8) | (h2 & 0xFFu);
    /* One field serves two purposes: w is a width or saturation bound for some operations, and the
       top bit number for BFI and BFC. */
    uint32_t lsb = (((h2 >> 12) & 7u) << 2) | ((h2 >> 6) & 3u), w = h2 & 31u;
    if (rd == 15) return 0;
    switch (op) {
    case 0: case 10: { /* ADDW, SUBW, ADR */
        if (rn == 15) {
            /* The pc is rounded down to a word for address forms: at pc 0x1002 the base is 0x1006
               & ~3 = 0x1004. The result is then a constant. */
            uint32_t base = (pc + 4u) & ~3u;
            a64_emit_mov_imm32(b, (int)rd, op == 0 ? base + imm12 : base - imm12);
        } else {
            if (op == 0) a64_emit_add_imm_w(b, 0, (int)rd, (int)rn, imm12, 0);
            else a64_emit_sub_imm_w(b, 0, (int)rd, (int)rn, imm12, 0);
        }
        return 1;
    }
    case 4: case 12: { /* MOVW, MOVT */
        /* The sixteen bits are spread over four fields, from the top: the low four bits of h1, its
           bit 10, then three and eight bits of h2. */
        uint32_t imm16 = ((h1 & 15u) << 12) | imm12, v;
        if (op == 4) {
            a64_emit_movz_w(b, (int)rd, imm16, 0);
            a32_note_const(b, (int)rd, imm16);
        } else {
            a64_emit_movk_w(b, (int)rd, imm16, 1);
            /* MOVT replaces only the upper half, so the full value is known just when the lower
               one was: 0x5678 followed by MOVT 0x1234 gives 0x12345678. */
            if (a32_known_const(b, (int)rd, &v)) a32_note_const(b, (int)rd, (v & 0xFFFFu) | (imm16 << 16));
        }
        return 1;
    }
    case 16: case 18: case 24: case 26: /* SSAT, USAT; SSAT16, USAT16 (ASR form with no shift) */
        /* An ASR amount of 0 selects the two-halfword saturation, which has no use for bits 4 and
           5 of h2. */
        if ((op == 18 || op == 26) && lsb == 0 && (h2 & 0x30u)) return 0;
        if (rn == 15) { /* the pc reads as the address + 4; the sequences read Rn before w17 */
            a64_emit_mov_pc32(b, 17, pc + 4u);
            n = 17;
        }
        if ((op == 18 || op == 26) && lsb == 0) {
            if (op == 18) a64_emit_sat16(b, 1, (int)rd, (int)(h2 & 15u) + 1, n);
            else a64_emit_sat16(b, 0, (int)rd, (int)(h2 & 15u), n);
            return 1;
        }
        /* The signed field holds the width minus one, the unsigned one the width itself: 7 in SSAT
           clamps to -128..127, and 8 in USAT to 0..255. Bit 1 of op selects ASR instead of LSL. */
        if (op < 24) a64_emit_ssat(b, (int)rd, (int)w + 1, n, (int)BIT(op, 1), (int)lsb);
        else a64_emit_usat(b, (int)rd, (int)w, n, (int)BIT(op, 1), (int)lsb);
        return 1;
    case 20: case 28: /* SBFX, UBFX */
        /* The field must end at bit 31 or below: lsb 24 with w = 7 takes bits 24 to 31 and is the
           widest allowed there. */
        if (rn == 15 || lsb + w > 31u) return 0;
        if (op == 20) a64_emit_sbfx_w(b, (int)rd, (int)rn, (int)lsb, (int)w + 1);
        else a64_emit_ubfx_w(b, (int)rd, (int)rn, (int)lsb, (int)w + 1);
        return 1;
    case 22: /* BFI, BFC */
        if (rn == 13 || w < lsb) return 0;
        /* Bits lsb to w are replaced by the low bits of Rn, or by zeros from WZR when Rn = 15
           (BFC). With lsb 8 and w 15 the rotation is 24 and the last source bit 7. The mask turns
           a rotation of 32 into 0 for lsb 0. */
        a64_emit_bfm_w(b, (int)rd, rn == 15 ? 31 : (int)rn, (int)((32u - lsb) & 31u), (int)(w - lsb));
        return 1;
    default:
        return 0;
    }
}

static int t32_reg_group(a32_block_buf *b, uint32_t h1, uint32_t h2, uint32_t live) {
    uint32_t rn = h1 & 15u, rd = (h2 >> 8) & 15u, rm = h2 & 15u, ra = (h2 >> 12) & 15u;
    /* sp is an operand like any other; a pc operand goes to the interpreter, and a result
     * is never written to the pc */
    if ((h1 & 0xFF80u) == 0xFA00u && (h2 & 0xF0F0u) == 0xF000u) { /* shifts by register */
        if (rn == 15 || rd == 15 || rm == 15) return 0;
        int s = (int)BIT(h1, 4);
        /* With no flag live, S is dropped and the cheaper plain shift is emitted. */
        if (s && live == 0) {
            s = 0;
            if (b->ctx) b->ctx->flags_elided++;
        }
        int want_carry = s && (live & FL_C);
        a64_emit_arm_shift_reg_w(b, (int)rd, (int)rn, (int)rm, (int)((h1 >> 5) & 3u), want_carry);
        if (s) {
            /* The shift leaves its carry in w17, which is read here; V is kept in both cases. */
            if (want_carry) a64_emit_update_nzc_keep_v_reg(b, (int)rd, 17);
            else a64_emit_update_nz_keep_cv(b, (int)rd);
        }
        return 1;
    }
    if ((h1 & 0xFF80u) == 0xFA00u && (h2 & 0xF0C0u) == 0xF080u) { /* extends */
        uint32_t op = (h1 >> 4) & 7u;
        /* Rn = 15 is not refused here, as it marks the plain extend without an addition. */
        if (op > 5 || rd == 15 || rm == 15) return 0;
        if (op == 2 || op == 3) /* SXTAB16, UXTAB16 (SXTB16, UXTB16 without Rn) */
            a64_emit_xt_add16(b, op == 2, (int)rd, (int)rn, (int)rm, (int)(((h2 >> 4) & 3u) * 8u));
        else
            a64_emit_xt_add(b, (op & 1u) == 0, op < 2, (int)rd, (int)rn, (int)rm, (int)(((h2 >> 4) & 3u) * 8u));
        return 1;
    }
    if ((h1 & 0xFFF0u) == 0xFA90u && (h2 & 0xF0C0u) == 0xF080u) { /* REV, REV16, RBIT, REVSH */
        /* The encoding names the source twice, in both halfwords, and the two must agree. */
        if (rd == 15 || rm == 15 || rn != rm) return 0;
        switch ((h2 >> 4) & 3u) {
        case 0: a64_emit_rev_w(b, (int)rd, (int)rm); break;
        case 1: a64_emit_rev16_w(b, (int)rd, (int)rm); break;
        case 2: a64_emit_rbit_w(b, (int)rd, (int)rm); break;
        default:
            /* REVSH swaps the bytes and then extends the low halfword: 0x1280 becomes 0x8012, then
               0xFFFF8012. */
            a64_emit_rev16_w(b, (int)rd, (int)rm);
            a64_emit_sbfm_w(b, (int)rd, (int)rd, 0, 15);
            break;
        }
        return 1;
    }
    if ((h1 & 0xFFF0u) == 0xFAB0u && (h2 & 0xF0C0u) == 0xF080u) { /* CLZ */
        if (rd == 15 || rm == 15 || rn != rm) return 0;
        a64_emit_clz_w(b, (int)rd, (int)rm);
        return 1;
    }
    if ((h1 & 0xFFF0u) == 0xFAA0u && (h2 & 0xF0F0u) == 0xF080u) { /* SEL */
        if (rd == 15 || rn == 15 || rm == 15) return 0;
        a64_emit_sel(b, (int)rd, (int)rn, (int)rm);
        return 1;
    }
    if ((h1 & 0xFF80u) == 0xFA80u && (h2 & 0xF080u) == 0xF000u && ((h2 >> 4) & 3u) != 3u) {
        /* parallel additions and subtractions: ADD8 ADD16 ASX - SUB8 SUB16 SAX */
        static const int halves[8] = {0, 1, 1, -1, 0, 1, 1, -1};
        /* One bit per lane, set where the lane subtracts: 15 is all four bytes (SUB8), 3 both
           halfwords (SUB16), 1 only the low half (ASX), 2 only the high half (SAX). The -1 entries
           mark encodings that do not exist. */
        static const int masks[8] = {0, 0, 1, -1, 15, 3, 2, -1};
        uint32_t op1 = (h1 >> 4) & 7u, type = (h2 >> 4) & 7u;
        if (halves[op1] < 0 || type == 3 || type == 7 || rd == 15 || rn == 15 || rm == 15) return 0;
        a64_emit_parallel_addsub(b, (int)type, halves[op1], op1 == 2 || op1 == 6, (uint32_t)masks[op1], (int)rd,
                                 (int)rn, (int)rm);
        return 1;
    }
    if ((h1 & 0xFFF0u) == 0xFA80u && (h2 & 0xF0C0u) == 0xF080u) { /* QADD, QDADD, QSUB, QDSUB */
        if (rd == 15 || rn == 15 || rm == 15) return 0;
        /* Rm is the first operand and Rn the second, the one doubled by QDADD and QDSUB, so the
           order is the reverse of the other calls. */
        a64_emit_qaddsub(b, (int)rd, (int)rm, (int)rn, (int)BIT(h2, 5), (int)BIT(h2, 4));
        return 1;
    }
    if ((h1 & 0xFFE0u) == 0xFAC0u && (h2 & 0xF0C0u) == 0xF080u) { /* CRC32{C}B/H/W */
        uint32_t size = (h2 >> 4) & 3u;
        if (size == 3 || bad(rd) || bad(rn) || bad(rm)) return 0;
        /* Bit 4 of h1 chooses the CRC32C polynomial. */
        a64_emit_crc32_w(b, (int)rd, (int)rn, (int)rm, (int)size, (int)BIT(h1, 4));
        return 1;
    }
    if ((h1 & 0xFF00u) != 0xFB00u) return 0;
    uint32_t op1 = (h1 >> 4) & 15u, op2 = (h2 >> 4) & 15u;
    if (rn == 15 || rm == 15) return 0;
    if (op1 >= 1 && op1 <= 7) { /* the halfword, dual and most-significant-word multiplies */
        /* Ra = 15 means no accumulator and goes to the emitters as 15. */
        uint32_t top = (h2 >> 6) & 3u, acc = ra == 15 ? 15u : ra;
        if (rd == 15 || top != 0) return 0;
        switch (op1) {
        case 1: /* SMLA<x><y>, SMUL<x><y> */
            a64_emit_smla_xy(b, (int)rd, (int)rn, (int)rm, (int)acc, (int)BIT(h2, 5), (int)BIT(h2, 4));
            return 1;
        case 2: case 4: /* SMLAD, SMUAD, SMLSD, SMUSD (X exchanges the halves of Rm) */
            if (BIT(h2, 5)) return 0;
            a64_emit_smlad(b, (int)rd, (int)rn, (int)rm, (int)acc, op1 == 4, (int)BIT(h2, 4));
            return 1;
        case 3: /* SMLAW<y>, SMULW<y> */
            if (BIT(h2, 5)) return 0;
            a64_emit_smlaw_y(b, (int)rd, (int)rn, (int)rm, (int)acc, (int)BIT(h2, 4));
            return 1;
        case 5: case 6: /* SMMLA, SMMUL, SMMLS (R rounds) */
            /* SMMLS subtracts from Ra, so unlike SMMLA it has no form without one. */
            if (BIT(h2, 5) || (op1 == 6 && ra == 15)) return 0;
            a64_emit_smmla(b, (int)rd, (int)rn, (int)rm, (int)acc, op1 == 6, (int)BIT(h2, 4));
            return 1;
        default: /* USAD8, USADA8 */
            if (op2 != 0) return 0;
            a64_emit_usad8(b, (int)rd, (int)rn, (int)rm, (int)acc);
            return 1;
        }
    }
    /* In the long multiplies Ra is the low result word and Rd the high one. They must differ, or
       one half would overwrite the other. Encodings that match nothing inside fall through to the
       plain long multiplies further down. */
    if ((op1 == 12 || op1 == 13 || op1 == 14) && rd != 15 && ra != 15 && rd != ra) {
        if (op1 == 14 && op2 == 6) { /* UMAAL */
            a64_emit_umaal(b, (int)ra, (int)rd, (int)rn, (int)rm);
            return 1;
        }
        if (op1 == 12 && (op2 & 0xCu) == 8u) { /* SMLAL<x><y> */
            a64_emit_smlal_xy(b, (int)ra, (int)rd, (int)rn, (int)rm, (int)BIT(h2, 5), (int)BIT(h2, 4));
            return 1;
        }
        if ((op2 & 0xEu) == 0xCu && op1 != 14) { /* SMLALD, SMLSLD */
            a64_emit_smlald(b, (int)ra, (int)rd, (int)rn, (int)rm, op1 == 13, (int)BIT(h2, 4));
            return 1;
        }
    }
    if (op1 == 0 && (op2 == 0 || op2 == 1)) { /* MLA, MUL, MLS */
        if (rd == 15) return 0;
        /* MUL is MLA with WZR as the addend; MLS has no such form, so Ra = 15 is refused for it. */
        if (op2 == 0) a64_emit_madd_w(b, (int)rd, (int)rn, (int)rm, ra == 15 ? 31 : (int)ra);
        else if (ra == 15) return 0;
        else a64_emit_msub_w(b, (int)rd, (int)rn, (int)rm, (int)ra);
        return 1;
    }
    /* A64 division gives 0 for a zero divisor and does not trap, which is also the guest's result,
       so no test is emitted. */
    if ((op1 == 9 || op1 == 11) && op2 == 15 && ra == 15) { /* SDIV, UDIV */
        if (rd == 15) return 0;
        if (op1 == 9) a64_emit_sdiv_w(b, (int)rd, (int)rn, (int)rm);
        else a64_emit_udiv_w(b, (int)rd, (int)rn, (int)rm);
        return 1;
    }
    if ((op1 == 8 || op1 == 10 || op1 == 12 || op1 == 14) && op2 == 0) { /* SMULL UMULL SMLAL UMLAL */
        if (rd == 15 || ra == 15 || rd == ra) return 0;
        /* Values 8 and 12 are signed, 10 and 14 unsigned; from 12 up the product is added to the
           old register pair. */
        a64_emit_mull(b, op1 == 8 || op1 == 12, op1 >= 12, 0, (int)ra, (int)rd, (int)rn, (int)rm);
        return 1;
    }
    return 0;
}

/* ---- loads and stores ----------------------------------------------------------------------------- */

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

/* Tries the host's own addressing modes first, then forms the guest address in w22, or uses the
   base register itself where that will do. Any base update is emitted after the access, so a load
   or store that faults leaves Rn as it was. */
static int t32_single(a32_block_buf *b, uint32_t pc, uint32_t h1, uint32_t h2, int may_exit, int uncond, int *stop) {
    static const int sizes[4] = {1, 2, 4, 0};
    int size = sizes[(h1 >> 5) & 3u], sign = (int)BIT(h1, 8), load = (int)BIT(h1, 4);
    uint32_t rn = h1 & 15u, rt = (h2 >> 12) & 15u;
    /* Refuses the size without a meaning, a signed word, a signed store, and stores that use the
       pc as base or value. */
    if (!size || (sign && (size == 4 || !load)) || (!load && (rn == 15 || rt == 15))) return 0;
    int wb = 0, post = 0, up = 1, ra = 22;
    uint32_t imm8 = h2 & 0xFFu;
    /* an immediate offset off the base register: the host's addressing mode where it serves */
    if (rn != 15 && rt != 15 && (BIT(h1, 7) || (h2 & 0x0800u))) {
        int32_t off = 0;
        int hwb = 0, hup = 1;
        if (BIT(h1, 7)) {
            off = (int32_t)(h2 & 0xFFFu);
        } else {
            int p = (int)BIT(h2, 10), w = (int)BIT(h2, 8);
            hup = (int)BIT(h2, 9);
            hwb = w && !(load && rn == rt); /* a load of its own base keeps what it loaded */
            /* Neither indexing nor write-back is no valid immediate form; the general path below
               refuses it. */
            if (!p && !w) goto no_host_form;
            /* Post-indexing accesses the unchanged base. LDR r1, [r2], #4 loads at offset 0 and
               then adds 4 to r2; LDR r1, [r2, #-8]! loads at offset -8 and then subtracts 8. */
            off = p ? (hup ? (int32_t)imm8 : -(int32_t)imm8) : 0;
        }
        if (a64_emit_guest_access_at(b, load, size, sign, (int)rt, (int)rn, off)) {
            if (hwb) {
                if (hup) a64_emit_add_imm_w(b, 0, (int)rn, (int)rn, imm8, 0);
                else a64_emit_sub_imm_w(b, 0, (int)rn, (int)rn, imm8, 0);
            }
            return 1;
        }
    }
no_host_form:
    if (rn == 15) {
        /* Literal addresses count from the word-aligned pc + 4, and bit 7 of h1 says whether the
           offset is added or subtracted. */
        uint32_t base = (pc + 4u) & ~3u, imm12 = h2 & 0xFFFu;
        if (rt == 15 && size != 4) return 1; /* literal preload hint */
        if (rt != 15 && a64_emit_literal_load(b, (int)rt, BIT(h1, 7) ? base + imm12 : base - imm12, size, sign)) return 1;
        a64_emit_mov_imm32(b, 22, BIT(h1, 7) ? base + imm12 : base - imm12);
    } else if (BIT(h1, 7)) {
        if (a64_guest_base_is_address(b, (int)rn, h2 & 0xFFFu, 0)) ra = (int)rn;
        else a64_emit_add_imm_w(b, 0, 22, (int)rn, h2 & 0xFFFu, 0);
    } else if (h2 & 0x0800u) {
        int p = (int)BIT(h2, 10), w = (int)BIT(h2, 8);
        up = (int)BIT(h2, 9);
        if (!p && !w) return 0;
        wb = w;
        post = !p;
        if (a64_guest_base_is_address(b, (int)rn, p ? imm8 : 0u, p && w)) {
            ra = (int)rn;
        } else if (p) {
            if (up) a64_emit_add_imm_w(b, 0, 22, (int)rn, imm8, 0);
            else a64_emit_sub_imm_w(b, 0, 22, (int)rn, imm8, 0);
        } else {
            a64_emit_mov_w(b, 22, (int)rn);
        }
    } else if ((h2 & 0x0FC0u) == 0) {
        uint32_t rm = h2 & 15u, v;
        if (bad(rm)) return 0;
        /* an offset register known to hold a constant: an immediate offset */
        if (rt != 15 && a32_known_const(b, (int)rm, &v) && (v << ((h2 >> 4) & 3u)) <= 0xFFFFu && v <= 0xFFFFu &&
            a64_emit_guest_access_at(b, load, size, sign, (int)rt, (int)rn, (int32_t)(v << ((h2 >> 4) & 3u))))
            return 1;
        if (rt != 15 && a64_emit_guest_access_index(b, load, size, sign, (int)rt, (int)rn, (int)rm, (int)((h2 >> 4) & 3u)))
            return 1;
        a64_emit_add_reg_w(b, 0, 22, (int)rn, (int)rm, 0, (int)((h2 >> 4) & 3u));
    } else {
        return 0;
    }
    if (rt == 15 && size != 4) { /* preload hints: no access */
        /* A hint makes no access, so one that asks for a base update is refused rather than half
           done. */
        if (wb) return 0;
        return 1;
    }
    if (wb && rn == rt && load) wb = 0; /* a load of its own base keeps what it loaded */
    /* A load of the pc leaves the block, which inside an IT block is allowed only for its last
       instruction. */
    if (rt == 15 && !may_exit) return 0;
    emit_access(b, load, size, sign, rt == 15 ? 15 : (int)rt, ra);
    if (wb) {
        if (!post) a64_emit_mov_w(b, (int)rn, 22);
        else if (up) a64_emit_add_imm_w(b, 0, (int)rn, (int)rn, imm8, 0);
        else a64_emit_sub_imm_w(b, 0, (int)rn, (int)rn, imm8, 0);
    }
    if (rt == 15) {
        /* The 1 lets bit 0 of the loaded value choose the instruction set, unlike the pc results
           of data processing, which pass 0. */
        a64_emit_exit_branch_reg(b, 15, 1);
        if (uncond) *stop = 1;
    }
    return 1;
}

static int t32_mem(a32_block_buf *b, uint32_t pc, uint32_t h1, uint32_t h2, int may_exit, int uncond, int *stop) {
    uint32_t rn = h1 & 15u;
    if ((h1 & 0xFE00u) == 0xF800u) return t32_single(b, pc, h1, h2, may_exit, uncond, stop);
    if ((h1 & 0xFE40u) == 0xE800u) { /* LDM, STM */
        uint32_t mode = (h1 >> 7) & 3u, list = h2 & ~0x2000u; /* an sp in the list is not transferred */
        int load = (int)BIT(h1, 4), wb = (int)BIT(h1, 5);
        /* Only increment-after (1) and decrement-before (2) are load or store multiples. A list
           that named nothing but sp is empty by now and refused too. */
        if ((mode != 1 && mode != 2) || !list || rn == 15) return 0;
        if (!load && (list & 0x8000u)) return 0;
        if ((list & 0x8000u) && !may_exit) return 0;
        int st = 0;
        int ok = a64_emit_ldm_stm(b, (int)rn, list, load, mode == 2, mode == 1, wb, pc + 4u, uncond, &st);
        if (st) *stop = 1;
        return ok;
    }
    if ((h1 & 0xFFF0u) == 0xE8D0u && (h2 & 0xFFE0u) == 0xF000u) { /* TBB, TBH */
        uint32_t rm = h2 & 15u;
        int half = (int)BIT(h2, 4);
        if (rm == 15 || !may_exit) return 0;
        int n = (int)rn;
        if (rn == 15) {
            a64_emit_mov_pc32(b, 15, pc + 4u);
            n = 15;
        }
        /* Table entries are bytes or halfwords, so the index is scaled by 1 or 2. */
        a64_emit_add_reg_w(b, 0, 22, n, (int)rm, 0, half);
        if (half) a64_emit_guest_ldrh_w(b, 16, 22);
        else a64_emit_guest_ldrb_w(b, 16, 22);
        a64_emit_mov_pc32(b, 15, pc + 4u);
        /* An entry counts halfwords from pc + 4: at pc 0x100 an entry of 3 leads to 0x104 + 6 =
           0x10A. */
        a64_emit_add_reg_w(b, 0, 15, 15, 16, 0, 1);
        a64_emit_exit_branch_reg(b, 15, 0);
        if (uncond) *stop = 1;
        return 1;
    }
    if ((h1 & 0xFFE0u) == 0xE840u) { /* LDREX, STREX */
        uint32_t rt = (h2 >> 12) & 15u, rd = (h2 >> 8) & 15u;
        if (rn == 15 || rt == 15) return 0;
        a64_emit_add_imm_w(b, 0, 22, (int)rn, (h2 & 0xFFu) * 4u, 0);
        if (BIT(h1, 4)) {
            if (rd != 15) return 0;
            /* The guest address in w22 becomes the one the host exclusive uses, in x22; the last
               argument tells a store from a load. */
            a64_emit_guest_excl_addr_x(b, 22, 22, 4u, 0);
            a64_emit_ldxr_w(b, (int)rt, 22);
            a64_emit_excl_open(b, 22, (int)rt, 4u);
        } else {
            if (rd == 15) return 0;
            a64_emit_guest_excl_addr_x(b, 22, 22, 4u, 1);
            /* The monitor check has to come before the host store-exclusive, and the close after
               it, once the status has been delivered. */
            a64_emit_strex_monitor_check(b, pc, 4u);
            /* the status goes through w16 when it names the value register */
            a64_emit_stxr_w(b, rd == rt ? 16 : (int)rd, (int)rt, 22);
            if (rd == rt) a64_emit_mov_w(b, (int)rd, 16);
            a64_emit_excl_close(b);
        }
        return 1;
    }
    if ((h1 & 0xFFE0u) == 0xE8C0u && ((h2 >> 4) & 15u) >= 4u && ((h2 >> 4) & 15u) <= 7u &&
        ((h2 >> 4) & 15u) != 6u) { /* byte, halfword and doubleword exclusives */
        uint32_t kind = (h2 >> 4) & 15u, rt = (h2 >> 12) & 15u, rt2 = (h2 >> 8) & 15u, rd = h2 & 15u;
        int load = (int)BIT(h1, 4);
        static const uint32_t bytes[8] = {0, 0, 0, 0, 1, 2, 0, 8};
        if (rn == 15 || rt == 15 || (kind == 7 && rt2 == 15)) return 0;
        /* Register fields a form does not use must hold 15; anything else is refused. In the byte
           and halfword forms this covers rt2 as well. */
        if (load && (rd != 15 || (kind != 7 && rt2 != 15))) return 0;
        if (!load && (rd == 15 || (kind != 7 && rt2 != 15))) return 0;
        a64_emit_guest_excl_addr_x(b, 22, (int)rn, bytes[kind], !load);
        if (!load) a64_emit_strex_monitor_check(b, pc, bytes[kind]);
        if (load) {
            if (kind == 4) a64_emit_ldxr_b(b, (int)rt, 22);
            else if (kind == 5) a64_emit_ldxr_h(b, (int)rt, 22);
            else {
                /* The doubleword is loaded in one exclusive access to x15 and split afterwards,
                   low word to rt and high word to rt2, so the two words cannot come from different
                   moments. */
                a64_emit_ldxr_x(b, 15, 22);
                a64_emit_mov_w(b, (int)rt, 15);
                a64_emit_ubfm_x(b, (int)rt2, 15, 32, 63);
            }
            a64_emit_excl_open(b, 22, kind == 7 ? 15 : (int)rt, bytes[kind]);
        } else {
            int status = rd == rt ? 16 : (int)rd; /* the doubleword's value is in x15 */
            if (kind == 4) a64_emit_stxr_b(b, status, (int)rt, 22);
            else if (kind == 5) a64_emit_stxr_h(b, status, (int)rt, 22);
            if (kind != 7 && rd == rt) a64_emit_mov_w(b, (int)rd, 16);
            if (kind == 7) {
                /* Writing w15 clears the upper half of x15, and the insertion puts rt2 there. As
                   the value is now a copy, the status may go straight to Rd even if Rd is one of
                   the value registers. */
                a64_emit_orr_reg_w(b, 15, 31, (int)rt, 0, 0);
                a64_emit_bfi_x(b, 15, (int)rt2, 32, 32);
                a64_emit_stxr_x(b, (int)rd, 15, 22);
            }
            a64_emit_excl_close(b);
        }
        return 1;
    }
    if ((h1 & 0xFE40u) == 0xE840u && (BIT(h1, 8) || BIT(h1, 5))) { /* LDRD, STRD immediate */
        uint32_t rt = (h2 >> 12) & 15u, rt2 = (h2 >> 8) & 15u, off = (h2 & 0xFFu) * 4u;
        int p = (int)BIT(h1, 8), up = (int)BIT(h1, 7), w = (int)BIT(h1, 5), load = (int)BIT(h1, 4);
        /* a load into one register twice keeps the second word; a store of its own base
         * stores the old value and writes back */
        if (rt == 15 || rt2 == 15) return 0;
        if (rn == 15 && (w || !load)) return 0;
        int base = (int)rn;
        /* The eight-bit field counts words, so the offset reaches 1020 bytes either way;
           post-indexing accesses the base itself. */
        int32_t hoff = p ? (up ? (int32_t)off : -(int32_t)off) : 0;
        /* A64 does not define a pair load into the same register twice, so that case is loaded
           through two scratch registers below. */
        if (rn != 15 && !(load && rt == rt2) && a64_emit_guest_pair_off(b, load, (int)rt, (int)rt2, (int)rn, hoff)) {
            /* A loaded word wins over the base update when the base is one of the destinations. */
            if (w && !(load && (rt == rn || rt2 == rn))) {
                if (up) a64_emit_add_imm_w(b, 0, (int)rn, (int)rn, off, 0);
                else a64_emit_sub_imm_w(b, 0, (int)rn, (int)rn, off, 0);
            }
            return 1;
        }
        if (rn == 15) {
            a64_emit_mov_imm32(b, 17, (pc + 4u) & ~3u);
            base = 17;
        }
        if (p) {
            if (up) a64_emit_add_imm_w(b, 0, 22, base, off, 0);
            else a64_emit_sub_imm_w(b, 0, 22, base, off, 0);
        } else {
            a64_emit_mov_w(b, 22, base);
        }
        if (load && rt == rt2) { /* both words load (either may fault), the second stays */
            a64_emit_guest_ldrd_w(b, 15, 16, 22);
            a64_emit_mov_w(b, (int)rt, 16);
        } else if (load) a64_emit_guest_ldrd_w(b, (int)rt, (int)rt2, 22);
        else a64_emit_guest_strd_w(b, (int)rt, (int)rt2, 22);
        if (w && rn != 15 && !(load && (rt == rn || rt2 == rn))) {
            if (p) a64_emit_mov_w(b, (int)rn, 22);
            else if (up) a64_emit_add_imm_w(b, 0, (int)rn, (int)rn, off, 0);
            else a64_emit_sub_imm_w(b, 0, (int)rn, (int)rn, off, 0);
        }
        return 1;
    }
    /* CP15 of user code: the thread registers, the c7 barriers and the virtual counter */
    if ((h1 & 0xFFEFu) == 0xEE0Du || (h1 & 0xFFEFu) == 0xEE07u) {
        /* Requires coprocessor 15 and bit 4, which marks a register move. */
        if ((h2 & 0x0F10u) != 0x0F10u) return 0;
        return a64_emit_cp15(b, (h1 << 16) | h2);
    }
    if ((h1 & 0xFFF0u) == 0xEC50u && (h2 & 0x0FFFu) == 0x0F1Eu) return a64_emit_cp15(b, (h1 << 16) | h2);
    return 0;
}

/* ---- branches and control ----------------------------------------------------------------------- */

static int t32_branch(a32_block_buf *b, uint32_t pc, uint32_t h1, uint32_t h2, int in_it, int may_exit, int uncond,
                      int *stop) {
    /* Bits 15, 14 and 12 tell the forms apart: 0x8000 is the conditional branch and the system
       instructions, 0x9000 B.W, 0xC000 BLX and 0xD000 BL. */
    uint32_t kind = h2 & 0xD000u;
    if (kind == 0x8000u) {
        /* Condition values 14 and 15 are no conditions here; they mark the system instructions
           further down. */
        uint32_t cond = (h1 >> 6) & 15u;
        if (cond < 14u) { /* B<cond>.W */
            if (in_it) return 0;
            uint32_t s = BIT(h1, 10), j1 = BIT(h2, 13), j2 = BIT(h2, 11);
            /* J1 and J2 enter this offset as they are, J2 above J1, unlike in the unconditional
               branch. The shift pair below copies bit 20 upwards, for a reach of about 1 MiB
               either way. */
            uint32_t imm = (s << 20) | (j2 << 19) | (j1 << 18) | ((h1 & 0x3Fu) << 12) | ((h2 & 0x7FFu) << 1);
            int32_t off = ((int32_t)(imm << 11)) >> 11;
            if (a64_emit_cond_self_loop(b, cond, pc + 4u + (uint32_t)off)) return 1;
            /* Flipping the lowest bit inverts the condition, so the host branch skips the exit
               when the guest branch is not taken. Its target is patched once the exit's length is
               known. */
            uint64_t at = a64_emit_b_cond_placeholder(b, (int)(cond ^ 1u));
            b->cond_exit_set = 1;
            /* Taken before the exit is emitted, so it is the position of the exit's first word. */
            b->cond_exit_word = b->count;
            b->cond_exit_target = pc + 4u + (uint32_t)off;
            a64_emit_exit_branch(b, pc + 4u + (uint32_t)off);
            a64_patch_b_cond(b, at, b->count);
            /* *stop stays 0: translation carries on with the instruction after the branch. */
            return 1;
        }
        if (h1 == 0xF3AFu) return 1; /* hints and CPS: nothing */
        if (h1 == 0xF3EFu && (h2 & 0xA0FFu) == 0x8000u) {
            uint32_t rd = (h2 >> 8) & 15u;
            if (rd == 15) return 0;
            a64_emit_mrs_cpsr(b, (int)rd);
            return 1;
        }
        if (h1 == 0xF3BFu) {
            switch ((h2 >> 4) & 15u) {
            case 2:
                /* CLREX clears the host's monitor and closes the translator's own record of the
                   open exclusive too. */
                a64_emit_clrex(b);
                a64_emit_excl_close(b);
                return 1;
            case 4: a64_emit_dsb_ish(b); return 1;
            case 5: a64_emit_dmb_ish(b); return 1;
            case 6: a64_emit_isb(b); return 1;
            default: return 0;
            }
        }
        /* An empty field mask is refused, as it would write nothing. */
        if ((h1 & 0xFFF0u) == 0xF380u && (h2 & 0xA0FFu) == 0x8000u && ((h2 >> 8) & 15u)) {
            int rn = (int)(h1 & 15u);
            if (rn == 15) { /* the pc reads as the address + 4 */
                a64_emit_mov_pc32(b, 15, pc + 4u);
            }
            a64_emit_msr_cpsr_reg(b, rn, (h2 >> 8) & 15u);
            return 1;
        }
        return 0;
    }
    if (!may_exit) return 0;
    uint32_t s = BIT(h1, 10), j1 = BIT(h2, 13), j2 = BIT(h2, 11);
    /* Each bit is inverted when S is 0 and kept when S is 1, so J1 = J2 = 1 extends the sign. BL
       with F7FF FFFE gives an offset of -4, and pc + 4 - 4 is the instruction itself. */
    uint32_t i1 = !(j1 ^ s), i2 = !(j2 ^ s);
    uint32_t imm = (s << 24) | (i1 << 23) | (i2 << 22) | ((h1 & 0x3FFu) << 12) | ((h2 & 0x7FFu) << 1);
    int32_t off = ((int32_t)(imm << 7)) >> 7;
    if (kind == 0xC000u) { /* BLX immediate */
        if (h2 & 1u) return 0;
        /* The return address has bit 0 set so that the return comes back to Thumb: a call at
           0x8002 leaves 0x8007 in lr. */
        a64_emit_mov_pc32(b, 14, (pc + 4u) | 1u);
        if (uncond) b->call_flag = 1;
        /* The target is ARM code, so it counts from the word-aligned pc and the last argument asks
           for the change of state. For the call at 0x8002 the base is 0x8004. */
        a64_emit_exit_branch_imm(b, (((pc + 4u) & ~3u) + (uint32_t)off) & ~3u, 1);
    } else {
        if (kind == 0xD000u) {
            a64_emit_mov_pc32(b, 14, (pc + 4u) | 1u);
            if (uncond) b->call_flag = 1;
        }
        a64_emit_exit_branch_imm(b, pc + 4u + (uint32_t)off, 0);
    }
    /* Under an IT condition the branch may not be taken, so translation goes on behind it. */
    if (uncond) *stop = 1;
    return 1;
}

/* ---- one instruction ------------------------------------------------------------------------------ */

int a32_translate_t32_insn(a32_guest_ctx *ctx, a32_block_buf *b, uint32_t pc, uint32_t h1, uint32_t h2,
                           uint32_t state, int uncond, uint32_t live, int *stop) {
    (void)ctx;
    *stop = 0;
    /* The low four bits of the IT state are nonzero inside an IT block. may_exit then holds only
       when advancing the state ends the block, that is, for its last instruction. */
    int in_it = (state & 0xFu) != 0;
    int may_exit = !in_it || a32_thumb_it_advance(state) == 0;
    /* floating point and Advanced SIMD */
    if ((h1 & 0xEF00u) == 0xEF00u || (h1 & 0xFF10u) == 0xF900u ||
        (((h1 & 0xEE00u) == 0xEC00u || (h1 & 0xEF00u) == 0xEE00u) && (h2 & 0x0E00u) == 0x0A00u))
        return a32_decode_vfp_neon_t32(b, h1, h2, pc);
    /* This test and the next two share their leading bits: bit 15 of h2 sends branches here, and
       with it clear bit 9 of h1 parts plain from modified immediates. */
    if ((h1 & 0xF800u) == 0xF000u && (h2 & 0x8000u))
        return t32_branch(b, pc, h1, h2, in_it, may_exit, uncond, stop);
    if ((h1 & 0xFA00u) == 0xF200u && !(h2 & 0x8000u)) return t32_plain_imm(b, pc, h1, h2);
    if (is_mod_imm(h1, h2)) {
        /* Rd = 15 without S writes the pc, so it is refused in the middle of an IT block; with S
           it is a compare and may stay. */
        if (((h2 >> 8) & 15u) == 15u && !BIT(h1, 4) && !may_exit) return 0;
        return t32_mod_imm(b, pc, h1, h2, live, uncond, stop);
    }
    if ((h1 & 0xFE00u) == 0xFA00u) return t32_reg_group(b, h1, h2, live);
    if (is_shifted_reg(h1)) {
        if (((h2 >> 8) & 15u) == 15u && !BIT(h1, 4) && !may_exit) return 0;
        return t32_shifted_reg(b, pc, h1, h2, live, uncond, stop);
    }
    /* Whatever is left is tried as a memory or CP15 access, and that function refuses what it does
       not know. */
    return t32_mem(b, pc, h1, h2, may_exit, uncond, stop);
}
