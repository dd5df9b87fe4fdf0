// 4-lane kernel written with the compiler's generic vectors: SSE on x86-64
// (armhf uses the NEON sibling, fir_kernel_neon.cpp).
#include <cstring>

#include "fir_kernel.hpp"

namespace orvex::ir {
namespace {

typedef float v4f __attribute__((vector_size(16)));

// Goes through memcpy because the history pointer moves one float at a time and is rarely on a
// 16-byte boundary, which dereferencing a v4f pointer would assume.
inline v4f load(const float* p) {
    v4f v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// The brackets fix the rounding order; regrouping them could change the last bits of the result.
inline float reduce(v4f a0, v4f a1, v4f a2, v4f a3) {
    const v4f s = (a0 + a1) + (a2 + a3);
    return (s[0] + s[2]) + (s[1] + s[3]);
}

}  // namespace

void firDotPairVector(const float* history, const float* impulse, int paddedTaps, float out[2]) {
    v4f a0 = {}, a1 = {}, a2 = {}, a3 = {};
    v4f b0 = {}, b1 = {}, b2 = {}, b3 = {};
    for (int k = 0; k < paddedTaps; k += 16) {
        const v4f i0 = load(impulse + k), i1 = load(impulse + k + 4);
        const v4f i2 = load(impulse + k + 8), i3 = load(impulse + k + 12);
        // The b sums read one float later than the a sums, so the last group touches
        // history[paddedTaps], one element more than firDotVector needs. With 16 taps, out[1]
        // covers history[1] to history[16].
        const float* h = history + k;
        a0 = a0 + load(h) * i0;
        b0 = b0 + load(h + 1) * i0;
        a1 = a1 + load(h + 4) * i1;
        b1 = b1 + load(h + 5) * i1;
        a2 = a2 + load(h + 8) * i2;
        b2 = b2 + load(h + 9) * i2;
        a3 = a3 + load(h + 12) * i3;
        b3 = b3 + load(h + 13) * i3;
    }
    out[0] = reduce(a0, a1, a2, a3);
    out[1] = reduce(b0, b1, b2, b3);
}

float firDotVector(const float* history, const float* impulse, int paddedTaps) {
    v4f a0 = {}, a1 = {}, a2 = {}, a3 = {};
    for (int k = 0; k < paddedTaps; k += 16) {
        const float* h = history + k;
        a0 = a0 + load(h) * load(impulse + k);
        a1 = a1 + load(h + 4) * load(impulse + k + 4);
        a2 = a2 + load(h + 8) * load(impulse + k + 8);
        a3 = a3 + load(h + 12) * load(impulse + k + 12);
    }
    return reduce(a0, a1, a2, a3);
}

}  // namespace orvex::ir
