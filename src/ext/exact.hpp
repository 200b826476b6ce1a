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

  void add(double x);                 // exactly
  void add(const std::int64_t* other);  // another exact sum's words, exactly
  // The words, carries propagated (each digit in 0..2^32-1, the last one signed).
  void write(std::int64_t* out) const;
  double rounded() const;             // to nearest, ties to even; the infinities and NaN as documented

 private:
  std::int64_t w_[words] = {};
};

}  // namespace orvanel::ext
