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

// A run of time steps of one cell over a block of inputs. The gate matrix is held as two
// column-major blocks of 4H rows in gate order (input, forget, cell candidate, output).
struct BlockArgs {
  const float* wx = nullptr;    // I columns of 4H
  const float* wh = nullptr;    // H columns of 4H
  const float* bias = nullptr;  // 4H
  const float* x = nullptr;     // input of step t at x + t * x_stride (I values)
  int x_stride = 0;
  float* hseq = nullptr;        // hidden state after step t at hseq + t * H
  float* hidden = nullptr;      // H, state in and out
  float* cell = nullptr;        // H, state in and out
  int frames = 0;
  int input_size = 0;
  int hidden_size = 0;
  // Optional linear head on the hidden state (head_rows 0 for none): output o of step t is
  // head_b[o] + head_w[o * H ..] . h, written to head_out[o][head_offset + t].
  const float* head_w = nullptr;
  const float* head_b = nullptr;
  int head_rows = 0;
  float* const* head_out = nullptr;
  int head_offset = 0;
};

// Hidden sizes with a block kernel; other sizes step sample by sample.
inline constexpr bool block_supported(int hidden_size) {
  return hidden_size == 8 || hidden_size == 16 || hidden_size == 24;
}

struct StepKernels {
  const char* name;
  void (*step)(const StepArgs& args);
  // Only for hidden sizes that `block_supported` accepts.
  void (*block)(const BlockArgs& args);
};

extern const StepKernels generic_step;
#if defined(NAM_HAVE_AVX2_KERNELS)
extern const StepKernels avx2_step;
#endif

}  // namespace nam::lstm
