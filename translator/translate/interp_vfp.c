/* Interpreter: coprocessor, VFP and Advanced SIMD entry, and the VFP handlers. */
#include <fenv.h>
#include <math.h>

#include "interp_internal.h"

#define DN_F 0x7FC00000u
#define DN_D 0x7FF8000000000000ull

static int done(a32_guest_ctx *c, uint32_t pc) {
    c->regs[15] = pc + 4;
    c->exit_reason = 0;
    return 1;
}

static uint32_t dreg(uint32_t hi_bit, uint32_t four) { return (hi_bit << 4) | four; }
static uint32_t sreg(uint32_t four, uint32_t lo_bit) { return (four << 1) | lo_bit; }

static float dnf(const a32_guest_ctx *c, float v) {
    return (isnan(v) && (c->fpscr & FPSCR_DN)) ? i_u2f(DN_F) : v;
}
static double dnd(const a32_guest_ctx *c, double v) {
    return (isnan(v) && (c->fpscr & FPSCR_DN)) ? i_u2d(DN_D) : v;
}

static int is_snan_f(uint32_t b) { return (b & 0x7F800000u) == 0x7F800000u && (b & 0x7FFFFFu) && !(b & 0x400000u); }
static int is_snan_d(uint64_t b) {
    return (b & 0x7FF0000000000000ull) == 0x7FF0000000000000ull && (b & 0xFFFFFFFFFFFFFull) &&
           !(b & 0x8000000000000ull);
}

/* VMOV, VMRS, VMSR: core register transfers on coprocessors 10 and 11. */
static int vfp_mcr_mrc(a32_guest_ctx *c, uint32_t pc, uint32_t insn) {
    uint32_t cp = BITS(insn, 11, 8), opc1 = BITS(insn, 23, 21), rt = BITS(insn, 15, 12), load = BIT(insn, 20);
    if (cp == 10 && opc1 == 7) { /* VMRS <Rt>, FPSCR / VMSR FPSCR, <Rt> */
        if (BITS(insn, 19, 16) != 1) return 0;
        if (load) {
            if (rt == 15)
                c->cpsr = (c->cpsr & 0x0FFFFFFFu) | (c->fpscr & 0xF0000000u);
            else
                c->regs[rt] = c->fpscr;
        } else {
            if (rt == 15) return 0;
            c->fpscr = c->regs[rt];
        }
        return done(c, pc);
    }
    if (rt == 15) return 0;
    if (cp == 10 && opc1 == 0) { /* VMOV <Sn>, <Rt> / VMOV <Rt>, <Sn> */
        uint32_t n = sreg(BITS(insn, 19, 16), BIT(insn, 7));
        if (load)
            c->regs[rt] = i_sreg(c, n);
        else
            i_set_sreg(c, n, c->regs[rt]);
        return done(c, pc);
    }
    if (cp != 11) return 0;
    /* VMOV.<size> <Dd[x]>, <Rt> / VMOV.<dt> <Rt>, <Dn[x]> */
    if (!load && BIT(insn, 23)) return 0; /* VDUP */
    uint32_t d = dreg(BIT(insn, 7), BITS(insn, 19, 16)), o1 = BITS(insn, 22, 21), o2 = BITS(insn, 6, 5);
    uint32_t size, lane;
    if (o1 & 2u) {
        size = 8;
        lane = ((o1 & 1u) << 2) | o2;
    } else if (o2 & 1u) {
        size = 16;
        lane = ((o1 & 1u) << 1) | (o2 >> 1);
    } else if (o2 == 0) {
        size = 32;
        lane = o1 & 1u;
    } else {
        return 0;
    }
    uint64_t mask = size == 32 ? 0xFFFFFFFFull : ((1ull << size) - 1), shift = lane * size;
    if (load) {
        uint32_t v = (uint32_t)((c->vfp_d[d] >> shift) & mask);
        if (!BIT(insn, 23) && size < 32) v = (uint32_t)((int32_t)(v << (32 - size)) >> (32 - size));
        if (BIT(insn, 23) && size == 32) return 0;
        c->regs[rt] = v;
    } else {
        c->vfp_d[d] = (c->vfp_d[d] & ~(mask << shift)) | (((uint64_t)c->regs[rt] & mask) << shift);
    }
    return done(c, pc);
}

static double get_d(const a32_guest_ctx *c, uint32_t r) { return i_u2d(c->vfp_d[r & 31u]); }
static void set_d(a32_guest_ctx *c, uint32_t r, double v) { c->vfp_d[r & 31u] = i_d2u(v); }
static float get_s(const a32_guest_ctx *c, uint32_t r) { return i_u2f(i_sreg(c, r)); }
static void set_s(a32_guest_ctx *c, uint32_t r, float v) { i_set_sreg(c, r, i_f2u(v)); }

static int vfp_arith(a32_guest_ctx *c, uint32_t pc, uint32_t insn, uint32_t row, uint32_t op, int dbl) {
    i_fenv env;
    uint32_t d, n, m;
    if (dbl) {
        d = dreg(BIT(insn, 22), BITS(insn, 15, 12));
        n = dreg(BIT(insn, 7), BITS(insn, 19, 16));
        m = dreg(BIT(insn, 5), BITS(insn, 3, 0));
    } else {
        d = sreg(BITS(insn, 15, 12), BIT(insn, 22));
        n = sreg(BITS(insn, 19, 16), BIT(insn, 7));
        m = sreg(BITS(insn, 3, 0), BIT(insn, 5));
    }
    const int acc = row <= 1 || row >= 5;
    vfp_fenv_begin(c, &env);
    if (dbl) {
        volatile double a = vfp_fz_in_d(c, get_d(c, n)), b = vfp_fz_in_d(c, get_d(c, m));
        volatile double x = acc ? vfp_fz_in_d(c, get_d(c, d)) : 0.0, r, p;
        if (row <= 2) {
            /* the product is rounded, takes the default-NaN and flush rules, and is then
             * negated (VNMUL, VMLS, VNMLA) and added to the (negated) addend */
            p = a * b;
            if (isnan(p) && !isnan(a) && !isnan(b)) p = i_u2d(DN_D);
            p = vfp_fz_out_d(c, dnd(c, p));
            if (op) p = -p;
            if (row == 2) {
                set_d(c, d, p);
            } else {
                volatile double addend = row == 1 ? -x : x;
                r = addend + p;
                if (isnan(r) && !isnan(addend) && !isnan(p)) r = i_u2d(DN_D);
                set_d(c, d, vfp_fz_out_d(c, dnd(c, r)));
            }
            neon_fenv_end(c, &env);
            return done(c, pc);
        }
        switch (row) {
        case 3: r = op ? a - b : a + b; break;
        case 4: r = a / b; break;
        case 5: r = op ? fma(-a, b, -x) : fma(a, b, -x); break;
        default: r = op ? fma(-a, b, x) : fma(a, b, x); break;
        }
        if (isnan(r) && !isnan(a) && !isnan(b) && !(acc && isnan(x))) r = i_u2d(DN_D); /* invalid operation */
        set_d(c, d, vfp_fz_out_d(c, dnd(c, r)));
    } else {
        volatile float a = vfp_fz_in_f(c, get_s(c, n)), b = vfp_fz_in_f(c, get_s(c, m));
        volatile float x = acc ? vfp_fz_in_f(c, get_s(c, d)) : 0.0f, r, p;
        if (row <= 2) {
            p = a * b;
            if (isnan(p) && !isnan(a) && !isnan(b)) p = i_u2f(DN_F);
            p = vfp_fz_out_f(c, dnf(c, p));
            if (op) p = -p;
            if (row == 2) {
                set_s(c, d, p);
            } else {
                volatile float addend = row == 1 ? -x : x;
                r = addend + p;
                if (isnan(r) && !isnan(addend) && !isnan(p)) r = i_u2f(DN_F);
                set_s(c, d, vfp_fz_out_f(c, dnf(c, r)));
            }
            neon_fenv_end(c, &env);
            return done(c, pc);
        }
        switch (row) {
        case 3: r = op ? a - b : a + b; break;
        case 4: r = a / b; break;
        case 5: r = op ? fmaf(-a, b, -x) : fmaf(a, b, -x); break;
        default: r = op ? fmaf(-a, b, x) : fmaf(a, b, x); break;
        }
        if (isnan(r) && !isnan(a) && !isnan(b) && !(acc && isnan(x))) r = i_u2f(DN_F); /* invalid operation */
        set_s(c, d, vfp_fz_out_f(c, dnf(c, r)));
    }
    neon_fenv_end(c, &env);
    return done(c, pc);
}

static void set_nzcv_fp(a32_guest_ctx *c, uint32_t nzcv) { c->fpscr = (c->fpscr & 0x0FFFFFFFu) | (nzcv << 28); }

static int vfp_compare(a32_guest_ctx *c, uint32_t pc, int dbl, uint32_t d, uint32_t m, int with_zero, int e) {
    double a, b;
    int snan;
    if (dbl) {
        uint64_t ab = c->vfp_d[d], bb = with_zero ? 0 : c->vfp_d[m];
        snan = is_snan_d(ab) || is_snan_d(bb);
        a = vfp_fz_in_d(c, i_u2d(ab));
        b = vfp_fz_in_d(c, i_u2d(bb));
    } else {
        uint32_t ab = i_sreg(c, d), bb = with_zero ? 0 : i_sreg(c, m);
        snan = is_snan_f(ab) || is_snan_f(bb);
        a = vfp_fz_in_f(c, i_u2f(ab));
        b = vfp_fz_in_f(c, i_u2f(bb));
    }
    if (isnan(a) || isnan(b)) {
        set_nzcv_fp(c, 3);
        if (e || snan) c->fpscr |= FPSCR_IOC;
    } else if (a == b) {
        set_nzcv_fp(c, 6);
    } else if (a < b) {
        set_nzcv_fp(c, 8);
    } else {
        set_nzcv_fp(c, 2);
    }
    return done(c, pc);
}

/* Rounds to an integral value by a rounding of I_ROUND_*; no host flag survives. */
double i_round_integral(double v, int mode) {
    fenv_t env;
    feholdexcept(&env);
    volatile double in = v, r;
    switch (mode) {
    case I_ROUND_TIES_AWAY: r = round(in); break;
    case I_ROUND_PLUS_INF: r = ceil(in); break;
    case I_ROUND_MINUS_INF: r = floor(in); break;
    case I_ROUND_ZERO: r = trunc(in); break;
    default:
        fesetround(FE_TONEAREST);
        r = nearbyint(in);
        break;
    }
    fesetenv(&env);
    return r;
}

/* The rounding of I_ROUND_* that FPSCR.RMode names. */
static int fpscr_rounding(const a32_guest_ctx *c) {
    static const int modes[4] = {I_ROUND_EVEN, I_ROUND_PLUS_INF, I_ROUND_MINUS_INF, I_ROUND_ZERO};
    return modes[(c->fpscr >> 22) & 3u];
}

/* Floating point (already flushed) to a 32-bit integer, saturating; rounding towards zero
 * (round_zero 1), in the host's current mode (0), or by I_ROUND_* + 2. */
static uint32_t fp_to_int(a32_guest_ctx *c, double v, int is_signed, int round_zero) {
    if (isnan(v)) {
        c->fpscr |= FPSCR_IOC;
        return 0;
    }
    volatile double r = round_zero >= 2 ? i_round_integral(v, round_zero - 2) : round_zero ? trunc(v) : nearbyint(v);
    int inexact = r != v;
    if (is_signed) {
        if (r > 2147483647.0) { c->fpscr |= FPSCR_IOC; return 0x7FFFFFFFu; }
        if (r < -2147483648.0) { c->fpscr |= FPSCR_IOC; return 0x80000000u; }
        if (inexact) c->fpscr |= FPSCR_IXC;
        return (uint32_t)(int32_t)r;
    }
    if (r > 4294967295.0) { c->fpscr |= FPSCR_IOC; return 0xFFFFFFFFu; }
    if (r < 0.0) { c->fpscr |= FPSCR_IOC; return 0; }
    if (inexact) c->fpscr |= FPSCR_IXC;
    return (uint32_t)r;
}

/* ---- ARMv8 additions: rounding to integral, directed conversions, VSEL, VMAXNM, VMINNM ---- */

static uint64_t fp_sign(int dbl) { return dbl ? 0x8000000000000000ull : 0x80000000u; }
static uint64_t fp_inf(int dbl) { return dbl ? 0x7FF0000000000000ull : 0x7F800000u; }
static uint64_t fp_quiet(int dbl) { return dbl ? 0x0008000000000000ull : 0x00400000u; }
static int fp_is_nan(uint64_t v, int dbl) { return (v & ~fp_sign(dbl)) > fp_inf(dbl); }
static double fp_value(uint64_t v, int dbl) { return dbl ? i_u2d(v) : (double)i_u2f((uint32_t)v); }

/* A subnormal operand under flush-to-zero becomes a zero of its sign (IDC). */
uint64_t i_fp_flush_in(a32_guest_ctx *c, uint64_t v, int dbl, int fz) {
    if (fz && !(v & fp_inf(dbl)) && (v & ~fp_sign(dbl))) {
        c->fpscr |= FPSCR_IDC;
        return v & fp_sign(dbl);
    }
    return v;
}

/* The NaN result of a NaN operand: quietened (IOC when it was signalling), or the default
 * NaN. */
static uint64_t fp_nan_result(a32_guest_ctx *c, uint64_t v, int dbl, int dn) {
    if (!(v & fp_quiet(dbl))) c->fpscr |= FPSCR_IOC;
    return dn ? (dbl ? DN_D : DN_F) : (v | fp_quiet(dbl));
}

/* IEEE 754-2008 maxNum and minNum: a quiet NaN against a number gives the number, a
 * signalling NaN gives a NaN and IOC; of two zeros the maximum is -0 only when both are
 * and the minimum -0 when either is. The result is an operand, so no other flag. */
uint64_t i_fp_maxnm(a32_guest_ctx *c, uint64_t a, uint64_t b, int dbl, int min, int fz, int dn) {
    a = i_fp_flush_in(c, a, dbl, fz);
    b = i_fp_flush_in(c, b, dbl, fz);
    int na = fp_is_nan(a, dbl), nb = fp_is_nan(b, dbl);
    if (na || nb) {
        int sa = na && !(a & fp_quiet(dbl)), sb = nb && !(b & fp_quiet(dbl));
        if (sa || sb) return fp_nan_result(c, sa ? a : b, dbl, dn);
        if (na && nb) return fp_nan_result(c, a, dbl, dn);
        return na ? b : a;
    }
    double x = fp_value(a, dbl), y = fp_value(b, dbl);
    if (x == y) return min ? (a | b) : (a & b);
    return ((x > y) != (min != 0)) ? a : b;
}

/* Rounding to an integral value in floating point (VRINT*): NaNs as for arithmetic,
 * infinities and zeros unchanged, a zero result with the operand's sign; IXC only for
 * the exact form (VRINTX) when the value changed. */
uint64_t i_fp_round_int(a32_guest_ctx *c, uint64_t v, int dbl, int mode, int exact, int fz, int dn) {
    v = i_fp_flush_in(c, v, dbl, fz);
    if (fp_is_nan(v, dbl)) return fp_nan_result(c, v, dbl, dn);
    if ((v & ~fp_sign(dbl)) == fp_inf(dbl) || !(v & ~fp_sign(dbl))) return v;
    double x = fp_value(v, dbl), r = i_round_integral(x, mode);
    if (exact && r != x) c->fpscr |= FPSCR_IXC;
    return dbl ? i_d2u(r) : i_f2u((float)r);
}

/* Single or double to half precision as the architecture converts: FPSCR-style flush of
 * the operand (IDC), the rounding given, IOC for a signalling NaN, OFC and IXC on
 * overflow, UFC with IXC for an inexact result below the smallest normal half; a half
 * result is never flushed. */
uint32_t i_fp_to_half(a32_guest_ctx *c, uint64_t v, int dbl, int fz, int dn, int mode) {
    v = i_fp_flush_in(c, v, dbl, fz);
    uint32_t sign = (uint32_t)(v >> (dbl ? 48 : 16)) & 0x8000u;
    if (fp_is_nan(v, dbl)) {
        if (!(v & fp_quiet(dbl))) c->fpscr |= FPSCR_IOC;
        return dn ? 0x7E00u : sign | 0x7E00u | ((uint32_t)(v >> (dbl ? 42 : 13)) & 0x3FFu);
    }
    uint64_t mag = v & ~fp_sign(dbl);
    if (mag == fp_inf(dbl)) return sign | 0x7C00u;
    if (mag == 0) return sign;
    /* the value is m x 2^e, within [2^E, 2^(E+1)) */
    int fbits = dbl ? 52 : 23, bias = dbl ? 1023 : 127, ef = (int)(mag >> fbits);
    uint64_t m = mag & ((1ull << fbits) - 1u);
    int e = (ef ? ef : 1) - bias - fbits;
    if (ef) m |= 1ull << fbits;
    int big = 63 - __builtin_clzll(m), E = big + e, et = E < -14 ? -14 : E, sh = et - 10 - e;
    uint64_t q;
    int st; /* what the shift dropped: 0 nothing, 1 below half, 2 half, 3 above half */
    if (sh <= 0) {
        q = m << -sh;
        st = 0;
    } else if (sh >= 64) {
        q = 0;
        st = 1;
    } else {
        uint64_t rest = m & ((1ull << sh) - 1u), half = 1ull << (sh - 1);
        q = m >> sh;
        st = rest == 0 ? 0 : rest < half ? 1 : rest == half ? 2 : 3;
    }
    int up;
    switch (mode) {
    case I_ROUND_EVEN: up = st == 3 || (st == 2 && (q & 1u)); break;
    case I_ROUND_TIES_AWAY: up = st >= 2; break;
    case I_ROUND_PLUS_INF: up = st && !sign; break;
    case I_ROUND_MINUS_INF: up = st && sign; break;
    default: up = 0; break;
    }
    q += (uint64_t)up;
    /* a carry out of the significand runs into the exponent */
    uint64_t bits = q >= 1024u ? ((uint64_t)(et + 15) << 10) + (q - 1024u) : q;
    if (bits >= 0x7C00u) {
        int to_inf = mode == I_ROUND_EVEN || mode == I_ROUND_TIES_AWAY || (mode == I_ROUND_PLUS_INF && !sign) ||
                     (mode == I_ROUND_MINUS_INF && sign);
        c->fpscr |= FPSCR_OFC | FPSCR_IXC;
        return sign | (to_inf ? 0x7C00u : 0x7BFFu);
    }
    if (st) c->fpscr |= FPSCR_IXC | (E < -14 ? FPSCR_UFC : 0u);
    return sign | (uint32_t)bits;
}

/* Half precision to single or double: exact, IOC for a signalling NaN. */
uint64_t i_half_to_fp(a32_guest_ctx *c, uint32_t h, int dbl, int dn) {
    if ((h & 0x7C00u) == 0x7C00u && (h & 0x3FFu) && !(h & 0x200u)) c->fpscr |= FPSCR_IOC;
    uint32_t f = ni_f16_to_f32(h, dn);
    if (!dbl) return f;
    if ((f & 0x7FFFFFFFu) > 0x7F800000u)
        return ((uint64_t)(f & 0x80000000u) << 32) | DN_D | ((uint64_t)(f & 0x3FFFFFu) << 29);
    return i_d2u((double)i_u2f(f));
}

static int vfp_round_integral(a32_guest_ctx *c, uint32_t pc, int dbl, uint32_t d, uint32_t m, int mode, int exact) {
    int fz = (c->fpscr & FPSCR_FZ) != 0, dn = (c->fpscr & FPSCR_DN) != 0;
    if (dbl)
        c->vfp_d[d] = i_fp_round_int(c, c->vfp_d[m], 1, mode, exact, fz, dn);
    else
        i_set_sreg(c, d, (uint32_t)i_fp_round_int(c, i_sreg(c, m), 0, mode, exact, fz, dn));
    return done(c, pc);
}

static int cond_holds(uint32_t cpsr, uint32_t cc) {
    int n = (cpsr >> 31) & 1, z = (cpsr >> 30) & 1, v = (cpsr >> 28) & 1;
    switch (cc) {
    case 0: return z;                 /* EQ */
    case 1: return v;                 /* VS */
    case 2: return n == v;            /* GE */
    default: return !z && n == v;     /* GT */
    }
}

/* The unconditional ARMv8 VFP encodings (condition field 1111, coprocessor 10 or 11). */
static int vfp_armv8(a32_guest_ctx *c, uint32_t pc, uint32_t insn) {
    int dbl = BIT(insn, 8), fz = (c->fpscr & FPSCR_FZ) != 0, dn = (c->fpscr & FPSCR_DN) != 0;
    uint32_t d = dbl ? dreg(BIT(insn, 22), BITS(insn, 15, 12)) : sreg(BITS(insn, 15, 12), BIT(insn, 22));
    uint32_t n = dbl ? dreg(BIT(insn, 7), BITS(insn, 19, 16)) : sreg(BITS(insn, 19, 16), BIT(insn, 7));
    uint32_t m = dbl ? dreg(BIT(insn, 5), BITS(insn, 3, 0)) : sreg(BITS(insn, 3, 0), BIT(insn, 5));
    uint64_t a = dbl ? c->vfp_d[n] : i_sreg(c, n), b = dbl ? c->vfp_d[m] : i_sreg(c, m), r;
    if ((insn & 0xFF800E50u) == 0xFE000A00u) { /* VSEL<cc>.F32/F64 <Vd>, <Vn>, <Vm> */
        r = cond_holds(c->cpsr, BITS(insn, 21, 20)) ? a : b;
    } else if ((insn & 0xFFB00E10u) == 0xFE800A00u) { /* VMAXNM, VMINNM.F32/F64 <Vd>, <Vn>, <Vm> */
        r = i_fp_maxnm(c, a, b, dbl, (int)BIT(insn, 6), fz, dn);
    } else if ((insn & 0xFFBC0ED0u) == 0xFEB80A40u) { /* VRINTA, VRINTN, VRINTP, VRINTM <Vd>, <Vm> */
        r = i_fp_round_int(c, b, dbl, (int)BITS(insn, 17, 16), 0, fz, dn);
    } else if ((insn & 0xFFBC0E50u) == 0xFEBC0A40u) { /* VCVTA, VCVTN, VCVTP, VCVTM.S32/U32 <Sd>, <Vm> */
        uint64_t in = i_fp_flush_in(c, b, dbl, fz);
        uint32_t sd = sreg(BITS(insn, 15, 12), BIT(insn, 22));
        i_set_sreg(c, sd, fp_to_int(c, fp_value(in, dbl), (int)BIT(insn, 7), 2 + (int)BITS(insn, 17, 16)));
        return done(c, pc);
    } else {
        return 0;
    }
    if (dbl) c->vfp_d[d] = r; else i_set_sreg(c, d, (uint32_t)r);
    return done(c, pc);
}

/* Fixed point and floating point conversions (operand and result in Vd). */
static int i_vfp_fxcvt(a32_guest_ctx *c, uint32_t pc, uint32_t insn) {
    int dbl = BIT(insn, 8), to_fixed = BIT(insn, 18), uns = BIT(insn, 16);
    uint32_t size = BIT(insn, 7) ? 32 : 16, imm5 = (BITS(insn, 3, 0) << 1) | BIT(insn, 5);
    if (imm5 > size || size - imm5 < 1) return 0;
    uint32_t frac = size - imm5;
    uint32_t d = dbl ? dreg(BIT(insn, 22), BITS(insn, 15, 12)) : sreg(BITS(insn, 15, 12), BIT(insn, 22));
    i_fenv env;
    vfp_fenv_begin(c, &env);
    if (!to_fixed) {
        uint32_t raw = dbl ? (uint32_t)c->vfp_d[d] : i_sreg(c, d);
        if (size == 16) raw = uns ? (raw & 0xFFFFu) : (uint32_t)(int32_t)(int16_t)raw;
        double exact = ldexp(uns ? (double)raw : (double)(int32_t)raw, -(int)frac);
        uint32_t keep = c->fpscr;
        if (dbl)
            set_d(c, d, exact);
        else
            set_s(c, d, (float)exact);
        int ix = fetestexcept(FE_INEXACT);
        fesetenv((const fenv_t *)(const void *)env.saved);
        c->fpscr = keep | (ix ? FPSCR_IXC : 0u);
        return done(c, pc);
    }
    double v = dbl ? vfp_fz_in_d(c, get_d(c, d)) : vfp_fz_in_f(c, get_s(c, d));
    int64_t max = uns ? (((int64_t)1 << size) - 1) : (((int64_t)1 << (size - 1)) - 1);
    int64_t min = uns ? 0 : -((int64_t)1 << (size - 1));
    int64_t res;
    if (isnan(v)) {
        c->fpscr |= FPSCR_IOC;
        res = 0;
    } else {
        double s = ldexp(v, (int)frac), t = trunc(s);
        if (t > (double)max) { res = max; c->fpscr |= FPSCR_IOC; }
        else if (t < (double)min) { res = min; c->fpscr |= FPSCR_IOC; }
        else { res = (int64_t)t; if (t != s) c->fpscr |= FPSCR_IXC; }
    }
    uint32_t keep = c->fpscr;
    fesetenv((const fenv_t *)(const void *)env.saved);
    c->fpscr = keep;
    uint64_t wide = uns ? (uint64_t)res : (uint64_t)res;
    if (dbl)
        c->vfp_d[d] = wide;
    else
        i_set_sreg(c, d, (uint32_t)wide);
    return done(c, pc);
}

static uint64_t expand_imm(uint32_t imm8, int dbl) {
    uint32_t a = BIT(imm8, 7), b = BIT(imm8, 6), cd = BITS(imm8, 5, 4), f = imm8 & 0xFu;
    if (dbl) {
        uint64_t exp = ((uint64_t)!b << 10) | (b ? 0x3FCu : 0u) | cd;
        return ((uint64_t)a << 63) | (exp << 52) | ((uint64_t)f << 48);
    }
    uint32_t exp = ((uint32_t)!b << 7) | (b ? 0x7Cu : 0u) | cd;
    return (a << 31) | (exp << 23) | (f << 19);
}

/* VFP data processing (coprocessors 10 and 11, bit 4 clear). */
static int vfp_cdp(a32_guest_ctx *c, uint32_t pc, uint32_t insn) {
    int dbl = BIT(insn, 8);
    uint32_t row = (BIT(insn, 23) << 2) | BITS(insn, 21, 20), op = BIT(insn, 6);
    if (row != 7) {
        if (row == 4 && op) return 0;
        return vfp_arith(c, pc, insn, row, op, dbl);
    }
    uint32_t opc2 = BITS(insn, 19, 16), opc3 = BITS(insn, 7, 6);
    uint32_t d = dbl ? dreg(BIT(insn, 22), BITS(insn, 15, 12)) : sreg(BITS(insn, 15, 12), BIT(insn, 22));
    uint32_t m = dbl ? dreg(BIT(insn, 5), BITS(insn, 3, 0)) : sreg(BITS(insn, 3, 0), BIT(insn, 5));
    if (opc3 == 0) { /* VMOV.F32/F64 <Vd>, #<imm> */
        uint64_t v = expand_imm((opc2 << 4) | BITS(insn, 3, 0), dbl);
        if (dbl) c->vfp_d[d] = v; else i_set_sreg(c, d, (uint32_t)v);
        return done(c, pc);
    }
    if (opc3 == 2) return 0;
    i_fenv env;
    switch (opc2) {
    case 0x0: case 0x1:
        if (opc2 == 1 && opc3 == 3) { /* VSQRT */
            vfp_fenv_begin(c, &env);
            /* an invalid operation gives the default NaN; a NaN operand propagates */
            if (dbl) {
                double in = vfp_fz_in_d(c, get_d(c, m)), r = sqrt(in);
                if (isnan(r) && !isnan(in)) r = i_u2d(DN_D);
                set_d(c, d, vfp_fz_out_d(c, dnd(c, r)));
            } else {
                float in = vfp_fz_in_f(c, get_s(c, m)), r = sqrtf(in);
                if (isnan(r) && !isnan(in)) r = i_u2f(DN_F);
                set_s(c, d, vfp_fz_out_f(c, dnf(c, r)));
            }
            neon_fenv_end(c, &env);
            return done(c, pc);
        }
        { /* VMOV, VABS, VNEG (bitwise) */
            uint64_t sign = dbl ? 0x8000000000000000ull : 0x80000000u;
            uint64_t v = dbl ? c->vfp_d[m] : i_sreg(c, m);
            if (opc2 == 0 && opc3 == 3) v &= ~sign;
            if (opc2 == 1) v ^= sign;
            if (dbl) c->vfp_d[d] = v; else i_set_sreg(c, d, (uint32_t)v);
            return done(c, pc);
        }
    case 0x2: case 0x3: { /* VCVTB, VCVTT between half and single or double (the half in Sd or Sm) */
        uint32_t top = opc3 == 3, sd = sreg(BITS(insn, 15, 12), BIT(insn, 22)), sm = sreg(BITS(insn, 3, 0), BIT(insn, 5));
        int dn = (c->fpscr & FPSCR_DN) != 0;
        if (opc2 == 2) {
            uint64_t r = i_half_to_fp(c, (i_sreg(c, sm) >> (top ? 16 : 0)) & 0xFFFFu, dbl, dn);
            if (dbl) c->vfp_d[d] = r; else i_set_sreg(c, d, (uint32_t)r);
        } else {
            uint64_t src = dbl ? c->vfp_d[m] : i_sreg(c, m);
            uint32_t h = i_fp_to_half(c, src, dbl, (c->fpscr & FPSCR_FZ) != 0, dn, fpscr_rounding(c)), old = i_sreg(c, sd);
            i_set_sreg(c, sd, top ? (old & 0xFFFFu) | (h << 16) : (old & 0xFFFF0000u) | h);
        }
        return done(c, pc);
    }
    case 0x4: case 0x5: /* VCMP{E} <Vd>, <Vm> | #0.0 */
        return vfp_compare(c, pc, dbl, d, m, opc2 == 5, opc3 == 3);
    case 0x6: /* VRINTR, VRINTZ */
        return vfp_round_integral(c, pc, dbl, d, m, opc3 == 3 ? I_ROUND_ZERO : fpscr_rounding(c), 0);
    case 0x7: { /* VCVT.F64.F32 / VCVT.F32.F64 */
        if (opc3 == 1) return vfp_round_integral(c, pc, dbl, d, m, fpscr_rounding(c), 1); /* VRINTX */
        vfp_fenv_begin(c, &env);
        if (dbl) {
            uint32_t sd = sreg(BITS(insn, 15, 12), BIT(insn, 22));
            volatile float r = (float)vfp_fz_in_d(c, get_d(c, m));
            set_s(c, sd, vfp_fz_out_f(c, dnf(c, r)));
        } else {
            uint32_t dd = dreg(BIT(insn, 22), BITS(insn, 15, 12));
            set_d(c, dd, vfp_fz_out_d(c, dnd(c, (double)vfp_fz_in_f(c, get_s(c, m)))));
        }
        neon_fenv_end(c, &env);
        return done(c, pc);
    }
    case 0x8: { /* VCVT.F32/F64.S32/U32 <Vd>, <Sm> */
        uint32_t raw = i_sreg(c, sreg(BITS(insn, 3, 0), BIT(insn, 5)));
        vfp_fenv_begin(c, &env);
        if (dbl) {
            set_d(c, d, opc3 == 3 ? (double)(int32_t)raw : (double)raw);
        } else {
            volatile float r = opc3 == 3 ? (float)(int32_t)raw : (float)raw;
            set_s(c, d, r);
        }
        neon_fenv_end(c, &env);
        return done(c, pc);
    }
    case 0xA: case 0xB: case 0xE: case 0xF:
        return i_vfp_fxcvt(c, pc, insn);
    case 0xC: case 0xD: { /* VCVT{R}.S32/U32.F32/F64 <Sd>, <Vm> */
        uint32_t sd = sreg(BITS(insn, 15, 12), BIT(insn, 22));
        vfp_fenv_begin(c, &env);
        double v = dbl ? vfp_fz_in_d(c, get_d(c, m)) : vfp_fz_in_f(c, get_s(c, m));
        uint32_t r = fp_to_int(c, v, opc2 == 0xD, opc3 == 3);
        neon_fenv_end(c, &env);
        i_set_sreg(c, sd, r);
        return done(c, pc);
    }
    default:
        return 0;
    }
}

/* VLDR, VSTR, VLDM, VSTM, VPUSH, VPOP and the two-register VMOV forms. */
static int vfp_ldst(a32_guest_ctx *c, uint32_t pc, uint32_t insn) {
    int dbl = BITS(insn, 11, 8) == 11;
    uint32_t rn = BITS(insn, 19, 16), load = BIT(insn, 20), imm8 = insn & 0xFFu;
    if ((insn & 0x0FE000D0u) == 0x0C400010u) { /* VMOV <Rt>, <Rt2>, <Dm> | <Sm>, <Sm1> and back */
        uint32_t rt = BITS(insn, 15, 12), rt2 = rn;
        if (rt == 15 || rt2 == 15) return 0;
        /* to the core registers with Rt = Rt2: the high word (or Sm + 1), written last, stays */
        if (dbl) {
            uint32_t m = dreg(BIT(insn, 5), BITS(insn, 3, 0));
            if (load) {
                c->regs[rt] = (uint32_t)c->vfp_d[m];
                c->regs[rt2] = (uint32_t)(c->vfp_d[m] >> 32);
            } else {
                c->vfp_d[m] = ((uint64_t)c->regs[rt2] << 32) | c->regs[rt];
            }
        } else {
            uint32_t m = sreg(BITS(insn, 3, 0), BIT(insn, 5));
            if (m == 31) return 0;
            if (load) {
                c->regs[rt] = i_sreg(c, m);
                c->regs[rt2] = i_sreg(c, m + 1);
            } else {
                i_set_sreg(c, m, c->regs[rt]);
                i_set_sreg(c, m + 1, c->regs[rt2]);
            }
        }
        return done(c, pc);
    }
    uint32_t p = BIT(insn, 24), u = BIT(insn, 23), w = BIT(insn, 21);
    const int thumb = (c->cpsr & CPSR_T) != 0;
    uint32_t base = rn == 15 ? ((pc & ~3u) + (thumb ? 4u : 8u)) : c->regs[rn];
    uint32_t d = dbl ? dreg(BIT(insn, 22), BITS(insn, 15, 12)) : sreg(BITS(insn, 15, 12), BIT(insn, 22));
    if (p && !w) { /* VLDR/VSTR <Vd>, [<Rn>{, #+/-<imm>}] */
        uint32_t addr = u ? base + imm8 * 4 : base - imm8 * 4;
        if (base & 3u) {
            i_fault(c, addr);
            return 1;
        }
        if (dbl) {
            uint64_t v = c->vfp_d[d];
            if (!(load ? i_load_bytes(c, addr, &v, 8) : i_store_bytes(c, addr, &v, 8))) return 1;
            c->vfp_d[d] = v;
        } else {
            uint32_t v = i_sreg(c, d);
            if (!(load ? i_load_bytes(c, addr, &v, 4) : i_store_bytes(c, addr, &v, 4))) return 1;
            i_set_sreg(c, d, v);
        }
        return done(c, pc);
    }
    /* VLDM/VSTM{IA,DB} <Rn>{!}, <list>; VPUSH; VPOP */
    if (imm8 == 0 || p == u) return 0;
    uint32_t addr = u ? base : base - imm8 * 4, count = dbl ? imm8 / 2 : imm8;
    /* one register after another: a fault part-way leaves the earlier ones transferred; a D
     * register that runs into a refused page faults at that page's first byte, as in
     * translated code (a multiple transfer's answer, not a single access's last byte) */
    const int kind = load ? I_KIND_READ : I_KIND_WRITE;
    for (uint32_t k = 0; k < count; k++) {
        if (dbl) {
            uint32_t r = (d + k) & 31u;
            uint64_t v = c->vfp_d[r];
            if (!i_mem_ok(c, addr, 8, kind)) {
                i_fault(c, i_first_bad(c, addr, 8, kind));
                return 1;
            }
            if (!(load ? i_load_bytes(c, addr, &v, 8) : i_store_bytes(c, addr, &v, 8))) return 1;
            c->vfp_d[r] = v;
            addr += 8;
        } else {
            uint32_t r = (d + k) & 31u, v = i_sreg(c, r);
            if (!(load ? i_load_bytes(c, addr, &v, 4) : i_store_bytes(c, addr, &v, 4))) return 1;
            i_set_sreg(c, r, v);
            addr += 4;
        }
    }
    if (w && rn != 15) c->regs[rn] = u ? base + imm8 * 4 : base - imm8 * 4;
    return done(c, pc);
}

/* Coprocessor 15 transfers that the T32 step passes on (thread registers, c7 barriers). */
static int cp15_transfer(a32_guest_ctx *c, uint32_t pc, uint32_t insn) {
    uint32_t key = insn & 0x00EF00EFu, rt = BITS(insn, 15, 12), load = BIT(insn, 20);
    /* the c7 barriers do not read Rt, which may name the pc */
    if (!load && (key == 0x0007008Au || key == 0x000700AAu)) {
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        return done(c, pc);
    }
    if (!load && key == 0x00070085u) return done(c, pc);
    if (rt == 15) return 0;
    if (key == 0x000D0040u) {
        if (load) c->regs[rt] = A32_CTX_TPIDRURW(c); else A32_CTX_TPIDRURW(c) = c->regs[rt];
        return done(c, pc);
    }
    if (key == 0x000D0060u && load) {
        c->regs[rt] = c->tls;
        return done(c, pc);
    }
    return 0;
}

int i_vfp_neon_int_core(a32_guest_ctx *c, uint32_t pc, uint32_t insn);

int a32_interp_vfp_step(a32_guest_ctx *c, uint32_t pc, uint32_t insn) {
    if (!c) return 0;
    pc &= ~1u;
    if ((insn >> 28) == 15) {
        int crypto = i_neon_crypto(c, pc, insn);
        if (crypto != I_DECLINE) return crypto;
        int fault = 0;
        int taken = i_vfp_neon(c, pc, insn, &fault);
        if (!taken && (insn & 0xFF000E10u) == 0xFE000A00u) return vfp_armv8(c, pc, insn);
        if (taken && fault) c->exit_reason = A32_STEP_FAULT;
        return taken;
    }
    uint32_t cp = BITS(insn, 11, 8);
    if (BITS(insn, 27, 25) == 6) {
        if (cp != 10 && cp != 11) return 0;
        return vfp_ldst(c, pc, insn);
    }
    if (BITS(insn, 27, 24) == 14) {
        if (cp == 15) return BIT(insn, 4) ? cp15_transfer(c, pc, insn) : 0;
        if (cp != 10 && cp != 11) return 0;
        if (!BIT(insn, 4)) return vfp_cdp(c, pc, insn);
        if (vfp_mcr_mrc(c, pc, insn)) return 1;
        return i_vfp_neon_int_core(c, pc, insn);
    }
    return 0;
}
