// A call of one sequence runs the first library's fast drivers, whose vector lanes run
// across the states: a lone sequence would fill one lane of the batch engine and leave
// the others idle. Its log-likelihood needs the forward normalisers c_t = sum over k of
// (P_t(k)*E[t][k]), which the drivers keep to themselves. Smoothed, it takes them from
// the predicted weights, since G[t][k] is the P_t(k) of the forward pass bit for bit (the
// same products summed in the same order); filtered only, it sums each P_t(k) again from
// F, in the same order. The drivers read ordinary column-major likelihoods: row-major
// ones and logs are copied into that layout first, each row of logs exponentiated as the
// lanes exponentiate theirs, its shift kept for the log-likelihood's term.
#include <climits>
#include <cstdlib>
#include <cstring>

#include "ext/alone.hpp"
#include "ext/check.hpp"
#include "ext/heap.hpp"
#include "ext/kernels.hpp"
#include "ext/log_rows.hpp"
#include "ext/logarithm.hpp"
#include "ext/tuning.hpp"
#include "ext/weights.hpp"
#include "fast/drivers.hpp"
#include "fast/vector.hpp"

namespace orvanel::ext {
namespace {

// The predicted weights of step t >= 1 of a filtered sequence into p, each P_t(k) summed
// from +0.0 in ascending i: kPredictedRun later states at a time, their sums held in
// registers across the earlier states. `rows` holds the transition blocks transposed,
// w(i, k) under class c at rows[(c*K + i)*K + k].

// The last n < N states of a chain through runs of N, N-1, ... states.
template <int N>
void predicted_run(const double* rows, const double* f, std::size_t T, int K, int k0, double* p, int n = N) {
  if constexpr (N > 1)
    if (n < N) return predicted_run<N - 1>(rows, f, T, K, k0, p, n);
  double sum[N] = {};
  for (int i = 0; i < K; ++i) {
    const double* w = rows + static_cast<std::size_t>(i) * K + k0;
    const double x = f[i * T];
    for (int j = 0; j < N; ++j) sum[j] += w[j] * x;
  }
  for (int j = 0; j < N; ++j) p[k0 + j] = sum[j];
}

void predicted_weights(const Model& m, const orvanel_sequence& s, const double* rows, std::int64_t t, double* p) {
  const int K = m.K;
  const std::size_t T = static_cast<std::size_t>(s.steps);
  const Transition w = SequenceWeights(m, s).at(t - 1);
  const double* f = s.filtered + (t - 1);
  if (w.restart) {  // every P_t(k) is the same sum
    double sum = 0.0;
    for (int i = 0; i < K; ++i) sum += w.column[i] * f[i * T];
    for (int k = 0; k < K; ++k) p[k] = sum;
    return;
  }
  const double* block = rows + w.klass * K * K;
  int k0 = 0;
  for (; k0 + kPredictedRun <= K; k0 += kPredictedRun) predicted_run<kPredictedRun>(block, f, T, K, k0, p);
  if (k0 < K) predicted_run<kPredictedRun - 1>(block, f, T, K, k0, p, K - k0);
}

// The log-likelihood and the first zero step of a sequence that the drivers filtered
// (and smoothed), from its normalisers: E the likelihoods in the host's column-major
// layout, `shifts` those of their logs' rows (null: ordinary likelihoods), G the
// predicted weights (a smoothed sequence only), `rows` and `p` predicted_weights' blocks
// and row (a filtered sequence only). Each step's term is log(c_t) + shift_t, added in
// ascending t, as the lanes add theirs. False when the cancel flag stopped it.
bool write_log_likelihood(const Model& m, orvanel_sequence& s, const double* E, const double* shifts,
                          const double* G, const double* rows, double* p, const volatile int* cancel) {
  const int T = static_cast<int>(s.steps), K = m.K;
  const bool smoothing = s.smoothed != nullptr, logs = shifts != nullptr;
  const auto at = [T](int t, int k) { return static_cast<std::size_t>(t) + static_cast<std::size_t>(k) * T; };
  const double* init = SequenceWeights(m, s).initial();
  double log_likelihood = 0.0;
  std::int64_t first_zero = -1;
  // The normalisers of kNormaliserTile steps at a time. Smoothed, state by state over
  // the tile: each sum still runs in ascending k, but G and E are read along their
  // columns rather than a cache line per state and step. Their logarithms four at a
  // time, in two vectors of this unit's width, off the chain of the sum.
  using Two = fast::VectorOf<2>::type;
  constexpr int kTile = kNormaliserTile;
  double c[kTile], shift[kTile] = {};
  for (int t0 = 0; t0 < T; t0 += kTile) {
    if (t0 % kMostStepsBetweenReads == 0 && cancelled(cancel)) return false;
    const int n = T - t0 < kTile ? T - t0 : kTile;
    const int from = t0 == 0 ? 1 : 0;  // step 0 weighs by the initial column
    if (t0 == 0) {
      double sum = 0.0;
      for (int k = 0; k < K; ++k) sum += init[k] * E[at(0, k)];
      c[0] = sum;
    }
    if (smoothing) {
      for (int r = from; r < n; ++r) c[r] = 0.0;
      for (int k = 0; k < K; ++k) {
        const double* g = G + at(t0, k);
        const double* e = E + at(t0, k);
        for (int r = from; r < n; ++r) c[r] += g[r] * e[r];
      }
    } else {
      for (int r = from; r < n; ++r) {
        predicted_weights(m, s, rows, t0 + r, p);
        double sum = 0.0;
        for (int k = 0; k < K; ++k) sum += p[k] * E[at(t0 + r, k)];
        c[r] = sum;
      }
    }
    for (int r = 0; r < n; ++r)
      if (c[r] == 0.0 && first_zero < 0) first_zero = t0 + r;
    for (int r = n; r % 4 != 0; ++r) c[r] = 1.0;
    if (logs)
      for (int r = 0; r < n; ++r) shift[r] = shifts[t0 + r];
    for (int r = 0; r < n; r += 4) {
      const Two low = log_term(Two{c[r], c[r + 1]}, logs, Two{shift[r], shift[r + 1]}),
                high = log_term(Two{c[r + 2], c[r + 3]}, logs, Two{shift[r + 2], shift[r + 3]});
      const double terms[4] = {low[0], low[1], high[0], high[1]};
      for (int q = 0; q < 4 && r + q < n; ++q) log_likelihood += terms[q];
    }
  }
  s.log_likelihood = log_likelihood;
  s.first_zero_step = first_zero;
  return true;
}

// The drivers' passes over likelihoods E in their column-major layout, then the
// log-likelihood (write_log_likelihood's arguments).
Alone drive(const Model& m, orvanel_sequence& s, const double* E, const double* shifts, double* G, const double* rows,
            double* p, const volatile int* cancel) {
  const model::Shape shape{static_cast<int>(s.steps), m.K, m.M};
  const int* a = m.variant != ORVANEL_HOMOGENEOUS ? s.classes : nullptr;
  const int* r = m.variant == ORVANEL_RESTARTING ? s.restarts : nullptr;
  fast::Outcome outcome = fast::try_forward({shape, E, m.init, m.A, a, r, s.filtered, cancel});
  if (outcome == fast::Outcome::Done && s.smoothed != nullptr)
    outcome = fast::try_backward({shape, m.init, s.filtered, m.A, a, r, s.smoothed, G, cancel});
  if (outcome == fast::Outcome::Done && !write_log_likelihood(m, s, E, shifts, G, rows, p, cancel))
    outcome = fast::Outcome::Cancelled;
  switch (outcome) {
    case fast::Outcome::Done: return Alone::Done;
    case fast::Outcome::Cancelled: return Alone::Cancelled;
    case fast::Outcome::Shared:
    case fast::Outcome::NoMemory: break;
  }
  return Alone::Declined;
}

}  // namespace

bool runs_alone(const orvanel_model& model, const orvanel_sequence* sequences, std::int64_t count,
                const orvanel_options* options) {
  const std::uint32_t copied = ORVANEL_LOG_LIKELIHOODS | ORVANEL_ROW_MAJOR_LIKELIHOODS;
  return count == 1 && (options == nullptr || (options->flags & copied) == 0) && model.states > 0 &&
         sequences[0].steps <= INT_MAX;
}

Alone run_alone(const Model& m, orvanel_sequence& s, const volatile int* cancel) {
  if (cancelled(cancel)) return Alone::Cancelled;
  const bool smoothing = s.smoothed != nullptr;
  const bool copied = m.rows || m.logs, own_G = smoothing && s.predicted == nullptr;
  const int T = static_cast<int>(s.steps), K = m.K;
  const std::size_t cells = static_cast<std::size_t>(T) * K;
  const std::size_t blocks = smoothing ? 0 : static_cast<std::size_t>(K) * K * m.M;
  // One heap block: a column-major copy of row-major likelihoods or of logs for the
  // drivers and the shifts of the logs' rows; for a sequence smoothed without G (the
  // drivers' backward pass writes one), a G of its own; and for a filtered sequence the
  // transposed blocks and one row of predicted weights.
  const std::size_t doubles =
      (copied ? cells : 0) + (m.logs ? T : 0) + (own_G ? cells : 0) + (smoothing ? 0 : blocks + K);
  double* heap = doubles > 0 ? static_cast<double*>(allocate(Bytes(doubles).times(sizeof(double)))) : nullptr;
  if (doubles > 0 && heap == nullptr) return Alone::Declined;
  advise_huge_pages(heap, doubles * sizeof(double));
  const auto at = [T](int t, int k) { return static_cast<std::size_t>(t) + static_cast<std::size_t>(k) * T; };
  const double* E = copied ? heap : s.likelihoods;
  double* shifts = m.logs ? heap + cells : nullptr;
  double* G = own_G ? heap + (copied ? cells : 0) + (m.logs ? T : 0) : s.predicted;
  double* rows = heap + (copied ? cells : 0) + (m.logs ? T : 0) + (own_G ? cells : 0);
  double* p = rows + blocks;
  // The copy, before the backward pass writes Tau: the caller's likelihoods may lie
  // where Tau goes. Logs a tile of steps at a time, exponentiated while in cache.
  const ExponentiateSteps exponentiate = kernel_tables(fast::tuning().target).lanes.exponentiate_steps;
  for (int t0 = 0; copied && t0 < T; t0 += kMostStepsBetweenReads) {
    if (cancelled(cancel)) {
      std::free(heap);
      return Alone::Cancelled;
    }
    const int t1 = T - t0 < kMostStepsBetweenReads ? T : t0 + static_cast<int>(kMostStepsBetweenReads);
    if (m.rows)
      for (int t = t0; t < t1; ++t)
        for (int k = 0; k < K; ++k) heap[at(t, k)] = s.likelihoods[static_cast<std::size_t>(t) * K + k];
    else
      for (int k = 0; k < K; ++k)
        std::memcpy(heap + at(t0, k), s.likelihoods + at(t0, k), static_cast<std::size_t>(t1 - t0) * sizeof(double));
    if (m.logs) exponentiate(heap, K, static_cast<std::size_t>(T), t0, t1, shifts);
  }
  if (!smoothing) transpose_blocks(m, static_cast<std::size_t>(K), rows);
  const Alone alone = drive(m, s, E, shifts, G, rows, p, cancel);
  std::free(heap);
  return alone;
}

Alone run_prepared(const Model& m, orvanel_sequence& s, const double* shifts, const volatile int* cancel) {
  if (cancelled(cancel)) return Alone::Cancelled;
  return drive(m, s, s.likelihoods, shifts, s.predicted, nullptr, nullptr, cancel);
}

}  // namespace orvanel::ext
