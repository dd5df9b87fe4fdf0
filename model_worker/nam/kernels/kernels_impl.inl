// Body of one kernel table. Included by one source file per instruction set, each compiled
// with its own target flags; everything here has internal linkage so that the variants never
// meet at link time. Written with the compiler's generic vector types: one `v8` is one AVX
// register, or two SSE/NEON registers on the baseline.
//
// The including file defines NAM_KERNEL_TABLE_NAME (a string) and NAM_KERNEL_TABLE_SYMBOL
// (the name of the exported table object).

#include <cstring>

#if defined(__GNUC__) && !defined(__clang__)
// Every function taking or returning a vector here has internal linkage: no ABI is exposed.
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

#include "nam/kernels/kernels.hpp"

namespace {

typedef float v8 __attribute__((vector_size(32)));
typedef int vi8 __attribute__((vector_size(32)));

static_assert(nam::kernels::kLanes == 8, "kernels assume 8 lanes");

inline v8 load8(const float* p) {
  v8 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void store8(float* p, v8 v) { std::memcpy(p, &v, sizeof v); }
inline v8 splat(float x) { return v8{x, x, x, x, x, x, x, x}; }
inline v8 select_lt(v8 a, v8 b, v8 if_lt, v8 otherwise) {
  const vi8 m = a < b;
  return (v8)((m & (vi8)if_lt) | (~m & (vi8)otherwise));
}
inline v8 vmin(v8 a, v8 b) { return select_lt(a, b, a, b); }
inline v8 vmax(v8 a, v8 b) { return select_lt(a, b, b, a); }

inline v8 load_rows(const float* p, int valid) {
  if (valid == 8) return load8(p);
  float tmp[8] = {};
  for (int i = 0; i < valid; ++i) tmp[i] = p[i];
  return load8(tmp);
}
inline void store_rows(float* p, v8 v, int valid) {
  if (valid == 8) {
    store8(p, v);
    return;
  }
  float tmp[8];
  store8(tmp, v);
  for (int i = 0; i < valid; ++i) p[i] = tmp[i];
}

// One output tile: RB row blocks of 8 by NC frames.
template <int RB, int NC>
inline void gemm_tile(const nam::kernels::GemmArgs& a, int block0, int j0) {
  v8 acc[RB][NC];
  int valid[RB];
  for (int r = 0; r < RB; ++r) {
    const int row = (block0 + r) * 8;
    valid[r] = a.rows - row < 8 ? a.rows - row : 8;
    const v8 b = a.bias ? load8(a.bias + row) : splat(0.0f);
    for (int c = 0; c < NC; ++c) {
      acc[r][c] = a.init ? b + load_rows(a.init + (j0 + c) * a.ldinit + row, valid[r]) : b;
    }
  }
  for (int s = 0; s < a.num_sources; ++s) {
    const nam::kernels::Source& src = a.sources[s];
    const int depth = src.depth;
    const float* w[RB];
    for (int r = 0; r < RB; ++r) w[r] = src.w + static_cast<std::ptrdiff_t>(block0 + r) * depth * 8;
    const float* x[NC];
    for (int c = 0; c < NC; ++c) x[c] = src.x + (j0 + c) * src.ldx;
    for (int k = 0; k < depth; ++k) {
      v8 wv[RB];
      for (int r = 0; r < RB; ++r) wv[r] = load8(w[r] + k * 8);
      for (int c = 0; c < NC; ++c) {
        const v8 xv = splat(x[c][k]);
        for (int r = 0; r < RB; ++r) acc[r][c] = acc[r][c] + wv[r] * xv;
      }
    }
  }
  for (int r = 0; r < RB; ++r) {
    const int row = (block0 + r) * 8;
    for (int c = 0; c < NC; ++c) store_rows(a.y + (j0 + c) * a.ldy + row, acc[r][c], valid[r]);
  }
}

template <int RB, int NC>
inline void gemm_blocks(const nam::kernels::GemmArgs& a, int block0) {
  int j = 0;
  for (; j + NC <= a.cols; j += NC) gemm_tile<RB, NC>(a, block0, j);
  for (; j + 2 <= a.cols; j += 2) gemm_tile<RB, 2>(a, block0, j);
  for (; j < a.cols; ++j) gemm_tile<RB, 1>(a, block0, j);
}

void gemm(const nam::kernels::GemmArgs& a) {
  if (a.rows <= 0 || a.cols <= 0) return;
  const int blocks = (a.rows + 7) / 8;
  int b = 0;
  for (; b + 2 <= blocks; b += 2) gemm_blocks<2, 6>(a, b);
  if (b < blocks) gemm_blocks<1, 12>(a, b);
}

// Rational approximation of tanh on [-7.9988, 7.9988] (beyond it tanh rounds to +-1); the
// absolute error stays within a few units in the last place of single precision.
inline v8 tanh8(v8 in) {
  const v8 x = vmax(vmin(in, splat(7.99881172180175781f)), splat(-7.99881172180175781f));
  const v8 x2 = x * x;
  v8 p = x2 * splat(-2.76076847742355e-16f) + splat(2.00018790482477e-13f);
  p = x2 * p + splat(-8.60467152213735e-11f);
  p = x2 * p + splat(5.12229709037114e-08f);
  p = x2 * p + splat(1.48572235717979e-05f);
  p = x2 * p + splat(6.37261928875436e-04f);
  p = x2 * p + splat(4.89352455891786e-03f);
  p = x * p;
  v8 q = x2 * splat(1.19825839466702e-06f) + splat(1.18534705686654e-04f);
  q = x2 * q + splat(2.26843463243900e-03f);
  q = x2 * q + splat(4.89352518554385e-03f);
  return p / q;
}

void tanh_run(float* data, std::ptrdiff_t n) {
  std::ptrdiff_t i = 0;
  for (; i + 8 <= n; i += 8) store8(data + i, tanh8(load8(data + i)));
  if (i < n) {
    float tmp[8] = {};
    const std::ptrdiff_t rest = n - i;
    for (std::ptrdiff_t k = 0; k < rest; ++k) tmp[k] = data[i + k];
    store8(tmp, tanh8(load8(tmp)));
    for (std::ptrdiff_t k = 0; k < rest; ++k) data[i + k] = tmp[k];
  }
}

double madd_loop(std::int64_t iterations, float seed) {
  // Twelve independent chains hide the latency of the multiply-add units.
  constexpr int kChains = 12;
  v8 acc[kChains];
  for (int c = 0; c < kChains; ++c) acc[c] = splat(seed * static_cast<float>(c + 1));
  const v8 m = splat(0.999999f);
  const v8 d = splat(1e-7f);
  for (std::int64_t i = 0; i < iterations; ++i) {
    for (int c = 0; c < kChains; ++c) acc[c] = acc[c] * m + d;
  }
  v8 total = splat(0.0f);
  for (int c = 0; c < kChains; ++c) total = total + acc[c];
  float out[8];
  store8(out, total);
  volatile float sink = out[0];
  (void)sink;
  return static_cast<double>(iterations) * kChains * 8 * 2;
}

}  // namespace

namespace nam::kernels {
extern const Table NAM_KERNEL_TABLE_SYMBOL;
const Table NAM_KERNEL_TABLE_SYMBOL = {NAM_KERNEL_TABLE_NAME, &gemm, &tanh_run, &madd_loop};
}  // namespace nam::kernels
