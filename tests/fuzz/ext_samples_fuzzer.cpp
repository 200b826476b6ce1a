// orvanel_sample_paths on hostile calls (ext_call.hpp), from arbitrary filtered rows or
// from those orvanel_smooth_many returns. On a valid one, every drawn state has a
// positive weight, -1 runs back from a step with none, and a path depends on the seed,
// its sequence's index and its own index only: not on the threads, the samples after
// it or the sequences after its own.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "ext_call.hpp"
#include "from_smoothing.hpp"

namespace {

using namespace orvanel::fuzz;

// Sample paths [0, samples) of the first sequences of `call` are those of `other`.
void require_prefix(const Call& call, const Call& other, const char* what) {
  for (std::size_t n = 0; n < call.problem().sequences.size(); ++n) {
    const std::vector<std::int32_t> x = call.states(n), y = other.states(n);
    require(x.size() <= y.size() && std::equal(x.begin(), x.end(), y.begin()), what);
  }
}

// The weight the definition gives state i at step t of a path whose state at t+1 is j.
double weight(const Problem& p, const Sequence& s, std::int64_t t, std::int32_t i, std::int32_t j) {
  const std::size_t T = static_cast<std::size_t>(s.T), K = static_cast<std::size_t>(p.K);
  const double f = s.F[static_cast<std::size_t>(t) + i * T];
  if (t == s.T - 1) return f;
  const std::size_t c = p.annotated() ? static_cast<std::size_t>(s.a[t + 1] - 1) : 0;
  const bool restart = p.variant == ORVANEL_RESTARTING && s.r[t] != 0;
  return f * (restart ? p.init[c * K + i] : p.A[i + (c * K + j) * K]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader in(data, size);
  Call call(with_smoothed_rows(decode(Entry::Samples, in)), in.byte() % 4 == 0 ? &in : nullptr);
  if (!run_checked(call)) return 0;

  Problem seen = variant_of(call.problem());
  for (std::size_t n = 0; n < seen.sequences.size(); ++n) {
    const Sequence& s = seen.sequences[n];
    const std::vector<std::int32_t> paths = call.states(n);
    for (std::int64_t sample = 0; sample < seen.samples; ++sample) {
      const std::int32_t* x = paths.data() + sample * s.T;
      for (std::int64_t t = s.T - 1; t >= 0; --t) {
        const bool last = t == s.T - 1;
        require(x[t] >= -1 && x[t] < seen.K, "a drawn state outside -1..K-1");
        if (!last && x[t + 1] < 0)
          require(x[t] == -1, "a state drawn before a step with none");
        else if (x[t] >= 0)
          require(weight(seen, s, t, x[t], last ? 0 : x[t + 1]) > 0.0, "a state of no weight drawn");
      }
    }
  }

  Problem single = seen;
  single.threads = 1;
  Call on_one(single);
  require_run(on_one);
  require_prefix(on_one, call, "one thread's paths differ from many's");
  if (seen.samples > 0) {
    Problem fewer = seen;
    fewer.samples -= 1;
    Call with_fewer(fewer);
    require_run(with_fewer);
    require_prefix(with_fewer, call, "a path changed with the samples after it");
  }
  if (seen.count > 0) {
    Call first(first_sequences(seen, seen.count - 1));
    require_run(first);
    require_prefix(first, call, "a path changed with the sequences after its own");
  }
  return 0;
}
