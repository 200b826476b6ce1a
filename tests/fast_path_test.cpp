// The drivers' fast path against the exported kernels, which compute the definitions
// operation for operation, once per kernel table: blocks of steps small and large,
// every K up to past the widest vectors' multiples, special values, and host arrays at
// any alignment. Tables the CPU cannot run are reported as skipped. Arrays that share
// memory take the literal frame.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

#include "driver_calls.hpp"
#include "fast/dispatch.hpp"

namespace orvanel::testing {

#if ORVANEL_X86_64
extern const fast::Kernels eight_lanes_on_avx2;
#endif

namespace {

using fast::Target;

struct Table {
  const char* name;
  const fast::Kernels* kernels;
  Target needs;  // the instruction set its code uses
};

// Test names show the table's name, not the bytes of the parameter.
void PrintTo(const Table& table, std::ostream* out) { *out << table.name; }

const Table kTables[] = {
    {"baseline", &fast::baseline_kernels, Target::Baseline},
#if ORVANEL_X86_64
    {"avx2", &fast::avx2_kernels, Target::Avx2},
    {"avx512", &fast::avx512_kernels, Target::Avx512},
    {"eight_lanes_on_avx2", &eight_lanes_on_avx2, Target::Avx2},
#elif ORVANEL_SVE
    {"sve256", &fast::sve256_kernels, Target::Sve256},
    {"sve512", &fast::sve512_kernels, Target::Sve512},
#endif
};

// Bit patterns with every NaN as one: when two NaNs meet, IEEE 754 leaves open whose
// payload (here: whose sign) the result carries, and compilers order operands freely.
std::vector<std::uint64_t> bits_any_nan(std::vector<double> values) {
  for (double& x : values)
    if (std::isnan(x)) x = std::numeric_limits<double>::quiet_NaN();
  return bits(values);
}

class FastPath : public ::testing::TestWithParam<Table> {
 protected:
  void SetUp() override {
    if (!fast::supported(GetParam().needs)) GTEST_SKIP() << GetParam().name << " does not run on this CPU";
  }
  void TearDown() override { fast::override_tuning(std::nullopt); }

  // Runs the drivers with this table and `block_steps` steps per block (0: chosen from K).
  void use(int block_steps) { fast::override_tuning(fast::Tuning{GetParam().needs, GetParam().kernels, block_steps}); }
};

TEST_P(FastPath, EqualsTheKernelsOnEveryBlockSize) {
  Random random(61);
  for (int block_steps : {1, 3, 0}) {
    use(block_steps);
    for (Variant v : kVariants)
      for (int K = 0; K <= 70; ++K)
        for (int T : {1, 2, 3 + random.below(300)}) {
          const int M = 1 + random.below(4);
          const Model m = random_model(random, v, T, K, M, random.below(2) == 0);
          SCOPED_TRACE(::testing::Message() << "block " << block_steps << " " << name(v) << " T=" << T << " K=" << K
                                            << " M=" << M);
          expect_same(run_drivers(v, m), run_kernels(v, m));
          if (HasFailure()) return;
        }
  }
}

// NaN, infinities, signed zeros, subnormals and huge weights, scattered over every input;
// the all-zero rows they make give 0/0 normalisers and 0/0 backward terms.
TEST_P(FastPath, EqualsTheKernelsOnSpecialValues) {
  const double specials[] = {std::numeric_limits<double>::quiet_NaN(), INFINITY, -INFINITY, 0.0, -0.0,
                             0x1p-1070, 0x1p-1022, 0x1p+1000, -0.5};
  Random random(62);
  use(4);
  for (Variant v : kVariants)
    for (int trial = 0; trial < 40; ++trial) {
      const int T = 1 + random.below(40), K = 1 + random.below(20), M = 1 + random.below(3);
      Model m = random_model(random, v, T, K, M, true);
      for (auto* values : {&m.E, &m.A, &m.init})
        for (double& x : *values)
          if (random.below(8) == 0) x = specials[random.below(std::size(specials))];
      if (trial % 4 == 0)  // one step that no state explains
        for (int k = 0; k < K; ++k) m.E[random.below(T) + static_cast<std::size_t>(k) * T] = 0.0;
      SCOPED_TRACE(::testing::Message() << name(v) << " trial " << trial);
      const Outputs fast = run_drivers(v, m), reference = run_kernels(v, m);
      EXPECT_EQ(bits_any_nan(fast.F), bits_any_nan(reference.F));
      EXPECT_EQ(bits_any_nan(fast.G), bits_any_nan(reference.G));
      EXPECT_EQ(bits_any_nan(fast.Tau), bits_any_nan(reference.Tau));
    }
}

// State 0 alone explains step 0 and state 1 alone step 1, through a transition (and,
// with restarts, an initial weight) of 5e-324: the backward sums of states 1 .. K-1 at
// step 0 overflow to infinity while their filtered weights are zero.
Model ruled_out_chain(int T, int K) {
  Model m;
  m.T = T, m.K = K, m.M = 1;
  m.E.assign(static_cast<std::size_t>(T) * K, 0.5);
  for (int k = 0; k < K; ++k) {
    m.E[0 + static_cast<std::size_t>(k) * T] = k == 0;
    m.E[1 + static_cast<std::size_t>(k) * T] = k == 1;
  }
  m.init.assign(K, 1.0);
  m.init[0] = 5e-324;
  m.A.assign(static_cast<std::size_t>(K) * K, 0.5);
  m.A[0 + static_cast<std::size_t>(1) * K] = 5e-324;
  m.a.assign(T, 1);
  m.r.assign(T, 0);
  m.r[0] = 1;
  return m;
}

TEST_P(FastPath, AStateTheFilterRuledOutStaysRuledOut) {
  for (int block_steps : {1, 0}) {
    use(block_steps);
    for (Variant v : kVariants)
      for (int K = 2; K <= 20; ++K)
        for (int T : {2, 9}) {
          SCOPED_TRACE(::testing::Message() << "block " << block_steps << " " << name(v) << " T=" << T << " K=" << K);
          const Model m = ruled_out_chain(T, K);
          const Outputs fast = run_drivers(v, m);
          expect_same(fast, run_kernels(v, m));
          for (int k = 1; k < K; ++k) EXPECT_EQ(bits(fast.Tau[0 + static_cast<std::size_t>(k) * T]), bits(0.0));
          if (HasFailure()) return;
        }
  }
}

// No transition reaches state 0: its predicted weight is zero at every step after the
// first, and the backward terms towards it are 0/0, in the first step of each block of
// one step too, where its filtered weight in the block's row is not yet zero.
TEST_P(FastPath, AStateNoTransitionReachesTakesTheRuleInEveryRowWidth) {
  Random random(66);
  for (int block_steps : {1, 2, 0})
    for (Variant v : kVariants)
      for (int K = 2; K <= 70; K += 1 + K / 8) {
        use(block_steps);
        SCOPED_TRACE(::testing::Message() << "block " << block_steps << " " << name(v) << " K=" << K);
        Model m = random_model(random, v, 12, K, 2);
        for (int to = 0; to < K * m.M; to += K)
          for (int from = 0; from < K; ++from) m.A[from + static_cast<std::size_t>(to) * K] = 0.0;
        const Outputs fast = run_drivers(v, m);
        expect_same(fast, run_kernels(v, m));
        for (double tau : fast.Tau) EXPECT_FALSE(std::isnan(tau));
        if (HasFailure()) return;
      }
}

// Row 0 of G is +0.0 once T >= 2, whatever the host passed (here -0.0).
TEST_P(FastPath, RowZeroOfGIsPositiveZero) {
  Random random(65);
  use(0);
  for (Variant v : kVariants)
    for (int K = 1; K <= 20; ++K) {
      SCOPED_TRACE(::testing::Message() << name(v) << " K=" << K);
      const Model m = random_model(random, v, 7, K, 2);
      const Outputs fast = run_drivers(v, m, -0.0);
      for (int k = 0; k < K; ++k) EXPECT_EQ(bits(fast.G[0 + static_cast<std::size_t>(k) * 7]), bits(0.0));
    }
}

TEST_P(FastPath, ArraysAtAnyAlignment) {
  Random random(63);
  use(5);
  for (Variant v : kVariants) {
    const Model m = random_model(random, v, 37, 11, 3, true);
    const Outputs aligned = run_drivers(v, m);
    for (int offset = 1; offset < 8; ++offset) {
      SCOPED_TRACE(::testing::Message() << name(v) << " offset " << offset);
      expect_same(run_drivers(v, m, 0.0, offset), aligned);
    }
  }
}

// Columns a multiple of 4 KiB apart, give or take two rows, where the backward steps
// of one-vector rows write G and Tau a line of each column at a time: every K of one
// vector, each array at every alignment of a double within a line, and lines cut at
// both ends of the chain; T = 1027 lies just past them.
TEST_P(FastPath, ColumnsAMultipleOfFourKiBApart) {
  Random random(66);
  use(0);
  for (Variant v : kVariants)
    for (int K = 1; K <= 8; ++K)
      for (int T : {512, 513, 1022, 1024, 1026, 1027}) {
        const Model m = random_model(random, v, T, K, 1 + random.below(3), true);
        const Outputs reference = run_kernels(v, m);
        for (int offset = 0; offset < 8; ++offset) {
          SCOPED_TRACE(::testing::Message() << name(v) << " T=" << T << " K=" << K << " offset " << offset);
          expect_same(run_drivers(v, m, 0.0, offset), reference);
          if (HasFailure()) return;
        }
      }
}

INSTANTIATE_TEST_SUITE_P(KernelTables, FastPath, ::testing::ValuesIn(kTables),
                         [](const auto& info) { return std::string(info.param.name); });

// E and F overlap by all but one element: E comes back as passed, then F over it.
TEST(FastPathOverlap, PartlyOverlappingArraysEndAsTheCopyBackOrderSays) {
  Random random(64);
  const Model m = random_model(random, Variant::Restarting, 9, 4, 2);
  const Outputs reference = run_kernels(Variant::Restarting, m);
  int T = m.T, K = m.K, M = m.M;
  Model w = m;
  std::vector<double> shared = m.E;
  shared.push_back(0.0);
  Forward_Annot_restart0(shared.data(), w.init.data(), w.A.data(), w.a.data(), w.r.data(), &T, &K, &M,
                         shared.data() + 1);
  std::vector<double> expected = reference.F;
  expected.insert(expected.begin(), m.E[0]);
  EXPECT_EQ(bits(shared), bits(expected));
  // The backward pass copies back Tau, then G: G one element after Tau ends as G over Tau.
  std::vector<double> outputs(static_cast<std::size_t>(T) * K + 1, 0.0), F = reference.F;
  Backward_Annot_restart0(w.init.data(), F.data(), w.A.data(), w.a.data(), w.r.data(), &T, &K, &M, outputs.data(),
                          outputs.data() + 1);
  expected = reference.G;
  expected.insert(expected.begin(), reference.Tau[0]);
  EXPECT_EQ(bits(outputs), bits(expected));
}

}  // namespace
}  // namespace orvanel::testing
