/* Interpreter: 32-bit Thumb instructions. The word is hw1:hw2 (first halfword high). */
#include "interp_internal.h"

#define H1(w) ((w) >> 16)
#define H2(w) ((w) & 0xFFFFu)
#define TRN(w) BITS(w, 19, 16)
#define TRD(w) BITS(w, 11, 8)
#define TRT(w) BITS(w, 15, 12)
#define TRM(w) BITS(w, 3, 0)

static uint32_t cflag(const a32_guest_ctx *c) { return (c->cpsr >> 29) & 1u; }

static int next4(a32_guest_ctx *c, uint32_t pc) {
    c->regs[15] = pc + 4;
    return A32_STEP_OK;
}

static int bad(uint32_t r) { return r == 13 || r == 15; }

/* A source register: the pc reads as the instruction's address + 4, or + 8 for the A32
 * forms that the A32 handlers re-encode as their Thumb-2 twins and run here. */
static uint32_t src(const a32_guest_ctx *c, uint32_t pc, uint32_t r) {
    if (r != 15) return c->regs[r];
    return pc + ((c->cpsr & CPSR_T) ? 4u : 8u);
}

uint32_t t32_expand_imm(uint32_t imm12, uint32_t carry_in, uint32_t *carry_out);
uint32_t t32_expand_imm(uint32_t imm12, uint32_t carry_in, uint32_t *carry_out) {
    uint32_t v = imm12 & 0xFFu;
    if ((imm12 >> 10) == 0) {
        *carry_out = carry_in;
        switch ((imm12 >> 8) & 3u) {
        case 0: return v;
        case 1: return v | (v << 16);
        case 2: return (v << 8) | (v << 24);
        default: return v | (v << 8) | (v << 16) | (v << 24);
        }
    }
    uint32_t r = i_ror32(0x80u | (imm12 & 0x7Fu), imm12 >> 7);
    *carry_out = r >> 31;
    return r;
}

/* AND, BIC, ORR, ORN, EOR, ADD, ADC, SBC, SUB, RSB (and the test forms with Rd = 15). */
static int t32_dp(a32_guest_ctx *c, uint32_t pc, uint32_t op, uint32_t s, uint32_t rd, uint32_t rn,
                  uint32_t b, uint32_t shifter_carry) {
    /* Rn = 15 reads the pc (address + 4), except for ORR and ORN, where it means MOV and MVN */
    uint32_t a = rn == 15 ? pc + 4 : c->regs[rn], r, carry = shifter_carry, ovf = (c->cpsr >> 28) & 1u;
    switch (op) {
    case 0x0: r = a & b; break;
    case 0x1: r = a & ~b; break;
    case 0x2: r = rn == 15 ? b : a | b; break;           /* ORR, MOV */
    case 0x3: r = rn == 15 ? ~b : a | ~b; break;         /* ORN, MVN */
    case 0x4: r = a ^ b; break;
    case 0x8: r = i_add_carry(a, b, 0, &carry, &ovf); break;
    case 0xA: r = i_add_carry(a, b, cflag(c), &carry, &ovf); break;
    case 0xB: r = i_add_carry(a, ~b, cflag(c), &carry, &ovf); break;
    case 0xD: r = i_add_carry(a, ~b, 1, &carry, &ovf); break;
    case 0xE: r = i_add_carry(~a, b, 1, &carry, &ovf); break;
    default: return i_undef(c);
    }
    if (s) c->cpsr = i_set_nzcv(c->cpsr, r, carry, ovf);
    if (rd == 15) {
        if (s) return next4(c, pc); /* TST, TEQ, CMN, CMP */
        i_set_pc_branch(c, r, 0);
        return A32_STEP_OK;
    }
    c->regs[rd] = r;
    return next4(c, pc);
}

/* <op>{S}<c>.W <Rd>, <Rn>, #<const> */
static int h_dp_modimm(a32_guest_ctx *c, uint32_t pc, uint32_t w) {
    uint32_t imm12 = (BIT(w, 26) << 11) | (BITS(w, 14, 12) << 8) | (w & 0xFFu), carry;
    uint32_t b = t32_expand_imm(imm12, cflag(c), &carry);
    return t32_dp(c, pc, BITS(w, 24, 21), BIT(w, 20), TRD(w), TRN(w), b, carry);
}

uint32_t t32_imm_shift(uint32_t value, uint32_t type, uint32_t imm5, uint32_t cin, uint32_t *cout);
uint32_t t32_imm_shift(uint32_t value, uint32_t type, uint32_t imm5, uint32_t cin, uint32_t *cout) {
    return i_imm_shift_c(value, type, imm5, cin, cout);
}

/* <op>{S}<c>.W <Rd>, <Rn>, <Rm>{, <shift>}; PKHBT, PKHTB */
static int h_dp_shifted(a32_guest_ctx *c, uint32_t pc, uint32_t w) {
    uint32_t op = BITS(w, 24, 21), imm5 = (BITS(w, 14, 12) << 2) | BITS(w, 7, 6), type = BITS(w, 5, 4);
    uint32_t carry, b = t32_imm_shift(src(c, pc, TRM(w)), type, imm5, cflag(c), &carry);
    if (op == 6) { /* PKHBT / PKHTB <Rd>, <Rn>, <Rm>{, <shift>} */
        if (BIT(w, 20) || BIT(w, 4) || TRD(w) == 15) return i_undef(c);
        uint32_t a = src(c, pc, TRN(w));
        c->regs[TRD(w)] = type == 2 ? (a & 0xFFFF0000u) | (b & 0xFFFFu) : (b & 0xFFFF0000u) | (a & 0xFFFFu);
        return next4(c, pc);
    }
    return t32_dp(c, pc, op, BIT(w, 20), TRD(w), TRN(w), b, carry);
}

static int32_t sx(uint32_t v, uint32_t bits) { return (int32_t)(v << (32 - bits)) >> (32 - bits); }

/* ADDW, SUBW, ADR, MOVW, MOVT, SSAT, SSAT16, USAT, USAT16, SBFX, UBFX, BFI, BFC */
static int h_plain_imm(a32_guest_ctx *c, uint32_t pc, uint32_t w) {
    uint32_t op = BITS(w, 24, 20), rn = TRN(w), rd = TRD(w);
    uint32_t imm12 = (BIT(w, 26) << 11) | (BITS(w, 14, 12) << 8) | (w & 0xFFu);
    uint32_t imm16 = (BITS(w, 19, 16) << 12) | imm12;
    uint32_t imm5 = (BITS(w, 14, 12) << 2) | BITS(w, 7, 6), sat = BITS(w, 4, 0);
    if (rd == 15) return i_unpredictable(c);
    switch (op) {
    case 0x00: /* ADDW <Rd>, <Rn>, #<imm12> / ADR */
        c->regs[rd] = (rn == 15 ? ((pc + 4) & ~3u) : c->regs[rn]) + imm12;
        return next4(c, pc);
    case 0x0A: /* SUBW / ADR (subtract) */
        c->regs[rd] = (rn == 15 ? ((pc + 4) & ~3u) : c->regs[rn]) - imm12;
        return next4(c, pc);
    case 0x04: c->regs[rd] = imm16; return next4(c, pc);
    case 0x0C: c->regs[rd] = (c->regs[rd] & 0xFFFFu) | (imm16 << 16); return next4(c, pc);
    case 0x10: case 0x12: case 0x18: case 0x1A: { /* SSAT, SSAT16, USAT, USAT16 */
        int s = 0;
        uint32_t v = src(c, pc, rn), u = (op & 8u) != 0;
        if ((op & 2u) && imm5 == 0) { /* 16-bit forms */
            uint32_t bits = u ? sat : sat + 1, lo, hi;
            if (!u && bits > 16) return i_unpredictable(c);
            lo = u ? i_sat_unsigned((int16_t)v, bits, &s) : i_sat_signed((int16_t)v, bits, &s);
            hi = u ? i_sat_unsigned((int16_t)(v >> 16), bits, &s) : i_sat_signed((int16_t)(v >> 16), bits, &s);
            c->regs[rd] = (lo & 0xFFFFu) | (hi << 16);
        } else {
            uint32_t shifted = BIT(w, 21) ? i_imm_shift_c(v, 2, imm5, 0, NULL) : v << imm5;
            c->regs[rd] = u ? i_sat_unsigned((int32_t)shifted, sat, &s)
                            : i_sat_signed((int32_t)shifted, sat + 1, &s);
        }
        if (s) c->cpsr |= CPSR_Q;
        return next4(c, pc);
    }
    case 0x14: case 0x1C: { /* SBFX, UBFX <Rd>, <Rn>, #<lsb>, #<width> */
        uint32_t width = sat + 1;
        if (imm5 + width > 32) return i_unpredictable(c);
        uint32_t v = src(c, pc, rn) << (32 - imm5 - width);
        c->regs[rd] = op == 0x1C ? v >> (32 - width) : (uint32_t)((int32_t)v >> (32 - width));
        return next4(c, pc);
    }
    case 0x16: { /* BFI <Rd>, <Rn>, #<lsb>, #<width> / BFC */
        uint32_t msb = sat;
        if (msb < imm5) return i_unpredictable(c);
        uint32_t mask = (msb - imm5 == 31 ? 0xFFFFFFFFu : ((1u << (msb - imm5 + 1)) - 1u)) << imm5;
        uint32_t src = rn == 15 ? 0 : c->regs[rn] << imm5;
        c->regs[rd] = (c->regs[rd] & ~mask) | (src & mask);
        return next4(c, pc);
    }
    default: return i_undef(c);
    }
}

/* B, BL, BLX (immediate), MSR, MRS, hints, CLREX, DSB, DMB, ISB */
static int h_branch_misc(a32_guest_ctx *c, uint32_t pc, uint32_t w) {
    uint32_t op1 = BITS(w, 14, 12), s = BIT(w, 26);
    if (op1 & 5u) { /* B.W, BL, BLX <label> */
        uint32_t j1 = BIT(w, 13), j2 = BIT(w, 11);
        uint32_t i1 = !(j1 ^ s), i2 = !(j2 ^ s);
        int32_t off = sx((s << 24) | (i1 << 23) | (i2 << 22) | (BITS(w, 25, 16) << 12) | (BITS(w, 10, 0) << 1), 25);
        if (!(op1 & 4u)) { /* B.W unconditional */
            c->regs[15] = pc + 4 + (uint32_t)off;
            return A32_STEP_OK;
        }
        if (!(op1 & 1u)) { /* BLX <label> */
            if (w & 1u) return i_undef(c);
            c->regs[14] = (pc + 4) | 1u;
            c->cpsr &= ~CPSR_T;
            c->regs[15] = ((pc + 4) & ~3u) + (uint32_t)off;
            return A32_STEP_OK;
        }
        c->regs[14] = (pc + 4) | 1u;
        c->regs[15] = pc + 4 + (uint32_t)off;
        return A32_STEP_OK;
    }
    uint32_t op = BITS(w, 26, 20);
    if ((op & 0x38u) != 0x38u) { /* B<c>.W <label> */
        uint32_t cond = BITS(w, 25, 22);
        if (!a32_interp_cond_passes(c->cpsr, cond)) return next4(c, pc);
        int32_t off = sx((s << 20) | (BIT(w, 11) << 19) | (BIT(w, 13) << 18) | (BITS(w, 21, 16) << 12) |
                             (BITS(w, 10, 0) << 1), 21);
        c->regs[15] = pc + 4 + (uint32_t)off;
        return A32_STEP_OK;
    }
    if (op1 != 0 && op1 != 2) return i_undef(c);
    switch (op) {
    case 0x38: case 0x39: { /* MSR<c> APSR_<fields>, <Rn> */
        uint32_t mask = BITS(w, 11, 8), v = src(c, pc, TRN(w));
        if (mask == 0 || BIT(w, 20) || (w & 0x20FFu)) return i_undef(c);
        if (mask & 8u) c->cpsr = (c->cpsr & 0x07FFFFFFu) | (v & 0xF8000000u);
        if (mask & 4u) c->cpsr = (c->cpsr & ~0x000F0000u) | (v & 0x000F0000u);
        return next4(c, pc);
    }
    case 0x3A: /* hints and CPS */
        return next4(c, pc);
    case 0x3B: /* CLREX, DSB, DMB, ISB */
        switch (BITS(w, 7, 4)) {
        case 2: c->ll_valid = 0; return next4(c, pc);
        case 4: case 5: case 6: __atomic_thread_fence(__ATOMIC_SEQ_CST); return next4(c, pc);
        default: return i_undef(c);
        }
    case 0x3E: /* MRS<c> <Rd>, APSR (that of the SPSR is refused) */
        if (TRN(w) != 15 || (w & 0x20FFu)) return i_undef(c);
        if (TRD(w) == 15) return i_unpredictable(c);
        c->regs[TRD(w)] = A32_MRS_VALUE(c->cpsr);
        return next4(c, pc);
    default: return i_undef(c);
    }
}

/* LDM{IA,DB}<c>.W <Rn>{!}, <registers> / STM, PUSH.W, POP.W */
static int h_ldm_stm(a32_guest_ctx *c, uint32_t pc, uint32_t w) {
    /* sp cannot be transferred by these encodings: a list bit for it is ignored */
    uint32_t op = BITS(w, 24, 23), wb = BIT(w, 21), load = BIT(w, 20), rn = TRN(w), list = w & 0xDFFFu;
    if ((op != 1 && op != 2) || rn == 15 || list == 0 || (!load && (list & 0x8000u)))
        return i_undef(c);
    uint32_t n = (uint32_t)__builtin_popcount(list), base = c->regs[rn], words[16];
    uint32_t start = op == 1 ? base : base - 4 * n;
    uint32_t new_base = op == 1 ? base + 4 * n : base - 4 * n;
    /* an unaligned base transfers, as the kernel's alignment fix-up transfers it */
    if ((uint64_t)start + 4 * n > 0x100000000ull || !i_mem_ok(c, start, 4 * n, load ? I_KIND_READ : I_KIND_WRITE))
        return i_fault(c, (uint64_t)start + 4u * n > 0x100000000ull
                              ? start
                              : i_first_bad(c, start, 4u * n, load ? I_KIND_READ : I_KIND_WRITE));
    uint32_t k = 0;
    if (load) {
        if (!i_load_bytes(c, start, words, 4 * n)) return A32_STEP_FAULT;
        for (uint32_t r = 0; r < 15; r++)
            if (list & (1u << r)) c->regs[r] = words[k++];
        if (wb && !(list & (1u << rn))) c->regs[rn] = new_base;
        if (list & 0x8000u) {
            i_set_pc_branch(c, words[k], 1);
            return A32_STEP_OK;
        }
        return next4(c, pc);
    }
    for (uint32_t r = 0; r < 15; r++)
        if (list & (1u << r)) words[k++] = c->regs[r];
    if (!i_store_bytes(c, start, words, 4 * n)) return A32_STEP_FAULT;
    if (wb) c->regs[rn] = new_base;
    return next4(c, pc);
}

/* LDRD, STRD, LDREX{B,H,D}, STREX{B,H,D}, TBB, TBH */
static int h_dual_excl(a32_guest_ctx *c, uint32_t pc, uint32_t w) {
    uint32_t p = BIT(w, 24), u = BIT(w, 23), wb = BIT(w, 21), load = BIT(w, 20);
    uint32_t rn = TRN(w), rt = TRT(w), rt2 = TRD(w), imm8 = w & 0xFFu;
    if (p || wb) { /* LDRD/STRD <Rt>, <Rt2>, [<Rn>, #+/-<imm>]{!} or [<Rn>], #+/-<imm> */
        uint32_t base = rn == 15 ? ((pc + 4) & ~3u) : c->regs[rn];
        uint32_t off_addr = u ? base + imm8 * 4 : base - imm8 * 4, addr = p ? off_addr : base;
        /* the pc is refused as a transfer register; a load into one register twice keeps
         * the second word */
        if (rt == 15 || rt2 == 15 || (wb && rn == 15) || (!load && rn == 15)) return i_undef(c);
        uint32_t v[2];
        /* no alignment; a pair that runs into a refused page faults at that page's first byte */
        if (!i_mem_ok(c, addr, 8, load ? I_KIND_READ : I_KIND_WRITE))
            return i_fault(c, i_first_bad(c, addr, 8, load ? I_KIND_READ : I_KIND_WRITE));
        if (load) {
            if (!i_load_bytes(c, addr, v, 8)) return A32_STEP_FAULT;
            c->regs[rt] = v[0];
            c->regs[rt2] = v[1];
            if (wb && rn != rt && rn != rt2) c->regs[rn] = off_addr;
        } else {
            v[0] = c->regs[rt];
            v[1] = c->regs[rt2];
            if (!i_store_bytes(c, addr, v, 8)) return A32_STEP_FAULT;
            if (wb) c->regs[rn] = off_addr;
        }
        return next4(c, pc);
    }
    /* the pc is refused as a transfer register and as the base of a store or an exclusive
     * (TBB and TBH take it); the status register of a store may name its base or value */
    if (rn == 15 && !(u && load && BITS(w, 7, 4) <= 1)) return i_undef(c);
    if (!u) { /* LDREX <Rt>, [<Rn>{, #<imm>}] / STREX <Rd>, <Rt>, [<Rn>{, #<imm>}] */
        uint32_t addr = c->regs[rn] + imm8 * 4;
        if (load) {
            uint32_t v;
            if (rt == 15) return i_undef(c);
            if (t32_ldrex(c, addr, 4, &v)) return A32_STEP_FAULT;
            c->regs[rt] = v;
        } else {
            uint32_t rd = rt2;
            if (rd == 15 || rt == 15) return i_undef(c);
            if ((addr & 3u) || !i_mem_ok(c, addr, 4, I_KIND_WRITE)) return i_fault(c, addr);
            c->regs[rd] = t32_strex(c, addr, 4, c->regs[rt]);
        }
        return next4(c, pc);
    }
    uint32_t op3 = BITS(w, 7, 4);
    if (load && op3 <= 1) { /* TBB [<Rn>, <Rm>] / TBH [<Rn>, <Rm>, LSL #1] */
        uint32_t base = src(c, pc, rn), rm = TRM(w), v;
        if (rm == 15) return i_undef(c);
        if (op3 == 0 ? !i_load_u8(c, base + c->regs[rm], &v) : !i_load_u16(c, base + 2 * c->regs[rm], &v))
            return A32_STEP_FAULT;
        c->regs[15] = pc + 4 + 2 * v;
        return A32_STEP_OK;
    }
    if (op3 < 4 || op3 > 7 || op3 == 6) return i_undef(c);
    uint32_t size = op3 == 4 ? 1 : op3 == 5 ? 2 : 8, addr = c->regs[rn];
    if (load) { /* LDREXB, LDREXH, LDREXD */
        if (rt == 15 || (size == 8 && rt2 == 15)) return i_undef(c);
        if (size == 8) {
            uint64_t v;
            if (t32_ldrex64(c, addr, &v)) return A32_STEP_FAULT;
            c->regs[rt] = (uint32_t)v;
            c->regs[rt2] = (uint32_t)(v >> 32);
        } else {
            uint32_t v;
            if (t32_ldrex(c, addr, size, &v)) return A32_STEP_FAULT;
            c->regs[rt] = v;
        }
        return next4(c, pc);
    }
    /* STREXB, STREXH, STREXD <Rd>, <Rt>{, <Rt2>}, [<Rn>] */
    uint32_t rd = TRM(w);
    if (rd == 15 || rt == 15 || (size == 8 && rt2 == 15)) return i_undef(c);
    if ((addr & (size - 1u)) || !i_mem_ok(c, addr, size, I_KIND_WRITE)) return i_fault(c, addr);
    c->regs[rd] = size == 8 ? t32_strex64(c, addr, ((uint64_t)c->regs[rt2] << 32) | c->regs[rt])
                            : t32_strex(c, addr, size, c->regs[rt]);
    return next4(c, pc);
}

/* LDR{B,H,SB,SH}, STR{B,H}<c>.W with immediate, register and literal offsets; PLD, PLI */
static int h_ldst_single(a32_guest_ctx *c, uint32_t pc, uint32_t w) {
    uint32_t sign = BIT(w, 24), size = BITS(w, 22, 21), load = BIT(w, 20), rn = TRN(w), rt = TRT(w);
    uint32_t base, addr, off_addr, wback = 0;
    if (size == 3 || (sign && !load)) return i_undef(c);
    if (rn == 15) { /* literal */
        if (!load) return i_undef(c);
        base = (pc + 4) & ~3u;
        addr = BIT(w, 23) ? base + (w & 0xFFFu) : base - (w & 0xFFFu);
        off_addr = addr;
    } else if (BIT(w, 23)) { /* 12-bit immediate */
        addr = off_addr = c->regs[rn] + (w & 0xFFFu);
    } else if (BITS(w, 11, 6) == 0) { /* register offset, LSL #0-3 */
        if (bad(TRM(w))) return i_undef(c);
        addr = off_addr = c->regs[rn] + (c->regs[TRM(w)] << BITS(w, 5, 4));
    } else if (BIT(w, 11)) { /* 8-bit immediate: P U W */
        uint32_t p = BIT(w, 10), u = BIT(w, 9), wb = BIT(w, 8), imm8 = w & 0xFFu;
        if (!p && !wb) return i_undef(c);
        off_addr = u ? c->regs[rn] + imm8 : c->regs[rn] - imm8;
        addr = p ? off_addr : c->regs[rn];
        wback = wb;
    } else {
        return i_undef(c);
    }
    if (load && rt == 15 && size != 2) { /* PLD, PLDW, PLI (refused with write-back) */
        if (wback) return i_undef(c);
        return next4(c, pc);
    }
    uint32_t v;
    if (!load) {
        if (rt == 15) return i_undef(c);
        v = c->regs[rt];
        int ok = size == 0 ? i_store_u8(c, addr, v) : size == 1 ? i_store_u16(c, addr, v) : i_store_u32(c, addr, v);
        if (!ok) return A32_STEP_FAULT;
        if (wback) c->regs[rn] = off_addr;
        return next4(c, pc);
    }
    int ok = size == 0 ? i_load_u8(c, addr, &v) : size == 1 ? i_load_u16(c, addr, &v) : i_load_u32(c, addr, &v);
    if (!ok) return A32_STEP_FAULT;
    if (sign) v = size == 0 ? (uint32_t)(int32_t)(int8_t)v : (uint32_t)(int32_t)(int16_t)v;
    if (wback && rn != rt) c->regs[rn] = off_addr; /* a load of its own base keeps what it loaded */
    if (rt == 15) {
        i_set_pc_branch(c, v, 1);
        return A32_STEP_OK;
    }
    c->regs[rt] = v;
    return next4(c, pc);
}

/* Parallel add and subtract: op selects ADD16, ASX, SAX, SUB16, ADD8, SUB8; kind the
 * variant (0 signed, 1 saturating, 2 halving, 4 unsigned, 5 unsigned saturating,
 * 6 unsigned halving). */
uint32_t t32_padd(a32_guest_ctx *c, uint32_t op, uint32_t kind, uint32_t a, uint32_t b);
uint32_t t32_padd(a32_guest_ctx *c, uint32_t op, uint32_t kind, uint32_t a, uint32_t b) {
    /* op: 0 ADD8, 1 ADD16, 2 ASX, 4 SUB8, 5 SUB16, 6 SAX */
    const int uns = (kind & 4u) != 0, var = (int)(kind & 3u);
    const int bytes = (op & 3u) == 0;
    const int lanes = bytes ? 4 : 2, width = bytes ? 8 : 16;
    const uint32_t lane_mask = (1u << width) - 1u;
    uint32_t result = 0, ge = 0;
    for (int l = 0; l < lanes; l++) {
        int add = op == 0 || op == 1;
        int bsel = l;
        if (op == 2) { /* ASX: low lane subtracts, high lane adds, second operand swapped */
            add = l == 1;
            bsel = 1 - l;
        } else if (op == 6) { /* SAX: the reverse */
            add = l == 0;
            bsel = 1 - l;
        }
        uint32_t ai = (a >> (l * width)) & lane_mask, bi = (b >> (bsel * width)) & lane_mask;
        int64_t x = uns ? (int64_t)ai : (int64_t)sx(ai, (uint32_t)width);
        int64_t y = uns ? (int64_t)bi : (int64_t)sx(bi, (uint32_t)width);
        int64_t r = add ? x + y : x - y;
        uint32_t lane;
        int s = 0;
        if (var == 1)
            lane = uns ? i_sat_unsigned(r, (uint32_t)width, &s) : i_sat_signed(r, (uint32_t)width, &s);
        else if (var == 2)
            lane = (uint32_t)(r >> 1);
        else
            lane = (uint32_t)r;
        if (var == 0) {
            int set = (uns && add) ? r >= ((int64_t)1 << width) : r >= 0;
            if (set) ge |= (bytes ? 1u : 3u) << (l * (bytes ? 1 : 2));
        }
        result |= (lane & lane_mask) << (l * width);
    }
    if (var == 0) c->cpsr = (c->cpsr & ~0x000F0000u) | (ge << CPSR_GE_SHIFT);
    return result;
}

static uint32_t t32_rshift(uint32_t v, uint32_t type, uint32_t amount, uint32_t cin, uint32_t *cout) {
    return i_shift_c(v, type, amount & 0xFFu, cin, cout);
}

/* Shifts by register, extends, parallel arithmetic, saturating arithmetic, REV, RBIT,
 * SEL, CLZ and CRC32 */
static int h_dp_register(a32_guest_ctx *c, uint32_t pc, uint32_t w) {
    uint32_t op1 = BITS(w, 23, 20), op2 = BITS(w, 7, 4), rn = TRN(w), rd = TRD(w), rm = TRM(w);
    /* sp and the pc (address + 4) are read as operands; a result is never written to the pc */
    if (BITS(w, 15, 12) != 15) return i_undef(c);
    if (rd == 15) return i_unpredictable(c);
    if (!(op1 & 8u) && op2 == 0) { /* LSL, LSR, ASR, ROR{S}<c>.W <Rd>, <Rn>, <Rm> */
        uint32_t carry, r = t32_rshift(src(c, pc, rn), BITS(w, 22, 21), src(c, pc, rm), cflag(c), &carry);
        c->regs[rd] = r;
        if (BIT(w, 20)) c->cpsr = i_set_nzcv(c->cpsr, r, carry, (c->cpsr >> 28) & 1u);
        return next4(c, pc);
    }
    if (!(op1 & 8u) && (op2 & 8u)) { /* SXTAH, UXTAH, SXTAB16, UXTAB16, SXTAB, UXTAB and plain forms */
        uint32_t v = i_ror32(src(c, pc, rm), BITS(w, 5, 4) * 8), r;
        uint32_t acc = rn == 15 ? 0 : c->regs[rn];
        switch (BITS(w, 22, 20)) {
        case 0: r = acc + (uint32_t)(int32_t)(int16_t)v; break;
        case 1: r = acc + (v & 0xFFFFu); break;
        case 2: r = (((acc & 0xFFFFu) + (uint32_t)(int32_t)(int8_t)v) & 0xFFFFu) |
                    (((acc >> 16) + (uint32_t)(int32_t)(int8_t)(v >> 16)) << 16);
            break;
        case 3: r = (((acc & 0xFFFFu) + (v & 0xFFu)) & 0xFFFFu) | (((acc >> 16) + ((v >> 16) & 0xFFu)) << 16); break;
        case 4: r = acc + (uint32_t)(int32_t)(int8_t)v; break;
        case 5: r = acc + (v & 0xFFu); break;
        default: return i_undef(c);
        }
        c->regs[rd] = r;
        return next4(c, pc);
    }
    uint32_t a = src(c, pc, rn), b = src(c, pc, rm);
    if ((op1 & 8u) && !(op2 & 8u)) { /* parallel add and subtract */
        if ((op2 & 3u) == 3u || BITS(w, 22, 20) == 3 || BITS(w, 22, 20) == 7) return i_undef(c);
        c->regs[rd] = t32_padd(c, BITS(w, 22, 20), op2 & 7u, a, b);
        return next4(c, pc);
    }
    if ((op1 & 8u) && (op2 & 0xCu) == 8u) {
        uint32_t o1 = BITS(w, 21, 20), o2 = BITS(w, 5, 4);
        if (BIT(w, 22)) { /* CRC32{C}{B,H,W} <Rd>, <Rn>, <Rm> */
            if (BIT(w, 21) || o2 == 3 || bad(rd) || bad(rn) || bad(rm)) return i_undef(c);
            c->regs[rd] = i_crc32(a, b, 1u << o2, BIT(w, 20) ? 0x82F63B78u : 0xEDB88320u);
            return next4(c, pc);
        }
        switch (o1) {
        case 0: { /* QADD, QDADD, QSUB, QDSUB <Rd>, <Rm>, <Rn> */
            int s = 0;
            int64_t x = (int32_t)b, y = (int32_t)a; /* Rm op Rn: here a = Rn, b = Rm */
            if (o2 & 1u) y = (int32_t)i_sat_signed(2 * y, 32, &s);
            uint32_t r = i_sat_signed((o2 & 2u) ? x - y : x + y, 32, &s);
            c->regs[rd] = r;
            if (s) c->cpsr |= CPSR_Q;
            return next4(c, pc);
        }
        case 1: /* REV, REV16, RBIT, REVSH <Rd>, <Rm> */
            c->regs[rd] = o2 == 0 ? i_rev(b) : o2 == 1 ? i_rev16(b) : o2 == 2 ? i_rbit(b) : i_revsh(b);
            return next4(c, pc);
        case 2: { /* SEL <Rd>, <Rn>, <Rm> */
            if (o2) return i_undef(c);
            uint32_t ge = BITS(c->cpsr, 19, 16), r = 0;
            for (int k = 0; k < 4; k++) r |= (((ge >> k) & 1u) ? a : b) & (0xFFu << (8 * k));
            c->regs[rd] = r;
            return next4(c, pc);
        }
        default: /* CLZ <Rd>, <Rm> (bits 5-4 not examined) */
            c->regs[rd] = i_clz(b);
            return next4(c, pc);
        }
    }
    return i_undef(c);
}

static int32_t hw(uint32_t v, uint32_t top) { return (int16_t)(top ? v >> 16 : v); }

/* MUL, MLA, MLS, SMULxy, SMLAxy, SMUAD, SMLAD, SMULW, SMLAW, SMUSD, SMLSD, SMMUL, SMMLA,
 * SMMLS, USAD8, USADA8 <Rd>, <Rn>, <Rm>{, <Ra>} */
static int h_multiply(a32_guest_ctx *c, uint32_t pc, uint32_t w) {
    uint32_t op1 = BITS(w, 22, 20), op2 = BITS(w, 5, 4), rn = TRN(w), ra = TRT(w), rd = TRD(w), rm = TRM(w);
    if (BITS(w, 7, 6) != 0 || rd == 15) return i_undef(c);
    uint32_t a = src(c, pc, rn), b = src(c, pc, rm), acc = ra == 15 ? 0 : c->regs[ra], r;
    int q = 0;
    switch (op1) {
    case 0:
        if (op2 == 0) r = a * b + acc;
        else if (op2 == 1 && ra != 15) r = acc - a * b;
        else return i_undef(c);
        break;
    case 1: {
        int64_t p = (int64_t)hw(a, BIT(w, 5)) * hw(b, BIT(w, 4)) + (int32_t)acc;
        if (p != (int32_t)p) q = 1;
        r = (uint32_t)p;
        break;
    }
    case 2: case 4: {
        if (op2 & 2u) return i_undef(c);
        uint32_t bb = (op2 & 1u) ? i_ror32(b, 16) : b;
        int64_t p1 = (int64_t)hw(a, 0) * hw(bb, 0), p2 = (int64_t)hw(a, 1) * hw(bb, 1);
        int64_t sum = (op1 == 2 ? p1 + p2 : p1 - p2) + (int32_t)acc;
        if (sum != (int32_t)sum) q = 1;
        r = (uint32_t)sum;
        break;
    }
    case 3: {
        if (op2 & 2u) return i_undef(c);
        int64_t p = ((int64_t)(int32_t)a * hw(b, op2 & 1u)) >> 16;
        int64_t sum = p + (int32_t)acc;
        if (sum != (int32_t)sum) q = 1;
        r = (uint32_t)sum;
        break;
    }
    case 5: case 6: {
        if (op2 & 2u) return i_undef(c);
        if (op1 == 6 && ra == 15) return i_undef(c);
        /* the architecture's sum is taken modulo 2^64 */
        uint64_t p = (uint64_t)((int64_t)(int32_t)a * (int32_t)b);
        uint64_t base = (uint64_t)acc << 32;
        uint64_t v = op1 == 5 ? base + p : base - p;
        if (op2 & 1u) v += 0x80000000u;
        r = (uint32_t)(v >> 32);
        break;
    }
    default: {
        if (op2) return i_undef(c);
        uint32_t sum = acc;
        for (int k = 0; k < 4; k++) {
            int d = (int)((a >> (8 * k)) & 0xFFu) - (int)((b >> (8 * k)) & 0xFFu);
            sum += (uint32_t)(d < 0 ? -d : d);
        }
        r = sum;
        break;
    }
    }
    if (q) c->cpsr |= CPSR_Q;
    c->regs[rd] = r;
    return next4(c, pc);
}

/* SMULL, UMULL, SMLAL, UMLAL, UMAAL, SMLALxy, SMLALD, SMLSLD <RdLo>, <RdHi>, <Rn>, <Rm>;
 * SDIV, UDIV <Rd>, <Rn>, <Rm> */
static int h_long_multiply(a32_guest_ctx *c, uint32_t pc, uint32_t w) {
    uint32_t op1 = BITS(w, 22, 20), op2 = BITS(w, 7, 4), rn = TRN(w), lo = TRT(w), hi = TRD(w), rm = TRM(w);
    if (hi == 15) return i_undef(c);
    uint32_t a = src(c, pc, rn), b = src(c, pc, rm);
    if ((op1 == 1 || op1 == 3) && op2 == 15) { /* SDIV, UDIV */
        if (lo != 15) return i_undef(c);
        c->regs[hi] = op1 == 3 ? i_udiv(a, b) : i_sdiv(a, b);
        return next4(c, pc);
    }
    if (lo == 15 || lo == hi) return i_undef(c);
    uint64_t acc = ((uint64_t)c->regs[hi] << 32) | c->regs[lo], r;
    if (op1 == 0 && op2 == 0) r = (uint64_t)((int64_t)(int32_t)a * (int32_t)b);
    else if (op1 == 2 && op2 == 0) r = (uint64_t)a * b;
    else if (op1 == 4 && op2 == 0) r = acc + (uint64_t)((int64_t)(int32_t)a * (int32_t)b);
    else if (op1 == 6 && op2 == 0) r = acc + (uint64_t)a * b;
    else if (op1 == 6 && op2 == 6) r = (uint64_t)a * b + c->regs[lo] + c->regs[hi];
    else if (op1 == 4 && (op2 & 0xCu) == 8u) r = acc + (uint64_t)((int64_t)hw(a, BIT(w, 5)) * hw(b, BIT(w, 4)));
    else if ((op1 == 4 || op1 == 5) && (op2 & 0xEu) == 0xCu) {
        uint32_t bb = (op2 & 1u) ? i_ror32(b, 16) : b;
        int64_t p1 = (int64_t)hw(a, 0) * hw(bb, 0), p2 = (int64_t)hw(a, 1) * hw(bb, 1);
        r = acc + (uint64_t)(op1 == 4 ? p1 + p2 : p1 - p2);
    } else {
        return i_undef(c);
    }
    c->regs[lo] = (uint32_t)r;
    c->regs[hi] = (uint32_t)(r >> 32);
    return next4(c, pc);
}

/* MRC<c> p15, 0, <Rt>, c14, c0, 0 (CNTFRQ) */
static int h_cntfrq(a32_guest_ctx *c, uint32_t pc, uint32_t w) {
    if (TRT(w) == 15) return i_undef(c);
    c->regs[TRT(w)] = (uint32_t)a32_host_counter_frequency();
    return next4(c, pc);
}

/* MRRC<c> p15, 1, <Rt>, <Rt2>, c14 (CNTVCT) */
static int h_cntvct(a32_guest_ctx *c, uint32_t pc, uint32_t w) {
    uint32_t rt = TRT(w), rt2 = TRN(w);
    if (rt == 15 || rt2 == 15 || rt == rt2) return i_undef(c);
    uint64_t v = a32_host_virtual_counter();
    c->regs[rt] = (uint32_t)v;
    c->regs[rt2] = (uint32_t)(v >> 32);
    return next4(c, pc);
}

static int to_vfp(a32_guest_ctx *c, uint32_t pc, uint32_t a32) {
    if (!a32_interp_vfp_step(c, pc, a32)) return i_undef(c);
    if (c->exit_reason == 0 && c->regs[15] == pc) c->regs[15] = pc + 4;
    return (int)c->exit_reason;
}

/* Advanced SIMD data processing (0xEFxx, 0xFFxx) in its A32 form */
static int h_simd_dp(a32_guest_ctx *c, uint32_t pc, uint32_t w) {
    return to_vfp(c, pc, (BIT(w, 28) ? 0xF3000000u : 0xF2000000u) | (w & 0x00FFFFFFu));
}

/* Advanced SIMD element and structure loads and stores (0xF9xx) in A32 form */
static int h_simd_ls(a32_guest_ctx *c, uint32_t pc, uint32_t w) {
    return to_vfp(c, pc, 0xF4000000u | (w & 0x00FFFFFFu));
}

/* VFP and coprocessor 15 transfers, passed as they are */
static int h_coproc(a32_guest_ctx *c, uint32_t pc, uint32_t w) { return to_vfp(c, pc, w); }
/* UDF.W #0: the Thumb-2 breakpoint of Linux, answered with SIGTRAP (an UDF elsewhere) */
static int h_linux_break32(a32_guest_ctx *c, uint32_t pc, uint32_t w) {
    (void)w;
    if (c->ios_guest) return i_undef(c);
    c->regs[15] = pc;
    return A32_STEP_BKPT;
}

static const a32_interp_decode_entry k_t32_table[] = {
    {0xFFFF0FFFu, 0xEE1E0F10u, h_cntfrq, "MRC CNTFRQ"},
    {0xFFF00FFFu, 0xEC500F1Eu, h_cntvct, "MRRC CNTVCT"},
    {0xEF000000u, 0xEF000000u, h_simd_dp, "Advanced SIMD data processing"},
    {0xFF100000u, 0xF9000000u, h_simd_ls, "Advanced SIMD element or structure load/store"},
    {0xFE000E00u, 0xEC000A00u, h_coproc, "VFP load/store, 64-bit transfer"},
    {0xFE000E00u, 0xFC000A00u, h_coproc, "VFP load/store (unconditional)"},
    {0xFF000E00u, 0xEE000A00u, h_coproc, "VFP data processing, register transfer"},
    {0xFF000E10u, 0xFE000A00u, h_coproc, "VSEL, VMAXNM, VMINNM, VRINT, VCVT (unconditional VFP)"},
    {0xFFEF0F10u, 0xEE0D0F10u, h_coproc, "MCR/MRC p15 c13"},
    {0xFFEF0F10u, 0xEE070F10u, h_coproc, "MCR p15 c7"},
    {0xEC000000u, 0xEC000000u, NULL, "coprocessor (refused)"},
    {0xFFFFFFFFu, 0xF7F0A000u, h_linux_break32, "UDF.W #0 (Linux breakpoint)"},
    {0xFFF0F000u, 0xF7F0A000u, NULL, "UDF"},
    {0xFA008000u, 0xF0000000u, h_dp_modimm, "data processing (modified immediate)"},
    {0xFA008000u, 0xF2000000u, h_plain_imm, "data processing (plain binary immediate)"},
    {0xF8008000u, 0xF0008000u, h_branch_misc, "branches and miscellaneous control"},
    {0xFE400000u, 0xE8000000u, h_ldm_stm, "load/store multiple"},
    {0xFE400000u, 0xE8400000u, h_dual_excl, "load/store dual, exclusive, table branch"},
    {0xFE000000u, 0xEA000000u, h_dp_shifted, "data processing (shifted register)"},
    {0xFE000000u, 0xF8000000u, h_ldst_single, "load/store single"},
    {0xFF000000u, 0xFA000000u, h_dp_register, "data processing (register)"},
    {0xFF800000u, 0xFB000000u, h_multiply, "multiply, multiply-accumulate, absolute difference"},
    {0xFF800000u, 0xFB800000u, h_long_multiply, "long multiply, divide"},
};

const a32_interp_decode_entry *i_t32_table(size_t *count);
const a32_interp_decode_entry *i_t32_table(size_t *count) {
    *count = sizeof k_t32_table / sizeof k_t32_table[0];
    return k_t32_table;
}

int i_t32_step_ext(a32_guest_ctx *c, uint32_t pc, uint32_t hw1, uint32_t hw2) {
    uint32_t w = (hw1 << 16) | hw2;
    static uint64_t index[512]; /* by bits 31-23 (of the first halfword, 15-7) */
    _Static_assert(sizeof k_t32_table / sizeof k_t32_table[0] <= 63, "the index holds 63 entries");
    int i = i_decode_find_inline(k_t32_table, sizeof k_t32_table / sizeof k_t32_table[0], index, 0xFF800000u, w);
    if (i < 0 || !k_t32_table[i].handler) return i_undef(c);
    return k_t32_table[i].handler(c, pc, w);
}
