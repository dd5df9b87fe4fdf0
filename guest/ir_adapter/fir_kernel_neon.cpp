// 4-lane kernel for armhf (built with -mfpu=neon). GCC does not map generic float vectors
// onto NEON, whose arithmetic flushes subnormals, so the x86-64 file would fall back to
// scalar VFP code here. Same summation order as the reference.
//
// The tap loops are written out in NEON assembly: GCC gives every load its own address
// register and an ADD to compute it, where one VLD1 of two Q registers with write-back
// moves 32 bytes and steps the pointer. Each accumulator still gets VMUL then VADD (never
// the fused VFMA), so the sums equal the reference's bit for bit.
#include <arm_neon.h>

#include "fir_kernel.hpp"

namespace orvex::ir {
namespace {

inline float reduce(float32x4_t a0, float32x4_t a1, float32x4_t a2, float32x4_t a3) {
    const float32x4_t s = vaddq_f32(vaddq_f32(a0, a1), vaddq_f32(a2, a3));
    return (vgetq_lane_f32(s, 0) + vgetq_lane_f32(s, 2)) + (vgetq_lane_f32(s, 1) + vgetq_lane_f32(s, 3));
}

}  // namespace

void firDotPairVector(const float* history, const float* impulse, int paddedTaps, float out[2]) {
    float32x4_t a0 = vdupq_n_f32(0.0f), a1 = a0, a2 = a0, a3 = a0;
    float32x4_t b0 = a0, b1 = a0, b2 = a0, b3 = a0;
    if (paddedTaps > 0) {
        const float* h = history;
        const float* g = history + 1;
        // q8-q11: impulse taps k..k+15; q12-q15: history from h, then from g (= h + 1).
        asm volatile(
            "1:\n\t"
            "vld1.32 {d16-d19}, [%[p]]!\n\t"
            "vld1.32 {d20-d23}, [%[p]]!\n\t"
            "vld1.32 {d24-d27}, [%[h]]!\n\t"
            "vld1.32 {d28-d31}, [%[h]]!\n\t"
            "vmul.f32 q12, q12, q8\n\t"
            "vmul.f32 q13, q13, q9\n\t"
            "vmul.f32 q14, q14, q10\n\t"
            "vmul.f32 q15, q15, q11\n\t"
            "vadd.f32 %q[a0], %q[a0], q12\n\t"
            "vadd.f32 %q[a1], %q[a1], q13\n\t"
            "vadd.f32 %q[a2], %q[a2], q14\n\t"
            "vadd.f32 %q[a3], %q[a3], q15\n\t"
            "vld1.32 {d24-d27}, [%[g]]!\n\t"
            "vld1.32 {d28-d31}, [%[g]]!\n\t"
            "vmul.f32 q12, q12, q8\n\t"
            "vmul.f32 q13, q13, q9\n\t"
            "vmul.f32 q14, q14, q10\n\t"
            "vmul.f32 q15, q15, q11\n\t"
            "vadd.f32 %q[b0], %q[b0], q12\n\t"
            "vadd.f32 %q[b1], %q[b1], q13\n\t"
            "vadd.f32 %q[b2], %q[b2], q14\n\t"
            "vadd.f32 %q[b3], %q[b3], q15\n\t"
            "subs %[n], %[n], #16\n\t"
            "bgt 1b"
            : [a0] "+w"(a0), [a1] "+w"(a1), [a2] "+w"(a2), [a3] "+w"(a3), [b0] "+w"(b0), [b1] "+w"(b1),
              [b2] "+w"(b2), [b3] "+w"(b3), [p] "+r"(impulse), [h] "+r"(h), [g] "+r"(g), [n] "+r"(paddedTaps)
            :
            : "cc", "memory", "d16", "d17", "d18", "d19", "d20", "d21", "d22", "d23", "d24", "d25", "d26", "d27",
              "d28", "d29", "d30", "d31");
    }
    out[0] = reduce(a0, a1, a2, a3);
    out[1] = reduce(b0, b1, b2, b3);
}

float firDotVector(const float* history, const float* impulse, int paddedTaps) {
    float32x4_t a0 = vdupq_n_f32(0.0f), a1 = a0, a2 = a0, a3 = a0;
    if (paddedTaps > 0) {
        asm volatile(
            "1:\n\t"
            "vld1.32 {d16-d19}, [%[p]]!\n\t"
            "vld1.32 {d20-d23}, [%[p]]!\n\t"
            "vld1.32 {d24-d27}, [%[h]]!\n\t"
            "vld1.32 {d28-d31}, [%[h]]!\n\t"
            "vmul.f32 q12, q12, q8\n\t"
            "vmul.f32 q13, q13, q9\n\t"
            "vmul.f32 q14, q14, q10\n\t"
            "vmul.f32 q15, q15, q11\n\t"
            "vadd.f32 %q[a0], %q[a0], q12\n\t"
            "vadd.f32 %q[a1], %q[a1], q13\n\t"
            "vadd.f32 %q[a2], %q[a2], q14\n\t"
            "vadd.f32 %q[a3], %q[a3], q15\n\t"
            "subs %[n], %[n], #16\n\t"
            "bgt 1b"
            : [a0] "+w"(a0), [a1] "+w"(a1), [a2] "+w"(a2), [a3] "+w"(a3), [p] "+r"(impulse), [h] "+r"(history),
              [n] "+r"(paddedTaps)
            :
            : "cc", "memory", "d16", "d17", "d18", "d19", "d20", "d21", "d22", "d23", "d24", "d25", "d26", "d27",
              "d28", "d29", "d30", "d31");
    }
    return reduce(a0, a1, a2, a3);
}

}  // namespace orvex::ir
