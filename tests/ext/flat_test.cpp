// The by-address entry points against the functions they wrap: the same bits from flat
// arrays laid end to end as from the structures, and a refusal's status.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "orvanel_ext_flat.h"

namespace {

constexpr int K = 2, M = 2;
// The three lengths total 10 steps, so 20 cells at K = 2, and the sequences start at steps 0, 3
// and 4. The middle one has a single step, hence no transition.
const std::vector<int> kSteps = {3, 1, 6};
// One column of K probabilities per class, each summing to 1: (0.5, 0.5), then (0.9, 0.1).
const double kInitial[K * M] = {0.5, 0.5, 0.9, 0.1};
const double kTransition[K * K * M] = {0.7, 0.4, 0.3, 0.6, 0.1, 0.2, 0.9, 0.8};

// The inputs of all sequences laid end to end in the order of kSteps: K likelihoods per step, but
// one class and one restart flag per step.
struct Flat {
  std::vector<double> likelihoods;
  std::vector<int> classes, restarts;
  Flat() {
    for (int T : kSteps) {
      // The remainder runs from 0 to 8, which keeps each value between 0.05 and 0.85, never zero.
      // For T = 3 the first two are 0.35 and 0.15.
      for (int i = 0; i < T * K; ++i) likelihoods.push_back(0.05 + 0.1 * ((7 * i + T) % 9));
      for (int t = 0; t < T; ++t) {
        // Classes count from 1, so they stay within 1..M; T = 3 gives 2, 1, 2.
        classes.push_back(1 + (t + T) % M);
        // Flags steps 1 and 5: one restart in the first sequence, none in the second, two in the
        // third.
        restarts.push_back(t % 4 == 1);
      }
    }
  }
};

// Compares representations, not values: 0.0 and -0.0 differ, and a NaN equals itself if its bits
// match. The length n counts doubles, not bytes.
bool same_bits(const double* a, const double* b, std::size_t n) { return std::memcmp(a, b, n * sizeof(double)) == 0; }

TEST(Flat, SmoothManyAndViterbiGiveTheBitsOfTheStructures) {
  Flat in;
  // The flat functions take even scalars by address, so each needs a named variable. The count
  // must agree with the size of kSteps.
  const int variant = ORVANEL_RESTARTING, states = K, classes = M, count = 3, smooth = 1, threads = 2, logs = 0;
  const std::size_t cells = in.likelihoods.size();
  std::vector<double> F(cells), G(cells), Tau(cells), ll(count);
  std::vector<int> zero(count), path(in.classes.size()), status(3);
  orvanel_R_smooth_many(&variant, &states, &classes, kInitial, kTransition, &count, kSteps.data(),
                        in.likelihoods.data(), in.classes.data(), in.restarts.data(), &smooth, &threads, &logs,
                        F.data(), G.data(), Tau.data(), ll.data(), zero.data(), status.data());
  // The status holds the code, the sequence and the step; the last two are -1 when nothing was
  // refused.
  ASSERT_EQ(status, (std::vector<int>{ORVANEL_OK, -1, -1}));
  std::vector<double> weights(count);
  orvanel_R_viterbi(&variant, &states, &classes, kInitial, kTransition, &count, kSteps.data(), in.likelihoods.data(),
                    in.classes.data(), in.restarts.data(), &threads, &logs, path.data(), weights.data(), zero.data(),
                    status.data());
  ASSERT_EQ(status[0], ORVANEL_OK);

  const orvanel_model model{ORVANEL_RESTARTING, K, M, kInitial, kTransition};
  // Steps in the sequences already compared: 0, 3, then 4.
  std::size_t step = 0;
  for (std::size_t n = 0; n < kSteps.size(); ++n) {
    const std::int64_t T = kSteps[n];
    std::vector<double> f(T * K), g(T * K), tau(T * K);
    std::vector<std::int32_t> states_of(T);
    // Arrays with K values per step are offset by step * K, the others by step. The third sequence
    // thus reads likelihoods from index 8 and classes from index 4.
    orvanel_sequence s{T, in.likelihoods.data() + step * K, in.classes.data() + step, in.restarts.data() + step,
                       f.data(), g.data(), tau.data(), 0.0, 0};
    orvanel_path p{states_of.data(), 0.0, 0};
    // Each sequence runs alone here, while the flat call took all three on two threads, so equal
    // bits also require that grouping and threads leave the results unchanged.
    ASSERT_EQ(orvanel_smooth_many(&model, &s, 1, nullptr, nullptr), ORVANEL_OK);
    ASSERT_EQ(orvanel_viterbi(&model, &s, &p, 1, nullptr, nullptr), ORVANEL_OK);
    EXPECT_TRUE(same_bits(F.data() + step * K, f.data(), T * K)) << n;
    EXPECT_TRUE(same_bits(Tau.data() + step * K, tau.data(), T * K)) << n;
    EXPECT_TRUE(T == 1 || same_bits(G.data() + step * K, g.data(), T * K)) << n;  // T = 1: G not written
    EXPECT_TRUE(same_bits(&ll[n], &s.log_likelihood, 1)) << n;
    EXPECT_TRUE(same_bits(&weights[n], &p.log_weight, 1)) << n;
    EXPECT_TRUE(std::equal(states_of.begin(), states_of.end(), path.begin() + step)) << n;
    step += T;
  }
}

TEST(Flat, ARefusalReportsItsCodeSequenceAndStepAndWritesNothing) {
  Flat in;
  // Index 3 + 1 + 2 = 6, counting from 0. Class 3 lies just above M = 2.
  in.classes[kSteps[0] + kSteps[1] + 2] = 3;  // sequence 2, step 2
  const int variant = ORVANEL_ANNOTATED, states = K, classes = M, count = 3, smooth = 1, threads = 1, logs = 0;
  const std::vector<double> untouched(in.likelihoods.size(), -1.0);
  std::vector<double> F = untouched, G = untouched, Tau = untouched, ll(count, -1.0);
  std::vector<int> zero(count, -5), status(3);
  orvanel_R_smooth_many(&variant, &states, &classes, kInitial, kTransition, &count, kSteps.data(),
                        in.likelihoods.data(), in.classes.data(), in.restarts.data(), &smooth, &threads, &logs,
                        F.data(), G.data(), Tau.data(), ll.data(), zero.data(), status.data());
  EXPECT_EQ(status, (std::vector<int>{ORVANEL_ERR_CLASS, 2, 2}));
  // The two sequences before the faulty one are valid, yet their cells must stay unwritten too.
  EXPECT_TRUE(F == untouched && G == untouched && Tau == untouched);
  EXPECT_EQ(ll, std::vector<double>(count, -1.0));
  EXPECT_EQ(zero, std::vector<int>(count, -5));
}

}  // namespace

// Arrays R passes for calls the wrapped function refuses: a negative K, or null outputs
// (vectors of no element), with sequences after the first. The wrapper must not step
// from a null array, nor back from any (undefined behaviour the sanitizers report), and
// reports the refusal.
TEST(Flat, RefusedShapesAreReportedWithoutStepsFromNullArrays) {
  struct Case {
    int states;
    bool null_outputs;
    std::vector<int> status;
  };
  // The second case has both faults and expects the size error, so K is judged before the
  // pointers. A bad K concerns the whole call (sequence -1), a null array the first sequence that
  // needs it (sequence 0).
  const Case cases[] = {{-1, false, {ORVANEL_ERR_SIZE, -1, -1}},
                        {-1, true, {ORVANEL_ERR_SIZE, -1, -1}},
                        {K, true, {ORVANEL_ERR_NULL, 0, -1}}};
  Flat in;
  const int variant = ORVANEL_RESTARTING, classes = M, count = 3, smooth = 1, threads = 1, logs = 0, samples = 2;
  const double seed = 5;
  for (const Case& c : cases) {
    // Sized with the real K, even in the cases that pass -1 as the number of states.
    std::vector<double> F(in.likelihoods.size()), G = F, Tau = F, ll(count), weights(count);
    std::vector<double> transitions(K * K * M), initial(K * M), occupancy(K);
    std::vector<int> zero(count), paths(in.classes.size() * samples);
    double* out = c.null_outputs ? nullptr : F.data();
    int* path = c.null_outputs ? nullptr : paths.data();
    std::vector<int> status(3);
    orvanel_R_smooth_many(&variant, &c.states, &classes, kInitial, kTransition, &count, kSteps.data(),
                          in.likelihoods.data(), in.classes.data(), in.restarts.data(), &smooth, &threads, &logs, out,
                          c.null_outputs ? nullptr : G.data(), c.null_outputs ? nullptr : Tau.data(), ll.data(),
                          zero.data(), status.data());
    EXPECT_EQ(status, c.status) << "smoothing, K = " << c.states;
    orvanel_R_viterbi(&variant, &c.states, &classes, kInitial, kTransition, &count, kSteps.data(),
                      in.likelihoods.data(), in.classes.data(), in.restarts.data(), &threads, &logs, path,
                      weights.data(), zero.data(), status.data());
    EXPECT_EQ(status, c.status) << "most likely paths, K = " << c.states;
    // The arrays that smoothing writes are inputs to the two calls below, so the same case gives
    // them null here.
    const double* rows = c.null_outputs ? nullptr : F.data();
    orvanel_R_expected_counts(&variant, &c.states, &classes, kInitial, kTransition, &count, kSteps.data(),
                              in.classes.data(), in.restarts.data(), rows, rows, rows, ll.data(), &threads,
                              transitions.data(), initial.data(), occupancy.data(), &weights[0],
                              status.data());
    EXPECT_EQ(status, c.status) << "counts, K = " << c.states;
    orvanel_R_sample_paths(&variant, &c.states, &classes, kInitial, kTransition, &count, kSteps.data(),
                           in.classes.data(), in.restarts.data(), rows, &samples, &seed, &threads, path,
                           status.data());
    EXPECT_EQ(status, c.status) << "samples, K = " << c.states;
  }
}
