// Runs the forward and the backward driver of every variant on a fixed set of models
// and prints, per model, a hash of the bit patterns of F, G and Tau; then the second
// library's calls of many sequences, with their log-likelihoods, of likelihoods and of
// their logs, its logarithm and its exponential on samples, its rounding of exact
// sums, and one EM iteration of each emission family. The models come from a platform-independent generator, so every build of the
// libraries that computes the defined results prints the same lines: CI compares the
// Linux run with the Windows and the aarch64 ones.
#include <cmath>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <string_view>
#include <vector>

#include "ext/exponential.hpp"
#include "ext/logarithm.hpp"
#include "orvanel_ext.h"
#include "support.hpp"

namespace orvanel::testing {
namespace {

// With --any-nan every NaN hashes as one: which NaN an operation yields (the sign of 0/0,
// which payload survives where two NaNs meet) is the processor's choice, and x86-64 and
// ARM choose differently. Without it, builds for one processor compare NaNs bit for bit.
bool any_nan = false;

// FNV-1a over the little-endian bytes of each 64-bit pattern.
class Digest {
 public:
  void add(std::uint64_t word) {
    for (int byte = 0; byte < 8; ++byte, word >>= 8) state_ = (state_ ^ (word & 0xff)) * 0x100000001b3ULL;
  }
  void add(double x) { add(bits(any_nan && std::isnan(x) ? std::numeric_limits<double>::quiet_NaN() : x)); }
  void add(const std::vector<double>& values) {
    for (double x : values) add(x);
  }
  unsigned long long value() const { return state_; }

 private:
  std::uint64_t state_ = 0xcbf29ce484222325ULL;
};

void print(Variant variant, const Model& model, const char* label) {
  const Outputs out = run_drivers(variant, model, -1.5);  // entries left unwritten show as -1.5
  Digest digest;
  digest.add(out.F);
  digest.add(out.G);
  digest.add(out.Tau);
  std::printf("%-11s T=%-3d K=%-2d M=%d %-18s %016llx\n", name(variant), model.T, model.K, model.M, label,
              digest.value());
}

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Models whose arithmetic leaves the ordinary range: zero normalisers, NaN, infinities,
// negative weights, underflow, signed zeros. Each edits a random model in place.
struct Edit {
  const char* label;
  std::function<void(Model&)> apply;
};

void set_emission(Model& m, int t, int k, double value) { m.E[t + static_cast<std::size_t>(k) * m.T] = value; }

const Edit kEdits[] = {
    {"zero-step0", [](Model& m) { for (int k = 0; k < m.K; ++k) set_emission(m, 0, k, 0.0); }},
    {"zero-step3", [](Model& m) { for (int k = 0; k < m.K; ++k) set_emission(m, 3, k, 0.0); }},
    {"zero-last", [](Model& m) { for (int k = 0; k < m.K; ++k) set_emission(m, m.T - 1, k, 0.0); }},
    {"nan-emission", [](Model& m) { set_emission(m, 4, 1, kNaN); }},
    {"inf-emission", [](Model& m) { set_emission(m, 2, 0, kInf); }},
    {"inf-transition", [](Model& m) { m.A[1] = kInf; }},
    {"negative", [](Model& m) { for (std::size_t i = 0; i < m.A.size(); i += 3) m.A[i] = -m.A[i]; }},
    {"underflow", [](Model& m) { for (double& e : m.E) e *= 1e-200; }},
    {"subnormal-init", [](Model& m) { for (double& x : m.init) x *= 0x1p-1070; }},
    {"signed-zeros", [](Model& m) { for (std::size_t i = 0; i < m.E.size(); i += 5) m.E[i] = -0.0; }},
    {"ruled-out", [](Model& m) {  // backward sums of 0.5 / 5e-324 for states the filter ruled out
       for (int k = 0; k < m.K; ++k) set_emission(m, 0, k, k == 0), set_emission(m, 1, k, k == 1);
       for (std::size_t block = 0; block * m.K * m.K < m.A.size(); ++block) m.A[(block * m.K + 1) * m.K] = 5e-324;
     }},
};

std::int32_t variant_code(Variant v) {
  return v == Variant::Homogeneous ? ORVANEL_HOMOGENEOUS
         : v == Variant::Annotated ? ORVANEL_ANNOTATED
                                   : ORVANEL_RESTARTING;
}

// One orvanel_smooth_many call on sequences of ragged lengths, every third edited as
// `edit` says (or none), on 3 threads, with the weights of the first: F, G, Tau, the
// log-likelihoods and the first zero steps of all of them.
void print_many(Random& random, Variant v, int K, const Edit* edit) {
  const int M = v == Variant::Homogeneous ? 1 : 2;
  std::vector<Model> models;
  std::vector<Outputs> outputs;
  for (int n = 0; n < 37; ++n) {
    Model m = random_model(random, v, 12 + random.below(60), K, M);
    if (edit != nullptr && n % 3 == 0) edit->apply(m);
    if (n > 0) m.init = models[0].init, m.A = models[0].A;
    const std::size_t cells = static_cast<std::size_t>(m.T) * K;
    models.push_back(m);
    outputs.push_back({std::vector<double>(cells, -1.5), std::vector<double>(cells, -1.5),
                       std::vector<double>(cells, -1.5)});
  }
  std::vector<orvanel_sequence> sequences;
  for (std::size_t n = 0; n < models.size(); ++n)
    sequences.push_back({models[n].T, models[n].E.data(), models[n].a.data(), models[n].r.data(),
                         outputs[n].F.data(), outputs[n].G.data(), outputs[n].Tau.data(), 0.0, 0, {}});
  const orvanel_model model{variant_code(v), K, M, models[0].init.data(), models[0].A.data(), {}};
  const orvanel_options options{3, nullptr, 0, {}};
  const std::int32_t status =
      orvanel_smooth_many(&model, sequences.data(), static_cast<std::int64_t>(sequences.size()), &options, nullptr);
  Digest digest;
  for (std::size_t n = 0; n < models.size(); ++n) {
    digest.add(outputs[n].F);
    digest.add(outputs[n].G);
    digest.add(outputs[n].Tau);
    digest.add(sequences[n].log_likelihood);
    digest.add(static_cast<std::uint64_t>(sequences[n].first_zero_step));
  }
  std::printf("many %-11s K=%-2d M=%d %-18s status %d %016llx\n", name(v), K, M, edit != nullptr ? edit->label : "plain",
              status, digest.value());
}

// Log-likelihoods, each step's row far from the others' (so that every row's shift and
// every entry's exponential differ), with -infinity entries and a row of them: smoothed
// on 3 threads, and the most likely paths of all the sequences and of the first alone.
void print_many_logs(Random& random, Variant v, int K) {
  const int M = v == Variant::Homogeneous ? 1 : 2;
  std::vector<Model> models;
  std::vector<Outputs> outputs;
  for (int n = 0; n < 23; ++n) {
    Model m = random_model(random, v, 12 + random.below(80), K, M);
    for (int t = 0; t < m.T; ++t) {
      const double offset = random.below(4) == 0 ? -std::ldexp(1.0, random.below(1000)) : -4096 * random.uniform();
      for (int k = 0; k < K; ++k) {
        double& x = m.E[t + static_cast<std::size_t>(k) * m.T];
        x = random.below(9) == 0 ? -kInf : 40 * std::log(x) + offset;
      }
    }
    if (n % 5 == 2)
      for (int k = 0; k < K; ++k) m.E[m.T / 2 + static_cast<std::size_t>(k) * m.T] = -kInf;
    if (n > 0) m.init = models[0].init, m.A = models[0].A;
    const std::size_t cells = static_cast<std::size_t>(m.T) * K;
    models.push_back(m);
    outputs.push_back(
        {std::vector<double>(cells, -1.5), std::vector<double>(cells, -1.5), std::vector<double>(cells, -1.5)});
  }
  std::vector<orvanel_sequence> sequences;
  std::vector<std::vector<std::int32_t>> states;
  std::vector<orvanel_path> paths;
  for (std::size_t n = 0; n < models.size(); ++n) {
    sequences.push_back({models[n].T, models[n].E.data(), models[n].a.data(), models[n].r.data(),
                         outputs[n].F.data(), outputs[n].G.data(), outputs[n].Tau.data(), 0.0, 0, {}});
    states.emplace_back(models[n].T, -2);
  }
  for (auto& path : states) paths.push_back({path.data(), 0.0, 0, {}});
  const orvanel_model model{variant_code(v), K, M, models[0].init.data(), models[0].A.data(), {}};
  const orvanel_options options{3, nullptr, ORVANEL_LOG_LIKELIHOODS, {}};
  const auto count = static_cast<std::int64_t>(sequences.size());
  const std::int32_t smoothed = orvanel_smooth_many(&model, sequences.data(), count, &options, nullptr);
  const std::int32_t decoded = orvanel_viterbi(&model, sequences.data(), paths.data(), count, &options, nullptr);
  Digest digest;
  for (std::size_t n = 0; n < models.size(); ++n) {
    digest.add(outputs[n].F);
    digest.add(outputs[n].G);
    digest.add(outputs[n].Tau);
    digest.add(sequences[n].log_likelihood);
    digest.add(static_cast<std::uint64_t>(sequences[n].first_zero_step));
    for (std::int32_t x : states[n]) digest.add(static_cast<std::uint64_t>(x));
    digest.add(paths[n].log_weight);
  }
  const std::int32_t alone = orvanel_viterbi(&model, sequences.data(), paths.data(), 1, &options, nullptr);
  for (std::int32_t x : states[0]) digest.add(static_cast<std::uint64_t>(x));
  digest.add(paths[0].log_weight);
  std::printf("many logs %-11s K=%-2d M=%d status %d %d %d %016llx\n", name(v), K, M, smoothed, decoded, alone,
              digest.value());
}

// The logarithm on random bit patterns (every sign, binade, subnormals, infinities, NaN)
// and on doubles around 1.
void print_logarithm(Random& random) {
  Digest patterns, around_one;
  for (int i = 0; i < 1 << 16; ++i) {
    patterns.add(ext::natural_log(std::bit_cast<double>(random.next())));
    around_one.add(ext::natural_log(0.5 + 1.5 * random.uniform()));
  }
  std::printf("logarithm bit-patterns %016llx around-one %016llx\n", patterns.value(), around_one.value());
}

// The exponential on random bit patterns (every sign and binade, infinities, NaN), over
// its whole finite range and over the subnormal results.
void print_exponential(Random& random) {
  Digest patterns, range, subnormal;
  for (int i = 0; i < 1 << 16; ++i) {
    patterns.add(ext::exponential(std::bit_cast<double>(random.next())));
    range.add(ext::exponential(-745.2 + 1455 * random.uniform()));
    subnormal.add(ext::exponential(-745.2 + 36.8 * random.uniform()));
  }
  std::printf("exponential bit-patterns %016llx range %016llx subnormal %016llx\n", patterns.value(), range.value(),
              subnormal.value());
}

// Exact sums given as words, rounded by the library: digits of every range, the last
// one signed, words far from propagated, and counts of infinities and NaNs.
void print_exact_sums(Random& random) {
  Digest digest;
  std::vector<std::int64_t> words;
  for (int n = 0; n < 1024; ++n) {
    const int top = random.below(ORVANEL_EXACT_WORDS - 3), bottom = random.below(top + 1);
    for (int i = 0; i < ORVANEL_EXACT_WORDS; ++i) {
      const std::uint64_t x = random.next();
      const bool digit = i >= bottom && i <= top;
      words.push_back(!digit                        ? 0
                      : n % 8 == 7                  ? static_cast<std::int64_t>(x >> 2) - (std::int64_t{1} << 61)
                      : i == ORVANEL_EXACT_WORDS - 4 ? static_cast<std::int64_t>(x % 7) - 3
                                                    : static_cast<std::int64_t>(x >> 32));
    }
    if (n % 16 == 5) words[words.size() - 1 - random.below(3)] = 1;
  }
  std::vector<double> rounded(words.size() / ORVANEL_EXACT_WORDS);
  const std::int32_t status =
      orvanel_exact_round(words.data(), static_cast<std::int64_t>(rounded.size()), rounded.data());
  digest.add(rounded);
  std::printf("exact sums status %d %016llx\n", status, digest.value());
}

// One EM iteration of each family on a restarting chain of K = 3, M = 2: three sequences
// (one past a span of steps), a tenth of their observations missing, a few known states;
// the E-step's posteriors, log-likelihoods and statistics, then the M-step's parameters.
void print_em(Random& random) {
  constexpr int K = 3, M = 2;
  struct Case {
    const char* label;
    std::int32_t family;
    std::int64_t D, S;
  };
  const Case cases[] = {{"categorical", ORVANEL_CATEGORICAL, 1, 4},
                        {"poisson", ORVANEL_POISSON, 1, 0},
                        {"gaussian-diagonal", ORVANEL_GAUSSIAN_DIAGONAL, 2, 0},
                        {"gaussian-full", ORVANEL_GAUSSIAN_FULL, 3, 0},
                        {"bernoulli", ORVANEL_BERNOULLI, 4, 0}};
  for (const Case& c : cases) {
    const Model chain = random_model(random, Variant::Restarting, 1, K, M);
    orvanel_model model{ORVANEL_RESTARTING, K, M, chain.init.data(), chain.A.data(), {}};
    orvanel_emission emission{};
    emission.family = c.family;
    emission.dimensions = c.D;
    emission.symbols = c.S;
    std::int64_t parameter_count = 0, statistic_count = 0;
    orvanel_emission_sizes(&emission, K, &parameter_count, &statistic_count);
    std::vector<double> parameters(parameter_count), floor(c.D, 1e-3);
    const std::size_t KD = static_cast<std::size_t>(K * c.D);
    for (std::size_t x = 0; x < parameters.size(); ++x)
      parameters[x] = c.family == ORVANEL_CATEGORICAL ? 1.0 / c.S
                      : c.family == ORVANEL_POISSON   ? 0.5 + 2.0 * x
                      : c.family == ORVANEL_BERNOULLI ? 0.1 + 0.8 * random.uniform()
                      : x < KD                        ? 2.0 * (x / c.D) + random.uniform()  // means
                      : c.family == ORVANEL_GAUSSIAN_DIAGONAL
                          ? 0.5 + random.uniform()
                          : ((x - KD) % (c.D * c.D) % (c.D + 1) == 0 ? 1.5 : 0.25);  // covariances
    emission.parameters = parameters.data();
    if (c.family == ORVANEL_GAUSSIAN_DIAGONAL || c.family == ORVANEL_GAUSSIAN_FULL) emission.variance_floor = floor.data();
    std::vector<std::vector<double>> observations, smoothed;
    std::vector<std::vector<std::int32_t>> classes, restarts, known;
    std::vector<orvanel_observed> sequences;
    for (const int T : {1, 57, 4100}) {
      const Model steps = random_model(random, Variant::Restarting, T, K, M);
      std::vector<double> x(static_cast<std::size_t>(T) * c.D);
      for (std::size_t i = 0; i < x.size(); ++i) {
        const int k = static_cast<int>(i / c.D / 40 % K);
        x[i] = random.below(10) == 0                 ? kNaN
               : c.family == ORVANEL_CATEGORICAL     ? random.below(static_cast<int>(c.S))
               : c.family == ORVANEL_POISSON         ? random.below(3 + 2 * k)
               : c.family == ORVANEL_BERNOULLI       ? random.below(2)
                                                     : 2.0 * k + random.uniform() - 0.5;
      }
      observations.push_back(x);
      classes.emplace_back(steps.a.begin(), steps.a.end());
      restarts.emplace_back(steps.r.begin(), steps.r.end());
      known.emplace_back(T, -1);
      for (int t = 5; t < T; t += 13) known.back()[t] = random.below(K);
      smoothed.emplace_back(static_cast<std::size_t>(T) * K, -1.5);
    }
    for (std::size_t n = 0; n < observations.size(); ++n) {
      orvanel_observed o{};
      o.steps = static_cast<std::int64_t>(classes[n].size());
      o.observations = observations[n].data();
      o.classes = classes[n].data();
      o.restarts = restarts[n].data();
      o.known = known[n].data();
      o.smoothed = smoothed[n].data();
      sequences.push_back(o);
    }
    std::vector<double> values(static_cast<std::size_t>(K * K * M + K * M + K + statistic_count), -1.5);
    orvanel_statistics statistics{values.data(), values.data() + K * K * M, values.data() + K * K * M + K * M,
                                  values.data() + K * K * M + K * M + K, nullptr, 0.0, {}};
    const double weights[] = {1.0, 0.5, 2.0};
    const orvanel_options options{3, nullptr, 0, {}};
    const std::int32_t e_step =
        orvanel_em_statistics(&model, &emission, sequences.data(), 3, weights, &options, &statistics, nullptr);
    std::vector<double> init(chain.init.size(), -1.5), A(chain.A.size(), -1.5), next(parameters.size(), -1.5);
    const std::int32_t m_step =
        orvanel_em_maximise(&model, &emission, &statistics, 0, init.data(), A.data(), next.data(), nullptr);
    Digest digest;
    for (std::size_t n = 0; n < sequences.size(); ++n) {
      digest.add(smoothed[n]);
      digest.add(sequences[n].log_likelihood);
    }
    digest.add(values);
    digest.add(statistics.log_likelihood);
    digest.add(init);
    digest.add(A);
    digest.add(next);
    std::printf("em %-17s status %d %d %016llx\n", c.label, e_step, m_step, digest.value());
  }
}

void run() {
  // State counts on both sides of every vector width up to 8 doubles and their multiples.
  constexpr int kStates[] = {0, 1, 2, 3, 4, 5, 7, 8, 9, 12, 15, 16, 17, 20};
  constexpr int kSteps[] = {1, 2, 9, 300};
  Random random(2024);
  for (Variant v : kVariants)
    for (int T : kSteps)
      for (int K : kStates)
        for (bool zeros : {false, true}) print(v, random_model(random, v, T, K, 3, zeros), zeros ? "zeros" : "plain");
  for (Variant v : kVariants)
    for (int K : {3, 9, 17})
      for (const Edit& edit : kEdits) {
        Model m = random_model(random, v, 12, K, 2);
        edit.apply(m);
        print(v, m, edit.label);
      }
  for (Variant v : kVariants)
    for (int K : {1, 2, 3, 5, 8, 9, 16}) {
      print_many(random, v, K, nullptr);
      if (K == 3 || K == 9)
        for (const Edit& edit : kEdits) print_many(random, v, K, &edit);
    }
  print_logarithm(random);
  for (Variant v : kVariants)
    for (int K : {1, 3, 8, 9}) print_many_logs(random, v, K);
  print_exponential(random);
  print_exact_sums(random);
  print_em(random);
}

}  // namespace
}  // namespace orvanel::testing

int main(int argc, char** argv) {
  if (argc > 2 || (argc == 2 && std::string_view(argv[1]) != "--any-nan")) {
    std::fprintf(stderr, "usage: %s [--any-nan]\n", argv[0]);
    return 2;
  }
  orvanel::testing::any_nan = argc == 2;
  orvanel::testing::run();
  return 0;
}
