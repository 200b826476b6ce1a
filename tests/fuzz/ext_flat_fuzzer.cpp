// The by-address entry points of orvanel_ext_flat.h (R's .C) on the calls of the
// decoder (ext_call.hpp) whose lengths fit their ints, laid end to end as the header
// says: each must return the status, the fault and the results of the function it
// wraps, bit for bit. Beside them the two trivial entry points: the version, and a
// message for any status code.
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "ext_call.hpp"
#include "from_smoothing.hpp"
#include "orvanel_ext_flat.h"

namespace {

using namespace orvanel::fuzz;

bool fits_int(std::int64_t x) { return x >= INT_MIN && x <= INT_MAX; }

// The calls whose every length is an int and whose arrays, laid end to end, are honest.
bool flat(const Problem& p) {
  if (!fits_int(p.variant) || !fits_int(p.K) || p.K > 257 || !fits_int(p.M) || !fits_int(p.count) || p.count > 8 ||
      !fits_int(p.samples) || p.samples > 4 || !fits_int(p.threads))
    return false;
  for (const Sequence& s : p.sequences)
    if (!fits_int(s.T) || s.T > 1000) return false;
  return true;
}

// Every sequence's `part` end to end, T_n*width elements each.
template <class T, class Part>
std::vector<T> end_to_end(const Problem& p, const Part& part) {
  std::vector<T> out;
  for (std::size_t n = 0; n < p.sequences.size(); ++n) {
    const std::vector<T> x = part(n);
    out.insert(out.end(), x.begin(), x.end());
  }
  return out;
}

// An array of no element as R may pass it: null.
template <class T>
const T* data_or_null(const std::vector<T>& x) {
  return x.empty() ? nullptr : x.data();
}
template <class T>
T* data_or_null(std::vector<T>& x) {
  return x.empty() ? nullptr : x.data();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader in(data, size);
  require(orvanel_version() == ORVANEL_EXT_VERSION_NUMBER, "orvanel_version is not the header's");
  const char* message = orvanel_status_message(static_cast<std::int32_t>(in.word()));
  require(message != nullptr && std::strlen(message) > 0, "a status code without a message");

  static const Entry entries[] = {Entry::Smooth, Entry::Viterbi, Entry::Counts, Entry::Samples};
  Problem p = decode(in.pick(entries), in);
  if (!flat(p)) return 0;
  // What the flat arguments can say: options always, no cancel flag, logs or not.
  p.options = true, p.cancel = -1, p.flags &= ORVANEL_LOG_LIKELIHOODS;
  const bool smooth = in.byte() % 4 != 0;
  for (Sequence& s : p.sequences) s.smooth = smooth;
  p = with_smoothed_rows(p);
  // The seed as R gives it: a double, valid when a whole number in [0, 2^64).
  static const double seeds[] = {0.0, -0.0, 1.0, 0x1p53, 0x1p63, 0x1p64 - 2048, 0x1p64, -1.0, 0.5, NAN, INFINITY};
  const std::uint8_t b = in.byte();
  const double seed = b < 128 ? static_cast<double>(p.seed >> 11) : seeds[b % (sizeof seeds / sizeof *seeds)];
  const bool whole = seed >= 0 && seed < 0x1p64 && std::floor(seed) == seed;
  const bool argument = p.entry != Entry::Samples || whole;
  if (whole) p.seed = static_cast<std::uint64_t>(seed);

  const int variant = p.variant, K = static_cast<int>(p.K), M = static_cast<int>(p.M);
  const int count = static_cast<int>(p.count), threads = static_cast<int>(p.threads);
  const int logs = (p.flags & ORVANEL_LOG_LIKELIHOODS) != 0, samples = static_cast<int>(p.samples);
  std::vector<int> steps;
  for (const Sequence& s : p.sequences) steps.push_back(static_cast<int>(s.T));
  // The classes and restarts in T_n slots each (the restart of a last step is never read).
  const std::vector<int> classes = end_to_end<int>(p, [&](std::size_t n) { return p.sequences[n].a; });
  const std::vector<int> restarts = end_to_end<int>(p, [&](std::size_t n) {
    std::vector<int> r = p.sequences[n].r;
    if (p.sequences[n].T > 0) r.push_back(0);
    return r;
  });
  const std::vector<double> E = end_to_end<double>(p, [&](std::size_t n) { return p.sequences[n].E; });
  const std::size_t cells = E.size(), total_steps = classes.size();
  const int* a = in.byte() % 8 == 0 && !p.annotated() ? nullptr : data_or_null(classes);
  const int* r = in.byte() % 8 == 0 && p.variant != ORVANEL_RESTARTING ? nullptr : data_or_null(restarts);
  const int smoothing = smooth ? 1 : 0;
  int status[3] = {7, 7, 7};

  Call wrapped(p);
  describe_on_finding(wrapped);
  std::int32_t code = ORVANEL_OK;
  if (argument) code = wrapped.run();
  const auto same = [&] {
    const orvanel_error e = argument ? *wrapped.error() : orvanel_error{-1, -1};
    if (status[0] != (argument ? code : ORVANEL_ERR_ARGUMENT) || status[1] != e.sequence || status[2] != e.step)
      std::fprintf(stderr, "flat status {%d, %d, %d}, wrapped %d {%lld, %lld}\n", status[0], status[1], status[2], code,
                   static_cast<long long>(e.sequence), static_cast<long long>(e.step));
    require(status[0] == (argument ? code : ORVANEL_ERR_ARGUMENT) && status[1] == e.sequence && status[2] == e.step,
            "a flat entry point's status differs from the function it wraps");
  };
  const bool ok = argument && code == ORVANEL_OK;
  const std::size_t N = p.sequences.size();
  switch (p.entry) {
    case Entry::Smooth: {
      std::vector<double> F(cells, kFill), G(cells, kFill), Tau(cells, kFill), ll(N, 0.5);
      std::vector<int> zero(N, 12345);
      orvanel_R_smooth_many(&variant, &K, &M, data_or_null(p.init), data_or_null(p.A), &count, steps.data(),
                            data_or_null(E), a, r, &smoothing, &threads, &logs, data_or_null(F), data_or_null(G),
                            data_or_null(Tau), data_or_null(ll), data_or_null(zero), status);
      same();
      if (!ok) break;
      require(same_results(F, end_to_end<double>(p, [&](std::size_t n) { return wrapped.filtered(n); })) &&
                  same_results(G, end_to_end<double>(p, [&](std::size_t n) { return wrapped.predicted(n); })) &&
                  same_results(Tau, end_to_end<double>(p, [&](std::size_t n) { return wrapped.smoothed(n); })),
              "orvanel_R_smooth_many's rows differ from orvanel_smooth_many's");
      for (std::size_t n = 0; n < N; ++n)
        require(same_result(ll[n], wrapped.log_likelihood(n)) && zero[n] == wrapped.first_zero_step(n),
                "orvanel_R_smooth_many's results differ from orvanel_smooth_many's");
      break;
    }
    case Entry::Viterbi: {
      std::vector<int> paths(total_steps, kStateFill), zero(N, 12345);
      std::vector<double> weight(N, 0.5);
      orvanel_R_viterbi(&variant, &K, &M, data_or_null(p.init), data_or_null(p.A), &count, steps.data(),
                        data_or_null(E), a, r, &threads, &logs, data_or_null(paths), data_or_null(weight),
                        data_or_null(zero), status);
      same();
      if (!ok) break;
      require(same_bits(paths, end_to_end<std::int32_t>(p, [&](std::size_t n) { return wrapped.states(n); })),
              "orvanel_R_viterbi's paths differ from orvanel_viterbi's");
      for (std::size_t n = 0; n < N; ++n)
        require(same_result(weight[n], wrapped.log_weight(n)) && zero[n] == wrapped.path_zero_step(n),
                "orvanel_R_viterbi's results differ from orvanel_viterbi's");
      break;
    }
    case Entry::Counts: {
      const std::vector<double> F = end_to_end<double>(p, [&](std::size_t n) { return p.sequences[n].F; });
      const std::vector<double> G = end_to_end<double>(p, [&](std::size_t n) { return p.sequences[n].G; });
      const std::vector<double> Tau = end_to_end<double>(p, [&](std::size_t n) { return p.sequences[n].Tau; });
      std::vector<double> ll;
      for (const Sequence& s : p.sequences) ll.push_back(s.log_likelihood);
      // The model's layouts; a K*M the call refuses gets arrays of one class.
      const std::size_t k = K > 0 ? K : 0;
      const std::size_t m = p.annotated() && M > 0 && k * k * M <= p.A.size() ? M : 1;
      std::vector<double> transitions(k * k * m, kFill), initial(k * m, kFill), occupancy(k, kFill);
      double total = 0.5;
      orvanel_R_expected_counts(&variant, &K, &M, data_or_null(p.init), data_or_null(p.A), &count, steps.data(), a, r,
                                data_or_null(F), data_or_null(G), data_or_null(Tau), data_or_null(ll), &threads,
                                data_or_null(transitions), data_or_null(initial), data_or_null(occupancy), &total,
                                status);
      same();
      if (!ok) break;
      require(same_results(transitions, wrapped.counts_array(0)) && same_results(initial, wrapped.counts_array(1)) &&
                  same_results(occupancy, wrapped.counts_array(2)) &&
                  same_result(total, wrapped.counts().log_likelihood),
              "orvanel_R_expected_counts's counts differ from orvanel_expected_counts's");
      break;
    }
    case Entry::Samples: {
      const std::vector<double> F = end_to_end<double>(p, [&](std::size_t n) { return p.sequences[n].F; });
      std::vector<int> paths(total_steps * (samples > 0 ? samples : 0), kStateFill);
      orvanel_R_sample_paths(&variant, &K, &M, data_or_null(p.init), data_or_null(p.A), &count, steps.data(), a, r,
                             data_or_null(F), &samples, &seed, &threads, data_or_null(paths), status);
      same();
      if (!ok) break;
      require(same_bits(paths, end_to_end<std::int32_t>(p, [&](std::size_t n) { return wrapped.states(n); })),
              "orvanel_R_sample_paths's paths differ from orvanel_sample_paths's");
      break;
    }
  }
  return 0;
}
