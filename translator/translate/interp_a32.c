/* Interpreter: A32 instructions. Decoding is by table (most specific entry first);
 * each handler advances pc itself or branches, and returns a step result. */
#include "a32_vm32.h"
#include "interp_internal.h"

#define RD(i) BITS(i, 15, 12)
#define RN(i) BITS(i, 19, 16)
#define RM(i) BITS(i, 3, 0)
#define RS(i) BITS(i, 11, 8)

/* Register read with A32's pc offset. */
static uint32_t rr(const a32_guest_ctx *c, uint32_t pc, uint32_t n) {
    return n == 15 ? pc + 8 : c->regs[n];
}

static int next(a32_guest_ctx *c, uint32_t pc) {
    c->regs[15] = pc + 4;
    return A32_STEP_OK;
}

static uint32_t carry_flag(const a32_guest_ctx *c) { return (c->cpsr >> 29) & 1u; }

/* A result written to Rd; one written to the pc is an interworking branch, as a
 * data-processing result to the pc is. */
static int put_rd(a32_guest_ctx *c, uint32_t pc, uint32_t rd, uint32_t value) {
    if (rd == 15) {
        i_set_pc_branch(c, value, 1);
        return A32_STEP_OK;
    }
    c->regs[rd] = value;
    return next(c, pc);
}

/* Data processing on decoded operands; op is the manual's 4-bit opcode. */
static int dp_exec(a32_guest_ctx *c, uint32_t pc, uint32_t op, uint32_t s, uint32_t rd,
                   uint32_t a, uint32_t b, uint32_t shifter_carry) {
    uint32_t result = 0, carry = shifter_carry, ovf = (c->cpsr >> 28) & 1u;
    int logical = 0, write = 1;
    switch (op) {
    case 0x0: result = a & b; logical = 1; break;
    case 0x1: result = a ^ b; logical = 1; break;
    case 0x2: result = i_add_carry(a, ~b, 1, &carry, &ovf); break;
    case 0x3: result = i_add_carry(b, ~a, 1, &carry, &ovf); break;
    case 0x4: result = i_add_carry(a, b, 0, &carry, &ovf); break;
    case 0x5: result = i_add_carry(a, b, carry_flag(c), &carry, &ovf); break;
    case 0x6: result = i_add_carry(a, ~b, carry_flag(c), &carry, &ovf); break;
    case 0x7: result = i_add_carry(b, ~a, carry_flag(c), &carry, &ovf); break;
    case 0x8: result = a & b; logical = 1; write = 0; break;
    case 0x9: result = a ^ b; logical = 1; write = 0; break;
    case 0xA: result = i_add_carry(a, ~b, 1, &carry, &ovf); write = 0; break;
    case 0xB: result = i_add_carry(a, b, 0, &carry, &ovf); write = 0; break;
    case 0xC: result = a | b; logical = 1; break;
    case 0xD: result = b; logical = 1; break;
    case 0xE: result = a & ~b; logical = 1; break;
    default: result = ~b; logical = 1; break;
    }
    (void)logical;
    if (s) c->cpsr = i_set_nzcv(c->cpsr, result, carry, ovf);
    if (!write) return next(c, pc);
    if (rd == 15) {
        i_set_pc_branch(c, result, !s);
        return A32_STEP_OK;
    }
    c->regs[rd] = result;
    return next(c, pc);
}

static int dp_check_compare(a32_guest_ctx *c, uint32_t insn) {
    uint32_t op = BITS(insn, 24, 21);
    if (op >= 8 && op <= 11 && !BIT(insn, 20)) return i_undef(c);
    return 0;
}

/* <op>{S}<c> <Rd>, <Rn>, #<const> */
static int h_dp_imm(a32_guest_ctx *c, uint32_t pc, uint32_t insn) {
    if (dp_check_compare(c, insn)) return A32_STEP_UNDEF;
    uint32_t rot = BITS(insn, 11, 8) * 2, imm = i_ror32(insn & 0xFFu, rot);
    uint32_t carry = rot ? imm >> 31 : carry_flag(c);
    return dp_exec(c, pc, BITS(insn, 24, 21), BIT(insn, 20), RD(insn), rr(c, pc, RN(insn)), imm, carry);
}

/* <op>{S}<c> <Rd>, <Rn>, <Rm>{, <shift> #<n>} */
static int h_dp_reg(a32_guest_ctx *c, uint32_t pc, uint32_t insn) {
    if (dp_check_compare(c, insn)) return A32_STEP_UNDEF;
    uint32_t carry;
    uint32_t b = i_imm_shift_c(rr(c, pc, RM(insn)), BITS(insn, 6, 5), BITS(insn, 11, 7), carry_flag(c), &carry);
    return dp_exec(c, pc, BITS(insn, 24, 21), BIT(insn, 20), RD(insn), rr(c, pc, RN(insn)), b, carry);
}

/* <op>{S}<c> <Rd>, <Rn>, <Rm>, <type> <Rs> */
static int h_dp_rsr(a32_guest_ctx *c, uint32_t pc, uint32_t insn) {
    if (dp_check_compare(c, insn)) return A32_STEP_UNDEF;
    uint32_t carry;
    uint32_t b = i_shift_c(rr(c, pc, RM(insn)), BITS(insn, 6, 5), rr(c, pc, RS(insn)) & 0xFFu, carry_flag(c), &carry);
    return dp_exec(c, pc, BITS(insn, 24, 21), BIT(insn, 20), RD(insn), rr(c, pc, RN(insn)), b, carry);
}

/* MOVW<c> <Rd>, #<imm16> / MOVT<c> <Rd>, #<imm16> */
static int h_movw_movt(a32_guest_ctx *c, uint32_t pc, uint32_t insn) {
    uint32_t rd = RD(insn), imm = (BITS(insn, 19, 16) << 12) | (insn & 0xFFFu);
    return put_rd(c, pc, rd, BIT(insn, 22) ? (rr(c, pc, rd) & 0xFFFFu) | (imm << 16) : imm);
}

/* A 64-bit result: RdLo first, then RdHi, which wins when both name one register. */
static int put_rd_pair(a32_guest_ctx *c, uint32_t pc, uint32_t rdlo, uint32_t rdhi, uint64_t r) {
    uint32_t lo = (uint32_t)r, hi = (uint32_t)(r >> 32);
    if (rdlo != 15) c->regs[rdlo] = lo;
    if (rdhi != 15) c->regs[rdhi] = hi;
    if (rdhi == 15 || rdlo == 15) {
        i_set_pc_branch(c, rdhi == 15 ? hi : lo, 1);
        return A32_STEP_OK;
    }
    return next(c, pc);
}

/* MUL, MLA, MLS, UMAAL, UMULL, UMLAL, SMULL, SMLAL */
static int h_multiply(a32_guest_ctx *c, uint32_t pc, uint32_t insn) {
    uint32_t op = BITS(insn, 23, 21), s = BIT(insn, 20);
    uint32_t rdhi = RN(insn), rdlo = RD(insn), rm = RS(insn), rn = RM(insn);
    uint32_t a = rr(c, pc, rn), b = rr(c, pc, rm);
    switch (op) {
    case 0: /* MUL{S}<c> <Rd>, <Rn>, <Rm> */
    case 1: /* MLA{S}<c> <Rd>, <Rn>, <Rm>, <Ra> */
    case 3: { /* MLS<c> <Rd>, <Rn>, <Rm>, <Ra> */
        uint32_t r = a * b;
        if (op == 1) r += rr(c, pc, rdlo);
        if (op == 3) {
            if (s) return i_undef(c);
            r = rr(c, pc, rdlo) - r;
        }
        if (s) c->cpsr = i_set_nz(c->cpsr, r);
        return put_rd(c, pc, rdhi, r);
    }
    case 2: { /* UMAAL<c> <RdLo>, <RdHi>, <Rn>, <Rm> */
        if (s) return i_undef(c);
        uint64_t r = (uint64_t)a * b + rr(c, pc, rdlo) + rr(c, pc, rdhi);
        return put_rd_pair(c, pc, rdlo, rdhi, r);
    }
    default: { /* UMULL, UMLAL, SMULL, SMLAL{S}<c> <RdLo>, <RdHi>, <Rn>, <Rm> */
        uint64_t r = (op & 2u) ? (uint64_t)((int64_t)(int32_t)a * (int32_t)b) : (uint64_t)a * b;
        if (op & 1u) r += ((uint64_t)rr(c, pc, rdhi) << 32) | rr(c, pc, rdlo);
        if (s) {
            c->cpsr &= ~(CPSR_N | CPSR_Z);
            if (r >> 63) c->cpsr |= CPSR_N;
            if (r == 0) c->cpsr |= CPSR_Z;
        }
        return put_rd_pair(c, pc, rdlo, rdhi, r);
    }
    }
}

static uint32_t half(uint32_t v, uint32_t top) { return (uint32_t)(int32_t)(int16_t)(top ? v >> 16 : v); }

/* SMLA<x><y><c> <Rd>, <Rn>, <Rm>, <Ra> / SMUL<x><y><c> <Rd>, <Rn>, <Rm> */
static int h_halfword_multiply(a32_guest_ctx *c, uint32_t pc, uint32_t insn) {
    uint32_t rd = RN(insn), ra = RD(insn), rm = RS(insn), rn = RM(insn);
    int32_t p = (int32_t)half(rr(c, pc, rn), BIT(insn, 5)) * (int32_t)half(rr(c, pc, rm), BIT(insn, 6));
    if (BITS(insn, 22, 21) == 3) return put_rd(c, pc, rd, (uint32_t)p);
    int64_t sum = (int64_t)p + (int32_t)rr(c, pc, ra);
    if (sum != (int32_t)sum) c->cpsr |= CPSR_Q;
    return put_rd(c, pc, rd, (uint32_t)sum);
}

/* MRS<c> <Rd>, APSR */
static int h_mrs(a32_guest_ctx *c, uint32_t pc, uint32_t insn) {
    return put_rd(c, pc, RD(insn), A32_MRS_VALUE(c->cpsr));
}

static void msr_write(a32_guest_ctx *c, uint32_t mask, uint32_t value) {
    if (mask & 2u) c->cpsr = (c->cpsr & 0x07FFFFFFu) | (value & 0xF8000000u);
    if (mask & 1u) c->cpsr = (c->cpsr & ~0x000F0000u) | (value & 0x000F0000u);
}

/* MSR<c> APSR_<fields>, <Rn> */
static int h_msr_reg(a32_guest_ctx *c, uint32_t pc, uint32_t insn) {
    msr_write(c, BITS(insn, 19, 18), rr(c, pc, RM(insn)));
    return next(c, pc);
}

/* MSR<c> APSR_<fields>, #<const> */
static int h_msr_imm(a32_guest_ctx *c, uint32_t pc, uint32_t insn) {
    if (BIT(insn, 22)) return i_undef(c);
    msr_write(c, BITS(insn, 19, 18), i_ror32(insn & 0xFFu, BITS(insn, 11, 8) * 2));
    return next(c, pc);
}

/* NOP<c>, YIELD<c>, WFE<c>, WFI<c>, SEV<c>, DBG<c> #<option> */
static int h_hint(a32_guest_ctx *c, uint32_t pc, uint32_t insn) {
    (void)insn;
    return next(c, pc);
}

/* BX<c> <Rm> */
static int h_bx(a32_guest_ctx *c, uint32_t pc, uint32_t insn) {
    i_set_pc_branch(c, rr(c, pc, RM(insn)), 1);
    return A32_STEP_OK;
}

/* BLX<c> <Rm> */
static int h_blx_reg(a32_guest_ctx *c, uint32_t pc, uint32_t insn) {
    uint32_t target = rr(c, pc, RM(insn));
    c->regs[14] = pc + 4;
    i_set_pc_branch(c, target, 1);
    return A32_STEP_OK;
}

/* CLZ<c> <Rd>, <Rm> */
static int h_clz(a32_guest_ctx *c, uint32_t pc, uint32_t insn) {
    return put_rd(c, pc, RD(insn), i_clz(rr(c, pc, RM(insn))));
}

/* BKPT #<imm16> */
static int h_bkpt(a32_guest_ctx *c, uint32_t pc, uint32_t insn) {
    (void)insn;
    c->regs[15] = pc;
    return A32_STEP_BKPT;
}

/* Trap 0xE7FFDEFE of Mach-O guests (an UDF elsewhere). */
static int h_macho_trap(a32_guest_ctx *c, uint32_t pc, uint32_t insn) {
    (void)insn;
    if (!c->ios_guest) return i_undef(c);
    c->regs[15] = pc;
    return A32_STEP_BKPT;
}

/* UDF #16: the breakpoint of ARM Linux, which the kernel answers with SIGTRAP (an UDF
 * elsewhere). */
static int h_linux_break(a32_guest_ctx *c, uint32_t pc, uint32_t insn) {
    (void)insn;
    if (c->ios_guest) return i_undef(c);
    c->regs[15] = pc;
    return A32_STEP_BKPT;
}

/* SVC<c> #<imm24> */
static int h_svc(a32_guest_ctx *c, uint32_t pc, uint32_t insn) {
    A32_CTX_SVC_IMM(c) = insn & 0xFFFFFFu;
    c->regs[15] = pc + 4;
    return A32_STEP_SVC;
}

/* B<c> <label> / BL<c> <label> */
static int h_branch(a32_guest_ctx *c, uint32_t pc, uint32_t insn) {
    int32_t off = (int32_t)(insn << 8) >> 6;
    if (BIT(insn, 24)) c->regs[14] = pc + 4;
    c->regs[15] = pc + 8 + (uint32_t)off;
    return A32_STEP_OK;
}

/* SWP{B}<c> <Rt>, <Rt2>, [<Rn>] */
static int h_swp(a32_guest_ctx *c, uint32_t pc, uint32_t insn) {
    uint32_t rt = RD(insn), rt2 = RM(insn), rn = RN(insn), old;
    if (rt == 15) return i_undef(c);
    uint32_t size = BIT(insn, 22) ? 1 : 4;
    /* the address and the value stored are read before Rt is written, so Rt may name
     * either of them */
    if (!i_swap(c, rr(c, pc, rn), size, rr(c, pc, rt2), &old)) return A32_STEP_FAULT;
    c->regs[rt] = old;
    return next(c, pc);
}

static uint32_t excl_size(uint32_t insn) {
    static const uint32_t sizes[4] = {4, 8, 1, 2};
    return sizes[BITS(insn, 22, 21)];
}

/* LDREX{B,H,D}<c> <Rt>{, <Rt2>}, [<Rn>] */
static int h_ldrex(a32_guest_ctx *c, uint32_t pc, uint32_t insn) {
    uint32_t rt = RD(insn), rn = RN(insn), size = excl_size(insn);
    if (rt == 15 || (size == 8 && rt == 14)) return i_undef(c);
    uint32_t addr = rr(c, pc, rn);
    if (size == 8) {
        uint64_t v;
        if (do_ldrex64(c, addr, &v)) return A32_STEP_FAULT;
        c->regs[rt] = (uint32_t)v;
        c->regs[rt + 1] = (uint32_t)(v >> 32);
    } else {
        uint32_t v;
        if (do_ldrex(c, addr, size, &v)) return A32_STEP_FAULT;
        c->regs[rt] = v;
    }
    return next(c, pc);
}

/* STREX{B,H,D}<c> <Rd>, <Rt>{, <Rt2>}, [<Rn>] */
static int h_strex(a32_guest_ctx *c, uint32_t pc, uint32_t insn) {
    uint32_t rd = RD(insn), rt = RM(insn), rn = RN(insn), size = excl_size(insn);
    if (rd == 15 || rt == 15) return i_undef(c);
    /* address and data are read before the status goes to Rd, which may name either;
     * STREXD with Rt = 14 stores lr and the pc (the address + 8) */
    uint32_t addr = rr(c, pc, rn);
    if ((addr & (size - 1u)) || !i_mem_ok(c, addr, size, I_KIND_WRITE)) return i_fault(c, addr);
    c->regs[rd] = size == 8 ? t32_strex64(c, addr, ((uint64_t)rr(c, pc, rt + 1) << 32) | c->regs[rt])
                            : t32_strex(c, addr, size, c->regs[rt]);
    return next(c, pc);
}

/* Addressing shared by the single and extra loads and stores. */
static int ls_finish_load(a32_guest_ctx *c, uint32_t pc, uint32_t rt, uint32_t value, uint32_t rn,
                          uint32_t wback, uint32_t new_base) {
    if (wback && rn != rt) {
        if (rn == 15) {
            c->regs[rt] = value;
            i_set_pc_branch(c, new_base, 0);
            return A32_STEP_OK;
        }
        c->regs[rn] = new_base;
    }
    return put_rd(c, pc, rt, value);
}

/* Write-back after a store: a pc base branches (without a change of instruction set) to
 * the new address. */
static int ls_finish_store(a32_guest_ctx *c, uint32_t pc, uint32_t rn, uint32_t wback, uint32_t new_base) {
    if (!wback) return next(c, pc);
    if (rn == 15) {
        i_set_pc_branch(c, new_base, 0);
        return A32_STEP_OK;
    }
    c->regs[rn] = new_base;
    return next(c, pc);
}

/* LDR{B}<c> <Rt>, [<Rn>{, #+/-<imm12>}]{!} and the register-offset and post-indexed forms,
 * STR{B}<c> likewise */
static int h_ldst_word_byte(a32_guest_ctx *c, uint32_t pc, uint32_t insn) {
    uint32_t p = BIT(insn, 24), u = BIT(insn, 23), byte = BIT(insn, 22), w = BIT(insn, 21),
             load = BIT(insn, 20), rn = RN(insn), rt = RD(insn);
    uint32_t offset;
    if (BIT(insn, 25))
        offset = i_imm_shift_c(rr(c, pc, RM(insn)), BITS(insn, 6, 5), BITS(insn, 11, 7), carry_flag(c), NULL);
    else
        offset = insn & 0xFFFu;
    /* a store with write-back of its own data register stores the old value */
    uint32_t wback = !p || w;
    uint32_t base = rr(c, pc, rn);
    uint32_t offset_addr = u ? base + offset : base - offset;
    uint32_t addr = p ? offset_addr : base;
    if (load) {
        uint32_t v;
        if (!(byte ? i_load_u8(c, addr, &v) : i_load_u32(c, addr, &v))) return A32_STEP_FAULT;
        return ls_finish_load(c, pc, rt, v, rn, wback, offset_addr);
    }
    uint32_t v = rr(c, pc, rt);
    if (!(byte ? i_store_u8(c, addr, v) : i_store_u32(c, addr, v))) return A32_STEP_FAULT;
    return ls_finish_store(c, pc, rn, wback, offset_addr);
}

/* LDRH, STRH, LDRSB, LDRSH, LDRD, STRD<c> <Rt>, [<Rn>, #+/-<imm8> | +/-<Rm>]{!} */
static int h_ldst_extra(a32_guest_ctx *c, uint32_t pc, uint32_t insn) {
    uint32_t p = BIT(insn, 24), u = BIT(insn, 23), imm = BIT(insn, 22), w = BIT(insn, 21),
             load = BIT(insn, 20), rn = RN(insn), rt = RD(insn), op2 = BITS(insn, 6, 5);
    uint32_t offset = imm ? (BITS(insn, 11, 8) << 4) | (insn & 0xFu) : rr(c, pc, RM(insn));
    /* P clear with W set (the unprivileged forms) acts as the plain post-indexed form */
    uint32_t wback = !p || w;
    uint32_t dual = !load && op2 >= 2;
    /* LDRD and STRD with an odd Rt transfer Rt and Rt + 1; Rt = 14 pairs lr with the pc */
    if (dual && rt == 15) return i_undef(c);
    uint32_t base = rr(c, pc, rn);
    uint32_t offset_addr = u ? base + offset : base - offset;
    uint32_t addr = p ? offset_addr : base;
    /* LDRD and STRD need no alignment: an unaligned pair transfers as the kernel's
     * alignment fix-up transfers it for a 32-bit program */
    if (dual && op2 == 2) { /* LDRD */
        uint32_t v[2];
        if (!i_mem_ok(c, addr, 8, I_KIND_READ)) return i_fault(c, i_first_bad(c, addr, 8, I_KIND_READ));
        if (!i_load_bytes(c, addr, v, 8)) return A32_STEP_FAULT;
        c->regs[rt] = v[0];
        if (wback && rn != rt && rn != rt + 1) {
            if (rn == 15) {
                c->regs[rt + 1] = v[1];
                i_set_pc_branch(c, offset_addr, 0);
                return A32_STEP_OK;
            }
            c->regs[rn] = offset_addr;
        }
        return put_rd(c, pc, rt + 1, v[1]);
    }
    if (dual) { /* STRD */
        uint32_t v[2] = {rr(c, pc, rt), rr(c, pc, rt + 1)};
        if (!i_mem_ok(c, addr, 8, I_KIND_WRITE)) return i_fault(c, i_first_bad(c, addr, 8, I_KIND_WRITE));
        if (!i_store_bytes(c, addr, v, 8)) return A32_STEP_FAULT;
        return ls_finish_store(c, pc, rn, wback, offset_addr);
    }
    if (!load) { /* STRH */
        if (!i_store_u16(c, addr, rr(c, pc, rt))) return A32_STEP_FAULT;
        return ls_finish_store(c, pc, rn, wback, offset_addr);
    }
    uint32_t v;
    if (op2 == 1) {
        if (!i_load_u16(c, addr, &v)) return A32_STEP_FAULT;
    } else if (op2 == 2) {
        if (!i_load_u8(c, addr, &v)) return A32_STEP_FAULT;
        v = (uint32_t)(int32_t)(int8_t)v;
    } else {
        if (!i_load_u16(c, addr, &v)) return A32_STEP_FAULT;
        v = (uint32_t)(int32_t)(int16_t)v;
    }
    return ls_finish_load(c, pc, rt, v, rn, wback, offset_addr);
}

/* LDM{IA,IB,DA,DB}<c> <Rn>{!}, <registers> / STM likewise */
static int h_ldm_stm(a32_guest_ctx *c, uint32_t pc, uint32_t insn) {
    uint32_t list = insn & 0xFFFFu, rn = RN(insn), p = BIT(insn, 24), u = BIT(insn, 23),
             w = BIT(insn, 21), load = BIT(insn, 20);
    if (list == 0) return i_undef(c);
    uint32_t n = (uint32_t)__builtin_popcount(list), base = rr(c, pc, rn);
    uint32_t start = u ? base + (p ? 4u : 0u) : base - 4u * n + (p ? 0u : 4u);
    uint32_t new_base = u ? base + 4u * n : base - 4u * n;
    /* an unaligned base transfers (what the kernel's alignment fix-up does for a 32-bit
     * program); a range past 4 GiB faults */
    if ((uint64_t)start + 4u * n > 0x100000000ull || !i_mem_ok(c, start, 4u * n, load ? I_KIND_READ : I_KIND_WRITE))
        return i_fault(c, (uint64_t)start + 4u * n > 0x100000000ull
                              ? start
                              : i_first_bad(c, start, 4u * n, load ? I_KIND_READ : I_KIND_WRITE));
    uint32_t words[16];
    if (load) {
        if (!i_load_bytes(c, start, words, 4u * n)) return A32_STEP_FAULT;
        uint32_t k = 0, pc_value = 0;
        for (uint32_t r = 0; r < 16; r++) {
            if (!(list & (1u << r))) continue;
            if (r == 15)
                pc_value = words[k++];
            else
                c->regs[r] = words[k++];
        }
        if (list & 0x8000u) {
            if (w && !(list & (1u << rn))) c->regs[rn] = new_base;
            i_set_pc_branch(c, pc_value, 1);
            return A32_STEP_OK;
        }
        return ls_finish_store(c, pc, rn, w && !(list & (1u << rn)), new_base);
    }
    uint32_t k = 0;
    for (uint32_t r = 0; r < 16; r++)
        if (list & (1u << r)) words[k++] = rr(c, pc, r);
    if (!i_store_bytes(c, start, words, 4u * n)) return A32_STEP_FAULT;
    return ls_finish_store(c, pc, rn, w, new_base);
}

/* UDIV<c> <Rd>, <Rn>, <Rm> / SDIV<c> <Rd>, <Rn>, <Rm> */
static int h_div(a32_guest_ctx *c, uint32_t pc, uint32_t insn) {
    uint32_t rd = RN(insn), a = rr(c, pc, RM(insn)), b = rr(c, pc, RS(insn));
    return put_rd(c, pc, rd, BIT(insn, 21) ? i_udiv(a, b) : i_sdiv(a, b));
}

/* SBFX<c> / UBFX<c> <Rd>, <Rn>, #<lsb>, #<width> */
static int h_bfx(a32_guest_ctx *c, uint32_t pc, uint32_t insn) {
    uint32_t rd = RD(insn), rn = RM(insn), lsb = BITS(insn, 11, 7), width = BITS(insn, 20, 16) + 1;
    if (lsb + width > 32) return i_undef(c);
    uint32_t v = rr(c, pc, rn) << (32 - lsb - width);
    return put_rd(c, pc, rd, BIT(insn, 22) ? v >> (32 - width) : (uint32_t)((int32_t)v >> (32 - width)));
}

/* BFI<c> <Rd>, <Rn>, #<lsb>, #<width> / BFC<c> <Rd>, #<lsb>, #<width> */
static int h_bfi(a32_guest_ctx *c, uint32_t pc, uint32_t insn) {
    uint32_t rd = RD(insn), rn = RM(insn), lsb = BITS(insn, 11, 7), msb = BITS(insn, 20, 16);
    if (msb < lsb) return i_undef(c);
    uint32_t mask = (msb - lsb == 31 ? 0xFFFFFFFFu : ((1u << (msb - lsb + 1)) - 1u)) << lsb;
    uint32_t src = rn == 15 ? 0 : c->regs[rn] << lsb;
    return put_rd(c, pc, rd, (rr(c, pc, rd) & ~mask) | (src & mask));
}

/* REV<c>, REV16<c>, REVSH<c>, RBIT<c> <Rd>, <Rm> */
static int h_rev(a32_guest_ctx *c, uint32_t pc, uint32_t insn) {
    uint32_t rd = RD(insn), v = rr(c, pc, RM(insn));
    switch ((BIT(insn, 22) << 1) | BIT(insn, 7)) {
    case 0: v = i_rev(v); break;
    case 1: v = i_rev16(v); break;
    case 3: v = i_revsh(v); break;
    default: v = i_rbit(v); break;
    }
    return put_rd(c, pc, rd, v);
}

static int h_extend16(a32_guest_ctx *c, uint32_t pc, uint32_t insn);

/* SXTB, SXTH, UXTB, UXTH<c> <Rd>, <Rm>{, <rotation>} and the SXTA/UXTA accumulate forms */
static int h_extend(a32_guest_ctx *c, uint32_t pc, uint32_t insn) {
    uint32_t op = BITS(insn, 22, 20), rd = RD(insn), rn = RN(insn), rm = RM(insn);
    uint32_t v = i_ror32(rr(c, pc, rm), BITS(insn, 11, 10) * 8);
    switch (op) {
    case 2: v = (uint32_t)(int32_t)(int8_t)v; break;
    case 3: v = (uint32_t)(int32_t)(int16_t)v; break;
    case 6: v &= 0xFFu; break;
    case 7: v &= 0xFFFFu; break;
    case 0: case 4: return h_extend16(c, pc, insn);
    default: return i_undef(c);
    }
    if (rn != 15) v += c->regs[rn];
    return put_rd(c, pc, rd, v);
}

/* MRC, MCR, MRRC p15 and coprocessor 10/11 (VFP, through its own entry) */
static int h_coproc(a32_guest_ctx *c, uint32_t pc, uint32_t insn) {
    uint32_t cp = BITS(insn, 11, 8);
    if (cp == 10 || cp == 11) {
        if (!a32_interp_vfp_step(c, pc, insn)) return i_undef(c);
        return (int)c->exit_reason;
    }
    if (cp != 15) return i_undef(c);
    if ((insn & 0x0FF00FFFu) == 0x0C500F1Eu) {
        /* MRRC<c> p15, 1, <Rt>, <Rt2>, c14 (CNTVCT) */
        uint32_t rt = RD(insn), rt2 = RN(insn);
        if (rt == 15 || rt2 == 15 || rt == rt2) return i_undef(c);
        uint64_t v = a32_host_virtual_counter();
        c->regs[rt] = (uint32_t)v;
        c->regs[rt2] = (uint32_t)(v >> 32);
        return next(c, pc);
    }
    if ((insn & 0x0F000010u) != 0x0E000010u) return i_undef(c);
    /* MRC/MCR<c> p15, <opc1>, <Rt>, <CRn>, <CRm>, <opc2> */
    uint32_t key = insn & 0x00EF00EFu, rt = RD(insn), load = BIT(insn, 20);
    if (key == 0x000D0040u) { /* c13, c0, 2: TPIDRURW */
        if (rt == 15) return i_undef(c);
        if (load)
            c->regs[rt] = A32_CTX_TPIDRURW(c);
        else
            A32_CTX_TPIDRURW(c) = c->regs[rt];
        return next(c, pc);
    }
    if (key == 0x000D0060u && load) { /* c13, c0, 3: TPIDRURO */
        if (rt == 15) return i_undef(c);
        c->regs[rt] = c->tls;
        return next(c, pc);
    }
    if (key == 0x000E0000u && load) { /* c14, c0, 0: CNTFRQ */
        if (rt == 15) return i_undef(c);
        c->regs[rt] = (uint32_t)a32_host_counter_frequency();
        return next(c, pc);
    }
    if (!load && (key == 0x0007008Au || key == 0x000700AAu || key == 0x00070085u)) {
        return next(c, pc); /* c7 DSB, DMB, ISB */
    }
    return i_undef(c);
}


/* The DSP and media instructions below share their semantics with the T32 forms: each
 * A32 word is re-encoded as its T32 twin and run by the T32 handler (same pc advance).
 * A32 allows sp as any of their operands and reads the pc as the address + 8, where T32
 * refuses sp or reads the pc as the address + 4: such an operand is handed over in a
 * register the instruction does not name, which gets its old value back afterwards (a
 * result for sp is copied to sp first). A result for the pc is refused.
 * Register fields of the T32 word: */
#define F_HW1 1u /* first halfword, bits 3:0 */
#define F_HI 2u  /* second halfword, bits 15:12 */
#define F_MID 4u /* second halfword, bits 11:8 */
#define F_LO 8u  /* second halfword, bits 3:0 */

static const unsigned k_field_shift[4] = {16, 12, 8, 0};

/* reads and writes: the fields that are operands and results; hw1_value, when given,
 * is what the first halfword's register field hands over instead of its register. */
static int via_t32_value(a32_guest_ctx *c, uint32_t pc, uint32_t hw1, uint32_t hw2, uint32_t reads, uint32_t writes,
                         const uint32_t *hw1_value) {
    uint32_t w = ((hw1 & 0xFFFFu) << 16) | (hw2 & 0xFFFFu), named = 0;
    for (unsigned f = 0; f < 4; f++) {
        if (!((reads | writes) & (1u << f))) continue;
        uint32_t r = (w >> k_field_shift[f]) & 15u;
        if ((writes & (1u << f)) && r == 15) return i_undef(c);
        named |= 1u << r;
    }
    uint32_t saved[16], scratch_of[16], used = 0;
    for (unsigned r = 0; r < 16; r++) scratch_of[r] = 16;
    uint32_t next_free = 0;
    for (unsigned f = 0; f < 4; f++) {
        if (!((reads | writes) & (1u << f))) continue;
        uint32_t r = (w >> k_field_shift[f]) & 15u;
        const int forced = f == 0 && hw1_value;
        if (!forced && r != 13 && r != 15) continue;
        uint32_t s;
        if (!forced && scratch_of[r] < 16) {
            s = scratch_of[r];
        } else {
            while (named & (1u << next_free)) next_free++;
            s = next_free++;
            saved[s] = c->regs[s];
            used |= 1u << s;
            c->regs[s] = forced ? *hw1_value : r == 15 ? pc + 8 : c->regs[13];
            if (!forced) scratch_of[r] = s;
        }
        w = (w & ~(15u << k_field_shift[f])) | (s << k_field_shift[f]);
    }
    int result = i_t32_step_ext(c, pc, w >> 16, w & 0xFFFFu);
    if (result == A32_STEP_OK && scratch_of[13] < 16) {
        for (unsigned f = 0; f < 4; f++)
            if ((writes & (1u << f)) && ((w >> k_field_shift[f]) & 15u) == scratch_of[13])
                c->regs[13] = c->regs[scratch_of[13]];
    }
    for (unsigned s = 0; s < 13; s++)
        if (used & (1u << s)) c->regs[s] = saved[s];
    return result;
}

static int via_t32(a32_guest_ctx *c, uint32_t pc, uint32_t hw1, uint32_t hw2, uint32_t reads, uint32_t writes) {
    return via_t32_value(c, pc, hw1, hw2, reads, writes, NULL);
}

/* {S,Q,SH,U,UQ,UH}{ADD16,ASX,SAX,SUB16,ADD8,SUB8}<c> <Rd>, <Rn>, <Rm> */
static int h_parallel(a32_guest_ctx *c, uint32_t pc, uint32_t insn) {
    static const int op_map[8] = {1, 2, 6, 5, 0, -1, -1, 4};
    uint32_t prefix = BITS(insn, 22, 20);
    int op = op_map[BITS(insn, 7, 5)];
    if ((prefix & 3u) == 0 || op < 0) return i_undef(c);
    uint32_t kind = (prefix & 4u) | ((prefix & 3u) - 1u);
    return via_t32(c, pc, 0xFA80u | ((uint32_t)op << 4) | RN(insn), 0xF000u | (RD(insn) << 8) | (kind << 4) | RM(insn),
                   F_HW1 | F_LO, F_MID);
}

/* SSAT<c> <Rd>, #<imm>, <Rn>{, <shift>} / USAT<c> */
static int h_sat(a32_guest_ctx *c, uint32_t pc, uint32_t insn) {
    uint32_t imm5 = BITS(insn, 11, 7), sh = BIT(insn, 6);
    if (sh && imm5 == 0) {
        /* ASR #32, which T32 cannot encode: the operand shifted (every bit its sign)
         * goes over unshifted */
        const uint32_t v = (uint32_t)((int32_t)rr(c, pc, RM(insn)) >> 31);
        return via_t32_value(c, pc, 0xF300u | (BIT(insn, 22) << 7) | RM(insn), (RD(insn) << 8) | BITS(insn, 20, 16),
                             F_HW1, F_MID, &v);
    }
    uint32_t hw1 = 0xF300u | (BIT(insn, 22) << 7) | (sh << 5) | RM(insn);
    uint32_t hw2 = ((imm5 >> 2) << 12) | (RD(insn) << 8) | ((imm5 & 3u) << 6) | BITS(insn, 20, 16);
    return via_t32(c, pc, hw1, hw2, F_HW1, F_MID);
}

/* SSAT16<c> <Rd>, #<imm>, <Rn> / USAT16<c> */
static int h_sat16(a32_guest_ctx *c, uint32_t pc, uint32_t insn) {
    return via_t32(c, pc, 0xF320u | (BIT(insn, 22) << 7) | RM(insn), (RD(insn) << 8) | BITS(insn, 19, 16), F_HW1,
                   F_MID);
}

/* SEL<c> <Rd>, <Rn>, <Rm> */
static int h_sel(a32_guest_ctx *c, uint32_t pc, uint32_t insn) {
    return via_t32(c, pc, 0xFAA0u | RN(insn), 0xF080u | (RD(insn) << 8) | RM(insn), F_HW1 | F_LO, F_MID);
}


/* QADD, QSUB, QDADD, QDSUB<c> <Rd>, <Rm>, <Rn> */
static int h_qaddsub(a32_guest_ctx *c, uint32_t pc, uint32_t insn) {
    static const uint32_t o2[4] = {0, 2, 1, 3};
    return via_t32(c, pc, 0xFA80u | RN(insn), 0xF080u | (RD(insn) << 8) | (o2[BITS(insn, 22, 21)] << 4) | RM(insn),
                   F_HW1 | F_LO, F_MID);
}

/* CRC32{C}{B,H,W}<c> <Rd>, <Rn>, <Rm> (ARMv8 AArch32) */
static int h_crc32(a32_guest_ctx *c, uint32_t pc, uint32_t insn) {
    uint32_t sz = BITS(insn, 22, 21), rd = RD(insn), rn = RN(insn), rm = RM(insn);
    if (sz == 3 || rd == 15 || rn == 15 || rm == 15) return i_unpredictable(c);
    c->regs[rd] = i_crc32(c->regs[rn], c->regs[rm], 1u << sz, BIT(insn, 9) ? 0x82F63B78u : 0xEDB88320u);
    return next(c, pc);
}

/* PKHBT<c> <Rd>, <Rn>, <Rm>{, LSL #<imm>} / PKHTB<c> <Rd>, <Rn>, <Rm>{, ASR #<imm>} */
static int h_pkh(a32_guest_ctx *c, uint32_t pc, uint32_t insn) {
    uint32_t imm5 = BITS(insn, 11, 7), tb = BIT(insn, 6);
    return via_t32(c, pc, 0xEAC0u | RN(insn),
                   ((imm5 >> 2) << 12) | (RD(insn) << 8) | ((imm5 & 3u) << 6) | (tb << 5) | RM(insn), F_HW1 | F_LO,
                   F_MID);
}

/* SXTB16, UXTB16, SXTAB16, UXTAB16<c> <Rd>, {<Rn>,} <Rm>{, <rotation>} (Rn = 15: no
 * accumulation) */
static int h_extend16(a32_guest_ctx *c, uint32_t pc, uint32_t insn) {
    uint32_t op = BIT(insn, 22) ? 3u : 2u;
    return via_t32(c, pc, 0xFA00u | (op << 4) | RN(insn), 0xF080u | (RD(insn) << 8) | (BITS(insn, 11, 10) << 4) | RM(insn),
                   (RN(insn) == 15 ? 0u : F_HW1) | F_LO, F_MID);
}

/* SMLAD, SMUAD, SMLSD, SMUSD, SMMLA, SMMUL, SMMLS (A32 fields: Rd 19:16, Ra 15:12, Rm
 * 11:8, Rn 3:0; Ra = 15: no accumulation) */
static int h_media_multiply(a32_guest_ctx *c, uint32_t pc, uint32_t insn) {
    uint32_t op1 = BITS(insn, 22, 20), op2 = BITS(insn, 7, 5), t_op1, t_op2;
    if (op1 == 0 && op2 <= 3) { t_op1 = (op2 & 2u) ? 4u : 2u; t_op2 = op2 & 1u; }
    else if (op1 == 5 && op2 <= 1) { t_op1 = 5; t_op2 = op2 & 1u; }
    else if (op1 == 5 && op2 >= 6) { t_op1 = 6; t_op2 = op2 & 1u; }
    else return i_undef(c);
    return via_t32(c, pc, 0xFB00u | (t_op1 << 4) | RM(insn), (RD(insn) << 12) | (RN(insn) << 8) | (t_op2 << 4) | RS(insn),
                   F_HW1 | F_LO | (RD(insn) == 15 ? 0u : F_HI), F_MID);
}

/* USAD8<c> <Rd>, <Rn>, <Rm> / USADA8<c> <Rd>, <Rn>, <Rm>, <Ra> */
static int h_usad8(a32_guest_ctx *c, uint32_t pc, uint32_t insn) {
    return via_t32(c, pc, 0xFB70u | RM(insn), (RD(insn) << 12) | (RN(insn) << 8) | RS(insn),
                   F_HW1 | F_LO | (RD(insn) == 15 ? 0u : F_HI), F_MID);
}

/* SMLALD, SMLSLD<c> <RdLo>, <RdHi>, <Rn>, <Rm> */
static int h_media_long(a32_guest_ctx *c, uint32_t pc, uint32_t insn) {
    uint32_t sub = BIT(insn, 6), x = BIT(insn, 5);
    return via_t32(c, pc, 0xFB80u | ((sub ? 5u : 4u) << 4) | RM(insn),
                   (RD(insn) << 12) | (RN(insn) << 8) | ((0xCu | x) << 4) | RS(insn), F_HW1 | F_LO | F_HI | F_MID,
                   F_HI | F_MID);
}

/* SMULW<y><c> <Rd>, <Rn>, <Rm> / SMLAW<y><c> <Rd>, <Rn>, <Rm>, <Ra> (the should-be-zero
 * field of SMULW, bits 15:12, is not looked at) */
static int h_smulw(a32_guest_ctx *c, uint32_t pc, uint32_t insn) {
    uint32_t mul = BIT(insn, 5), ra = mul ? 15u : RD(insn);
    return via_t32(c, pc, 0xFB30u | RM(insn), (ra << 12) | (RN(insn) << 8) | (BIT(insn, 6) << 4) | RS(insn),
                   F_HW1 | F_LO | (mul ? 0u : F_HI), F_MID);
}

/* SMLAL<x><y><c> <RdLo>, <RdHi>, <Rn>, <Rm> */
static int h_smlalxy(a32_guest_ctx *c, uint32_t pc, uint32_t insn) {
    uint32_t op2 = 0x8u | (BIT(insn, 5) << 1) | BIT(insn, 6);
    return via_t32(c, pc, 0xFBC0u | RM(insn), (RD(insn) << 12) | (RN(insn) << 8) | (op2 << 4) | RS(insn),
                   F_HW1 | F_LO | F_HI | F_MID, F_HI | F_MID);
}

/* Conditional space, most specific first. */
static const a32_interp_decode_entry k_a32_table[] = {
    {0x0F000000u, 0x0F000000u, h_svc, "SVC"},
    {0x0FF000F0u, 0x01200070u, h_bkpt, "BKPT"},
    {0x0FFFFFFFu, 0x07FFDEFEu, h_macho_trap, "UDF (Mach-O trap)"},
    {0x0FFFFFFFu, 0x07F001F0u, h_linux_break, "UDF #16 (Linux breakpoint)"},
    {0x0FE000F0u, 0x00000090u, h_multiply, "MUL"},
    {0x0FE000F0u, 0x00200090u, h_multiply, "MLA"},
    {0x0FF000F0u, 0x00400090u, h_multiply, "UMAAL"},
    {0x0FF000F0u, 0x00600090u, h_multiply, "MLS"},
    {0x0F8000F0u, 0x00800090u, h_multiply, "UMULL/UMLAL/SMULL/SMLAL"},
    {0x0FB00FF0u, 0x01000090u, h_swp, "SWP"},
    {0x0F900FF0u, 0x01800F90u, h_strex, "STREX"},
    {0x0F900FFFu, 0x01900F9Fu, h_ldrex, "LDREX"},
    {0x0E000090u, 0x00000090u, h_ldst_extra, "extra load/store"},
    {0x0FF00090u, 0x01000080u, h_halfword_multiply, "SMLAxy"},
    {0x0FF000B0u, 0x01200080u, h_smulw, "SMLAWy"},
    {0x0FF000B0u, 0x012000A0u, h_smulw, "SMULWy"},
    {0x0FF00090u, 0x01400080u, h_smlalxy, "SMLALxy"},
    {0x0F900FF0u, 0x01000050u, h_qaddsub, "QADD/QSUB/QDADD/QDSUB"},
    {0x0F900DF0u, 0x01000040u, h_crc32, "CRC32/CRC32C"},
    {0x0FF00090u, 0x01600080u, h_halfword_multiply, "SMULxy"},
    {0x0FBF0FFFu, 0x010F0000u, h_mrs, "MRS"},
    {0x0FF0FFF0u, 0x0120F000u, h_msr_reg, "MSR (register)"},
    {0x0FFFFF00u, 0x0320F000u, h_hint, "hint"},
    {0x0FB3F000u, 0x0320F000u, h_msr_imm, "MSR (immediate)"},
    {0x0FFFFFF0u, 0x012FFF10u, h_bx, "BX"},
    {0x0FFFFFF0u, 0x012FFF30u, h_blx_reg, "BLX (register)"},
    {0x0FFF0FF0u, 0x016F0F10u, h_clz, "CLZ"},
    {0x0FB00000u, 0x03000000u, h_movw_movt, "MOVW/MOVT"},
    {0x0E000000u, 0x02000000u, h_dp_imm, "data processing (immediate)"},
    {0x0E000090u, 0x00000010u, h_dp_rsr, "data processing (register-shifted register)"},
    {0x0E000010u, 0x00000000u, h_dp_reg, "data processing (register)"},
    {0x0FD0F0F0u, 0x0710F010u, h_div, "SDIV/UDIV"},
    {0x0FA00070u, 0x07A00050u, h_bfx, "SBFX/UBFX"},
    {0x0FE00070u, 0x07C00010u, h_bfi, "BFI/BFC"},
    {0x0FBF0F70u, 0x06BF0F30u, h_rev, "REV/REV16/REVSH/RBIT"},
    {0x0F8003F0u, 0x06800070u, h_extend, "extend"},
    {0x0FB00FF0u, 0x06A00F30u, h_sat16, "SSAT16/USAT16"},
    {0x0FA00030u, 0x06A00010u, h_sat, "SSAT/USAT"},
    {0x0FF00FF0u, 0x06800FB0u, h_sel, "SEL"},
    {0x0FF00030u, 0x06800010u, h_pkh, "PKHBT/PKHTB"},
    {0x0F800010u, 0x06000010u, h_parallel, "parallel add and subtract"},
    {0x0FF0F0F0u, 0x0780F010u, h_usad8, "USAD8"},
    {0x0FF000F0u, 0x07800010u, h_usad8, "USADA8"},
    {0x0FF00010u, 0x07000010u, h_media_multiply, "SMLAD/SMUAD/SMLSD/SMUSD"},
    {0x0FF00090u, 0x07400010u, h_media_long, "SMLALD/SMLSLD"},
    {0x0FF00010u, 0x07500010u, h_media_multiply, "SMMLA/SMMUL/SMMLS"},
    {0x0E000010u, 0x06000010u, NULL, "media (refused)"},
    {0x0E000000u, 0x04000000u, h_ldst_word_byte, "LDR/STR (immediate)"},
    {0x0E000010u, 0x06000000u, h_ldst_word_byte, "LDR/STR (register)"},
    {0x0E000000u, 0x08000000u, h_ldm_stm, "LDM/STM"},
    {0x0E000000u, 0x0A000000u, h_branch, "B/BL"},
    {0x0E000000u, 0x0C000000u, h_coproc, "coprocessor load/store, MCRR, MRRC"},
    {0x0F000000u, 0x0E000000u, h_coproc, "coprocessor data processing, MCR, MRC"},
};

/* BLX<c> <label> (H bit selects the halfword) */
static int h_blx_imm(a32_guest_ctx *c, uint32_t pc, uint32_t insn) {
    int32_t off = ((int32_t)(insn << 8) >> 6) | (int32_t)(BIT(insn, 24) << 1);
    c->regs[14] = pc + 4;
    c->cpsr |= CPSR_T;
    c->regs[15] = pc + 8 + (uint32_t)off;
    return A32_STEP_OK;
}

/* Advanced SIMD data processing and element/structure loads and stores */
static int h_uncond_simd(a32_guest_ctx *c, uint32_t pc, uint32_t insn) {
    if (!a32_interp_vfp_step(c, pc, insn)) return i_undef(c);
    return c->exit_reason == A32_STEP_FAULT ? A32_STEP_FAULT : A32_STEP_OK;
}

/* CLREX */
static int h_clrex(a32_guest_ctx *c, uint32_t pc, uint32_t insn) {
    (void)insn;
    c->ll_valid = 0;
    return next(c, pc);
}

/* DSB #<option>, DMB #<option>, ISB #<option>, PLD, PLDW, PLI */
static int h_uncond_nop(a32_guest_ctx *c, uint32_t pc, uint32_t insn) {
    (void)insn;
    return next(c, pc);
}

/* Unconditional space. */
static const a32_interp_decode_entry k_a32_uncond_table[] = {
    {0xFFFFFFFFu, 0xF7FFDEFEu, h_macho_trap, "UDF (Mach-O trap)"},
    {0xFE000000u, 0xFA000000u, h_blx_imm, "BLX (immediate)"},
    {0xFE000000u, 0xF2000000u, h_uncond_simd, "Advanced SIMD data processing"},
    {0xFF100000u, 0xF4000000u, h_uncond_simd, "Advanced SIMD element or structure load/store"},
    {0xFF000E10u, 0xFE000A00u, h_uncond_simd, "VSEL, VMAXNM, VMINNM, VRINT, VCVT (unconditional VFP)"},
    {0xFFFFFFFFu, 0xF57FF01Fu, h_clrex, "CLREX"},
    {0xFFFFFFF0u, 0xF57FF040u, h_uncond_nop, "DSB"},
    {0xFFFFFFF0u, 0xF57FF050u, h_uncond_nop, "DMB"},
    {0xFFFFFFF0u, 0xF57FF060u, h_uncond_nop, "ISB"},
    {0xFF30F000u, 0xF510F000u, h_uncond_nop, "PLD/PLDW (immediate)"},
    {0xFF70F000u, 0xF450F000u, h_uncond_nop, "PLI (immediate)"},
    {0xFF30F010u, 0xF710F000u, h_uncond_nop, "PLD/PLDW (register)"},
    {0xFF70F010u, 0xF650F000u, h_uncond_nop, "PLI (register)"},
};

const a32_interp_decode_entry *i_a32_tables(size_t *count, size_t *uncond_count);
const a32_interp_decode_entry *i_a32_tables(size_t *count, size_t *uncond_count) {
    *count = sizeof k_a32_table / sizeof k_a32_table[0];
    *uncond_count = sizeof k_a32_uncond_table / sizeof k_a32_uncond_table[0];
    return k_a32_table;
}
const a32_interp_decode_entry *i_a32_uncond_table(void);
const a32_interp_decode_entry *i_a32_uncond_table(void) { return k_a32_uncond_table; }

static int run_table(const a32_interp_decode_entry *t, size_t n, a32_guest_ctx *c, uint32_t pc,
                     uint32_t insn) {
    for (size_t i = 0; i < n; i++) {
        if ((insn & t[i].mask) != t[i].bits) continue;
        if (!t[i].handler) return i_undef(c);
        return t[i].handler(c, pc, insn);
    }
    return i_undef(c);
}

int i_a32_step(a32_guest_ctx *c, uint32_t pc) {
    uint32_t insn;
    if (!i_fetch32(c, pc, &insn)) return A32_STEP_FAULT;
    uint32_t cond = insn >> 28;
    if (cond == 15)
        return run_table(k_a32_uncond_table, sizeof k_a32_uncond_table / sizeof k_a32_uncond_table[0], c, pc, insn);
    if (!a32_interp_cond_passes(c->cpsr, cond)) return next(c, pc);
    static uint64_t index[256]; /* by bits 27-20 (the condition aside) */
    _Static_assert(sizeof k_a32_table / sizeof k_a32_table[0] <= 63, "the index holds 63 entries");
    int i = i_decode_find_inline(k_a32_table, sizeof k_a32_table / sizeof k_a32_table[0], index, 0x0FF00000u, insn);
    if (i < 0 || !k_a32_table[i].handler) return i_undef(c);
    return k_a32_table[i].handler(c, pc, insn);
}
