// Most likely paths, expected counts, posterior samples and log-likelihoods: against
// their scalar definitions bit for bit on every kernel table, against sums over every
// state path of small chains, and against the ordinary likelihoods they stand for.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <vector>

#include "batch.hpp"
#include "ext/exponential.hpp"
#include "ext/logarithm.hpp"
#include "suites.hpp"

namespace orvanel::testing {
namespace {

using fast::Target;

constexpr Variant kVariants[] = {Variant::Homogeneous, Variant::Annotated, Variant::Restarting};

struct Decoded {
  std::vector<int32_t> states;
  double log_weight = 0.0;
  std::int64_t first_zero_step = -1;
};

// The definition of orvanel_viterbi, one scalar operation at a time; `shifts` adds m_t to
// the step terms as the log-likelihood flag does.
Decoded definition(Variant v, const Model& m, const std::vector<double>* shifts = nullptr) {
  const int T = m.T, K = m.K;
  Decoded out;
  std::vector<double> d(K), next(K);
  std::vector<std::vector<int>> choice(T, std::vector<int>(K));
  const auto scale = [&](std::vector<double>& row, int t) {
    double s = row[0];
    for (int j = 1; j < K; ++j)
      if (row[j] > s || row[j] != row[j] || (row[j] == s && std::signbit(s))) s = row[j];
    for (int j = 0; j < K; ++j) row[j] /= s;
    out.log_weight += shifts != nullptr ? ext::natural_log(s) + (*shifts)[t] : ext::natural_log(s);
    if ((s == 0.0 || s != s) && out.first_zero_step < 0) out.first_zero_step = t;
  };
  for (int i = 0; i < K; ++i) d[i] = initial_weight(v, m, i) * m.e(0, i);
  scale(d, 0);
  for (int t = 1; t < T; ++t) {
    for (int j = 0; j < K; ++j) {
      double best = d[0] * transition_weight(v, m, t - 1, 0, j);
      for (int i = 1; i < K; ++i) {
        const double candidate = d[i] * transition_weight(v, m, t - 1, i, j);
        if (candidate > best) best = candidate, choice[t][j] = i;
      }
      next[j] = best * m.e(t, j);
    }
    scale(next, t);
    d = next;
  }
  int last = 0;
  for (int j = 1; j < K; ++j)
    if (d[j] > d[last]) last = j;
  out.states.assign(T, last);
  for (int t = T - 1; t > 0; --t) out.states[t - 1] = choice[t][out.states[t]];
  return out;
}

orvanel_options options(std::int64_t threads, std::uint32_t flags = 0) { return {threads, nullptr, flags, {}}; }

// orvanel_viterbi on every sequence of the batch in one call, or one call per sequence.
std::vector<Decoded> decode(const Batch& batch, std::int64_t threads, bool one_by_one, std::uint32_t flags = 0) {
  std::vector<Decoded> out(batch.sequences.size());
  std::vector<orvanel_path> paths;
  for (Decoded& d : out) {
    d.states.assign(batch.models[&d - out.data()].T, -7);
    paths.push_back({d.states.data(), 0.5, 12345, {}});
  }
  const orvanel_model m = batch.model();
  const orvanel_options o = options(threads, batch.flags | flags);
  const auto N = static_cast<std::int64_t>(paths.size());
  if (one_by_one) {
    for (std::int64_t n = 0; n < N; ++n)
      EXPECT_EQ(orvanel_viterbi(&m, &batch.sequences[n], &paths[n], 1, &o, nullptr), ORVANEL_OK);
  } else {
    EXPECT_EQ(orvanel_viterbi(&m, batch.sequences.data(), paths.data(), N, &o, nullptr), ORVANEL_OK);
  }
  for (std::size_t n = 0; n < out.size(); ++n) {
    out[n].log_weight = paths[n].log_weight;
    out[n].first_zero_step = paths[n].first_zero_step;
  }
  return out;
}

std::uint64_t any_nan_bits(double x) {
  return std::isnan(x) ? bits(std::numeric_limits<double>::quiet_NaN()) : bits(x);
}

void expect_same(const Decoded& got, const Decoded& expected) {
  EXPECT_EQ(got.states, expected.states);
  EXPECT_EQ(any_nan_bits(got.log_weight), any_nan_bits(expected.log_weight));
  EXPECT_EQ(got.first_zero_step, expected.first_zero_step);
}

// Every sequence of the batch decoded in one call on `threads` threads and in a call of its
// own, both against the definition. Returns false once the test has failed.
bool paths_are_the_definitions(const Batch& batch, std::int64_t threads) {
  const std::vector<Decoded> together = decode(batch, threads, false), alone = decode(batch, 1, true);
  for (std::size_t n = 0; n < together.size(); ++n) {
    SCOPED_TRACE(::testing::Message() << "sequence " << n);
    const Decoded expected = definition(batch.variant, batch.models[n]);
    expect_same(together[n], expected);
    expect_same(alone[n], expected);
    if (::testing::Test::HasFailure()) return false;
  }
  return true;
}

class PathsOnEveryTarget : public EveryTarget {};

INSTANTIATE_TEST_SUITE_P(Targets, PathsOnEveryTarget, ::testing::ValuesIn(kTargets), target_name);

// Both engines (lanes across sequences, and across states for a call of one sequence)
// against the definition: ragged lengths, structural zeros, a step that no state explains
// in every fifth sequence, K past a vector, past a group and past a byte of choices; the
// likelihoods column-major, then row-major.
TEST_P(PathsOnEveryTarget, PathsAreTheDefinitionsBits) {
  Random random(17);
  for (int block_steps : {1, 3, 0}) {
    Forced forced(GetParam(), block_steps);
    for (Variant v : kVariants)
      for (int K : {1, 2, 3, 4, 5, 8, 9, 16, 17, 300}) {
        const int N = K > 100 ? 3 : 1 + random.below(50);
        std::vector<int> lengths = ragged_lengths(random, N);
        if (K > 100)
          for (int& T : lengths) T = 1 + T % 4;
        Batch batch(v, K, 1 + random.below(3), lengths, random.next(), K % 2 == 1);
        for (std::size_t n = 4; n < batch.models.size(); n += 5) {
          Model& m = batch.models[n];
          const int t = random.below(m.T);
          for (int k = 0; k < K; ++k) m.E[t + static_cast<std::size_t>(k) * m.T] = 0.0;
        }
        SCOPED_TRACE(::testing::Message()
                     << name(GetParam()) << " block " << block_steps << " " << name(v) << " K=" << K << " N=" << N);
        if (!paths_are_the_definitions(batch, 3)) return;
        batch.use_row_major();
        if (!paths_are_the_definitions(batch, 3)) return;
      }
  }
}

// Rows where the plain maximum and the total order of s_t part: equal zeros of both
// signs, negative entries (the largest among them negative, or zero), a NaN, an infinity;
// each at its own step of its own sequence, against the definition on both engines.
TEST_P(PathsOnEveryTarget, UnusualRowsScaleAsTheTotalOrder) {
  Random random(29);
  const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<std::vector<double>> rows = {
      {-0.0, 0.0, -0.0}, {0.0, -0.0}, {-0.5, -0.25, -2.0}, {-0.5, -0.0, -1.0}, {-1.0, 0.5, -3.0},
      {0.5, nan, 0.25},  {inf, 0.5},  {0.25, 0.5, inf},    {-inf, -1.0},       {-0.0}};
  for (int block_steps : {1, 0}) {
    Forced forced(GetParam(), block_steps);
    for (Variant v : kVariants)
      for (int K : {1, 2, 3, 4, 5, 8, 9, 17}) {
        Batch batch(v, K, 2, std::vector<int>(rows.size(), 6), random.next(), K % 2 == 1);
        for (std::size_t n = 0; n < rows.size(); ++n) {
          Model& m = batch.models[n];
          const int t = static_cast<int>(n % 3) + 1;
          for (int k = 0; k < K; ++k) m.E[t + static_cast<std::size_t>(k) * m.T] = rows[n][k % rows[n].size()];
        }
        SCOPED_TRACE(::testing::Message()
                     << name(GetParam()) << " block " << block_steps << " " << name(v) << " K=" << K);
        if (!paths_are_the_definitions(batch, 2)) return;
      }
  }
}

// Over the shapes that cut the groups every way, and two sequences of one vector, every
// path is the one of a call on one thread, and that the definition.
TEST(Paths, ThreadCountsGiveTheSameBits) {
  Random random(79);
  std::vector<PoolCase> cases = pool_cases(random);
  cases.push_back({8, 1, {7, 1}});
  for (const PoolCase& c : cases)
    for (Variant v : kVariants) {
      Batch batch(v, c.K, c.M, c.lengths, random.next(), true);
      const std::vector<Decoded> one = decode(batch, 1, false);
      for (std::size_t n = 0; n < one.size(); ++n) expect_same(one[n], definition(v, batch.models[n]));
      for (std::int64_t threads : kPoolThreads) {
        SCOPED_TRACE(::testing::Message() << name(v) << " K=" << c.K << " M=" << c.M << " N=" << c.lengths.size()
                                          << ", " << threads << " threads");
        const std::vector<Decoded> many = decode(batch, threads, false);
        for (std::size_t n = 0; n < one.size(); ++n) expect_same(many[n], one[n]);
        if (::testing::Test::HasFailure()) return;
      }
    }
}

// ------------------------------------------------------------ every path of small chains

double path_weight(Variant v, const Model& m, const std::vector<int>& x) {
  double w = initial_weight(v, m, x[0]) * m.e(0, x[0]);
  for (int t = 0; t + 1 < m.T; ++t) w *= transition_weight(v, m, t, x[t], x[t + 1]) * m.e(t + 1, x[t + 1]);
  return w;
}

// Calls body(path) for every path of T states in 0..K-1.
template <class Body>
void every_path(int T, int K, const Body& body) {
  std::vector<int> x(T, 0);
  for (;;) {
    body(x);
    int t = 0;
    while (t < T && ++x[t] == K) x[t++] = 0;
    if (t == T) return;
  }
}

struct Counts {
  std::vector<double> transitions, initial, occupancy;
  double log_likelihood = 0.0;
};

Counts zero_counts(int K, int M) {
  return {std::vector<double>(static_cast<std::size_t>(K) * K * M),
          std::vector<double>(static_cast<std::size_t>(K) * M), std::vector<double>(K), 0.0};
}

// The expected counts as sums over paths of their posterior weights.
Counts enumerated_counts(Variant v, const Model& m) {
  const int T = m.T, K = m.K;
  Counts out = zero_counts(K, m.M);
  double total = 0.0;
  every_path(T, K, [&](const std::vector<int>& x) { total += path_weight(v, m, x); });
  every_path(T, K, [&](const std::vector<int>& x) {
    const double p = path_weight(v, m, x) / total;
    out.initial[x[0] + static_cast<std::size_t>(v == Variant::Homogeneous ? 0 : m.a[0] - 1) * K] += p;
    for (int t = 0; t < T; ++t) out.occupancy[x[t]] += p;
    for (int t = 0; t + 1 < T; ++t) {
      const int klass = v == Variant::Homogeneous ? 0 : m.a[t + 1] - 1;
      if (v == Variant::Restarting && m.r[t] != 0)
        out.initial[x[t] + static_cast<std::size_t>(klass) * K] += p;
      else
        out.transitions[x[t] + static_cast<std::size_t>(klass * K + x[t + 1]) * K] += p;
    }
  });
  return out;
}

// orvanel_expected_counts on the batch's smoothed sequences.
Counts counted(Batch& batch, std::int64_t threads, std::int64_t first = 0, std::int64_t count = -1) {
  Counts out = zero_counts(batch.K, batch.M);
  orvanel_counts c{out.transitions.data(), out.initial.data(), out.occupancy.data(), 0.5, {}};
  const orvanel_model m = batch.model();
  const orvanel_options o = options(threads);
  if (count < 0) count = static_cast<std::int64_t>(batch.sequences.size());
  EXPECT_EQ(orvanel_expected_counts(&m, batch.sequences.data() + first, count, &o, &c, nullptr), ORVANEL_OK);
  out.log_likelihood = c.log_likelihood;
  return out;
}

void expect_near(const std::vector<double>& got, const std::vector<double>& expected) {
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t x = 0; x < got.size(); ++x) EXPECT_NEAR(got[x], expected[x], 1e-12) << "at " << x;
}

// Every chain of up to 3 states and 7 steps, with structural zeros and restarts: the path
// has the largest weight of all, its log-weight is that weight's log, and the counts are
// the posterior's. In chains of weights 0, 1/2 and 1 every product is exact, ties abound,
// and the path is the one that ties to the lowest states from the last step back.
TEST(EveryPath, PathLogWeightAndCounts) {
  Random random(5);
  for (Variant v : kVariants)
    for (int K = 1; K <= 3; ++K)
      for (int T = 1; T <= 7; ++T)
        for (bool dyadic : {false, true}) {
          Batch batch(v, K, 2, {T}, random.next(), true);
          Model& m = batch.models[0];
          if (dyadic) {
            const double levels[] = {0.0, 0.5, 1.0};
            for (double& x : m.E) x = levels[random.below(3)];
            for (double& x : m.A) x = levels[random.below(3)];
            for (double& x : m.init) x = levels[1 + random.below(2)];
            batch.init = m.init;
            batch.A = m.A;
          }
          SCOPED_TRACE(::testing::Message() << name(v) << " K=" << K << " T=" << T << (dyadic ? " dyadic" : ""));
          double best = 0.0;
          std::vector<int> first_best;  // the lowest states from the last step back
          every_path(T, K, [&](const std::vector<int>& x) {
            const double w = path_weight(v, m, x);
            const bool lower =
                std::lexicographical_compare(x.rbegin(), x.rend(), first_best.rbegin(), first_best.rend());
            if (first_best.empty() || w > best || (w == best && lower)) best = w, first_best = x;
          });
          const Decoded d = decode(batch, 1, true)[0];
          if (best == 0.0) {
            EXPECT_GE(d.first_zero_step, 0);
            continue;
          }
          EXPECT_EQ(d.first_zero_step, -1);
          EXPECT_NEAR(d.log_weight, std::log(best), 1e-13 * T);
          const std::vector<int> path(d.states.begin(), d.states.end());
          if (dyadic)
            EXPECT_EQ(path, first_best);
          else
            EXPECT_GE(path_weight(v, m, path), best * (1 - 1e-13));
          ASSERT_EQ(batch.run(1), ORVANEL_OK);
          const Counts got = counted(batch, 1), expected = enumerated_counts(v, m);
          expect_near(got.transitions, expected.transitions);
          expect_near(got.initial, expected.initial);
          expect_near(got.occupancy, expected.occupancy);
          EXPECT_EQ(bits(got.log_likelihood), bits(batch.sequences[0].log_likelihood));
        }
}

// The definition of orvanel_expected_counts for one sequence, one scalar operation at a
// time, from its F, G and Tau.
Counts defined_counts(Variant v, const Model& m, const Outputs& o, double log_likelihood) {
  const int T = m.T, K = m.K;
  const auto at = [T](int t, int k) { return t + static_cast<std::size_t>(k) * T; };
  Counts out = zero_counts(K, m.M);
  const auto column = [&](int klass) { return static_cast<std::size_t>(klass - 1) * K; };
  for (int i = 0; i < K; ++i) out.initial[i + (v == Variant::Homogeneous ? 0 : column(m.a[0]))] += o.Tau[at(0, i)];
  for (int t = 0; t + 1 < T; ++t) {
    if (v == Variant::Restarting && m.r[t] != 0) {
      for (int i = 0; i < K; ++i) out.initial[i + column(m.a[t + 1])] += o.Tau[at(t, i)];
      continue;
    }
    const int block = v == Variant::Homogeneous ? 0 : m.a[t + 1] - 1;
    for (int i = 0; i < K; ++i)
      for (int j = 0; j < K; ++j) {
        const double numerator = transition_weight(v, m, t, i, j) * o.Tau[at(t + 1, j)], g = o.G[at(t + 1, j)];
        const double q = numerator == 0.0 && g == 0.0 ? 0.0 : numerator / g, f = o.F[at(t, i)];
        out.transitions[i + static_cast<std::size_t>(block * K + j) * K] += f == 0.0 && std::isinf(q) ? 0.0 : q * f;
      }
  }
  for (int i = 0; i < K; ++i)
    for (int t = 0; t < T; ++t) out.occupancy[i] += o.Tau[at(t, i)];
  out.log_likelihood = log_likelihood;
  return out;
}

// Each sequence's counts are the definition's bits on every kernel table: K past a vector
// and with a tail, structural zeros that make 0/0 terms.
TEST_P(PathsOnEveryTarget, CountsAreTheDefinitionsBits) {
  Random random(29);
  Forced forced(GetParam(), 0);
  for (Variant v : kVariants)
    for (int K : {1, 2, 3, 4, 5, 8, 9, 17}) {
      Batch batch(v, K, 3, ragged_lengths(random, 12), random.next(), true);
      ASSERT_EQ(batch.run(2), ORVANEL_OK);
      for (std::int64_t n = 0; n < 12; ++n) {
        SCOPED_TRACE(::testing::Message() << name(v) << " K=" << K << " sequence " << n);
        const Counts got = counted(batch, 1, n, 1);
        const Counts expected = defined_counts(v, batch.models[n], batch.outputs[n], batch.sequences[n].log_likelihood);
        EXPECT_EQ(bits(got.transitions), bits(expected.transitions));
        EXPECT_EQ(bits(got.initial), bits(expected.initial));
        EXPECT_EQ(bits(got.occupancy), bits(expected.occupancy));
        EXPECT_EQ(bits(got.log_likelihood), bits(expected.log_likelihood));
        if (::testing::Test::HasFailure()) return;
      }
    }
}

// The counts of a call are its sequences' counts added in index order, whatever the
// threads.
TEST(ExpectedCounts, SequencesAddUpInIndexOrder) {
  Random random(23);
  for (Variant v : kVariants) {
    Batch batch(v, 5, 3, ragged_lengths(random, 40), random.next(), true);
    ASSERT_EQ(batch.run(4), ORVANEL_OK);
    Counts sum = zero_counts(batch.K, batch.M);
    for (std::int64_t n = 0; n < 40; ++n) {
      const Counts one = counted(batch, 1, n, 1);
      for (std::size_t x = 0; x < sum.transitions.size(); ++x) sum.transitions[x] += one.transitions[x];
      for (std::size_t x = 0; x < sum.initial.size(); ++x) sum.initial[x] += one.initial[x];
      for (std::size_t x = 0; x < sum.occupancy.size(); ++x) sum.occupancy[x] += one.occupancy[x];
      sum.log_likelihood += one.log_likelihood;
    }
    for (std::int64_t threads : {1, 3, 16}) {
      const Counts all = counted(batch, threads);
      EXPECT_EQ(bits(all.transitions), bits(sum.transitions)) << name(v) << " threads " << threads;
      EXPECT_EQ(bits(all.initial), bits(sum.initial));
      EXPECT_EQ(bits(all.occupancy), bits(sum.occupancy));
      EXPECT_EQ(bits(all.log_likelihood), bits(sum.log_likelihood));
    }
  }
}

// ------------------------------------------------------------------ posterior samples

std::vector<std::vector<int32_t>> sampled(const Batch& batch, std::int64_t samples, std::uint64_t seed,
                                          std::int64_t threads) {
  std::vector<std::vector<int32_t>> out;
  std::vector<int32_t*> paths;
  for (const Model& m : batch.models) out.emplace_back(static_cast<std::size_t>(samples) * m.T, -7);
  for (auto& p : out) paths.push_back(p.data());
  const orvanel_model m = batch.model();
  const orvanel_options o = options(threads);
  EXPECT_EQ(orvanel_sample_paths(&m, batch.sequences.data(), static_cast<std::int64_t>(paths.size()), samples, seed,
                                 paths.data(), &o, nullptr),
            ORVANEL_OK);
  return out;
}

// Empirical path frequencies against the enumerated posterior: a chi-square statistic
// below its 0.1% quantile (a fixed seed, so a pass is for good).
TEST(PosteriorSamples, FollowTheEnumeratedPosterior) {
  Random random(41);
  constexpr int kSamples = 20000;
  for (Variant v : kVariants) {
    Batch batch(v, 3, 2, {4}, random.next(), true);
    ASSERT_EQ(batch.run(1), ORVANEL_OK);
    const Model& m = batch.models[0];
    const std::vector<int32_t> draws = sampled(batch, kSamples, 99, 1)[0];
    std::map<std::vector<int>, int> seen;
    for (int s = 0; s < kSamples; ++s) seen[std::vector<int>(draws.begin() + s * m.T, draws.begin() + (s + 1) * m.T)]++;
    double total = 0.0;
    every_path(m.T, m.K, [&](const std::vector<int>& x) { total += path_weight(v, m, x); });
    double chi2 = 0.0;
    int cells = 0, covered = 0;
    every_path(m.T, m.K, [&](const std::vector<int>& x) {
      const double expected = kSamples * path_weight(v, m, x) / total;
      const int observed = seen.count(x) ? seen[x] : 0;
      if (expected == 0.0) {
        EXPECT_EQ(observed, 0) << "a path of no weight was drawn";
        return;
      }
      chi2 += (observed - expected) * (observed - expected) / expected;
      ++cells;
      covered += observed;
    });
    EXPECT_EQ(covered, kSamples);
    const double df = cells - 1, z = 3.09;  // Wilson-Hilferty
    const double quantile = df * std::pow(1 - 2 / (9 * df) + z * std::sqrt(2 / (9 * df)), 3);
    EXPECT_LT(chi2, quantile) << name(v) << ": " << cells << " paths";
  }
}

// A sample depends on (seed, sequence, sample) alone: not on the threads, the kernel
// table, the number of samples asked for, nor the other sequences of the call.
TEST(PosteriorSamples, DependOnSeedSequenceAndSampleOnly) {
  Random random(43);
  for (Variant v : kVariants) {
    Batch batch(v, 4, 2, ragged_lengths(random, 30), random.next(), true);
    ASSERT_EQ(batch.run(2), ORVANEL_OK);
    const auto reference = sampled(batch, 7, 1234, 1);
    for (Target target : kTargets) {
      if (!fast::supported(target)) continue;
      Forced forced(target, 0);
      EXPECT_EQ(sampled(batch, 7, 1234, 5), reference);
    }
    const auto fewer = sampled(batch, 3, 1234, 2);
    for (std::size_t n = 0; n < fewer.size(); ++n)
      EXPECT_TRUE(std::equal(fewer[n].begin(), fewer[n].end(), reference[n].begin()));
    EXPECT_NE(sampled(batch, 7, 1235, 1), reference);
  }
}

// ------------------------------------------------------------------ log-likelihoods

// Each row's shift m_t (its largest finite entry, or 0) and the exponentiated twin, with
// the library's exponential.
struct Twin {
  std::vector<double> shifts;
  Model exponentiated;
};

Twin twin_of(const Model& logs) {
  Twin out{std::vector<double>(logs.T, 0.0), logs};
  for (int t = 0; t < logs.T; ++t) {
    bool finite = false;
    for (int k = 0; k < logs.K; ++k) {
      const double x = logs.e(t, k);
      if (std::isfinite(x) && (!finite || x > out.shifts[t])) out.shifts[t] = x, finite = true;
    }
    for (int k = 0; k < logs.K; ++k)
      out.exponentiated.E[t + static_cast<std::size_t>(k) * logs.T] = ext::exponential(logs.e(t, k) - out.shifts[t]);
  }
  return out;
}

// Log-likelihoods with far-apart rows, -infinity entries and a row of -infinity: the
// filtered, predicted and smoothed rows are the bits of the exponentiated twin's, and the
// log-likelihood and log-weight the definition's with m_t added to each step's term.
TEST(LogLikelihoods, AreTheirExponentiatedTwinsBitForBit) {
  Random random(61);
  for (Variant v : kVariants)
    for (int K : {1, 3, 8}) {
      Batch batch(v, K, 2, ragged_lengths(random, 20), random.next(), true);
      for (std::size_t n = 0; n < batch.models.size(); ++n) {
        Model& m = batch.models[n];
        for (int t = 0; t < m.T; ++t) {
          const double offset = -std::ldexp(1.0, random.below(1000));  // down to -2^999
          for (int k = 0; k < K; ++k) {
            double& x = m.E[t + static_cast<std::size_t>(k) * m.T];
            x = std::log(x) + offset;
          }
        }
        if (n % 4 == 3)
          for (int k = 0; k < K; ++k) m.E[m.T / 2 + static_cast<std::size_t>(k) * m.T] = -INFINITY;
      }
      std::vector<Twin> twins;
      for (const Model& m : batch.models) twins.push_back(twin_of(m));
      const orvanel_model model = batch.model();
      const orvanel_options logs = options(3, ORVANEL_LOG_LIKELIHOODS);
      ASSERT_EQ(orvanel_smooth_many(&model, batch.sequences.data(), static_cast<std::int64_t>(batch.sequences.size()),
                                    &logs, nullptr),
                ORVANEL_OK);
      const std::vector<Decoded> together = decode(batch, 3, false, ORVANEL_LOG_LIKELIHOODS),
                                 alone = decode(batch, 1, true, ORVANEL_LOG_LIKELIHOODS);
      for (std::size_t n = 0; n < batch.models.size(); ++n) {
        SCOPED_TRACE(::testing::Message() << name(v) << " K=" << K << " sequence " << n);
        const Reference r = reference(v, twins[n].exponentiated);
        EXPECT_EQ(bits(batch.outputs[n].F), bits(r.outputs.F));
        EXPECT_EQ(bits(batch.outputs[n].G), bits(r.outputs.G));
        EXPECT_EQ(bits(batch.outputs[n].Tau), bits(r.outputs.Tau));
        double log_likelihood = 0.0;
        for (int t = 0; t < batch.models[n].T; ++t)
          log_likelihood += ext::natural_log(r.normalisers[t]) + twins[n].shifts[t];
        EXPECT_EQ(any_nan_bits(batch.sequences[n].log_likelihood), any_nan_bits(log_likelihood));
        EXPECT_EQ(batch.sequences[n].first_zero_step, r.first_zero_step);
        const Decoded expected = definition(v, twins[n].exponentiated, &twins[n].shifts);
        expect_same(together[n], expected);
        expect_same(alone[n], expected);
        if (::testing::Test::HasFailure()) return;
      }
    }
}

// Shifting the logs of one step by a constant (here every difference stays exact) changes
// that step's term by the constant and nothing else.
TEST(LogLikelihoods, AShiftedRowChangesOnlyItsTerm) {
  Random random(67);
  for (Variant v : kVariants) {
    Batch batch(v, 4, 2, {9}, random.next());
    Model& m = batch.models[0];
    for (double& x : m.E) x = -random.below(160) / 8.0;
    const Twin before = twin_of(m);
    const orvanel_model model = batch.model();
    const orvanel_options logs = options(1, ORVANEL_LOG_LIKELIHOODS);
    ASSERT_EQ(orvanel_smooth_many(&model, batch.sequences.data(), 1, &logs, nullptr), ORVANEL_OK);
    const Outputs unshifted = batch.outputs[0];
    const double log_likelihood = batch.sequences[0].log_likelihood;
    const Decoded path = decode(batch, 1, true, ORVANEL_LOG_LIKELIHOODS)[0];
    constexpr int kStep = 5;
    constexpr double kShift = 1000.5;
    for (int k = 0; k < m.K; ++k) m.E[kStep + static_cast<std::size_t>(k) * m.T] += kShift;
    Twin after = twin_of(m);
    ASSERT_EQ(after.shifts[kStep], before.shifts[kStep] + kShift);
    ASSERT_EQ(orvanel_smooth_many(&model, batch.sequences.data(), 1, &logs, nullptr), ORVANEL_OK);
    EXPECT_EQ(bits(batch.outputs[0].F), bits(unshifted.F)) << name(v);
    EXPECT_EQ(bits(batch.outputs[0].G), bits(unshifted.G));
    EXPECT_EQ(bits(batch.outputs[0].Tau), bits(unshifted.Tau));
    const Reference r = reference(v, after.exponentiated);
    double expected = 0.0;
    for (int t = 0; t < m.T; ++t) expected += ext::natural_log(r.normalisers[t]) + after.shifts[t];
    EXPECT_EQ(bits(batch.sequences[0].log_likelihood), bits(expected));
    EXPECT_NEAR(batch.sequences[0].log_likelihood, log_likelihood + kShift, 1e-9);
    const Decoded shifted = decode(batch, 1, true, ORVANEL_LOG_LIKELIHOODS)[0];
    EXPECT_EQ(shifted.states, path.states);
    EXPECT_NEAR(shifted.log_weight, path.log_weight + kShift, 1e-9);
  }
}

// Likelihoods near e^-800 underflow to zero, so as ordinary likelihoods no step is
// explained; as logs they decode as their rescaled twin.
TEST(LogLikelihoods, FarBelowTheSmallestDoubleDecodeAsTheRescaledTwin) {
  Random random(73);
  for (Variant v : kVariants) {
    Batch twin(v, 5, 2, {50}, 7), logs(v, 5, 2, {50}, 7), underflow(v, 5, 2, {50}, 7);
    for (std::size_t x = 0; x < twin.models[0].E.size(); ++x) {
      logs.models[0].E[x] = std::log(twin.models[0].E[x]) - 800;
      underflow.models[0].E[x] = std::exp(logs.models[0].E[x]);
    }
    const Decoded ordinary = decode(twin, 1, true)[0];
    const Decoded from_logs = decode(logs, 1, true, ORVANEL_LOG_LIKELIHOODS)[0];
    EXPECT_EQ(from_logs.states, ordinary.states) << name(v);
    EXPECT_NEAR(from_logs.log_weight, ordinary.log_weight - 800 * 50, 1e-8);
    EXPECT_EQ(from_logs.first_zero_step, -1);
    EXPECT_EQ(decode(underflow, 1, true)[0].first_zero_step, 0);
    const orvanel_model model = logs.model();
    const orvanel_options log_options = options(1, ORVANEL_LOG_LIKELIHOODS);
    ASSERT_EQ(orvanel_smooth_many(&model, logs.sequences.data(), 1, &log_options, nullptr), ORVANEL_OK);
    ASSERT_EQ(twin.run(1), ORVANEL_OK);
    EXPECT_NEAR(logs.sequences[0].log_likelihood, twin.sequences[0].log_likelihood - 800 * 50, 1e-8);
    for (std::size_t x = 0; x < twin.outputs[0].Tau.size(); ++x)
      EXPECT_NEAR(logs.outputs[0].Tau[x], twin.outputs[0].Tau[x], 1e-13);
  }
  (void)random;
}

}  // namespace
}  // namespace orvanel::testing
