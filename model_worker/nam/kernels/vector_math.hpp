// Single-precision exponential, tanh and logistic function on the compiler's generic vector
// types (4 or 8 lanes), for the kernel tables: each within one unit in the last place of the
// correctly rounded value, and with NaN kept.
//
// exp: x = n ln 2 + r with |r| <= ln 2 / 2 (ln 2 split in two parts so that n ln 2 is exact),
// e^r = 1 + y with y by a degree-7 polynomial, and e^x = 2^n + 2^n y, one multiply-add with
// 2^n put into the exponent. Arguments are clamped to [-87.33, 88.37], whose ends give the
// smallest normal float and 2.2e38 (the logistic function is already 0 or 1 there).
// tanh with AVX2: a polynomial per interval of |x|, its coefficients picked per lane by
// permutes (tanh_octaves and tanh_half_octaves, below), no exponential or division.
// Otherwise:
// tanh: below |x| = 0.625 an odd polynomial in x (no cancellation near 0), above it
// 1 - 2 / (e^(2|x|) + 1) with the sign of x; from |x| = 9 on the value rounds to 1. Both are
// evaluated for every lane and the right one kept, so the cost is in operations: no clamp or
// check that the ranges do not need (NaN takes the polynomial, which keeps it; the exponential
// of 2 |x| <= 18 needs no clamp), and the comparisons, minimum and blend are single
// instructions where the target has them (the compiler splits 8-lane comparisons on SSE2 into
// a lane at a time).
// sigmoid: 1 / (1 + e^(-z)), a true division.
#pragma once

#include <cstdint>
#if defined(__AVX__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace nam::vmath {
// One namespace per instruction set: the kernel tables of several instruction sets are linked
// into one program, and each must keep its own copies of these functions (the same names with
// different code would otherwise be one definition to the linker).
#if defined(__AVX2__) && defined(__FMA__)
inline namespace avx2 {
#elif defined(__AVX__)
inline namespace avx {
#else
inline namespace base {
#endif

// The integer vector of V's width (what a comparison of two V yields).
template <class V>
using Bits = decltype(V{} < V{});

template <class V>
inline V splat(float x) {
  V v = {};
  return v + x;
}

// a where the mask is set, else b.
template <class V>
inline V pick(Bits<V> mask, V a, V b) {
  return (V)((mask & (Bits<V>)a) | (~mask & (Bits<V>)b));
}

#if defined(__SSE2__)
// An 8-lane value on SSE2 is two registers: op on each half.
template <class V, class Op>
inline V on_halves(V a, V b, V c, V d, Op op) {
  static_assert(sizeof(V) == 32, "two halves");
  __m128 h[4][2];
  __builtin_memcpy(h[0], &a, 32);
  __builtin_memcpy(h[1], &b, 32);
  __builtin_memcpy(h[2], &c, 32);
  __builtin_memcpy(h[3], &d, 32);
  __m128 r[2] = {op(h[0][0], h[1][0], h[2][0], h[3][0]), op(h[0][1], h[1][1], h[2][1], h[3][1])};
  V out;
  __builtin_memcpy(&out, r, 32);
  return out;
}
#endif

// The smaller of a and b; b when either is NaN (the x86 minimum).
template <class V>
inline V min(V a, V b) {
#if defined(__AVX__)
  if constexpr (sizeof(V) == 32) {
    return (V)_mm256_min_ps((__m256)a, (__m256)b);
  } else
#endif
#if defined(__SSE2__)
      if constexpr (sizeof(V) == 16) {
    return (V)_mm_min_ps((__m128)a, (__m128)b);
  } else if constexpr (sizeof(V) == 32) {
    return on_halves(a, b, a, b, [](__m128 x, __m128 y, __m128, __m128) { return _mm_min_ps(x, y); });
  } else
#endif
  {
    return pick<V>(a < b, a, b);
  }
}

// The larger of a and b; b when either is NaN.
template <class V>
inline V max(V a, V b) {
#if defined(__AVX__)
  if constexpr (sizeof(V) == 32) {
    return (V)_mm256_max_ps((__m256)a, (__m256)b);
  } else
#endif
#if defined(__SSE2__)
      if constexpr (sizeof(V) == 16) {
    return (V)_mm_max_ps((__m128)a, (__m128)b);
  } else if constexpr (sizeof(V) == 32) {
    return on_halves(a, b, a, b, [](__m128 x, __m128 y, __m128, __m128) { return _mm_max_ps(x, y); });
  } else
#endif
  {
    return pick<V>(a > b, a, b);
  }
}

// x where a >= b, else y (y where a is NaN).
template <class V>
inline V select_ge(V a, V b, V x, V y) {
#if defined(__AVX__)
  if constexpr (sizeof(V) == 32) {
    return (V)_mm256_blendv_ps((__m256)y, (__m256)x, _mm256_cmp_ps((__m256)a, (__m256)b, _CMP_GE_OQ));
  } else if constexpr (sizeof(V) == 16) {
    return (V)_mm_blendv_ps((__m128)y, (__m128)x, _mm_cmp_ps((__m128)a, (__m128)b, _CMP_GE_OQ));
  } else
#elif defined(__SSE2__)
  const auto sse = [](__m128 a4, __m128 b4, __m128 x4, __m128 y4) {
    const __m128 m = _mm_cmpge_ps(a4, b4);
    return _mm_or_ps(_mm_and_ps(m, x4), _mm_andnot_ps(m, y4));
  };
  if constexpr (sizeof(V) == 16) {
    return (V)sse((__m128)a, (__m128)b, (__m128)x, (__m128)y);
  } else if constexpr (sizeof(V) == 32) {
    return on_halves(a, b, x, y, sse);
  } else
#endif
  {
    return pick<V>(a >= b, x, y);
  }
}

// e^(K t) = s + K s y for |K t| <= 88.37, K = 1 or 2: returns y and sets ks = K s, s = 2^n.
// For K = 2 every step is the step for K t scaled by a power of two, so the values are those
// of e^(K t) exactly, without the multiply that forms K t.
template <int K, class V>
inline V exp_parts(V t, V& ks) {
  static_assert(K == 1 || K == 2, "a power of two that keeps the scaling exact");
  constexpr float k = K;
  // Round K t / ln 2 to the nearest integer n by the 1.5 * 2^23 trick (|n| < 2^22 here); the
  // low bits of `shifted` then hold n + 2^22.
  const V magic = splat<V>(12582912.0f);
  const V shifted = t * (k * 1.44269504088896341f) + magic;
  const V n = shifted - magic;
  V r = t - n * (0.693359375f / k);
  r = r - n * (-2.12194440e-4f / k);
  // y = r + K r^2 p(K r), p of degree 5 taken as three pairs of terms in r, joined by
  // Horner's rule in r^2: three multiply-adds in a chain instead of five (the LSTM's step
  // waits on two of these in series), in as many operations.
  const V r2 = r * r;
  const V p01 = r * (k * k * 1.6666665459e-1f) + k * 5.0000001201e-1f;
  const V p23 = r * (k * k * k * k * 8.3334519073e-3f) + k * k * k * 4.1665795894e-2f;
  const V p45 = r * (k * k * k * k * k * k * 1.9875691500e-4f) + k * k * k * k * k * 1.3981999507e-3f;
  const V p = (p45 * r2 + p23) * r2 + p01;
  // K 2^n: the biased exponent n + 127 + log2 K = (bits of shifted) - (bits of magic - 127 -
  // log2 K), in [1, 254].
  const Bits<V> biased = (Bits<V>)shifted - static_cast<std::int32_t>(0x4b400000 - 127 - (K - 1));
  ks = (V)(biased << 23);
  return p * r2 + r;
}

template <class V>
inline V exp(V x) {
  // The bounds first: the minimum and maximum return their second operand, x, for a NaN.
  const V xc = max<V>(splat<V>(-87.33f), min<V>(splat<V>(88.37f), x));
  V s;
  const V y = exp_parts<1>(xc, s);
  return y * s + s;
}

#if defined(__AVX2__) && defined(__FMA__)
// tanh on 8 lanes without exponential or division, for many independent vectors: |x| (at
// most 10, from where the value rounds to 1) falls in one of four intervals, those where
// 1.3125 |x| + 1 lies in one octave: [0, 16/21), [16/21, 16/7), [16/7, 16/3) and [16/3, 10].
// The index is a multiply-add and a shift (the permute reads the low two bits), and each lane
// takes its interval's centre and coefficients with an in-lane permute, which costs half as
// much as a permute across the whole register (the table is held twice, once per half), and
// evaluates a degree-10 polynomial in |x| - centre by Horner's rule. The first interval's
// centre is 0 with the constant term 0 and the linear term 1, so that small arguments keep
// their relative precision; the other centres are floats whose tanh is a float to within a
// five-hundredth of a unit. A lane whose 1.3125 |x| + 1 rounds up into the next octave lies
// within a rounding of that interval's start, where its polynomial still holds. Every float
// was checked to be within one unit in the last place.
// Row 0 the centres, rows 1-11 the coefficients of degree 0-10; lane (3 + k) mod 4 of each
// half holds interval k.
alignas(32) inline constexpr float tanh_octaves_table[12][8] = {
    {1.5238727f, 3.8095071f, 7.691242f, 0.0f, 1.5238727f, 3.8095071f, 7.691242f, 0.0f},
    {0.9093702f, 0.99901843f, 0.9999996f, 0.0f, 0.9093702f, 0.99901843f, 0.9999996f, 0.0f},
    {0.17304596f, 0.0019621586f, 8.362422e-07f, 1.0f, 0.17304596f, 0.0019621586f, 8.362422e-07f, 1.0f},
    {-0.15736279f, -0.0019601944f, -8.3656585e-07f, 8.648336e-08f, -0.15736279f, -0.0019601944f, -8.3656585e-07f, 8.648336e-08f},
    {0.085415706f, 0.0013044241f, 5.5070285e-07f, -0.3333379f, 0.085415706f, 0.0013044241f, 5.5070285e-07f, -0.3333379f},
    {-0.025222424f, -0.00064984726f, -2.7469827e-07f, 8.133283e-05f, -0.025222424f, -0.00064984726f, -2.7469827e-07f, 8.133283e-05f},
    {-0.0016573874f, 0.00025740595f, 1.1717462e-07f, 0.13264136f, -0.0016573874f, 0.00025740595f, 1.1717462e-07f, 0.13264136f},
    {0.0064411024f, -8.410151e-05f, -3.946787e-08f, 0.003221025f, 0.0064411024f, -8.410151e-05f, -3.946787e-08f, 0.003221025f},
    {-0.00390098f, 2.371783e-05f, 8.201209e-09f, -0.062494047f, -0.00390098f, 2.371783e-05f, 8.201209e-09f, -0.062494047f},
    {0.0010748114f, -5.796234e-06f, -1.9496653e-09f, 0.012030746f, 0.0010748114f, -5.796234e-06f, -1.9496653e-09f, 0.012030746f},
    {0.00035791344f, 9.405789e-07f, 9.99132e-10f, 0.01632419f, 0.00035791344f, 9.405789e-07f, 9.99132e-10f, 0.01632419f},
    {-0.00034192167f, -3.920857e-08f, -2.0822472e-10f, -0.0068859756f, -0.00034192167f, -3.920857e-08f, -2.0822472e-10f, -0.0068859756f},
};

// That tanh of L vectors in lockstep, the same operations on each (so the same floats as one at
// a time): the L evaluations step through the table together, each row loaded once for all. A
// lone evaluation is a chain of a dozen dependent multiply-adds, and a stream of them, one
// after another, keeps the out-of-order core waiting on that chain; side by side the multiply-
// adds of the L chains fill each other's latency and the stream runs at what the units
// deliver (four at a time: 10.1 against 12.8 cycles of the time-stamp counter a vector on the
// machine the models were measured on; three and six ran slower).
template <int L>
inline void tanh_octaves_lockstep(__m256* x) {
  const __m256 sign_bit = _mm256_set1_ps(-0.0f);
  __m256 sign[L], t[L], p[L];
  __m256i k[L];
  const __m256 centres = _mm256_load_ps(tanh_octaves_table[0]);
  const __m256 top = _mm256_load_ps(tanh_octaves_table[11]);
  for (int c = 0; c < L; ++c) {
    sign[c] = _mm256_and_ps(x[c], sign_bit);
    const __m256 a = _mm256_min_ps(_mm256_set1_ps(10.0f), _mm256_andnot_ps(sign_bit, x[c]));
    k[c] = _mm256_srli_epi32(_mm256_castps_si256(_mm256_fmadd_ps(a, _mm256_set1_ps(1.3125f), _mm256_set1_ps(1.0f))), 23);
    t[c] = _mm256_sub_ps(a, _mm256_permutevar_ps(centres, k[c]));
    p[c] = _mm256_permutevar_ps(top, k[c]);
  }
  for (int r = 10; r >= 1; --r) {
    const __m256 coefficients = _mm256_load_ps(tanh_octaves_table[r]);
    for (int c = 0; c < L; ++c) p[c] = _mm256_fmadd_ps(p[c], t[c], _mm256_permutevar_ps(coefficients, k[c]));
  }
  for (int c = 0; c < L; ++c) x[c] = _mm256_or_ps(p[c], sign[c]);
}

// One vector alone.
inline __m256 tanh_octaves(__m256 x) {
  __m256 v[1] = {x};
  tanh_octaves_lockstep<1>(v);
  return v[0];
}

// tanh on 8 lanes in few dependent steps, for a recurrence that waits on each result: eight
// intervals of |x| (at most 9.01), those where 1.5 |x| + 1 has one exponent and first
// mantissa bit: [0, 1/3), [1/3, 2/3), [2/3, 4/3), [4/3, 2), [2, 10/3), [10/3, 14/3),
// [14/3, 22/3) and [22/3, 9.01], narrow where tanh bends most. The index is again a
// multiply-add and a shift (the permute reads the low three bits; 1.5 |x| + 1 < 16 keeps the
// eight apart), the centre and coefficients come from permutes across the register, and the
// polynomial has degree 7, its even and odd powers taken as two chains in t^2 and joined by
// one last multiply-add: four dependent steps after t^2 instead of seven, one operation more
// than Horner's rule. Centres as above; every float was checked to be within one unit in the
// last place.
inline __m256 tanh_half_octaves(__m256 x) {
  // Row 0 the centres, rows 1-8 the coefficients of degree 0-7; lane (6 + k) mod 8 holds
  // interval k.
  alignas(32) static constexpr float kTable[9][8] = {
      {0.9999986f, 1.6666671f, 2.6666908f, 4.0000215f, 6.000394f, 8.115367f, 0.0f, 0.4999994f},
      {0.7615936f, 0.93110967f, 0.99039096f, 0.9993293f, 0.9999877f, 0.9999998f, 0.0f, 0.4621167f},
      {0.4199752f, 0.1330348f, 0.019125786f, 0.0013408917f, 2.45476e-05f, 3.5738947e-07f, 1.0f, 0.7864482f},
      {-0.3198521f, -0.12386976f, -0.018941779f, -0.001340059f, -2.4651996e-05f, -3.5433902e-07f, -2.2961882e-07f, -0.3634308f},
      {0.10360701f, 0.070991255f, 0.012383795f, 0.0008921736f, 1.6440328e-05f, 2.3777858e-07f, -0.33332005f, -0.09420651f},
      {0.027805477f, -0.024823694f, -0.005954246f, -0.00044398615f, -7.867696e-06f, -1.3082483e-07f, -0.0002536572f, 0.16466784f},
      {-0.046384882f, 0.0024003214f, 0.0021979376f, 0.0001766735f, 3.147026e-06f, 5.133875e-08f, 0.13551566f, -0.026888495f},
      {0.017466843f, 0.0034943593f, -0.00059866643f, -6.175458e-05f, -1.3877542e-06f, -5.1033595e-09f, -0.009031175f, -0.049887653f},
      {0.0032839759f, -0.0026111933f, 8.8244895e-05f, 1.717533e-05f, 3.953505e-07f, -6.887623e-10f, -0.038363025f, 0.021479916f},
  };
  const __m256 sign_bit = _mm256_set1_ps(-0.0f);
  const __m256 sign = _mm256_and_ps(x, sign_bit);
  const __m256 a = _mm256_min_ps(_mm256_set1_ps(9.01f), _mm256_andnot_ps(sign_bit, x));
  const __m256i k = _mm256_srli_epi32(_mm256_castps_si256(_mm256_fmadd_ps(a, _mm256_set1_ps(1.5f), _mm256_set1_ps(1.0f))), 22);
  const auto row = [&](int r) { return _mm256_permutevar8x32_ps(_mm256_load_ps(kTable[r]), k); };
  const __m256 t = _mm256_sub_ps(a, row(0));
  const __m256 t2 = _mm256_mul_ps(t, t);
  __m256 even = row(7), odd = row(8);
  for (int r = 5; r >= 1; r -= 2) {
    even = _mm256_fmadd_ps(even, t2, row(r));
    odd = _mm256_fmadd_ps(odd, t2, row(r + 1));
  }
  return _mm256_or_ps(_mm256_fmadd_ps(odd, t, even), sign);
}
#endif

template <class V>
inline V tanh(V x) {
#if defined(__AVX2__) && defined(__FMA__)
  if constexpr (sizeof(V) == 32) return (V)tanh_octaves((__m256)x);
#endif
  const Bits<V> sign = (Bits<V>)x & static_cast<std::int32_t>(0x80000000u);
  const V a = (V)((Bits<V>)x ^ sign);
  const V z = x * x;
  V q = splat<V>(-5.70498872745e-3f);
  q = q * z + 2.06390887954e-2f;
  q = q * z - 5.37397155531e-2f;
  q = q * z + 1.33314422036e-1f;
  q = q * z - 3.33332819422e-1f;
  const V small = (q * z) * a + a;
  // 1 - 2 / (e^(2a) + 1) with e^(2a) + 1 = 2s y + (s + 1), exact in s + 1 up to 2^24.
  V s2;
  const V y = exp_parts<2>(min<V>(a, splat<V>(9.0f)), s2);
  const V large = 1.0f - 2.0f / (y * s2 + (s2 * 0.5f + 1.0f));
  const V r = select_ge<V>(a, splat<V>(0.625f), large, small);
  return (V)((Bits<V>)r | sign);
}

// tanh of L vectors, each the same floats as tanh: with AVX2 in lockstep (tanh_octaves_lockstep),
// elsewhere one after another.
template <int L, class V>
inline void tanh_lockstep(V* x) {
#if defined(__AVX2__) && defined(__FMA__)
  if constexpr (sizeof(V) == 32) {
    __m256 m[L];
    __builtin_memcpy(m, x, sizeof m);
    tanh_octaves_lockstep<L>(m);
    __builtin_memcpy(x, m, sizeof m);
    return;
  }
#endif
  for (int c = 0; c < L; ++c) x[c] = tanh<V>(x[c]);
}

// tanh within the same one unit in the last place (with AVX2 not always the same float), in
// fewer dependent steps for a recurrence that waits on each result.
template <class V>
inline V tanh_short_chain(V x) {
#if defined(__AVX2__) && defined(__FMA__)
  if constexpr (sizeof(V) == 32) return (V)tanh_half_octaves((__m256)x);
#endif
  return tanh<V>(x);
}

template <class V>
inline V sigmoid(V z) {
  return 1.0f / (exp<V>(-z) + 1.0f);
}

}  // instruction set namespace
}  // namespace nam::vmath
