/* Host floating-point environment around one interpreted instruction, and the
 * flush-to-zero and half-precision helpers shared by VFP and Advanced SIMD. */
#include <fenv.h>
#include <math.h>

#include "interp_internal.h"

_Static_assert(sizeof(fenv_t) <= sizeof(((i_fenv *)0)->saved), "fenv_t fits the save area");

static void begin(i_fenv *env, int mode) {
    static const int modes[4] = {FE_TONEAREST, FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO};
    fenv_t *saved = (fenv_t *)(void *)env->saved;
    feholdexcept(saved);
    feclearexcept(FE_ALL_EXCEPT);
    fesetround(modes[mode & 3]);
}

void vfp_fenv_begin(a32_guest_ctx *c, i_fenv *env) { begin(env, (int)((c->fpscr >> 22) & 3u)); }

void neon_fenv_begin(a32_guest_ctx *c, i_fenv *env) {
    (void)c;
    begin(env, 0);
}

void neon_fenv_end(a32_guest_ctx *c, i_fenv *env) {
    int raised = fetestexcept(FE_ALL_EXCEPT);
    if (raised & FE_INVALID) c->fpscr |= FPSCR_IOC;
    if (raised & FE_DIVBYZERO) c->fpscr |= FPSCR_DZC;
    if (raised & FE_OVERFLOW) c->fpscr |= FPSCR_OFC;
    if (raised & FE_UNDERFLOW) c->fpscr |= FPSCR_UFC;
    if (raised & FE_INEXACT) c->fpscr |= FPSCR_IXC;
    fesetenv((const fenv_t *)(const void *)env->saved);
}

double vfp_fz_in_d(a32_guest_ctx *c, double v) {
    if ((c->fpscr & FPSCR_FZ) && fpclassify(v) == FP_SUBNORMAL) {
        c->fpscr |= FPSCR_IDC;
        return copysign(0.0, v);
    }
    return v;
}

double vfp_fz_out_d(a32_guest_ctx *c, double v) {
    /* tiny before rounding: a subnormal result, or one the host rounded to zero or up to
     * the smallest normal number (both raise underflow) */
    if ((c->fpscr & FPSCR_FZ) && (fpclassify(v) == FP_SUBNORMAL || fetestexcept(FE_UNDERFLOW))) {
        /* a flushed result reports underflow alone, not the inexact subnormal */
        feclearexcept(FE_INEXACT | FE_UNDERFLOW);
        c->fpscr |= FPSCR_UFC;
        return copysign(0.0, v);
    }
    return v;
}

float vfp_fz_in_f(a32_guest_ctx *c, float v) {
    if ((c->fpscr & FPSCR_FZ) && fpclassify(v) == FP_SUBNORMAL) {
        c->fpscr |= FPSCR_IDC;
        return copysignf(0.0f, v);
    }
    return v;
}

float vfp_fz_out_f(a32_guest_ctx *c, float v) {
    /* tiny before rounding: a subnormal result, or one the host rounded to zero or up to
     * the smallest normal number (both raise underflow) */
    if ((c->fpscr & FPSCR_FZ) && (fpclassify(v) == FP_SUBNORMAL || fetestexcept(FE_UNDERFLOW))) {
        /* a flushed result reports underflow alone, not the inexact subnormal */
        feclearexcept(FE_INEXACT | FE_UNDERFLOW);
        c->fpscr |= FPSCR_UFC;
        return copysignf(0.0f, v);
    }
    return v;
}

uint32_t ni_f32_to_f16(uint32_t f, int default_nan) {
    uint32_t sign = (f >> 16) & 0x8000u, exp = (f >> 23) & 0xFFu, frac = f & 0x7FFFFFu;
    if (exp == 255) {
        if (frac == 0) return sign | 0x7C00u;
        return default_nan ? 0x7E00u : (sign | 0x7E00u | (frac >> 13));
    }
    if (exp >= 143) return sign | 0x7C00u;
    if (exp >= 113) {
        uint32_t h = ((exp - 112) << 10) | (frac >> 13), rest = frac & 0x1FFFu;
        if (rest > 0x1000u || (rest == 0x1000u && (h & 1u))) h++;
        return sign | h; /* a carry runs into the exponent and up to infinity */
    }
    if (exp >= 102) {
        uint32_t mant = frac | 0x800000u, shift = 126 - exp;
        uint32_t h = mant >> shift, rest = mant & ((1u << shift) - 1u), half = 1u << (shift - 1);
        if (rest > half || (rest == half && (h & 1u))) h++;
        return sign | h;
    }
    return sign;
}

uint32_t ni_f16_to_f32(uint32_t h, int default_nan) {
    uint32_t sign = (h & 0x8000u) << 16, exp = (h >> 10) & 0x1Fu, frac = h & 0x3FFu;
    if (exp == 31) {
        if (frac == 0) return sign | 0x7F800000u;
        return default_nan ? 0x7FC00000u : (sign | 0x7FC00000u | (frac << 13));
    }
    if (exp == 0) {
        if (frac == 0) return sign;
        int e = -1;
        do {
            e++;
            frac <<= 1;
        } while (!(frac & 0x400u));
        return sign | ((uint32_t)(127 - 15 - e) << 23) | ((frac & 0x3FFu) << 13);
    }
    return sign | ((exp + 112) << 23) | (frac << 13);
}

/* Advanced SIMD lanes: flags of earlier lanes move into FPSCR before a lane runs, so
 * that a flushed lane result can drop the inexact and underflow signals of its own
 * computation (a flushed result reports UFC alone). */
void i_neon_lane_begin(a32_guest_ctx *c) {
    int raised = fetestexcept(FE_ALL_EXCEPT);
    if (raised & FE_INVALID) c->fpscr |= FPSCR_IOC;
    if (raised & FE_DIVBYZERO) c->fpscr |= FPSCR_DZC;
    if (raised & FE_OVERFLOW) c->fpscr |= FPSCR_OFC;
    if (raised & FE_UNDERFLOW) c->fpscr |= FPSCR_UFC;
    if (raised & FE_INEXACT) c->fpscr |= FPSCR_IXC;
    feclearexcept(FE_ALL_EXCEPT);
}

void i_neon_drop_lane_flags(void) { feclearexcept(FE_INEXACT | FE_UNDERFLOW); }
