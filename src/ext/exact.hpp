// Exact sums of doubles (ORVANEL_EXACT_WORDS words, the layout in orvanel_ext.h): a
// fixed-point accumulator wide enough for every double, so that any order or grouping
// of the same terms gives the same words, and one rounding at the end.
#pragma once

#include <cstdint>

#include "orvanel_ext.h"

namespace orvanel::ext {

class ExactSum {
 public:
  static constexpr int words = ORVANEL_EXACT_WORDS;

  void add(double x);                   // exactly
  void add(const std::int64_t* other);  // another exact sum's words (any int64 values), exactly
  // The words, carries propagated (each digit in 0..2^32-1, the last one signed).
  void write(std::int64_t* out) const;
  // To nearest, ties to even; the infinities and NaN as documented; an exact zero is +0.0.
  double rounded() const;

 private:
  // Each add(double) moves a digit by less than 2^32: with the digits propagated this
  // often, none can reach 2^63.
  static constexpr std::int64_t kAddsBetweenCarries = std::int64_t{1} << 30;

  std::int64_t w_[words] = {};
  std::int64_t unpropagated_ = 0;  // add(double) calls since the carries were last propagated
};

// `count` exact sums of ORVANEL_EXACT_WORDS words each, rounded into out[0 .. count).
void round_exact_sums(const std::int64_t* exact, std::int64_t count, double* out);

}  // namespace orvanel::ext
