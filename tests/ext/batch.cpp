/*
 * Builds batches of random sequences that share one initial vector and one transition matrix,
 * decodes them with a single orvanel_smooth_many call, and compares each result with a reference
 * computed for that sequence alone. The reference takes its arrays from the drivers and recomputes
 * the normalisers, their log sum and the first zero step from the exported kernels. Sequences hold
 * raw pointers into the batch's own vectors, so tests may edit values in place before a run but
 * must not resize those vectors. Snapshots and fill values show which outputs a call left alone.
 */
#include "batch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "ext/logarithm.hpp"

namespace orvanel::testing {

int32_t variant_code(Variant v) {
  return v == Variant::Homogeneous ? ORVANEL_HOMOGENEOUS : v == Variant::Annotated ? ORVANEL_ANNOTATED
                                                                                    : ORVANEL_RESTARTING;
}

Batch::Batch(Variant v, int states, int classes, const std::vector<int>& lengths, std::uint64_t seed, bool zeros,
             int filter_every)
    : variant(v), K(states), M(v == Variant::Homogeneous ? 1 : classes) {
  // The one-step model is drawn only for its init and A; its likelihoods are dropped.
  Random random(seed);
  const Model shared = random_model(random, v, 1, K, M, zeros);
  init = shared.init;
  A = shared.A;
  for (std::size_t n = 0; n < lengths.size(); ++n) {
    Model m = random_model(random, v, lengths[n], K, M, zeros);
    // The reference reads init and A from the sequence's own model while the call reads the
    // batch's, so a test that edits one must edit the other alike.
    m.init = init;
    m.A = A;
    models.push_back(m);
    const std::size_t cells = static_cast<std::size_t>(m.T) * K;
    outputs.push_back({std::vector<double>(cells, kFill), std::vector<double>(cells, kFill),
                       std::vector<double>(cells, kFill)});
    // With filter_every = 5, sequences 0, 5, 10 and so on are filtered only; testing for 0 first
    // avoids a remainder by zero.
    smooths.push_back(filter_every == 0 || n % filter_every != 0);
  }
  // Pointers are taken in a second pass, once models and outputs have stopped growing.
  for (std::size_t n = 0; n < models.size(); ++n) {
    Model& m = models[n];
    Outputs& o = outputs[n];
    sequences.push_back({m.T, m.E.data(), m.a.data(), m.r.data(), o.F.data(), smooths[n] ? o.G.data() : nullptr,
                         smooths[n] ? o.Tau.data() : nullptr, 0.5, 12345, {}});
  }
}

orvanel_model Batch::model() const { return {variant_code(variant), K, M, init.data(), A.data(), {}}; }

int32_t Batch::run(std::int64_t threads, orvanel_location* error, const volatile int* cancel) {
  const orvanel_model m = model();
  const orvanel_options options{threads, cancel, flags, {}};
  return orvanel_smooth_many(&m, sequences.data(), static_cast<std::int64_t>(sequences.size()), &options, error);
}

void Batch::use_row_major() {
  row_major.assign(models.size(), {});
  for (std::size_t n = 0; n < models.size(); ++n) {
    const Model& m = models[n];
    // With T = 2 and K = 3 this reads E[0], E[2], E[4], then E[1], E[3], E[5]. The model keeps its
    // column-major E, which the reference still needs.
    for (int t = 0; t < m.T; ++t)
      for (int k = 0; k < K; ++k) row_major[n].push_back(m.E[t + static_cast<std::size_t>(k) * m.T]);
    // Taken after the copy is complete, since push_back may move the storage.
    sequences[n].likelihoods = row_major[n].data();
  }
  flags |= ORVANEL_ROW_MAJOR_LIKELIHOODS;
}

Reference reference(Variant v, const Model& m) {
  Reference out{run_drivers(v, m, kFill), 0.0, -1, {}};
  const int T = m.T, K = m.K;
  Rows E = Rows::from_host(m.E, T, K), F = Rows::from_host(out.outputs.F, T, K);
  Rows A = Rows::from_host(m.A, K, K * m.M), Init = Rows::from_host(m.init, K, m.M);
  int* a = const_cast<int*>(m.a.data());
  int* r = const_cast<int*>(m.r.data());
  for (int t = 0; t < T; ++t) {
    // Step 0 depends on the initial weights alone, so both annotated variants use the same kernel
    // there; restarts enter from step 1.
    double c = 0;
    if (v == Variant::Homogeneous)
      c = t == 0 ? NormaliseF0(const_cast<double*>(m.init.data()), E.mat(), K) : Normalise(A.mat(), E.mat(), F.mat(), K, t);
    else if (t == 0)
      c = NormaliseF0Annot(Init.mat(), E.mat(), a, K);
    else if (v == Variant::Annotated)
      c = NormaliseAnnot(A.mat(), E.mat(), F.mat(), a, K, t);
    else
      c = NormaliseAnnot_restart0(Init.mat(), A.mat(), E.mat(), F.mat(), a, r, K, t);
    out.normalisers.push_back(c);
    // Added in step order, because a floating-point sum compared bit for bit depends on its order.
    out.log_likelihood += ext::natural_log(c);
    // Normalisers 0.4, 0, 0 give step 1; without a zero it stays -1. A NaN normaliser does not
    // count as zero.
    if (c == 0.0 && out.first_zero_step < 0) out.first_zero_step = t;
  }
  return out;
}

namespace {

// Works on its own copy, so rewriting each NaN to one pattern leaves the caller's array as it was.
std::vector<std::uint64_t> bits_of(std::vector<double> values, bool any_nan) {
  if (any_nan)
    for (double& x : values)
      if (std::isnan(x)) x = std::numeric_limits<double>::quiet_NaN();
  return bits(values);
}

}  // namespace

bool matches_reference(const Batch& batch, std::size_t n, bool any_nan) {
  const Reference expected = reference(batch.variant, batch.models[n]);
  const Outputs& got = batch.outputs[n];
  const orvanel_sequence& s = batch.sequences[n];
  SCOPED_TRACE(::testing::Message() << "sequence " << n << " of " << batch.sequences.size() << ", T = "
                                    << batch.models[n].T << ", K = " << batch.K);
  EXPECT_EQ(bits_of(got.F, any_nan), bits_of(expected.outputs.F, any_nan));
  if (batch.smooths[n]) {
    EXPECT_EQ(bits_of(got.G, any_nan), bits_of(expected.outputs.G, any_nan));
    EXPECT_EQ(bits_of(got.Tau, any_nan), bits_of(expected.outputs.Tau, any_nan));
  } else {
    // A filtered-only sequence passed null for these two, so its arrays must still hold the fill
    // value.
    EXPECT_EQ(bits(got.G), bits(std::vector<double>(got.G.size(), kFill)));
    EXPECT_EQ(bits(got.Tau), bits(std::vector<double>(got.Tau.size(), kFill)));
  }
  EXPECT_EQ(bits_of({s.log_likelihood}, any_nan), bits_of({expected.log_likelihood}, any_nan));
  EXPECT_EQ(s.first_zero_step, expected.first_zero_step);
  // Looks at the whole running test, so an earlier failure also makes this false.
  return !::testing::Test::HasFailure();
}

Snapshot::Snapshot(const Batch& batch) : outputs(batch.outputs) {
  for (const orvanel_sequence& s : batch.sequences) {
    // Kept as bits so that a NaN equals itself and 0.0 differs from -0.0.
    log_likelihoods.push_back(bits(s.log_likelihood));
    first_zero_steps.push_back(s.first_zero_step);
  }
}

void expect_untouched(const Batch& batch, const Snapshot& before) {
  for (std::size_t n = 0; n < batch.sequences.size(); ++n) {
    SCOPED_TRACE(::testing::Message() << "sequence " << n);
    EXPECT_EQ(bits(batch.outputs[n].F), bits(before.outputs[n].F));
    EXPECT_EQ(bits(batch.outputs[n].G), bits(before.outputs[n].G));
    EXPECT_EQ(bits(batch.outputs[n].Tau), bits(before.outputs[n].Tau));
    EXPECT_EQ(bits(batch.sequences[n].log_likelihood), before.log_likelihoods[n]);
    EXPECT_EQ(batch.sequences[n].first_zero_step, before.first_zero_steps[n]);
  }
}

const char* name(fast::Target target) {
  switch (target) {
#if ORVANEL_X86_64
    case fast::Target::Avx2: return "avx2";
    case fast::Target::Avx512: return "avx512";
#elif ORVANEL_SVE
    case fast::Target::Sve256: return "sve256";
    case fast::Target::Sve512: return "sve512";
#endif
    case fast::Target::Baseline: break;
  }
  return "baseline";
}

std::vector<int> ragged_lengths(Random& random, int count) {
  // One more than 3 * count, so the pool is never empty and size() - 1 below cannot wrap, even for
  // a count of 0.
  std::vector<int> pool(3 * count + 1);
  for (std::size_t x = 0; x < pool.size(); ++x) pool[x] = static_cast<int>(x) + 1;
  // Shuffles from the end, swapping each entry with one at or before it; for a count of 2, the
  // first two of the shuffled 1 to 7 are kept.
  for (std::size_t x = pool.size() - 1; x > 0; --x) std::swap(pool[x], pool[random.below(static_cast<int>(x) + 1)]);
  pool.resize(count);
  return pool;
}

}  // namespace orvanel::testing
