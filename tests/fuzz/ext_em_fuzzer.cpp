// orvanel_em_statistics and orvanel_em_maximise on hostile calls: any family, dimensions,
// parameters (valid or not), observations (NaN, infinities, values outside the support),
// known states, weights, lengths across spans of steps, thread counts, and the output
// arrays on blocks of their own or over an input. A refused call writes nothing; an
// accepted one gives each sequence the posteriors and log-likelihood of
// orvanel_smooth_many on orvanel_log_densities' rows (the known states' others at
// -infinity), and the same statistics bits as the exact words of its sequences reversed
// and split over two calls on one thread, added. The M-step then runs on
// the statistics with any flags, inside its arrays.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <vector>

#include "orvanel_ext.h"
#include "reader.hpp"

using namespace orvanel::fuzz;

namespace {

constexpr double kFill = 0.375;

struct Sequence {
  std::vector<double> observations, smoothed;
  std::vector<std::int32_t> classes, restarts, known;
  bool has_known = false, has_smoothed = true;
};

struct Problem {
  orvanel_model model{};
  std::vector<double> init, A;
  orvanel_emission emission{};
  std::vector<double> parameters, floor;
  std::vector<Sequence> sequences;
  std::vector<double> weights;
  bool has_weights = false;
  orvanel_options options{};
  std::int64_t statistic_count = 0;
};

double observation(Reader& in, std::int32_t family) {
  const std::uint8_t b = in.byte();
  if (b < 8) return std::nan("");
  if (b < 10) return b == 8 ? std::numeric_limits<double>::infinity() : -std::numeric_limits<double>::infinity();
  if (family == ORVANEL_CATEGORICAL || family == ORVANEL_POISSON) return (b % 7) - 1.0;
  if (family == ORVANEL_BERNOULLI) return b % 5 == 0 ? 0.5 : b % 2;
  return (b - 128) / 16.0;
}

Problem decode(Reader& in) {
  Problem p;
  static const std::int32_t variants[] = {ORVANEL_HOMOGENEOUS, ORVANEL_ANNOTATED, ORVANEL_RESTARTING};
  const std::int64_t K = in.small(0, 5), M = in.small(1, 3);
  p.model = {in.pick(variants), K, M, nullptr, nullptr, {}};
  const std::int64_t Mv = p.model.variant == ORVANEL_HOMOGENEOUS ? 1 : M;
  p.init.resize(K * Mv);
  p.A.resize(K * K * Mv);
  for (double& x : p.init) x = in.weight();
  for (double& x : p.A) x = in.weight();
  static const std::int32_t families[] = {ORVANEL_CATEGORICAL,   ORVANEL_POISSON,   ORVANEL_GAUSSIAN_DIAGONAL,
                                          ORVANEL_GAUSSIAN_FULL, ORVANEL_BERNOULLI, 0};
  p.emission.family = in.pick(families);
  const bool one_dimension = p.emission.family == ORVANEL_CATEGORICAL || p.emission.family == ORVANEL_POISSON;
  p.emission.dimensions = one_dimension && in.byte() % 8 != 0 ? 1 : in.small(0, 3);
  p.emission.symbols = p.emission.family == ORVANEL_CATEGORICAL ? in.small(0, 4) : 0;
  if (in.byte() % 16 == 0) p.emission.reserved[in.byte() % 4] = 1;
  std::int64_t parameter_count = 0;
  if (orvanel_emission_sizes(&p.emission, K, &parameter_count, &p.statistic_count) != ORVANEL_OK)
    parameter_count = p.statistic_count = 0;
  // Mostly sensible parameters: probabilities rows of 1/S or 1/2, rates and variances 1,
  // covariances the identity; now and then one entry anything.
  p.parameters.assign(parameter_count, 1.0);
  const std::int64_t D = p.emission.dimensions;
  if (p.emission.family == ORVANEL_CATEGORICAL && p.emission.symbols > 0)
    std::fill(p.parameters.begin(), p.parameters.end(), 1.0 / p.emission.symbols);
  if (p.emission.family == ORVANEL_BERNOULLI) std::fill(p.parameters.begin(), p.parameters.end(), 0.5);
  if (p.emission.family == ORVANEL_GAUSSIAN_FULL && D > 0)
    for (std::int64_t x = K * D; x < parameter_count; ++x) {
      const std::int64_t cell = (x - K * D) % (D * D);
      p.parameters[x] = cell / D == cell % D ? 1.0 : 0.0;
    }
  if (parameter_count > 0 && in.byte() % 4 == 0) p.parameters[in.byte() % parameter_count] = in.weight();
  if (in.byte() % 2 == 0 && D > 0) p.floor.assign(D, in.byte() % 8 == 0 ? in.weight() : 1e-3);

  const int count = in.small(0, 4);
  for (int n = 0; n < count; ++n) {
    Sequence s;
    static const std::int64_t lengths[] = {1, 2, 3, 7, 40, 4095, 4096, 4097, 9000};
    const std::int64_t T = in.byte() % 4 == 0 ? in.pick(lengths) : in.small(1, 30);
    s.observations.resize(static_cast<std::size_t>(T * std::max<std::int64_t>(D, 0)));
    const bool tidy = in.byte() % 2 == 0;  // one value throughout but a few
    const double usual = observation(in, p.emission.family);
    for (double& x : s.observations) x = tidy && in.byte() % 64 != 0 ? usual : observation(in, p.emission.family);
    s.classes.assign(T, 1);
    s.restarts.assign(T, 0);
    for (std::int64_t t = 0; t < T && t < 64; ++t) {
      s.classes[t] = in.byte() % 32 == 0 ? in.small(-1, 4) : in.small(1, static_cast<int>(M));
      s.restarts[t] = in.byte() % 4 == 0;
    }
    s.has_known = in.byte() % 2 == 0;
    s.known.assign(T, -1);
    if (s.has_known)
      for (std::int64_t t = 0; t < T && t < 64; ++t)
        if (in.byte() % 3 == 0) s.known[t] = in.byte() % 32 == 0 ? in.small(-3, 6) : in.small(0, 5) % (K > 0 ? K : 1);
    s.has_smoothed = in.byte() % 4 != 0;
    s.smoothed.assign(static_cast<std::size_t>(T * K), kFill);
    p.sequences.push_back(std::move(s));
  }
  p.has_weights = in.byte() % 2 == 0;
  for (int n = 0; n < count; ++n) p.weights.push_back(in.byte() % 3 == 0 ? in.weight() : 1.0);
  p.options.threads = in.small(0, 8);
  if (in.byte() % 16 == 0) p.options.flags = 1;
  return p;
}

// A call's arrays, outputs filled, each output where the layout puts it.
struct Call {
  Problem p;
  std::vector<orvanel_observed> observed;
  std::vector<double> values;
  std::vector<std::int64_t> exact;
  orvanel_statistics statistics{};
  orvanel_location where{7, 7};
  std::size_t layout = 0;

  Call(const Problem& problem, Reader* in) : p(problem) {
    p.model.initial = p.init.data();
    p.model.transition = p.A.data();
    p.emission.parameters = p.parameters.data();
    p.emission.variance_floor = p.floor.empty() ? nullptr : p.floor.data();
    const std::int64_t K = p.model.states, M = p.model.variant == ORVANEL_HOMOGENEOUS ? 1 : p.model.classes;
    const std::size_t size = static_cast<std::size_t>(K * K * M + K * M + K + p.statistic_count);
    values.assign(size, kFill);
    exact.assign((size + 1) * ORVANEL_EXACT_WORDS, 3);
    statistics.transitions = values.data();
    statistics.initial = values.data() + K * K * M;
    statistics.occupancy = values.data() + K * K * M + K * M;
    statistics.emission = values.data() + K * K * M + K * M + K;
    statistics.exact = exact.data();
    statistics.log_likelihood = kFill;
    for (Sequence& s : p.sequences) {
      orvanel_observed o{};
      o.steps = static_cast<std::int64_t>(s.classes.size());
      o.observations = s.observations.data();
      o.classes = s.classes.data();
      o.restarts = s.restarts.data();
      o.known = s.has_known ? s.known.data() : nullptr;
      o.smoothed = s.has_smoothed ? s.smoothed.data() : nullptr;
      o.log_likelihood = kFill;
      observed.push_back(o);
    }
    // Now and then an output over an input: the call must refuse it.
    layout = in != nullptr ? in->byte() % 8 : 0;
    if (layout == 1 && !observed.empty() && !p.sequences.back().observations.empty() && K > 0)
      observed[0].smoothed = const_cast<double*>(p.sequences.back().observations.data()), shared = true;
    if (layout == 2 && !p.A.empty()) statistics.occupancy = p.A.data(), shared = true;
    if (layout == 3 && !observed.empty() && observed[0].smoothed != nullptr && K > 0 && p.statistic_count > 0)
      statistics.emission = p.sequences[0].smoothed.data(), shared = true;
    if (layout == 4 && !observed.empty())
      statistics.exact = reinterpret_cast<std::int64_t*>(observed.data()), shared = true;
    if (!shared) layout = 0;
  }
  bool shared = false;  // an output laid over an input

  std::int32_t run() {
    return orvanel_em_statistics(&p.model, &p.emission, observed.data(), static_cast<std::int64_t>(observed.size()),
                                 p.has_weights ? p.weights.data() : nullptr, &p.options, &statistics, &where);
  }
};

bool all_fill(const std::vector<double>& x) {
  return std::all_of(x.begin(), x.end(), [](double v) { return same_result(v, kFill); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader in(data, size);
  const Problem problem = decode(in);
  Call call(problem, &in);
  static const Call* described = nullptr;
  described = &call;
  describe_input = [] {
    const Call& c = *described;
    std::fprintf(stderr, "variant %d K %lld M %lld family %d D %lld S %lld sequences %zu layout %zu threads %lld\n",
                 c.p.model.variant, static_cast<long long>(c.p.model.states), static_cast<long long>(c.p.model.classes),
                 c.p.emission.family, static_cast<long long>(c.p.emission.dimensions),
                 static_cast<long long>(c.p.emission.symbols), c.observed.size(), c.layout,
                 static_cast<long long>(c.p.options.threads));
    for (const orvanel_observed& o : c.observed)
      std::fprintf(stderr, "  T %lld known %d smoothed %d\n", static_cast<long long>(o.steps), o.known != nullptr,
                   o.smoothed != nullptr);
  };
  const std::vector<std::int64_t> words_before = call.exact;
  const std::int32_t status = call.run();
  if (call.shared && status == ORVANEL_OK) finding("an output over an input was not refused");
  if (status != ORVANEL_OK) {
    if (status == ORVANEL_ERR_NO_MEMORY || status == ORVANEL_ERR_CANCELLED) finding("an unexpected status");
    if (call.layout != 3)
      for (const Sequence& s : call.p.sequences) require(all_fill(s.smoothed), "a refused call wrote Tau");
    if (call.layout != 2) require(all_fill(call.values), "a refused call wrote statistics");
    if (call.layout != 4) require(call.exact == words_before, "a refused call wrote exact words");
    return 0;
  }
  const std::int64_t K = call.p.model.states;
  const std::size_t N = call.observed.size();

  // Each sequence against orvanel_smooth_many on its log-densities.
  for (std::size_t n = 0; n < N; ++n) {
    const Sequence& s = call.p.sequences[n];
    const std::int64_t T = call.observed[n].steps;
    std::vector<double> logs(static_cast<std::size_t>(T * K)), F(logs.size()), G(logs.size()), Tau(logs.size());
    orvanel_options plain{1, nullptr, 0, {}};
    require(orvanel_log_densities(&call.p.emission, K, s.observations.data(), T, logs.data(), &plain, nullptr) ==
                ORVANEL_OK,
            "orvanel_log_densities refuses what the E-step took");
    if (s.has_known)
      for (std::int64_t t = 0; t < T; ++t)
        for (std::int64_t k = 0; k < K; ++k)
          if (s.known[t] >= 0 && k != s.known[t]) logs[t * K + k] = -std::numeric_limits<double>::infinity();
    orvanel_sequence one{T,  logs.data(), s.classes.data(), s.restarts.data(), F.data(), G.data(), Tau.data(), 0.0,
                         -1, {}};
    plain.flags = ORVANEL_LOG_LIKELIHOODS | ORVANEL_ROW_MAJOR_LIKELIHOODS;
    require(orvanel_smooth_many(&call.p.model, &one, 1, &plain, nullptr) == ORVANEL_OK, "smooth_many refused");
    require(same_result(one.log_likelihood, call.observed[n].log_likelihood), "a log-likelihood differs");
    require(one.first_zero_step == call.observed[n].first_zero_step, "a first zero step differs");
    if (s.has_smoothed) require(same_results(Tau, s.smoothed), "posteriors differ from orvanel_smooth_many's");
  }

  // One thread, the sequences reversed and split over two calls, the words added.
  Problem reversed = problem;
  std::reverse(reversed.sequences.begin(), reversed.sequences.end());
  std::reverse(reversed.weights.begin(), reversed.weights.end());
  reversed.options.threads = 1;
  Problem first = reversed, second = reversed;
  first.sequences.resize(N / 2);
  first.weights.resize(N / 2);
  second.sequences.erase(second.sequences.begin(), second.sequences.begin() + N / 2);
  second.weights.erase(second.weights.begin(), second.weights.begin() + N / 2);
  Call a(first, nullptr), b(second, nullptr);
  std::fill(a.exact.begin(), a.exact.end(), 0);
  require(a.run() == ORVANEL_OK, "the first half refused");
  b.exact = a.exact;
  b.statistics.exact = b.exact.data();
  require(b.run() == ORVANEL_OK, "the second half refused");
  std::vector<double> rounded(call.values.size() + 1), expected(call.values.size() + 1);
  require(orvanel_exact_round(b.exact.data(), static_cast<std::int64_t>(rounded.size()), rounded.data()) == ORVANEL_OK,
          "rounding refused");
  std::copy(call.values.begin(), call.values.end(), expected.begin());
  expected.back() = call.statistics.log_likelihood;
  require(same_results(rounded, expected), "the statistics depend on the threads, order or grouping");

  // The M-step on them, any flags.
  const std::int64_t M = call.p.model.variant == ORVANEL_HOMOGENEOUS ? 1 : call.p.model.classes;
  std::vector<double> init(call.p.init.size(), kFill), A(call.p.A.size(), kFill), parameters(call.p.parameters.size());
  std::vector<std::int32_t> kept(static_cast<std::size_t>(M + K * M + K));
  orvanel_report report{kept.data(), kept.data() + M, kept.data() + M + K * M, 0, {}};
  const std::int32_t m_step =
      orvanel_em_maximise(&call.p.model, &call.p.emission, &call.statistics, in.byte() % 8, init.data(), A.data(),
                          parameters.data(), in.byte() % 2 == 0 ? &report : nullptr);
  require(m_step == ORVANEL_OK || m_step == ORVANEL_ERR_EMPTY_STATE || m_step == ORVANEL_ERR_ARGUMENT,
          "an unexpected status from the M-step");
  return 0;
}
