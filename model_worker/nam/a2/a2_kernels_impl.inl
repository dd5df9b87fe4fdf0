// Body of one A2 kernel table, included once per instruction set (the including file names
// the table). Frames run along the vector lanes: one `v8` holds eight consecutive samples of
// one channel, so every tap and input channel feeds all output channels with broadcast
// weights and no horizontal sums.
#include <algorithm>
#include <cmath>
#include <cstring>
#if defined(__AVX__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "nam/a2/a2_kernels.hpp"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

namespace {

using nam::wavenet::a2_fast::BlockView;
using nam::wavenet::a2_fast::kHeadTaps;
using nam::wavenet::a2_fast::kLayers;
using nam::wavenet::a2_fast::kStep;
using nam::wavenet::a2_fast::LayerView;

// Vectors of the target's own width: 8 lanes with AVX, 4 on the baseline (SSE2, NEON), where an
// 8-lane value is two registers and the compiler kept tiles of such values on the stack.
// A tile of 3 channels takes 3 vectors of frames: 9 independent sums cover the multiply-add
// latency (at 2 vectors, 6 sums, each waited on its own chain), and with the kernel fixed the 9
// sums, 3 inputs and a weight fit the 16 registers (without FMA a product register too).
// Without vector registers (32-bit ARM with VFP only) nothing is unrolled.
#if defined(__AVX__) || defined(__SSE2__) || defined(__ARM_NEON)
#define A2_FIXED_KERNELS 1
#else
#define A2_FIXED_KERNELS 0
#endif
constexpr int kTile3 = 3;
#if !A2_FIXED_KERNELS
#define A2_UNROLL
#elif defined(__clang__)
#define A2_UNROLL _Pragma("unroll")
#else
#define A2_UNROLL _Pragma("GCC unroll 16")
#endif
// Tiles inlined into their frame loops, which then set up the tile's addresses once.
#if A2_FIXED_KERNELS
#define A2_TILE_INLINE __attribute__((always_inline)) inline
#else
#define A2_TILE_INLINE inline
#endif

// Frame vectors of a head tile.
#if A2_FIXED_KERNELS
constexpr int kHeadVectors = 4;
#else
constexpr int kHeadVectors = 1;
#endif

#if defined(__AVX__)
typedef float vec __attribute__((vector_size(32)));
typedef int vi __attribute__((vector_size(32)));
constexpr int kW = 8;
inline vec splat(float x) { return vec{x, x, x, x, x, x, x, x}; }
#else
typedef float vec __attribute__((vector_size(16)));
typedef int vi __attribute__((vector_size(16)));
constexpr int kW = 4;
inline vec splat(float x) { return vec{x, x, x, x}; }
#endif
static_assert(kStep % kW == 0, "a step is whole vectors");

inline vec loadv(const float* p) {
  vec v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void storev(float* p, vec v) { std::memcpy(p, &v, sizeof v); }
// Keeps a loaded value in a register: without it the compiler folds the load into each
// multiply-add that uses it, one load per use.
inline void keep(vec& v) {
#if defined(__SSE2__) || defined(__AVX__)
  asm("" : "+x"(v));
#elif defined(__ARM_NEON)
  asm("" : "+w"(v));
#else
  (void)v;
#endif
}
inline vec leaky(vec z) {
  const vec s = z * splat(0.01f);
  // The larger of z and 0.01 z is the same value in two operations instead of three.
#if defined(__AVX__)
  return (vec)_mm256_max_ps((__m256)z, (__m256)s);
#elif defined(__SSE2__)
  return (vec)_mm_max_ps((__m128)z, (__m128)s);
#else
  const vi negative = z < splat(0.0f);
  return (vec)((negative & (vi)s) | (~negative & (vi)z));
#endif
}

// TB vectors of kW frames from t0 of one layer, K its kernel when fixed (0: read from the
// view). With the kernel fixed every tap and input channel is unrolled, so the C x TB sums
// stay in registers from the bias to the activation.
template <int C, int TB, int K>
A2_TILE_INLINE void layer_tile(const BlockView& b, const LayerView& l, const LayerView* next, bool first, int t0) {
  const int kernel = K > 0 ? K : l.kernel;
  const float* x = b.input;
  vec acc[C][TB];
  // The 3-channel sums start at the bias and the input mixin; the 8-channel sums start at zero
  // and take the bias after the last tap, then the input mixin.
  for (int u = 0; u < TB; ++u) {
    const vec xv = loadv(x + t0 + kW * u);
    for (int o = 0; o < C; ++o) acc[o][u] = C == 8 ? splat(0.0f) : splat(l.conv_bias[o]) + splat(l.mixin[o]) * xv;
  }
  // The taps and input channels in loops, each input channel's vectors loaded once for the C
  // output rows and kept in registers: unrolled, the compiler hoisted the loads and weight
  // broadcasts of several steps together and kept the sums on the stack.
  const float* hk = l.history + l.position + t0 - static_cast<std::ptrdiff_t>(kernel - 1) * l.dilation;
  const float* w = l.conv;
#pragma GCC unroll 1
  for (int k = 0; k < kernel; ++k, hk += l.dilation) {
    const float* hi = hk;
#pragma GCC unroll 1
    for (int i = 0; i < C; ++i, hi += l.stride, w += C) {
      vec h[TB];
      A2_UNROLL for (int u = 0; u < TB; ++u) {
        h[u] = loadv(hi + kW * u);
        keep(h[u]);
      }
      A2_UNROLL for (int o = 0; o < C; ++o) {
        const vec wv = splat(w[o]);
        A2_UNROLL for (int u = 0; u < TB; ++u) acc[o][u] += wv * h[u];
      }
    }
  }
  if constexpr (C == 8) {
    for (int u = 0; u < TB; ++u) {
      const vec xv = loadv(x + t0 + kW * u);
      for (int o = 0; o < C; ++o) {
        const vec z = acc[o][u] + splat(l.conv_bias[o]);
        acc[o][u] = z + splat(l.mixin[o]) * xv;
      }
    }
  }
  for (int o = 0; o < C; ++o) {
    float* hp = b.head + o * b.head_stride + (kHeadTaps - 1) + t0;
    for (int u = 0; u < TB; ++u) {
      acc[o][u] = leaky(acc[o][u]);
      storev(hp + kW * u, first ? acc[o][u] : loadv(hp + kW * u) + acc[o][u]);
    }
  }
  if (next == nullptr) return;
  for (int o = 0; o < C; ++o) {
    for (int u = 0; u < TB; ++u) {
      vec r = loadv(l.history + o * l.stride + l.position + t0 + kW * u) + splat(l.b1x1[o]);
      for (int i = 0; i < C; ++i) r += splat(l.w1x1[i * C + o]) * acc[i][u];
      storev(next->history + o * next->stride + next->position + t0 + kW * u, r);
    }
  }
}

// One layer over all frames of the block, TB vectors of kW frames a tile so that each
// history load feeds C x TB multiply-adds, the frames left over in one tile of 2 vectors or 1.
template <int C, int TB, int K>
void layer_frames(const BlockView& b, const LayerView& l, const LayerView* next, bool first) {
  int t0 = 0;
  for (; t0 + kW * TB <= b.steps; t0 += kW * TB) layer_tile<C, TB, K>(b, l, next, first, t0);
  if constexpr (TB > 2) {
    if (t0 + 2 * kW <= b.steps) {
      layer_tile<C, 2, K>(b, l, next, first, t0);
      t0 += 2 * kW;
    }
  }
  for (; t0 < b.steps; t0 += kW) layer_tile<C, 1, K>(b, l, next, first, t0);
}

template <int C, int TB>
inline void layer(const BlockView& b, const LayerView& l, const LayerView* next, bool first) {
#if A2_FIXED_KERNELS
  // The kernels of the A2 shape.
  if (l.kernel == 6) {
    layer_frames<C, TB, 6>(b, l, next, first);
    return;
  }
  if (l.kernel == 15) {
    layer_frames<C, TB, 15>(b, l, next, first);
    return;
  }
#endif
  layer_frames<C, TB, 0>(b, l, next, first);
}

// The last sample of an odd block of the 3-channel model, in one fixed order of fused
// multiply-adds whatever the instruction set: for each output channel the bias, then per tap
// the three input channels, then the input mixin; the residual adds the 1x1 terms channel by
// channel. Writes the sample's head input and (but for the last layer) the next layer's input.
template <bool First, bool Last>
void compute_legacy_odd_sample(const BlockView& b, const LayerView& l, float (&head)[3], float (&residual)[3]) {
  constexpr int C = 3;
  const int t = b.frames - 1;
  float a[C];
  for (int o = 0; o < C; ++o) {
    float acc = l.conv_bias[o];
    for (int k = 0; k < l.kernel; ++k) {
      const float* h = l.history + l.position + t - static_cast<std::ptrdiff_t>(l.kernel - 1 - k) * l.dilation;
      const float* w = l.conv + static_cast<std::ptrdiff_t>(k) * C * C;
      acc = std::fma(h[2 * l.stride], w[2 * C + o], std::fma(h[l.stride], w[C + o], std::fma(h[0], w[o], acc)));
    }
    acc = std::fma(l.mixin[o], b.input[t], acc);
    a[o] = std::max(acc, 0.01f * acc);
    head[o] = First ? a[o] : b.head[o * b.head_stride + (kHeadTaps - 1) + t] + a[o];
  }
  if (Last) return;
  for (int o = 0; o < C; ++o) {
    float r = l.history[o * l.stride + l.position + t] + l.b1x1[o];
    for (int i = 0; i < C; ++i) r = std::fma(l.w1x1[i * C + o], a[i], r);
    residual[o] = r;
  }
}

// One layer of the 3-channel model over an odd block: its last sample is computed by the
// scalar routine first and replaces what the block path wrote for it.
template <int TB>
void odd_layer(const BlockView& b, int li) {
  const LayerView& l = b.layers[li];
  const LayerView* next = li + 1 < kLayers ? &b.layers[li + 1] : nullptr;
  float head[3], residual[3];
  if (li == 0) {
    compute_legacy_odd_sample<true, false>(b, l, head, residual);
  } else if (next == nullptr) {
    compute_legacy_odd_sample<false, true>(b, l, head, residual);
  } else {
    compute_legacy_odd_sample<false, false>(b, l, head, residual);
  }
  layer<3, TB>(b, l, next, li == 0);
  const int t = b.frames - 1;
  for (int o = 0; o < 3; ++o) {
    b.head[o * b.head_stride + (kHeadTaps - 1) + t] = head[o];
    if (next != nullptr) next->history[o * next->stride + next->position + t] = residual[o];
  }
}

// The 8-channel head: per frame vector four partial sums over the taps modulo 4 (the first
// starting at the bias), added as (third + fourth) + (second + first) before the scale.
void head8(const BlockView& b) {
  constexpr int C = 8;
  for (int t0 = 0; t0 < b.frames; t0 += kW) {
    vec acc[4] = {splat(b.head_bias), splat(0.0f), splat(0.0f), splat(0.0f)};
    for (int i = 0; i < C; ++i) {
      const float* hp = b.head + i * b.head_stride + t0;
      const float* w = b.head_weights + i * kHeadTaps;
      for (int k = 0; k < kHeadTaps; ++k) acc[k & 3] += splat(w[k]) * loadv(hp + k);
    }
    const vec sum = ((acc[2] + acc[3]) + (acc[1] + acc[0])) * splat(b.head_scale);
    const int left = b.frames - t0;
    if (left >= kW) {
      storev(b.output + t0, sum);
    } else {
      float tmp[kW];
      storev(tmp, sum);
      std::memcpy(b.output + t0, tmp, sizeof(float) * static_cast<std::size_t>(left));
    }
  }
}

template <int C, int TB>
void block(const BlockView& b) {
  // Rechannel into the first layer's input.
  const LayerView& l0 = b.layers[0];
  for (int o = 0; o < C; ++o) {
    const vec w = splat(b.rechannel[o]);
    float* dst = l0.history + o * l0.stride + l0.position;
    for (int t0 = 0; t0 < b.steps; t0 += kW) storev(dst + t0, w * loadv(b.input + t0));
  }
  for (int li = 0; li < kLayers; ++li) {
    if constexpr (C == 3) {
      if (b.frames % 2 != 0) {
        odd_layer<TB>(b, li);
        continue;
      }
    }
    layer<C, TB>(b, b.layers[li], li + 1 < kLayers ? &b.layers[li + 1] : nullptr, li == 0);
  }
  if constexpr (C == 8) {
    head8(b);
    return;
  }
  // Head rechannel: kernel 16 over the summed layer outputs, then the head scale; whole
  // tiles of kHeadVectors frame vectors (one sum of 16 C multiply-adds each: alone, a vector
  // waited on its own chain), the frames left over a vector at a time.
  int t0 = 0;
  for (; t0 + kW * kHeadVectors <= b.frames; t0 += kW * kHeadVectors) {
    vec acc[kHeadVectors];
    for (int u = 0; u < kHeadVectors; ++u) acc[u] = splat(b.head_bias);
    for (int i = 0; i < C; ++i) {
      const float* hp = b.head + i * b.head_stride + t0;
      const float* w = b.head_weights + i * kHeadTaps;
      for (int k = 0; k < kHeadTaps; ++k) {
        const vec wv = splat(w[k]);
        for (int u = 0; u < kHeadVectors; ++u) acc[u] += wv * loadv(hp + k + kW * u);
      }
    }
    for (int u = 0; u < kHeadVectors; ++u) storev(b.output + t0 + kW * u, acc[u] * splat(b.head_scale));
  }
  for (; t0 < b.frames; t0 += kW) {
    vec acc = splat(b.head_bias);
    for (int i = 0; i < C; ++i) {
      const float* hp = b.head + i * b.head_stride + t0;
      const float* w = b.head_weights + i * kHeadTaps;
      for (int k = 0; k < kHeadTaps; ++k) acc += splat(w[k]) * loadv(hp + k);
    }
    acc *= splat(b.head_scale);
    const int left = b.frames - t0;
    if (left >= kW) {
      storev(b.output + t0, acc);
    } else {
      float tmp[kW];
      storev(tmp, acc);
      std::memcpy(b.output + t0, tmp, sizeof(float) * static_cast<std::size_t>(left));
    }
  }
}

}  // namespace

namespace nam::wavenet::a2_fast {
extern const Kernels NAM_A2_TABLE_SYMBOL;
const Kernels NAM_A2_TABLE_SYMBOL = {NAM_A2_TABLE_NAME, &block<3, kTile3>, &block<8, 1>};
}  // namespace nam::wavenet::a2_fast
