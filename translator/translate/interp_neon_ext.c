/* Interpreter: Advanced SIMD, the rest of the handler chain: integer operations on
 * registers of the same length, shifts by an immediate, two-register miscellaneous
 * operations, the long and narrow forms, by-scalar operations, VEXT, VTBL, VDUP and
 * the element and structure transfers. */
#include <fenv.h>
#include <math.h>

#include "a32_vm32.h"
#include "interp_internal.h"

static uint32_t vd(uint32_t i) { return (BIT(i, 22) << 4) | BITS(i, 15, 12); }
static uint32_t vn(uint32_t i) { return (BIT(i, 7) << 4) | BITS(i, 19, 16); }
static uint32_t vm(uint32_t i) { return (BIT(i, 5) << 4) | BITS(i, 3, 0); }

static int done(a32_guest_ctx *c, uint32_t pc) {
    c->regs[15] = pc + 4;
    c->exit_reason = 0;
    return 1;
}

/* Treats v as one run of lanes across D registers. Lane 5 of 16 bits is in v[5 / 4] = v[1], at bit
   16. */
static uint64_t lget(const uint64_t *v, uint32_t esize, uint32_t l) {
    uint32_t per = 64 / esize;
    uint64_t d = v[l / per];
    return esize == 64 ? d : (d >> ((l % per) * esize)) & ((1ull << esize) - 1);
}
/* Bits of x above the lane are dropped. Handlers rely on this to wrap sums and products computed
   at 64 or 128 bits. */
static void lset(uint64_t *v, uint32_t esize, uint32_t l, uint64_t x) {
    uint32_t per = 64 / esize;
    if (esize == 64) {
        v[l] = x;
        return;
    }
    uint64_t mask = ((1ull << esize) - 1) << ((l % per) * esize);
    v[l / per] = (v[l / per] & ~mask) | ((x << ((l % per) * esize)) & mask);
}
static int64_t sx(uint64_t v, uint32_t esize) {
    return esize >= 64 ? (int64_t)v : (int64_t)(v << (64 - esize)) >> (64 - esize);
}
/* Handlers copy their sources here and write with wr once every lane is computed, so a destination
   may overlap a source. Register numbers wrap after D31. */
static void rd(const a32_guest_ctx *c, uint32_t r, uint32_t n, uint64_t *out) {
    for (uint32_t k = 0; k < n; k++) out[k] = c->vfp_d[(r + k) & 31];
}
static void wr(a32_guest_ctx *c, uint32_t r, uint32_t n, const uint64_t *in) {
    for (uint32_t k = 0; k < n; k++) c->vfp_d[(r + k) & 31] = in[k];
}

/* Saturate to esize bits, signed or unsigned; marks *q. */
static uint64_t sat(__int128 v, uint32_t esize, int uns, int *q) {
    /* 128 bits hold the limits of 64-bit lanes and the exact results tested against them. For
       signed 8-bit lanes 200 becomes 0x7F and -200 becomes 0x80. *q is set on clamping but not
       cleared, so it collects over lanes. */
    __int128 max = uns ? (((__int128)1 << esize) - 1) : (((__int128)1 << (esize - 1)) - 1);
    __int128 min = uns ? 0 : -((__int128)1 << (esize - 1));
    if (v > max) { *q = 1; v = max; }
    if (v < min) { *q = 1; v = min; }
    return (uint64_t)v & (esize == 64 ? ~0ull : ((1ull << esize) - 1));
}

/* Left shift of a signed 128-bit value without undefined behaviour (n < 100). */
static __int128 shl128(__int128 x, int n) { return (__int128)((unsigned __int128)x << n); }

/* Shift by a signed amount from the low byte of the second operand. Lanes hold at most
 * 64 bits, so a left shift by 64 or more leaves nothing of a nonzero value in the lane
 * and saturates it; below that the 128-bit shift cannot overflow. */
static __int128 shl_signed(__int128 x, int sh, int round) {
    /* Plus or minus 2^100 lies beyond every lane's range, so sat clamps it the right way. Its low
       64 bits are zero, so the wrapping forms store zero. */
    if (sh >= 0) return sh >= 64 ? (x == 0 ? 0 : (x > 0 ? ((__int128)1 << 100) : -((__int128)1 << 100))) : shl128(x, sh);
    int r = -sh;
    /* Counts go down to -128, but a lane value shifted right by 100 is already 0 or -1. The cap
       keeps the shift inside the 128-bit type. */
    if (r > 100) r = 100;
    /* Rounding adds half of the last bit kept: 5 shifted right by 1 gives (5 + 1) >> 1 = 3 instead
       of 2. */
    __int128 add = round ? ((__int128)1 << (r - 1)) : 0;
    return (x + add) >> r;
}

/* Works on the bit pattern, so testing a signalling NaN raises no host flag. Infinity is exactly
   0x7F800000 and does not count. */
static int bits_nan(uint32_t b) { return (b & 0x7FFFFFFFu) > 0x7F800000u; }
static float f_in(a32_guest_ctx *c, uint32_t b) {
    float f = i_u2f(b);
    if (fpclassify(f) == FP_SUBNORMAL) {
        c->fpscr |= FPSCR_IDC;
        return copysignf(0.0f, f);
    }
    return f;
}
/* A zero counts as flushed if the host raised underflow, which tells a result that rounded away to
   nothing from an exact zero such as 1 - 1. */
static uint32_t f_out(a32_guest_ctx *c, float f) {
    if (isnan(f)) return 0x7FC00000u;
    if (fpclassify(f) == FP_SUBNORMAL || (f == 0.0f && fetestexcept(FE_UNDERFLOW))) {
        i_neon_drop_lane_flags();
        c->fpscr |= FPSCR_UFC;
        return i_f2u(copysignf(0.0f, f));
    }
    return i_f2u(f);
}

/* Multiplies without carries: partial products are combined by exclusive or, so 3 times 3 is 3 ^ 6
   = 5. An 8-bit product needs up to 15 bits, and the caller's lane width decides how many stay. */
static uint64_t pmul(uint64_t a, uint64_t b, uint32_t esize) {
    uint64_t r = 0;
    for (uint32_t k = 0; k < esize; k++)
        if ((b >> k) & 1u) r ^= a << k;
    return r;
}

/* VQDMULH, VQRDMULH, VQRDMLAH, VQRDMLSH.S16/S32 <Qd>, <Qn>, <Qm> | <Dm[x]>: the doubled
 * product's high half (rounded for all but VQDMULH; with Vd's element above it for the
 * accumulating forms), saturated with QC. scalar_reg < 0: the three-register form. */
static int qdmulh_op(a32_guest_ctx *c, uint32_t pc, uint32_t i, int kind, uint32_t esize, uint32_t q, int scalar_reg,
                     uint32_t index) {
    uint32_t regs = q ? 2 : 1, lanes = regs * 64 / esize;
    /* The by-scalar form leaves Vm out of the check because there the field names a single D
       register and a lane. */
    if (q && ((vd(i) | vn(i) | (scalar_reg < 0 ? vm(i) : 0u)) & 1u)) return 0;
    uint64_t n[2], m[2], d[2], r[2] = {0, 0};
    rd(c, vn(i), regs, n);
    rd(c, vd(i), regs, d);
    if (scalar_reg < 0) rd(c, vm(i), regs, m);
    else m[0] = c->vfp_d[scalar_reg];
    int qc = 0;
    for (uint32_t l = 0; l < lanes; l++) {
        __int128 x = sx(lget(n, esize, l), esize), y = sx(lget(m, esize, scalar_reg < 0 ? l : index), esize);
        /* The exact doubled product stays in 128 bits until the end. For 16 bits, 0x8000 times
           0x8000 gives 2^31, and 2^31 >> 16 = 32768 saturates to 0x7FFF and sets QC. */
        __int128 v = 2 * x * y; /* kind: 0 VQDMULH, 1 VQRDMULH, 2 VQRDMLAH, 3 VQRDMLSH */
        if (kind == 3) v = -v;
        /* Vd's element is raised by esize to line up with the product's high half. Accumulation
           and rounding thus precede the one shift and the one saturation. */
        if (kind >= 2) v += shl128(sx(lget(d, esize, l), esize), (int)esize);
        if (kind >= 1) v += (__int128)1 << (esize - 1);
        lset(r, esize, l, sat(v >> esize, esize, 0, &qc));
    }
    wr(c, vd(i), regs, r);
    if (qc) c->fpscr |= FPSCR_QC;
    return done(c, pc);
}

/* Three registers of the same length, integer (all but VADD, VSUB, VQADD, VQSUB and the
 * bitwise group, which the first handler takes). */
static int three_same_int(a32_guest_ctx *c, uint32_t pc, uint32_t i) {
    uint32_t a = BITS(i, 11, 8), b = BIT(i, 4), u = BIT(i, 24), q = BIT(i, 6), size = BITS(i, 21, 20);
    uint32_t esize = 8u << size, regs = q ? 2 : 1, lanes = regs * 64 / esize;
    if (q && ((vd(i) | vn(i) | vm(i)) & 1u)) return 0;
    if (a == 11 && (b == 0 || u)) { /* VQDMULH, VQRDMULH; VQRDMLAH */
        if (size != 1 && size != 2) return 0;
        /* With bit 4 clear, bit 24 selects rounding (kind 0 or 1). With it set, the accumulating
           kind 2 runs; the subtracting kind 3 is caught earlier, in i_vfp_neon_ext. */
        return qdmulh_op(c, pc, i, b ? 2 : (int)u, esize, q, -1, 0);
    }
    if (a == 11 && (u || size == 3)) return 0;
    /* Multiplies and pairwise maximum and minimum have no 64-bit lanes, and the polynomial
       multiply takes bytes alone. */
    if ((a == 9 || a == 10) && size == 3) return 0;
    if (a == 9 && b == 1 && u && size != 0) return 0;
    if (a == 10 && q) return 0;
    uint64_t n[2], m[2], d[2], r[2] = {0, 0};
    rd(c, vn(i), regs, n);
    rd(c, vm(i), regs, m);
    rd(c, vd(i), regs, d);
    int qc = 0;
    if (a == 10 || a == 11) { /* VPMAX, VPMIN, VPADD (D only) */
        /* The lower half of the result comes from pairs in Vn, the upper half from pairs in Vm.
           With four 16-bit lanes, lane 1 combines n[2] and n[3], and lane 2 combines m[0] and
           m[1]. */
        uint32_t half = lanes / 2;
        for (uint32_t l = 0; l < lanes; l++) {
            const uint64_t *src = l < half ? n : m;
            uint32_t j = (l % half) * 2;
            uint64_t x = lget(src, esize, j), y = lget(src, esize, j + 1), v;
            if (a == 11) {
                v = x + y;
            } else {
                int64_t xs = u ? (int64_t)x : sx(x, esize), ys = u ? (int64_t)y : sx(y, esize);
                int gt = u ? x > y : xs > ys;
                v = b ? (gt ? y : x) : (gt ? x : y);
            }
            lset(r, esize, l, v);
        }
        wr(c, vd(i), regs, r);
        return done(c, pc);
    }
    for (uint32_t l = 0; l < lanes; l++) {
        uint64_t x = lget(n, esize, l), y = lget(m, esize, l), acc = lget(d, esize, l), v = 0;
        /* Widening keeps the carry of the halving forms: unsigned bytes 255 + 255 = 510 halve to
           255, where an 8-bit sum would have lost the top bit. */
        __int128 xs = u ? (__int128)x : (__int128)sx(x, esize), ys = u ? (__int128)y : (__int128)sx(y, esize);
        switch (a) {
        case 0: v = (uint64_t)((xs + ys) >> 1); break;                  /* VHADD */
        case 1: v = (uint64_t)((xs + ys + 1) >> 1); break;              /* VRHADD */
        case 2: v = (uint64_t)((xs - ys) >> 1); break;                  /* VHSUB */
        case 3: v = (b ? xs >= ys : xs > ys) ? ~0ull : 0; break;        /* VCGT, VCGE */
        case 4: case 5: {                         /* VSHL, VQSHL, VRSHL, VQRSHL <Dd>, <Dm>, <Dn> */
            /* The operands are swapped compared with the other cases: the count is the signed low
               byte of the Vn lane and the value comes from Vm. A count of 0xFE is -2, a right
               shift by 2. */
            int sh = (int)(int8_t)(x & 0xFFu);
            __int128 s = shl_signed(ys, sh, a == 5);
            if (b) v = sat(s, esize, (int)u, &qc);
            else v = (uint64_t)s;
            /* a left shift that loses bits saturates in the Q forms only */
            break;
        }
        case 6: v = (b ? xs < ys : xs > ys) ? x : y; break;             /* VMAX, VMIN */
        case 7: {                                                      /* VABD, VABA */
            /* Ordering the operands first gives the true distance, with no sign overflow. In VABA
               the sum then wraps at the lane width. */
            __int128 df = xs > ys ? xs - ys : ys - xs;
            v = b ? acc + (uint64_t)df : (uint64_t)df;
            break;
        }
        case 8: v = u ? (x == y ? ~0ull : 0) : ((x & y) ? ~0ull : 0); break; /* VCEQ, VTST */
        case 9:
            /* The low bits of a product are the same for signed and unsigned lanes, so bit 24 is
               free to select subtraction here and the polynomial product below. */
            if (!b) v = u ? acc - x * y : acc + x * y;                  /* VMLA, VMLS */
            else v = u ? pmul(x, y, esize) : x * y;                      /* VMUL */
            break;
        default: return 0;
        }
        lset(r, esize, l, v);
    }
    wr(c, vd(i), regs, r);
    if (qc) c->fpscr |= FPSCR_QC;
    return done(c, pc);
}

/* Three registers of the same length, floating point (the forms the first handler left). */
static int three_same_float(a32_guest_ctx *c, uint32_t pc, uint32_t i) {
    uint32_t a = BITS(i, 11, 8), b = BIT(i, 4), u = BIT(i, 24), op = BIT(i, 21), q = BIT(i, 6);
    uint32_t regs = q ? 2 : 1, lanes = regs * 2;
    if (BIT(i, 20) || (q && ((vd(i) | vn(i) | vm(i)) & 1u))) return 0;
    int kind;
    if (a == 13 && !b && u && !op) kind = 0;        /* VPADD */
    else if (a == 13 && !b && u && op) kind = 1;    /* VABD */
    else if (a == 14 && !b && !u && !op) kind = 2;  /* VCEQ */
    else if (a == 14 && !b && u) kind = op ? 4 : 3; /* VCGT, VCGE */
    else if (a == 14 && b && u) kind = op ? 6 : 5;  /* VACGT, VACGE */
    else if (a == 15 && !b && !u) kind = op ? 8 : 7; /* VMIN, VMAX */
    else if (a == 15 && !b && u) kind = op ? 10 : 9; /* VPMIN, VPMAX */
    else if (a == 15 && b && !u) kind = op ? 12 : 11; /* VRSQRTS, VRECPS */
    else if (a == 15 && b && u) kind = op ? 14 : 13; /* VMINNM, VMAXNM */
    else return 0;
    /* The pairwise forms exist for D registers alone. */
    if ((kind == 0 || kind == 9 || kind == 10) && q) return 0;
    uint64_t n[2], m[2], r[2] = {0, 0};
    rd(c, vn(i), regs, n);
    rd(c, vm(i), regs, m);
    i_fenv env;
    neon_fenv_begin(c, &env);
    for (uint32_t l = 0; l < lanes; l++) {
        uint32_t xb, yb;
        /* For the pairwise forms, lane 0 takes both words of Vn and lane 1 both words of Vm. */
        if (kind == 0 || kind == 9 || kind == 10) {
            const uint64_t *src = l < 1 ? n : m;
            xb = (uint32_t)lget(src, 32, 0);
            yb = (uint32_t)lget(src, 32, 1);
        } else {
            xb = (uint32_t)lget(n, 32, l);
            yb = (uint32_t)lget(m, 32, l);
        }
        i_neon_lane_begin(c);
        /* These receive the raw bits, before f_in, since the helper does its own flushing and NaN
           handling. */
        if (kind >= 13) { /* maxNum, minNum with flush-to-zero and the default NaN */
            lset(r, 32, l, i_fp_maxnm(c, xb, yb, 0, kind == 14, 1, 1));
            continue;
        }
        if (kind >= 2 && kind <= 6 && (bits_nan(xb) || bits_nan(yb))) {
            /* a register compare with a NaN lane: false, and no flag (not even for a
             * signalling NaN); a subnormal other operand still counts as flushed */
            if (!bits_nan(xb)) (void)f_in(c, xb);
            if (!bits_nan(yb)) (void)f_in(c, yb);
            lset(r, 32, l, 0);
            continue;
        }
        /* volatile keeps the arithmetic in place relative to the reads of the host's exception
           flags in f_out. */
        volatile float x = f_in(c, xb), y = f_in(c, yb);
        uint32_t v;
        switch (kind) {
        case 0: v = f_out(c, x + y); break;
        case 1: v = f_out(c, fabsf(x - y)); break;
        /* NaN lanes were answered above; quiet comparisons all the same */
        case 2: v = x == y ? ~0u : 0u; break;
        case 3: v = isgreaterequal(x, y) ? ~0u : 0u; break;
        case 4: v = isgreater(x, y) ? ~0u : 0u; break;
        case 5: v = isgreaterequal(fabsf(x), fabsf(y)) ? ~0u : 0u; break;
        case 6: v = isgreater(fabsf(x), fabsf(y)) ? ~0u : 0u; break;
        case 7: case 9: case 8: case 10: {
            int want_max = kind == 7 || kind == 9;
            if (isnan(x) || isnan(y)) { v = 0x7FC00000u; break; }
            float pick;
            /* Equal operands with different bits can only be zeros of opposite sign. The maximum
               then picks +0 and the minimum -0, which a plain comparison would leave to operand
               order. */
            if (x == y) pick = want_max ? (signbit(x) ? y : x) : (signbit(x) ? x : y);
            else pick = want_max ? (x > y ? x : y) : (x < y ? x : y);
            /* The pick is one of the inputs, already flushed by f_in and not a NaN, so it does not
               go through f_out. */
            v = i_f2u(pick);
            break;
        }
        case 11:
            /* Infinity times zero counts as a product of zero in the step operations, so the
               answer is 2 here and 3 / 2 = 1.5 below instead of a NaN. */
            if ((isinf(x) && y == 0.0f) || (isinf(y) && x == 0.0f)) v = i_f2u(2.0f);
            else v = f_out(c, 2.0f - i_u2f(f_out(c, x * y)));
            break;
        default:
            if ((isinf(x) && y == 0.0f) || (isinf(y) && x == 0.0f)) v = i_f2u(1.5f);
            else v = f_out(c, (3.0f - i_u2f(f_out(c, x * y))) / 2.0f);
            break;
        }
        lset(r, 32, l, v);
    }
    neon_fenv_end(c, &env);
    wr(c, vd(i), regs, r);
    return done(c, pc);
}

/* Two registers and a shift amount: VSHR, VSRA, VRSHR, VRSRA, VSRI, VSHL, VSLI, VQSHL(U),
 * the narrowing shifts, VSHLL/VMOVL and VCVT between single and fixed point. */
static int shift_imm(a32_guest_ctx *c, uint32_t pc, uint32_t i) {
    /* Bit 6 is read under two names: q for the register count, and b for rounding in the narrowing
       shifts. */
    uint32_t a = BITS(i, 11, 8), u = BIT(i, 24), l_bit = BIT(i, 7), q = BIT(i, 6), b = BIT(i, 6);
    uint32_t imm6 = BITS(i, 21, 16), esize;
    /* The highest set bit of the size field gives the element width and the bits below it the
       amount. An imm6 of 13 (001101) means bytes, with a left shift of 13 - 8 = 5 or a right shift
       of 16 - 13 = 3. */
    if (l_bit) esize = 64;
    else if (imm6 & 32u) esize = 32;
    else if (imm6 & 16u) esize = 16;
    else if (imm6 & 8u) esize = 8;
    else return 0;
    int qc = 0;
    if (a >= 14) { /* VCVT between single and fixed point */
        if (!(imm6 & 32u) || l_bit) return 0;
        /* Between 1 and 32 fraction bits. An imm6 of 56 means 8 of them, so the fixed-point value
           0x180 converts to 384 / 256 = 1.5. */
        uint32_t frac = 64 - imm6, regs = q ? 2 : 1, to_fixed = BIT(i, 8);
        uint64_t m[2], r[2] = {0, 0};
        if (q && ((vd(i) | vm(i)) & 1u)) return 0;
        rd(c, vm(i), regs, m);
        i_fenv env;
        neon_fenv_begin(c, &env);
        for (uint32_t l = 0; l < regs * 2; l++) {
            uint32_t x = (uint32_t)lget(m, 32, l), v;
            if (!to_fixed) {
                /* A 32-bit integer and its scaling by a power of two are exact in double, so the
                   one rounding is the conversion to float. */
                volatile float f = u ? (float)ldexp((double)x, -(int)frac) : (float)ldexp((double)(int32_t)x, -(int)frac);
                v = i_f2u(f);
            } else {
                float f = f_in(c, x);
                if (isnan(f)) { c->fpscr |= FPSCR_IOC; v = 0; }
                else {
                    double s = ldexp((double)f, (int)frac), t = trunc(s);
                    /* The range test uses the truncated value. Minus 0.5 truncates to -0, which is
                       not below zero, so the unsigned result is 0 with IXC and not IOC. */
                    if (u) {
                        if (t > 4294967295.0) { v = ~0u; c->fpscr |= FPSCR_IOC; }
                        else if (t < 0.0) { v = 0; c->fpscr |= FPSCR_IOC; }
                        else { v = (uint32_t)t; if (t != s) c->fpscr |= FPSCR_IXC; }
                    } else {
                        if (t > 2147483647.0) { v = 0x7FFFFFFFu; c->fpscr |= FPSCR_IOC; }
                        else if (t < -2147483648.0) { v = 0x80000000u; c->fpscr |= FPSCR_IOC; }
                        else { v = (uint32_t)(int32_t)t; if (t != s) c->fpscr |= FPSCR_IXC; }
                    }
                }
            }
            lset(r, 32, l, v);
        }
        if (to_fixed) {
            uint32_t keep = c->fpscr;
            neon_fenv_end(c, &env);
            /* The right-hand term adds no bit that keep lacks, so fpscr ends as it stood before
               neon_fenv_end. The flags reported are those set by hand in the loop. */
            c->fpscr = keep | (c->fpscr & (FPSCR_IOC | FPSCR_IXC) & keep);
        } else {
            neon_fenv_end(c, &env);
        }
        wr(c, vd(i), regs, r);
        return done(c, pc);
    }
    if (a == 8 || a == 9) { /* VSHRN, VRSHRN, VQSHRN, VQRSHRN, VQSHRUN, VQRSHRUN <Dd>, <Qm>, #<n> */
        if (l_bit || esize == 64 || (vm(i) & 1u)) return 0;
        /* esize is the width of the narrow result; the source lanes are twice as wide. For an imm6
           of 13, 16-bit lanes shift right by 3 into bytes. */
        uint32_t dst = esize, src = esize * 2, sh = 2 * esize - imm6, round = b;
        uint64_t m[2], r[1] = {0};
        rd(c, vm(i), 2, m);
        for (uint32_t l = 0; l < 64 / dst; l++) {
            uint64_t x = lget(m, src, l);
            /* The shift is at least 1, so the rounding term is defined. The 128-bit sum keeps its
               carry even for 64-bit source lanes. */
            __int128 add = round ? ((__int128)1 << (sh - 1)) : 0;
            if (a == 8 && !u) { /* VSHRN, VRSHRN */
                lset(r, dst, l, (uint64_t)(((__int128)x + add) >> sh));
            } else if (a == 8) { /* VQSHRUN, VQRSHRUN: signed source, unsigned result */
                /* A negative source clamps to zero and sets QC; a value above the unsigned maximum
                   clamps to all ones. */
                lset(r, dst, l, sat(((__int128)sx(x, src) + add) >> sh, dst, 1, &qc));
            } else { /* VQSHRN, VQRSHRN: U selects unsigned */
                __int128 xs = u ? (__int128)x : (__int128)sx(x, src);
                lset(r, dst, l, sat((xs + add) >> sh, dst, (int)u, &qc));
            }
        }
        c->vfp_d[vd(i)] = r[0];
        if (qc) c->fpscr |= FPSCR_QC;
        return done(c, pc);
    }
    if (a == 10) { /* VSHLL, VMOVL */
        if (l_bit || b || (vd(i) & 1u)) return 0;
        /* VMOVL is the case with a shift of 0, that is, an imm6 equal to esize. */
        uint32_t sh = imm6 - esize, dst = esize * 2;
        uint64_t m[1] = {c->vfp_d[vm(i)]}, r[2] = {0, 0};
        for (uint32_t l = 0; l < 64 / esize; l++) {
            uint64_t x = lget(m, esize, l);
            uint64_t v = u ? x : (uint64_t)sx(x, esize);
            lset(r, dst, l, v << sh);
        }
        wr(c, vd(i), 2, r);
        return done(c, pc);
    }
    uint32_t regs = q ? 2 : 1, lanes = regs * 64 / esize;
    if (q && ((vd(i) | vm(i)) & 1u)) return 0;
    uint64_t m[2], d[2], r[2] = {0, 0};
    rd(c, vm(i), regs, m);
    rd(c, vd(i), regs, d);
    /* Right shifts run from 1 to the element width, left shifts from 0 to one less than it. A
       right shift by 64 is therefore possible and needs care below. */
    uint32_t rsh = l_bit ? 64 - imm6 : 2 * esize - imm6;
    uint32_t lsh = l_bit ? imm6 : imm6 - esize;
    uint64_t emask = esize == 64 ? ~0ull : ((1ull << esize) - 1);
    for (uint32_t l = 0; l < lanes; l++) {
        uint64_t x = lget(m, esize, l), acc = lget(d, esize, l), v;
        /* At 128 bits a right shift by 64 is defined: a negative signed lane gives -1 and an
           unsigned one 0. The rounding term cannot overflow either. */
        __int128 xs = u ? (__int128)x : (__int128)sx(x, esize);
        switch (a) {
        case 0: case 1: case 2: case 3: { /* VSHR, VSRA, VRSHR, VRSRA */
            __int128 add = (a >= 2) ? ((__int128)1 << (rsh - 1)) : 0;
            uint64_t s = (uint64_t)((xs + add) >> rsh);
            /* The odd opcodes are the accumulating ones, VSRA and VRSRA; the sum wraps in the
               lane. */
            v = (a & 1u) ? acc + s : s;
            break;
        }
        case 4: /* VSRI */
            if (!u) return 0;
            {
                /* VSRI keeps the destination's top rsh bits. For bytes and a shift of 3, 0xFF >> 3
                   = 0x1F, so keep is 0xE0. A shift by 64 is answered apart because C leaves it
                   undefined on 64-bit values, and it keeps the whole lane. */
                uint64_t keep = rsh >= 64 ? emask : (emask & ~(emask >> rsh));
                v = (acc & keep) | ((rsh >= 64 ? 0 : (x >> rsh)) & ~keep & emask);
            }
            break;
        case 5: /* VSHL, VSLI */
            if (u) {
                /* VSLI is the mirror image: the low lsh bits of the destination survive, 0x07 for
                   a shift of 3. With a shift of 0 nothing is kept and the lane is replaced. */
                uint64_t ins = (x << lsh) & emask, keep = ((1ull << lsh) - 1) & emask;
                v = (acc & keep) | ins;
            } else {
                v = x << lsh;
            }
            break;
        case 6: /* VQSHLU */
            if (!u) return 0;
            /* The source is read as signed but the limit is unsigned, so a negative lane becomes
               zero and sets QC. */
            v = sat(shl128(sx(x, esize), (int)lsh), esize, 1, &qc);
            break;
        case 7: /* VQSHL */
            v = sat(shl128(xs, (int)lsh), esize, (int)u, &qc);
            break;
        default: return 0;
        }
        lset(r, esize, l, v);
    }
    wr(c, vd(i), regs, r);
    if (qc) c->fpscr |= FPSCR_QC;
    return done(c, pc);
}


/* Single to 32-bit integer, rounding towards zero, with the saturation rules. */
static uint32_t i_neon_f32_to_int(a32_guest_ctx *c, float f, int uns, int frac) {
    if (isnan(f)) {
        c->fpscr |= FPSCR_IOC;
        return 0;
    }
    double s = ldexp((double)f, frac), t = trunc(s);
    if (uns) {
        /* The test follows truncation, so -0.9 is not out of range: it yields 0 and IXC. Minus 1.0
           yields 0 and IOC. */
        if (t <= -1.0) { c->fpscr |= FPSCR_IOC; return 0; }
        if (t >= 4294967296.0) { c->fpscr |= FPSCR_IOC; return 0xFFFFFFFFu; }
        if (t != s) c->fpscr |= FPSCR_IXC;
        return t <= 0.0 ? 0u : (uint32_t)t;
    }
    /* Both signed limits are exact in double. 2147483648.0 saturates, while -2147483648.0 converts
       without a flag. */
    if (t > 2147483647.0) { c->fpscr |= FPSCR_IOC; return 0x7FFFFFFFu; }
    if (t < -2147483648.0) { c->fpscr |= FPSCR_IOC; return 0x80000000u; }
    if (t != s) c->fpscr |= FPSCR_IXC;
    return (uint32_t)(int32_t)t;
}

/* Single (flushed) to 32-bit integer with a rounding of I_ROUND_* (VCVTA, VCVTN, VCVTP,
 * VCVTM): saturation with IOC, else IXC when inexact. */
static uint32_t neon_f32_to_int_rounded(a32_guest_ctx *c, float f, int uns, int mode) {
    if (isnan(f)) {
        c->fpscr |= FPSCR_IOC;
        return 0;
    }
    /* Rounding comes before the range test, so the mode can decide whether a value fits. Unsigned
       -0.4 rounded towards minus infinity is -1 and gives IOC; rounded to nearest it is zero and
       gives IXC. */
    double s = (double)f, t = i_round_integral(s, mode);
    double lo = uns ? 0.0 : -2147483648.0, hi = uns ? 4294967295.0 : 2147483647.0;
    if (t < lo) { c->fpscr |= FPSCR_IOC; return uns ? 0u : 0x80000000u; }
    if (t > hi) { c->fpscr |= FPSCR_IOC; return uns ? 0xFFFFFFFFu : 0x7FFFFFFFu; }
    if (t != s) c->fpscr |= FPSCR_IXC;
    return uns ? (uint32_t)t : (uint32_t)(int32_t)t;
}

/* The manual's 8-bit estimate tables, from a 9-bit index. */
static uint32_t recip_estimate_index(uint32_t a) { /* a in 256..511 */
    /* The table entry is computed with host arithmetic, so the exception flags are saved and
       restored around it. Otherwise its inexact flag could show up as the guest's. */
    fexcept_t saved;
    fegetexceptflag(&saved, FE_ALL_EXCEPT);
    /* Takes the reciprocal of the interval's midpoint, rounded to 9 bits. Index 256 gives 511 and
       index 511 gives 256, so callers can subtract 256 and keep 8 fraction bits. */
    volatile double r = 1.0 / (((double)a + 0.5) / 512.0);
    volatile uint32_t s = (uint32_t)(r * 256.0 + 0.5);
    fesetexceptflag(&saved, FE_ALL_EXCEPT);
    return s;
}
static uint32_t rsqrt_estimate_index(uint32_t a, int low) { /* a in 128..511 */
    fexcept_t saved;
    fegetexceptflag(&saved, FE_ALL_EXCEPT);
    /* low selects the interval from 1/4 to 1/2, otherwise 1/2 to 1. Callers pass 128 to 255, and
       the results lie between 256 and 511: 128 with low set gives 511, 255 without it gives 256. */
    volatile double r = low ? 1.0 / sqrt(((double)a + 0.5) / 512.0) : 1.0 / sqrt(((double)a + 0.5) / 256.0);
    volatile uint32_t s = (uint32_t)(r * 256.0 + 0.5);
    fesetexceptflag(&saved, FE_ALL_EXCEPT);
    return s;
}

static uint32_t i_neon_recpe(a32_guest_ctx *c, uint32_t x, int is_float) {
    if (!is_float) {
        /* The operand is a fraction with its top bit worth one half. Below that the reciprocal
           exceeds the format, so the answer is all ones. */
        if (!(x >> 31)) return 0xFFFFFFFFu;
        uint32_t s = recip_estimate_index(256 + ((x >> 23) & 0xFFu));
        return 0x80000000u | ((s - 256) << 23);
    }
    float f = f_in(c, x);
    uint32_t b = i_f2u(f), sign = b & 0x80000000u, exp = (b >> 23) & 0xFFu;
    if (isnan(f)) {
        /* Bit 22 is the quiet bit; a NaN without it is signalling and raises IOC. */
        if (!(b & 0x400000u)) c->fpscr |= FPSCR_IOC;
        return 0x7FC00000u;
    }
    if (isinf(f)) return sign;
    /* Subnormal inputs arrive here as zeros from f_in, so they too give a signed infinity with
       DZC. */
    if (f == 0.0f) {
        c->fpscr |= FPSCR_DZC;
        return sign | 0x7F800000u;
    }
    /* From 253 on, 253 - exp leaves no normal exponent for the result, so it is flushed to a
       signed zero with UFC. */
    if (exp >= 253) {
        c->fpscr |= FPSCR_UFC;
        return sign;
    }
    uint32_t s = recip_estimate_index(256 + ((b >> 15) & 0xFFu));
    /* For 1.0 the exponent is 127 and the index 256, so s is 511. The result has exponent 126 and
       fraction 255 << 15: 0x3F7F8000, about 0.998. */
    return sign | ((253 - exp) << 23) | ((s - 256) << 15);
}

static uint32_t i_neon_rsqrte(a32_guest_ctx *c, uint32_t x, int is_float) {
    if (!is_float) {
        /* With the top two bits clear the operand is below one quarter and its inverse root is out
           of range, hence all ones. */
        if ((x >> 30) == 0) return 0xFFFFFFFFu;
        uint32_t s = (x >> 31) ? rsqrt_estimate_index(128 + ((x >> 24) & 0x7Fu), 0)
                               : rsqrt_estimate_index(128 + ((x >> 23) & 0x7Fu), 1);
        return 0x80000000u | ((s - 256) << 23);
    }
    float f = f_in(c, x);
    uint32_t b = i_f2u(f), exp = (b >> 23) & 0xFFu;
    if (isnan(f)) {
        if (!(b & 0x400000u)) c->fpscr |= FPSCR_IOC;
        return 0x7FC00000u;
    }
    /* Zero must be tested before the sign: -0 gives minus infinity with DZC, while other negative
       numbers are invalid and give the default NaN. */
    if (f == 0.0f) {
        c->fpscr |= FPSCR_DZC;
        return (b & 0x80000000u) | 0x7F800000u;
    }
    if (b & 0x80000000u) {
        c->fpscr |= FPSCR_IOC;
        return 0x7FC00000u;
    }
    if (isinf(f)) return 0;
    /* The root halves the exponent, so its parity chooses the interval. For 4.0 the exponent is
       129, which is odd: low is used and the result's exponent is (380 - 129) / 2 = 125, an
       estimate just under 0.5. */
    uint32_t s = (exp & 1u) ? rsqrt_estimate_index(128 + ((b >> 16) & 0x7Fu), 1)
                            : rsqrt_estimate_index(128 + ((b >> 16) & 0x7Fu), 0);
    return (((380 - exp) / 2) << 23) | ((s - 256) << 15);
}

/* Counts zeros from the lane's top bit down; a zero lane gives esize. */
static uint32_t clz_n(uint64_t x, uint32_t esize) {
    uint32_t n = 0;
    for (int k = (int)esize - 1; k >= 0 && !((x >> k) & 1u); k--) n++;
    return n;
}

/* Two registers, miscellaneous. */
static int two_misc(a32_guest_ctx *c, uint32_t pc, uint32_t i) {
    /* op_b includes bit 6, which is also the Q bit, so the tests below shift it out to get the
       opcode. */
    uint32_t size = BITS(i, 19, 18), op_a = BITS(i, 17, 16), op_b = BITS(i, 10, 6), q = BIT(i, 6);
    uint32_t esize = 8u << size, regs = q ? 2 : 1, lanes = regs * 64 / esize;
    uint64_t m[2], d[2], r[2] = {0, 0};
    int qc = 0;
    if (op_a == 2 && (op_b >> 1) <= 1 && (op_b >> 1) == 0) { /* VSWP (op_b 0000x) */
        if (size) return 0;
        /* Both operands are read before either is written; a direct copy would lose one of them. */
        rd(c, vm(i), regs, m);
        rd(c, vd(i), regs, d);
        wr(c, vd(i), regs, m);
        wr(c, vm(i), regs, d);
        return done(c, pc);
    }
    if (op_a == 2 && (op_b >> 1) >= 1 && (op_b >> 1) <= 3) { /* VTRN, VUZP, VZIP */
        uint32_t kind = op_b >> 1;
        /* With two 32-bit lanes in a D register, unzip and zip would do the same as VTRN, and
           those encodings are declined. */
        if (size == 3 || (kind != 1 && !q && size == 2)) return 0;
        rd(c, vm(i), regs, m);
        rd(c, vd(i), regs, d);
        uint64_t nd[2] = {0, 0}, nm[2] = {0, 0};
        for (uint32_t l = 0; l < lanes; l++) {
            if (kind == 1) { /* VTRN */
                /* Treats each lane pair as a 2 by 2 matrix and transposes it: d = {a0, a1} and m =
                   {b0, b1} become d = {a0, b0} and m = {a1, b1}. */
                uint32_t pair = l & ~1u;
                lset(nd, esize, l, (l & 1u) ? lget(m, esize, pair) : lget(d, esize, l));
                lset(nm, esize, l, (l & 1u) ? lget(m, esize, l) : lget(d, esize, l + 1));
            } else if (kind == 2) { /* VUZP */
                /* Reads d followed by m as one long vector, sending even lanes to d and odd ones
                   to m. With four lanes d becomes {a0, a2, b0, b2}. */
                uint64_t src = 2 * l < lanes ? lget(d, esize, 2 * l) : lget(m, esize, 2 * l - lanes);
                uint64_t src2 = 2 * l + 1 < lanes ? lget(d, esize, 2 * l + 1) : lget(m, esize, 2 * l + 1 - lanes);
                lset(nd, esize, l, src);
                lset(nm, esize, l, src2);
            } else { /* VZIP */
                /* Interleaves the operands, with the lower halves going to d and the upper halves
                   to m: d becomes {a0, b0, a1, b1} and m {a2, b2, a3, b3}. */
                uint32_t k = l / 2;
                uint64_t lo = (l & 1u) ? lget(m, esize, k) : lget(d, esize, k);
                uint64_t hi = (l & 1u) ? lget(m, esize, k + lanes / 2) : lget(d, esize, k + lanes / 2);
                lset(nd, esize, l, lo);
                lset(nm, esize, l, hi);
            }
        }
        wr(c, vd(i), regs, nd);
        wr(c, vm(i), regs, nm);
        return done(c, pc);
    }
    if (op_a == 2 && (op_b >> 1) >= 4 && (op_b >> 1) <= 5) { /* VMOVN, VQMOVUN, VQMOVN */
        if (size == 3 || (vm(i) & 1u)) return 0;
        uint32_t dst = esize, src = esize * 2, op = op_b & 3u; /* 0 VMOVN, 1 VQMOVUN, 2 VQMOVN.S, 3 VQMOVN.U */
        /* Bit 6 is part of the opcode here, not a Q bit: the source is a Q register and the result
           a D register in all four operations. */
        if ((op_b >> 1) == 4) op = BIT(i, 6);
        else op = 2 + BIT(i, 6);
        rd(c, vm(i), 2, m);
        for (uint32_t l = 0; l < 64 / dst; l++) {
            uint64_t x = lget(m, src, l), v;
            if (op == 0) v = x;
            else if (op == 1) v = sat((__int128)sx(x, src), dst, 1, &qc);
            else if (op == 2) v = sat((__int128)sx(x, src), dst, 0, &qc);
            else v = sat((__int128)x, dst, 1, &qc);
            lset(r, dst, l, v);
        }
        c->vfp_d[vd(i)] = r[0];
        if (qc) c->fpscr |= FPSCR_QC;
        return done(c, pc);
    }
    if (op_a == 2 && (op_b >> 1) == 6 && !q) { /* VSHLL by the element size */
        if (size == 3 || (vd(i) & 1u)) return 0;
        uint64_t s[1] = {c->vfp_d[vm(i)]};
        /* Each element moves to the upper half of its double-width lane, so 0xAB becomes 0xAB00.
           The extension bits are shifted out, which is why signedness plays no part. */
        for (uint32_t l = 0; l < 64 / esize; l++) lset(r, esize * 2, l, lget(s, esize, l) << esize);
        wr(c, vd(i), 2, r);
        return done(c, pc);
    }
    if (op_a == 2 && ((op_b >> 1) == 12 || (op_b >> 1) == 14) && !q) { /* VCVT.F16.F32 / VCVT.F32.F16 */
        if (size != 1) return 0;
        if ((op_b >> 1) == 12) {
            if (vm(i) & 1u) return 0;
            rd(c, vm(i), 2, m);
            for (uint32_t l = 0; l < 4; l++) {
                lset(r, 16, l, i_fp_to_half(c, lget(m, 32, l), 0, 1, 1, I_ROUND_EVEN));
            }
            c->vfp_d[vd(i)] = r[0];
        } else {
            if (vd(i) & 1u) return 0;
            uint64_t s[1] = {c->vfp_d[vm(i)]};
            for (uint32_t l = 0; l < 4; l++) {
                lset(r, 32, l, i_half_to_fp(c, (uint32_t)lget(s, 16, l), 0, 1));
            }
            wr(c, vd(i), 2, r);
        }
        return done(c, pc);
    }
    if (op_a == 2 && (op_b >> 1) >= 8) { /* VRINTN, VRINTX, VRINTA, VRINTZ, VRINTM, VRINTP.F32 */
        /* Opcodes 4 and 6 of this group are the half-precision conversions, taken above when bit 6
           is clear. The -1 entries decline those that still arrive with it set. */
        static const int8_t modes[8] = {I_ROUND_EVEN, I_ROUND_EVEN, I_ROUND_TIES_AWAY, I_ROUND_ZERO,
                                        -1, I_ROUND_MINUS_INF, -1, I_ROUND_PLUS_INF};
        uint32_t op = (op_b >> 1) & 7u;
        if (size != 2 || modes[op] < 0 || (q && ((vd(i) | vm(i)) & 1u))) return 0;
        rd(c, vm(i), regs, m);
        for (uint32_t l = 0; l < lanes; l++)
            lset(r, 32, l, i_fp_round_int(c, lget(m, 32, l), 0, modes[op], op == 1, 1, 1));
        wr(c, vd(i), regs, r);
        return done(c, pc);
    }
    if (q && ((vd(i) | vm(i)) & 1u)) return 0;
    rd(c, vm(i), regs, m);
    rd(c, vd(i), regs, d);
    uint32_t op = op_b >> 1, f = BIT(i, 10);
    if (op_a == 0) {
        if (op <= 2) { /* VREV64, VREV32, VREV16 */
            /* Elements are reversed inside groups of 64, 32 or 16 bits. For VREV32.8 a group has 4
               elements, so lane 5 has base 4 and reads lane 4 + (3 - 1) = 6. An element as large
               as its group is declined. */
            uint32_t group = 64u >> op;
            if (esize >= group) return 0;
            uint32_t per = group / esize;
            for (uint32_t l = 0; l < lanes; l++) {
                uint32_t base = l - l % per;
                lset(r, esize, l, lget(m, esize, base + (per - 1 - l % per)));
            }
        } else if ((op >> 1) == 2 || (op >> 1) == 6) { /* VPADDL, VPADAL */
            if (size == 3) return 0;
            uint32_t uns = BIT(i, 7), acc = (op >> 1) == 6, dst = esize * 2;
            for (uint32_t l = 0; l < regs * 64 / dst; l++) {
                /* Neighbouring lanes are added at double width, where their sum cannot overflow.
                   In VPADAL the addition to the old destination wraps. */
                uint64_t x = lget(m, esize, 2 * l), y = lget(m, esize, 2 * l + 1);
                uint64_t v = uns ? x + y : (uint64_t)(sx(x, esize) + sx(y, esize));
                if (acc) v += lget(d, dst, l);
                lset(r, dst, l, v);
            }
        } else if (op == 8 || op == 9) { /* VCLS, VCLZ */
            if (size == 3) return 0;
            for (uint32_t l = 0; l < lanes; l++) {
                uint64_t x = lget(m, esize, l);
                /* Inverting a negative value turns its leading copies of the sign into zeros. For
                   0xF0 the inverse 0x0F has 4 leading zeros, and without the sign bit itself the
                   count is 3. The top bit is now clear, so n is at least 1. */
                if (op == 8) x = ((x >> (esize - 1)) & 1u) ? (~x & ((1ull << esize) - 1)) : x;
                uint32_t n = clz_n(x, esize);
                lset(r, esize, l, op == 8 ? n - 1 : n);
            }
        } else if (op == 10 || op == 11) { /* VCNT, VMVN */
            if (size != 0) return 0;
            for (uint32_t k = 0; k < regs; k++) {
                if (op == 11) {
                    r[k] = ~m[k];
                } else {
                    for (uint32_t l = 0; l < 8; l++) {
                        uint64_t x = (m[k] >> (8 * l)) & 0xFFu;
                        r[k] |= (uint64_t)__builtin_popcountll(x) << (8 * l);
                    }
                }
            }
        } else if (op == 14 || op == 15) { /* VQABS, VQNEG */
            if (size == 3) return 0;
            for (uint32_t l = 0; l < lanes; l++) {
                __int128 x = sx(lget(m, esize, l), esize);
                /* The most negative value has no positive counterpart: -128 becomes 128, which
                   saturates to 127 and sets QC. */
                __int128 v = op == 14 ? (x < 0 ? -x : x) : -x;
                lset(r, esize, l, sat(v, esize, 0, &qc));
            }
        } else {
            return 0;
        }
    } else if (op_a == 1) { /* compares with zero, VABS, VNEG */
        uint32_t kind = op & 7u;
        if (kind == 5 || size == 3 || (f && size != 2)) return 0;
        i_fenv env;
        if (f) neon_fenv_begin(c, &env);
        for (uint32_t l = 0; l < lanes; l++) {
            uint64_t x = lget(m, esize, l), v;
            if (f) {
                uint32_t xb = (uint32_t)x;
                /* Floating-point VABS and VNEG touch the sign bit alone: subnormals are not
                   flushed, a NaN keeps its payload and no flag is raised. */
                if (kind == 6 || kind == 7) {
                    v = kind == 6 ? (xb & 0x7FFFFFFFu) : (xb ^ 0x80000000u);
                } else {
                    float fx = f_in(c, xb);
                    int snan = (xb & 0x7F800000u) == 0x7F800000u && (xb & 0x7FFFFFu) && !(xb & 0x400000u);
                    /* The ordered compares raise IOC for any NaN, the equality compare for a
                       signalling one alone. The lane itself comes out false, since each test below
                       fails on a NaN. */
                    if (isnan(fx) && (kind != 2 || snan)) c->fpscr |= FPSCR_IOC;
                    int t = kind == 0 ? fx > 0 : kind == 1 ? fx >= 0 : kind == 2 ? fx == 0 : kind == 3 ? fx <= 0 : fx < 0;
                    v = t ? 0xFFFFFFFFu : 0;
                }
            } else {
                int64_t xs = sx(x, esize);
                int t = kind == 0 ? xs > 0 : kind == 1 ? xs >= 0 : kind == 2 ? xs == 0 : kind == 3 ? xs <= 0 : xs < 0;
                /* Without saturation the most negative value maps to itself: -(-128) = 128 is
                   stored as 0x80. */
                if (kind == 6) v = (uint64_t)(xs < 0 ? -xs : xs);
                else if (kind == 7) v = (uint64_t)-xs;
                else v = t ? ~0ull : 0;
            }
            lset(r, esize, l, v);
        }
        if (f) neon_fenv_end(c, &env);
    } else if (op_a == 3 && size == 2) { /* VRECPE, VRSQRTE, VCVT between single and integer */
        /* f changes its meaning for this group: bit 8 tells the estimates whether the lane is a
           float or an integer. */
        f = BIT(i, 8);
        i_fenv env;
        neon_fenv_begin(c, &env);
        for (uint32_t l = 0; l < lanes; l++) {
            uint32_t x = (uint32_t)lget(m, 32, l), v;
            if ((op & 0xCu) == 8) {
                v = (op & 1u) ? i_neon_rsqrte(c, x, f) : i_neon_recpe(c, x, f);
            } else if ((op & 0xCu) == 0xC) {
                uint32_t kind = op & 3u; /* 0 F32.S32, 1 F32.U32, 2 S32.F32, 3 U32.F32 */
                if (kind < 2) {
                    volatile float fv = kind == 0 ? (float)(int32_t)x : (float)x;
                    v = i_f2u(fv);
                } else {
                    /* This form rounds towards zero whatever the guest's rounding mode; the forms
                       below name their rounding in the opcode. */
                    v = i_neon_f32_to_int(c, f_in(c, x), kind == 3, 0);
                }
            } else if (op < 8) { /* VCVTA, VCVTN, VCVTP, VCVTM.S32/U32.F32: rm = op<2:1> */
                static const int modes[4] = {I_ROUND_TIES_AWAY, I_ROUND_EVEN, I_ROUND_PLUS_INF, I_ROUND_MINUS_INF};
                v = neon_f32_to_int_rounded(c, f_in(c, x), (int)(op & 1u), modes[(op >> 1) & 3u]);
            } else {
                neon_fenv_end(c, &env);
                return 0;
            }
            lset(r, 32, l, v);
        }
        neon_fenv_end(c, &env);
    } else {
        return 0;
    }
    wr(c, vd(i), regs, r);
    if (qc) c->fpscr |= FPSCR_QC;
    return done(c, pc);
}

/* Three registers of different lengths. */
static int three_diff(a32_guest_ctx *c, uint32_t pc, uint32_t i) {
    uint32_t a = BITS(i, 11, 8), u = BIT(i, 24), size = BITS(i, 21, 20), esize = 8u << size, wide = esize * 2;
    if (a == 15) return 0;
    int qc = 0;
    uint64_t n[2], m[2], d[2], r[2] = {0, 0};
    if (a == 14) { /* VMULL.P8, VMULL.P64 */
        if (u || (vd(i) & 1u) || size == 1 || size == 3) return 0;
        uint64_t x = c->vfp_d[vn(i)], y = c->vfp_d[vm(i)];
        if (size == 2) {
            /* Carry-less 64 by 64 multiply: hi collects the bits that leave lo at the top. Bit 0
               contributes nothing there and is skipped because x >> 64 is undefined. */
            uint64_t lo = 0, hi = 0;
            for (int k = 0; k < 64; k++)
                if ((y >> k) & 1u) {
                    lo ^= x << k;
                    if (k) hi ^= x >> (64 - k);
                }
            r[0] = lo;
            r[1] = hi;
        } else {
            for (uint32_t l = 0; l < 8; l++) lset(r, 16, l, pmul((x >> (8 * l)) & 0xFFu, (y >> (8 * l)) & 0xFFu, 8));
        }
        wr(c, vd(i), 2, r);
        return done(c, pc);
    }
    if (a == 4 || a == 6) { /* VADDHN, VRADDHN, VSUBHN, VRSUBHN */
        if (size == 3 || ((vn(i) | vm(i)) & 1u)) return 0;
        rd(c, vn(i), 2, n);
        rd(c, vm(i), 2, m);
        for (uint32_t l = 0; l < 64 / esize; l++) {
            /* Keeps the high half of each wide sum or difference. With 16-bit lanes, 0x1280 + 0
               gives 0x12, or 0x13 when the rounding term 0x80 is added first. */
            uint64_t x = lget(n, wide, l), y = lget(m, wide, l), v = a == 4 ? x + y : x - y;
            if (u) v += 1ull << (esize - 1);
            lset(r, esize, l, v >> esize);
        }
        c->vfp_d[vd(i)] = r[0];
        return done(c, pc);
    }
    if (size == 3 || (vd(i) & 1u)) return 0;
    /* The doubling multiplies are signed and have no 8-bit form. */
    if ((a == 9 || a == 11 || a == 13) && (u || size == 0)) return 0;
    /* In these two forms the first operand is already wide, so Vn names a Q register and must be
       even. */
    int wide_n = a == 1 || a == 3;
    if (wide_n && (vn(i) & 1u)) return 0;
    rd(c, vn(i), wide_n ? 2 : 1, n);
    m[0] = c->vfp_d[vm(i)];
    rd(c, vd(i), 2, d);
    for (uint32_t l = 0; l < 64 / esize; l++) {
        uint64_t yb = lget(m, esize, l), xb = wide_n ? lget(n, wide, l) : lget(n, esize, l);
        __int128 x = wide_n ? (u ? (__int128)xb : (__int128)sx(xb, wide)) : (u ? (__int128)xb : (__int128)sx(xb, esize));
        __int128 y = u ? (__int128)yb : (__int128)sx(yb, esize);
        /* Reading the accumulator as signed does no harm to the unsigned forms, as their result is
           cut to the lane's width. The saturating forms need the sign. */
        __int128 acc = (__int128)sx(lget(d, wide, l), wide);
        uint64_t v;
        switch (a) {
        case 0: case 1: v = (uint64_t)(x + y); break;
        case 2: case 3: v = (uint64_t)(x - y); break;
        case 5: v = (uint64_t)(acc + (x > y ? x - y : y - x)); break;
        case 7: v = (uint64_t)(x > y ? x - y : y - x); break;
        case 8: v = (uint64_t)(acc + x * y); break;
        case 10: v = (uint64_t)(acc - x * y); break;
        case 12: v = (uint64_t)(x * y); break;
        default: { /* VQDMLAL, VQDMLSL, VQDMULL */
            /* There are two saturations, and each may set QC: first the doubled product, then the
               accumulation. For 16 bits, 2 times -32768 times -32768 is 2^31 and clamps to
               0x7FFFFFFF. */
            __int128 p = (__int128)sat(2 * x * y, wide, 0, &qc);
            /* sat returns bare lane bits, so the sign has to be restored before the value is added
               or subtracted. */
            p = sx((uint64_t)p, wide);
            if (a == 13) v = (uint64_t)p;
            else v = sat(a == 9 ? acc + p : acc - p, wide, 0, &qc);
            break;
        }
        }
        lset(r, wide, l, v);
    }
    wr(c, vd(i), 2, r);
    if (qc) c->fpscr |= FPSCR_QC;
    return done(c, pc);
}

/* Two registers and a scalar. */
static int by_scalar(a32_guest_ctx *c, uint32_t pc, uint32_t i) {
    /* Bit 6 is already spent on choosing this group, so the Q flag sits in bit 24. The long forms
       always write a Q register and use that bit for signedness instead. */
    uint32_t a = BITS(i, 11, 8), q = BIT(i, 24), size = BITS(i, 21, 20), esize = 8u << size;
    if (size == 0 || size == 3) return 0;
    /* A smaller element needs more index bits, which leaves fewer for the register. With bit 5 set
       and 1010 in the low field, 16-bit elements mean D2[3] and 32-bit ones D10[1]. */
    uint32_t mreg = size == 1 ? BITS(i, 2, 0) : BITS(i, 3, 0);
    uint32_t index = size == 1 ? ((BIT(i, 5) << 1) | BIT(i, 3)) : BIT(i, 5);
    uint64_t sreg = c->vfp_d[mreg];
    /* The scalar is fetched before any write, so the destination may include the register that
       holds it. */
    uint64_t scalar = lget(&sreg, esize, index);
    int longop = a == 2 || a == 3 || a == 6 || a == 7 || a == 10 || a == 11;
    /* This leaves opcodes 1, 5 and 9, the F32 forms of VMLA, VMLS and VMUL. */
    int fl = !longop && (a & 1u) && a < 10;
    if (a == 12 || a == 13) fl = 0;
    if (fl && size != 2) return 0;
    int qc = 0;
    uint64_t n[2], d[2], r[2] = {0, 0};
    if (longop) {
        if (vd(i) & 1u) return 0;
        uint32_t u = BIT(i, 24), wide = esize * 2;
        if ((a == 3 || a == 7 || a == 11) && u) return 0;
        n[0] = c->vfp_d[vn(i)];
        rd(c, vd(i), 2, d);
        for (uint32_t l = 0; l < 64 / esize; l++) {
            __int128 x = u ? (__int128)lget(n, esize, l) : (__int128)sx(lget(n, esize, l), esize);
            __int128 y = u ? (__int128)scalar : (__int128)sx(scalar, esize);
            __int128 acc = (__int128)sx(lget(d, wide, l), wide), v;
            switch (a) {
            case 2: v = acc + x * y; break;
            case 6: v = acc - x * y; break;
            case 10: v = x * y; break;
            default: {
                /* As in three_diff, the doubled product saturates on its own and is sign-extended
                   again before the accumulation saturates. */
                __int128 p = sx(sat(2 * x * y, wide, 0, &qc), wide);
                v = a == 11 ? p : (__int128)sx(sat(a == 3 ? acc + p : acc - p, wide, 0, &qc), wide);
            }
            }
            lset(r, wide, l, (uint64_t)v);
        }
        wr(c, vd(i), 2, r);
        if (qc) c->fpscr |= FPSCR_QC;
        return done(c, pc);
    }
    if (a >= 12) /* VQDMULH, VQRDMULH, VQRDMLAH, VQRDMLSH */
        return qdmulh_op(c, pc, i, a == 12 ? 0 : a == 13 ? 1 : a == 14 ? 2 : 3, esize, q, (int)mreg, index);
    uint32_t regs = q ? 2 : 1, lanes = regs * 64 / esize;
    if (q && ((vd(i) | vn(i)) & 1u)) return 0;
    rd(c, vn(i), regs, n);
    rd(c, vd(i), regs, d);
    i_fenv env;
    if (fl) neon_fenv_begin(c, &env);
    for (uint32_t l = 0; l < lanes; l++) {
        uint64_t x = lget(n, esize, l), acc = lget(d, esize, l), v;
        if (fl) {
            i_neon_lane_begin(c);
            volatile float fx = f_in(c, (uint32_t)x), fy = f_in(c, (uint32_t)scalar);
            if (a == 9) { /* VMUL does not read the destination */
                v = f_out(c, fx * fy);
            } else {
                /* The destination goes through f_in in the accumulating forms alone, so that a
                   plain multiply cannot report IDC for a value it does not use. */
                volatile float fa = f_in(c, (uint32_t)acc);
                /* The product is rounded and flushed before the addition, as in the three-register
                   VMLA; a fused operation would give other bits. */
                float p = i_u2f(f_out(c, fx * fy));
                v = f_out(c, a == 1 ? fa + p : fa - p);
            }
        } else {
            v = a == 8 ? x * scalar : a == 0 ? acc + x * scalar : acc - x * scalar;
        }
        lset(r, esize, l, v);
    }
    if (fl) neon_fenv_end(c, &env);
    wr(c, vd(i), regs, r);
    if (qc) c->fpscr |= FPSCR_QC;
    return done(c, pc);
}

/* VEXT, VTBL, VTBX, VDUP (scalar) */
static int ext_tbl_dup(a32_guest_ctx *c, uint32_t pc, uint32_t i) {
    uint32_t q = BIT(i, 6);
    if (!BIT(i, 24)) { /* VEXT.8 <Qd>, <Qn>, <Qm>, #<imm> */
        uint32_t imm = BITS(i, 11, 8), regs = q ? 2 : 1, bytes = regs * 8;
        if ((!q && imm > 7) || (q && ((vd(i) | vn(i) | vm(i)) & 1u))) return 0;
        uint64_t n[2], m[2], r[2] = {0, 0};
        rd(c, vn(i), regs, n);
        rd(c, vm(i), regs, m);
        /* Takes a window of bytes from Vn followed by Vm. A Q form with an immediate of 3 yields
           bytes 3 to 15 of Vn and then bytes 0 to 2 of Vm. */
        for (uint32_t k = 0; k < bytes; k++) {
            uint32_t s = imm + k;
            uint64_t b = s < bytes ? lget(n, 8, s) : lget(m, 8, s - bytes);
            lset(r, 8, k, b);
        }
        wr(c, vd(i), regs, r);
        return done(c, pc);
    }
    if (BITS(i, 11, 10) == 2) { /* VTBL, VTBX.8 <Dd>, <list>, <Dm> */
        uint32_t len = BITS(i, 9, 8) + 1, tbx = BIT(i, 6);
        /* The table and the indexes are copied first, so the destination may be part of either.
           out starts as the old Vd because VTBX keeps the bytes whose index is out of range; VTBL
           clears them. */
        uint64_t table[4], idx = c->vfp_d[vm(i)], out = c->vfp_d[vd(i)];
        for (uint32_t k = 0; k < len; k++) table[k] = c->vfp_d[(vn(i) + k) & 31];
        for (uint32_t k = 0; k < 8; k++) {
            uint32_t s = (uint32_t)((idx >> (8 * k)) & 0xFFu);
            if (s < 8 * len) out = (out & ~(0xFFull << (8 * k))) | (lget(table, 8, s) << (8 * k));
            else if (!tbx) out &= ~(0xFFull << (8 * k));
        }
        c->vfp_d[vd(i)] = out;
        return done(c, pc);
    }
    if (BITS(i, 11, 7) == 0x18) { /* VDUP.<size> <Qd>, <Dm[x]> */
        uint32_t imm4 = BITS(i, 19, 16), esize, index;
        /* The lowest set bit of imm4 gives the element size and the bits above it the lane. 0110
           means 16-bit elements, lane 1; a value with its low three bits clear is declined. */
        if (imm4 & 1u) { esize = 8; index = imm4 >> 1; }
        else if (imm4 & 2u) { esize = 16; index = imm4 >> 2; }
        else if (imm4 & 4u) { esize = 32; index = imm4 >> 3; }
        else return 0;
        if (q && (vd(i) & 1u)) return 0;
        uint64_t s = c->vfp_d[vm(i)], v = lget(&s, esize, index), rep = 0;
        for (uint32_t l = 0; l < 64 / esize; l++) lset(&rep, esize, l, v);
        c->vfp_d[vd(i)] = rep;
        if (q) c->vfp_d[(vd(i) + 1) & 31] = rep;
        return done(c, pc);
    }
    return 0;
}

/* VLDn/VSTn of multiple structures, of a single lane and to all lanes (not VLD1/VST1
 * multiple, which the first handler takes). */
static int element_ldst(a32_guest_ctx *c, uint32_t pc, uint32_t i, int *fault) {
    uint32_t rn = BITS(i, 19, 16), rm = BITS(i, 3, 0), load = BIT(i, 21), d = vd(i);
    /* a pc base reads the instruction's address + 8 (+ 4 in Thumb) and is not written back */
    uint32_t base = rn == 15 ? pc + ((c->cpsr & CPSR_T) ? 4u : 8u) : c->regs[rn], bytes;
    if (rn == 15) rm = 15;
    uint8_t buf[32];
    if (!BIT(i, 23)) { /* multiple structures */
        /* n is the number of elements in a structure, inc the register distance between them, and
           regs how often the pattern repeats one register higher. Type 3 pairs D0 with D2 and then
           D1 with D3. An n of 0 marks a type that is declined. */
        static const struct { uint32_t n, regs, inc; } kinds[16] = {
            {4, 1, 1}, {4, 1, 2}, {1, 4, 1}, {2, 2, 2}, {3, 1, 1}, {3, 1, 2}, {1, 3, 1}, {1, 1, 1},
            {2, 1, 1}, {2, 1, 2}, {1, 2, 1}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}};
        uint32_t type = BITS(i, 11, 8), size = BITS(i, 7, 6), n = kinds[type].n, regs = kinds[type].regs, inc = kinds[type].inc;
        if (n == 0 || (n > 1 && size == 3)) return 0;
        uint32_t ebytes = 1u << size, elements = 8 / ebytes;
        bytes = 8 * n * regs;
        /* As in the first handler, the whole range is checked up front and the first inaccessible
           address is reported, before a register or memory changes. */
        if (!i_mem_ok(c, base, bytes, load ? I_KIND_READ : I_KIND_WRITE)) {
            i_fault(c, i_first_bad(c, base, bytes, load ? I_KIND_READ : I_KIND_WRITE));
            *fault = 1;
            return 1;
        }
        uint8_t mem[32]; /* bytes is at most 32 */
        /* All bytes are fetched into a local buffer first, so a copy that fails leaves the
           registers as they were. */
        if (load && !i_copy_in(c, base, mem, bytes, I_KIND_READ)) {
            *fault = 1;
            return 1;
        }
        if (!load) memset(buf, 0, sizeof buf);
        uint32_t off = 0;
        /* Memory is walked in order, one structure after another. For a three-register load of
           bytes, byte 0 goes to D0[0], 1 to D1[0], 2 to D2[0] and 3 to D0[1]. The other lanes of a
           register are kept by lset until their turn. */
        for (uint32_t r = 0; r < regs; r++)
            for (uint32_t e = 0; e < elements; e++)
                for (uint32_t j = 0; j < n; j++) {
                    uint32_t reg = (d + r + j * inc) & 31u;
                    uint64_t v = 0;
                    if (load) {
                        /* Fills the low-order bytes of v, which holds on a little-endian host; the
                           zeroed rest keeps the value clean for lset. */
                        memcpy(&v, mem + off, ebytes);
                        lset(&c->vfp_d[reg], ebytes * 8, e, v);
                    } else {
                        v = lget(&c->vfp_d[reg], ebytes * 8, e);
                        memcpy(buf + off, &v, ebytes);
                    }
                    off += ebytes;
                }
        if (!load && !i_store_bytes(c, base, buf, bytes)) {
            *fault = 1;
            return 1;
        }
    } else {
        uint32_t size = BITS(i, 11, 10), n = BITS(i, 9, 8) + 1;
        if (size == 3) { /* to all lanes */
            if (!load) return 0;
            size = BITS(i, 7, 6);
            if (size == 3) { /* 32-bit elements for VLD4 with bit 4 set, else refused */
                if (n != 4 || !BIT(i, 4)) return 0;
                size = 2;
            }
            uint32_t t = BIT(i, 5), ebytes = 1u << size;
            /* Bit 5 means two things: with one element per structure it fills a second register,
               otherwise it spaces the registers two apart. */
            uint32_t regs = n == 1 ? (t ? 2 : 1) : 1, inc = n == 1 ? 1 : (t ? 2 : 1);
            bytes = ebytes * n;
            if (!i_mem_ok(c, base, bytes, I_KIND_READ)) {
                i_fault(c, i_first_bad(c, base, bytes, I_KIND_READ));
                *fault = 1;
                return 1;
            }
            if (!i_copy_in(c, base, buf, bytes, I_KIND_READ)) {
                *fault = 1;
                return 1;
            }
            for (uint32_t j = 0; j < n; j++) {
                uint64_t v = 0, rep = 0;
                memcpy(&v, buf + j * ebytes, ebytes);
                /* Each element fills its whole register, so unlike the single-lane form nothing of
                   the old contents remains. */
                for (uint32_t l = 0; l < 8 / ebytes; l++) lset(&rep, ebytes * 8, l, v);
                for (uint32_t r = 0; r < regs; r++) c->vfp_d[(d + j * inc + r) & 31u] = rep;
            }
        } else { /* single lane */
            uint32_t ebytes = 1u << size, idx, inc = 1;
            /* The lane number and the spacing share bits 7 to 5. With 110 there, bytes use lane 6,
               16-bit elements lane 3 with spacing 1, and 32-bit elements lane 1 with spacing 2. */
            if (size == 0) idx = BITS(i, 7, 5);
            else if (size == 1) { idx = BITS(i, 7, 6); inc = BIT(i, 5) ? 2 : 1; }
            else { idx = BIT(i, 7); inc = BIT(i, 6) ? 2 : 1; }
            bytes = ebytes * n;
            if (!i_mem_ok(c, base, bytes, load ? I_KIND_READ : I_KIND_WRITE)) {
                i_fault(c, i_first_bad(c, base, bytes, load ? I_KIND_READ : I_KIND_WRITE));
                *fault = 1;
                return 1;
            }
            if (load && !i_copy_in(c, base, buf, bytes, I_KIND_READ)) {
                *fault = 1;
                return 1;
            }
            for (uint32_t j = 0; j < n; j++) {
                uint32_t reg = (d + j * inc) & 31u;
                uint64_t v = 0;
                if (load) {
                    memcpy(&v, buf + j * ebytes, ebytes);
                    /* Changes one lane; the other lanes of the register keep their values. */
                    lset(&c->vfp_d[reg], ebytes * 8, idx, v);
                } else {
                    v = lget(&c->vfp_d[reg], ebytes * 8, idx);
                    memcpy(buf + j * ebytes, &v, ebytes);
                }
            }
            if (!load && !i_store_bytes(c, base, buf, bytes)) {
                *fault = 1;
                return 1;
            }
        }
    }
    /* Writeback comes after the transfer has succeeded, so a faulting instruction keeps its base.
       The "!" form (rm 13) adds the bytes moved, for instance 6 for three 16-bit elements in a
       single lane. */
    if (rm == 13) c->regs[rn] = base + bytes;
    else if (rm != 15) c->regs[rn] = base + c->regs[rm];
    return done(c, pc);
}

/* The chain after the first handler. */
int i_vfp_neon_ext(a32_guest_ctx *c, uint32_t pc, uint32_t i, int *fault);
int i_vfp_neon_ext(a32_guest_ctx *c, uint32_t pc, uint32_t i, int *fault) {
    if ((i & 0xFF100000u) == 0xF4000000u) return element_ldst(c, pc, i, fault);
    if ((i & 0xFE000000u) != 0xF2000000u) return 0;
    if (!BIT(i, 23)) {
        /* Must come before the split below: its opcode field is 12, which would send this integer
           operation to three_same_float. */
        if ((i & 0x01000F10u) == 0x01000C10u) { /* VQRDMLSH.S16/S32 */
            uint32_t size = BITS(i, 21, 20);
            if (size != 1 && size != 2) return 0;
            return qdmulh_op(c, pc, i, 3, 8u << size, BIT(i, 6), -1, 0);
        }
        return BITS(i, 11, 8) >= 12 ? three_same_float(c, pc, i) : three_same_int(c, pc, i);
    }
    /* Immediate moves share this bit pattern, but the first handler has already taken them. */
    if (BIT(i, 4)) return shift_imm(c, pc, i);
    /* A size field of 3 is not a width for these groups; it marks VEXT, the two-register
       operations, the table lookups and VDUP. For other sizes bit 6 separates scalar forms from
       those of different lengths. */
    if (BITS(i, 21, 20) != 3) return BIT(i, 6) ? by_scalar(c, pc, i) : three_diff(c, pc, i);
    /* VEXT has bit 24 clear and the table lookups and VDUP have bit 11 set, so this test singles
       out the two-register group. The final 0 of the last handler refuses the instruction. */
    if (BIT(i, 24) && !BIT(i, 11)) return two_misc(c, pc, i);
    return ext_tbl_dup(c, pc, i);
}
