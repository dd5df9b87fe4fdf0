// Body of one LSTM step table, included once per instruction set.
//
// `step` advances a cell by one sample for any shape: the gate product runs down the packed
// columns with eight vector accumulators; the gate activations take every full group of eight
// hidden units as vectors and the C library's tanhf and expf for the rest.
//
// `block` runs a whole block of samples through a cell of a fixed hidden size with the state
// held in registers: the gate accumulators start from the bias and input term and take one
// broadcast hidden value per column of the recurrent matrix. The step is a chain: gate
// product, gate activations, cell, the cell's tanh, hidden state, next step's product; the
// code below is arranged to keep the multiply-add units fed up to the cell and that chain
// short after it.
//
// Both use the cell of the model's normal mode: cell = tanh(g) / (1 + e^(-i)) + cell /
// (1 + e^(-f)) and hidden = tanh(cell) / (1 + e^(-o)), with the single-precision tanh and
// exponential of vector_math.hpp (each within one unit in the last place of the correctly
// rounded value) and true divisions.
#include <cmath>
#include <cstring>

#include "nam/kernels/vector_math.hpp"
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

inline v8 load8(const float* p) {
  v8 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void store8(float* p, v8 v) { std::memcpy(p, &v, sizeof v); }
inline v8 splat(float x) { return v8{x, x, x, x, x, x, x, x}; }
namespace vmath = nam::vmath;
// v times the logistic function of z, formed as v / (1 + e^(-z)).
inline v8 gated(v8 v, v8 z) { return v / (vmath::exp(-z) + 1.0f); }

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
    const v8 cv = gated(vmath::tanh_short_chain(load8(g + 2 * H + k)), load8(g + k)) + gated(load8(c + k), load8(g + H + k));
    store8(c + k, cv);
    store8(h + k, gated(vmath::tanh_short_chain(cv), load8(g + 3 * H + k)));
  }
  for (int q = k; q < H; ++q) c[q] = tanhf(g[2 * H + q]) / (1.0f + expf(-g[q])) + c[q] / (1.0f + expf(-g[H + q]));
  for (int q = k; q < H; ++q) h[q] = tanhf(c[q]) / (1.0f + expf(-g[3 * H + q]));
}


// ---- Block kernel ----------------------------------------------------------------------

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
    for (int g = 0; g < G; ++g) c[g] = gated(vmath::tanh_short_chain(z[2 * G + g]), z[g]) + gated(c[g], z[G + g]);
NAM_LSTM_UNROLL(4)
    for (int g = 0; g < G; ++g) {
      const v8 hv = gated(vmath::tanh_short_chain(c[g]), z[3 * G + g]);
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
