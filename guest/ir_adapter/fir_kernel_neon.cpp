// 4-lane kernel for armhf with NEON intrinsics (built with -mfpu=neon). GCC does not map
// generic float vectors onto NEON, whose arithmetic flushes subnormals, so the x86-64 file
// would fall back to scalar VFP code here. Same summation order as the reference.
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
    for (int k = 0; k < paddedTaps; k += 16) {
        const float32x4_t i0 = vld1q_f32(impulse + k), i1 = vld1q_f32(impulse + k + 4);
        const float32x4_t i2 = vld1q_f32(impulse + k + 8), i3 = vld1q_f32(impulse + k + 12);
        const float* h = history + k;
        a0 = vaddq_f32(a0, vmulq_f32(vld1q_f32(h), i0));
        b0 = vaddq_f32(b0, vmulq_f32(vld1q_f32(h + 1), i0));
        a1 = vaddq_f32(a1, vmulq_f32(vld1q_f32(h + 4), i1));
        b1 = vaddq_f32(b1, vmulq_f32(vld1q_f32(h + 5), i1));
        a2 = vaddq_f32(a2, vmulq_f32(vld1q_f32(h + 8), i2));
        b2 = vaddq_f32(b2, vmulq_f32(vld1q_f32(h + 9), i2));
        a3 = vaddq_f32(a3, vmulq_f32(vld1q_f32(h + 12), i3));
        b3 = vaddq_f32(b3, vmulq_f32(vld1q_f32(h + 13), i3));
    }
    out[0] = reduce(a0, a1, a2, a3);
    out[1] = reduce(b0, b1, b2, b3);
}

float firDotVector(const float* history, const float* impulse, int paddedTaps) {
    float32x4_t a0 = vdupq_n_f32(0.0f), a1 = a0, a2 = a0, a3 = a0;
    for (int k = 0; k < paddedTaps; k += 16) {
        const float* h = history + k;
        a0 = vaddq_f32(a0, vmulq_f32(vld1q_f32(h), vld1q_f32(impulse + k)));
        a1 = vaddq_f32(a1, vmulq_f32(vld1q_f32(h + 4), vld1q_f32(impulse + k + 4)));
        a2 = vaddq_f32(a2, vmulq_f32(vld1q_f32(h + 8), vld1q_f32(impulse + k + 8)));
        a3 = vaddq_f32(a3, vmulq_f32(vld1q_f32(h + 12), vld1q_f32(impulse + k + 12)));
    }
    return reduce(a0, a1, a2, a3);
}

}  // namespace orvex::ir
