/* Floating-point and Advanced SIMD kernels for the translator's comparison and lock-step
 * tests, built at -O3 for several FPUs so that the compiler vectorises: loops the
 * compiler turns into NEON code, the NEON intrinsics of the FPU it is built for, and
 * scalar rounding, conversion, maximum, minimum and selection under every FPSCR mode.
 * One line per kernel: its name, a hash of the result bits and the cumulative FPSCR flags
 * (and QC) it raised. */
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#ifdef __ARM_NEON
#include <arm_neon.h>
#endif

/* Runs numeric kernels over one fixed set of inputs and prints a line per result, so that two runs
   can be compared as text. The inputs are filled once and the kernels write only to the result
   arrays, so the FPSCR modes all start from the same data. After a kernel, the report hashes its
   results, prints the flags it raised and writes the mode back, which clears them for the next
   one. The order of kernels and of random draws is therefore part of the output. N must stay a
   multiple of 8, because the intrinsic loops take whole vectors and have no tail. */
#define N 96

/* The arrays whose names end in r are overwritten by one kernel after another, so a result has to
   be reported before the next loop that uses the same array. */
static float fa[N], fb[N], fc[N], fr[N];
static double da[N], dr[N];
static int32_t ia[N], ib[N], ir[N];
static int16_t ha[N], hb[N], hr[N];
static uint8_t ba[N], bb[N], br[N];

static uint32_t get_fpscr(void) {
    uint32_t v;
    /* volatile keeps the read from being dropped or merged, and the memory clobber orders it with
       the loads and stores of the arrays around it. */
    __asm__ volatile("vmrs %0, fpscr" : "=r"(v)::"memory");
    return v;
}
static void set_fpscr(uint32_t v) { __asm__ volatile("vmsr fpscr, %0" ::"r"(v) : "memory"); }

/* The mode last written by main. The report prints it and writes it back, so it must be set
   together with FPSCR. */
static uint32_t mode_now;

/* Hash of the result bytes, and the flags raised since the last report. */
static void report(const char *name, const void *data, size_t bytes) {
    const unsigned char *p = data;
    uint64_t h = 0xCBF29CE484222325ull;
    /* Each byte is xored in before the multiplication, so the position of a byte matters as well
       as its value. The unsigned product wraps at 64 bits. */
    for (size_t i = 0; i < bytes; i++) h = (h ^ p[i]) * 0x100000001B3ull;
    /* The flags are read before printf runs, so nothing in the library can add to them. Mask 0x9F
       keeps the cumulative exception bits and bit 27 is QC. */
    uint32_t f = get_fpscr();
    printf("%-24s mode=%08x %016llx flags=%02x qc=%u\n", name, (unsigned)mode_now, (unsigned long long)h,
           (unsigned)(f & 0x9Fu), (unsigned)((f >> 27) & 1u));
    /* mode_now holds only mode bits, so this write also zeroes the cumulative flags and QC. */
    set_fpscr(mode_now);
}

static uint32_t seed = 12345u;
static uint32_t next(void) {
    /* The arithmetic wraps at 32 bits. Dropping the low 8 bits, the least random ones in such a
       generator, leaves a value from 0 to 16777215. */
    seed = seed * 1664525u + 1013904223u;
    return seed >> 8;
}

static float from_bits(uint32_t b) {
    float f;
    /* Copying the bytes keeps the pattern exactly; a cast would convert the number instead. */
    memcpy(&f, &b, 4);
    return f;
}

static void fill(void) {
    static const uint32_t specials[] = {
        0x00000000u, 0x80000000u, 0x3F800000u, 0xBF800000u, 0x3F000000u, 0xBF000000u, 0x3FC00000u, 0x40200000u,
        0xC0200000u, 0x00000005u, 0x807FFFFFu, 0x7F7FFFFFu, 0xFF7FFFFFu, 0x7F800000u, 0xFF800000u, 0x7FC00000u,
        0x7F800001u, 0x4F32D05Eu, 0xCF32D05Eu, 0x477FE000u, 0x477FF000u, 0x007FFFFFu, 0x3EFFFFFFu, 0x4B000001u,
        0xFFC00001u, 0x00800000u, 0x4F800000u, 0xCF000001u};
    const unsigned k = sizeof specials / sizeof specials[0];
    for (unsigned i = 0; i < N; i++) {
        /* This draw is made even when fa takes a special value and r goes unused. The draws for fb
           and fc happen only in the ordinary case, so changing a condition here shifts all later
           data and hashes. */
        uint32_t r = next();
        /* Every third element is special: 32 of the 96, enough to go through all 28 patterns. The
           others run from -3125 to 3125 in steps of 1/64. */
        fa[i] = (i % 3u == 0) ? from_bits(specials[(i / 3u) % k]) : (float)((int32_t)(r % 400001u) - 200000) / 64.0f;
        fb[i] = (i % 5u == 1) ? from_bits(specials[(i * 7u) % k]) : (float)((int32_t)(next() % 2001u) - 1000) / 8.0f;
        fc[i] = (i % 7u == 2) ? from_bits(specials[(i * 11u) % k]) : (float)(next() % 1000u) * 0.001f;
        /* The factor fills bits that a float cannot hold, so the double kernels do not merely
           repeat single-precision values. */
        da[i] = (double)fa[i] * 1.000000119 + (i % 4u == 0 ? 0.5 : 0.0);
        ia[i] = (int32_t)(next() * 977u) ^ (int32_t)(i % 9u == 0 ? 0x80000000u : 0u);
        ib[i] = (int32_t)next() - (1 << 22);
        /* ha holds -32768 at multiples of 8 and hb at multiples of 6, so both do at 0, 24, 48 and
           72. That is the pair whose doubled product saturates. */
        ha[i] = (int16_t)(i % 8u == 0 ? -32768 : (int16_t)next());
        hb[i] = (int16_t)(i % 6u == 0 ? -32768 : (int16_t)next());
        ba[i] = (uint8_t)next();
        bb[i] = (uint8_t)next();
    }
}

/* ---- scalar floating point under the FPSCR mode ---- */

__attribute__((noinline)) static void scalar_kernels(void) {
    /* The compiler may fuse this into one rounding where the FPU allows it, while fmaf below
       rounds once by definition, so the two hashes can differ. */
    for (int i = 0; i < N; i++) fr[i] = fa[i] * fb[i] + fc[i];
    report("mul-add", fr, sizeof fr);
    for (int i = 0; i < N; i++) fr[i] = fmaf(fa[i], fb[i], fc[i]);
    report("fmaf", fr, sizeof fr);
    for (int i = 0; i < N; i++) fr[i] = fmaxf(fa[i], fb[i]) - fminf(fb[i], fc[i]);
    report("fmaxf-fminf", fr, sizeof fr);
    for (int i = 0; i < N; i++) dr[i] = fmax(da[i], (double)fb[i]) + fmin(da[i], (double)fc[i]);
    report("fmax-fmin", dr, sizeof dr);
    /* A comparison with a NaN is false, so such an element takes fc here, where fmaxf would have
       returned the other operand. */
    for (int i = 0; i < N; i++) fr[i] = fa[i] > fb[i] ? fa[i] : fc[i];
    report("select-gt", fr, sizeof fr);
    for (int i = 0; i < N; i++) fr[i] = fa[i] >= fc[i] ? fb[i] : fc[i];
    report("select-ge", fr, sizeof fr);
    for (int i = 0; i < N; i++) fr[i] = fa[i] == fb[i] ? fc[i] : fa[i];
    report("select-eq", fr, sizeof fr);
    for (int i = 0; i < N; i++) fr[i] = roundf(fa[i]) + floorf(fb[i]) * 2.0f;
    report("roundf-floorf", fr, sizeof fr);
    for (int i = 0; i < N; i++) fr[i] = ceilf(fa[i]) - truncf(fb[i]);
    report("ceilf-truncf", fr, sizeof fr);
    /* Both follow the rounding mode in FPSCR, unlike roundf, floorf, ceilf and truncf. rintf may
       raise the inexact flag and nearbyintf must not. */
    for (int i = 0; i < N; i++) fr[i] = rintf(fa[i]) + nearbyintf(fb[i]);
    report("rintf-nearbyintf", fr, sizeof fr);
    for (int i = 0; i < N; i++) dr[i] = round(da[i]) + floor(da[i]) + ceil(da[i]) + trunc(da[i]) + rint(da[i]);
    report("double-roundings", dr, sizeof dr);
    /* lroundf takes halves away from zero and lrintf follows the mode: 2.5 gives 3 from the first
       and 2 from the second under round to nearest. */
    for (int i = 0; i < N; i++) ir[i] = (int32_t)lroundf(fa[i]) + (int32_t)lrintf(fb[i]);
    report("lroundf-lrintf", ir, sizeof ir);
    for (int i = 0; i < N; i++) ir[i] = (int32_t)lround(da[i]) ^ (int32_t)(uint32_t)fc[i];
    report("lround-cvt", ir, sizeof ir);
    for (int i = 0; i < N; i++) {
        __fp16 h = (__fp16)fa[i];
        fr[i] = (float)h + (float)(__fp16)fb[i];
    }
    report("half", fr, sizeof fr);
    for (int i = 0; i < N; i++) dr[i] = sqrt(fabs(da[i])) / (da[i] + 1.0) + (double)(int32_t)ia[i];
    report("double-sqrt-div", dr, sizeof dr);
}

/* ---- loops the compiler vectorises ---- */

__attribute__((noinline)) static void integer_loops(void) {
    for (int i = 0; i < N; i++) {
        /* Only -32768 times -32768 passes the upper limit: 1073741824 >> 15 is 32768, which is
           clamped to 32767. */
        int32_t p = ((int32_t)ha[i] * hb[i]) >> 15;
        hr[i] = (int16_t)(p > 32767 ? 32767 : p < -32768 ? -32768 : p);
    }
    report("q15-mul", hr, sizeof hr);
    /* The sum is an int, so 255 + 255 + 1 does not wrap. The added 1 rounds halves up: 1 and 2
       give 2. */
    for (int i = 0; i < N; i++) br[i] = (uint8_t)((ba[i] + bb[i] + 1) >> 1);
    report("u8-rounding-average", br, sizeof br);
    unsigned sad = 0;
    for (int i = 0; i < N; i++) sad += (unsigned)abs(ba[i] - bb[i]);
    for (int i = 0; i < N; i++) br[i] = ba[i] > bb[i] ? ba[i] : bb[i];
    printf("u8-sad %u\n", sad);
    report("u8-max", br, sizeof br);
    /* One product can reach 2^30, so 96 of them may exceed 32 bits. */
    int64_t acc = 0;
    for (int i = 0; i < N; i++) acc += (int32_t)ha[i] * hb[i];
    printf("s16-dot %lld\n", (long long)acc);
    for (int i = 0; i < N; i++) {
        int32_t v = ia[i] >> 9;
        hr[i] = (int16_t)(v > 32767 ? 32767 : v < -32768 ? -32768 : v);
    }
    report("s32-narrow-saturate", hr, sizeof hr);
    /* The shift of ib keeps the sign, while the cast to unsigned makes the last shift bring in
       zeros. */
    for (int i = 0; i < N; i++) ir[i] = (ia[i] << 3) ^ (ib[i] >> 5) ^ (int32_t)((uint32_t)ia[i] >> 7);
    report("s32-shifts", ir, sizeof ir);
    for (int i = 0; i < N; i++) fr[i] = (float)ia[i] * 0.25f;
    report("s32-to-f32", fr, sizeof fr);
}

/* Float loops with the unsafe maths that NEON vectorisation needs. */
__attribute__((noinline, optimize("fast-math"))) static void float_loops(void) {
    for (int i = 0; i < N; i++) fr[i] = fb[i] * 0.5f + fc[i] * fb[i];
    report("f32-vector-mla", fr, sizeof fr);
    float s = 0.0f;
    /* Under fast-math the compiler may add in any order, so this hash holds for one build and not
       across builds. */
    for (int i = 0; i < N; i++) s += fb[i] * fc[i];
    fr[0] = s;
    report("f32-vector-dot", fr, 4);
    for (int i = 0; i < N; i++) fr[i] = fb[i] > fc[i] ? fb[i] : fc[i];
    report("f32-vector-max", fr, sizeof fr);
    for (int i = 0; i < N; i++) ir[i] = (int32_t)(fb[i] * 3.0f);
    report("f32-vector-to-s32", ir, sizeof ir);
    for (int i = 0; i < N; i++) fr[i] = floorf(fb[i]) + roundf(fc[i] * 7.0f);
    report("f32-vector-round", fr, sizeof fr);
}

/* ---- NEON intrinsics of the FPU the program is built for ---- */

#ifdef __ARM_NEON
__attribute__((noinline)) static void neon_intrinsics(void) {
    for (int i = 0; i < N; i += 8) {
        int16x8_t a = vld1q_s16(ha + i), b = vld1q_s16(hb + i);
        /* Where both inputs are -32768, each multiply saturates to 32767 and sets QC. The plain
           addition then wraps 65534 to -2. */
        vst1q_s16(hr + i, vaddq_s16(vqdmulhq_s16(a, b), vqrdmulhq_s16(b, a)));
    }
    report("vqdmulh-vqrdmulh.s16", hr, sizeof hr);
    for (int i = 0; i < N; i += 4) {
        int32x4_t a = vld1q_s32(ia + i), b = vld1q_s32(ib + i);
        int32x2_t lo = vget_low_s32(b);
        /* Lane 1 of the low half, ib[i + 1], multiplies all four lanes. */
        vst1q_s32(ir + i, veorq_s32(vqdmulhq_s32(a, b), vqrdmulhq_lane_s32(a, lo, 1)));
    }
    report("vqdmulh-vqrdmulh.s32", ir, sizeof ir);
    for (int i = 0; i < N; i += 4) {
        int16x4_t a = vld1_s16(ha + i);
        /* Multiplying by -32768 negates each lane, and -32768 itself saturates to 32767. */
        vst1_s16(hr + i, vqdmulh_n_s16(a, -32768));
    }
    report("vqdmulh-by-scalar", hr, sizeof hr);
    for (int i = 0; i < N; i += 4) {
        float32x4_t a = vld1q_f32(fa + i), b = vld1q_f32(fb + i), c = vld1q_f32(fc + i);
        /* Advanced SIMD arithmetic in AArch32 rounds to nearest whatever mode FPSCR selects,
           unlike the scalar kernels. */
        vst1q_f32(fr + i, vaddq_f32(vmaxq_f32(a, b), vmlaq_f32(c, a, b)));
    }
    report("vmax-vmla.f32", fr, sizeof fr);
    for (int i = 0; i < N; i += 4) {
        float32x4_t a = vld1q_f32(fa + i);
        vst1q_s32(ir + i, vcvtq_s32_f32(vmulq_f32(vrecpeq_f32(a), vrsqrtsq_f32(a, a))));
    }
    report("vrecpe-vrsqrts", ir, sizeof ir);
#if defined(__ARM_FP16_FORMAT_IEEE) && (__ARM_NEON_FP & 2)
    for (int i = 0; i < N; i += 4) {
        float32x4_t a = vld1q_f32(fa + i), b = vld1q_f32(fb + i);
        vst1q_f32(fr + i, vaddq_f32(vcvt_f32_f16(vcvt_f16_f32(a)), vcvt_f32_f16(vcvt_f16_f32(b))));
    }
    report("vcvt-half.f32", fr, sizeof fr);
#endif
#ifdef __ARM_FEATURE_FMA
    for (int i = 0; i < N; i += 4) {
        float32x4_t a = vld1q_f32(fa + i), b = vld1q_f32(fb + i), c = vld1q_f32(fc + i);
        /* The inner call gives c + a * b and the outer one subtracts b * c, each with a single
           rounding. */
        vst1q_f32(fr + i, vfmsq_f32(vfmaq_f32(c, a, b), b, c));
    }
    report("vfma-vfms.f32", fr, sizeof fr);
#endif
#if defined(__ARM_FEATURE_NUMERIC_MAXMIN) && __ARM_ARCH >= 8
    for (int i = 0; i < N; i += 4) {
        float32x4_t a = vld1q_f32(fa + i), b = vld1q_f32(fb + i);
        /* These forms return the number when the other operand is a quiet NaN, where vmaxq_f32
           returns a NaN. */
        vst1q_f32(fr + i, vsubq_f32(vmaxnmq_f32(a, b), vminnmq_f32(b, a)));
    }
    report("vmaxnm-vminnm.f32", fr, sizeof fr);
    for (int i = 0; i < N; i += 4) {
        float32x4_t a = vld1q_f32(fa + i), b = vld1q_f32(fb + i);
        float32x4_t r = vaddq_f32(vaddq_f32(vrndnq_f32(a), vrndq_f32(b)), vaddq_f32(vrndaq_f32(a), vrndmq_f32(b)));
        vst1q_f32(fr + i, vaddq_f32(r, vaddq_f32(vrndpq_f32(a), vrndxq_f32(b))));
    }
    report("vrint.f32", fr, sizeof fr);
    for (int i = 0; i < N; i += 4) {
        float32x4_t a = vld1q_f32(fa + i), b = vld1q_f32(fb + i);
        int32x4_t x, y, z, w; /* the compiler offers no intrinsics for these here */
        __asm__("vcvta.s32.f32 %q0, %q1" : "=w"(x) : "w"(a));
        __asm__("vcvtn.u32.f32 %q0, %q1" : "=w"(y) : "w"(b));
        __asm__("vcvtp.s32.f32 %q0, %q1" : "=w"(z) : "w"(b));
        __asm__("vcvtm.u32.f32 %q0, %q1" : "=w"(w) : "w"(a));
        vst1q_s32(ir + i, veorq_s32(vaddq_s32(x, y), vaddq_s32(z, w)));
    }
    report("vcvta-n-p-m", ir, sizeof ir);
#endif
#ifdef __ARM_FEATURE_QRDMX
    for (int i = 0; i < N; i += 8) {
        int16x8_t a = vld1q_s16(ha + i), b = vld1q_s16(hb + i);
        /* The second step takes away the product the first one added, so lanes differ from ha only
           through rounding and saturation. */
        vst1q_s16(hr + i, vqrdmlshq_s16(vqrdmlahq_s16(a, b, a), a, b));
    }
    report("vqrdmlah-vqrdmlsh", hr, sizeof hr);
#endif
}
#endif

/* With the argument "short": the default mode and all modes at once only. */
int main(int argc, char **argv) {
    /* Conversions in here can raise flags, so it runs before the first FPSCR write, which clears
       them. */
    fill();
    /* Bit 24 flushes subnormals to zero, bit 25 selects the default NaN, and bits 22 and 23 hold
       the rounding mode. The first two entries must remain the default and the combination,
       because "short" takes just those. */
    static const uint32_t modes[] = {0u, (1u << 24) | (1u << 25) | (3u << 22), 1u << 22, 2u << 22, 3u << 22, 1u << 24, 1u << 25};
    const unsigned count = argc > 1 && strcmp(argv[1], "short") == 0 ? 2u : sizeof modes / sizeof modes[0];
    for (unsigned m = 0; m < count; m++) {
        mode_now = modes[m];
        set_fpscr(mode_now);
        scalar_kernels();
        integer_loops();
#ifdef __ARM_NEON
        neon_intrinsics();
#endif
    }
    /* The fast-math loops run once in the default mode; resetting mode_now keeps the reported mode
       and the restored FPSCR in step. */
    mode_now = 0;
    set_fpscr(0);
    float_loops();
    printf("guest vector kernels done\n");
    return 0;
}
