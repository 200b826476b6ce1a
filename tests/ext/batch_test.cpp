// The batch engine against the first library: every sequence of a call gets the bits of
// its own driver calls, on every kernel table the CPU runs, whatever its lane, its
// neighbours, the block size and the thread count.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <tuple>

#include "batch.hpp"
#include "ext/route.hpp"
#include "suites.hpp"

namespace orvanel::testing {
namespace {

constexpr Variant kVariants[] = {Variant::Homogeneous, Variant::Annotated, Variant::Restarting};

INSTANTIATE_TEST_SUITE_P(Targets, EveryTarget, ::testing::ValuesIn(kTargets), target_name);

// Ragged lengths, all different, some sequences filtered only, some with structural
// zeros, and a step that no state explains in every seventh: over every K that a group
// size or a vector width divides differently, blocks of one step, of three and as chosen.
TEST_P(EveryTarget, EverySequenceIsItsOwnDriverCall) {
  Random random(71);
  for (int block_steps : {1, 3, 0}) {
    Forced forced(GetParam(), block_steps);
    for (Variant v : kVariants)
      for (int K : {1, 2, 3, 4, 5, 8, 9, 16, 17}) {
        const int N = block_steps == 0 ? 1 + random.below(120) : 1 + random.below(40);
        Batch batch(v, K, 1 + random.below(4), ragged_lengths(random, N), random.next(), K % 2 == 1, 5);
        for (std::size_t n = 6; n < batch.models.size(); n += 7) {
          Model& m = batch.models[n];
          const int t = random.below(m.T);
          for (int k = 0; k < K; ++k) m.E[t + static_cast<std::size_t>(k) * m.T] = 0.0;
        }
        SCOPED_TRACE(::testing::Message() << name(GetParam()) << " block " << block_steps << " " << name(v)
                                          << " K=" << K << " M=" << batch.M << " N=" << N);
        ASSERT_EQ(batch.run(3), ORVANEL_OK);
        for (std::size_t n = 0; n < batch.sequences.size(); ++n)
          if (!matches_reference(batch, n)) return;
      }
  }
}

// Many sequences go across the lanes or one at a time through the drivers, whichever is
// faster: both ways give every sequence the same bits, those of its own driver calls,
// over ragged lengths, every variant, sequences filtered only, steps that no state
// explains, and 1, 3 or 16 threads. Their logs too, column- or row-major, a thousand
// below the likelihoods (whose exponentials underflow but for the rows' shifts), the
// rows of zeros all -infinity: the same bits both ways, for a lone sequence too.
TEST_P(EveryTarget, LanesAndDriversGiveTheSameBits) {
  enum class Input { Likelihoods, LogColumns, LogRows };
  Random random(79);
  Forced forced(GetParam(), 0);
  for (Input input : {Input::Likelihoods, Input::LogColumns, Input::LogRows})
    for (Variant v : kVariants)
      for (int K : {1, 2, 3, 5, 8, 13, 17})
        for (std::int64_t threads : {1, 3, 16}) {
          const int M = 1 + random.below(4);
          const bool lone = input != Input::Likelihoods && threads == 3;
          const std::vector<int> lengths = ragged_lengths(random, lone ? 1 : 2 + random.below(40));
          const std::uint64_t seed = random.next();
          std::vector<std::unique_ptr<Batch>> ways;
          for (ext::Route route : {ext::Route::Lanes, ext::Route::Drivers}) {
            ways.push_back(std::make_unique<Batch>(v, K, M, lengths, seed, K % 2 == 1, 3));
            Batch& batch = *ways.back();
            for (std::size_t n = 4; n < batch.models.size(); n += 5)
              for (int k = 0; k < K; ++k)
                batch.models[n].E[batch.models[n].T / 2 + static_cast<std::size_t>(k) * batch.models[n].T] = 0.0;
            if (input != Input::Likelihoods) {
              batch.flags = ORVANEL_LOG_LIKELIHOODS;
              for (Model& m : batch.models)
                for (double& x : m.E) x = std::log(x) - 1000.0;
            }
            if (input == Input::LogRows) batch.use_row_major();
            SCOPED_TRACE(::testing::Message() << name(GetParam()) << " " << name(v) << " K=" << K << " M=" << M
                                              << " N=" << lengths.size() << " threads " << threads
                                              << (route == ext::Route::Lanes ? " lanes" : " drivers")
                                              << (input == Input::LogColumns ? ", logs"
                                                  : input == Input::LogRows  ? ", logs row-major"
                                                                             : ""));
            ext::force_route(route);
            const int32_t status = batch.run(threads);
            ext::force_route(ext::Route::Chosen);
            ASSERT_EQ(status, ORVANEL_OK);
            if (input == Input::Likelihoods)
              for (std::size_t n = 0; n < batch.sequences.size(); ++n)
                if (!matches_reference(batch, n)) return;
          }
          for (std::size_t n = 0; n < lengths.size(); ++n) {
            const Batch &lanes = *ways[0], &drivers = *ways[1];
            EXPECT_EQ(bits(lanes.outputs[n].F), bits(drivers.outputs[n].F));
            EXPECT_EQ(bits(lanes.outputs[n].G), bits(drivers.outputs[n].G));
            EXPECT_EQ(bits(lanes.outputs[n].Tau), bits(drivers.outputs[n].Tau));
            EXPECT_EQ(bits(lanes.sequences[n].log_likelihood), bits(drivers.sequences[n].log_likelihood));
            EXPECT_EQ(lanes.sequences[n].first_zero_step, drivers.sequences[n].first_zero_step);
          }
          if (::testing::Test::HasFailure()) return;
        }
}

// Logs with special values (infinities, NaN, the largest and the least doubles, logs
// past exp's range either way) scattered over them, rows of several thousand below
// others, and a first row all NaN: the lanes and the drivers give the same bits (every
// NaN counting as one), for lone sequences too, row- or column-major.
TEST_P(EveryTarget, LogsWithSpecialValuesGiveTheSameBitsBothWays) {
  const double specials[] = {INFINITY, -INFINITY, std::numeric_limits<double>::quiet_NaN(), 1e308, -1e308,
                             0x1p-1074, -0.0, 709.0, -745.5};
  const auto any_nan = [](std::vector<double> x) {
    for (double& y : x)
      if (std::isnan(y)) y = std::numeric_limits<double>::quiet_NaN();
    return bits(x);
  };
  Random random(5);
  Forced forced(GetParam(), 0);
  for (Variant v : kVariants)
    for (int K : {1, 2, 7, 16})
      for (bool rows : {false, true})
        for (int trial = 0; trial < 6; ++trial) {
          const std::vector<int> lengths = trial == 0 ? std::vector<int>{1} : ragged_lengths(random, 1 + random.below(5));
          const std::uint64_t seed = random.next();
          std::vector<std::unique_ptr<Batch>> ways;
          for (ext::Route route : {ext::Route::Lanes, ext::Route::Drivers}) {
            ways.push_back(std::make_unique<Batch>(v, K, 2, lengths, seed, true, 2));
            Batch& batch = *ways.back();
            batch.flags = ORVANEL_LOG_LIKELIHOODS;
            Random values(seed);
            for (Model& m : batch.models) {
              for (double& x : m.E) {
                x = std::log(x) - 2000.0 * values.below(3);
                if (values.below(6) == 0) x = specials[values.below(std::size(specials))];
              }
              if (trial == 5)
                for (int k = 0; k < K; ++k) m.E[static_cast<std::size_t>(k) * m.T] = specials[2];
            }
            if (rows) batch.use_row_major();
            SCOPED_TRACE(::testing::Message() << name(GetParam()) << " " << name(v) << " K=" << K << " trial " << trial
                                              << (rows ? ", row-major" : "")
                                              << (route == ext::Route::Lanes ? ", lanes" : ", drivers"));
            ext::force_route(route);
            const int32_t status = batch.run(trial % 2 ? 3 : 1);
            ext::force_route(ext::Route::Chosen);
            ASSERT_EQ(status, ORVANEL_OK);
          }
          for (std::size_t n = 0; n < lengths.size(); ++n) {
            const Batch &lanes = *ways[0], &drivers = *ways[1];
            EXPECT_EQ(any_nan(drivers.outputs[n].F), any_nan(lanes.outputs[n].F));
            EXPECT_EQ(any_nan(drivers.outputs[n].G), any_nan(lanes.outputs[n].G));
            EXPECT_EQ(any_nan(drivers.outputs[n].Tau), any_nan(lanes.outputs[n].Tau));
            EXPECT_EQ(any_nan({drivers.sequences[n].log_likelihood}), any_nan({lanes.sequences[n].log_likelihood}));
            EXPECT_EQ(drivers.sequences[n].first_zero_step, lanes.sequences[n].first_zero_step);
          }
          if (::testing::Test::HasFailure()) return;
        }
}

// One sequence of a call of equal lengths (which keep their order, so sequence n sits in
// lane n of its group) with a step that no state explains and a NaN likelihood; its
// neighbours are untouched by them (every NaN counting as one: the two meet).
TEST_P(EveryTarget, EveryLaneAloneWithAZeroNormaliserAndANaN) {
  Forced forced(GetParam(), 4);
  for (Variant v : kVariants)
    for (int K : {2, 6}) {
      constexpr int N = 2 * 32 + 1;  // past two groups of the widest lanes
      for (int lane = 0; lane < N; ++lane) {
        Batch batch(v, K, 3, std::vector<int>(N, 23), 300 + lane);
        Model& m = batch.models[lane];
        for (int k = 0; k < K; ++k) m.E[9 + static_cast<std::size_t>(k) * m.T] = 0.0;
        m.E[15] = std::numeric_limits<double>::quiet_NaN();
        SCOPED_TRACE(::testing::Message() << name(GetParam()) << " " << name(v) << " K=" << K << " lane " << lane);
        ASSERT_EQ(batch.run(1), ORVANEL_OK);
        EXPECT_EQ(batch.sequences[lane].first_zero_step, 9);
        for (std::size_t n = 0; n < batch.sequences.size(); ++n)
          if (!matches_reference(batch, n, true)) return;
      }
    }
}

// NaN, infinities, signed zeros, subnormals, huge and negative weights scattered over
// the likelihoods and the model (every NaN counting as one: IEEE 754 leaves open which
// NaN a result carries where two meet).
TEST_P(EveryTarget, SpecialValues) {
  const double specials[] = {std::numeric_limits<double>::quiet_NaN(), INFINITY, -INFINITY, 0.0, -0.0,
                             0x1p-1070, 0x1p-1022, 0x1p+1000, -0.5};
  Random random(72);
  Forced forced(GetParam(), 5);
  for (Variant v : kVariants)
    for (int trial = 0; trial < 12; ++trial) {
      const int K = 1 + random.below(12);
      Batch batch(v, K, 1 + random.below(3), ragged_lengths(random, 1 + random.below(20)), random.next(), true);
      for (auto* values : {&batch.init, &batch.A})
        for (double& x : *values)
          if (random.below(8) == 0) x = specials[random.below(std::size(specials))];
      for (Model& m : batch.models) {
        m.init = batch.init;
        m.A = batch.A;
        for (double& x : m.E)
          if (random.below(8) == 0) x = specials[random.below(std::size(specials))];
      }
      SCOPED_TRACE(::testing::Message() << name(GetParam()) << " " << name(v) << " trial " << trial);
      ASSERT_EQ(batch.run(2), ORVANEL_OK);
      for (std::size_t n = 0; n < batch.sequences.size(); ++n)
        if (!matches_reference(batch, n, true)) return;
    }
}

// A lone sequence takes the drivers' path (lanes across its states), filtered or
// smoothed, its likelihoods column-major or row-major: the bits of its own driver calls
// and kernels' normalisers, with structural zeros, and at some K a step no state
// explains or a special value.
TEST_P(EveryTarget, ALoneSequenceIsItsOwnDriverCall) {
  const double specials[] = {std::numeric_limits<double>::quiet_NaN(), INFINITY, 0.0, -0.0, 0x1p-1070, 0x1p+1000};
  Random random(77);
  Forced forced(GetParam(), 0);
  for (Variant v : kVariants)
    for (int K : {1, 2, 3, 4, 5, 8, 17, 40})
      for (int T : {1, 2, 37, 300})
        for (int filter_every : {0, 1, 2, 3}) {
          Batch batch(v, K, 3, {T}, random.next(), true, filter_every % 2);
          Model& m = batch.models[0];
          if (T > 9 && K % 2 == 0)
            for (int k = 0; k < K; ++k) m.E[9 + static_cast<std::size_t>(k) * T] = 0.0;
          if (K % 4 == 1) m.E[random.below(T * K)] = specials[random.below(std::size(specials))];
          if (filter_every >= 2) batch.use_row_major();
          SCOPED_TRACE(::testing::Message() << name(GetParam()) << " " << name(v) << " K=" << K << " T=" << T
                                            << (filter_every % 2 ? " filtered" : " smoothed")
                                            << (filter_every >= 2 ? ", row-major" : ""));
          ASSERT_EQ(batch.run(1), ORVANEL_OK);
          if (!matches_reference(batch, 0, true)) return;
        }
}

// Row-major likelihoods give the bits of their column-major twins: ragged lengths over
// every K that a vector width divides differently, some sequences filtered only, blocks
// of three steps and as chosen, likelihoods and their logs.
TEST_P(EveryTarget, RowMajorLikelihoodsGiveTheBitsOfColumnMajor) {
  Random random(78);
  for (int block_steps : {3, 0}) {
    Forced forced(GetParam(), block_steps);
    for (Variant v : kVariants)
      for (int K : {1, 2, 3, 4, 5, 8, 9, 17})
        for (std::uint32_t logs : {0u, ORVANEL_LOG_LIKELIHOODS}) {
          const std::vector<int> lengths = ragged_lengths(random, 1 + random.below(40));
          const std::uint64_t seed = random.next();
          Batch columns(v, K, 3, lengths, seed, K % 2 == 1, 4), rows(v, K, 3, lengths, seed, K % 2 == 1, 4);
          for (Batch* batch : {&columns, &rows}) {
            batch->flags = logs;
            if (logs)
              for (Model& m : batch->models)
                for (double& x : m.E) x = std::log(x) - 700;
          }
          rows.use_row_major();
          SCOPED_TRACE(::testing::Message() << name(GetParam()) << " block " << block_steps << " " << name(v)
                                            << " K=" << K << (logs ? " logs" : ""));
          ASSERT_EQ(columns.run(3), ORVANEL_OK);
          ASSERT_EQ(rows.run(3), ORVANEL_OK);
          for (std::size_t n = 0; n < lengths.size(); ++n) {
            EXPECT_EQ(bits(rows.outputs[n].F), bits(columns.outputs[n].F)) << "sequence " << n;
            EXPECT_EQ(bits(rows.outputs[n].G), bits(columns.outputs[n].G));
            EXPECT_EQ(bits(rows.outputs[n].Tau), bits(columns.outputs[n].Tau));
            EXPECT_EQ(bits(rows.sequences[n].log_likelihood), bits(columns.sequences[n].log_likelihood));
            EXPECT_EQ(rows.sequences[n].first_zero_step, columns.sequences[n].first_zero_step);
          }
          if (::testing::Test::HasFailure()) return;
        }
  }
}

// Every thread count gives the bits of one thread over the shapes that cut the groups
// every way.
TEST(Batch, ThreadCountsGiveTheSameBits) {
  Random random(73);
  for (const PoolCase& c : pool_cases(random))
    for (Variant v : kVariants) {
      Batch one(v, c.K, c.M, c.lengths, 74);
      ASSERT_EQ(one.run(1), ORVANEL_OK);
      for (std::int64_t threads : kPoolThreads) {
        SCOPED_TRACE(::testing::Message() << name(v) << " K=" << c.K << " M=" << c.M << " N=" << c.lengths.size()
                                          << ", " << threads << " threads");
        Batch many(v, c.K, c.M, c.lengths, 74);
        ASSERT_EQ(many.run(threads), ORVANEL_OK);
        for (std::size_t n = 0; n < c.lengths.size(); ++n) {
          EXPECT_EQ(bits(many.outputs[n].F), bits(one.outputs[n].F));
          EXPECT_EQ(bits(many.outputs[n].G), bits(one.outputs[n].G));
          EXPECT_EQ(bits(many.outputs[n].Tau), bits(one.outputs[n].Tau));
          EXPECT_EQ(bits(many.sequences[n].log_likelihood), bits(one.sequences[n].log_likelihood));
        }
      }
    }
}

// No sequences: success, and the error names nothing. No states: no array is written;
// every normaliser is the empty sum.
TEST(Batch, NoSequencesAndNoStates) {
  Batch none(Variant::Annotated, 3, 2, {}, 75);
  orvanel_location error{7, 7};
  EXPECT_EQ(none.run(0, &error), ORVANEL_OK);
  EXPECT_EQ(error.sequence, -1);
  EXPECT_EQ(error.step, -1);

  Batch empty(Variant::Restarting, 0, 2, {4, 1}, 76);
  for (orvanel_sequence& s : empty.sequences) s.likelihoods = s.filtered = s.predicted = s.smoothed = nullptr;
  ASSERT_EQ(empty.run(2), ORVANEL_OK);
  for (const orvanel_sequence& s : empty.sequences) {
    EXPECT_EQ(s.log_likelihood, -INFINITY);
    EXPECT_EQ(s.first_zero_step, 0);
  }
}

// A flag raised before the call stops it at its first block, on the lanes, or before
// its first sequence, through the drivers (K = 16 with weights of each step's class).
TEST(Batch, ARaisedCancelFlagStopsTheCall) {
  for (const auto& [variant, K, M] : {std::tuple{Variant::Homogeneous, 4, 1}, std::tuple{Variant::Restarting, 16, 3}}) {
    SCOPED_TRACE(::testing::Message() << name(variant) << " K=" << K);
    Batch batch(variant, K, M, std::vector<int>(20, 50), 77);
    volatile int cancel = 1;
    orvanel_location error{};
    EXPECT_EQ(batch.run(4, &error, &cancel), ORVANEL_ERR_CANCELLED);
    EXPECT_EQ(error.sequence, -1);
    cancel = 0;
    EXPECT_EQ(batch.run(4, &error, &cancel), ORVANEL_OK);
    EXPECT_TRUE(matches_reference(batch, 0));
  }
}

TEST(Batch, VersionAndStatusMessages) {
  EXPECT_EQ(orvanel_version(), ORVANEL_EXT_VERSION_NUMBER);
  const std::string unknown = orvanel_status_message(1);
  std::vector<std::string> seen;
  for (int32_t code = ORVANEL_OK; code >= ORVANEL_ERR_EMPTY_STATE; --code) {
    const std::string message = orvanel_status_message(code);
    EXPECT_NE(message, unknown) << code;
    EXPECT_EQ(std::count(seen.begin(), seen.end(), message), 0) << code;
    seen.push_back(message);
  }
  EXPECT_EQ(orvanel_status_message(ORVANEL_ERR_EMPTY_STATE - 1), unknown);
}

}  // namespace
}  // namespace orvanel::testing
