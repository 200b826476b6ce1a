// What the tests of the library's own elementary functions (its logarithm and its
// exponential) share: samples drawn in parts, the error against an extended-precision
// reference, and every lane of every vector width against the one-lane function.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "fast/vector.hpp"
#include "support.hpp"

namespace orvanel::testing {

inline double from_bits(std::uint64_t b) { return std::bit_cast<double>(b); }

// Appends `count` values of next() to xs.
template <class Next>
void draw(std::vector<double>& xs, int count, Next next) {
  for (int i = 0; i < count; ++i) xs.push_back(next());
}

// The error of y in ulps of the double nearest `exact` (the subnormals' ulp below the normals).
inline double ulps(double y, long double exact) {
  const double nearest = std::fabs(static_cast<double>(exact));
  const double ulp =
      nearest < 0x1p-1022 ? 0x1p-1074 : std::nextafter(nearest, std::numeric_limits<double>::infinity()) - nearest;
  return static_cast<double>(std::fabs((static_cast<long double>(y) - exact) / ulp));
}

struct WorstError {
  double ulps = 0.0, at = 0.0;
};

// Over xs, the largest error of ours(x) against exact(x), an extended-precision reference,
// and where it is; a failure (and an infinite error) where ours(x) is ever further than
// one double from the C library's theirs(x).
template <class Ours, class Exact, class Theirs>
WorstError worst_error(const std::vector<double>& xs, Ours ours, Exact exact, Theirs theirs) {
  WorstError worst;
  for (double x : xs) {
    const double y = ours(x), error = ulps(y, exact(x)), reference = theirs(x);
    if (error > worst.ulps) worst = {error, x};
    if (y != reference && y != std::nextafter(reference, y)) {
      ADD_FAILURE() << "more than one double from the C library's at " << std::hexfloat << x;
      return {std::numeric_limits<double>::infinity(), x};
    }
  }
  return worst;
}

// f over W lanes at a time has, in every lane, the bits of f of that lane alone (f takes
// a double and a vector alike: a generic lambda).
template <int W, class F>
void expect_lanes_as_one(const std::vector<double>& xs, F f) {
  using V = typename fast::VectorOf<W>::type;
  for (std::size_t i = 0; i + W <= xs.size(); i += W) {
    V x;
    for (int l = 0; l < W; ++l) x[l] = xs[i + l];
    const V y = f(x);
    for (int l = 0; l < W; ++l) ASSERT_EQ(bits(y[l]), bits(f(xs[i + l]))) << std::hexfloat << xs[i + l];
  }
}

template <class F>
void expect_every_width_as_one_lane(const std::vector<double>& xs, F f) {
  expect_lanes_as_one<2>(xs, f);
  expect_lanes_as_one<4>(xs, f);
  expect_lanes_as_one<8>(xs, f);
}

}  // namespace orvanel::testing
