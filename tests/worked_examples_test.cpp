// The small worked examples of the three variants, through the drivers and through the
// kernels called directly.
#include <gtest/gtest.h>

#include "orvanel.h"
#include "driver_calls.hpp"

namespace orvanel::testing {
namespace {

Model homogeneous_example() {
  Model m;
  m.T = 2, m.K = 2, m.M = 1;
  // Column-major: state 0 has emissions 0.9 and 0.1 over the two steps, state 1 has 0.2 and 0.8.
  // The rows of A are {0.7, 0.3} and {0.4, 0.6}.
  m.E = {0.9, 0.1, 0.2, 0.8};
  m.init = {0.5, 0.5};
  m.A = {0.7, 0.4, 0.3, 0.6};
  m.a = {1, 1};
  m.r = {0, 0};
  return m;
}

Model annotated_example() {
  Model m;
  m.T = 3, m.K = 2, m.M = 2;
  m.E = {0.9, 0.1, 0.5, 0.2, 0.8, 0.5};
  m.init = {0.5, 0.5, 0.9, 0.1};
  // Two 2 x 2 blocks, one after the other. With classes 2, 1, 2 the chain starts from the initial
  // column {0.9, 0.1}, then uses block 1 and finally block 2.
  m.A = {0.7, 0.4, 0.3, 0.6, 0.1, 0.2, 0.9, 0.8};
  m.a = {2, 1, 2};
  m.r = {0, 0, 0};
  return m;
}

Model restarting_example() {
  Model m = annotated_example();
  // Replaces the transition from step 1 to step 2 by the initial column of class 2.
  m.r = {0, 1, 0};
  return m;
}

// The homogeneous example's results written out operation by operation.
Outputs homogeneous_by_hand() {
  // The leading 0.0 and the parentheses reproduce a running sum, since the result is held to the
  // last bit. Here s0 = 0.45 + 0.1 = 0.55, so f00 = 0.818182.
  const double s0 = (0.0 + 0.5 * 0.9) + 0.5 * 0.2;
  const double f00 = (0.5 * 0.9) / s0, f01 = (0.5 * 0.2) / s0;
  const double p0 = (0.0 + 0.7 * f00) + 0.4 * f01, p1 = (0.0 + 0.3 * f00) + 0.6 * f01;
  const double c1 = (0.0 + p0 * 0.1) + p1 * 0.8;
  const double f10 = (p0 * 0.1) / c1, f11 = (p1 * 0.8) / c1;
  // At the last step Tau equals F, so f10 and f11 stand for the next step's smoothed values.
  const double tau00 = ((0.0 + (0.7 * f10) / p0) + (0.3 * f11) / p1) * f00;
  const double tau01 = ((0.0 + (0.4 * f10) / p0) + (0.6 * f11) / p1) * f01;
  // Column-major again, with both steps of state 0 first. G has no prediction at step 0 and is 0.0
  // there.
  return {{f00, f10, f01, f11}, {0.0, p0, 0.0, p1}, {tau00, f10, tau01, f11}};
}

TEST(WorkedExample, HomogeneousBitForBit) {
  const Outputs expected = homogeneous_by_hand();
  // The fill of 9.0 proves that the zeros in G's first row are written by the calls and not left
  // over.
  for (const Outputs& got : {run_drivers(Variant::Homogeneous, homogeneous_example(), 9.0),
                             run_kernels(Variant::Homogeneous, homogeneous_example(), 9.0)})
    expect_same(got, expected);
  const Outputs got = run_drivers(Variant::Homogeneous, homogeneous_example());
  const std::vector<double> F = {0.818182, 0.185379, 0.181818, 0.814621};
  const std::vector<double> G = {0, 0.645455, 0, 0.354545};
  const std::vector<double> Tau = {0.728460, 0.185379, 0.271540, 0.814621};
  for (int i = 0; i < 4; ++i) {
    // Six-decimal rounding is off by up to 5e-7, so the tolerance is slightly wider.
    EXPECT_NEAR(got.F[i], F[i], 6e-7);
    EXPECT_NEAR(got.G[i], G[i], 6e-7);
    EXPECT_NEAR(got.Tau[i], Tau[i], 6e-7);
  }
}

// An example's rows of F, G and Tau rounded to six digits, row-major.
struct RoundedRows {
  const char* label;
  Variant variant;
  // A function, so each test builds its own model.
  Model (*model)();
  std::vector<double> F, G, Tau;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the label for the
// parameter.
void PrintTo(const RoundedRows& rows, std::ostream* out) { *out << rows.label; }

class WorkedExample : public ::testing::TestWithParam<RoundedRows> {};

TEST_P(WorkedExample, DriversEqualKernelsAndRoundToTheRows) {
  const RoundedRows& p = GetParam();
  const Model m = p.model();
  const Outputs drivers = run_drivers(p.variant, m);
  const Outputs kernels = run_kernels(p.variant, m);
  expect_same(drivers, kernels);
  for (int t = 0; t < m.T; ++t)
    for (int k = 0; k < m.K; ++k) {
      const std::size_t host = t + static_cast<std::size_t>(k) * m.T, row = static_cast<std::size_t>(t) * m.K + k;
      EXPECT_NEAR(drivers.F[host], p.F[row], 6e-7) << "F " << t << "," << k;
      EXPECT_NEAR(drivers.G[host], p.G[row], 6e-7) << "G " << t << "," << k;
      EXPECT_NEAR(drivers.Tau[host], p.Tau[row], 6e-7) << "Tau " << t << "," << k;
    }
}

// In the restarting rows, step 2 is predicted as 0.9 * 0.219885 + 0.1 * 0.780115 = 0.275908 for
// both states. Equal emissions of 0.5 then make F's last row 0.5, 0.5. The labels become test name
// suffixes, so they must be unique and alphanumeric or underscored.
INSTANTIATE_TEST_SUITE_P(
    Variants, WorkedExample,
    ::testing::Values(
        RoundedRows{"annotated", Variant::Annotated, annotated_example,
                  {0.975904, 0.024096, 0.219885, 0.780115, 0.178011, 0.821989},
                  {0, 0, 0.692771, 0.307229, 0.178011, 0.821989},
                  {0.960229, 0.039771, 0.219885, 0.780115, 0.178011, 0.821989}},
        RoundedRows{"restarting", Variant::Restarting, restarting_example,
                  {0.975904, 0.024096, 0.219885, 0.780115, 0.5, 0.5},
                  {0, 0, 0.692771, 0.307229, 0.275908, 0.275908},
                  {0.976715, 0.023285, 0.717256, 0.282744, 0.5, 0.5}}),
    [](const auto& info) { return std::string(info.param.label); });

// The kernels that are not on a driver's path return the quantities the path uses.
TEST(WorkedExample, OffPathKernelsReturnThePathsSums) {
  Model m = homogeneous_example();
  Rows E = Rows::from_host(m.E, 2, 2), A = Rows::from_host(m.A, 2, 2);
  const Outputs out = run_drivers(Variant::Homogeneous, m);
  // The kernels get the F that the driver computed, so their sums can be held to the driver's G
  // bit for bit.
  Rows F = Rows::from_host(out.F, 2, 2);
  EXPECT_EQ(NormaliseF0(m.init.data(), E.mat(), 2), (0.0 + 0.5 * 0.9) + 0.5 * 0.2);
  for (int k = 0; k < 2; ++k) {
    EXPECT_EQ(bits(sumFPi(A.mat(), F.mat(), 0, 2, k, 0)), bits(out.G[1 + 2 * k]));
    EXPECT_EQ(bits(sumFPi2(A.mat(), F.mat(), 0, 2, k, 0)), bits(out.G[1 + 2 * k]));
  }

  Model n = annotated_example();
  Rows En = Rows::from_host(n.E, 3, 2), Init = Rows::from_host(n.init, 2, 2), An = Rows::from_host(n.A, 2, 4);
  const double s = NormaliseF0Annot(Init.mat(), En.mat(), n.a.data(), 2);
  // Class 2 at step 0 selects the initial weights 0.9 and 0.1, giving 0.81 + 0.02 = 0.83.
  EXPECT_EQ(s, (0.0 + 0.9 * 0.9) + 0.1 * 0.2);
  EXPECT_EQ(NormaliseF0Annot_restart0(Init.mat(), En.mat(), n.a.data(), 2), s);
  const Outputs annotated = run_drivers(Variant::Annotated, n);
  Rows Fn = Rows::from_host(annotated.F, 3, 2);
  for (int t = 0; t < 2; ++t)
    for (int k = 0; k < 2; ++k) {
      // The sum over step t predicts step t + 1, hence the row below in G; three steps give two
      // such sums per state.
      const auto g = bits(annotated.G[t + 1 + 3 * k]);
      EXPECT_EQ(bits(sumFPiAnnot(An.mat(), Fn.mat(), n.a.data(), 0, 2, k, t)), g);
      EXPECT_EQ(bits(sumFPi2Annot(An.mat(), Fn.mat(), n.a.data(), 0, 2, k, t)), g);
    }
}

}  // namespace
}  // namespace orvanel::testing
