// The library's natural logarithm: exact bits at the special values, within 1 ulp of
// the logarithm on a large sample (against an extended-precision log), and every lane
// of every vector width the bits of the one-lane log.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "elementary.hpp"
#include "ext/logarithm.hpp"
#include "support.hpp"

namespace orvanel::testing {
namespace {

using ext::natural_log;

constexpr auto kLog = [](auto x) { return natural_log(x); };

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

// Positive finite doubles of every binade (uniform bit patterns), subnormals, both sides
// of sqrt(2) and of 1, and near 1 where log x is tiny.
std::vector<double> sample() {
  std::mt19937_64 random(20261222);
  std::vector<double> xs;
  draw(xs, 1 << 20, [&] { return from_bits((random() >> 2) % 0x7ff0000000000000 + 1); });
  draw(xs, 1 << 16, [&] { return from_bits(random() % 0x000fffffffffffff + 1); });
  std::uniform_real_distribution<double> around_one(0.5, 2.0), near_one(1 - 0x1p-10, 1 + 0x1p-10);
  draw(xs, 1 << 20, [&] { return around_one(random); });
  draw(xs, 1 << 18, [&] { return near_one(random); });
  return xs;
}

TEST(Logarithm, WithinOneUlp) {
  if (std::numeric_limits<long double>::digits < 64) GTEST_SKIP() << "no extended-precision long double";
  const WorstError worst = worst_error(
      sample(), kLog, [](double x) { return std::log(static_cast<long double>(x)); },
      [](double x) { return std::log(x); });
  EXPECT_LT(worst.ulps, 1.0) << std::hexfloat << worst.at;
}

TEST(Logarithm, EveryLaneAsOneLane) {
  // The sample with special values strewn through it, so that lanes of both kinds meet.
  std::vector<double> xs = sample();
  const double kSpecial[] = {0.0, -0.0, 1.0, -1.0, 5e-324, std::numeric_limits<double>::infinity(),
                             std::numeric_limits<double>::quiet_NaN()};
  for (std::size_t i = 0; i < xs.size(); i += 13) xs[i] = kSpecial[i % 7];
  expect_every_width_as_one_lane(xs, kLog);
}

}  // namespace
}  // namespace orvanel::testing
