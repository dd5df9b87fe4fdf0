// Block kernels of the fixed-shape A2 WaveNet, one table per instruction set (the portable
// baseline and, on x86-64, AVX2 with FMA). The model owns every buffer; a kernel only reads
// and writes through the plain view below.
#pragma once

#include <cstddef>

namespace nam::wavenet::a2_fast {

inline constexpr int kLayers = 23;
inline constexpr int kHeadTaps = 16;
// Frames are computed in steps of this many; values past the block's end land in margins.
inline constexpr int kStep = 16;

struct LayerView {
  int kernel = 0;
  int dilation = 0;
  float* history = nullptr;     // C planes of `stride` floats: this layer's input signal
  std::ptrdiff_t stride = 0;
  int position = 0;             // where the current block starts in every plane
  const float* conv = nullptr;  // [tap][input channel][output channel], tap 0 oldest
  const float* conv_bias = nullptr;
  const float* mixin = nullptr;
  const float* w1x1 = nullptr;  // [input channel][output channel]
  const float* b1x1 = nullptr;
};

struct BlockView {
  int frames = 0;                 // n
  int steps = 0;                  // n rounded up to kStep
  const float* input = nullptr;   // `steps` samples, zero past n
  const float* rechannel = nullptr;
  LayerView layers[kLayers];
  float* head = nullptr;          // C planes of `head_stride`: 15 earlier inputs, then the block
  std::ptrdiff_t head_stride = 0;
  const float* head_weights = nullptr;  // [input channel][tap], tap 0 oldest
  float head_bias = 0.0f;
  float head_scale = 0.0f;
  float* output = nullptr;        // n samples
};

struct Kernels {
  const char* name;
  void (*block3)(const BlockView& view);
  void (*block8)(const BlockView& view);
};

extern const Kernels generic_kernels;
#if defined(NAM_HAVE_AVX2_KERNELS)
extern const Kernels avx2_kernels;
#endif

}  // namespace nam::wavenet::a2_fast
