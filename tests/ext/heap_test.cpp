// The engine's use of the process heap, observed through an interposed malloc/free: every
// block a call takes is returned, and a call whose n-th request fails either returns
// ORVANEL_ERR_NO_MEMORY with nothing written, or (a thread that could not start) the
// results of the call that did not fail.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

#include "batch.hpp"

extern "C" void* __libc_malloc(std::size_t);
extern "C" void __libc_free(void*);

namespace {

// Bookkeeping of the calling thread, active only inside `observe`.
struct Ledger {
  bool active = false;
  int requests = 0;
  int fail_at = -1;  // index of the request to refuse
  int outstanding = 0;
};
thread_local Ledger ledger;

}  // namespace

extern "C" void* malloc(std::size_t size) {
  if (!ledger.active) return __libc_malloc(size);
  void* block = ledger.requests++ == ledger.fail_at ? nullptr : __libc_malloc(size);
  ledger.outstanding += block != nullptr;
  return block;
}

extern "C" void free(void* block) {
  if (ledger.active && block != nullptr) --ledger.outstanding;
  __libc_free(block);
}

namespace orvanel::testing {
namespace {

struct Observation {
  int32_t status;
  int requests;
  int outstanding;
};

// A started thread frees its own state, out of the ledger's sight: blocks are counted
// back only in calls on one thread.
template <class Call>
Observation observe_call(const Call& call, int fail_at) {
  ledger = Ledger{};
  ledger.fail_at = fail_at;
  ledger.active = true;
  const int32_t status = call();
  ledger.active = false;
  return {status, ledger.requests, ledger.outstanding};
}

Observation observe(Batch& batch, std::int64_t threads, int fail_at = -1) {
  return observe_call([&] { return batch.run(threads); }, fail_at);
}

// Forty sequences across the lanes; three through the drivers (on three threads, whatever
// the vector width).
TEST(Heap, EveryBlockIsReturnedAndEveryFailureIsClean) {
  Random random(91);
  for (const std::vector<int>& lengths : {ragged_lengths(random, 40), ragged_lengths(random, 3)})
    for (std::int64_t threads : {1, 3}) {
      SCOPED_TRACE(::testing::Message() << lengths.size() << " sequences, " << threads << " threads");
      Batch accepted(Variant::Restarting, 4, 2, lengths, 92);
      const Observation ok = observe(accepted, threads);
      ASSERT_EQ(ok.status, ORVANEL_OK);
      EXPECT_GT(ok.requests, 0);
      if (threads == 1) {
        EXPECT_EQ(ok.outstanding, 0);
      }
      for (int n = 0; n < ok.requests; ++n) {
        SCOPED_TRACE(::testing::Message() << "request " << n << " of " << ok.requests << " refused");
        Batch refused(Variant::Restarting, 4, 2, lengths, 92);
        const Snapshot before(refused);
        const Observation failed = observe(refused, threads, n);
        if (threads == 1) {
          EXPECT_EQ(failed.outstanding, 0);
        }
        if (failed.status == ORVANEL_ERR_NO_MEMORY) {
          expect_untouched(refused, before);
        } else {
          ASSERT_EQ(failed.status, ORVANEL_OK);
          for (std::size_t s = 0; s < lengths.size(); ++s) {
            EXPECT_EQ(bits(refused.outputs[s].F), bits(accepted.outputs[s].F));
            EXPECT_EQ(bits(refused.outputs[s].Tau), bits(accepted.outputs[s].Tau));
          }
        }
      }
    }
}

// A lone sequence on the drivers' path, filtered or smoothed, its likelihoods or their
// logs, column- or row-major: every block returned, and a refused request either refuses
// the call (with nothing written but, when smoothed, F) or changes no bit.
TEST(Heap, ALoneSequenceReturnsEveryBlockAndFailsCleanly) {
  for (int filtered : {0, 1})
    for (bool logs : {false, true})
      for (bool rows : {false, true}) {
        SCOPED_TRACE(::testing::Message()
                     << (filtered ? "filtered" : "smoothed") << (logs ? ", logs" : "") << (rows ? ", row-major" : ""));
        const auto lone = [&] {
          auto batch = std::make_unique<Batch>(Variant::Restarting, 5, 2, std::vector<int>{40}, 94, false, filtered);
          if (logs) {
            batch->flags = ORVANEL_LOG_LIKELIHOODS;
            for (Model& m : batch->models)
              for (double& x : m.E) x = std::log(x) - 1000.0;
          }
          if (rows) batch->use_row_major();
          return batch;
        };
        const auto accepted = lone();
        const Observation ok = observe(*accepted, 1);
        ASSERT_EQ(ok.status, ORVANEL_OK);
        EXPECT_EQ(ok.outstanding, 0);
        for (int n = 0; n < ok.requests; ++n) {
          SCOPED_TRACE(::testing::Message() << "request " << n << " of " << ok.requests << " refused");
          const auto refused = lone();
          const Snapshot before(*refused);
          const Observation failed = observe(*refused, 1, n);
          EXPECT_EQ(failed.outstanding, 0);
          if (failed.status == ORVANEL_ERR_NO_MEMORY) {
            if (!filtered) refused->outputs[0].F = before.outputs[0].F;
            expect_untouched(*refused, before);
          } else {
            ASSERT_EQ(failed.status, ORVANEL_OK);
            EXPECT_EQ(bits(refused->outputs[0].F), bits(accepted->outputs[0].F));
            EXPECT_EQ(bits(refused->outputs[0].Tau), bits(accepted->outputs[0].Tau));
            EXPECT_EQ(bits(refused->sequences[0].log_likelihood), bits(accepted->sequences[0].log_likelihood));
          }
        }
      }
}

// The path, count and sample functions on one thread: every block returned, and a
// refused request either refuses the call with nothing written or changes nothing.
TEST(Heap, PathsCountsAndSamplesReturnEveryBlockAndFailCleanly) {
  for (int function = 0; function < 4; ++function) {
    Batch batch(Variant::Restarting, 3, 2, {5, 9, 4, 12}, 93);
    ASSERT_EQ(batch.run(1), ORVANEL_OK);
    const orvanel_model model = batch.model();
    const orvanel_options options{1, nullptr, 0, {}};
    const std::int64_t count = function == 1 ? 1 : 4;  // one sequence alone, or a group
    std::vector<int32_t> states(30 * 3, -7);
    std::vector<orvanel_path> paths;
    std::vector<int32_t*> draws;
    for (std::int64_t n = 0, at = 0; n < 4; at += 3 * batch.sequences[n++].steps) {
      paths.push_back({&states[at], 0.5, 12345, {}});
      draws.push_back(&states[at]);
    }
    std::vector<double> cells(3 * 3 * 2 + 3 * 2 + 3, 0.375);
    orvanel_counts counts{cells.data(), cells.data() + 18, cells.data() + 24, 0.5, {}};
    const auto call = [&] {
      switch (function) {
        case 0:
        case 1:
          return orvanel_viterbi(&model, batch.sequences.data(), paths.data(), count, &options, nullptr);
        case 2:
          return orvanel_expected_counts(&model, batch.sequences.data(), count, &options, &counts, nullptr);
        default:
          return orvanel_sample_paths(&model, batch.sequences.data(), count, 3, 7, draws.data(), &options, nullptr);
      }
    };
    const std::vector<int32_t> unwritten_states = states;
    const std::vector<double> unwritten_cells = cells;
    const Observation ok = observe_call(call, -1);
    ASSERT_EQ(ok.status, ORVANEL_OK);
    EXPECT_GT(ok.requests, 0);
    EXPECT_EQ(ok.outstanding, 0);
    const std::vector<int32_t> written_states = states;
    const std::vector<double> written_cells = cells;
    for (int n = 0; n < ok.requests; ++n) {
      SCOPED_TRACE(::testing::Message() << "function " << function << ", request " << n << " refused");
      states = unwritten_states;
      cells = unwritten_cells;
      const Observation failed = observe_call(call, n);
      EXPECT_EQ(failed.outstanding, 0);
      const bool refused = failed.status == ORVANEL_ERR_NO_MEMORY;
      EXPECT_TRUE(refused || failed.status == ORVANEL_OK);
      EXPECT_EQ(states, refused ? unwritten_states : written_states);
      EXPECT_EQ(bits(cells), bits(refused ? unwritten_cells : written_cells));
    }
  }
}

// The families' densities, E-step and M-step on one thread, where a missing dimension
// takes each family off its fast path: every block returned, and a refused request either
// refuses the call with nothing written (the E-step's posteriors aside, which it may have
// written) or changes no bit.
TEST(Heap, FamiliesTakeTheirWorkingMemoryBeforeWriting) {
  const struct {
    const char* name;
    std::int32_t family;
    std::int64_t D;
  } kFamilies[] = {{"gaussian full", ORVANEL_GAUSSIAN_FULL, 3},
                   {"gaussian diagonal", ORVANEL_GAUSSIAN_DIAGONAL, 2},
                   {"bernoulli", ORVANEL_BERNOULLI, 4}};
  constexpr std::int64_t K = 3, T = 40;
  for (const auto& f : kFamilies) {
    const std::int64_t D = f.D;
    Random random(95);
    std::vector<double> observations(T * D);
    for (std::int64_t i = 0; i < T * D; ++i)
      observations[i] = i % 7 == 3                      ? std::numeric_limits<double>::quiet_NaN()
                        : f.family == ORVANEL_BERNOULLI ? random.below(2)
                                                        : 2.0 * (i / D / 10 % K) + random.uniform();
    orvanel_emission emission{};
    emission.family = f.family;
    emission.dimensions = D;
    std::int64_t parameter_count = 0, statistic_count = 0;
    ASSERT_EQ(orvanel_emission_sizes(&emission, K, &parameter_count, &statistic_count), ORVANEL_OK);
    std::vector<double> parameters(parameter_count), floor(D, 1e-3);
    for (std::int64_t x = 0; x < parameter_count; ++x)
      parameters[x] = f.family == ORVANEL_BERNOULLI ? 0.2 + 0.2 * (x % K)
                      : x < K * D                   ? 2.0 * (x / D)  // means
                      : f.family == ORVANEL_GAUSSIAN_DIAGONAL
                          ? 1.0
                          : ((x - K * D) % (D * D) % (D + 1) == 0 ? 1.5 : 0.25);  // covariances
    emission.parameters = parameters.data();
    if (f.family != ORVANEL_BERNOULLI) emission.variance_floor = floor.data();
    const std::vector<double> init(K, 1.0 / 3), A(K * K, 1.0 / 3);
    const orvanel_model model{ORVANEL_HOMOGENEOUS, K, 1, init.data(), A.data(), {}};
    const orvanel_options options{1, nullptr, 0, {}};
    orvanel_observed sequence{};
    sequence.steps = T;
    sequence.observations = observations.data();

    // Each call's outputs in one array.
    std::vector<double> rows(T * K), counts(K * K + K + K + statistic_count + 1), next(K + K * K + parameter_count);
    const auto statistics_in = [&](std::vector<double>& v) {
      return orvanel_statistics{
          v.data(), v.data() + K * K, v.data() + K * K + K, v.data() + K * K + 2 * K, nullptr, 0.0, {}};
    };
    orvanel_statistics statistics = statistics_in(counts);
    ASSERT_EQ(orvanel_em_statistics(&model, &emission, &sequence, 1, nullptr, &options, &statistics, nullptr),
              ORVANEL_OK);
    counts.back() = statistics.log_likelihood;
    const orvanel_statistics summed = statistics;
    const std::vector<double> summed_counts = counts;
    const struct {
      const char* what;
      std::vector<double>* out;
      std::function<std::int32_t()> call;
    } kCalls[] = {
        {"log-densities", &rows,
         [&] { return orvanel_log_densities(&emission, K, observations.data(), T, rows.data(), &options, nullptr); }},
        {"E-step", &counts,
         [&] {
           statistics = statistics_in(counts);
           const std::int32_t status =
               orvanel_em_statistics(&model, &emission, &sequence, 1, nullptr, &options, &statistics, nullptr);
           if (status == ORVANEL_OK) counts.back() = statistics.log_likelihood;
           return status;
         }},
        {"M-step", &next,
         [&] {
           orvanel_statistics given = summed;
           given.transitions = const_cast<double*>(summed_counts.data());
           given.initial = given.transitions + K * K;
           given.occupancy = given.initial + K;
           given.emission = given.occupancy + K;
           return orvanel_em_maximise(&model, &emission, &given, 0, next.data(), next.data() + K,
                                      next.data() + K + K * K, nullptr);
         }},
    };
    for (const auto& c : kCalls) {
      SCOPED_TRACE(::testing::Message() << f.name << ", " << c.what);
      std::fill(c.out->begin(), c.out->end(), -7.0);
      const Observation ok = observe_call(c.call, -1);
      ASSERT_EQ(ok.status, ORVANEL_OK);
      EXPECT_EQ(ok.outstanding, 0);
      const std::vector<double> written = *c.out;
      for (int n = 0; n < ok.requests; ++n) {
        SCOPED_TRACE(::testing::Message() << "request " << n << " of " << ok.requests << " refused");
        std::fill(c.out->begin(), c.out->end(), -7.0);
        const Observation failed = observe_call(c.call, n);
        EXPECT_EQ(failed.outstanding, 0);
        const bool refused = failed.status == ORVANEL_ERR_NO_MEMORY;
        EXPECT_TRUE(refused || failed.status == ORVANEL_OK) << failed.status;
        EXPECT_EQ(bits(*c.out), bits(refused ? std::vector<double>(c.out->size(), -7.0) : written));
      }
    }
  }
}

}  // namespace
}  // namespace orvanel::testing
