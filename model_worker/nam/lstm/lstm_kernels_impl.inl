// Body of one LSTM step table, included once per instruction set. The gate product runs down
// the packed columns with eight vector accumulators; the gate activations use a vectorised
// exponential (about 2 ulp, against the C library's expf) for every full group of eight
// hidden units and the C library for the rest.
#include <cmath>
#include <cstring>

#include "nam/lstm/lstm_kernels.hpp"

#if defined(__AVX2__) && defined(__FMA__)
#include <immintrin.h>
#endif

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

namespace {

using nam::lstm::kRowBlock;
using nam::lstm::StepArgs;

typedef float v8 __attribute__((vector_size(32)));
typedef int vi8 __attribute__((vector_size(32)));

inline v8 load8(const float* p) {
  v8 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void store8(float* p, v8 v) { std::memcpy(p, &v, sizeof v); }
inline v8 splat(float x) { return v8{x, x, x, x, x, x, x, x}; }
inline v8 vclamp(v8 x, float lo, float hi) {
  const vi8 below = x < splat(lo), above = x > splat(hi);
  x = (v8)((below & (vi8)splat(lo)) | (~below & (vi8)x));
  return (v8)((above & (vi8)splat(hi)) | (~above & (vi8)x));
}

// e^x: x = n ln2 + r with |r| <= ln2 / 2, e^r by a degree-6 polynomial, 2^n into the exponent.
inline v8 vexp(v8 x) {
  x = vclamp(x, -87.0f, 88.0f);
  v8 n = x * splat(1.44269504088896341f);
  // Round to nearest by the 1.5 * 2^23 trick (|n| < 2^22 here).
  const v8 magic = splat(12582912.0f);
  n = (n + magic) - magic;
  v8 r = x - n * splat(0.693359375f);
  r = r - n * splat(-2.12194440e-4f);
  v8 p = splat(1.9875691500e-4f);
  p = p * r + splat(1.3981999507e-3f);
  p = p * r + splat(8.3334519073e-3f);
  p = p * r + splat(4.1665795894e-2f);
  p = p * r + splat(1.6666665459e-1f);
  p = p * r + splat(5.0000001201e-1f);
  p = p * r * r + r + splat(1.0f);
  const vi8 e = __builtin_convertvector(n + splat(127.0f), vi8) << 23;
  return p * (v8)e;
}
// 1 / q; with AVX, a reciprocal estimate refined by one Newton step (about 1 ulp more error
// than a division, and off the division unit that the recurrence would wait for).
inline v8 vrecip(v8 q) {
#if defined(__AVX2__) && defined(__FMA__)
  const v8 r = (v8)_mm256_rcp_ps((__m256)q);
  return r * (splat(2.0f) - q * r);
#else
  return splat(1.0f) / q;
#endif
}
inline v8 vsigmoid(v8 z) { return vrecip(splat(1.0f) + vexp(-z)); }
inline v8 vtanh(v8 x) {
  // tanh x = 1 - 2 / (e^(2x) + 1); clamped so that e^(2x) stays finite.
  x = vclamp(x, -9.0f, 9.0f);
  return splat(1.0f) - splat(2.0f) * vrecip(vexp(x + x) + splat(1.0f));
}

void step(const StepArgs& a) {
  const int I = a.input_size, H = a.hidden_size, cols = I + H;
  for (int r0 = 0; r0 < a.rows; r0 += kRowBlock) {
    v8 acc[kRowBlock / 8];
    for (int k = 0; k < kRowBlock / 8; ++k) acc[k] = load8(a.bias + r0 + 8 * k);
    const float* w = a.w + r0;
    for (int j = 0; j < cols; ++j, w += a.rows) {
      const v8 x = splat(a.xh[j]);
      for (int k = 0; k < kRowBlock / 8; ++k) acc[k] += load8(w + 8 * k) * x;
    }
    for (int k = 0; k < kRowBlock / 8; ++k) store8(a.gates + r0 + 8 * k, acc[k]);
  }
  const float* g = a.gates;
  float* c = a.cell;
  float* h = a.xh + I;
  int k = 0;
  for (; k + 8 <= H; k += 8) {
    const v8 cv = vtanh(load8(g + 2 * H + k)) * vsigmoid(load8(g + k)) + load8(c + k) * vsigmoid(load8(g + H + k));
    store8(c + k, cv);
    store8(h + k, vtanh(cv) * vsigmoid(load8(g + 3 * H + k)));
  }
  for (int q = k; q < H; ++q) c[q] = tanhf(g[2 * H + q]) / (1.0f + expf(-g[q])) + c[q] / (1.0f + expf(-g[H + q]));
  for (int q = k; q < H; ++q) h[q] = tanhf(c[q]) / (1.0f + expf(-g[3 * H + q]));
}

}  // namespace

namespace nam::lstm {
extern const StepKernels NAM_LSTM_TABLE_SYMBOL;
const StepKernels NAM_LSTM_TABLE_SYMBOL = {NAM_LSTM_TABLE_NAME, &step};
}  // namespace nam::lstm
