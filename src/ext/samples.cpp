// The posterior samples: each sequence's paths drawn backward from its filtered weights,
// by uniforms that depend on the seed, the sequence, the sample and the step alone.
#include <atomic>
#include <cstdint>
#include <cstdlib>

#include "ext/check.hpp"
#include "ext/heap.hpp"
#include "ext/kernels.hpp"
#include "ext/pool.hpp"
#include "ext/runs.hpp"
#include "ext/tuning.hpp"
#include "ext/weights.hpp"

namespace orvanel::ext {
namespace {

// splitmix64's finaliser: a bijection of 64-bit words that mixes every bit into every bit.
std::uint64_t mix(std::uint64_t z) {
  z += 0x9e3779b97f4a7c15u;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
  return z ^ (z >> 31);
}

// The state drawn with weights q by the uniform u: the first state of positive weight
// whose cumulative sum exceeds u times the total; the last of positive weight where
// rounding leaves none; -1 when none is positive.
int draw(const double* q, int K, double u) {
  double total = 0.0;
  for (int i = 0; i < K; ++i) total += q[i];
  const double target = u * total;
  double sum = 0.0;
  int last = -1;
  for (int i = 0; i < K; ++i) {
    sum += q[i];
    if (q[i] > 0.0) {
      if (sum > target) return i;
      last = i;
    }
  }
  return last;
}

// False when the cancel flag stopped it.
bool sample_sequence(const Model& m, const orvanel_sequence& s, std::int64_t n, std::int64_t samples,
                     std::uint64_t seed, std::int32_t* paths, double* q, const volatile int* cancel) {
  const int K = m.K;
  const std::int64_t T = s.steps;
  const SequenceWeights weights(m, s);
  const std::uint64_t of_sequence = mix(mix(seed) ^ static_cast<std::uint64_t>(n));
  const std::int64_t every = steps_between_reads(K);
  for (std::int64_t sample = 0; sample < samples; ++sample) {
    const std::uint64_t of_sample = mix(of_sequence ^ static_cast<std::uint64_t>(sample));
    const auto uniform = [of_sample](std::int64_t t) {
      return static_cast<double>(mix(of_sample ^ static_cast<std::uint64_t>(t)) >> 11) * 0x1.0p-53;
    };
    std::int32_t* x = paths + sample * T;
    for (int i = 0; i < K; ++i) q[i] = s.filtered[T - 1 + static_cast<std::size_t>(i) * T];
    x[T - 1] = draw(q, K, uniform(T - 1));
    for (std::int64_t t = T - 2; t >= 0; --t) {
      if ((T - 1 - t) % every == 0 && cancelled(cancel)) return false;
      const int j = x[t + 1];
      if (j < 0) {
        x[t] = -1;
        continue;
      }
      const Transition w = weights.at(t);
      for (int i = 0; i < K; ++i)
        q[i] = s.filtered[t + static_cast<std::size_t>(i) * T] *
               (w.restart ? w.column[i] : w.block[i + static_cast<std::size_t>(j) * K]);
      x[t] = draw(q, K, uniform(t));
    }
    if (cancelled(cancel)) return false;
  }
  return true;
}

}  // namespace

std::int32_t run_samples(const orvanel_model& model, const orvanel_sequence* sequences, std::int64_t count,
                         std::int64_t samples, std::uint64_t seed, std::int32_t* const* paths,
                         const orvanel_options* options) {
  if (count == 0 || samples == 0) return ORVANEL_OK;
  const Model m = checked_model(model, options);
  const int threads = threads_for(count, options);
  double* heap = static_cast<double*>(allocate(Bytes(threads).times(m.K + 1).times(sizeof(double))));
  if (heap == nullptr) return ORVANEL_ERR_NO_MEMORY;
  const volatile int* cancel = cancel_flag(options);
  std::atomic<std::int64_t> next{0};
  std::atomic<bool> stopped{false};
  on_threads(threads, [&](int p) {
    for (;;) {
      const std::int64_t n = next.fetch_add(1, std::memory_order_relaxed);
      if (n >= count || stopped.load(std::memory_order_relaxed)) return;
      if (cancelled(cancel) ||
          !sample_sequence(m, sequences[n], n, samples, seed, paths[n], heap + p * (m.K + 1), cancel))
        return stopped.store(true, std::memory_order_relaxed);
    }
  });
  std::free(heap);
  return stopped.load() ? ORVANEL_ERR_CANCELLED : ORVANEL_OK;
}

}  // namespace orvanel::ext
