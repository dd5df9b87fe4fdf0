// Body of one A2 kernel table, included once per instruction set (the including file names
// the table). Frames run along the vector lanes: one `v8` holds eight consecutive samples of
// one channel, so every tap and input channel feeds all output channels with broadcast
// weights and no horizontal sums.
#include <cstring>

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
  const vi8 negative = z < splat(0.0f);
  return (v8)((negative & (vi8)s) | (~negative & (vi8)z));
}

// One layer over all frames of the block. TB vectors of 8 frames are computed per step so
// that each history load feeds C x TB multiply-adds.
template <int C, int TB>
inline void layer(const BlockView& b, const LayerView& l, const LayerView* next, bool first) {
  const int K = l.kernel;
  const float* x = b.input;
  for (int t0 = 0; t0 < b.steps; t0 += 8 * TB) {
    v8 acc[C][TB];
    for (int u = 0; u < TB; ++u) {
      const v8 xv = load8(x + t0 + 8 * u);
      for (int o = 0; o < C; ++o) acc[o][u] = splat(l.conv_bias[o]) + splat(l.mixin[o]) * xv;
    }
    const float* base = l.history + l.position + t0 - static_cast<std::ptrdiff_t>(K - 1) * l.dilation;
    const float* w = l.conv;
    for (int k = 0; k < K; ++k, base += l.dilation) {
      for (int i = 0; i < C; ++i, w += C) {
        v8 h[TB];
        for (int u = 0; u < TB; ++u) h[u] = load8(base + i * l.stride + 8 * u);
        for (int o = 0; o < C; ++o) {
          const v8 wv = splat(w[o]);
          for (int u = 0; u < TB; ++u) acc[o][u] += wv * h[u];
        }
      }
    }
    for (int o = 0; o < C; ++o) {
      float* hp = b.head + o * b.head_stride + (kHeadTaps - 1) + t0;
      for (int u = 0; u < TB; ++u) {
        acc[o][u] = leaky(acc[o][u]);
        store8(hp + 8 * u, first ? acc[o][u] : load8(hp + 8 * u) + acc[o][u]);
      }
    }
    if (next == nullptr) continue;
    for (int o = 0; o < C; ++o) {
      for (int u = 0; u < TB; ++u) {
        v8 r = load8(l.history + o * l.stride + l.position + t0 + 8 * u) + splat(l.b1x1[o]);
        for (int i = 0; i < C; ++i) r += splat(l.w1x1[i * C + o]) * acc[i][u];
        store8(next->history + o * next->stride + next->position + t0 + 8 * u, r);
      }
    }
  }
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
  // Head rechannel: kernel 16 over the summed layer outputs, then the head scale.
  for (int t0 = 0; t0 < b.frames; t0 += 8) {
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
const Kernels NAM_A2_TABLE_SYMBOL = {NAM_A2_TABLE_NAME, &block<3, 2>, &block<8, 1>};
}  // namespace nam::wavenet::a2_fast
