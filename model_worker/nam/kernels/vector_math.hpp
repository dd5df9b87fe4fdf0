// Single-precision exponential, tanh and logistic function on the compiler's generic vector
// types (4 or 8 lanes), for the kernel tables: each within one unit in the last place of the
// correctly rounded value, and with NaN kept.
//
// exp: x = n ln 2 + r with |r| <= ln 2 / 2 (ln 2 split in two parts so that n ln 2 is exact),
// e^r = 1 + y with y by a degree-7 polynomial, and e^x = 2^n + 2^n y, one multiply-add with
// 2^n put into the exponent. Arguments are clamped to [-87.33, 88.37], whose ends give the
// smallest normal float and 2.2e38 (the logistic function is already 0 or 1 there).
// tanh with AVX2: a polynomial per interval of |x|, its coefficients picked per lane by
// permutes (tanh_intervals, below), no exponential or division. Otherwise:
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
// tanh on 8 lanes without exponential or division: |x| (at most 9.01, from where the value
// rounds to 1) falls in one of eight intervals, [0, 1/4), [1/4, 1/2), [1/2, 1), [1, 2), [2, 3),
// [3, 4), [4, 6) and [6, 9.01], read off its exponent and first mantissa bit; each lane takes
// its interval's centre and coefficients with a permute and evaluates a degree-7 polynomial in
// |x| - centre by Horner's rule. The first interval's centre is 0 with the constant term 0 and
// the linear term 1, so that small arguments keep their relative precision; the other centres
// are floats whose tanh is a float to within a thousandth of a unit. Every float of [0, 13]
// was checked to be within one unit in the last place.
template <bool ShortChain>
inline __m256 tanh_intervals(__m256 x) {
  // Row 0 the centres, rows 1-8 the coefficients of degree 0-7; lane (4 + k) mod 8 holds
  // interval k.
  alignas(32) static constexpr float kTable[9][8] = {
      {2.50221896f, 3.50319934f, 5.0053792f, 7.51304722f, 0.0f, 0.375086069f, 0.748817742f, 1.49901605f},
      {0.986673176f, 0.998189509f, 0.999910176f, 0.999999404f, 0.0f, 0.358432412f, 0.634443104f, 0.904970288f},
      {0.0264760498f, 0.00361770391f, 0.000179633673f, 1.1908777e-06f, 1.0f, 0.871526182f, 0.597481966f, 0.181028783f},
      {-0.0261230711f, -0.0036111807f, -0.000179739916f, -1.20227367e-06f, -3.79363527e-08f, -0.312383235f, -0.379068762f, -0.163823202f},
      {0.0169494059f, 0.00239873375f, 0.000119809964f, 8.01419162e-07f, -0.333330482f, -0.178531438f, 0.0413349345f, 0.0879151747f},
      {-0.00801917538f, -0.00119002594f, -5.91554308e-05f, -3.71017109e-07f, -7.06316569e-05f, 0.168118075f, 0.100174285f, -0.0250116922f},
      {0.00285174884f, 0.000469088031f, 2.36496508e-05f, 1.4910043e-07f, 0.134121418f, 0.0176530369f, -0.0639780536f, -0.00272090686f},
      {-0.000697883661f, -0.000156134178f, -9.11613461e-06f, -7.20263813e-08f, -0.00423058495f, -0.0690481514f, -0.00238892133f, 0.00755334646f},
      {6.04837296e-05f, 4.17839365e-05f, 2.59250169e-06f, 2.03670432e-08f, -0.0444934517f, 0.0443263985f, 0.0211539958f, -0.00384895992f},
  };
  const __m256 sign = _mm256_and_ps(x, _mm256_set1_ps(-0.0f));
  const __m256 abs = _mm256_xor_ps(x, sign);
  // The minimum returns its second operand, |x|, for a NaN, which the polynomial keeps.
  const __m256 a = _mm256_min_ps(_mm256_set1_ps(9.01f), abs);
  // Interval k + 124: the octave's exponent below 2, the half-octave's number from 2 on (the
  // last interval taking [8, 9.01] too), and everything below 1/4 in interval 0; the permutes
  // read the low three bits.
  const __m256i bits = _mm256_castps_si256(_mm256_min_ps(_mm256_set1_ps(7.99f), abs));
  const __m256i octave = _mm256_srli_epi32(bits, 23);
  const __m256i half = _mm256_sub_epi32(_mm256_srli_epi32(bits, 22), _mm256_set1_epi32(128));
  const __m256i k = _mm256_max_epi32(_mm256_max_epi32(octave, half), _mm256_set1_epi32(124));
  const auto row = [&](int r) { return _mm256_permutevar8x32_ps(_mm256_load_ps(kTable[r]), k); };
  const __m256 t = _mm256_sub_ps(a, row(0));
  __m256 p;
  if constexpr (ShortChain) {
    // The terms of degree 2-7 by Estrin's scheme, the linear and constant terms added last as
    // in Horner's rule: two operations more, five steps of the chain instead of seven.
    const __m256 t2 = _mm256_mul_ps(t, t);
    const __m256 t4 = _mm256_mul_ps(t2, t2);
    const __m256 p23 = _mm256_fmadd_ps(row(4), t, row(3)), p45 = _mm256_fmadd_ps(row(6), t, row(5));
    const __m256 p67 = _mm256_fmadd_ps(row(8), t, row(7));
    const __m256 v = _mm256_fmadd_ps(p67, t4, _mm256_fmadd_ps(p45, t2, p23));
    p = _mm256_fmadd_ps(_mm256_fmadd_ps(v, t, row(2)), t, row(1));
  } else {
    p = row(8);
    for (int r = 7; r >= 1; --r) p = _mm256_fmadd_ps(p, t, row(r));
  }
  return _mm256_or_ps(p, sign);
}
#endif

template <class V>
inline V tanh(V x) {
#if defined(__AVX2__) && defined(__FMA__)
  if constexpr (sizeof(V) == 32) return (V)tanh_intervals<false>((__m256)x);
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

// The same values as tanh, in fewer dependent steps for a recurrence that waits on each result
// (a few operations more on AVX2).
template <class V>
inline V tanh_short_chain(V x) {
#if defined(__AVX2__) && defined(__FMA__)
  if constexpr (sizeof(V) == 32) return (V)tanh_intervals<true>((__m256)x);
#endif
  return tanh<V>(x);
}

template <class V>
inline V sigmoid(V z) {
  return 1.0f / (exp<V>(-z) + 1.0f);
}

}  // instruction set namespace
}  // namespace nam::vmath
