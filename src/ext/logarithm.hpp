// The library's natural logarithm: binary64 multiplies, adds and one division, each
// rounded on its own (no fused multiply-add, no C library), so that a log-likelihood has
// the same bits on every platform, compiler and vector width. Written once over GCC
// vector types, whose lanes never meet; one lane is the scalar log.
//
// x = 2^e * m with m in [sqrt(1/2), sqrt(2)) (subnormals scaled by 2^54 first), f = m - 1
// exactly (Sterbenz), and with s = f/(2 + f), z = s^2:
//     log(1 + f) = 2 atanh(s) = 2s + s*R,  R = sum over n >= 1 of 2 z^n/(2n + 1),
//     2s = f - (f^2/2 - s*f^2/2),
// so that f, exact, carries the result and the rounding errors fall on terms at most a
// fifth of it. |s| <= 0.1716, z <= 0.0295: the terms of R past n = 10 are below 2^-60 of
// the result. ln 2 comes in two parts, the first with 11 trailing zero bits so that
// e*ln2_hi is exact. The result is within 1 ulp of log x (the tests measure the largest
// error on a large sample). Special values: log(+-0) = -infinity, log(+infinity) =
// +infinity, and the quiet NaN 0x7ff8000000000000 for a negative x or a NaN.
#pragma once

#include <bit>
#include <cstdint>

namespace orvanel::ext {
namespace {

template <class V>
[[gnu::always_inline]] inline V natural_log(V x) {
  using I = decltype(x < x);  // 64-bit signed lanes, all ones where a comparison holds
  constexpr double kLn2Hi = 0x1.62e42fefa38p-1, kLn2Lo = 0x1.ef35793c7673p-45;
  constexpr double kSqrt2 = 0x1.6a09e667f3bcdp+0;
  const I subnormal = (x > 0.0) & (x < 0x1p-1022);
  const I bits = std::bit_cast<I>(subnormal ? x * 0x1p54 : x);
  // The biased exponent as a double: its bits under those of 2^52, then 2^52 taken off.
  const V biased = std::bit_cast<V>((bits >> 52) | std::bit_cast<std::int64_t>(0x1p52)) - 0x1p52;
  V m = std::bit_cast<V>((bits & 0x000fffffffffffff) | std::bit_cast<std::int64_t>(1.0));
  const I upper = m >= kSqrt2;
  m = upper ? m * 0.5 : m;
  const V e = (biased - (subnormal ? 1023.0 + 54.0 : 1023.0)) + (upper ? 1.0 : 0.0);

  const V f = m - 1.0;
  const V hfsq = (0.5 * f) * f;
  const V s = f / (2.0 + f);
  const V z = s * s;
  V r = z * (2.0 / 21);
  r = z * (2.0 / 19 + r);
  r = z * (2.0 / 17 + r);
  r = z * (2.0 / 15 + r);
  r = z * (2.0 / 13 + r);
  r = z * (2.0 / 11 + r);
  r = z * (2.0 / 9 + r);
  r = z * (2.0 / 7 + r);
  r = z * (2.0 / 5 + r);
  r = z * (2.0 / 3 + r);
  const V y = e * kLn2Hi + (f - (hfsq - (s * (hfsq + r) + e * kLn2Lo)));

  const V infinity = std::bit_cast<V>(I{} + 0x7ff0000000000000), nan = std::bit_cast<V>(I{} + 0x7ff8000000000000);
  return x == 0.0 ? -infinity : x == infinity ? infinity : x > 0.0 ? y : nan;
}

// One double, in the first lane of a vector of two (GCC mishandles the stack of a
// one-lane vector inlined into a loop).
inline double natural_log(double x) {
  typedef double Two __attribute__((vector_size(2 * sizeof(double))));
  return natural_log(Two{x, 1.0})[0];
}

}  // namespace
}  // namespace orvanel::ext
