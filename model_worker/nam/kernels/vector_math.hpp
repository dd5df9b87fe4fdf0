// Single-precision exponential, tanh and logistic function on the compiler's generic vector
// types (4 or 8 lanes), for the kernel tables: each within one unit in the last place of the
// correctly rounded value, and with NaN kept.
//
// exp: x = n ln 2 + r with |r| <= ln 2 / 2 (ln 2 split in two parts so that n ln 2 is exact),
// e^r = 1 + y with y by a degree-7 polynomial, and e^x = 2^n + 2^n y, one multiply-add with
// 2^n put into the exponent. Arguments are clamped to [-87.33, 88.37], whose ends give the
// smallest normal float and 2.2e38 (the logistic function is already 0 or 1 there).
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

template <class V>
inline V tanh(V x) {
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

template <class V>
inline V sigmoid(V z) {
  return 1.0f / (exp<V>(-z) + 1.0f);
}

}  // namespace nam::vmath
