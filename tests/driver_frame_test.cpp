// What the driver frame promises around the kernels: inputs come back bit-identical,
// entries the kernels leave alone keep what the host passed, a shared array ends as
// the copy-back order decides.
#include <gtest/gtest.h>

#include <cmath>
#include <iterator>
#include <limits>

#include "orvanel.h"
#include "driver_calls.hpp"

namespace orvanel::testing {
namespace {

TEST(DriverFrame, InputsAndDimensionsComeBackUnchanged) {
  Random random(11);
  for (Variant v : kVariants) {
    const Model original = random_model(random, v, 7, 3, 2);
    Model m = original;
    int T = m.T, K = m.K, M = m.M;
    std::vector<double> F(21), G(21), Tau(21);
    const Arguments arguments{m.E.data(), m.init.data(), m.A.data(), F.data(), G.data(), Tau.data(),
                              m.a.data(), m.r.data(),    &T,         &K,       &M};
    driver(v, Direction::Forward).call(arguments);
    driver(v, Direction::Backward).call(arguments);
    SCOPED_TRACE(name(v));
    EXPECT_EQ(bits(m.E), bits(original.E));
    EXPECT_EQ(bits(m.init), bits(original.init));
    EXPECT_EQ(bits(m.A), bits(original.A));
    EXPECT_EQ(m.a, original.a);
    EXPECT_EQ(m.r, original.r);
    EXPECT_EQ(T, original.T);
    EXPECT_EQ(K, original.K);
    EXPECT_EQ(M, original.M);
    EXPECT_EQ(bits(F), bits(run_drivers(v, original).F));  // the backward pass leaves F as it was
  }
}

TEST(DriverFrame, SingleStepLeavesGAsPassed) {
  Random random(12);
  for (Variant v : kVariants) {
    const Model m = random_model(random, v, 1, 3, 2);
    const Outputs out = run_drivers(v, m, -3.5);
    SCOPED_TRACE(name(v));
    EXPECT_EQ(bits(out.G), bits(std::vector<double>(3, -3.5)));
    EXPECT_EQ(bits(out.Tau), bits(out.F));
    EXPECT_NEAR(out.F[0] + out.F[1] + out.F[2], 1.0, 1e-15);
  }
}

// Without states every loop is empty: no array is written, and the double arrays,
// which then have no element, may be null.
TEST(DriverFrame, NoStatesWritesNothing) {
  for (const Driver& d : kDrivers) {
    SCOPED_TRACE(d.name);
    int T = 4, K = 0, M = 2;
    std::vector<int> a = {1, 2, 1, 2}, r = {0, 1, 0, 0};
    std::vector<double> E(4, 1.5), init(4, 1.5), A(4, 1.5), F(4, 1.5), G(4, 1.5), Tau(4, 1.5);
    d.call({E.data(), init.data(), A.data(), F.data(), G.data(), Tau.data(), a.data(), r.data(), &T, &K, &M});
    for (const auto* array : {&E, &init, &A, &F, &G, &Tau}) EXPECT_EQ(bits(*array), bits(std::vector<double>(4, 1.5)));
    d.call({nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, a.data(), r.data(), &T, &K, &M});
    EXPECT_EQ(a, (std::vector<int>{1, 2, 1, 2}));
    EXPECT_EQ(r, (std::vector<int>{0, 1, 0, 0}));
    EXPECT_EQ(T, 4);
    EXPECT_EQ(K, 0);
    EXPECT_EQ(M, 2);
  }
}

TEST(DriverFrame, OneArrayForTwoArgumentsEndsAsTheLaterCopyBack) {
  Random random(13);
  const Model m = random_model(random, Variant::Restarting, 6, 3, 2);
  const Outputs expected = run_drivers(Variant::Restarting, m);
  int T = m.T, K = m.K, M = m.M;
  Model w = m;
  // Forward copies back E, then F: the shared array ends as F.
  std::vector<double> shared = m.E;
  Forward_Annot_restart0(shared.data(), w.init.data(), w.A.data(), w.a.data(), w.r.data(), &T, &K, &M,
                         shared.data());
  EXPECT_EQ(bits(shared), bits(expected.F));
  // Backward copies back F, A, Tau, G: passing F as Tau ends as Tau, as G ends as G.
  std::vector<double> as_tau = expected.F, G(18);
  Backward_Annot_restart0(w.init.data(), as_tau.data(), w.A.data(), w.a.data(), w.r.data(), &T, &K, &M,
                          as_tau.data(), G.data());
  EXPECT_EQ(bits(as_tau), bits(expected.Tau));
  std::vector<double> as_g = expected.F, Tau(18);
  Backward_Annot_restart0(w.init.data(), as_g.data(), w.A.data(), w.a.data(), w.r.data(), &T, &K, &M,
                          Tau.data(), as_g.data());
  EXPECT_EQ(bits(as_g), bits(expected.G));
}

TEST(DriverFrame, AllZeroEmissionRowSpreadsNaN) {
  Random random(14);
  for (Variant v : kVariants) {
    Model m = random_model(random, v, 6, 3, 2);
    for (int k = 0; k < 3; ++k) m.E[3 + 6 * k] = 0.0;  // step 3
    const Outputs out = run_drivers(v, m);
    SCOPED_TRACE(name(v));
    for (int t = 0; t < 6; ++t)
      for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(std::isnan(out.F[t + 6 * k]), t >= 3) << t << "," << k;
        EXPECT_TRUE(std::isnan(out.Tau[t + 6 * k])) << t << "," << k;  // NaN spreads backward too
      }
  }
}

TEST(DriverFrame, OneStateGivesOnes) {
  Random random(15);
  for (Variant v : kVariants) {
    const Outputs out = run_drivers(v, random_model(random, v, 9, 1, 3));
    for (int t = 0; t < 9; ++t) {
      EXPECT_EQ(out.F[t], 1.0);
      EXPECT_EQ(out.Tau[t], 1.0);
    }
  }
}

// A left-to-right chain: state 0 may stay or move to 1, state 1 to 2, state 2 absorbs;
// states 1 and 2 are unreachable at step 0, state 2 at step 1. Their 0/0 backward terms
// count as zero, so every smoothed row is a distribution.
TEST(DriverFrame, UnreachableStatesKeepSmoothedRowsFinite) {
  Model m;
  m.T = 5, m.K = 3, m.M = 1;
  m.init = {1.0, 0.0, 0.0};
  m.A = {0.6, 0.0, 0.0, 0.4, 0.7, 0.0, 0.0, 0.3, 1.0};  // rows (0.6 0.4 0), (0 0.7 0.3), (0 0 1)
  m.E = {0.9, 0.5, 0.2, 0.1, 0.3, 0.1, 0.4, 0.6, 0.3, 0.2, 0.1, 0.1, 0.2, 0.6, 0.5};
  m.a.assign(5, 1);
  m.r.assign(5, 0);
  const Outputs out = run_drivers(Variant::Homogeneous, m);
  const Marginals exact = brute_force(Variant::Homogeneous, m);
  for (int t = 0; t < m.T; ++t) {
    double sum = 0.0;
    for (int k = 0; k < m.K; ++k) {
      const double tau = out.Tau[t + 5 * k];
      ASSERT_TRUE(std::isfinite(tau)) << t << "," << k;
      EXPECT_NEAR(tau, exact.smoothed[t * 3 + k], 1e-14);
      sum += tau;
    }
    EXPECT_NEAR(sum, 1.0, 1e-14);
  }
  EXPECT_EQ(bits(out.Tau[0 + 5 * 2]), bits(0.0));  // unreachable: exactly +0.0
}

// Chains whose predicted weight of state 1 at step 1 is at the bottom of the double
// range: the backward sum of a state the filter ruled out at step 0 (F[0][j] = 0)
// overflows to infinity, and its smoothed weight must stay +0.0, not become inf*0 = NaN.
struct RuledOut {
  const char* label;
  std::vector<Variant> variants;
  Model model;
  int state;  // the state ruled out at step 0
};

Model chain(int T, int K, std::vector<double> E, std::vector<double> init, std::vector<double> A,
            std::vector<int> r = {}) {
  Model m;
  m.T = T, m.K = K, m.M = 1;
  m.E = std::move(E), m.init = std::move(init), m.A = std::move(A);
  m.a.assign(T, 1);
  m.r = r.empty() ? std::vector<int>(T, 0) : std::move(r);
  return m;
}

const std::vector<Variant> kAll(std::begin(kVariants), std::end(kVariants));

const RuledOut kRuledOut[] = {
    // E rows (1e-300, 0, 1), (0, 1, 0); A rows (.5, 1e-10, .5), (.5, .5, 0), (.5, 0, .5):
    // G[1][1] = 1e-10*1e-300 is subnormal and 0.5 / G[1][1] overflows.
    {"subnormal predicted weight", kAll,
     chain(2, 3, {1e-300, 0, 0, 1, 1, 0}, {1, 1, 1}, {.5, .5, .5, 1e-10, .5, 0, .5, 0, .5}), 1},
    // A rows (.5, 5e-324), (.5, .5): G[1][1] is the smallest subnormal.
    {"smallest transition weight", kAll, chain(2, 2, {1, 0, 0, 1}, {1, 1}, {.5, .5, 5e-324, .5}), 1},
    // A restart from the initial column (5e-324, 1): the common weight G[1] is 5e-324.
    {"smallest restart weight", {Variant::Restarting}, chain(2, 2, {1, 0, 0, 1}, {5e-324, 1}, {.5, .5, .5, .5}, {1, 0}),
     1},
};

TEST(DriverFrame, AStateTheFilterRuledOutStaysRuledOut) {
  for (const RuledOut& c : kRuledOut)
    for (Variant v : c.variants) {
      SCOPED_TRACE(::testing::Message() << c.label << ", " << name(v));
      const Outputs drivers = run_drivers(v, c.model), kernels = run_kernels(v, c.model);
      EXPECT_EQ(bits(drivers.F[0 + c.model.T * c.state]), bits(0.0));
      EXPECT_EQ(bits(drivers.Tau[0 + c.model.T * c.state]), bits(0.0));
      for (double tau : drivers.Tau) EXPECT_TRUE(std::isfinite(tau));
      EXPECT_EQ(bits(drivers.Tau), bits(kernels.Tau));
      EXPECT_EQ(bits(drivers.G), bits(kernels.G));
    }
}

// The same rule on direct kernel calls: a zero of either sign times an infinite sum is
// +0.0; a NaN sum stays NaN; a finite sum, or a non-zero weight, takes the plain product.
TEST(DriverFrame, SmoothedWeightOfAZeroFilteredWeight) {
  struct Case {
    double f0, tau1, expected;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // K = 1, A = 1: G[1] = 0.0 + 1*F[0], the sum is Tau[1] / G[1].
  for (const Case c : {Case{-0.0, 0.5, 0.0}, Case{0.0, 0.5, 0.0}, Case{0.0, nan, nan}, Case{-0.0, 0.0, -0.0},
                       Case{0.25, 0.5, 0.5}}) {
    SCOPED_TRACE(::testing::Message() << "F[0] = " << c.f0 << ", Tau[1] = " << c.tau1);
    Rows A(1, 1, 1.0), F(2, 1, c.f0), G(2, 1, 7.0), Tau(2, 1, c.tau1);
    CalculTau(A.mat(), F.mat(), 1, 2, G.mat(), Tau.mat());
    if (std::isnan(c.expected))
      EXPECT_TRUE(std::isnan(Tau[0][0]));
    else
      EXPECT_EQ(bits(Tau[0][0]), bits(c.expected));
  }
}

TEST(DriverFrame, NonZeroNumeratorOverZeroWeightIsInfinite) {
  Rows A(1, 1, 1.0), Tau(2, 1, 0.5), G(2, 1, 0.0);
  EXPECT_EQ(CalculSommeTau(A.mat(), Tau.mat(), G.mat(), 0, 1, 0, 1), INFINITY);
  Tau[1][0] = 0.0;
  EXPECT_EQ(bits(CalculSommeTau(A.mat(), Tau.mat(), G.mat(), 0, 1, 0, 1)), bits(0.0));
  Tau[1][0] = NAN;
  EXPECT_TRUE(std::isnan(CalculSommeTau(A.mat(), Tau.mat(), G.mat(), 0, 1, 0, 1)));
}

}  // namespace
}  // namespace orvanel::testing
