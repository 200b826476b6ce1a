// Exact sums (exact.hpp). A double is m * 2^p units of 2^-1074 with m < 2^53 and
// 0 <= p <= 2045, so its bits fall on at most three consecutive base-2^32 digits below
// the last one. add(double) adds them there, signed, without carrying: each digit then
// grows by less than 2^32 per add, and the carries are propagated every 2^30 adds (or
// sooner) so that no word reaches 2^63.
#include "ext/exact.hpp"

#include <bit>
#include <cstdint>

namespace orvanel::ext {
namespace {

constexpr int kDigits = ExactSum::words - 3;  // the last one signed
constexpr int kTop = kDigits - 1;
constexpr int kPositiveInfinities = kDigits, kNegativeInfinities = kDigits + 1, kNaNs = kDigits + 2;
constexpr std::int64_t kDigitMask = 0xffffffff;
constexpr std::uint64_t kFraction = 0x000fffffffffffff;

// Two's complement addition that wraps rather than overflows: words a caller made up may
// hold anything, and the last digit and the counts then wrap with no undefined behaviour.
std::int64_t wrapping_add(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}

// Carries propagated from the lowest digit up: every digit but the last in 0..2^32-1, the
// value unchanged. Any int64 digits are allowed: each splits into its low 32 bits and its
// arithmetic high part, so that no intermediate exceeds 2^33 in magnitude.
void propagate(std::int64_t* w) {
  std::int64_t carry = 0;
  for (int i = 0; i < kTop; ++i) {
    const std::int64_t low = (w[i] & kDigitMask) + carry;
    carry = (w[i] >> 32) + (low >> 32);
    w[i] = low & kDigitMask;
  }
  w[kTop] = wrapping_add(w[kTop], carry);
}

// Bits pos .. pos+count-1 (count <= 53) of the non-negative integer whose propagated
// digits are d[0 .. kTop).
std::uint64_t bits_at(const std::int64_t* d, int pos, int count) {
  const auto digit = [d](int i) { return i < kTop ? static_cast<std::uint64_t>(d[i]) : 0; };
  const int i = pos / 32, r = pos % 32;
  std::uint64_t window = (digit(i) | digit(i + 1) << 32) >> r;
  if (r > 0) window |= digit(i + 2) << (64 - r);
  return window & ((std::uint64_t{1} << count) - 1);
}

// Whether any bit below `pos` is set.
bool any_below(const std::int64_t* d, int pos) {
  const int i = pos / 32, r = pos % 32;
  if ((d[i] & ((std::int64_t{1} << r) - 1)) != 0) return true;
  for (int k = 0; k < i; ++k)
    if (d[k] != 0) return true;
  return false;
}

// The finite sum held by propagated digits, rounded to nearest with ties to even.
double round_finite(std::int64_t* w) {
  const bool negative = w[kTop] < 0;
  if (negative) {
    for (int i = 0; i < kTop; ++i) w[i] = -w[i];
    w[kTop] = wrapping_add(0, static_cast<std::int64_t>(-static_cast<std::uint64_t>(w[kTop])));
    propagate(w);
  }
  const std::uint64_t sign = negative ? std::uint64_t{1} << 63 : 0;
  // The last digit weighs 2^1038: anything there lies beyond the largest double.
  if (w[kTop] != 0) return std::bit_cast<double>(sign | 0x7ff0000000000000);
  int high = kTop - 1;
  while (high >= 0 && w[high] == 0) --high;
  if (high < 0) return 0.0;  // +0.0, whatever zeros were added
  // With nb significant bits, the 53 from bit s = nb - 53 on (s = 0 below 2^53) and the
  // binade's exponent make the double's pattern: (s << 52) + q, whose carry into the
  // exponent field is the rounding's carry into the next binade, and whose reaching
  // 0x7ff0000000000000 is overflow. Below 2^53 units the pattern is the integer itself.
  const int nb = 32 * high + std::bit_width(static_cast<std::uint64_t>(w[high]));
  const int s = nb > 53 ? nb - 53 : 0;
  std::uint64_t pattern = (static_cast<std::uint64_t>(s) << 52) + bits_at(w, s, 53);
  if (s > 0 && bits_at(w, s - 1, 1) != 0 && ((pattern & 1) != 0 || any_below(w, s - 1))) ++pattern;
  if (pattern > 0x7ff0000000000000) pattern = 0x7ff0000000000000;
  return std::bit_cast<double>(sign | pattern);
}

}  // namespace

void ExactSum::add(double x) {
  const auto b = std::bit_cast<std::uint64_t>(x);
  const std::uint64_t biased = b >> 52 & 0x7ff;
  if (biased == 0x7ff) [[unlikely]] {
    const int count = (b & kFraction) != 0 ? kNaNs : (b >> 63) != 0 ? kNegativeInfinities : kPositiveInfinities;
    w_[count] = wrapping_add(w_[count], 1);
    return;
  }
  // x = m * 2^(p - 1074); a subnormal has p = 0 and no implicit bit.
  const std::uint64_t normal = biased != 0;
  const std::uint64_t m = (b & kFraction) | normal << 52, p = biased - normal;
  const int i = static_cast<int>(p >> 5), r = static_cast<int>(p & 31);
  const std::uint64_t low = m << r, high = m >> (32 - r) >> 32;     // m * 2^r: bits 0..63, then 64..84
  const std::int64_t negate = -static_cast<std::int64_t>(b >> 63);  // 0, or all ones
  const auto signed_piece = [negate](std::uint64_t v) { return (static_cast<std::int64_t>(v) ^ negate) - negate; };
  w_[i] += signed_piece(low & kDigitMask);
  w_[i + 1] += signed_piece(low >> 32);
  w_[i + 2] += signed_piece(high);
  if (++unpropagated_ == kAddsBetweenCarries) {
    propagate(w_);
    unpropagated_ = 0;
  }
}

void ExactSum::add(const std::int64_t* other) {
  // Digit by digit with the carries, so that any words, however far from propagated, add
  // without overflow.
  std::int64_t carry = 0;
  for (int i = 0; i < kTop; ++i) {
    const std::int64_t low = (w_[i] & kDigitMask) + (other[i] & kDigitMask) + carry;
    carry = (w_[i] >> 32) + (other[i] >> 32) + (low >> 32);
    w_[i] = low & kDigitMask;
  }
  w_[kTop] = wrapping_add(wrapping_add(w_[kTop], other[kTop]), carry);
  for (int i = kDigits; i < words; ++i) w_[i] = wrapping_add(w_[i], other[i]);
  unpropagated_ = 0;
}

void ExactSum::write(std::int64_t* out) const {
  for (int i = 0; i < words; ++i) out[i] = w_[i];
  propagate(out);
}

double ExactSum::rounded() const {
  const auto some = [this](int count) { return w_[count] != 0; };
  if (some(kNaNs) || (some(kPositiveInfinities) && some(kNegativeInfinities)))
    return std::bit_cast<double>(std::uint64_t{0x7ff8000000000000});
  if (some(kPositiveInfinities)) return std::bit_cast<double>(std::uint64_t{0x7ff0000000000000});
  if (some(kNegativeInfinities)) return std::bit_cast<double>(std::uint64_t{0xfff0000000000000});
  std::int64_t w[words];
  write(w);
  return round_finite(w);
}

void round_exact_sums(const std::int64_t* exact, std::int64_t count, double* out) {
  for (std::int64_t n = 0; n < count; ++n) {
    ExactSum sum;
    sum.add(exact + n * ExactSum::words);
    out[n] = sum.rounded();
  }
}

}  // namespace orvanel::ext
