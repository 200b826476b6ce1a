// Relations between the three variants, and properties every variant must have, over
// random models with fixed seeds.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>

#include "orvanel.h"
#include "driver_calls.hpp"

namespace orvanel::testing {
namespace {

TEST(Variants, OneClassIsTheHomogeneousChain) {
  Random random(21);
  for (int trial = 0; trial < 60; ++trial) {
    const int T = 1 + random.below(40), K = 1 + random.below(9);
    // With M = 1 every class is 1, so the block offset (class - 1) * K is 0 and both variants
    // address the same entries. Every third trial adds structural zeros.
    Model annotated = random_model(random, Variant::Annotated, T, K, 1, trial % 3 == 0);
    Model homogeneous = annotated;  // the single block and column 0, all classes 1
    SCOPED_TRACE(::testing::Message() << "T=" << T << " K=" << K);
    expect_same(run_drivers(Variant::Annotated, annotated), run_drivers(Variant::Homogeneous, homogeneous));
    expect_same(run_kernels(Variant::Annotated, annotated), run_kernels(Variant::Homogeneous, homogeneous));
  }
}

TEST(Variants, NoRestartIsTheAnnotatedChainWhateverInitHolds) {
  Random random(22);
  for (int trial = 0; trial < 60; ++trial) {
    const int T = 1 + random.below(40), K = 1 + random.below(9), M = 1 + random.below(4);
    // Generating for the annotated variant leaves every flag 0, so the restarting driver must take
    // each transition from A and use init at step 0 only.
    const Model m = random_model(random, Variant::Annotated, T, K, M, trial % 3 == 0);  // all flags 0
    const Outputs reference = run_drivers(Variant::Annotated, m);
    expect_same(run_drivers(Variant::Restarting, m), reference);
    expect_same(run_kernels(Variant::Restarting, m), reference);
  }
}

TEST(Variants, AnyNonZeroFlagRestartsAndTheLastFlagIsNeverRead) {
  Random random(23);
  Model m = random_model(random, Variant::Restarting, 12, 4, 3);
  // Sets flags 1, 4, 7 and 10, which restart the chain on entering steps 2, 5, 8 and 11.
  for (int t = 0; t < 12; ++t) m.r[t] = t % 3 == 1;
  m.r[11] = 0;
  const Outputs reference = run_drivers(Variant::Restarting, m);
  // Each value defeats a different shortcut: 7 a comparison with 1, -1 a test for positive flags,
  // and INT_MIN a test of the low bits only.
  for (int flag : {7, -1, INT_MIN}) {
    Model flagged = m;
    for (int& r : flagged.r) r = r != 0 ? flag : 0;
    // Twelve steps have eleven transitions, flagged by entries 0 to 10, so entry 11 must have no
    // effect.
    flagged.r[11] = flag;  // the flag after the last step
    expect_same(run_drivers(Variant::Restarting, flagged), reference);
    expect_same(run_kernels(Variant::Restarting, flagged), reference);
  }
}

// Classes the drivers must not read hold values that would index far outside the
// transition matrix.
TEST(Variants, UnreadClassesAreNeverRead) {
  Random random(24);
  for (Variant v : {Variant::Annotated, Variant::Restarting}) {
    SCOPED_TRACE(name(v));
    Model m = random_model(random, v, 8, 3, 2);
    const Outputs reference = run_drivers(v, m);
    // The backward pass never reads a[0].
    Model poisoned = m;
    poisoned.a[0] = INT_MIN / 2;
    // The backward driver is called on its own here, so it gets the reference's F as input. G and
    // Tau hold 8 * 3 = 24 cells and start at 0.0, like the default fill of run_drivers.
    std::vector<double> F = reference.F, G(24), Tau(24);
    int T = 8, K = 3, M = 2;
    if (v == Variant::Annotated)
      Backward_Annot(F.data(), poisoned.A.data(), poisoned.a.data(), &T, &K, &M, Tau.data(), G.data());
    else
      Backward_Annot_restart0(poisoned.init.data(), F.data(), poisoned.A.data(), poisoned.a.data(),
                              poisoned.r.data(), &T, &K, &M, Tau.data(), G.data());
    EXPECT_EQ(bits(Tau), bits(reference.Tau));
    EXPECT_EQ(bits(G), bits(reference.G));
    // A single step reads nothing past a[0].
    Model single = random_model(random, v, 1, 3, 2);
    const Outputs one = run_drivers(v, single);
    // T stays 1 while the vectors grow to three entries, so a read past the first class would meet
    // an absurd one. Every flag is non-zero as well, the first included, because a single step has
    // no transition to restart.
    single.a.assign({single.a[0], INT_MIN / 2, INT_MAX});
    single.r.assign({INT_MIN, INT_MIN, INT_MIN});
    single.T = 1;
    expect_same(run_drivers(v, single), one);
  }
}

TEST(Variants, UnusedBlocksAndColumnsChangeNothing) {
  Random random(25);
  for (Variant v : {Variant::Annotated, Variant::Restarting}) {
    SCOPED_TRACE(name(v));
    Model m = random_model(random, v, 10, 3, 3);
    // Odd steps get class 2 and even ones class 1, so no transition enters a step of class 3 and
    // block 3 of A is never needed.
    for (int t = 1; t < 10; ++t) m.a[t] = 1 + t % 2;  // class 3 only at step 0
    m.a[0] = 3;
    // Without restarts, init matters only at step 0, where class 3 selects its last column.
    for (int& r : m.r) r = 0;
    const Outputs reference = run_drivers(v, m);
    Model other = m;
    // Block 3 starts at column (3 - 1) * 3 = 6, so this overwrites entries 18 to 26 of A.
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) other.A[i + static_cast<std::size_t>(6 + j) * 3] = 0.25 + i + j;  // block 3
    for (int k = 0; k < 3; ++k) other.init[k] = 5.0 + k;  // column of class 1, never at step 0
    expect_same(run_drivers(v, other), reference);
    // Changing a[0] picks another initial column and nothing else.
    other = m;
    other.a[0] = 1;
    Model by_column = m;
    // Copies the column of class 1 over that of class 3, entries 6 to 8. This model keeps a[0] = 3
    // yet starts from the same weights as the one with a[0] = 1.
    for (int k = 0; k < 3; ++k) by_column.init[k + 6] = m.init[k];
    expect_same(run_drivers(v, other), run_drivers(v, by_column));
  }
}

// The exported sums over a part of the states, the block width being `end`.
TEST(Variants, KernelsOverASubRange) {
  Random random(26);
  // Blocks are laid out by end and not by K, so A has 3 * 3 = 9 columns, and the sums below run
  // over states 1 and 2 only.
  const int T = 5, K = 4, M = 3, start = 1, end = 3;  // blocks of width 3 over 4 rows
  Rows A(K, end * M), Init(K, M), F(T, K), Tau(T, K), G(T, K);
  for (int i = 0; i < K; ++i) {
    for (int j = 0; j < end * M; ++j) A[i][j] = random.uniform();
    for (int j = 0; j < M; ++j) Init[i][j] = random.uniform();
  }
  for (int t = 0; t < T; ++t)
    for (int k = 0; k < K; ++k) F[t][k] = random.uniform(), Tau[t][k] = random.uniform(), G[t][k] = 0.5 + random.uniform();
  int a[T] = {3, 2, 3, 1, 2}, r[T] = {0, 1, 0, 0, 0};
  // Step 1 has class 2, so the forward sum reads column (2 - 1) * 3 + 2 = 5. Step 3 has class 1,
  // so the backward sum reads columns 1 and 2. Row j = 3 lies outside the summed range but inside
  // the K rows.
  const int t = 0, u = 3, col = 2, j = 3;  // u = 3 is entered from step 2, no restart; t = 0 -> 1 none
  double forward = 0.0, backward = 0.0, restart_forward = 0.0, restart_backward = 0.0;
  // The expected sums start at 0.0, take the states in ascending order and multiply before
  // dividing. The comparisons are on bits, so another grouping could differ in the last place.
  for (int i = start; i < end; ++i) {
    forward += A[i][(a[t + 1] - 1) * end + col] * F[t][i];
    backward += (A[j][(a[u] - 1) * end + i] * Tau[u][i]) / G[u][i];
    restart_forward += Init[i][a[2] - 1] * F[1][i];           // r[1]: transition 1 -> 2 restarts
    restart_backward += (Init[j][a[2] - 1] * Tau[2][i]) / G[2][i];
  }
  EXPECT_EQ(bits(sumFPiAnnot(A.mat(), F.mat(), a, start, end, col, t)), bits(forward));
  EXPECT_EQ(bits(sumFPi2Annot(A.mat(), F.mat(), a, start, end, col, t)), bits(forward));
  // r[0] is 0, so the restarting kernel must fall back to the annotated sum.
  EXPECT_EQ(bits(sumFPiAnnot_restart0(Init.mat(), A.mat(), F.mat(), a, r, start, end, col, t)), bits(forward));
  EXPECT_EQ(bits(CalculSommeTauAnnot(A.mat(), Tau.mat(), G.mat(), a, start, end, j, u)), bits(backward));
  EXPECT_EQ(bits(CalculSommeTauAnnot_restart0(Init.mat(), A.mat(), Tau.mat(), G.mat(), a, r, start, end, j, u)),
            bits(backward));
  // Forward kernels are given the step being left, here 1, and backward ones the step being
  // entered, here 2. Both name the transition flagged by r[1].
  EXPECT_EQ(bits(sumFPiAnnot_restart0(Init.mat(), A.mat(), F.mat(), a, r, start, end, col, 1)), bits(restart_forward));
  EXPECT_EQ(bits(sumFPi2Annot_restart0(Init.mat(), A.mat(), F.mat(), a, r, start, end, col, 1)), bits(restart_forward));
  EXPECT_EQ(bits(CalculSommeTauAnnot_restart0(Init.mat(), A.mat(), Tau.mat(), G.mat(), a, r, start, end, j, 2)),
            bits(restart_backward));
  // The kernels without classes index the columns of A directly, so step 4, the last, is as good
  // as any other.
  double plain = 0.0, plain_backward = 0.0;
  for (int i = start; i < end; ++i) {
    plain += A[i][col] * F[4][i];
    plain_backward += (A[j][i] * Tau[4][i]) / G[4][i];
  }
  EXPECT_EQ(bits(sumFPi(A.mat(), F.mat(), start, end, col, 4)), bits(plain));
  EXPECT_EQ(bits(CalculSommeTau(A.mat(), Tau.mat(), G.mat(), start, end, j, 4)), bits(plain_backward));
  // An empty range is +0.0 and reads no class: a null class vector would fault.
  for (int s : {end, end + 1}) {
    EXPECT_EQ(bits(sumFPiAnnot(A.mat(), F.mat(), nullptr, s, end, col, t)), bits(0.0));
    EXPECT_EQ(bits(CalculSommeTauAnnot_restart0(Init.mat(), A.mat(), Tau.mat(), G.mat(), nullptr, nullptr, s, end, j, u)),
              bits(0.0));
  }
}

TEST(Variants, MarginalsMatchTheSumOverEveryPath) {
  Random random(27);
  for (Variant v : kVariants)
    for (int T = 1; T <= 6; ++T)
      for (int K = 1; K <= 3; ++K) {
        // Weights are strictly positive here, which keeps every exact marginal above zero and the
        // relative tolerances below meaningful. The largest case sums 3^6 = 729 paths.
        const Model m = random_model(random, v, T, K, 2);
        const Outputs out = run_drivers(v, m);
        const Marginals exact = brute_force(v, m);
        for (int t = 0; t < T; ++t)
          for (int k = 0; k < K; ++k) {
            // The drivers write column-major and brute_force row-major: for T = 4, K = 3, t = 2, k
            // = 1 the indices are 6 and 7.
            const std::size_t host = t + static_cast<std::size_t>(k) * T, row = static_cast<std::size_t>(t) * K + k;
            EXPECT_NEAR(out.F[host], exact.filtered[row], 1e-12 * exact.filtered[row])
                << name(v) << " T=" << T << " K=" << K << " t=" << t;
            EXPECT_NEAR(out.Tau[host], exact.smoothed[row], 1e-12 * exact.smoothed[row])
                << name(v) << " T=" << T << " K=" << K << " t=" << t;
          }
      }
}

// A power of two changes only the exponent of the products and of their normalising sum, so the
// quotients keep their bits as long as nothing overflows or becomes subnormal.
TEST(Variants, ScalingAnEmissionRowByAPowerOfTwoChangesNoBit) {
  Random random(28);
  for (Variant v : kVariants) {
    const Model m = random_model(random, v, 20, 5, 3, true);
    const Outputs reference = run_drivers(v, m);
    // The first, an inner and the last step, since step 0 is normalised from the initial weights
    // and the others from predicted ones.
    for (int t : {0, 7, 19})
      for (double scale : {0x1p-40, 0.5, 0x1p+60}) {
        Model scaled = m;
        for (int k = 0; k < 5; ++k) scaled.E[t + 20 * k] *= scale;
        SCOPED_TRACE(::testing::Message() << name(v) << " t=" << t << " scale=" << scale);
        expect_same(run_drivers(v, scaled), reference);
      }
  }
}

TEST(Variants, ARestartForgetsThePast) {
  Random random(29);
  Model m = random_model(random, Variant::Restarting, 9, 4, 2);
  for (int& r : m.r) r = 0;
  m.r[4] = 1;  // between steps 4 and 5
  const Outputs out = run_drivers(Variant::Restarting, m);
  double emission_sum = 0.0, tau_sum = 0.0, weight_sum = 0.0;
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(bits(out.G[5 + 9 * k]), bits(out.G[5]));  // one common predicted weight
    emission_sum += m.e(5, k);
    tau_sum += out.Tau[5 + 9 * k];
    // The predicted weight at a restart is the sum over i of F[4][i] * init[i], which does not
    // depend on the state entered. That is why G's row 5 is constant.
    weight_sum += out.F[4 + 9 * k] * m.init[k + 4 * (m.a[5] - 1)];
  }
  for (int k = 0; k < 4; ++k) {
    // The common predicted weight cancels in the normalisation, leaving the emissions of step 5
    // alone.
    EXPECT_NEAR(out.F[5 + 9 * k], m.e(5, k) / emission_sum, 1e-15);
    const double weight = out.F[4 + 9 * k] * m.init[k + 4 * (m.a[5] - 1)];
    // Every state of step 5 shares one G, so the backward sum factors into the state's own weight
    // times the total of Tau's row 5, divided by that G.
    EXPECT_NEAR(out.Tau[4 + 9 * k], weight / weight_sum * tau_sum, 1e-15);
  }
}

}  // namespace
}  // namespace orvanel::testing
