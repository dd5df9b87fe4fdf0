// The LSTM cell step, one table per instruction set (the portable baseline and, on x86-64,
// AVX2 with FMA), chosen with the engine's kernel table.
#pragma once

namespace nam::lstm {

// Rows of the packed gate matrix are padded to a multiple of this.
inline constexpr int kRowBlock = 64;

struct StepArgs {
  const float* w = nullptr;  // column-major, `rows` (4H padded to kRowBlock) x (I + H)
  int rows = 0;
  const float* bias = nullptr;  // `rows` values, zero past 4H
  float* xh = nullptr;          // I + H: input, then the hidden state (updated)
  float* cell = nullptr;        // H (updated)
  float* gates = nullptr;       // `rows` scratch
  int input_size = 0;
  int hidden_size = 0;
};

struct StepKernels {
  const char* name;
  void (*step)(const StepArgs& args);
};

extern const StepKernels generic_step;
#if defined(NAM_HAVE_AVX2_KERNELS)
extern const StepKernels avx2_step;
#endif

}  // namespace nam::lstm
