// Body of one A2 kernel table, included once per instruction set (the including file names
// the table). Frames run along the vector lanes: one `v8` holds eight consecutive samples of
// one channel, so every tap and input channel feeds all output channels with broadcast
// weights and no horizontal sums.
#include <cstring>
#if defined(__AVX__)
#include <immintrin.h>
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

// With AVX a tile of 3 channels takes 3 vectors of frames: 9 independent sums cover the
// multiply-add latency (at 2 vectors, 6 sums, each waited on its own chain), and with the
// kernel fixed the 9 sums, 3 inputs and a weight fit the 16 registers. On the baseline a
// v8 is two registers: 2 vectors, the kernel read from the view. Without vector registers
// (32-bit ARM with VFP only) nothing is unrolled.
#if defined(__AVX__)
#define A2_FIXED_KERNELS 1
constexpr int kTile3 = 3;
#else
#define A2_FIXED_KERNELS 0
constexpr int kTile3 = 2;
#endif
#if defined(__clang__)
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
#if defined(__AVX__)
constexpr int kHeadVectors = 4;
#else
constexpr int kHeadVectors = 1;
#endif

typedef float v8 __attribute__((vector_size(32)));
typedef int vi8 __attribute__((vector_size(32)));

inline v8 load8(const float* p) {
  v8 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void store8(float* p, v8 v) { std::memcpy(p, &v, sizeof v); }
inline v8 splat(float x) { return v8{x, x, x, x, x, x, x, x}; }
inline v8 leaky(v8 z) {
  const v8 s = z * splat(0.01f);
#if defined(__AVX__)
  // The larger of z and 0.01 z is the same value in two operations instead of three.
  return (v8)_mm256_max_ps((__m256)z, (__m256)s);
#else
  const vi8 negative = z < splat(0.0f);
  return (v8)((negative & (vi8)s) | (~negative & (vi8)z));
#endif
}

// TB vectors of 8 frames from t0 of one layer, K its kernel when fixed (0: read from the
// view). With the kernel fixed every tap and input channel is unrolled, so the C x TB sums
// stay in registers from the bias to the activation.
template <int C, int TB, int K>
A2_TILE_INLINE void layer_tile(const BlockView& b, const LayerView& l, const LayerView* next, bool first, int t0) {
  const int kernel = K > 0 ? K : l.kernel;
  const float* x = b.input;
  v8 acc[C][TB];
  for (int u = 0; u < TB; ++u) {
    const v8 xv = load8(x + t0 + 8 * u);
    for (int o = 0; o < C; ++o) acc[o][u] = splat(l.conv_bias[o]) + splat(l.mixin[o]) * xv;
  }
  const float* base = l.history + l.position + t0 - static_cast<std::ptrdiff_t>(kernel - 1) * l.dilation;
  const auto tap = [&](int k) {
    const float* w = l.conv + k * C * C;
    const float* hk = base + static_cast<std::ptrdiff_t>(k) * l.dilation;
    for (int i = 0; i < C; ++i) {
      v8 h[TB];
      for (int u = 0; u < TB; ++u) h[u] = load8(hk + i * l.stride + 8 * u);
      for (int o = 0; o < C; ++o) {
        const v8 wv = splat(w[i * C + o]);
        for (int u = 0; u < TB; ++u) acc[o][u] += wv * h[u];
      }
    }
  };
  if constexpr (K > 0) {
    A2_UNROLL for (int k = 0; k < K; ++k) tap(k);
  } else {
    for (int k = 0; k < kernel; ++k) tap(k);
  }
  for (int o = 0; o < C; ++o) {
    float* hp = b.head + o * b.head_stride + (kHeadTaps - 1) + t0;
    for (int u = 0; u < TB; ++u) {
      acc[o][u] = leaky(acc[o][u]);
      store8(hp + 8 * u, first ? acc[o][u] : load8(hp + 8 * u) + acc[o][u]);
    }
  }
  if (next == nullptr) return;
  for (int o = 0; o < C; ++o) {
    for (int u = 0; u < TB; ++u) {
      v8 r = load8(l.history + o * l.stride + l.position + t0 + 8 * u) + splat(l.b1x1[o]);
      for (int i = 0; i < C; ++i) r += splat(l.w1x1[i * C + o]) * acc[i][u];
      store8(next->history + o * next->stride + next->position + t0 + 8 * u, r);
    }
  }
}

// One layer over all frames of the block, TB vectors of 8 frames a tile so that each
// history load feeds C x TB multiply-adds, the frames left over a vector at a time.
template <int C, int TB, int K>
void layer_frames(const BlockView& b, const LayerView& l, const LayerView* next, bool first) {
  int t0 = 0;
  for (; t0 + 8 * TB <= b.steps; t0 += 8 * TB) layer_tile<C, TB, K>(b, l, next, first, t0);
  if constexpr (kStep % (8 * TB) != 0) {
    for (; t0 < b.steps; t0 += 8) layer_tile<C, 1, K>(b, l, next, first, t0);
  }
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

template <int C, int TB>
void block(const BlockView& b) {
  // Rechannel into the first layer's input.
  const LayerView& l0 = b.layers[0];
  for (int o = 0; o < C; ++o) {
    const v8 w = splat(b.rechannel[o]);
    float* dst = l0.history + o * l0.stride + l0.position;
    for (int t0 = 0; t0 < b.steps; t0 += 8) store8(dst + t0, w * load8(b.input + t0));
  }
  for (int li = 0; li < kLayers; ++li) {
    layer<C, TB>(b, b.layers[li], li + 1 < kLayers ? &b.layers[li + 1] : nullptr, li == 0);
  }
  // Head rechannel: kernel 16 over the summed layer outputs, then the head scale; whole
  // tiles of kHeadVectors frame vectors (one sum of 16 C multiply-adds each: alone, a vector
  // waited on its own chain), the frames left over a vector at a time.
  int t0 = 0;
  for (; t0 + 8 * kHeadVectors <= b.frames; t0 += 8 * kHeadVectors) {
    v8 acc[kHeadVectors];
    for (int u = 0; u < kHeadVectors; ++u) acc[u] = splat(b.head_bias);
    for (int i = 0; i < C; ++i) {
      const float* hp = b.head + i * b.head_stride + t0;
      const float* w = b.head_weights + i * kHeadTaps;
      for (int k = 0; k < kHeadTaps; ++k) {
        const v8 wv = splat(w[k]);
        for (int u = 0; u < kHeadVectors; ++u) acc[u] += wv * load8(hp + k + 8 * u);
      }
    }
    for (int u = 0; u < kHeadVectors; ++u) store8(b.output + t0 + 8 * u, acc[u] * splat(b.head_scale));
  }
  for (; t0 < b.frames; t0 += 8) {
    v8 acc = splat(b.head_bias);
    for (int i = 0; i < C; ++i) {
      const float* hp = b.head + i * b.head_stride + t0;
      const float* w = b.head_weights + i * kHeadTaps;
      for (int k = 0; k < kHeadTaps; ++k) acc += splat(w[k]) * load8(hp + k);
    }
    acc *= splat(b.head_scale);
    const int left = b.frames - t0;
    if (left >= 8) {
      store8(b.output + t0, acc);
    } else {
      float tmp[8];
      store8(tmp, acc);
      std::memcpy(b.output + t0, tmp, sizeof(float) * static_cast<std::size_t>(left));
    }
  }
}

}  // namespace

namespace nam::wavenet::a2_fast {
extern const Kernels NAM_A2_TABLE_SYMBOL;
const Kernels NAM_A2_TABLE_SYMBOL = {NAM_A2_TABLE_NAME, &block<3, kTile3>, &block<8, 1>};
}  // namespace nam::wavenet::a2_fast
