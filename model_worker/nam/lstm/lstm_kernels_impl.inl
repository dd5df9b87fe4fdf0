// Body of one LSTM step table, included once per instruction set.
//
// `step` advances a cell by one sample for any shape: the gate product runs down the packed
// columns with eight vector accumulators; the gate activations use a vectorised exponential
// (about 2 ulp, against the C library's expf) for every full group of eight hidden units and
// the C library for the rest.
//
// `block` runs a whole block of samples through a cell of a fixed hidden size with the state
// held in registers: the gate accumulators start from the bias and input term, take one
// broadcast hidden value per column of the recurrent matrix, and all gates then go through one
// rational tanh (the sigmoid rows come pre-halved, see BlockArgs). The step is a chain: gate
// product, gate activations, cell, the cell's tanh, hidden state, next step's product; the
// code below is arranged to keep the multiply-add units fed up to the cell and that chain
// short after it.
#include <cmath>
#include <cstring>

#include "nam/lstm/lstm_kernels.hpp"

#if defined(__SSE__) || defined(__AVX__)
#include <immintrin.h>
#endif

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

// Loops over register blocks are unrolled so that the blocks stay in registers. A target
// without vector registers (32-bit ARM with VFP only) holds each 8-lane value in eight
// scalar registers and could not keep them: there unrolling only multiplies the code.
#define NAM_LSTM_PRAGMA(x) _Pragma(#x)
#if !defined(__SSE2__) && !defined(__ARM_NEON) && !defined(__AVX__)
#define NAM_LSTM_UNROLL(n) NAM_LSTM_PRAGMA(GCC unroll 1)
#else
#define NAM_LSTM_UNROLL(n) NAM_LSTM_PRAGMA(GCC unroll n)
#endif

namespace {

using nam::lstm::kRowBlock;
using nam::lstm::StepArgs;

typedef float v8 __attribute__((vector_size(32)));
typedef int vi8 __attribute__((vector_size(32)));
typedef float v4 __attribute__((vector_size(16)));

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


// ---- Block kernel ----------------------------------------------------------------------

inline v8 vmin(v8 a, v8 b) {
#if defined(__AVX__)
  return (v8)_mm256_min_ps((__m256)a, (__m256)b);
#elif defined(__SSE__)
  v4 a0, a1, b0, b1;
  std::memcpy(&a0, &a, 16), std::memcpy(&a1, reinterpret_cast<const char*>(&a) + 16, 16);
  std::memcpy(&b0, &b, 16), std::memcpy(&b1, reinterpret_cast<const char*>(&b) + 16, 16);
  const v4 r0 = (v4)_mm_min_ps((__m128)a0, (__m128)b0), r1 = (v4)_mm_min_ps((__m128)a1, (__m128)b1);
  v8 r;
  std::memcpy(&r, &r0, 16), std::memcpy(reinterpret_cast<char*>(&r) + 16, &r1, 16);
  return r;
#else
  return a < b ? a : b;
#endif
}
inline v8 vmax(v8 a, v8 b) {
#if defined(__AVX__)
  return (v8)_mm256_max_ps((__m256)a, (__m256)b);
#elif defined(__SSE__)
  v4 a0, a1, b0, b1;
  std::memcpy(&a0, &a, 16), std::memcpy(&a1, reinterpret_cast<const char*>(&a) + 16, 16);
  std::memcpy(&b0, &b, 16), std::memcpy(&b1, reinterpret_cast<const char*>(&b) + 16, 16);
  const v4 r0 = (v4)_mm_max_ps((__m128)a0, (__m128)b0), r1 = (v4)_mm_max_ps((__m128)a1, (__m128)b1);
  v8 r;
  std::memcpy(&r, &r0, 16), std::memcpy(reinterpret_cast<char*>(&r) + 16, &r1, 16);
  return r;
#else
  return a > b ? a : b;
#endif
}

// tanh x as x P(x^2) / Q(x^2) with P and Q of degree 3, a near-minimax fit on [0, 7.5] (error
// below 1.6e-6, and tanh 7.5 is within 6.2e-7 of 1), x clamped to [-7.5, 7.5]; kHalf gives
// 0.5 + 0.5 tanh x for the sigmoid gates (numerator halved, which is exact). Every step runs
// two of these in series (the gates, then the cell's tanh), so each degree of Q is a
// multiply-add's latency on the recurrence: a Q of degree 4 (error 2.5e-7) measured 3-5 %
// slower, with a step output at most 1.1e-7 of the peak from the double reference where this
// one gives 8.3e-7.
//
// The gate activations of a step all start together when the gate product ends, so their
// cost is in multiply-add issue slots: Horner's rule and a true division (the divider is a
// unit of its own). The cell's tanh then stands alone on the step's critical path: kQuick
// evaluates it in Estrin form and divides by a reciprocal estimate with one Newton step,
// which is shorter in latency though longer in operations, and folds the output gate into
// the numerator.
template <bool kHalf, bool kQuick = false>
inline v8 vtanh_rational(v8 x, v8 times = splat(1.0f)) {
  constexpr float s = kHalf ? 0.5f : 1.0f;
  constexpr float p0 = s * 0.9999929347159991f, p1 = s * 0.12235935795885626f, p2 = s * 0.0022187482911443256f,
                  p3 = s * 3.663044941716757e-06f;
  constexpr float q1 = 0.4556693464789287f, q2 = 0.020798031464860728f, q3 = 0.00013610652095854596f;
  const v8 y = vmin(x * x, splat(56.25f));
  const v8 xc = vmax(vmin(x, splat(7.5f)), splat(-7.5f));
  v8 p, q;
  if constexpr (kQuick) {
    const v8 y2 = y * y;
    p = (splat(p1) * y + splat(p0)) + (splat(p3) * y + splat(p2)) * y2;
    q = (splat(q1) * y + splat(1.0f)) + (splat(q3) * y + splat(q2)) * y2;
  } else {
    p = (((splat(p3) * y + splat(p2)) * y) + splat(p1)) * y + splat(p0);
    q = (((splat(q3) * y + splat(q2)) * y) + splat(q1)) * y + splat(1.0f);
  }
  v8 r;
  if constexpr (kQuick) {
    const v8 num = (times * xc) * p;
#if defined(__AVX__)
    const v8 rq = (v8)_mm256_rcp_ps((__m256)q);
    r = (num * rq) * (splat(2.0f) - q * rq);
#else
    r = num / q;
#endif
  } else {
    r = (xc * p) / q;
  }
  return kHalf ? r + splat(0.5f) : r;
}

inline float hsum(v8 v) { return ((v[0] + v[4]) + (v[1] + v[5])) + ((v[2] + v[6]) + (v[3] + v[7])); }

// Gate pre-activations z (4H rows in gate order) = bias + W_x x + W_h h.
//
// With 256-bit registers every row of the step fits in registers at once. With few columns
// the chains of dependent multiply-adds, not the multiply-add rate, then bound the product:
// the input, forget and cell-candidate rows (on the critical path to the cell state) sum even
// and odd columns apart. The output gate, needed only at the end of the step, keeps one chain.
template <int H>
__attribute__((always_inline)) inline void gate_product_wide(const nam::lstm::BlockArgs& a, const float* x,
                                                             const float* h, v8* z) {
  constexpr int R = 4 * H, G = H / 8;
  constexpr bool kSplit = H <= 16;
  v8 even[3 * G], odd[kSplit ? 3 * G : 1], out[G];
NAM_LSTM_UNROLL(16)
  for (int r = 0; r < 3 * G; ++r) even[r] = load8(a.bias + 8 * r);
  if constexpr (kSplit) {
NAM_LSTM_UNROLL(16)
    for (int r = 0; r < 3 * G; ++r) odd[r] = splat(0.0f);
  }
NAM_LSTM_UNROLL(4)
  for (int r = 0; r < G; ++r) out[r] = load8(a.bias + 8 * (3 * G + r));
  for (int i = 0; i < a.input_size; ++i) {
    const v8 xi = splat(x[i]);
    const float* w = a.wx + i * R;
NAM_LSTM_UNROLL(16)
    for (int r = 0; r < 3 * G; ++r) (kSplit ? odd[r] : even[r]) += load8(w + 8 * r) * xi;
NAM_LSTM_UNROLL(4)
    for (int r = 0; r < G; ++r) out[r] += load8(w + 8 * (3 * G + r)) * xi;
  }
NAM_LSTM_UNROLL(32)
  for (int j = 0; j < H; j += 2) {
    const v8 h0 = splat(h[j]), h1 = splat(h[j + 1]);
    const float* w0 = a.wh + j * R;
    const float* w1 = w0 + R;
NAM_LSTM_UNROLL(16)
    for (int r = 0; r < 3 * G; ++r) {
      even[r] += load8(w0 + 8 * r) * h0;
      (kSplit ? odd[r] : even[r]) += load8(w1 + 8 * r) * h1;
    }
NAM_LSTM_UNROLL(4)
    for (int r = 0; r < G; ++r) out[r] = (out[r] + load8(w0 + 8 * (3 * G + r)) * h0) + load8(w1 + 8 * (3 * G + r)) * h1;
  }
NAM_LSTM_UNROLL(16)
  for (int r = 0; r < 3 * G; ++r) z[r] = kSplit ? even[r] + odd[r] : even[r];
NAM_LSTM_UNROLL(4)
  for (int r = 0; r < G; ++r) z[3 * G + r] = out[r];
}

// With 128-bit registers (each v8 takes two) the rows go in passes of 32, each pass summing all
// columns into registers of its own.
template <int H>
__attribute__((always_inline)) inline void gate_product_narrow(const nam::lstm::BlockArgs& a, const float* x,
                                                               const float* h, v8* z) {
  constexpr int R = 4 * H, NV = R / 8, kPass = 4;
NAM_LSTM_UNROLL(4)
  for (int r0 = 0; r0 < NV; r0 += kPass) {
    v8 acc[kPass];
NAM_LSTM_UNROLL(4)
    for (int k = 0; k < kPass; ++k) acc[k] = load8(a.bias + 8 * (r0 + k));
    for (int i = 0; i < a.input_size; ++i) {
      const v8 xi = splat(x[i]);
      const float* w = a.wx + i * R + 8 * r0;
NAM_LSTM_UNROLL(4)
      for (int k = 0; k < kPass; ++k) acc[k] += load8(w + 8 * k) * xi;
    }
NAM_LSTM_UNROLL(32)
    for (int j = 0; j < H; ++j) {
      const v8 hj = splat(h[j]);
      const float* w = a.wh + j * R + 8 * r0;
NAM_LSTM_UNROLL(4)
      for (int k = 0; k < kPass; ++k) acc[k] += load8(w + 8 * k) * hj;
    }
NAM_LSTM_UNROLL(4)
    for (int k = 0; k < kPass; ++k) z[r0 + k] = acc[k];
  }
}

template <int H>
void block_fixed(const nam::lstm::BlockArgs& a) {
  constexpr int G = H / 8;  // vectors per gate
  alignas(64) float h[H];
  std::memcpy(h, a.hidden, sizeof h);
  v8 c[G];
  for (int g = 0; g < G; ++g) c[g] = load8(a.cell + 8 * g);
  const float* x = a.x;
  float* hs = a.hseq;
  for (int t = 0; t < a.frames; ++t, x += a.x_stride, hs += H) {
    v8 z[4 * G];
#if defined(__AVX__) || !(defined(__SSE__) || defined(_M_X64))
    gate_product_wide<H>(a, x, h, z);
#else
    // Up to 16 hidden units the passes keep clear of spills; at 24 the single pass measured
    // faster.
    if constexpr (H <= 16) {
      gate_product_narrow<H>(a, x, h, z);
    } else {
      gate_product_wide<H>(a, x, h, z);
    }
#endif
    // Input, forget and candidate activations and the cell first; then the hidden state, the
    // output gate times the cell's tanh.
NAM_LSTM_UNROLL(4)
    for (int g = 0; g < G; ++g) {
      const v8 si = vtanh_rational<true>(z[g]);
      const v8 sf = vtanh_rational<true>(z[G + g]);
      const v8 tg = vtanh_rational<false>(z[2 * G + g]);
      c[g] = si * tg + sf * c[g];
    }
NAM_LSTM_UNROLL(4)
    for (int g = 0; g < G; ++g) {
      const v8 hv = vtanh_rational<false, true>(c[g], vtanh_rational<true>(z[3 * G + g]));
      store8(h + 8 * g, hv);
      store8(hs + 8 * g, hv);
    }
    for (int o = 0; o < a.head_rows; ++o) {
      const float* w = a.head_w + o * H;
      v8 d = load8(h) * load8(w);
NAM_LSTM_UNROLL(4)
      for (int g = 1; g < G; ++g) d += load8(h + 8 * g) * load8(w + 8 * g);
      a.head_out[o][a.head_offset + t] = hsum(d) + a.head_b[o];
    }
  }
  std::memcpy(a.hidden, h, sizeof h);
  for (int g = 0; g < G; ++g) store8(a.cell + 8 * g, c[g]);
}

void block(const nam::lstm::BlockArgs& a) {
  switch (a.hidden_size) {
    case 8: block_fixed<8>(a); break;
    case 16: block_fixed<16>(a); break;
    case 24: block_fixed<24>(a); break;
    default: break;  // callers check block_supported first
  }
}

}  // namespace

namespace nam::lstm {
extern const StepKernels NAM_LSTM_TABLE_SYMBOL;
const StepKernels NAM_LSTM_TABLE_SYMBOL = {NAM_LSTM_TABLE_NAME, &step, &block};
}  // namespace nam::lstm
