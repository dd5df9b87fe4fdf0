/* Interpreter: Advanced SIMD. Handlers form a chain: each takes its encodings and
 * declines the rest (0), the last decline refuses the instruction. */
#include <fenv.h>
#include <math.h>

#include "interp_internal.h"

/* Bit 6 selects the Q form, which works on two consecutive D registers. A Q register is named by
   its even first D number, so handlers decline an odd number when this bit is set. */
#define NQ(i) BIT(i, 6)

/* D register numbers run from 0 to 31 and are split in the encoding. Bit 22 set with 2 in bits 15
   to 12 gives 16 + 2 = D18. */
static uint32_t vd(uint32_t i) { return (BIT(i, 22) << 4) | BITS(i, 15, 12); }
static uint32_t vn(uint32_t i) { return (BIT(i, 7) << 4) | BITS(i, 19, 16); }
static uint32_t vm(uint32_t i) { return (BIT(i, 5) << 4) | BITS(i, 3, 0); }

/* Ends a handled instruction: 1 tells the chain to stop. A handler that declines returns 0 before
   changing guest state, so the next one can start afresh. */
static int done(a32_guest_ctx *c, uint32_t pc) {
    c->regs[15] = pc + 4;
    c->exit_reason = 0;
    return 1;
}

/* Lanes count from the low end of the register. The 64-bit case is apart because 1ull << 64 is
   undefined. */
static uint64_t lane_get(uint64_t d, uint32_t esize, uint32_t l) {
    return esize == 64 ? d : (d >> (l * esize)) & ((1ull << esize) - 1);
}
/* The mask drops whatever lies above the lane, so callers may pass a wider result. An 8-bit 0xFF +
   0x01 = 0x100 is stored as 0x00. */
static uint64_t lane_set(uint64_t d, uint32_t esize, uint32_t l, uint64_t v) {
    if (esize == 64) return v;
    uint64_t mask = ((1ull << esize) - 1) << (l * esize);
    return (d & ~mask) | ((v << (l * esize)) & mask);
}
/* Moves the lane's sign bit up to bit 63 and shifts it back arithmetically, so an 8-bit 0x80
   becomes -128. */
static int64_t sext(uint64_t v, uint32_t esize) {
    return esize == 64 ? (int64_t)v : (int64_t)(v << (64 - esize)) >> (64 - esize);
}

/* VAND, VBIC, VORR, VORN, VEOR, VBSL, VBIT, VBIF <Qd>, <Qn>, <Qm> */
static int neon_bitwise(a32_guest_ctx *c, uint32_t pc, uint32_t i) {
    uint32_t regs = NQ(i) ? 2 : 1, op = (BIT(i, 24) << 2) | BITS(i, 21, 20);
    if (NQ(i) && ((vd(i) | vn(i) | vm(i)) & 1u)) return 0;
    for (uint32_t k = 0; k < regs; k++) {
        /* Each half is written before the next is read. With even numbers in the Q form, two
           register pairs are either identical or disjoint, so the first write cannot disturb the
           second half's inputs. */
        uint64_t d = c->vfp_d[(vd(i) + k) & 31], n = c->vfp_d[(vn(i) + k) & 31], m = c->vfp_d[(vm(i) + k) & 31], r;
        switch (op) {
        case 0: r = n & m; break;
        case 1: r = n & ~m; break;
        case 2: r = n | m; break;
        case 3: r = n | ~m; break;
        case 4: r = n ^ m; break;
        /* The three selects differ in which operand is the mask: here the old Vd picks between n
           and m. In the next two, m is the mask and n replaces Vd where m is 1 (VBIT) or where m
           is 0 (VBIF). */
        case 5: r = (n & d) | (m & ~d); break;
        case 6: r = (n & m) | (d & ~m); break;
        default: r = (d & m) | (n & ~m); break;
        }
        c->vfp_d[(vd(i) + k) & 31] = r;
    }
    return done(c, pc);
}

/* VADD, VSUB, VQADD, VQSUB.<dt> <Qd>, <Qn>, <Qm> (integer) */
static int neon_addsub(a32_guest_ctx *c, uint32_t pc, uint32_t i, int sat) {
    /* Bit 24 has two meanings: subtract in the wrapping forms, unsigned in the saturating ones.
       The saturating forms take the direction from bit 9 instead. */
    uint32_t regs = NQ(i) ? 2 : 1, esize = 8u << BITS(i, 21, 20), sub = BIT(i, 24), uns = BIT(i, 24);
    if (NQ(i) && ((vd(i) | vn(i) | vm(i)) & 1u)) return 0;
    if (sat) sub = BIT(i, 9);
    uint64_t out[2];
    int qc = 0;
    for (uint32_t k = 0; k < regs; k++) {
        uint64_t n = c->vfp_d[(vn(i) + k) & 31], m = c->vfp_d[(vm(i) + k) & 31], r = 0;
        for (uint32_t l = 0; l < 64 / esize; l++) {
            uint64_t a = lane_get(n, esize, l), b = lane_get(m, esize, l), v;
            if (!sat) {
                v = sub ? a - b : a + b;
            } else if (esize == 64) {
                if (uns) {
                    /* A wrapped unsigned sum is smaller than its operand: ~0 + 1 gives 0, which is
                       below ~0, so the lane becomes all ones and qc is set. */
                    v = sub ? (a < b ? (qc = 1, 0) : a - b) : (a + b < a ? (qc = 1, ~0ull) : a + b);
                } else {
                    int64_t x = (int64_t)a, y = (int64_t)b, z;
                    /* The sign of x alone gives the limit. A sum overflows when both signs agree
                       and a difference when they differ, so in both cases the true result has the
                       sign of x. */
                    if (sub ? __builtin_sub_overflow(x, y, &z) : __builtin_add_overflow(x, y, &z)) {
                        qc = 1;
                        z = x < 0 ? INT64_MIN : INT64_MAX;
                        if (sub) z = x < 0 ? INT64_MIN : INT64_MAX;
                    }
                    v = (uint64_t)z;
                }
            } else {
                int s = 0;
                if (uns) {
                    /* Lanes here have at most 32 bits, so the 64-bit result is exact and may be
                       negative: 3 - 5 reaches the saturation as -2, not as a wrapped value. */
                    int64_t z = sub ? (int64_t)a - (int64_t)b : (int64_t)a + (int64_t)b;
                    v = i_sat_unsigned(z, esize, &s);
                } else {
                    int64_t z = sub ? sext(a, esize) - sext(b, esize) : sext(a, esize) + sext(b, esize);
                    v = i_sat_signed(z, esize, &s);
                }
                if (s) qc = 1;
            }
            r = lane_set(r, esize, l, v);
        }
        out[k] = r;
    }
    for (uint32_t k = 0; k < regs; k++) c->vfp_d[(vd(i) + k) & 31] = out[k];
    /* QC is cumulative: one saturated lane sets it, and a run without saturation leaves its
       earlier value alone. */
    if (qc) c->fpscr |= FPSCR_QC;
    return done(c, pc);
}

/* Flushes a subnormal input to a zero of the same sign and records IDC. NaNs, infinities and
   normal numbers pass through. */
static float neon_in(a32_guest_ctx *c, uint32_t bits) {
    float f = i_u2f(bits);
    if (fpclassify(f) == FP_SUBNORMAL) {
        c->fpscr |= FPSCR_IDC;
        return copysignf(0.0f, f);
    }
    return f;
}
/* Gives the lane's result bits, with every NaN replaced by the default NaN. It reads the host's
   underflow flag, so it must directly follow the operation it judges. */
static uint32_t neon_out(a32_guest_ctx *c, float f) {
    if (isnan(f)) return 0x7FC00000u;
    if (fpclassify(f) == FP_SUBNORMAL || fetestexcept(FE_UNDERFLOW)) { /* tiny before rounding */
        i_neon_drop_lane_flags();
        c->fpscr |= FPSCR_UFC;
        return i_f2u(copysignf(0.0f, f));
    }
    return i_f2u(f);
}

/* VADD, VSUB, VMUL, VMLA, VMLS.F32 <Qd>, <Qn>, <Qm> */
static int neon_float3(a32_guest_ctx *c, uint32_t pc, uint32_t i) {
    /* Packs the deciding bits into one number. VMUL has bit 24 set, 1101 in bits 11 to 8, bit 21
       clear and bit 4 set, which makes 0x1D1. */
    uint32_t key = (BIT(i, 24) << 8) | (BITS(i, 11, 8) << 4) | (BIT(i, 21) << 1) | BIT(i, 4);
    uint32_t regs = NQ(i) ? 2 : 1;
    if (BIT(i, 20) || (NQ(i) && ((vd(i) | vn(i) | vm(i)) & 1u))) return 0;
    int op;
    switch (key) {
    case 0x0D0: op = 0; break; /* VADD */
    case 0x0D2: op = 1; break; /* VSUB */
    case 0x1D1: op = 2; break; /* VMUL */
    case 0x0D1: op = 3; break; /* VMLA */
    case 0x0D3: op = 4; break; /* VMLS */
    case 0x0C1: op = 5; break; /* VFMA */
    case 0x0C3: op = 6; break; /* VFMS */
    /* Compares, pairwise forms, minimum and maximum leave here for i_vfp_neon_ext. This happens
       before neon_fenv_begin, so no floating-point environment is left open. */
    default: return 0;
    }
    i_fenv env;
    neon_fenv_begin(c, &env);
    uint64_t out[2];
    for (uint32_t k = 0; k < regs; k++) {
        uint64_t d = c->vfp_d[(vd(i) + k) & 31], n = c->vfp_d[(vn(i) + k) & 31], m = c->vfp_d[(vm(i) + k) & 31], r = 0;
        for (uint32_t l = 0; l < 2; l++) {
            i_neon_lane_begin(c);
            /* volatile keeps the compiler from folding the arithmetic or moving it past the reads
               of the host's exception flags. */
            volatile float a = neon_in(c, (uint32_t)(n >> (32 * l))), b = neon_in(c, (uint32_t)(m >> (32 * l)));
            /* Reading Vd for a plain VADD would wrongly set IDC if the old destination held a
               subnormal. */
            volatile float x = op >= 3 ? neon_in(c, (uint32_t)(d >> (32 * l))) : 0.0f, v; /* only accumulations read Vd */
            switch (op) {
            case 0: v = a + b; break;
            case 1: v = a - b; break;
            case 2: v = a * b; break;
            case 3: case 4: {
                /* VMLA and VMLS round twice: the product is rounded and flushed as a result of its
                   own before it is added. The fused forms below round once. */
                float p = i_u2f(neon_out(c, a * b));
                v = op == 3 ? x + p : x - p;
                break;
            }
            case 5: v = fmaf(a, b, x); break;
            default: v = fmaf(-a, b, x); break;
            }
            r |= (uint64_t)neon_out(c, v) << (32 * l);
        }
        out[k] = r;
    }
    neon_fenv_end(c, &env);
    for (uint32_t k = 0; k < regs; k++) c->vfp_d[(vd(i) + k) & 31] = out[k];
    return done(c, pc);
}

/* Builds the 64-bit pattern for a D register. For cmode 0 to 7 the byte is placed in each 32-bit
   half: cmode 2 with 0xAB gives 0x0000AB000000AB00. Clears *ok for cmode 15 with op set. */
static uint64_t expand_simd_imm(uint32_t op, uint32_t cmode, uint32_t imm8, int *ok) {
    uint64_t imm = imm8;
    *ok = 1;
    switch (cmode >> 1) {
    case 0: return imm | (imm << 32);
    case 1: return (imm << 8) | (imm << 40);
    case 2: return (imm << 16) | (imm << 48);
    case 3: return (imm << 24) | (imm << 56);
    case 4: return imm * 0x0001000100010001ull;
    case 5: return (imm << 8) * 0x0001000100010001ull;
    case 6: {
        /* These forms shift ones in below the byte: 0x12 becomes 0x12FF for cmode 12 and 0x12FFFF
           for cmode 13. */
        uint64_t w = (cmode & 1u) ? ((imm << 16) | 0xFFFFu) : ((imm << 8) | 0xFFu);
        return w | (w << 32);
    }
    default:
        if (!(cmode & 1u) && !op) return imm * 0x0101010101010101ull;
        if (!(cmode & 1u) && op) {
            /* Each bit of imm8 widens to a whole byte, so 0x81 gives 0xFF000000000000FF. */
            uint64_t r = 0;
            for (int b = 0; b < 8; b++)
                if (imm8 & (1u << b)) r |= 0xFFull << (8 * b);
            return r;
        }
        if (!op) {
            uint32_t a = BIT(imm8, 7), bb = BIT(imm8, 6);
            /* Expands an 8-bit float: sign, an exponent built from bit 6 and its inverse, then six
               bits. 0x70 gives 0x3E000000 | 0x01800000 = 0x3F800000, which is 1.0. */
            uint32_t f = (a << 31) | ((uint32_t)!bb << 30) | (bb ? 0x3E000000u : 0u) | ((imm8 & 0x3Fu) << 19);
            return f | ((uint64_t)f << 32);
        }
        *ok = 0;
        return 0;
    }
}

/* VMOV, VMVN, VORR, VBIC.<dt> <Qd>, #<imm> */
static int neon_modimm(a32_guest_ctx *c, uint32_t pc, uint32_t i) {
    uint32_t cmode = BITS(i, 11, 8), op = BIT(i, 5), regs = NQ(i) ? 2 : 1;
    uint32_t imm8 = (BIT(i, 24) << 7) | (BITS(i, 18, 16) << 4) | BITS(i, 3, 0);
    int ok;
    uint64_t imm = expand_simd_imm(op, cmode, imm8, &ok);
    if (!ok || (NQ(i) && (vd(i) & 1u))) return 0;
    /* Odd cmodes below 12 combine the immediate with the old register (VORR, VBIC). The rest
       replace it, inverted when op is set, except for cmode 14, where op has already chosen the
       pattern. */
    int orr_bic = (cmode < 12) && (cmode & 1u);
    for (uint32_t k = 0; k < regs; k++) {
        uint64_t *d = &c->vfp_d[(vd(i) + k) & 31];
        if (orr_bic)
            *d = op ? (*d & ~imm) : (*d | imm);
        else
            *d = (op && cmode != 14) ? ~imm : imm;
    }
    return done(c, pc);
}

/* VLD1 / VST1 (multiple single elements) {<list>}, [<Rn>]{!}, <Rm> */
static int neon_vld1_multi(a32_guest_ctx *c, uint32_t pc, uint32_t i, int *fault) {
    /* Number of consecutive D registers by type. Zero marks types that are not a VLD1 or VST1 of
       this kind; they are declined and reach element_ldst. */
    static const uint32_t counts[16] = {0, 0, 4, 0, 0, 0, 3, 1, 0, 0, 2, 0, 0, 0, 0, 0};
    uint32_t type = BITS(i, 11, 8), n = counts[type], rn = BITS(i, 19, 16), rm = BITS(i, 3, 0);
    uint32_t load = BIT(i, 21), d = vd(i);
    if (n == 0) return 0;
    /* a pc base reads the instruction's address + 8 (+ 4 in Thumb) and is not written back */
    uint32_t addr = rn == 15 ? pc + ((c->cpsr & CPSR_T) ? 4u : 8u) : c->regs[rn], len = 8 * n;
    /* An rm of 15 means no writeback, so this keeps a pc base from being written. */
    if (rn == 15) rm = 15;
    /* The whole range is checked before the first transfer, so an inaccessible last register does
       not leave earlier ones loaded or stored. A fault returns 1 with *fault set and without the
       pc step in done. */
    if (!i_mem_ok(c, addr, len, load ? I_KIND_READ : I_KIND_WRITE)) {
        i_fault(c, i_first_bad(c, addr, len, load ? I_KIND_READ : I_KIND_WRITE));
        *fault = 1;
        return 1;
    }
    for (uint32_t k = 0; k < n; k++) {
        uint64_t v = c->vfp_d[(d + k) & 31];
        if (load) {
            if (!i_load_bytes(c, addr + 8 * k, &v, 8)) { *fault = 1; return 1; }
            c->vfp_d[(d + k) & 31] = v;
        } else if (!i_store_bytes(c, addr + 8 * k, &v, 8)) {
            *fault = 1;
            return 1;
        }
    }
    /* An rm of 13 stands for the "!" form and adds the transfer size, 8 bytes per register; other
       values add that register. Writeback comes last, so a faulting transfer keeps the base. */
    if (rm == 13) c->regs[rn] = addr + len;
    else if (rm != 15) c->regs[rn] = addr + c->regs[rm];
    return done(c, pc);
}

/* VDUP.<size> <Qd>, <Rt> */
int i_vfp_neon_int_core(a32_guest_ctx *c, uint32_t pc, uint32_t i);
int i_vfp_neon_int_core(a32_guest_ctx *c, uint32_t pc, uint32_t i) {
    if ((i & 0x0F900F5Fu) != 0x0E800B10u) return 0;
    /* Bits 22 and 5 choose the element: 0 is 32 bits, 1 is 16 and 2 is 8. The destination sits in
       the field that vn reads, because bits 15 to 12 hold the core register. */
    uint32_t be = (BIT(i, 22) << 1) | BIT(i, 5), q = BIT(i, 21), rt = BITS(i, 15, 12);
    uint32_t d = vn(i);
    if (rt == 15 || be == 3 || (q && (d & 1u))) return 0;
    uint32_t v = c->regs[rt];
    /* Multiplying by a pattern of ones copies the element into each lane without carries:
       0xABCD1234 with 16-bit elements gives 0x1234123412341234. */
    uint64_t rep = be == 0 ? (uint64_t)v * 0x0000000100000001ull
                 : be == 1 ? (uint64_t)(v & 0xFFFFu) * 0x0001000100010001ull
                           : (uint64_t)(v & 0xFFu) * 0x0101010101010101ull;
    c->vfp_d[d] = rep;
    if (q) c->vfp_d[(d + 1) & 31] = rep;
    return done(c, pc);
}

int i_vfp_neon_ext(a32_guest_ctx *c, uint32_t pc, uint32_t i, int *fault);

static int first_handler(a32_guest_ctx *c, uint32_t pc, uint32_t i, int *fault);

int i_vfp_neon(a32_guest_ctx *c, uint32_t pc, uint32_t i, int *fault) {
    *fault = 0;
    /* A return of 1 means the instruction was taken, even when it faulted, so callers must look at
       *fault as well. */
    if (first_handler(c, pc, i, fault)) return 1;
    return i_vfp_neon_ext(c, pc, i, fault);
}

static int first_handler(a32_guest_ctx *c, uint32_t pc, uint32_t i, int *fault) {
    if ((i & 0xFF100000u) == 0xF4000000u) { /* element and structure loads and stores */
        if (!BIT(i, 23)) return neon_vld1_multi(c, pc, i, fault);
        return 0;
    }
    if ((i & 0xFE000000u) != 0xF2000000u) return 0;
    if (BIT(i, 23) == 0) { /* three registers of the same length */
        uint32_t a = BITS(i, 11, 8), b = BIT(i, 4);
        if (a == 1 && b == 1) return neon_bitwise(c, pc, i);
        if (a == 8 && b == 0) return neon_addsub(c, pc, i, 0);
        if (a == 0 && b == 1) return neon_addsub(c, pc, i, 1);
        if (a == 2 && b == 1) return neon_addsub(c, pc, i, 1);
        /* neon_float3 takes the basic arithmetic and declines the rest of this group, which
           three_same_float then decodes again. */
        if (a >= 12) return neon_float3(c, pc, i);
        return 0;
    }
    /* Bits 21 to 19 and bit 7 must be clear. If one of them is set, the same encoding is a shift
       by an immediate, which belongs to shift_imm. */
    if ((i & 0x00B80090u) == 0x00800010u) return neon_modimm(c, pc, i);
    return 0;
}
