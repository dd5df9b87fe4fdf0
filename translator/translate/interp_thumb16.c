/* Interpreter: 16-bit Thumb instructions and the IT state. */
#include "interp_internal.h"

/* Executes one Thumb instruction per call of i_thumb_step, which fetches it, deals with IT and
   BKPT itself, and skips it when the current IT condition fails. A 16-bit instruction then goes
   through k_t16_table to a handler, while a 32-bit one goes to i_t32_step_ext. Handlers work
   directly on the guest context: they set regs[15] themselves and return a step code. The IT state
   moves on only after the handler returns, so in_it inside a handler still describes the running
   instruction and decides whether flags are written. */
#define R3(i, lo) BITS(i, (lo) + 2, lo)

static int in_it(const a32_guest_ctx *c) { return (c->it_state & 0xFFu) != 0; }

/* Reads a register as a Thumb operand: the pc reads as the instruction's address plus 4, so it
   comes from the argument and not from regs[15]. */
static uint32_t tr(const a32_guest_ctx *c, uint32_t pc, uint32_t n) {
    return n == 15 ? pc + 4 : c->regs[n];
}

/* The normal end of a handler. Fault paths return without it, so a handler that faults has not
   moved the pc past its instruction. */
static int next2(a32_guest_ctx *c, uint32_t pc) {
    c->regs[15] = pc + 2;
    return A32_STEP_OK;
}

static uint32_t cflag(const a32_guest_ctx *c) { return (c->cpsr >> 29) & 1u; }

/* Bits 7-4 hold the current condition and the low bits a mask whose last set bit ends the block.
   ITE EQ starts as 0x0C (EQ), steps to 0x18 (NE), and then, with bits 2-0 clear, to 0. */
static void it_advance(a32_guest_ctx *c) {
    uint32_t it = c->it_state & 0xFFu;
    if ((it & 7u) == 0) {
        it = 0;
    } else {
        it = (it & 0xE0u) | ((it << 1) & 0x1Fu);
        if ((it & 0x0Eu) == 0) it = 0;
        /* Condition 15 cannot stand in a block: 0xEC would step to 0xF8, so the block ends here
           instead. */
        if ((it >> 4) == 15) it = 0;
    }
    c->it_state = it;
}

/* LSL, LSR, ASR<c> <Rd>, <Rm>, #<imm5> */
static int h_shift_imm(a32_guest_ctx *c, uint32_t pc, uint32_t i) {
    uint32_t carry, r = i_imm_shift_c(c->regs[R3(i, 3)], BITS(i, 12, 11), BITS(i, 10, 6), cflag(c), &carry);
    c->regs[R3(i, 0)] = r;
    /* Inside an IT block the flags stay as they are; outside it V is passed back unchanged, since
       a shift does not affect it. */
    if (!in_it(c)) c->cpsr = i_set_nzcv(c->cpsr, r, carry, (c->cpsr >> 28) & 1u);
    return next2(c, pc);
}

/* ADD/SUB<c> <Rd>, <Rn>, <Rm> | #<imm3> */
static int h_add_sub3(a32_guest_ctx *c, uint32_t pc, uint32_t i) {
    uint32_t b = BIT(i, 10) ? BITS(i, 8, 6) : c->regs[R3(i, 6)], a = c->regs[R3(i, 3)], carry, ovf;
    /* Subtraction is a + ~b + 1, so carry means "no borrow": 5 - 3 gives 2 with carry 1, and 3 - 5
       gives carry 0. */
    uint32_t r = BIT(i, 9) ? i_add_carry(a, ~b, 1, &carry, &ovf) : i_add_carry(a, b, 0, &carry, &ovf);
    c->regs[R3(i, 0)] = r;
    if (!in_it(c)) c->cpsr = i_set_nzcv(c->cpsr, r, carry, ovf);
    return next2(c, pc);
}

/* MOV, CMP, ADD, SUB<c> <Rdn>, #<imm8> */
static int h_imm8(a32_guest_ctx *c, uint32_t pc, uint32_t i) {
    uint32_t rd = R3(i, 8), imm = i & 0xFFu, op = BITS(i, 12, 11), carry, ovf, r;
    if (op == 0) {
        c->regs[rd] = imm;
        if (!in_it(c)) c->cpsr = i_set_nz(c->cpsr, imm);
        return next2(c, pc);
    }
    if (op == 2)
        r = i_add_carry(c->regs[rd], imm, 0, &carry, &ovf);
    else
        r = i_add_carry(c->regs[rd], ~imm, 1, &carry, &ovf);
    if (op != 1) c->regs[rd] = r;
    /* CMP writes flags even inside an IT block, because they are its only result; the other forms
       do so only outside one. */
    if (op == 1 || !in_it(c)) c->cpsr = i_set_nzcv(c->cpsr, r, carry, ovf);
    return next2(c, pc);
}

/* AND, EOR, LSL, LSR, ASR, ADC, SBC, ROR, TST, RSB, CMP, CMN, ORR, MUL, BIC, MVN<c> <Rdn>, <Rm> */
static int h_dp16(a32_guest_ctx *c, uint32_t pc, uint32_t i) {
    /* Both operands are read before any write, so Rdn and Rm may be the same register. */
    uint32_t op = BITS(i, 9, 6), rd = R3(i, 0), a = c->regs[rd], b = c->regs[R3(i, 3)];
    /* Carry and overflow start from the current flags, so the logical operations and MUL, which
       assign neither, write them back unchanged. */
    uint32_t r = 0, carry = cflag(c), ovf = (c->cpsr >> 28) & 1u, write = 1, arith = 0;
    switch (op) {
    case 0x0: r = a & b; break;
    case 0x1: r = a ^ b; break;
    /* Only the low byte of Rm counts as the shift amount, so it can reach 255; i_shift_c also
       replaces carry. */
    case 0x2: r = i_shift_c(a, 0, b & 0xFFu, carry, &carry); break;
    case 0x3: r = i_shift_c(a, 1, b & 0xFFu, carry, &carry); break;
    case 0x4: r = i_shift_c(a, 2, b & 0xFFu, carry, &carry); break;
    case 0x5: r = i_add_carry(a, b, cflag(c), &carry, &ovf); arith = 1; break;
    case 0x6: r = i_add_carry(a, ~b, cflag(c), &carry, &ovf); arith = 1; break;
    case 0x7: r = i_shift_c(a, 3, b & 0xFFu, carry, &carry); break;
    case 0x8: r = a & b; write = 0; break;
    /* RSB is 0 - Rm, formed as ~Rm + 0 + 1. */
    case 0x9: r = i_add_carry(~b, 0, 1, &carry, &ovf); arith = 1; break;
    case 0xA: r = i_add_carry(a, ~b, 1, &carry, &ovf); write = 0; arith = 1; break;
    case 0xB: r = i_add_carry(a, b, 0, &carry, &ovf); write = 0; arith = 1; break;
    case 0xC: r = a | b; break;
    case 0xD: r = a * b; break;
    case 0xE: r = a & ~b; break;
    default: r = ~b; break;
    }
    (void)arith;
    /* The operations that discard their result (TST, CMP, CMN) set flags even inside an IT block. */
    if (!write || !in_it(c)) c->cpsr = i_set_nzcv(c->cpsr, r, carry, ovf);
    if (write) c->regs[rd] = r;
    return next2(c, pc);
}

/* ADD<c> <Rdn>, <Rm> / MOV<c> <Rd>, <Rm> (high registers) */
static int h_hi_add_mov(a32_guest_ctx *c, uint32_t pc, uint32_t i) {
    /* Bit 7 is the top bit of the register number: 0x4687 gives rd 15 and rm 0, which is MOV pc,
       r0. */
    uint32_t rd = (BIT(i, 7) << 3) | R3(i, 0), rm = BITS(i, 6, 3);
    uint32_t r = BIT(i, 9) ? tr(c, pc, rm) : tr(c, pc, rd) + tr(c, pc, rm);
    /* Writing the pc is a branch, so it must not fall into next2, which would overwrite the
       target. */
    if (rd == 15) {
        i_set_pc_branch(c, r, 0);
        return A32_STEP_OK;
    }
    c->regs[rd] = r;
    return next2(c, pc);
}

/* CMP<c> <Rn>, <Rm> (high registers) */
static int h_hi_cmp(a32_guest_ctx *c, uint32_t pc, uint32_t i) {
    uint32_t rn = (BIT(i, 7) << 3) | R3(i, 0), rm = BITS(i, 6, 3), carry, ovf;
    if (rn == 15) return i_unpredictable(c);
    uint32_t r = i_add_carry(c->regs[rn], ~tr(c, pc, rm), 1, &carry, &ovf);
    c->cpsr = i_set_nzcv(c->cpsr, r, carry, ovf);
    return next2(c, pc);
}

/* BX<c> <Rm> / BLX<c> <Rm> */
static int h_bx_blx(a32_guest_ctx *c, uint32_t pc, uint32_t i) {
    /* The target is read before LR is written, so BLX lr jumps to the old LR value. */
    uint32_t target = tr(c, pc, BITS(i, 6, 3));
    /* Bit 0 of the return address is set so that a later BX to it comes back in Thumb state. */
    if (BIT(i, 7)) c->regs[14] = (pc + 2) | 1u; /* BLX pc: to the A32 code at pc + 4 */
    i_set_pc_branch(c, target, 1);
    return A32_STEP_OK;
}

/* LDR<c> <Rt>, <label> */
static int h_ldr_lit(a32_guest_ctx *c, uint32_t pc, uint32_t i) {
    uint32_t v;
    /* The base is rounded down to a word: at pc 0x1002 with an immediate of 2, 0x1006 becomes
       0x1004 and the load is from 0x100C. */
    if (!i_load_u32(c, ((pc + 4) & ~3u) + (i & 0xFFu) * 4, &v)) return A32_STEP_FAULT;
    c->regs[R3(i, 8)] = v;
    return next2(c, pc);
}

/* The shared load and store body; kind follows the order of bits 11-9 in the register form. Stores
   return from the switch, while loads reach the register write at the end only after success, so a
   faulting load leaves Rt unchanged. */
static int ldst(a32_guest_ctx *c, uint32_t pc, uint32_t kind, uint32_t rt, uint32_t addr) {
    uint32_t v;
    switch (kind) {
    case 0: return i_store_u32(c, addr, c->regs[rt]) ? next2(c, pc) : A32_STEP_FAULT;
    case 1: return i_store_u16(c, addr, c->regs[rt]) ? next2(c, pc) : A32_STEP_FAULT;
    case 2: return i_store_u8(c, addr, c->regs[rt]) ? next2(c, pc) : A32_STEP_FAULT;
    case 3: if (!i_load_u8(c, addr, &v)) return A32_STEP_FAULT; v = (uint32_t)(int32_t)(int8_t)v; break;
    case 4: if (!i_load_u32(c, addr, &v)) return A32_STEP_FAULT; break;
    case 5: if (!i_load_u16(c, addr, &v)) return A32_STEP_FAULT; break;
    case 6: if (!i_load_u8(c, addr, &v)) return A32_STEP_FAULT; break;
    default: if (!i_load_u16(c, addr, &v)) return A32_STEP_FAULT; v = (uint32_t)(int32_t)(int16_t)v; break;
    }
    c->regs[rt] = v;
    return next2(c, pc);
}

/* STR, STRH, STRB, LDRSB, LDR, LDRH, LDRB, LDRSH<c> <Rt>, [<Rn>, <Rm>] */
static int h_ldst_reg(a32_guest_ctx *c, uint32_t pc, uint32_t i) {
    return ldst(c, pc, BITS(i, 11, 9), R3(i, 0), c->regs[R3(i, 3)] + c->regs[R3(i, 6)]);
}

/* STR, LDR, STRB, LDRB<c> <Rt>, [<Rn>, #<imm5>] */
static int h_ldst_imm(a32_guest_ctx *c, uint32_t pc, uint32_t i) {
    /* Translates bits 12-11 (STR, LDR, STRB, LDRB) into the kinds of ldst. The offset counts words
       or bytes, so an immediate of 3 means 12 for STR and 3 for STRB. */
    static const uint32_t kinds[4] = {0, 4, 2, 6};
    uint32_t sel = BITS(i, 12, 11), scale = (sel & 2u) ? 1 : 4;
    return ldst(c, pc, kinds[sel], R3(i, 0), c->regs[R3(i, 3)] + BITS(i, 10, 6) * scale);
}

/* STRH, LDRH<c> <Rt>, [<Rn>, #<imm5>] */
static int h_ldst_half(a32_guest_ctx *c, uint32_t pc, uint32_t i) {
    return ldst(c, pc, BIT(i, 11) ? 5 : 1, R3(i, 0), c->regs[R3(i, 3)] + BITS(i, 10, 6) * 2);
}

/* STR, LDR<c> <Rt>, [SP, #<imm8>] */
static int h_ldst_sp(a32_guest_ctx *c, uint32_t pc, uint32_t i) {
    return ldst(c, pc, BIT(i, 11) ? 4 : 0, R3(i, 8), c->regs[13] + (i & 0xFFu) * 4);
}

/* ADR<c> <Rd>, <label> / ADD<c> <Rd>, SP, #<imm8> */
static int h_adr_addsp(a32_guest_ctx *c, uint32_t pc, uint32_t i) {
    /* ADR uses the same word-aligned pc as the literal load. */
    uint32_t base = BIT(i, 11) ? c->regs[13] : ((pc + 4) & ~3u);
    c->regs[R3(i, 8)] = base + (i & 0xFFu) * 4;
    return next2(c, pc);
}

/* ADD<c> SP, SP, #<imm7> / SUB<c> SP, SP, #<imm7> */
static int h_sp_adjust(a32_guest_ctx *c, uint32_t pc, uint32_t i) {
    uint32_t imm = (i & 0x7Fu) * 4;
    c->regs[13] = BIT(i, 7) ? c->regs[13] - imm : c->regs[13] + imm;
    return next2(c, pc);
}

/* CB{N}Z <Rn>, <label> */
static int h_cbz(a32_guest_ctx *c, uint32_t pc, uint32_t i) {
    if (in_it(c)) return i_unpredictable(c);
    /* The offset is unsigned, so the branch only goes forward, from 0 to 126 bytes past pc + 4. */
    uint32_t zero = c->regs[R3(i, 0)] == 0, off = (BIT(i, 9) << 6) | (BITS(i, 7, 3) << 1);
    /* Bit 11 is 0 for CBZ and 1 for CBNZ, so one inequality serves both: CBZ branches when zero is
       1, CBNZ when it is 0. */
    if (zero != BIT(i, 11)) {
        c->regs[15] = pc + 4 + off;
        return A32_STEP_OK;
    }
    return next2(c, pc);
}

/* SXTH, SXTB, UXTH, UXTB<c> <Rd>, <Rm> */
static int h_extend16(a32_guest_ctx *c, uint32_t pc, uint32_t i) {
    uint32_t v = c->regs[R3(i, 3)];
    switch (BITS(i, 7, 6)) {
    case 0: v = (uint32_t)(int32_t)(int16_t)v; break;
    case 1: v = (uint32_t)(int32_t)(int8_t)v; break;
    case 2: v &= 0xFFFFu; break;
    default: v &= 0xFFu; break;
    }
    c->regs[R3(i, 0)] = v;
    return next2(c, pc);
}

/* REV, REV16, REVSH<c> <Rd>, <Rm> */
static int h_rev16(a32_guest_ctx *c, uint32_t pc, uint32_t i) {
    uint32_t v = c->regs[R3(i, 3)];
    switch (BITS(i, 7, 6)) {
    case 0: v = i_rev(v); break;
    case 1: v = i_rev16(v); break;
    case 3: v = i_revsh(v); break;
    default: return i_undef(c);
    }
    c->regs[R3(i, 0)] = v;
    return next2(c, pc);
}

/* PUSH<c> <registers> (bit 8: LR) */
static int h_push(a32_guest_ctx *c, uint32_t pc, uint32_t i) {
    uint32_t list = (i & 0xFFu) | (BIT(i, 8) << 14), words[16], n = 0;
    if (list == 0) return next2(c, pc); /* an empty list transfers nothing */
    /* The lowest register number takes the lowest address, with LR last. */
    for (uint32_t r = 0; r < 16; r++)
        if (list & (1u << r)) words[n++] = c->regs[r];
    uint32_t start = c->regs[13] - 4 * n;
    if (!i_store_bytes(c, start, words, 4 * n)) return A32_STEP_FAULT;
    /* SP moves only after the store succeeds, so a fault leaves it at its old value. */
    c->regs[13] = start;
    return next2(c, pc);
}

/* POP<c> <registers> (bit 8: PC) */
static int h_pop(a32_guest_ctx *c, uint32_t pc, uint32_t i) {
    uint32_t list = (i & 0xFFu) | (BIT(i, 8) << 15), words[16], n = (uint32_t)__builtin_popcount(list);
    if (list == 0) return next2(c, pc); /* an empty list transfers nothing */
    uint32_t start = c->regs[13];
    /* A transfer that would run past the top of the address space faults instead of wrapping. The
       sum is 64-bit: 0xFFFFFFF8 with three words ends at 0x100000004. */
    if ((uint64_t)start + 4 * n > 0x100000000ull) return i_fault(c, start);
    /* All words are read into a buffer first, so a fault changes neither the registers nor SP. */
    if (!i_load_bytes(c, start, words, 4 * n)) return A32_STEP_FAULT;
    uint32_t k = 0;
    for (uint32_t r = 0; r < 8; r++)
        if (list & (1u << r)) c->regs[r] = words[k++];
    c->regs[13] = start + 4 * n;
    if (list & 0x8000u) {
        /* The pc has the highest number in the list, so its word is the one left at k. It branches
           with the same last argument as BX. */
        i_set_pc_branch(c, words[k], 1);
        return A32_STEP_OK;
    }
    return next2(c, pc);
}

/* STM<c> <Rn>!, <registers> / LDM<c> <Rn>{!}, <registers> */
static int h_ldm_stm16(a32_guest_ctx *c, uint32_t pc, uint32_t i) {
    uint32_t rn = R3(i, 8), list = i & 0xFFu, words[8], n = (uint32_t)__builtin_popcount(list);
    if (list == 0) return i_unpredictable(c);
    uint32_t start = c->regs[rn];
    if ((uint64_t)start + 4 * n > 0x100000000ull) return i_fault(c, start);
    if (BIT(i, 11)) {
        if (!i_load_bytes(c, start, words, 4 * n)) return A32_STEP_FAULT;
        uint32_t k = 0;
        for (uint32_t r = 0; r < 8; r++)
            if (list & (1u << r)) c->regs[r] = words[k++];
        /* When Rn is in the list the loaded value stays and there is no writeback. */
        if (!(list & (1u << rn))) c->regs[rn] = start + 4 * n;
        return next2(c, pc);
    }
    uint32_t k = 0;
    for (uint32_t r = 0; r < 8; r++)
        if (list & (1u << r)) words[k++] = c->regs[r];
    if (!i_store_bytes(c, start, words, 4 * n)) return A32_STEP_FAULT;
    /* Writeback follows the store, so an Rn in the list is stored with its original value. */
    c->regs[rn] = start + 4 * n;
    return next2(c, pc);
}

/* NOP, YIELD, WFE, WFI, SEV and the other hints */
static int h_hint16(a32_guest_ctx *c, uint32_t pc, uint32_t i) {
    (void)i;
    /* No hint waits here; WFE and WFI simply continue with the next instruction. */
    return next2(c, pc);
}

/* SVC<c> #<imm8> */
static int h_svc16(a32_guest_ctx *c, uint32_t pc, uint32_t i) {
    A32_CTX_SVC_IMM(c) = i & 0xFFu;
    /* The pc already points past the SVC when the caller gets control, and the immediate waits in
       the context. */
    c->regs[15] = pc + 2;
    return A32_STEP_SVC;
}

/* UDF #<imm8> (0xDEFE traps in Mach-O guests; 0xDE01 is the breakpoint of Linux, which
 * the kernel answers with SIGTRAP) */
static int h_udf16(a32_guest_ctx *c, uint32_t pc, uint32_t i) {
    /* Which encoding counts as a breakpoint depends on the guest kind; the pc then stays on the
       trap itself, and every other value is undefined. */
    if (c->ios_guest ? i == 0xDEFEu : i == 0xDE01u) {
        c->regs[15] = pc;
        return A32_STEP_BKPT;
    }
    return i_undef(c);
}

/* B<c> <label> (inside an IT block it branches when both its own condition and the
 * block's pass) */
static int h_bcond(a32_guest_ctx *c, uint32_t pc, uint32_t i) {
    if (!a32_interp_cond_passes(c->cpsr, BITS(i, 11, 8))) return next2(c, pc);
    /* The shift pair sign-extends the 8-bit offset and doubles it: 0xFE gives -4, a branch to
       itself. */
    c->regs[15] = pc + 4 + (uint32_t)((int32_t)(i << 24) >> 23);
    return A32_STEP_OK;
}

/* B<c> <label> (11-bit offset) */
static int h_b16(a32_guest_ctx *c, uint32_t pc, uint32_t i) {
    /* The same with 11 bits, reaching from -2048 to +2046 bytes around pc + 4. */
    c->regs[15] = pc + 4 + (uint32_t)((int32_t)(i << 21) >> 20);
    return A32_STEP_OK;
}

/* Narrow rows stand before the wider ones they overlap. ADD/SUB (3-bit) lies inside the shift
   pattern, and SVC and UDF lie inside the conditional branch, so a new row must keep to that
   order. IT and BKPT have no row because i_thumb_step takes them first. */
static const a32_interp_decode_entry k_t16_table[] = {
    {0xF800u, 0x1800u, h_add_sub3, "ADD/SUB (3-bit)"},
    {0xE000u, 0x0000u, h_shift_imm, "LSL/LSR/ASR (immediate)"},
    {0xE000u, 0x2000u, h_imm8, "MOV/CMP/ADD/SUB (8-bit immediate)"},
    {0xFC00u, 0x4000u, h_dp16, "data processing (register)"},
    {0xFF00u, 0x4400u, h_hi_add_mov, "ADD (high registers)"},
    {0xFF00u, 0x4500u, h_hi_cmp, "CMP (high registers)"},
    {0xFF00u, 0x4600u, h_hi_add_mov, "MOV (high registers)"},
    {0xFF07u, 0x4700u, h_bx_blx, "BX/BLX"},
    {0xF800u, 0x4800u, h_ldr_lit, "LDR (literal)"},
    {0xF000u, 0x5000u, h_ldst_reg, "load/store (register)"},
    {0xE000u, 0x6000u, h_ldst_imm, "load/store word/byte (immediate)"},
    {0xF000u, 0x8000u, h_ldst_half, "load/store halfword (immediate)"},
    {0xF000u, 0x9000u, h_ldst_sp, "load/store (SP-relative)"},
    {0xF000u, 0xA000u, h_adr_addsp, "ADR/ADD (SP plus immediate)"},
    {0xFF00u, 0xB000u, h_sp_adjust, "ADD/SUB SP"},
    {0xF500u, 0xB100u, h_cbz, "CBZ/CBNZ"},
    {0xFF00u, 0xB200u, h_extend16, "SXTH/SXTB/UXTH/UXTB"},
    {0xFE00u, 0xB400u, h_push, "PUSH"},
    {0xFE00u, 0xBC00u, h_pop, "POP"},
    {0xFF00u, 0xBA00u, h_rev16, "REV/REV16/REVSH"},
    {0xFF0Fu, 0xBF00u, h_hint16, "hint"},
    {0xF000u, 0xC000u, h_ldm_stm16, "LDM/STM"},
    {0xFF00u, 0xDF00u, h_svc16, "SVC"},
    {0xFF00u, 0xDE00u, h_udf16, "UDF"},
    {0xF000u, 0xD000u, h_bcond, "B (conditional)"},
    {0xF800u, 0xE000u, h_b16, "B"},
};

const a32_interp_decode_entry *i_t16_table(size_t *count);
const a32_interp_decode_entry *i_t16_table(size_t *count) {
    *count = sizeof k_t16_table / sizeof k_t16_table[0];
    return k_t16_table;
}

int i_thumb_step(a32_guest_ctx *c, uint32_t pc) {
    uint32_t hw1, hw2 = 0;
    int both = 0;
    /* At page offset 0xFFE the second halfword lies on the next page. That case, or a failed
       4-byte check, fetches a single halfword, so a 16-bit instruction at the end of executable
       memory still runs. */
    if ((pc & 0xFFFu) != 0xFFEu && i_mem_ok(c, pc, 4, I_KIND_EXEC)) {
        /* both halfwords on one page: one check */
        uint32_t w;
        if (!i_copy_in(c, pc, &w, 4, I_KIND_EXEC)) return A32_STEP_FAULT;
        hw1 = w & 0xFFFFu;
        hw2 = w >> 16;
        both = 1;
    } else {
        uint32_t h;
        if (!i_fetch16(c, pc, &h)) return A32_STEP_FAULT;
        hw1 = h;
    }
    /* First halfwords from 0xE800 up begin a 32-bit instruction; 0xE7FE is still a 16-bit branch. */
    const int wide = hw1 >= 0xE800u && (hw1 & 0x1800u) != 0;
    if (!wide) {
        hw2 = 0;
    } else if (!both) {
        uint32_t h;
        if (!i_fetch16(c, pc + 2, &h)) return A32_STEP_FAULT;
        hw2 = h;
    }
    /* A zero low nibble is a hint and goes on to the table. IT returns without it_advance, so its
       fresh state applies to the next instruction. */
    if (!wide && (hw1 & 0xFF00u) == 0xBF00u && (hw1 & 0xFu) != 0) {
        /* IT{<x>{<y>{<z>}}} <firstcond> */
        if (in_it(c)) return i_unpredictable(c);
        c->it_state = (hw1 >> 4 & 0xFu) == 15 ? 0 : (hw1 & 0xFFu);
        return next2(c, pc);
    }
    /* Tested before the IT condition, so BKPT stops even in a block whose condition fails. */
    if (!wide && (hw1 & 0xFF00u) == 0xBE00u) { /* BKPT #<imm8> */
        c->regs[15] = pc;
        return A32_STEP_BKPT;
    }
    const int it = in_it(c);
    /* A skipped instruction still uses up its place in the block, and the pc moves by its real
       size. */
    if (it && !a32_interp_cond_passes(c->cpsr, (c->it_state >> 4) & 0xFu)) {
        c->regs[15] = pc + (wide ? 4 : 2);
        it_advance(c);
        return A32_STEP_OK;
    }
    int r;
    if (wide) {
        r = i_t32_step_ext(c, pc, hw1, hw2);
    } else {
        static uint64_t index[256]; /* by bits 15-8 */
        _Static_assert(sizeof k_t16_table / sizeof k_t16_table[0] <= 63, "the index holds 63 entries");
        int i = i_decode_find_inline(k_t16_table, sizeof k_t16_table / sizeof k_t16_table[0], index, 0xFF00u, hw1);
        r = i >= 0 ? k_t16_table[i].handler(c, pc, hw1) : I_DECLINE;
        /* A 16-bit pattern without a row, or one its handler declines, ends as an undefined
           instruction. */
        if (r == I_DECLINE) r = i_undef(c);
    }
    /* After a fault or a breakpoint the IT state stays put, so running the same instruction again
       meets the same condition. SVC counts as completed. */
    if (it && (r == A32_STEP_OK || r == A32_STEP_SVC)) it_advance(c);
    return r;
}
