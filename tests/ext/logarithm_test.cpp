// The library's natural logarithm: exact bits at the special values, within 1 ulp of
// the logarithm on a large sample (against an extended-precision log), and every lane
// of every vector width the bits of the one-lane log.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "ext/logarithm.hpp"
#include "fast/vector.hpp"
#include "support.hpp"

namespace orvanel::testing {
namespace {

using ext::natural_log;

double from_bits(std::uint64_t b) { return std::bit_cast<double>(b); }

TEST(Logarithm, SpecialValues) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  constexpr std::uint64_t kMinusInf = 0xfff0000000000000, kNaN = 0x7ff8000000000000;
  const struct {
    double x;
    std::uint64_t log;
  } kCases[] = {
      {0.0, kMinusInf},
      {-0.0, kMinusInf},
      {1.0, 0x0000000000000000},
      {2.0, 0x3fe62e42fefa39ef},
      {0.5, 0xbfe62e42fefa39ef},
      {kInf, 0x7ff0000000000000},
      {-kInf, kNaN},
      {-1.0, kNaN},
      {-5e-324, kNaN},
      {std::numeric_limits<double>::quiet_NaN(), kNaN},
      {-std::numeric_limits<double>::quiet_NaN(), kNaN},
      {from_bits(0x7ff0000000000123), kNaN},  // a signalling NaN
      {5e-324, 0xc0874385446d71c3},
      {from_bits(0x000fffffffffffff), 0xc086232bdd7abcd2},  // the largest subnormal
      {std::numeric_limits<double>::min(), 0xc086232bdd7abcd2},
      {std::numeric_limits<double>::max(), 0x40862e42fefa39ef},
  };
  for (const auto& c : kCases) EXPECT_EQ(bits(natural_log(c.x)), c.log) << std::hexfloat << c.x;
}

// The error of y as a log of x in ulps of the double nearest log x.
double ulps(double y, double x) {
  const long double exact = std::log(static_cast<long double>(x));
  const double nearest = static_cast<double>(exact);
  const double ulp = std::nextafter(std::fabs(nearest), std::numeric_limits<double>::infinity()) - std::fabs(nearest);
  return static_cast<double>(std::fabs((static_cast<long double>(y) - exact) / ulp));
}

// Positive finite doubles of every binade (uniform bit patterns), subnormals, both sides
// of sqrt(2) and of 1, and near 1 where log x is tiny.
std::vector<double> sample() {
  std::mt19937_64 random(20261222);
  std::vector<double> xs;
  const auto draw = [&](int count, auto next) {
    for (int i = 0; i < count; ++i) xs.push_back(next());
  };
  draw(1 << 20, [&] { return from_bits((random() >> 2) % 0x7ff0000000000000 + 1); });
  draw(1 << 16, [&] { return from_bits(random() % 0x000fffffffffffff + 1); });
  std::uniform_real_distribution<double> around_one(0.5, 2.0), near_one(1 - 0x1p-10, 1 + 0x1p-10);
  draw(1 << 20, [&] { return around_one(random); });
  draw(1 << 18, [&] { return near_one(random); });
  return xs;
}

TEST(Logarithm, WithinOneUlp) {
  if (std::numeric_limits<long double>::digits < 64) GTEST_SKIP() << "no extended-precision long double";
  double worst = 0.0, at = 0.0;
  for (double x : sample()) {
    const double ours = natural_log(x), error = ulps(ours, x);
    if (error > worst) worst = error, at = x;
    // Never further than one double from the C library's log.
    const double theirs = std::log(x);
    if (ours != theirs && ours != std::nextafter(theirs, ours)) FAIL() << std::hexfloat << x;
  }
  EXPECT_LT(worst, 1.0) << std::hexfloat << at;
}

template <int W>
void expect_lanes_as_one(const std::vector<double>& xs) {
  using V = typename fast::VectorOf<W>::type;
  for (std::size_t i = 0; i + W <= xs.size(); i += W) {
    V x;
    for (int l = 0; l < W; ++l) x[l] = xs[i + l];
    const V y = natural_log(x);
    for (int l = 0; l < W; ++l) ASSERT_EQ(bits(y[l]), bits(natural_log(xs[i + l]))) << std::hexfloat << xs[i + l];
  }
}

TEST(Logarithm, EveryLaneAsOneLane) {
  // The sample with special values strewn through it, so that lanes of both kinds meet.
  std::vector<double> xs = sample();
  const double kSpecial[] = {0.0, -0.0, 1.0, -1.0, 5e-324, std::numeric_limits<double>::infinity(),
                             std::numeric_limits<double>::quiet_NaN()};
  for (std::size_t i = 0; i < xs.size(); i += 13) xs[i] = kSpecial[i % 7];
  expect_lanes_as_one<2>(xs);
  expect_lanes_as_one<4>(xs);
  expect_lanes_as_one<8>(xs);
}

}  // namespace
}  // namespace orvanel::testing
