// Single-precision exponential, tanh and logistic function on the compiler's generic vector
// types (any width), for the kernel tables: each within about two units in the last place of
// the exact value, like the C library's expf and tanhf, and with NaN kept.
//
// exp: x = n ln 2 + r with |r| <= ln 2 / 2 (ln 2 split in two parts so that n ln 2 is exact),
// e^r by a degree-7 polynomial, 2^n put into the exponent.
// tanh: below |x| = 0.625 an odd polynomial in x (no cancellation near 0), above it
// 1 - 2 / (e^(2|x|) + 1) with the sign of x; from |x| = 9 on the value rounds to 1.
// sigmoid: 1 / (1 + e^(-z)), a true division.
#pragma once

#include <cstdint>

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

template <class V>
inline V clamp(V x, float lo, float hi) {
  x = pick<V>(x < splat<V>(lo), splat<V>(lo), x);
  return pick<V>(x > splat<V>(hi), splat<V>(hi), x);
}

template <class V>
inline V exp(V x) {
  const V xc = clamp<V>(x, -87.3f, 88.3f);
  // Round x / ln 2 to the nearest integer by the 1.5 * 2^23 trick (|n| < 2^22 here).
  const V magic = splat<V>(12582912.0f);
  const V shifted = xc * 1.44269504088896341f + magic;
  const V n = shifted - magic;
  const Bits<V> ni = (Bits<V>)shifted - (Bits<V>)magic;
  V r = xc - n * 0.693359375f;
  r = r - n * -2.12194440e-4f;
  V p = splat<V>(1.9875691500e-4f);
  p = p * r + 1.3981999507e-3f;
  p = p * r + 8.3334519073e-3f;
  p = p * r + 4.1665795894e-2f;
  p = p * r + 1.6666665459e-1f;
  p = p * r + 5.0000001201e-1f;
  const V e = (p * r) * r + r + 1.0f;
  const V scaled = e * (V)((ni + 127) << 23);
  return pick<V>(x != x, x, scaled);
}

template <class V>
inline V tanh(V x) {
  const Bits<V> sign = (Bits<V>)x & static_cast<std::int32_t>(0x80000000u);
  const V a = (V)((Bits<V>)x & 0x7fffffff);
  const V z = x * x;
  V s = splat<V>(-5.70498872745e-3f);
  s = s * z + 2.06390887954e-2f;
  s = s * z - 5.37397155531e-2f;
  s = s * z + 1.33314422036e-1f;
  s = s * z - 3.33332819422e-1f;
  const V small = (s * z) * a + a;
  const V ac = pick<V>(a < splat<V>(9.0f), a, splat<V>(9.0f));
  const V large = 1.0f - 2.0f / (exp<V>(ac + ac) + 1.0f);
  const V r = (V)((Bits<V>)pick<V>(a < splat<V>(0.625f), small, large) | sign);
  return pick<V>(x != x, x, r);
}

template <class V>
inline V sigmoid(V z) {
  return 1.0f / (exp<V>(-z) + 1.0f);
}

}  // namespace nam::vmath
