// One EM iteration over many sequences: the E-step's sums against orvanel_smooth_many and
// orvanel_expected_counts, their bits under every thread count, order and grouping of the
// sequences and under weights, and the M-step's closed forms. The engine runs here over a
// family of the test's own, whose observations are the log-densities themselves, so that
// what it smooths is known exactly.
#include "ext/em.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <numeric>
#include <vector>

#include "batch.hpp"
#include "ext/exact.hpp"
#include "ext/route.hpp"
#include "orvanel_ext.h"
#include "suites.hpp"
#include "support.hpp"

namespace orvanel::testing {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// D = K: step t's observation is its K log-densities; +infinity lies outside the support.
// Its statistics: per state the posterior mass and the posterior-weighted observation.
class LogRows : public ext::families::Family {
 public:
  // Both sizes handed to the base are K, since an observation holds one log-density per state;
  // states() then gives K to the methods below.
  explicit LogRows(std::int64_t K) : Family(K, K) {}
  std::int64_t parameter_count() const override { return states(); }
  std::int64_t statistic_count() const override { return 2 * states(); }
  // Goes step by step, so the step returned is the lowest in [first, last), counted from the start
  // of the sequence and not from `first`; -1 means none. Only +infinity is refused: -infinity is
  // an ordinary log-density, that of a likelihood of zero.
  std::int64_t first_outside(const double* x, std::int64_t first, std::int64_t last) const override {
    for (std::int64_t t = first; t < last; ++t)
      for (std::int64_t k = 0; k < states(); ++k)
        if (x[t * states() + k] == kInf) return t;
    return -1;
  }
  // The observations are already rows of K log-densities, so the steps are copied unchanged, and
  // step `first` lands at the start of `rows`. What the engine smooths is therefore known to the
  // last bit.
  void log_densities(const double* x, std::int64_t first, std::int64_t last, double* rows, double*) const override {
    std::copy(x + first * states(), x + last * states(), rows);
  }
  // Overwrites `sums` with the share of steps [first, last) alone. The two inputs are laid out
  // differently: tau is column-major over the whole sequence, so its stride is T even for a part
  // of the steps, while x holds K values per step.
  void statistics(const double* x, const double* tau, std::int64_t T, std::int64_t first, std::int64_t last,
                  double* sums, double*) const override {
    const std::int64_t K = states();
    std::fill(sums, sums + 2 * K, 0.0);
    for (std::int64_t k = 0; k < K; ++k)
      for (std::int64_t t = first; t < last; ++t) {
        sums[k] += tau[t + k * T];
        sums[K + k] += tau[t + k * T] * x[t * K + k];
      }
  }
  // Each parameter is the posterior-weighted mean of its state's observation: sums {2, 4, 3, 1}
  // for K = 2 give 3/2 and 1/4. Marking state 0 as floored has nothing to do with the values; it
  // lets ClosedForms see that the family's flag reaches the caller's report. A null `floored` is
  // accepted.
  void maximise(const double* s, double* parameters, std::int32_t* floored, double*) const override {
    for (std::int64_t k = 0; k < states(); ++k) parameters[k] = s[states() + k] / s[k];
    if (floored != nullptr) floored[0] = 1;
  }
};

// N sequences of one random model, observations the logs of its likelihoods, a few
// steps of some of them with a known state.
struct Problem {
  // One chain (init and A) is drawn first and shared by the sequences, then each length draws its
  // own likelihoods, classes and restarts from the same generator. The same arguments thus give
  // the same problem, and a change in the order of the draws changes the data of the tests built
  // on it.
  Problem(Variant variant, int K, int M, const std::vector<int>& lengths, std::uint64_t seed)
      : variant(variant), K(K), M(M), family(K) {
    Random random(seed);
    const Model shared = random_model(random, variant, 1, K, M);
    init = shared.init;
    A = shared.A;
    // Probabilities: each initial column and each transition row summing to 1.
    for (int c = 0; c < M; ++c) {
      // Initial weights lie as init[c * K + i], one column of K per class, so the sum runs over
      // neighbouring elements.
      double sum = 0.0;
      for (int i = 0; i < K; ++i) sum += init[c * K + i];
      for (int i = 0; i < K; ++i) init[c * K + i] /= sum;
      for (int i = 0; i < K; ++i) {
        // A[i + (c * K + j) * K] is the weight from state i to state j under class c, counted from
        // 0. A row of transitions is therefore K apart in memory, and it is the row, not the
        // column, that is made to sum to 1.
        double row = 0.0;
        for (int j = 0; j < K; ++j) row += A[i + (c * K + j) * K];
        for (int j = 0; j < K; ++j) A[i + (c * K + j) * K] /= row;
      }
    }
    for (const int T : lengths) {
      const Model one = random_model(random, variant, T, K, M);
      std::vector<double> x(static_cast<std::size_t>(T) * K);
      // The shift is common to the states of a step, so in exact arithmetic it leaves the
      // posteriors alone and moves only the log-likelihood, by 0, -300 and -600 in turn. Three
      // steps take off 900, and exp(-900) is below the least positive double, so a plain product
      // of the likelihoods would vanish.
      for (int t = 0; t < T; ++t)
        for (int k = 0; k < K; ++k) x[t * K + k] = std::log(one.e(t, k)) - 300.0 * (t % 3);
      std::vector<std::int32_t> known(T, -1);
      // The size is read before this sequence is pushed, so it is the sequence's index: sequences
      // 1, 4, 7 and so on have a known state at steps 0, 7, 14 and on. Elsewhere -1 stands for an
      // unknown state.
      if (observations.size() % 3 == 1)
        for (int t = 0; t < T; t += 7) known[t] = random.below(K);
      observations.push_back(x);
      classes.push_back(std::vector<std::int32_t>(one.a.begin(), one.a.end()));
      restarts.push_back(std::vector<std::int32_t>(one.r.begin(), one.r.end()));
      knowns.push_back(known);
    }
  }

  // The model borrows init and A: the Problem must outlive it, and a test that replaces either
  // vector has to ask for the model again.
  orvanel_model model() const {
    orvanel_model m{};
    m.variant = variant_code(variant);
    m.states = K;
    m.classes = M;
    m.initial = init.data();
    m.transition = A.data();
    return m;
  }
  // Borrows this Problem's arrays for sequence n. The number of steps comes from the classes and
  // not from the observations, because with K = 0 the observations are empty however many steps
  // there are. With `smoothed` left null the call has no place to write posteriors.
  orvanel_observed observed(std::size_t n, double* smoothed = nullptr) const {
    orvanel_observed o{};
    o.steps = static_cast<std::int64_t>(classes[n].size());
    o.observations = observations[n].data();
    o.classes = classes[n].data();
    o.restarts = restarts[n].data();
    o.known = knowns[n].data();
    o.smoothed = smoothed;
    return o;
  }

  // The per-sequence vectors below share one index n and are pushed together; a test that adds a
  // sequence by hand, as NoSequenceAndNoState does, has to extend each of them.
  Variant variant;
  int K, M;
  LogRows family;
  // Both hold one block per class: init K values, A a column-major K by K matrix.
  std::vector<double> init, A;
  std::vector<std::vector<double>> observations;
  std::vector<std::vector<std::int32_t>> classes, restarts, knowns;
};

// The E-step's values in the order of their exact words, and the words.
struct Sums {
  std::vector<double> values;  // transitions, initial, occupancy, emission, log-likelihood
  // ORVANEL_EXACT_WORDS consecutive words for each element of `values`, in the same order. Words
  // of separate calls can be added element by element before they are rounded.
  std::vector<std::int64_t> exact;
};

struct EStep {
  std::vector<std::size_t> order;  // the sequences of the call (all, in index order, when empty)
  // Matched by position: weights[x] belongs to sequence order[x] of the call.
  std::vector<double> weights;     // empty: none given
  std::int64_t threads = 1;
  std::vector<std::int64_t> exact;  // the words the call adds to (zeros when empty)
};

// The statistics' arrays laid over `values` in the layout's order.
orvanel_statistics statistics_in(double* values, const ext::StatisticLayout& layout) {
  // Only the four arrays are set. The exact words stay null and the log-likelihood, a field rather
  // than an array, stays zero; callers that want them in `values` or elsewhere deal with them
  // after this.
  orvanel_statistics statistics{};
  statistics.transitions = values + layout.transitions();
  statistics.initial = values + layout.initial();
  statistics.occupancy = values + layout.occupancy();
  statistics.emission = values + layout.emission();
  return statistics;
}

// Runs one E-step over the sequences named in `run` and expects it to succeed. `run` is taken by
// value because an empty order is filled in here. The sequences handed back through sequences_out
// carry each one's log-likelihood and first zero step, which the call writes into them.
Sums e_step(const Problem& p, EStep run, std::vector<orvanel_observed>* sequences_out = nullptr) {
  if (run.order.empty()) {
    run.order.resize(p.observations.size());
    std::iota(run.order.begin(), run.order.end(), std::size_t{0});
  }
  std::vector<orvanel_observed> sequences;
  for (std::size_t n : run.order) sequences.push_back(p.observed(n));
  const std::size_t K = p.K, M = p.M;
  const ext::StatisticLayout layout{K, M, static_cast<std::size_t>(p.family.statistic_count())};
  Sums s;
  // Filled with 0.5 so that a sum the call fails to write, or adds to what was there, shows up:
  // with no sequence at all the expected values are +0.0.
  s.values.assign(layout.size(), 0.5);
  // The call adds to the words it is given. Fresh zeros make them the sums of this call alone; the
  // words of an earlier call make them the sums of both.
  s.exact = run.exact.empty() ? std::vector<std::int64_t>(layout.size() * ORVANEL_EXACT_WORDS) : run.exact;
  orvanel_statistics statistics = statistics_in(s.values.data(), layout);
  statistics.exact = s.exact.data();
  orvanel_options options{};
  options.threads = run.threads;
  const orvanel_model model = p.model();
  orvanel_location outside{};
  EXPECT_EQ(ext::run_em_statistics(model, p.family, sequences.data(), static_cast<std::int64_t>(sequences.size()),
                                   run.weights.empty() ? nullptr : run.weights.data(), &options, statistics, &outside),
            ORVANEL_OK);
  // The layout keeps its last element for the log-likelihood, which the call returns in the
  // struct; copied here, it is compared bit for bit along with the other sums.
  s.values.back() = statistics.log_likelihood;
  if (sequences_out != nullptr) *sequences_out = sequences;
  return s;
}

// Rounds the words of each value on their own, through an empty ExactSum, so the result can be set
// against the doubles that the engine returned.
std::vector<double> rounded(const std::vector<std::int64_t>& exact) {
  std::vector<double> out(exact.size() / ORVANEL_EXACT_WORDS);
  for (std::size_t x = 0; x < out.size(); ++x) {
    ext::ExactSum sum;
    sum.add(exact.data() + x * ORVANEL_EXACT_WORDS);
    out[x] = sum.rounded();
  }
  return out;
}

struct Shape {
  Variant variant;
  int K, M;
  std::vector<int> lengths;  // a few past one span of steps
};
// GoogleTest finds this by argument-dependent lookup and prints the shape in a failure, in place
// of the bytes of the struct.
void PrintTo(const Shape& s, std::ostream* out) { *out << name(s.variant) << " K=" << s.K << " M=" << s.M; }

class EmStatistics : public ::testing::TestWithParam<Shape> {
 protected:
  // The seed is fixed, so the tests of this suite see the same sequences for the same shape and
  // their failures can be compared.
  Problem problem() const {
    const Shape& s = GetParam();
    return Problem(s.variant, s.K, s.M, s.lengths, 1234);
  }
};

// The one-step sequences matter as much as the long ones: they add to the initial counts and the
// occupancy but have no transition at all. The lengths differ widely within a shape, so sequences
// handled side by side end at different steps.
const Shape kShapes[] = {
    {Variant::Homogeneous, 3, 1, {9000, 17, 1, 4096, 300, 2, 55, 4097, 60, 61, 62, 63}},
    {Variant::Annotated, 4, 2, {5000, 33, 1, 900, 120, 7, 8200, 3}},
    {Variant::Restarting, 2, 3, {4500, 1, 2, 3, 400, 401, 4096, 12000, 9, 10}},
    {Variant::Homogeneous, 20, 1, {700, 300, 5000, 2}},
    {Variant::Restarting, 3, 2, {20000, 3}},  // fewer sequences than threads
};

INSTANTIATE_TEST_SUITE_P(Shapes, EmStatistics, ::testing::ValuesIn(kShapes),
                         [](const ::testing::TestParamInfo<Shape>& info) {
                           // Two variants appear twice in kShapes, so the variant alone would not
                           // do: GoogleTest requires the names of a suite's parameters to be
                           // distinct, and K sets these apart. A new shape needs a new pair of
                           // variant and K.
                           return std::string(name(info.param.variant)) + "K" + std::to_string(info.param.K);
                         });

// The same bits on 1, 3 and 8 threads, and for the sequences permuted and split over two
// calls whose exact words add up; the rounded values are the words' rounding.
TEST_P(EmStatistics, BitsDependOnNoThreadOrderOrGrouping) {
  const Problem p = problem();
  // One thread in index order is the reference for the rest of the test. Its values must first
  // agree with its own words, or the later comparisons through rounded() would not say anything
  // about the values.
  const Sums one = e_step(p, {});
  EXPECT_EQ(bits(one.values), bits(rounded(one.exact)));
  for (const std::int64_t threads : {3, 8}) {
    EStep run;
    run.threads = threads;
    EXPECT_EQ(bits(e_step(p, run).values), bits(one.values)) << threads << " threads";
  }
  std::vector<std::size_t> order(p.observations.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  Random random(7);
  // A Fisher-Yates shuffle: the last open place is exchanged with one drawn from those up to it,
  // so `order` remains a permutation and each sequence is still counted once.
  for (std::size_t x = order.size(); x > 1; --x) std::swap(order[x - 1], order[random.below(static_cast<int>(x))]);
  const std::size_t half = order.size() / 2;
  EStep first, second;
  first.order.assign(order.begin(), order.begin() + half);
  first.threads = 3;
  second.order.assign(order.begin() + half, order.end());
  // The second call starts from the first one's words, so its words end up covering both halves.
  // The halves also run on different numbers of threads, 3 and 1. The comparison goes through the
  // words, which are the part of the result documented to add up.
  second.exact = e_step(p, first).exact;
  EXPECT_EQ(bits(rounded(e_step(p, second).exact)), bits(one.values));
}

// The sequences smoothed across the lanes or one at a time through the drivers: the same
// bits, the sums and each sequence's log-likelihood and first zero step, on one thread
// and on three.
TEST_P(EmStatistics, LanesAndDriversGiveTheSameBits) {
  const Problem p = problem();
  for (const std::int64_t threads : {1, 3, 8}) {
    EStep run;
    run.threads = threads;
    std::vector<orvanel_observed> lanes, drivers;
    // The forced route stays in force after the call, for later calls too. It is set back to
    // Chosen before the comparisons, so that the tests that follow choose their route as usual.
    ext::force_route(ext::Route::Lanes);
    const Sums on_lanes = e_step(p, run, &lanes);
    ext::force_route(ext::Route::Drivers);
    const Sums on_drivers = e_step(p, run, &drivers);
    ext::force_route(ext::Route::Chosen);
    // The words are compared as well as the values: two different exact sums could still round to
    // the same doubles.
    EXPECT_EQ(on_drivers.exact, on_lanes.exact) << threads << " threads";
    EXPECT_EQ(bits(on_drivers.values), bits(on_lanes.values)) << threads << " threads";
    // The sums could agree while two sequences had their results exchanged, so the results written
    // to each sequence are compared one by one.
    for (std::size_t n = 0; n < lanes.size(); ++n) {
      EXPECT_EQ(bits(drivers[n].log_likelihood), bits(lanes[n].log_likelihood)) << "sequence " << n;
      EXPECT_EQ(drivers[n].first_zero_step, lanes[n].first_zero_step) << "sequence " << n;
    }
  }
}

// Posteriors and log-likelihoods bit for bit those of orvanel_smooth_many on the
// log-densities (the known states' others at -infinity); the counts within 1e-13 of
// orvanel_expected_counts' (which sums whole sequences, not spans).
TEST_P(EmStatistics, SmoothsAsSmoothManyAndCountsAsExpectedCounts) {
  const Problem p = problem();
  const std::size_t N = p.observations.size(), K = p.K, M = p.M;
  std::vector<std::vector<double>> taus(N), logs(N), F(N), G(N), Tau(N);
  std::vector<orvanel_observed> observed;
  std::vector<orvanel_sequence> sequences(N);
  for (std::size_t n = 0; n < N; ++n) {
    const std::size_t cells = p.observations[n].size();
    // A posterior that the call did not write would keep the 0.25. The outer vector has its full
    // size from the start, so the pointer taken on the next line stays good.
    taus[n].assign(cells, 0.25);
    observed.push_back(p.observed(n, taus[n].data()));
    logs[n] = p.observations[n];
    // orvanel_sequence has no field for known states. Giving the other states of a known step a
    // log-density of -infinity, a likelihood of zero, states the same thing to
    // orvanel_smooth_many. For K = 3 and known state 1 the row (a, b, c) becomes (-inf, b, -inf).
    for (std::size_t t = 0; t < cells / K; ++t)
      if (p.knowns[n][t] >= 0)
        for (std::size_t k = 0; k < K; ++k)
          if (static_cast<std::int32_t>(k) != p.knowns[n][t]) logs[n][t * K + k] = -kInf;
    F[n].assign(cells, 0.0), G[n].assign(cells, 0.0), Tau[n].assign(cells, 0.0);
    orvanel_sequence& s = sequences[n];
    s.steps = observed[n].steps;
    s.likelihoods = logs[n].data();
    s.classes = observed[n].classes;
    s.restarts = observed[n].restarts;
    s.filtered = F[n].data(), s.predicted = G[n].data(), s.smoothed = Tau[n].data();
  }
  // 2 * K is the statistic count of LogRows; with another family this size would have to follow
  // its statistic_count().
  const ext::StatisticLayout layout{K, M, 2 * K};
  std::vector<double> values(layout.size());
  orvanel_statistics statistics = statistics_in(values.data(), layout);
  orvanel_options options{};
  options.threads = 4;
  const orvanel_model model = p.model();
  orvanel_location outside{};
  ASSERT_EQ(ext::run_em_statistics(model, p.family, observed.data(), N, nullptr, &options, statistics, &outside),
            ORVANEL_OK);
  // The flags are set only now, for the two calls that read `logs`, which holds logarithms in rows
  // of K per step. The E-step above ran without them: orvanel_em_statistics refuses the
  // log-likelihood flag, as kEmFaults shows.
  options.flags = ORVANEL_LOG_LIKELIHOODS | ORVANEL_ROW_MAJOR_LIKELIHOODS;
  ASSERT_EQ(orvanel_smooth_many(&model, sequences.data(), N, &options, nullptr), ORVANEL_OK);
  // Added up here in plain doubles, with a rounding at each step, while the E-step sums exactly.
  // That is why the totals are compared within a relative 1e-13 and the sequences' own values bit
  // for bit.
  double log_likelihood = 0.0;
  for (std::size_t n = 0; n < N; ++n) {
    EXPECT_EQ(bits(taus[n]), bits(Tau[n])) << "sequence " << n;
    EXPECT_EQ(bits(observed[n].log_likelihood), bits(sequences[n].log_likelihood)) << "sequence " << n;
    EXPECT_EQ(observed[n].first_zero_step, sequences[n].first_zero_step) << "sequence " << n;
    log_likelihood += sequences[n].log_likelihood;
  }
  EXPECT_NEAR(statistics.log_likelihood, log_likelihood, 1e-13 * std::fabs(log_likelihood));
  // The emission statistics come after the three arrays of counts, so their offset is also the
  // number of counts. With the same offsets used for `c`, one index x means the same count in both
  // arrays.
  std::vector<double> counts(layout.emission());
  orvanel_counts c{};
  c.transitions = counts.data() + layout.transitions();
  c.initial = counts.data() + layout.initial();
  c.occupancy = counts.data() + layout.occupancy();
  ASSERT_EQ(orvanel_expected_counts(&model, sequences.data(), N, &options, &c, nullptr), ORVANEL_OK);
  for (std::size_t x = 0; x < counts.size(); ++x)
    EXPECT_NEAR(values[x], counts[x], 1e-13 * std::fabs(counts[x])) << "value " << x;
}

// The E-step's counts of sequence n, one scalar operation at a time, from its F, G and
// Tau (column-major): r = Tau[t+1][j]/G[t+1][j] (+0.0 for 0/0) and xi_t(i, j) =
// F[t][i]*(w_t(i, j)*r), or where r is infinite orvanel_expected_counts' q*F[t][i], q =
// (w_t(i, j)*Tau[t+1][j])/G[t+1][j] (+0.0 for 0/0, and where F[t][i] = 0), in the
// statistics' layout up to the emission.
std::vector<double> ratio_counts(const Problem& p, std::size_t n, const std::vector<double>& F,
                                 const std::vector<double>& G, const std::vector<double>& Tau) {
  // A slow, plain statement of the counts to hold the kernels to. The layout is made with no
  // emission statistics, since the result ends where they would begin.
  const std::size_t K = p.K, T = p.classes[n].size();
  const ext::StatisticLayout layout{K, static_cast<std::size_t>(p.M), 0};
  std::vector<double> out(layout.emission(), 0.0);
  // F, G and Tau are column-major: the T steps of state 0, then those of state 1.
  const auto at = [T](std::size_t t, std::size_t k) { return t + k * T; };
  // Classes are numbered from 1 in the data and from 0 in the arrays. A homogeneous model has one
  // block, whatever the classes say.
  const auto klass = [&](std::size_t t) {
    return p.variant == Variant::Homogeneous ? std::size_t{0} : static_cast<std::size_t>(p.classes[n][t] - 1);
  };
  for (std::size_t i = 0; i < K; ++i) out[layout.initial() + klass(0) * K + i] += Tau[at(0, i)];
  for (std::size_t t = 0; t + 1 < T; ++t) {
    if (p.variant == Variant::Restarting && p.restarts[n][t] != 0) {
      for (std::size_t i = 0; i < K; ++i) out[layout.initial() + klass(t + 1) * K + i] += Tau[at(t, i)];
      continue;
    }
    // A transition belongs to the class of the step it leads into, not of the step it leaves.
    const std::size_t c = klass(t + 1);
    for (std::size_t i = 0; i < K; ++i)
      for (std::size_t j = 0; j < K; ++j) {
        // A state that cannot be reached has Tau and G both zero, and 0/0 would put a NaN into the
        // sums; its ratio is taken as zero instead.
        const double tau = Tau[at(t + 1, j)], g = G[at(t + 1, j)], r = tau == 0.0 && g == 0.0 ? 0.0 : tau / g;
        const double w = p.A[i + (c * K + j) * K], f = F[at(t, i)];
        // The quotient is for a ratio that overflows. With G = w = 2^-1074 and tau = 1, tau / G is
        // infinite, but w * tau is 2^-1074 and q is 1, so the count is f itself.
        const double numerator = w * tau, q = numerator == 0.0 && g == 0.0 ? 0.0 : numerator / g;
        // The grouping f * (w * r) is part of the definition, since (f * w) * r may round
        // differently and the comparison is of bits. In the other branch an infinite q times f = 0
        // would be NaN, so that case is set to zero.
        out[i + (c * K + j) * K] += !std::isinf(r) ? f * (w * r) : f == 0.0 && std::isinf(q) ? 0.0 : q * f;
      }
  }
  // Added in step order for each state. A running sum of doubles depends on the order of its
  // terms, so a different order here could break the bit-for-bit comparison.
  for (std::size_t i = 0; i < K; ++i)
    for (std::size_t t = 0; t < T; ++t) out[layout.occupancy() + i] += Tau[at(t, i)];
  return out;
}

// A sequence of one span alone: its counts are the definition's bits on every kernel
// table, although the E-step keeps no G and sums each row of it again, and within 1e-13
// of orvanel_expected_counts' quotients.
class EmOneSpan : public EveryTarget {};
INSTANTIATE_TEST_SUITE_P(Targets, EmOneSpan, ::testing::ValuesIn(kTargets), target_name);

// Every sequence of p of one span alone: its counts the definition's bits, and within
// 1e-13 of orvanel_expected_counts' quotients (and of the least normal number: a
// subnormal weight's terms carry few bits).
void expect_definitions_bits(const Problem& p) {
  const std::size_t K = p.K, M = p.M;
  const orvanel_model model = p.model();
  for (std::size_t n = 0; n < p.observations.size(); ++n) {
    const std::size_t cells = p.observations[n].size();
    // Longer sequences are summed span by span, and the running sums of ratio_counts, which go
    // through the whole sequence at once, need not have the same bits.
    if (cells / K > ORVANEL_SPAN_STEPS) continue;
    // F, G and Tau belong to the reference alone: the E-step below is given neither them nor a
    // place for its posteriors, and works from the observations and the known states.
    std::vector<double> logs = p.observations[n], F(cells), G(cells), Tau(cells);
    for (std::size_t t = 0; t < cells / K; ++t)
      for (std::size_t k = 0; k < K; ++k)
        if (p.knowns[n][t] >= 0 && static_cast<std::int32_t>(k) != p.knowns[n][t]) logs[t * K + k] = -kInf;
    orvanel_observed observed = p.observed(n);
    orvanel_sequence s{observed.steps,
                       logs.data(),
                       observed.classes,
                       observed.restarts,
                       F.data(),
                       G.data(),
                       Tau.data(),
                       0.0,
                       -1,
                       {}};
    orvanel_options options{1, nullptr, ORVANEL_LOG_LIKELIHOODS | ORVANEL_ROW_MAJOR_LIKELIHOODS, {}};
    // Smoothing has to come first: it fills F, G and Tau, from which ratio_counts works out the
    // expected bits, and the counts that follow are taken on the same sequence.
    ASSERT_EQ(orvanel_smooth_many(&model, &s, 1, &options, nullptr), ORVANEL_OK);
    const ext::StatisticLayout layout{K, M, 2 * K};
    std::vector<double> expected(layout.emission()), values(layout.size());
    orvanel_counts c{
        expected.data(), expected.data() + layout.initial(), expected.data() + layout.occupancy(), 0.0, {}};
    ASSERT_EQ(orvanel_expected_counts(&model, &s, 1, &options, &c, nullptr), ORVANEL_OK);
    orvanel_statistics statistics = statistics_in(values.data(), layout);
    orvanel_location outside{};
    // The E-step reads the observations through the family, not `logs`, so the flags that describe
    // `logs` are taken off again.
    options.flags = 0;
    ASSERT_EQ(ext::run_em_statistics(model, p.family, &observed, 1, nullptr, &options, statistics, &outside),
              ORVANEL_OK);
    // Cuts off the emission statistics and the log-likelihood's element, leaving the counts that
    // ratio_counts also returns; bits() of vectors of different lengths could not agree.
    values.resize(layout.emission());
    SCOPED_TRACE(::testing::Message() << name(p.variant) << " K=" << K << " sequence " << n);
    // Two comparisons with different reach: here the same formula must give the same bits, below
    // another formula, that of quotients, must come close. An error shared by the kernels and
    // ratio_counts would still show in the second.
    EXPECT_EQ(bits(values), bits(ratio_counts(p, n, F, G, Tau)));
    EXPECT_EQ(bits(statistics.log_likelihood), bits(c.log_likelihood));
    for (std::size_t x = 0; x < values.size(); ++x)
      EXPECT_NEAR(values[x], expected[x], 1e-13 * std::fabs(expected[x]) + std::numeric_limits<double>::min())
          << "value " << x;
  }
}

TEST_P(EmOneSpan, CountsAreTheDefinitionsBits) {
  const Forced forced(GetParam(), 0);
  for (const Shape& shape : kShapes)
    expect_definitions_bits(Problem(shape.variant, shape.K, shape.M, shape.lengths, 99));
}

// The kernels' shapes: K = 1 to 17 and past, across every vector width's padding and the
// bound of the sums held in registers; runs of steps cut by the tiles, the classes, the
// restarts and the reads of the cancel flag; rows of F with zeros (known states) and
// zeros of G (a known state's successors ruled out by zero weights); and a ratio that
// overflows in the middle of a run.
TEST_P(EmOneSpan, CountsAreTheDefinitionsBitsOnEveryKernelShape) {
  const Forced forced(GetParam(), 0);
  const Variant variants[] = {Variant::Homogeneous, Variant::Annotated, Variant::Restarting};
  // Runs through 1, 2, ..., 17 and then 33, the next step of 16 being past the bound. The variant
  // follows K modulo 3, so neighbouring sizes use different variants: K = 15 is homogeneous, 16
  // annotated, 17 restarting.
  for (int K = 1; K <= 34; K += K < 17 ? 1 : 16) {
    const Variant variant = variants[K % 3];
    const int M = variant == Variant::Homogeneous ? 1 : 2;
    // Zero weights away from rows 0 and columns 0 and 1 and the diagonal, so that every
    // state still reaches every other in two steps.
    Problem zeros(variant, K, M, {2100, 1, 2, 63, 64, 65, 129, 300}, 40 + K);
    Random random(K);
    for (int c = 0; c < M; ++c)
      for (int i = 1; i < K; ++i) {
        double row = 0.0;
        for (int j = 0; j < K; ++j) {
          double& w = zeros.A[i + (c * K + j) * K];
          // One weight in three, on average, is dropped among those that may go. Because columns 0
          // and 1 are never touched, the row's sum stays above zero and the division below is
          // sound.
          if (j > 1 && j != i && random.below(3) == 0) w = 0.0;
          // Summed after the zeroing, so the weights that remain are scaled up to a sum of 1
          // again. A zero stays zero under the division.
          row += w;
        }
        for (int j = 0; j < K; ++j) zeros.A[i + (c * K + j) * K] /= row;
      }
    {
      // The braces end this trace with the block; without them its text would also be attached to
      // failures of the overflow part below.
      SCOPED_TRACE("zero weights");
      expect_definitions_bits(zeros);
    }
    // With one state there is no state 1 to be reached by a tiny weight.
    if (K == 1) continue;
    // No zero in F, a ratio that overflows at step 40 -> 41: state 1 reached from state 0
    // alone, by a subnormal weight, under the class of step 41, state 0 likely at every
    // step but 41, whose observation all but rules out every state but 1.
    Problem overflow(variant, K, M, {300}, 80 + K);
    std::vector<double>& x = overflow.observations[0];
    // At step 41 the log-densities are 0 for state 1 and -730 for the others, at the rest 0 for
    // state 0 and -1 for the others. No state is impossible at any step, and a lone sequence of
    // index 0 has no known states, so the zeros that the first part tested do not mix in here.
    for (int t = 0; t < 300; ++t)
      for (int k = 0; k < K; ++k) x[t * K + k] = t == 41 ? (k == 1 ? 0.0 : -730.0) : (k == 0 ? 0.0 : -1.0);
    // A restart at step 40 would leave no transition from 40 to 41, and with it no ratio to
    // overflow.
    overflow.restarts[0][40] = 0;
    const int c = variant == Variant::Homogeneous ? 0 : overflow.classes[0][41] - 1;
    // Clears the way into state 1 except from state 0. G of state 1 at step 41 is then at most
    // 2^-1060, and a posterior of 2^-36 or more divided by that reaches 2^1024, past the largest
    // double. The rows are deliberately left as they are after this, not scaled to a sum of 1.
    for (int i = 0; i < K; ++i) overflow.A[i + (c * K + 1) * K] = i == 0 ? 0x1p-1060 : 0.0;
    SCOPED_TRACE("an overflowing ratio");
    expect_definitions_bits(overflow);
  }
}

// A transition weight so small that G[1][1] is the least subnormal while state 1 takes all
// of step 1: its ratio r = Tau/G overflows, the quotient (w*Tau)/G does not; the counts
// are the definition's bits and finite on every kernel table.
TEST_P(EmOneSpan, RatioThatOverflowsTakesTheQuotient) {
  const Forced forced(GetParam(), 0);
  Problem p(Variant::Homogeneous, 2, 1, {3}, 5);
  const double tiny = std::numeric_limits<double>::denorm_min();
  // State 0 is certain at step 0, so G at step 1 is simply row 0 of the weights: 1 for state 0 and
  // 2^-1074 for state 1.
  p.init = {1.0, 0.0};
  p.A = {1.0, 0.5, tiny, 0.5};  // w(0, 1) = tiny
  // Three steps of two states: the 800 is state 1 at step 1. Its density times the tiny weight is
  // about exp(800 - 744.4) = exp(55.6), against 1 for state 0, so state 1 takes the step although
  // its weight is the least a double can hold.
  p.observations[0] = {0.0, 0.0, 0.0, 800.0, 0.0, 0.0};
  p.knowns[0].assign(3, -1);
  std::vector<double> F(6), G(6), Tau(6), values(ext::StatisticLayout{2, 1, 4}.size());
  orvanel_observed observed = p.observed(0);
  const orvanel_model model = p.model();
  orvanel_sequence s{3, p.observations[0].data(), observed.classes, observed.restarts, F.data(), G.data(),
                     Tau.data(), 0.0, -1, {}};
  orvanel_options options{1, nullptr, ORVANEL_LOG_LIKELIHOODS | ORVANEL_ROW_MAJOR_LIKELIHOODS, {}};
  ASSERT_EQ(orvanel_smooth_many(&model, &s, 1, &options, nullptr), ORVANEL_OK);
  // Column-major with T = 3, so 1 + 3 is step 1 of state 1. The test would prove nothing if G had
  // been flushed to zero or rounded up, hence an assertion before the E-step.
  ASSERT_EQ(bits(G[1 + 3]), bits(tiny));
  const ext::StatisticLayout layout{2, 1, 4};
  orvanel_statistics statistics = statistics_in(values.data(), layout);
  orvanel_location outside{};
  options.flags = 0;
  ASSERT_EQ(ext::run_em_statistics(model, p.family, &observed, 1, nullptr, &options, statistics, &outside), ORVANEL_OK);
  values.resize(layout.emission());
  EXPECT_EQ(bits(values), bits(ratio_counts(p, 0, F, G, Tau)));
  // Element 0 + 1 * 2 is the weight from state 0 to state 1. The ratio alone would be infinite;
  // the quotient gives tiny / tiny = 1, times F = 1 for state 0 at step 0. What the second
  // transition adds is far too small to move the sum.
  EXPECT_EQ(bits(values[0 + 1 * 2]), bits(1.0));  // 0 -> 1 once, the quotient tiny/tiny
}

// Weight 0 leaves a sequence out, weight 2 counts it twice, bit for bit.
TEST_P(EmStatistics, WeightsZeroAndTwo) {
  const Problem p = problem();
  const std::size_t N = p.observations.size();
  EStep weighted, without, twice;
  // The weights are laid on a call over the sequences in index order: 0 for the first, 2 for the
  // second, 1 for the rest.
  weighted.weights.assign(N, 1.0);
  weighted.weights[0] = 0.0;
  weighted.weights[1] = 2.0;
  weighted.threads = 3;
  // The same sums without weights: sequences 1 to N - 1, then 1 once more. It runs on one thread
  // and the weighted call on three. Doubling a double is exact short of overflow, which is why the
  // bits can be expected to agree.
  for (std::size_t n = 1; n < N; ++n) without.order.push_back(n);
  without.order.push_back(1);
  EXPECT_EQ(bits(e_step(p, weighted).values), bits(e_step(p, without).values));
}

// No sequence: every sum is +0.0. No state: each sequence's log-likelihood is -infinity
// (an empty normaliser at step 0), and so is the total of those that weigh.
TEST(EmStatisticsEmpty, NoSequenceAndNoState) {
  const Problem none(Variant::Annotated, 3, 2, {}, 1);
  // e_step fills the values with 0.5 beforehand, so the zeros compared on the next line were
  // written by the call.
  const Sums s = e_step(none, {});
  EXPECT_EQ(bits(s.values), bits(std::vector<double>(s.values.size(), 0.0)));

  Problem stateless(Variant::Restarting, 0, 2, {}, 1);
  // With no state a step has no log-densities, so both observation arrays are empty; the steps, 3
  // and 5000, come from the classes pushed below. Class 2 is a valid one, as M is 2.
  stateless.observations.assign(2, {});
  for (const std::int32_t T : {3, 5000}) {
    stateless.classes.emplace_back(T, 2);
    stateless.restarts.emplace_back(T, 0);
    stateless.knowns.emplace_back(T, -1);
  }
  std::vector<orvanel_observed> sequences;
  for (std::size_t n = 0; n < 2; ++n) sequences.push_back(stateless.observed(n));
  // Sequence 0 must be left out of the total and not multiplied in, because 0 times -infinity is
  // NaN. Its own log-likelihood is still reported as -infinity, so a weight of zero does not mean
  // that the sequence is skipped.
  const std::vector<double> weights = {0.0, 3.0};
  // The arrays stay null: with K = 0 each of them has no elements, so the call has nothing to
  // write there.
  orvanel_statistics statistics{};
  orvanel_options options{8, nullptr, 0, {}};
  orvanel_location outside{};
  ASSERT_EQ(ext::run_em_statistics(stateless.model(), stateless.family, sequences.data(), 2, weights.data(), &options,
                                   statistics, &outside),
            ORVANEL_OK);
  EXPECT_EQ(statistics.log_likelihood, -kInf);
  for (const orvanel_observed& o : sequences) {
    EXPECT_EQ(o.log_likelihood, -kInf);
    EXPECT_EQ(o.first_zero_step, 0);
  }
}

// A raised cancel flag stops the call.
TEST(EmStatisticsCancel, RaisedFlagStops) {
  const Problem p(Variant::Homogeneous, 3, 1, {9000, 20}, 3);
  std::vector<orvanel_observed> sequences = {p.observed(0), p.observed(1)};
  // For K = 3 and M = 1: 9 transitions, 3 initial counts, 3 occupancies and the 2 * 3 statistics
  // of LogRows. The offsets below repeat this order.
  std::vector<double> values(9 + 3 + 3 + 6);
  orvanel_statistics statistics{
      values.data(), values.data() + 9, values.data() + 12, values.data() + 15, nullptr, 0.0, {}};
  // The flag is up before the call begins, so the outcome does not depend on timing.
  const volatile int raised = 1;
  const orvanel_options options{3, &raised, 0, {}};
  orvanel_location outside{};
  EXPECT_EQ(ext::run_em_statistics(p.model(), p.family, sequences.data(), 2, nullptr, &options, statistics, &outside),
            ORVANEL_ERR_CANCELLED);
}

// Sequences of one long sequence's spans run on many threads; an observation outside the
// support is found before anything is written, naming the first such sequence and step.
TEST(EmStatisticsRefusal, FirstObservationOutsideTheSupport) {
  Problem p(Variant::Homogeneous, 2, 1, {10, 9000, 20}, 5);
  // Three faults are placed so that the order of the search shows. In sequence 1 steps 5000 and
  // 8000 are outside, and 5000 must win although other threads may meet 8000 sooner. Sequence 2 is
  // outside at step 1 (element 3 of rows of 2), earlier as a step but in a later sequence, and
  // must not be named.
  p.observations[1][2 * 5000 + 1] = kInf;
  p.observations[1][2 * 8000] = kInf;
  p.observations[2][3] = kInf;
  // Filled with a known value, as are the statistics, so that anything written before the refusal
  // shows.
  std::vector<double> tau(9000 * 2, 0.5);
  std::vector<orvanel_observed> sequences = {p.observed(0), p.observed(1, tau.data()), p.observed(2)};
  std::vector<double> values(4 + 2 + 2 + 4, 0.5);
  orvanel_statistics statistics{};
  statistics.transitions = values.data();
  statistics.initial = values.data() + 4;
  statistics.occupancy = values.data() + 6;
  statistics.emission = values.data() + 8;
  orvanel_options options{};
  options.threads = 8;
  const orvanel_model model = p.model();
  orvanel_location outside{};
  EXPECT_EQ(ext::run_em_statistics(model, p.family, sequences.data(), 3, nullptr, &options, statistics, &outside),
            ORVANEL_ERR_ARGUMENT);
  EXPECT_EQ(outside.sequence, 1);
  EXPECT_EQ(outside.step, 5000);
  EXPECT_TRUE(std::all_of(tau.begin(), tau.end(), [](double x) { return x == 0.5; }));
  EXPECT_TRUE(std::all_of(values.begin(), values.end(), [](double x) { return x == 0.5; }));
}

// EM of the chain under fixed log-densities: each iteration's log-likelihood is at least
// the one before.
TEST_P(EmStatistics, ChainEmNeverLowersTheLogLikelihood) {
  Problem p = problem();
  // Placeholders: LogRows takes no parameters for its densities, and the M-step below fixes the
  // emission.
  std::vector<double> parameters(p.K, 0.0);
  orvanel_emission emission{};
  emission.parameters = parameters.data();
  const std::size_t K = p.K, M = p.M;
  const ext::StatisticLayout layout{K, M, 2 * K};
  // Any first value passes against -infinity, so the comparison takes effect from the second
  // iteration.
  double last = -kInf;
  for (int iteration = 0; iteration < 6; ++iteration) {
    Sums s = e_step(p, {});
    const double log_likelihood = s.values.back();
    // The guarantee is one of exact arithmetic. The slack, 1e-12 of the previous value, covers
    // rounding once the iterations hardly gain any more.
    EXPECT_GE(log_likelihood, last - 1e-12 * std::fabs(last)) << "iteration " << iteration;
    last = log_likelihood;
    orvanel_statistics statistics = statistics_in(s.values.data(), layout);
    std::vector<double> init(p.init.size()), A(p.A.size()), out(p.K);
    // The results go to fresh vectors because an output that overlaps the model is refused. They
    // replace the chain only afterwards, and the next e_step builds its model from the new values.
    // The observations never change, so each iteration improves the chain alone.
    ASSERT_EQ(ext::run_em_maximise(p.model(), emission, p.family, statistics, ORVANEL_FIX_EMISSION, init.data(),
                                   A.data(), out.data(), nullptr),
              ORVANEL_OK);
    p.init = init, p.A = A;
  }
}

// The M-step's closed forms on hand-made counts of K = 2, M = 2: each initial column and
// transition row its counts over their sum; a column or row without counts keeps its
// value and is reported; a zero of the chain stays zero; a state below the occupancy
// floor refuses, with nothing written, unless the emission is fixed; fixed parts copied.
struct MaximiseCase {
  const char* name;
  std::uint32_t fixed;
  // The occupancy of state 1. The cases stand on both sides of the floor: 0.99e-8 is refused and
  // 1e-8 passes. NaN must be refused as well, though a test written as `occupancy < floor` would
  // let it through.
  double occupancy1;
  std::int32_t code;
};
class EmMaximise : public ::testing::TestWithParam<MaximiseCase> {};

const MaximiseCase kMaximiseCases[] = {
    {"free", 0, 5.0, ORVANEL_OK},
    {"empty_state", 0, 0.99e-8, ORVANEL_ERR_EMPTY_STATE},
    {"empty_state_nan", 0, std::nan(""), ORVANEL_ERR_EMPTY_STATE},
    {"empty_state_fixed_emission", ORVANEL_FIX_EMISSION, 0.0, ORVANEL_OK},
    {"fixed_chain", ORVANEL_FIX_INITIAL | ORVANEL_FIX_TRANSITION, 1e-8, ORVANEL_OK},
};
INSTANTIATE_TEST_SUITE_P(Cases, EmMaximise, ::testing::ValuesIn(kMaximiseCases),
                         [](const ::testing::TestParamInfo<MaximiseCase>& info) { return info.param.name; });

TEST_P(EmMaximise, ClosedForms) {
  const MaximiseCase& c = GetParam();
  // Two columns of K = 2, one per class, each different from what its counts would give, so that a
  // value kept and a value computed can be told apart.
  const std::vector<double> init = {0.25, 0.75, 0.5, 0.5};
  // Class 1: rows (0.5, 0.5), (0.0, 1.0); class 2: (0.1, 0.9), (0.6, 0.4); column-major blocks.
  const std::vector<double> A = {0.5, 0.0, 0.5, 1.0, 0.1, 0.6, 0.9, 0.4};
  orvanel_model model{ORVANEL_ANNOTATED, 2, 2, init.data(), A.data(), {}};
  // Class 2's initial column and row 1 of class 2 have no counts; a count lands on the zero.
  std::vector<double> initial_counts = {3.0, 1.0, 0.0, 0.0};
  // Class 1 has row 0 = (2, 6) and row 1 = (0.5, 7), class 2 row 0 = (1, 3) and row 1 = (0, 0).
  // The 0.5 falls on a weight of zero: it is left out of the sum too, so row 1 becomes (0, 7/7)
  // and not (0, 7/7.5).
  std::vector<double> transition_counts = {2.0, 0.5, 6.0, 7.0, 1.0, 0.0, 3.0, 0.0};
  // The emission sums are the two masses, 2 and 4, then the two weighted sums, 3 and 1. LogRows
  // divides by its own masses, so state 1 gets 1/4 whatever its occupancy in the case.
  std::vector<double> occupancy = {4.0, c.occupancy1}, emission_sums = {2.0, 4.0, 3.0, 1.0};
  orvanel_statistics statistics{};
  statistics.transitions = transition_counts.data();
  statistics.initial = initial_counts.data();
  statistics.occupancy = occupancy.data();
  statistics.emission = emission_sums.data();
  const std::vector<double> parameters = {-1.0, -2.0};
  orvanel_emission emission{};
  emission.parameters = parameters.data();
  const LogRows family(2);
  // The outputs and flags begin as 9, which no expected result contains, so an element left
  // unwritten is told from one written as 0.
  std::vector<double> init_out(4, 9.0), A_out(8, 9.0), parameters_out(2, 9.0);
  std::vector<std::int32_t> initial_kept(2, 9), transition_kept(4, 9), floored(2, 9);
  orvanel_report report{initial_kept.data(), transition_kept.data(), floored.data(), 99, {}};
  ASSERT_EQ(ext::run_em_maximise(model, emission, family, statistics, c.fixed, init_out.data(), A_out.data(),
                                 parameters_out.data(), &report),
            c.code);
  if (c.code != ORVANEL_OK) {
    // States are counted from 0: this is the second state, the one whose occupancy the case sets.
    // The outputs must still be as filled, because the refusal covers the whole call and not only
    // the emission.
    EXPECT_EQ(report.empty_state, 1);
    EXPECT_EQ(init_out, std::vector<double>(4, 9.0));
    EXPECT_EQ(A_out, std::vector<double>(8, 9.0));
    EXPECT_EQ(parameters_out, std::vector<double>(2, 9.0));
    return;
  }
  EXPECT_EQ(report.empty_state, -1);
  // One flag is enough to ask about, since the cases fix the initial weights and the transitions
  // together or not at all.
  const bool fixed_chain = (c.fixed & ORVANEL_FIX_TRANSITION) != 0;
  const std::vector<double> init_expected = fixed_chain ? init : std::vector<double>{3.0 / 4.0, 1.0 / 4.0, 0.5, 0.5};
  const std::vector<double> A_expected =
      fixed_chain ? A : std::vector<double>{2.0 / 8.0, 0.0, 6.0 / 8.0, 1.0, 1.0 / 4.0, 0.6, 3.0 / 4.0, 0.4};
  EXPECT_EQ(bits(init_out), bits(init_expected));
  EXPECT_EQ(bits(A_out), bits(A_expected));
  using Flags = std::vector<std::int32_t>;
  // One flag per class. The second class had no initial counts, so its column was kept; a fixed
  // chain reports no column as kept, although the values are copied.
  EXPECT_EQ(initial_kept, fixed_chain ? Flags(2, 0) : (Flags{0, 1}));
  // One flag per row, the K rows of class 1 before those of class 2; the last is row 1 of class 2,
  // whose counts are zero.
  EXPECT_EQ(transition_kept, fixed_chain ? Flags(4, 0) : (Flags{0, 0, 0, 1}));
  if ((c.fixed & ORVANEL_FIX_EMISSION) != 0) {
    EXPECT_EQ(parameters_out, parameters);
    EXPECT_EQ(floored, std::vector<std::int32_t>(2, 0));
  } else {
    EXPECT_EQ(parameters_out, (std::vector<double>{3.0 / 2.0, 1.0 / 4.0}));
    // LogRows sets only the first flag, so the 0 over the initial 9 for state 1 comes from the
    // engine.
    EXPECT_EQ(floored, (std::vector<std::int32_t>{1, 0}));
  }
}

// ------------------------------------------------------------ refused calls

// A valid call of orvanel_em_statistics over three sequences of a restarting chain of
// K = 2, M = 2 and a diagonal Gaussian of D = 2; each fault spoils one thing.
struct EmCall {
  // The arrays are sized from what the family itself reports, then filled with marks: kFill for
  // the outputs, 0.5 for the log-likelihoods, 12345 for the first zero steps, 0 for the exact
  // words. expect_untouched() looks for these same marks, so the two must be changed together.
  EmCall() {
    orvanel_emission e{};
    e.family = ORVANEL_GAUSSIAN_DIAGONAL;
    e.dimensions = D;
    emission = e;
    std::int64_t parameter_count = 0, statistic_count = 0;
    EXPECT_EQ(ext::families::sizes(emission, K, &parameter_count, &statistic_count), ORVANEL_OK);
    parameters.assign(parameter_count, 1.0);  // means 1, variances 1
    emission.parameters = parameters.data();
    layout = {K, M, static_cast<std::size_t>(statistic_count)};
    values.assign(layout.size(), kFill);
    exact.assign(layout.size() * ORVANEL_EXACT_WORDS, 0);
    statistics.transitions = values.data() + layout.transitions();
    statistics.initial = values.data() + layout.initial();
    statistics.occupancy = values.data() + layout.occupancy();
    statistics.emission = values.data() + layout.emission();
    statistics.exact = exact.data();
    statistics.log_likelihood = 0.5;
    for (const int T : {5, 8, 3}) {
      observations.emplace_back(static_cast<std::size_t>(T) * D, 0.25);
      classes.emplace_back(T, 1);
      restarts.emplace_back(T, 0);
      known.emplace_back(T, -1);
      smoothed.emplace_back(static_cast<std::size_t>(T) * K, kFill);
    }
    // Gives sequence 1 a restart, a known state and a step of the second class, so the call that
    // the faults spoil uses each of these inputs.
    restarts[1][3] = 1, known[1][2] = 1, classes[1][4] = 2;
    for (std::size_t n = 0; n < 3; ++n) {
      orvanel_observed o{};
      o.steps = static_cast<std::int64_t>(classes[n].size());
      o.observations = observations[n].data();
      o.classes = classes[n].data();
      o.restarts = restarts[n].data();
      o.known = known[n].data();
      o.smoothed = smoothed[n].data();
      o.log_likelihood = 0.5;
      o.first_zero_step = 12345;
      sequences.push_back(o);
    }
    // Sequence 2 has weight 0 and yet appears in several faults: a sequence that does not count is
    // still checked.
    weights = {1.0, 2.0, 0.0};
    options.threads = 2;
  }
  // Goes through the public C function, with a separate pointer for each argument, so that a fault
  // can null or redirect one argument without touching the object behind it.
  std::int32_t run() {
    return orvanel_em_statistics(model_pointer, emission_pointer, sequences_pointer, count, weights_pointer,
                                 options_pointer, statistics_pointer, where_pointer);
  }
  // A refused call leaves no trace: posteriors, each sequence's results, the statistics, the exact
  // words and the total must have their first bits.
  void expect_untouched() const {
    for (std::size_t n = 0; n < 3; ++n) {
      EXPECT_EQ(bits(smoothed[n]), bits(std::vector<double>(smoothed[n].size(), kFill)));
      EXPECT_EQ(bits(sequences[n].log_likelihood), bits(0.5));
      EXPECT_EQ(sequences[n].first_zero_step, 12345);
    }
    EXPECT_EQ(bits(values), bits(std::vector<double>(values.size(), kFill)));
    EXPECT_EQ(exact, std::vector<std::int64_t>(exact.size(), 0));
    EXPECT_EQ(bits(statistics.log_likelihood), bits(0.5));
  }

  static constexpr std::size_t K = 2, M = 2, D = 2;
  // init and A are declared before the model because the model's initialiser takes their
  // addresses, and members are initialised in the order of declaration.
  std::vector<double> init = {0.5, 0.5, 0.25, 0.75};
  std::vector<double> A = {0.5, 0.5, 0.5, 0.5, 0.9, 0.2, 0.1, 0.8};
  orvanel_model model{ORVANEL_RESTARTING, K, M, init.data(), A.data(), {}};
  orvanel_emission emission;
  std::vector<double> parameters, values;
  std::vector<std::int64_t> exact;
  ext::StatisticLayout layout{};
  orvanel_statistics statistics{};
  std::vector<std::vector<double>> observations, smoothed;
  std::vector<std::vector<std::int32_t>> classes, restarts, known;
  std::vector<orvanel_observed> sequences;
  std::vector<double> weights;
  orvanel_options options{};
  orvanel_location where{99, 99};

  // These point into the object itself, so a copied EmCall would still run on the original's data.
  // The tests build one in place and pass it by reference.
  const orvanel_model* model_pointer = &model;
  const orvanel_emission* emission_pointer = &emission;
  orvanel_observed* sequences_pointer = nullptr;  // set by the test, after the vector settles
  std::int64_t count = 3;
  const double* weights_pointer = nullptr;
  const orvanel_options* options_pointer = &options;
  orvanel_statistics* statistics_pointer = &statistics;
  orvanel_location* where_pointer = &where;
};

struct EmFault {
  const char* what;
  std::function<void(EmCall&)> spoil;
  std::int32_t code;
  // What the call must report in `where`; -1 where the fault belongs to no sequence, or to a
  // sequence but no single step.
  std::int64_t sequence, step;
};

// The location follows the kind of fault. A class of 3 with M = 2, put at classes[1][2], is named
// as sequence 1, step 2; a bad pointer or weight names its sequence only; a fault of the whole
// call names neither. When one sequence's output lies over another's input, the one that would be
// written is named: 2, not 0, in smoothed_over_another_sequence.
const EmFault kEmFaults[] = {
    {"null_model", [](EmCall& c) { c.model_pointer = nullptr; }, ORVANEL_ERR_NULL, -1, -1},
    {"null_emission", [](EmCall& c) { c.emission_pointer = nullptr; }, ORVANEL_ERR_NULL, -1, -1},
    {"flags", [](EmCall& c) { c.options.flags = ORVANEL_LOG_LIKELIHOODS; }, ORVANEL_ERR_ARGUMENT, -1, -1},
    {"negative_threads", [](EmCall& c) { c.options.threads = -1; }, ORVANEL_ERR_ARGUMENT, -1, -1},
    {"threads_above_1024", [](EmCall& c) { c.options.threads = 1025; }, ORVANEL_ERR_ARGUMENT, -1, -1},
    {"emission_reserved", [](EmCall& c) { c.emission.reserved[3] = 1; }, ORVANEL_ERR_ARGUMENT, -1, -1},
    {"no_dimensions", [](EmCall& c) { c.emission.dimensions = 0; }, ORVANEL_ERR_SIZE, -1, -1},
    {"null_parameters", [](EmCall& c) { c.emission.parameters = nullptr; }, ORVANEL_ERR_NULL, -1, -1},
    {"negative_count", [](EmCall& c) { c.count = -1; }, ORVANEL_ERR_SIZE, -1, -1},
    {"null_sequences", [](EmCall& c) { c.sequences_pointer = nullptr; }, ORVANEL_ERR_NULL, -1, -1},
    {"null_statistics", [](EmCall& c) { c.statistics_pointer = nullptr; }, ORVANEL_ERR_NULL, -1, -1},
    {"statistics_reserved", [](EmCall& c) { c.statistics.reserved[0] = 1; }, ORVANEL_ERR_ARGUMENT, -1, -1},
    {"null_occupancy", [](EmCall& c) { c.statistics.occupancy = nullptr; }, ORVANEL_ERR_NULL, -1, -1},
    {"null_emission_statistics", [](EmCall& c) { c.statistics.emission = nullptr; }, ORVANEL_ERR_NULL, -1, -1},
    {"misaligned_exact",
     [](EmCall& c) {
       // Four bytes on is still aligned for a 32-bit value but not for the 64-bit words.
       c.statistics.exact = reinterpret_cast<std::int64_t*>(reinterpret_cast<char*>(c.exact.data()) + 4);
     },
     ORVANEL_ERR_ARGUMENT, -1, -1},
    {"zero_steps", [](EmCall& c) { c.sequences[1].steps = 0; }, ORVANEL_ERR_SIZE, 1, -1},
    {"huge_steps", [](EmCall& c) { c.sequences[1].steps = INT64_MAX / 2; }, ORVANEL_ERR_SIZE, 1, -1},
    {"null_observations", [](EmCall& c) { c.sequences[1].observations = nullptr; }, ORVANEL_ERR_NULL, 1, -1},
    {"misaligned_known",
     [](EmCall& c) {
       // The known states are 32-bit, so a single byte is enough to misalign them.
       c.sequences[2].known =
           reinterpret_cast<const std::int32_t*>(reinterpret_cast<const char*>(c.known[2].data()) + 1);
     },
     ORVANEL_ERR_ARGUMENT, 2, -1},
    {"class_outside", [](EmCall& c) { c.classes[1][2] = 3; }, ORVANEL_ERR_CLASS, 1, 2},
    {"null_restarts", [](EmCall& c) { c.sequences[1].restarts = nullptr; }, ORVANEL_ERR_NULL, 1, -1},
    {"sequence_reserved", [](EmCall& c) { c.sequences[2].reserved[1] = 1; }, ORVANEL_ERR_ARGUMENT, 2, -1},
    {"known_past_K", [](EmCall& c) { c.known[1][4] = 2; }, ORVANEL_ERR_ARGUMENT, 1, 4},
    {"known_below_minus_one", [](EmCall& c) { c.known[0][0] = -2; }, ORVANEL_ERR_ARGUMENT, 0, 0},
    {"weight_nan", [](EmCall& c) { c.weights[1] = std::nan(""); }, ORVANEL_ERR_ARGUMENT, 1, -1},
    {"weight_negative", [](EmCall& c) { c.weights[2] = -0.5; }, ORVANEL_ERR_ARGUMENT, 2, -1},
    {"weight_infinite", [](EmCall& c) { c.weights[0] = kInf; }, ORVANEL_ERR_ARGUMENT, 0, -1},
    {"smoothed_over_own_observations",
     [](EmCall& c) { c.sequences[1].smoothed = const_cast<double*>(c.observations[1].data()); }, ORVANEL_ERR_OVERLAP, 1,
     -1},
    {"smoothed_over_another_sequence",
     [](EmCall& c) { c.sequences[2].smoothed = const_cast<double*>(c.observations[0].data()); }, ORVANEL_ERR_OVERLAP, 2,
     -1},
    {"smoothed_over_the_weights", [](EmCall& c) { c.sequences[0].smoothed = c.weights.data(); }, ORVANEL_ERR_OVERLAP, 0,
     -1},
    {"statistics_over_observations",
     [](EmCall& c) { c.statistics.emission = const_cast<double*>(c.observations[1].data()); }, ORVANEL_ERR_OVERLAP, 1,
     -1},
    {"statistics_over_smoothed", [](EmCall& c) { c.statistics.occupancy = c.smoothed[2].data(); }, ORVANEL_ERR_OVERLAP,
     2, -1},
    {"exact_over_the_model", [](EmCall& c) { c.statistics.exact = reinterpret_cast<std::int64_t*>(c.A.data()); },
     ORVANEL_ERR_OVERLAP, -1, -1},
    {"statistics_over_each_other", [](EmCall& c) { c.statistics.occupancy = c.statistics.initial; },
     ORVANEL_ERR_OVERLAP, -1, -1},
    {"statistics_over_the_sequences",
     [](EmCall& c) { c.statistics.transitions = reinterpret_cast<double*>(c.sequences.data()); }, ORVANEL_ERR_OVERLAP,
     -1, -1},
};

class EmRefusal : public ::testing::TestWithParam<EmFault> {};
INSTANTIATE_TEST_SUITE_P(Faults, EmRefusal, ::testing::ValuesIn(kEmFaults),
                         [](const ::testing::TestParamInfo<EmFault>& info) { return info.param.what; });

TEST_P(EmRefusal, NamesTheFaultAndWritesNothing) {
  EmCall c;
  c.sequences_pointer = c.sequences.data();
  c.weights_pointer = c.weights.data();
  // Spoiled last, after the pointers are set, since several faults work by nulling or redirecting
  // one of those pointers.
  GetParam().spoil(c);
  EXPECT_EQ(c.run(), GetParam().code);
  // `where` starts as {99, 99}, so an expected -1 shows that the call wrote the location and did
  // not merely leave it.
  EXPECT_EQ(c.where.sequence, GetParam().sequence);
  EXPECT_EQ(c.where.step, GetParam().step);
  c.expect_untouched();
}

// The caller's location over an array the call reads is left as it was.
TEST(EmRefusals, LocationOverAnInputIsLeftAlone) {
  EmCall c;
  c.sequences_pointer = c.sequences.data();
  // Sequence 1 has 8 steps of 2 doubles, ample room for a location. Here the fault cannot be
  // reported in the usual way: writing where it lies would itself change an input, so the return
  // code is the only answer.
  c.where_pointer = reinterpret_cast<orvanel_location*>(c.observations[1].data());
  const std::vector<double> before = c.observations[1];
  EXPECT_EQ(c.run(), ORVANEL_ERR_OVERLAP);
  EXPECT_EQ(bits(c.observations[1]), bits(before));
  c.expect_untouched();
}

// A valid call of orvanel_em_maximise on EmCall's model and emission, its outputs filled;
// each fault spoils one thing, and the call writes nothing.
struct MaximiseCall : EmCall {
  // The base has already built a valid model, emission and statistics. The statistics are
  // overwritten with 1.0 so that they are usable counts and no state falls below the occupancy
  // floor; otherwise a fault might be hidden behind ORVANEL_ERR_EMPTY_STATE.
  MaximiseCall() {
    initial_out.assign(init.size(), kFill);
    transition_out.assign(A.size(), kFill);
    parameters_out.assign(parameters.size(), kFill);
    std::fill(values.begin(), values.end(), 1.0);
    // One array serves the three sets of flags: M = 2 for the initial columns, K * M = 4 for the
    // transition rows, K = 2 for the floored states, 8 in all. A single comparison of `kept` then
    // covers them.
    report = {kept.data(), kept.data() + M, kept.data() + M + K * M, 99, {}};
  }
  // Hides EmCall::run and is not virtual, so a MaximiseCall has to be used under its own type to
  // reach the M-step.
  std::int32_t run() {
    return orvanel_em_maximise(model_pointer, emission_pointer, statistics_pointer, fixed, initial_pointer,
                               transition_pointer, parameters_pointer, report_pointer);
  }
  std::vector<double> initial_out, transition_out, parameters_out;
  std::vector<std::int32_t> kept = std::vector<std::int32_t>(M + K * M + K, 7);
  orvanel_report report{};
  std::uint32_t fixed = 0;
  // Null until the test has built the object, as with sequences_pointer; the faults then change
  // them.
  double* initial_pointer = nullptr;
  double* transition_pointer = nullptr;
  double* parameters_pointer = nullptr;
  orvanel_report* report_pointer = &report;
};

struct MaximiseFault {
  const char* what;
  std::function<void(MaximiseCall&)> spoil;
  std::int32_t code;
};

const MaximiseFault kMaximiseFaults[] = {
    {"null_model", [](MaximiseCall& c) { c.model_pointer = nullptr; }, ORVANEL_ERR_NULL},
    {"model_reserved", [](MaximiseCall& c) { c.model.reserved[2] = 1; }, ORVANEL_ERR_ARGUMENT},
    {"null_emission", [](MaximiseCall& c) { c.emission_pointer = nullptr; }, ORVANEL_ERR_NULL},
    {"unknown_family", [](MaximiseCall& c) { c.emission.family = 99; }, ORVANEL_ERR_ARGUMENT},
    {"null_statistics", [](MaximiseCall& c) { c.statistics_pointer = nullptr; }, ORVANEL_ERR_NULL},
    {"statistics_reserved", [](MaximiseCall& c) { c.statistics.reserved[3] = 1; }, ORVANEL_ERR_ARGUMENT},
    {"null_transition_counts", [](MaximiseCall& c) { c.statistics.transitions = nullptr; }, ORVANEL_ERR_NULL},
    {"unknown_flag", [](MaximiseCall& c) { c.fixed = 8; }, ORVANEL_ERR_ARGUMENT},
    {"null_initial", [](MaximiseCall& c) { c.initial_pointer = nullptr; }, ORVANEL_ERR_NULL},
    {"null_parameters", [](MaximiseCall& c) { c.parameters_pointer = nullptr; }, ORVANEL_ERR_NULL},
    {"misaligned_transition",
     [](MaximiseCall& c) {
       // Half a double on, so the address is misaligned but still inside the output.
       c.transition_pointer = reinterpret_cast<double*>(reinterpret_cast<char*>(c.transition_out.data()) + 4);
     },
     ORVANEL_ERR_ARGUMENT},
    {"report_reserved", [](MaximiseCall& c) { c.report.reserved[0] = 1; }, ORVANEL_ERR_ARGUMENT},
    {"misaligned_flags",
     [](MaximiseCall& c) {
       // One byte into `kept`: inside an array of the right type, so the alignment is what is
       // wrong with it.
       c.report.floored = reinterpret_cast<std::int32_t*>(reinterpret_cast<char*>(c.kept.data()) + 1);
     },
     ORVANEL_ERR_ARGUMENT},
    {"initial_over_the_model", [](MaximiseCall& c) { c.initial_pointer = c.init.data(); }, ORVANEL_ERR_OVERLAP},
    {"transition_over_the_counts", [](MaximiseCall& c) { c.transition_pointer = c.statistics.transitions; },
     ORVANEL_ERR_OVERLAP},
    {"parameters_over_the_emission", [](MaximiseCall& c) { c.parameters_pointer = c.parameters.data(); },
     ORVANEL_ERR_OVERLAP},
    {"parameters_over_the_initial_output", [](MaximiseCall& c) { c.parameters_pointer = c.initial_out.data(); },
     ORVANEL_ERR_OVERLAP},
    {"flags_over_the_occupancy",
     [](MaximiseCall& c) { c.report.floored = reinterpret_cast<std::int32_t*>(c.statistics.occupancy); },
     ORVANEL_ERR_OVERLAP},
    {"report_over_the_statistics",  // their fields that fall on its reserved ones zero
     [](MaximiseCall& c) {
       // Without these two lines the report's reserved fields would be read as nonzero and the
       // call would answer ORVANEL_ERR_ARGUMENT, as in report_reserved, before the overlap could
       // be told.
       c.statistics.exact = nullptr;
       c.statistics.log_likelihood = 0.0;
       c.report_pointer = reinterpret_cast<orvanel_report*>(&c.statistics);
     },
     ORVANEL_ERR_OVERLAP},
};

class MaximiseRefusal : public ::testing::TestWithParam<MaximiseFault> {};
INSTANTIATE_TEST_SUITE_P(Faults, MaximiseRefusal, ::testing::ValuesIn(kMaximiseFaults),
                         [](const ::testing::TestParamInfo<MaximiseFault>& info) { return info.param.what; });

TEST_P(MaximiseRefusal, WritesNothing) {
  MaximiseCall c;
  c.initial_pointer = c.initial_out.data();
  c.transition_pointer = c.transition_out.data();
  c.parameters_pointer = c.parameters_out.data();
  GetParam().spoil(c);
  // Copied after the fault is in place and before the call, so the statistics are compared with
  // what the call was actually given.
  const std::vector<double> values = c.values;
  EXPECT_EQ(c.run(), GetParam().code);
  for (const auto* v : {&c.initial_out, &c.transition_out, &c.parameters_out})
    EXPECT_EQ(bits(*v), bits(std::vector<double>(v->size(), kFill)));
  EXPECT_EQ(c.kept, std::vector<std::int32_t>(c.kept.size(), 7));
  EXPECT_EQ(c.report.empty_state, 99);
  EXPECT_EQ(bits(c.values), bits(values));
}

// ------------------------------------------------------- through the families

// A family with parameters for K = 3 and sequences of its observations (some missing),
// drawn from `seed`.
struct FamilyCase {
  const char* name;
  std::int32_t family;
  // Go into the emission's `dimensions` and `symbols`; the second is nonzero for the categorical
  // family alone.
  std::int64_t D, S;
};

struct Observed {
  orvanel_emission emission{};
  std::vector<double> parameters, floor;
  std::vector<std::vector<double>> observations;
  std::vector<std::vector<std::int32_t>> known;

  // The parameters are set first because some observations are drawn from them. Sizes come from
  // orvanel_emission_sizes, and the emission points into `parameters` and `floor`, which must
  // therefore keep their storage while it is in use.
  Observed(const FamilyCase& c, const std::vector<int>& lengths, std::uint64_t seed) {
    constexpr int K = 3;
    Random random(seed);
    emission.family = c.family;
    emission.dimensions = c.D;
    emission.symbols = c.S;
    std::int64_t parameter_count = 0, statistic_count = 0;
    EXPECT_EQ(orvanel_emission_sizes(&emission, K, &parameter_count, &statistic_count), ORVANEL_OK);
    parameters.resize(parameter_count);
    const std::size_t KD = K * c.D;
    for (std::size_t x = 0; x < parameters.size(); ++x) {
      switch (c.family) {
        case ORVANEL_CATEGORICAL:  // row k: (1 + k + s) over the row's sum
          // Here x / S is the state and x % S the symbol. For S = 4 and state 1 the numerators are
          // 2, 3, 4, 5 and the divisor 4 * 2 + 6 = 14, so the row sums to 1, and no symbol is
          // impossible in any state.
          parameters[x] = (1.0 + x % c.S + x / c.S) / (c.S * (1.0 + x / c.S) + c.S * (c.S - 1) / 2.0);
          break;
        case ORVANEL_POISSON:
          parameters[x] = 0.5 + 2.0 * x;
          break;
        case ORVANEL_BERNOULLI:
          // Between 0.1 and 0.9, away from the ends, so that neither outcome is impossible in a
          // state.
          parameters[x] = 0.1 + 0.8 * random.uniform();
          break;
        default:
          // Means lie K by D, states two apart: state 2, dimension 1 has 4.1. The zeros after the
          // first K * D places are filled by the two blocks that follow.
          parameters[x] = x < KD ? 2.0 * (x / c.D) + 0.1 * (x % c.D) : 0.0;
          break;  // means, then (co)variances below
      }
    }
    if (c.family == ORVANEL_GAUSSIAN_DIAGONAL)
      for (std::size_t x = KD; x < 2 * KD; ++x) parameters[x] = 0.5 + random.uniform();
    // Covariances follow the means, one D by D block per state: 1 + k on the diagonal and 0.25 off
    // it. With D = 3 the two others in a row add up to 0.5, below the diagonal, so each matrix is
    // positive definite.
    if (c.family == ORVANEL_GAUSSIAN_FULL)
      for (std::size_t k = 0; k < K; ++k)
        for (std::int64_t i = 0; i < c.D; ++i)
          for (std::int64_t j = 0; j < c.D; ++j) parameters[KD + (k * c.D + i) * c.D + j] = i == j ? 1.0 + k : 0.25;
    // The floor is given to the two Gaussian families, the ones with variances; for the rest the
    // pointer stays null.
    if (c.family == ORVANEL_GAUSSIAN_DIAGONAL || c.family == ORVANEL_GAUSSIAN_FULL) {
      floor.assign(c.D, 1e-3);
      emission.variance_floor = floor.data();
    }
    emission.parameters = parameters.data();
    for (const int T : lengths) {
      std::vector<double> x(static_cast<std::size_t>(T) * c.D);
      for (int t = 0; t < T; ++t) {
        // The state that shapes the observation changes every 50 steps, and within those moves one
        // on where t % 7 is 5 or 6. For t = 54: 54 / 50 = 1, 54 % 7 = 5 adds 1, so k = 2. The data
        // thus have both long runs and short visits.
        const int k = (t / 50 + t % 7 / 5) % K;
        for (std::int64_t d = 0; d < c.D; ++d) {
          double& v = x[t * c.D + d];
          switch (c.family) {
            case ORVANEL_CATEGORICAL:
              v = random.below(static_cast<int>(c.S));
              break;
            case ORVANEL_POISSON:
              // The range widens with k, to 0..2, 0..4 and 0..6, so the states are told apart by
              // their larger counts.
              v = random.below(3 + 2 * k);
              break;
            case ORVANEL_BERNOULLI:
              v = random.uniform() < parameters[k * c.D + d] ? 1.0 : 0.0;
              break;
            default:
              v = 2.0 * k + random.uniform() - 0.5;
              break;
          }
          // One value in ten is missing, marked by NaN. It is drawn per dimension, so a step may
          // be missing in part.
          if (random.below(10) == 0) v = std::nan("");
        }
      }
      observations.push_back(x);
      std::vector<std::int32_t> k(T, -1);
      // The size is read after the push, so it is the sequences of odd index, 1, 3 and 5, that get
      // known states, at steps 3, 14, 25 and on.
      if (observations.size() % 2 == 0)
        for (int t = 3; t < T; t += 11) k[t] = random.below(K);
      known.push_back(k);
    }
  }
};

const FamilyCase kFamilyCases[] = {
    {"categorical", ORVANEL_CATEGORICAL, 1, 4},
    {"poisson", ORVANEL_POISSON, 1, 0},
    {"gaussian_diagonal", ORVANEL_GAUSSIAN_DIAGONAL, 2, 0},
    {"gaussian_full", ORVANEL_GAUSSIAN_FULL, 3, 0},
    {"bernoulli", ORVANEL_BERNOULLI, 4, 0},
};

class EmFamilies : public ::testing::TestWithParam<FamilyCase> {
 protected:
  static constexpr int K = 3, M = 2;
  // `chain` is built with no sequences and lends only its initial and transition weights. The
  // observations come from `data`, and the classes and restarts are drawn here, for the same
  // lengths.
  EmFamilies() : chain(Variant::Restarting, K, M, {}, 21), data(GetParam(), lengths, 22) {
    Random random(23);
    for (const int T : lengths) {
      const Model one = random_model(random, Variant::Restarting, T, K, M);
      classes.emplace_back(one.a.begin(), one.a.end());
      restarts.emplace_back(one.r.begin(), one.r.end());
    }
  }
  orvanel_observed observed(std::size_t n, double* smoothed) const {
    orvanel_observed o{};
    o.steps = static_cast<std::int64_t>(classes[n].size());
    o.observations = data.observations[n].data();
    o.classes = classes[n].data();
    o.restarts = restarts[n].data();
    o.known = data.known[n].data();
    o.smoothed = smoothed;
    return o;
  }
  // The E-step of sequences `order` on `threads`, its values (log-likelihood last) and words.
  Sums e_step(const orvanel_model& model, const std::vector<std::size_t>& order, std::int64_t threads,
              std::vector<std::vector<double>>* smoothed = nullptr) {
    std::vector<orvanel_observed> sequences;
    // Posteriors are asked for only when `smoothed` is given. It is indexed by the sequence and
    // not by its place in the call, so it works for any order.
    for (std::size_t n : order) sequences.push_back(observed(n, smoothed != nullptr ? (*smoothed)[n].data() : nullptr));
    std::int64_t parameter_count = 0, statistic_count = 0;
    orvanel_emission_sizes(&data.emission, K, &parameter_count, &statistic_count);
    const ext::StatisticLayout layout{K, M, static_cast<std::size_t>(statistic_count)};
    Sums s;
    s.values.assign(layout.size(), kFill);
    s.exact.assign(layout.size() * ORVANEL_EXACT_WORDS, 0);
    orvanel_statistics statistics{s.values.data() + layout.transitions(),
                                  s.values.data() + layout.initial(),
                                  s.values.data() + layout.occupancy(),
                                  s.values.data() + layout.emission(),
                                  s.exact.data(),
                                  0.0,
                                  {}};
    const orvanel_options options{threads, nullptr, 0, {}};
    orvanel_location where{};
    EXPECT_EQ(
        orvanel_em_statistics(&model, &data.emission, sequences.data(), static_cast<std::int64_t>(sequences.size()),
                              nullptr, &options, &statistics, &where),
        ORVANEL_OK)
        << where.sequence << " " << where.step;
    s.values.back() = statistics.log_likelihood;
    // Recorded under the sequence's own index, order[x], and only by the call that asks for
    // posteriors, so that later calls of e_step in the same test do not overwrite the reference.
    for (std::size_t x = 0; x < order.size() && smoothed != nullptr; ++x) {
      log_likelihoods[order[x]] = sequences[x].log_likelihood;
      first_zero_steps[order[x]] = sequences[x].first_zero_step;
    }
    return s;
  }

  // Declared before `data`, whose construction reads it; members are initialised in this order,
  // whatever the constructor lists.
  std::vector<int> lengths = {300, 4100, 1, 57, 9000, 2};
  Problem chain;
  Observed data;
  std::vector<std::vector<std::int32_t>> classes, restarts;
  std::vector<double> log_likelihoods = std::vector<double>(lengths.size());
  std::vector<std::int64_t> first_zero_steps = std::vector<std::int64_t>(lengths.size());
};

INSTANTIATE_TEST_SUITE_P(Families, EmFamilies, ::testing::ValuesIn(kFamilyCases),
                         [](const ::testing::TestParamInfo<FamilyCase>& info) { return info.param.name; });

// Each sequence's posteriors and log-likelihood are orvanel_smooth_many's on
// orvanel_log_densities' rows, the known states' others at -infinity; the statistics
// have the same bits on 1, 3 and 8 threads and with the sequences reversed and split
// over two calls whose words orvanel_exact_round rounds.
TEST_P(EmFamilies, SmoothsTheLogDensitiesAndSumsTheSameBitsAnyWay) {
  const orvanel_model model = chain.model();
  const std::size_t N = lengths.size();
  std::vector<std::vector<double>> taus(N);
  for (std::size_t n = 0; n < N; ++n) taus[n].assign(static_cast<std::size_t>(lengths[n]) * K, kFill);
  std::vector<std::size_t> order(N);
  std::iota(order.begin(), order.end(), std::size_t{0});
  // The one-thread call in index order is the only one to ask for posteriors. Its values are the
  // reference for the other orders and thread counts, and what it notes per sequence is compared
  // with orvanel_smooth_many next.
  const Sums one = e_step(model, order, 1, &taus);
  for (std::size_t n = 0; n < N; ++n) {
    const std::int64_t T = lengths[n];
    std::vector<double> logs(static_cast<std::size_t>(T) * K), F(logs.size()), G(logs.size()), Tau(logs.size());
    // The same densities by the public route, for one sequence at a time, as K logarithms per
    // step. The known states do not enter here and are imposed by the loop below.
    ASSERT_EQ(orvanel_log_densities(&data.emission, K, data.observations[n].data(), T, logs.data(), nullptr, nullptr),
              ORVANEL_OK);
    for (std::int64_t t = 0; t < T; ++t)
      for (int k = 0; k < K; ++k)
        if (data.known[n][t] >= 0 && k != data.known[n][t]) logs[t * K + k] = -kInf;
    orvanel_sequence s{T,  logs.data(), classes[n].data(), restarts[n].data(), F.data(), G.data(), Tau.data(), 0.0,
                       -1, {}};
    const orvanel_options options{1, nullptr, ORVANEL_LOG_LIKELIHOODS | ORVANEL_ROW_MAJOR_LIKELIHOODS, {}};
    ASSERT_EQ(orvanel_smooth_many(&model, &s, 1, &options, nullptr), ORVANEL_OK);
    EXPECT_EQ(bits(taus[n]), bits(Tau)) << "sequence " << n;
    EXPECT_EQ(bits(log_likelihoods[n]), bits(s.log_likelihood)) << "sequence " << n;
    EXPECT_EQ(first_zero_steps[n], s.first_zero_step) << "sequence " << n;
  }
  for (const std::int64_t threads : {3, 8}) EXPECT_EQ(bits(e_step(model, order, threads).values), bits(one.values));
  std::reverse(order.begin(), order.end());
  // `order` now runs 5, 4, 3, 2, 1, 0: the first call takes sequences 5 and 4, the second the
  // other four, so the long sequences 4 and 1 fall in different calls.
  const Sums first = e_step(model, {order.begin(), order.begin() + 2}, 3),
             second = e_step(model, {order.begin() + 2, order.end()}, 8);
  std::vector<std::int64_t> words = first.exact;
  // The words are plain integers and are added place by place, with no carrying here between
  // neighbours; orvanel_exact_round takes the totals as they are. This differs from EmStatistics,
  // where the second call goes on from the words of the first.
  for (std::size_t x = 0; x < words.size(); ++x) words[x] += second.exact[x];
  std::vector<double> rounded(one.values.size());
  ASSERT_EQ(orvanel_exact_round(words.data(), static_cast<std::int64_t>(rounded.size()), rounded.data()), ORVANEL_OK);
  EXPECT_EQ(bits(rounded), bits(one.values));
}

// EM of the chain and the emission through orvanel_em_maximise: the log-likelihood never
// decreases.
TEST_P(EmFamilies, EmNeverLowersTheLogLikelihood) {
  std::vector<double> init = chain.init, A = chain.A, parameters = data.parameters;
  std::vector<std::size_t> order(lengths.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  double last = -kInf;
  for (int iteration = 0; iteration < 8; ++iteration) {
    // The model and the emission are pointed at the current vectors at the start of each
    // iteration, so the E-step and the M-step of one iteration see the same parameters.
    orvanel_model model = chain.model();
    model.initial = init.data();
    model.transition = A.data();
    data.emission.parameters = parameters.data();
    Sums s = e_step(model, order, 4);
    EXPECT_GE(s.values.back(), last - 1e-12 * std::fabs(last)) << "iteration " << iteration;
    last = s.values.back();
    // Recovers the family's statistic count from the number of values: less 1 for the
    // log-likelihood and less 18 + 6 + 3 = 27 counts for K = 3 and M = 2.
    const ext::StatisticLayout layout{K, M, s.values.size() - 1 - (K * K * M + K * M + K)};
    const orvanel_statistics statistics{s.values.data() + layout.transitions(),
                                        s.values.data() + layout.initial(),
                                        s.values.data() + layout.occupancy(),
                                        s.values.data() + layout.emission(),
                                        nullptr,
                                        0.0,
                                        {}};
    // Separate outputs, because the M-step refuses to write over the parameters it reads; they are
    // taken over only once the call has succeeded.
    std::vector<double> init_out(init.size()), A_out(A.size()), parameters_out(parameters.size());
    ASSERT_EQ(orvanel_em_maximise(&model, &data.emission, &statistics, 0, init_out.data(), A_out.data(),
                                  parameters_out.data(), nullptr),
              ORVANEL_OK);
    init = init_out, A = A_out, parameters = parameters_out;
  }
}

// An observation outside the family's support: refused with nothing written, naming the
// first such sequence and step.
TEST(EmFamilyRefusal, ObservationOutsideTheSupport) {
  const FamilyCase poisson{"poisson", ORVANEL_POISSON, 1, 0};
  Observed data(poisson, {40, 5000, 30}, 3);
  // A negative count, and below it one that is not whole: neither has a Poisson probability. The
  // one in sequence 2 is at an earlier step, 3 against 4500, but the sequence comes first in the
  // search.
  data.observations[1][4500] = -1.0;
  data.observations[2][3] = 2.5;
  const Problem chain(Variant::Homogeneous, 3, 1, {}, 4);
  const orvanel_model model = chain.model();
  std::vector<std::vector<std::int32_t>> classes;
  std::vector<orvanel_observed> sequences;
  std::vector<double> tau(5000 * 3, kFill), values(9 + 3 + 3 + 6, kFill);
  for (std::size_t n = 0; n < 3; ++n) {
    orvanel_observed o{};
    // With one dimension the number of values is the number of steps. Classes, restarts and known
    // states stay null, which a homogeneous model allows.
    o.steps = static_cast<std::int64_t>(data.observations[n].size());
    o.observations = data.observations[n].data();
    o.smoothed = n == 1 ? tau.data() : nullptr;
    sequences.push_back(o);
  }
  orvanel_statistics statistics{
      values.data(), values.data() + 9, values.data() + 12, values.data() + 15, nullptr, kFill, {}};
  orvanel_location where{9, 9};
  EXPECT_EQ(orvanel_em_statistics(&model, &data.emission, sequences.data(), 3, nullptr, nullptr, &statistics, &where),
            ORVANEL_ERR_ARGUMENT);
  EXPECT_EQ(where.sequence, 1);
  EXPECT_EQ(where.step, 4500);
  EXPECT_EQ(bits(tau), bits(std::vector<double>(tau.size(), kFill)));
  EXPECT_EQ(bits(values), bits(std::vector<double>(values.size(), kFill)));
}

}  // namespace
}  // namespace orvanel::testing
