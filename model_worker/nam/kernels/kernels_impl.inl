// Body of one kernel table. Included by one source file per instruction set, each compiled
// with its own target flags; everything here has internal linkage so that the variants never
// meet at link time. Written with the compiler's generic vector types: one `v8` is one AVX
// register, or two SSE/NEON registers on the baseline.
//
// The including file defines NAM_KERNEL_TABLE_NAME (a string) and NAM_KERNEL_TABLE_SYMBOL
// (the name of the exported table object).

#include <cstring>
#include <type_traits>
#if defined(__AVX2__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

#if defined(__GNUC__) && !defined(__clang__)
// Every function taking or returning a vector here has internal linkage: no ABI is exposed.
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

#include "nam/kernels/kernels.hpp"
#include "nam/kernels/vector_math.hpp"

namespace {

typedef float v8 __attribute__((vector_size(32)));

static_assert(nam::kernels::kLanes == 8, "kernels assume 8 lanes");

// The tile loops must be unrolled completely so that the accumulators stay in registers.
// A target without vector registers (32-bit ARM with VFP only) holds each 8-lane value in
// eight scalar registers, so no tile's accumulators stay in registers there: unrolling
// would only multiply the code (the file took minutes to compile) and is left out.
// Tiles are inlined into their frame loops, which then keep the operands in registers; without
// vector registers that buys nothing and only lengthens the compile.
#if !defined(__SSE2__) && !defined(__ARM_NEON) && !defined(__AVX__)
#define NAM_UNROLL _Pragma("GCC unroll 1")
#define NAM_TILE_INLINE inline
#elif defined(__clang__)
#define NAM_UNROLL _Pragma("unroll")
#define NAM_TILE_INLINE __attribute__((always_inline)) inline
#else
#define NAM_UNROLL _Pragma("GCC unroll 16")
#define NAM_TILE_INLINE __attribute__((always_inline)) inline
#endif

inline v8 load8(const float* p) {
  v8 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void store8(float* p, v8 v) { std::memcpy(p, &v, sizeof v); }
inline v8 splat(float x) { return v8{x, x, x, x, x, x, x, x}; }
// Keeps a loaded value in a register: without it the compiler may fold the load into each
// multiply-add that uses the value, one load per use, more than the load ports deliver.
inline void in_register(v8& v) {
#if defined(__AVX__)
  asm("" : "+x"(v));
#else
  (void)v;
#endif
}
// Hides where a value comes from, so that what is computed from it is computed where the
// source says (not hoisted out of a loop into a spill slot).
template <typename T>
inline void opaque(T& v) {
#if defined(__AVX__)
  asm("" : "+r"(v));
#else
  (void)v;
#endif
}
typedef int vi8 __attribute__((vector_size(32)));
inline v8 select_lt(v8 a, v8 b, v8 if_lt, v8 otherwise) {
  const vi8 m = a < b;
  return (v8)((m & (vi8)if_lt) | (~m & (vi8)otherwise));
}
#if defined(__AVX__)
inline v8 vmin(v8 a, v8 b) { return (v8)_mm256_min_ps((__m256)a, (__m256)b); }
inline v8 vmax(v8 a, v8 b) { return (v8)_mm256_max_ps((__m256)a, (__m256)b); }
#elif defined(__SSE2__)
// The compiler scalarises 256-bit comparisons on SSE2; work on the two halves.
template <typename Op>
inline v8 halves(v8 a, v8 b, Op op) {
  __m128 ha[2], hb[2], hr[2];
  std::memcpy(ha, &a, sizeof a);
  std::memcpy(hb, &b, sizeof b);
  hr[0] = op(ha[0], hb[0]);
  hr[1] = op(ha[1], hb[1]);
  v8 r;
  std::memcpy(&r, hr, sizeof r);
  return r;
}
inline v8 vmin(v8 a, v8 b) { return halves(a, b, [](__m128 x, __m128 y) { return _mm_min_ps(x, y); }); }
inline v8 vmax(v8 a, v8 b) { return halves(a, b, [](__m128 x, __m128 y) { return _mm_max_ps(x, y); }); }
#else
inline v8 vmin(v8 a, v8 b) { return select_lt(a, b, a, b); }
inline v8 vmax(v8 a, v8 b) { return select_lt(a, b, b, a); }
#endif

typedef float v4 __attribute__((vector_size(16)));
typedef float v2 __attribute__((vector_size(8)));
inline v4 load4(const float* p) {
  v4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void store4(float* p, v4 v) { std::memcpy(p, &v, sizeof v); }
inline v2 load2(const float* p) {
  v2 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
#if defined(__AVX__)
inline v8 join(v4 lo, v4 hi) { return __builtin_shufflevector(lo, hi, 0, 1, 2, 3, 4, 5, 6, 7); }
inline v4 low(v8 v) { return __builtin_shufflevector(v, v, 0, 1, 2, 3); }
inline v4 high(v8 v) { return __builtin_shufflevector(v, v, 4, 5, 6, 7); }
#else
// Without AVX a v8 is two registers: name the halves directly (the compiler lowers a
// shuffle across them through memory, one lane at a time).
inline v8 join(v4 lo, v4 hi) {
  v8 r;
  std::memcpy(&r, &lo, sizeof lo);
  std::memcpy(reinterpret_cast<char*>(&r) + sizeof lo, &hi, sizeof hi);
  return r;
}
inline v4 low(v8 v) {
  v4 r;
  std::memcpy(&r, &v, sizeof r);
  return r;
}
inline v4 high(v8 v) {
  v4 r;
  std::memcpy(&r, reinterpret_cast<const char*>(&v) + sizeof r, sizeof r);
  return r;
}
#endif

// The first n (0 to 4) floats at p, zeros above; reads nothing past p + n. Built from whole
// loads and lane inserts, never from a scalar copy through memory (whose wide reload stalls
// on store forwarding).
inline v4 load_part4(const float* p, int n) {
  switch (n) {
    case 4:
      return load4(p);
    case 3: {
      const v2 a = load2(p);
      return v4{a[0], a[1], p[2], 0.0f};
    }
    case 2: {
      const v2 a = load2(p);
      return v4{a[0], a[1], 0.0f, 0.0f};
    }
    case 1:
      return v4{p[0], 0.0f, 0.0f, 0.0f};
    default:
      return v4{};
  }
}
inline void store_part4(float* p, v4 v, int n) {
  if (n >= 4) {
    store4(p, v);
    return;
  }
  if (n >= 2) {
    const v2 a = __builtin_shufflevector(v, v, 0, 1);
    std::memcpy(p, &a, sizeof a);
    if (n == 3) p[2] = v[2];
    return;
  }
  if (n == 1) p[0] = v[0];
}

#if defined(__AVX2__)
// Masks of the first n lanes, n = 0 to 8.
alignas(32) constexpr int kLaneMasks[16] = {-1, -1, -1, -1, -1, -1, -1, -1, 0, 0, 0, 0, 0, 0, 0, 0};
inline __m256i lane_mask(int valid) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kLaneMasks + 8 - valid));
}
#endif

inline v8 load_rows(const float* p, int valid) {
  if (valid >= 8) return load8(p);
#if defined(__AVX2__)
  return (v8)_mm256_maskload_ps(p, lane_mask(valid));
#else
  if (valid >= 4) return join(load4(p), load_part4(p + 4, valid - 4));
  return join(load_part4(p, valid), v4{});
#endif
}
inline void store_rows(float* p, v8 v, int valid) {
  if (valid >= 8) {
    store8(p, v);
    return;
  }
#if defined(__AVX2__)
  _mm256_maskstore_ps(p, lane_mask(valid), (__m256)v);
#else
  if (valid >= 4) {
    store4(p, low(v));
    store_part4(p + 4, high(v), valid - 4);
  } else {
    store_part4(p, low(v), valid);
  }
#endif
}

// The fused tanh of the WaveNet layers (the products' epilogues and the planar tanh layer): the
// single-precision tanh of the Tanh activation (vector_math.hpp). Many vectors are activated
// side by side, so its cost is in issue slots.
inline v8 tanh8(v8 x) { return nam::vmath::tanh(x); }

// Activation and head sum over whole vectors: y = tanh y (with Tanh), then sum += y (with
// Sum). A plain loop with nothing to decide inside, so that the polynomial constants stay in
// registers and the out-of-order core overlaps many independent evaluations.
// Four vectors at a time in lockstep (vector_math.hpp), then the rest one by one.
template <bool Tanh, bool Sum>
__attribute__((noinline)) void activate_vectors(float* y, float* sum, std::ptrdiff_t vectors) {
  std::ptrdiff_t v = 0;
  if constexpr (Tanh) {
    for (; v + 4 <= vectors; v += 4) {
      v8 t[4];
      for (int c = 0; c < 4; ++c) t[c] = load8(y + 8 * (v + c));
      nam::vmath::tanh_lockstep<4>(t);
      for (int c = 0; c < 4; ++c) {
        store8(y + 8 * (v + c), t[c]);
        if constexpr (Sum) store8(sum + 8 * (v + c), load8(sum + 8 * (v + c)) + t[c]);
      }
    }
  }
  for (; v < vectors; ++v) {
    v8 t = load8(y + 8 * v);
    if constexpr (Tanh) {
      t = tanh8(t);
      store8(y + 8 * v, t);
    }
    if constexpr (Sum) store8(sum + 8 * v, load8(sum + 8 * v) + t);
  }
}
inline void activate(float* y, float* sum, bool tanh, std::ptrdiff_t vectors) {
  if (vectors <= 0) return;
  if (tanh) {
    if (sum) {
      activate_vectors<true, true>(y, sum, vectors);
    } else {
      activate_vectors<true, false>(y, nullptr, vectors);
    }
  } else if (sum) {
    activate_vectors<false, true>(y, sum, vectors);
  }
}

// Activation and head sum over the stored columns [j0, j0 + cols), after the products, so that
// the tanh temporaries do not compete with the accumulators for registers. When the columns lie
// back to back (leading dimension = rows, the common case) they are one run of floats, taken
// in whole vectors whatever the row count.
__attribute__((noinline)) void epilogue(const nam::kernels::GemmArgs& a, int j0, int cols) {
  if (a.ldy == a.rows && (!a.sum || a.ldsum == a.rows)) {
    const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(a.rows) * cols;
    float* y = a.y + j0 * a.ldy;
    float* s = a.sum ? a.sum + j0 * a.ldsum : nullptr;
    const std::ptrdiff_t whole = n / 8 * 8;
    activate(y, s, a.tanh, whole / 8);
    if (whole < n) {
      const int rest = static_cast<int>(n - whole);
      v8 v = load_rows(y + whole, rest);
      if (a.tanh) {
        v = tanh8(v);
        store_rows(y + whole, v, rest);
      }
      if (s) store_rows(s + whole, load_rows(s + whole, rest) + v, rest);
    }
    return;
  }
  for (int c = 0; c < cols; ++c) {
    for (int row = 0; row < a.rows; row += 8) {
      const int valid = a.rows - row < 8 ? a.rows - row : 8;
      float* y = a.y + (j0 + c) * a.ldy + row;
      v8 v = load_rows(y, valid);
      if (a.tanh) {
        v = tanh8(v);
        store_rows(y, v, valid);
      }
      if (a.sum) {
        float* s = a.sum + (j0 + c) * a.ldsum + row;
        store_rows(s, load_rows(s, valid) + v, valid);
      }
    }
  }
}

// Most sources are dense (input columns back to back, ldx = depth) and shallow: with the
// depth known, the whole product of a source is unrolled and every input value is one
// constant offset from a single pointer, so that a tile sets up no pointer per frame and runs
// no loop. `with_depth` calls f(std::integral_constant<int, D>) for the depths the models
// use, and returns false for any other.
template <typename F>
inline bool with_depth(int depth, F&& f) {
  switch (depth) {
    case 1: f(std::integral_constant<int, 1>{}); return true;
    case 2: f(std::integral_constant<int, 2>{}); return true;
    case 3: f(std::integral_constant<int, 3>{}); return true;
    case 4: f(std::integral_constant<int, 4>{}); return true;
    case 6: f(std::integral_constant<int, 6>{}); return true;
    case 8: f(std::integral_constant<int, 8>{}); return true;
    case 12: f(std::integral_constant<int, 12>{}); return true;
    case 16: f(std::integral_constant<int, 16>{}); return true;
    default: return false;
  }
}

// Row blocks up to which a tile takes the unrolled path. On SSE a v8 is two registers and two
// blocks' accumulators already fill them: unrolled, their products spill and run slower.
#if defined(__AVX__)
constexpr int kUnrolledBlocks = 2;
#else
constexpr int kUnrolledBlocks = 1;
#endif

#if defined(__AVX2__)
// The product of a lone row block with a dense source of depth D (a multiple of 4), frames in
// acc[0 .. NC). Every multiply-add of a lone block needs its own input value in all lanes;
// taken from memory, one broadcast load per multiply-add leaves the units waiting on the load
// ports. The first kShuffled frames are therefore read four depth steps at a time (one load of
// four values into both halves) and spread in registers, on the shuffle port; the others stay
// memory broadcasts. The sums are formed in the same order as on the plain path.
constexpr int kShuffled = 2;
template <int K>
inline v8 lane_splat(__m256 four) {
  return (v8)_mm256_permute_ps(four, K * 0x55);
}
template <int NC, int D>
inline void lone_block_product(v8* acc, const float* w, const float* x) {
  constexpr int P = NC < kShuffled ? NC : kShuffled;
  NAM_UNROLL for (int h = 0; h < D / 4; ++h) {
    __m256 four[P];
    NAM_UNROLL for (int c = 0; c < P; ++c) {
      four[c] = _mm256_broadcast_ps(reinterpret_cast<const __m128*>(x + c * D + 4 * h));
    }
    const auto step = [&](auto kk) {
      constexpr int K = decltype(kk)::value;
      const int k = 4 * h + K;
      const v8 wv = load8(w + k * 8);
      NAM_UNROLL for (int c = 0; c < P; ++c) acc[c] = acc[c] + wv * lane_splat<K>(four[c]);
      NAM_UNROLL for (int c = P; c < NC; ++c) acc[c] = acc[c] + wv * splat(x[c * D + k]);
    };
    step(std::integral_constant<int, 0>{});
    step(std::integral_constant<int, 1>{});
    step(std::integral_constant<int, 2>{});
    step(std::integral_constant<int, 3>{});
  }
}
#endif

// One output tile: RB row blocks of 8 by NC frames.
template <int RB, int NC>
inline void gemm_tile(const nam::kernels::GemmArgs& a, int block0, int j0) {
  v8 acc[RB][NC];
  int valid[RB];
  NAM_UNROLL for (int r = 0; r < RB; ++r) {
    const int row = (block0 + r) * 8;
    valid[r] = a.rows - row < 8 ? a.rows - row : 8;
    const v8 b = a.bias ? load8(a.bias + row) : splat(0.0f);
    NAM_UNROLL for (int c = 0; c < NC; ++c) {
      acc[r][c] = a.init ? b + load_rows(a.init + (j0 + c) * a.ldinit + row, valid[r]) : b;
    }
  }
  for (int s = 0; s < a.num_sources; ++s) {
    const nam::kernels::Source& src = a.sources[s];
    const int depth = src.depth;
    const float* w0 = src.w + static_cast<std::ptrdiff_t>(block0) * depth * 8;
    if (kUnrolledBlocks >= RB && src.ldx == depth && with_depth(depth, [&](auto d) {
          constexpr int D = decltype(d)::value;
          const float* x = src.x + static_cast<std::ptrdiff_t>(j0) * D;
#if defined(__AVX2__)
          if constexpr (RB == 1 && D % 4 == 0) {
            lone_block_product<NC, D>(acc[0], w0, x);
            return;
          }
#endif
          NAM_UNROLL for (int k = 0; k < D; ++k) {
            v8 wv[RB];
            NAM_UNROLL for (int r = 0; r < RB; ++r) wv[r] = load8(w0 + (r * D + k) * 8);
            NAM_UNROLL for (int c = 0; c < NC; ++c) {
              const v8 xv = splat(x[c * D + k]);
              NAM_UNROLL for (int r = 0; r < RB; ++r) acc[r][c] = acc[r][c] + wv[r] * xv;
            }
          }
        })) {
      continue;
    }
    const float* w[RB];
    NAM_UNROLL for (int r = 0; r < RB; ++r) w[r] = w0 + static_cast<std::ptrdiff_t>(r) * depth * 8;
    const float* x[NC];
    NAM_UNROLL for (int c = 0; c < NC; ++c) x[c] = src.x + (j0 + c) * src.ldx;
    for (int k = 0; k < depth; ++k) {
      v8 wv[RB];
      NAM_UNROLL for (int r = 0; r < RB; ++r) wv[r] = load8(w[r] + k * 8);
      NAM_UNROLL for (int c = 0; c < NC; ++c) {
        const v8 xv = splat(x[c][k]);
        NAM_UNROLL for (int r = 0; r < RB; ++r) acc[r][c] = acc[r][c] + wv[r] * xv;
      }
    }
  }
  NAM_UNROLL for (int r = 0; r < RB; ++r) {
    const int row = (block0 + r) * 8;
    NAM_UNROLL for (int c = 0; c < NC; ++c) store_rows(a.y + (j0 + c) * a.ldy + row, acc[r][c], valid[r]);
  }
}

// The last 1 to 4 rows (from `row`) by NC frames, in the paired layout of kernels.hpp: lane
// 2g + e of an accumulator sums row g at the even (e = 0) or odd (e = 1) depth steps, so every
// lane works; the two halves are added when the tile is stored.
inline v8 splat_pair(const float* p) {
  // One 64-bit load; p need not be 8-byte aligned.
  double d;
  std::memcpy(&d, p, sizeof d);
#if defined(__AVX2__)
  return (v8)_mm256_castpd_ps(_mm256_set1_pd(d));
#elif defined(__SSE2__)
  const v4 h = (v4)_mm_castpd_ps(_mm_set1_pd(d));
  return join(h, h);
#else
  const v2 v = load2(p);
  return __builtin_shufflevector(v, v, 0, 1, 0, 1, 0, 1, 0, 1);
#endif
}
// x in the even lanes, zero in the odd ones.
inline v8 splat_even(float x) {
  const vi8 even = {-1, 0, -1, 0, -1, 0, -1, 0};
  return (v8)((vi8)splat(x) & even);
}

template <int NC>
inline void group_tile(const nam::kernels::GemmArgs& a, int row, int j0) {
  const int valid = a.rows - row;
  v8 acc[NC];
  NAM_UNROLL for (int c = 0; c < NC; ++c) acc[c] = splat(0.0f);
  for (int s = 0; s < a.num_sources; ++s) {
    const nam::kernels::Source& src = a.sources[s];
    const int depth = src.depth;
    const float* w = src.w + static_cast<std::ptrdiff_t>(row) * depth;
    if (src.ldx == depth && with_depth(depth, [&](auto d) {
          constexpr int D = decltype(d)::value;
          const float* x = src.x + static_cast<std::ptrdiff_t>(j0) * D;
          NAM_UNROLL for (int k = 0; k < D / 2; ++k) {
            const v8 wv = load8(w + k * 8);
            NAM_UNROLL for (int c = 0; c < NC; ++c) acc[c] = acc[c] + wv * splat_pair(x + c * D + 2 * k);
          }
          if constexpr (D % 2 == 1) {
            const v8 wv = load8(w + (D / 2) * 8);
            NAM_UNROLL for (int c = 0; c < NC; ++c) acc[c] = acc[c] + wv * splat_even(x[c * D + D - 1]);
          }
        })) {
      continue;
    }
    const float* x[NC];
    NAM_UNROLL for (int c = 0; c < NC; ++c) x[c] = src.x + (j0 + c) * src.ldx;
    const int pairs = depth / 2;
    for (int k = 0; k < pairs; ++k) {
      const v8 wv = load8(w + k * 8);
      NAM_UNROLL for (int c = 0; c < NC; ++c) acc[c] = acc[c] + wv * splat_pair(x[c] + 2 * k);
    }
    if (depth & 1) {
      // The odd lanes' weights are zero; their input is zero too, so that no value past the
      // source's depth is read and an infinite input gives no 0 * inf.
      const v8 wv = load8(w + pairs * 8);
      NAM_UNROLL for (int c = 0; c < NC; ++c) {
        acc[c] = acc[c] + wv * splat_even(x[c][depth - 1]);
      }
    }
  }
  const v4 bias = a.bias ? load4(a.bias + row) : v4{};
  NAM_UNROLL for (int c = 0; c < NC; c += 2) {
    // Columns c and c + 1 side by side: [rows of c | rows of c + 1].
    const v8 other = c + 1 < NC ? acc[c + 1] : acc[c];
    v8 y = __builtin_shufflevector(acc[c], other, 0, 2, 4, 6, 8, 10, 12, 14) +
           __builtin_shufflevector(acc[c], other, 1, 3, 5, 7, 9, 11, 13, 15);
    y = y + join(bias, bias);
    float* out = a.y + (j0 + c) * a.ldy + row;
    if (c + 1 < NC) {
      if (a.init) {
        const float* in = a.init + (j0 + c) * a.ldinit + row;
        y = y + join(load_part4(in, valid), load_part4(in + a.ldinit, valid));
      }
      if (valid == 4 && a.ldy == 4) {
        store8(out, y);
      } else {
        store_part4(out, low(y), valid);
        store_part4(out + a.ldy, high(y), valid);
      }
    } else {
      v4 y4 = low(y);
      if (a.init) y4 = y4 + load_part4(a.init + (j0 + c) * a.ldinit + row, valid);
      store_part4(out, y4, valid);
    }
  }
}

// Frames j0 .. j0 + cols in tiles of NC and one tile of the frames left over, so that a short
// remainder is one pass over the weights too.
template <int NC, typename Tile, int R = NC - 1>
inline void remainder_tile(int j, int left, Tile tile) {
  if constexpr (R > 0) {
    if (left == R) {
      tile.template run<R>(j);
      return;
    }
    remainder_tile<NC, Tile, R - 1>(j, left, tile);
  }
}

template <int NC, typename Tile>
inline void over_columns(int j0, int cols, Tile tile) {
  int j = j0;
  const int end = j0 + cols;
  for (; j + NC <= end; j += NC) tile.template run<NC>(j);
  if (j < end) remainder_tile<NC>(j, end - j, tile);
}

template <int RB>
struct BlockTiles {
  const nam::kernels::GemmArgs& a;
  int block0;
  template <int NC>
  void run(int j) const {
    gemm_tile<RB, NC>(a, block0, j);
  }
};

struct GroupTiles {
  const nam::kernels::GemmArgs& a;
  int row;
  template <int NC>
  void run(int j) const {
    group_tile<NC>(a, row, j);
  }
};

// Tile shapes: two row blocks by 6 frames keep 12 accumulators, two weight vectors and a
// broadcast in the 16 AVX registers; a lone row block or the paired last rows take 10 frames,
// whose input pointers still fit the general registers (at 12 two of them were reloaded on
// every step). (On SSE each v8 is two registers; the block shapes measured faster there than
// smaller tiles, the paired rows faster at 6 frames.) Frames go in chunks of 60 (a multiple of
// every tile width, so that short tiles only come at the end of a block), each finished
// (activation, head sum) while it is in cache.
// With AVX2 a lone block takes 12 frames: twelve independent accumulator chains cover the
// multiply-add latency with room to spare (at 8 frames every chain had to be ready each
// cycle), and two of the frames spread their inputs in registers (see lone_block_product),
// which balances the load ports against the shuffle port; all 16 registers are in use.
#if defined(__AVX2__)
constexpr int kSingleCols = 12;
#else
constexpr int kSingleCols = 10;
#endif
#if defined(__AVX__)
constexpr int kGroupCols = 10;
#else
constexpr int kGroupCols = 6;  // 12 registers of accumulators, none spilled
#endif
constexpr int kChunkCols = 60;

void gemm(const nam::kernels::GemmArgs& a) {
  if (a.rows <= 0 || a.cols <= 0) return;
  const int blocks = nam::kernels::row_blocks(a.rows);
  const int paired_row = blocks * 8;
  for (int j = 0; j < a.cols; j += kChunkCols) {
    const int n = a.cols - j < kChunkCols ? a.cols - j : kChunkCols;
    int b = 0;
    for (; b + 2 <= blocks; b += 2) over_columns<6>(j, n, BlockTiles<2>{a, b});
    for (; b < blocks; ++b) over_columns<kSingleCols>(j, n, BlockTiles<1>{a, b});
    if (paired_row < a.rows) over_columns<kGroupCols>(j, n, GroupTiles{a, paired_row});
    if (a.tanh || a.sum) epilogue(a, j, n);
  }
}

// Planar product: R output rows by F vectors of 8 frames. Each input vector is loaded once
// for the R rows and each weight broadcast once for the F vectors, so that a tile of R x F
// multiply-adds needs R + F loads.
// One source into the tile: w is the packed weights of the tile's row group (depth steps of R).
// Alone: the tile's only source. Its row addresses are then formed in the tile; hoisted out of
// the frame loop, the compiler kept one per row on the stack, a load more per input vector.
template <int R, int F, int D, bool Alone = false>
inline void planar_source(v8 (&acc)[R][F], const float* w, const float* x, std::ptrdiff_t ldx, int depth) {
  if constexpr (Alone) {
    opaque(x);
    opaque(ldx);
  }
  const auto step = [&](int k) {
    v8 xv[F];
    NAM_UNROLL for (int f = 0; f < F; ++f) {
      xv[f] = load8(x + k * ldx + 8 * f);
      in_register(xv[f]);
    }
    NAM_UNROLL for (int r = 0; r < R; ++r) {
      const v8 wv = splat(w[k * R + r]);
      NAM_UNROLL for (int f = 0; f < F; ++f) acc[r][f] = acc[r][f] + wv * xv[f];
    }
  };
  if constexpr (D > 0) {
    NAM_UNROLL for (int k = 0; k < D; ++k) step(k);
  } else {
    for (int k = 0; k < depth; ++k) step(k);
  }
}

// The operands of one row group, read from the arguments once: its tiles then keep every
// pointer in registers. (The vector stores go through memcpy, which may alias anything, so a
// field of PlanarArgs read inside the tile loop would be read again after every store.)
template <int R>
struct PlanarGroup {
  const nam::kernels::PlanarSource* sources;
  int num_sources;
  nam::kernels::PlanarSource first;  // sources[0]
  std::ptrdiff_t w_offset;  // a source's weights for the group start r0 x depth floats in
  float bias[R];
  const float* init;
  std::ptrdiff_t ldinit;
  float* y;
  std::ptrdiff_t ldy;
};

// The source lists of a product: any, taken in a loop, or one source of the product's depth
// started from `init` (a layer 1x1 from the residual) or from the bias alone (a rechannel),
// whose tiles have no loop and keep their accumulators in registers throughout. (Across the
// loop over sources the compiler kept some accumulators on the stack, a store and a reload
// each per source: a layer 1x1 of 8 channels ran at 56% of the multiply-add peak, a fifth
// slower than with the single source.)
//
// `taps`: T sources of the product's depth (the taps of a dilated convolution) and a last one of
// depth 1 (a condition row mixed in), all unrolled in the tile, so that its sums too stay in
// registers from the bias to the store (with AVX2 the taps of an 8-channel layer of kernel 3
// took about 108 cycles per 8 frames instead of 127, 100 being the multiply-add bound).
enum class Sources { list, one_from_init, one, taps };

// D: the depth of most sources (the taps of a convolution), unrolled; a source of another
// depth takes a loop.
template <int R, int F, int D, Sources S, int T = 0>
NAM_TILE_INLINE void planar_tile(const PlanarGroup<R>& g, int j0) {
  v8 acc[R][F];
  NAM_UNROLL for (int r = 0; r < R; ++r) {
    const v8 b = splat(g.bias[r]);
    NAM_UNROLL for (int f = 0; f < F; ++f) {
      if constexpr (S == Sources::list || S == Sources::taps) {
        acc[r][f] = g.init ? b + load8(g.init + r * g.ldinit + j0 + 8 * f) : b;
      } else if constexpr (S == Sources::one_from_init) {
        acc[r][f] = b + load8(g.init + r * g.ldinit + j0 + 8 * f);
      } else {
        acc[r][f] = b;
      }
    }
  }
  if constexpr (S == Sources::list) {
    for (int s = 0; s < g.num_sources; ++s) {
      const nam::kernels::PlanarSource& src = g.sources[s];
      const float* w = src.w + g.w_offset * src.depth;
      const float* x = src.x + j0;
      if (D > 0 && src.depth == D) {
        planar_source<R, F, D>(acc, w, x, src.ldx, D);
      } else {
        planar_source<R, F, 0>(acc, w, x, src.ldx, src.depth);
      }
    }
  } else if constexpr (S == Sources::taps) {
    NAM_UNROLL for (int t = 0; t < T; ++t) {
      const nam::kernels::PlanarSource& src = g.sources[t];
      planar_source<R, F, D>(acc, src.w + g.w_offset * D, src.x + j0, src.ldx, D);
    }
    const nam::kernels::PlanarSource& src = g.sources[T];
    planar_source<R, F, 1>(acc, src.w + g.w_offset, src.x + j0, src.ldx, 1);
  } else {
    planar_source<R, F, D, true>(acc, g.first.w + g.w_offset * D, g.first.x + j0, g.first.ldx, D);
  }
  NAM_UNROLL for (int r = 0; r < R; ++r) {
    NAM_UNROLL for (int f = 0; f < F; ++f) store8(g.y + r * g.ldy + j0 + 8 * f, acc[r][f]);
  }
}

// Frame vectors of one row group: tiles of F vectors, then one tile of the vectors left.
template <int R, int F, int D, Sources S, int T, int G = F - 1>
inline void planar_rest(const PlanarGroup<R>& g, int j, int vectors) {
  if constexpr (G > 0) {
    if (vectors == G) {
      planar_tile<R, G, D, S, T>(g, j);
      return;
    }
    planar_rest<R, F, D, S, T, G - 1>(g, j, vectors);
  }
}

// Tanh and head sum over rows [r0, r0 + rows) once their products are stored (still in L1);
// rows that lie back to back (the usual case) are one run. (Activated in registers at the end
// of each tile, the taps of an 8-channel layer ran a quarter slower with AVX2: the tanh
// temporaries pushed the 12 accumulators out of the registers, and at 2 vectors a tile the
// loads per multiply-add grew.)
void planar_epilogue(const nam::kernels::PlanarArgs& a, int r0, int rows, int vectors) {
  const std::ptrdiff_t whole = static_cast<std::ptrdiff_t>(vectors) * 8;
  if (a.ldy == whole && (!a.sum || a.ldsum == whole)) {
    activate(a.y + r0 * a.ldy, a.sum ? a.sum + r0 * a.ldsum : nullptr, a.tanh, static_cast<std::ptrdiff_t>(rows) * vectors);
    return;
  }
  for (int r = r0; r < r0 + rows; ++r) {
    activate(a.y + r * a.ldy, a.sum ? a.sum + r * a.ldsum : nullptr, a.tanh, vectors);
  }
}

template <int R>
PlanarGroup<R> planar_group(const nam::kernels::PlanarArgs& a, int r0) {
  PlanarGroup<R> g;
  g.sources = a.sources;
  g.num_sources = a.num_sources;
  g.first = a.sources[0];
  g.w_offset = r0;
  NAM_UNROLL for (int r = 0; r < R; ++r) g.bias[r] = a.bias ? a.bias[r0 + r] : 0.0f;
  g.init = a.init ? a.init + r0 * a.ldinit : nullptr;
  g.ldinit = a.ldinit;
  g.y = a.y + r0 * a.ldy;
  g.ldy = a.ldy;
  return g;
}

// The frame vectors [v0, v1) of one row group.
template <int R, int F, int D, Sources S, int T>
__attribute__((noinline)) void planar_rows(const PlanarGroup<R>& group, int v0, int v1) {
#if defined(__AVX__)
  // A copy that the tiles' stores cannot change, so that its fields stay in registers.
  const PlanarGroup<R> g = group;
#else
  // On the baseline the copy made the products up to twice as slow (measured on the taps and
  // the 1x1 of 8 channels): the group is read where it lies.
  const PlanarGroup<R>& g = group;
#endif
  int v = v0;
  for (; v + F <= v1; v += F) planar_tile<R, F, D, S, T>(g, 8 * v);
  if (v < v1) planar_rest<R, F, D, S, T>(g, 8 * v, v1 - v);
}

// Frame vectors per tile for a row group of 1 to 4 rows. With AVX2 eight to twelve
// accumulators: enough chains to cover the multiply-add latency, and the inputs, a broadcast
// weight and the accumulators still fit the 16 registers. A group of 4 rows takes 3 vectors
// (12 chains, 7 loads per 12 multiply-adds; at 2 vectors, 8 chains, a tile of a short source
// such as a layer 1x1 waited on its own latency), its inputs held in registers by
// `in_register` (else the compiler folded them into the multiply-adds, one load per row). On
// the baseline a vector is two SSE registers: four.
#if defined(__AVX__)
constexpr int kPlanarVectors[5] = {0, 8, 4, 3, 3};
#else
constexpr int kPlanarVectors[5] = {0, 4, 2, 1, 1};
#endif
// Layer widths that run planar, as measured over whole models. With AVX2 every width up to 16:
// `gemm` keeps a lone row block (8 channels) at one memory broadcast per multiply-add, which
// the load ports cannot feed, and at 16 the planar form is as fast or faster. With SSE2 too, since
// the whole-layer kernel works at the native width (at 16 channels a third faster than `gemm`,
// whose 8-lane values are two registers there); elsewhere `gemm` takes the whole row blocks
// (measured before the whole-layer kernel).
bool planar_channels(int channels) {
#if defined(__SSE2__) || defined(__AVX2__)
  return channels >= 1 && channels <= 16;
#else
  return channels >= 1 && channels <= 12 && channels % 8 != 0;
#endif
}

// Frame vectors per pass over the row groups: every group reads the same inputs, so the frames
// go in chunks whose inputs stay in L1 from one group to the next (a plane of a long dilated
// history is read from L2 or beyond once, not once per group).
constexpr int kPlanarChunkVectors = 8;

// Asks for the cache lines of the output frame vectors [v0, v1) of a product, to be written.
inline void prefetch_output(const nam::kernels::PlanarArgs& a, int v0, int v1) {
  for (int r = 0; r < a.rows; ++r) {
    const float* p = a.y + r * a.ldy;
    for (int f = 8 * v0; f < 8 * v1 + 15; f += 16) __builtin_prefetch(p + f, 1);
  }
}

template <int D, Sources S, int T = 0>
inline void planar_sources(const nam::kernels::PlanarArgs& a) {
  constexpr int F4 = kPlanarVectors[4], F3 = kPlanarVectors[3], F2 = kPlanarVectors[2], F1 = kPlanarVectors[1];
  const int vectors = (a.cols + 7) / 8;
  for (int v0 = 0; v0 < vectors; v0 += kPlanarChunkVectors) {
    const int v1 = vectors - v0 < kPlanarChunkVectors ? vectors : v0 + kPlanarChunkVectors;
    if constexpr (S == Sources::one_from_init) {
      if (v0 == 0) prefetch_output(a, v0, v1);
      if (v1 < vectors) prefetch_output(a, v1, vectors - v1 < kPlanarChunkVectors ? vectors : v1 + kPlanarChunkVectors);
    }
    for (int r = 0; r < a.rows;) {
      switch (nam::kernels::planar_group_rows(a.rows, r)) {
        case 4: planar_rows<4, F4, D, S, T>(planar_group<4>(a, r), v0, v1); r += 4; break;
        case 3: planar_rows<3, F3, D, S, T>(planar_group<3>(a, r), v0, v1); r += 3; break;
        case 2: planar_rows<2, F2, D, S, T>(planar_group<2>(a, r), v0, v1); r += 2; break;
        default: planar_rows<1, F1, D, S, T>(planar_group<1>(a, r), v0, v1); r += 1; break;
      }
    }
  }
  if (a.tanh || a.sum) planar_epilogue(a, 0, a.rows, vectors);
}

// The single-source tiles only on targets with vector registers: without them no tile keeps
// its accumulators in registers anyway, and the variants would only lengthen the compile.
template <int D>
inline void planar_depth(const nam::kernels::PlanarArgs& a) {
#if defined(__SSE2__) || defined(__ARM_NEON) || defined(__AVX__)
  if constexpr (D > 0) {
    if (a.num_sources == 1) {
      if (a.init) {
        planar_sources<D, Sources::one_from_init>(a);
      } else {
        planar_sources<D, Sources::one>(a);
      }
      return;
    }
  }
#endif
#if defined(__AVX__)
  if constexpr (D > 0) {
    // The taps of a convolution of kernel 3 or 6 with a condition row: the tiles without the
    // loop over sources (on the baseline, where a v8 is two registers, the sums do not all fit
    // the registers anyway).
    const auto taps = [&](auto t) {
      constexpr int T = decltype(t)::value;
      if (a.num_sources != T + 1 || a.sources[T].depth != 1) return false;
      for (int s = 0; s < T; ++s) {
        if (a.sources[s].depth != D) return false;
      }
      planar_sources<D, Sources::taps, T>(a);
      return true;
    };
    if (taps(std::integral_constant<int, 3>{}) || taps(std::integral_constant<int, 6>{})) return;
  }
#endif
  planar_sources<D, Sources::list>(a);
}

void planar(const nam::kernels::PlanarArgs& a) {
  if (a.rows <= 0 || a.cols <= 0 || a.num_sources <= 0) return;
  switch (a.sources[0].depth) {
    case 4: planar_depth<4>(a); break;
    case 6: planar_depth<6>(a); break;
    case 8: planar_depth<8>(a); break;
    case 12: planar_depth<12>(a); break;
    case 16: planar_depth<16>(a); break;
    default: planar_depth<0>(a); break;
  }
}

#include "nam/kernels/layer_impl.inl"

// y = f(y) in place over n floats, whole vectors and then the rest through a vector of copies.
template <v8 (*F)(v8)>
void map_run(float* data, std::ptrdiff_t n) {
  std::ptrdiff_t i = 0;
  for (; i + 8 <= n; i += 8) store8(data + i, F(load8(data + i)));
  if (i < n) {
    float tmp[8] = {};
    const std::ptrdiff_t rest = n - i;
    for (std::ptrdiff_t k = 0; k < rest; ++k) tmp[k] = data[i + k];
    store8(tmp, F(load8(tmp)));
    for (std::ptrdiff_t k = 0; k < rest; ++k) data[i + k] = tmp[k];
  }
}
// The Tanh activation (the whole vectors as the activation passes take them, then the rest) and
// the LSTM gates' exponential (vector_math.hpp).
void tanh_run(float* data, std::ptrdiff_t n) {
  const std::ptrdiff_t whole = n / 8 * 8;
  activate(data, nullptr, true, whole / 8);
  map_run<&tanh8>(data + whole, n - whole);
}
v8 exp8(v8 x) { return nam::vmath::exp(x); }
void exp_run(float* data, std::ptrdiff_t n) { map_run<&exp8>(data, n); }
v8 tanh_short_chain8(v8 x) { return nam::vmath::tanh_short_chain(x); }
void tanh_short_chain_run(float* data, std::ptrdiff_t n) { map_run<&tanh_short_chain8>(data, n); }

// Layout changes in 4 x 4 blocks transposed in registers: four loads and four stores per
// sixteen values, where a plain loop makes one strided access per value (and its stores,
// plane strides apart, keep colliding with the next loads in the store buffer's address
// check).
inline void transpose4(v4& a, v4& b, v4& c, v4& d) {
  const v4 t0 = __builtin_shufflevector(a, b, 0, 4, 1, 5);
  const v4 t1 = __builtin_shufflevector(a, b, 2, 6, 3, 7);
  const v4 t2 = __builtin_shufflevector(c, d, 0, 4, 1, 5);
  const v4 t3 = __builtin_shufflevector(c, d, 2, 6, 3, 7);
  a = __builtin_shufflevector(t0, t2, 0, 1, 4, 5);
  b = __builtin_shufflevector(t0, t2, 2, 3, 6, 7);
  c = __builtin_shufflevector(t1, t3, 0, 1, 4, 5);
  d = __builtin_shufflevector(t1, t3, 2, 3, 6, 7);
}

void to_planes_run(const float* src, std::ptrdiff_t ld, int rows, int n, float* dst, std::ptrdiff_t plane) {
  if (rows == 1 && ld == 1) {
    std::memcpy(dst, src, sizeof(float) * static_cast<std::size_t>(n));
    return;
  }
  int j = 0;
  for (; j + 4 <= n; j += 4) {
    const float* s = src + j * ld;
    for (int r = 0; r < rows; r += 4) {
      const int valid = rows - r < 4 ? rows - r : 4;
      v4 a = load_part4(s + r, valid), b = load_part4(s + ld + r, valid), c = load_part4(s + 2 * ld + r, valid),
         d = load_part4(s + 3 * ld + r, valid);
      transpose4(a, b, c, d);
      float* o = dst + r * plane + j;
      store4(o, a);
      if (valid > 1) store4(o + plane, b);
      if (valid > 2) store4(o + 2 * plane, c);
      if (valid > 3) store4(o + 3 * plane, d);
    }
  }
  for (; j < n; ++j) {
    for (int r = 0; r < rows; ++r) dst[r * plane + j] = src[j * ld + r];
  }
}

void from_planes_run(const float* src, std::ptrdiff_t plane, int rows, int n, float* dst, std::ptrdiff_t ld) {
  if (rows == 1 && ld == 1) {
    std::memcpy(dst, src, sizeof(float) * static_cast<std::size_t>(n));
    return;
  }
  int j = 0;
  for (; j + 4 <= n; j += 4) {
    float* o = dst + j * ld;
    for (int r = 0; r < rows; r += 4) {
      const int valid = rows - r < 4 ? rows - r : 4;
      const float* s = src + r * plane + j;
      v4 a = load4(s), b = valid > 1 ? load4(s + plane) : v4{}, c = valid > 2 ? load4(s + 2 * plane) : v4{},
         d = valid > 3 ? load4(s + 3 * plane) : v4{};
      transpose4(a, b, c, d);
      store_part4(o + r, a, valid);
      store_part4(o + ld + r, b, valid);
      store_part4(o + 2 * ld + r, c, valid);
      store_part4(o + 3 * ld + r, d, valid);
    }
  }
  for (; j < n; ++j) {
    for (int r = 0; r < rows; ++r) dst[j * ld + r] = src[r * plane + j];
  }
}

void add_run(float* y, const float* x, std::ptrdiff_t n) {
  std::ptrdiff_t i = 0;
  for (; i + 8 <= n; i += 8) store8(y + i, load8(y + i) + load8(x + i));
  for (; i < n; ++i) y[i] += x[i];
}

template <int NV>
inline void fir_tile(const float* w, int taps, const float* x, float* y, float bias) {
  v8 acc[NV];
  NAM_UNROLL for (int v = 0; v < NV; ++v) acc[v] = splat(bias);
  for (int k = 0; k < taps; ++k) {
    const v8 wk = splat(w[k]);
    NAM_UNROLL for (int v = 0; v < NV; ++v) acc[v] = acc[v] + wk * load8(x + k + 8 * v);
  }
  NAM_UNROLL for (int v = 0; v < NV; ++v) store8(y + 8 * v, acc[v]);
}

void fir_run(const float* w, int taps, const float* x, float* y, int n, float bias) {
  int j = 0;
  for (; j + 32 <= n; j += 32) fir_tile<4>(w, taps, x + j, y + j, bias);
  for (; j + 8 <= n; j += 8) fir_tile<1>(w, taps, x + j, y + j, bias);
  for (; j < n; ++j) {
    float s = 0.0f;
    for (int k = 0; k < taps; ++k) s += w[k] * x[j + k];
    y[j] = bias + s;
  }
}

double madd_loop(std::int64_t iterations, float seed) {
  // Twelve independent chains of the target's own vectors in named registers hide the latency of
  // the multiply-add units (or of the adder behind each multiply without FMA). Chains of 8-lane
  // values would be two registers each on the baseline: 24 values and two constants do not fit
  // its 16 registers, and the loop ran on the stack, at two thirds of the rate the units reach.
  vec a0 = splatv(seed), a1 = splatv(seed * 2), a2 = splatv(seed * 3), a3 = splatv(seed * 4), a4 = splatv(seed * 5),
      a5 = splatv(seed * 6), a6 = splatv(seed * 7), a7 = splatv(seed * 8), a8 = splatv(seed * 9), a9 = splatv(seed * 10),
      a10 = splatv(seed * 11), a11 = splatv(seed * 12);
  const vec m = splatv(0.999999f);
  const vec d = splatv(1e-7f);
  for (std::int64_t i = 0; i < iterations; ++i) {
    a0 = a0 * m + d;
    a1 = a1 * m + d;
    a2 = a2 * m + d;
    a3 = a3 * m + d;
    a4 = a4 * m + d;
    a5 = a5 * m + d;
    a6 = a6 * m + d;
    a7 = a7 * m + d;
    a8 = a8 * m + d;
    a9 = a9 * m + d;
    a10 = a10 * m + d;
    a11 = a11 * m + d;
  }
  const vec total = ((a0 + a1) + (a2 + a3)) + ((a4 + a5) + (a6 + a7)) + ((a8 + a9) + (a10 + a11));
  float out[kW];
  std::memcpy(out, &total, sizeof total);
  volatile float sink = out[0];
  (void)sink;
  return static_cast<double>(iterations) * 12 * kW * 2;
}

}  // namespace

namespace nam::kernels {
extern const Table NAM_KERNEL_TABLE_SYMBOL;
const Table NAM_KERNEL_TABLE_SYMBOL = {NAM_KERNEL_TABLE_NAME, &gemm, &planar, &layer_size, &pack_layer, &planar_layer, &planar_channels, &tanh_run, &exp_run, &tanh_short_chain_run, &to_planes_run, &from_planes_run, &add_run, &fir_run, &madd_loop};
}  // namespace nam::kernels
