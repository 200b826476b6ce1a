// orvanel_log_densities and the emission families on hostile parameters and
// observations. A refused call writes no row, and one refused for an observation names
// the first step outside the support; an accepted one has the same rows on one thread and
// on three, and from the family cut into blocks anywhere; its statistics and M-step run
// over any posteriors, and a state without weight keeps its parameters.
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "ext/families/family.hpp"
#include "fuzz/reader.hpp"
#include "orvanel_ext.h"

namespace {

using namespace orvanel::fuzz;
using orvanel::ext::families::Family;

// An observation: the values each family's support ends at, missing codes, or any weight.
double observation(Reader& in) {
  static const double special[] = {0.0, 1.0, 2.0, -1.0, std::nan(""), -std::nan(""), 0.5, 0x1p53, 0x1p53 - 1,
                                   std::numeric_limits<double>::infinity(), 1e308, -1e308, 200.0};
  const std::uint8_t b = in.byte();
  return b < 128 ? special[b % (sizeof special / sizeof *special)] : in.weight() * (b % 2 == 0 ? 1.0 : -3.0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader in(data, size);
  orvanel_emission e{};
  e.family = in.small(0, 6);
  e.dimensions = in.small(0, 4);
  e.symbols = in.small(0, 4);
  if (in.byte() % 4 != 0) e.symbols = e.family == ORVANEL_CATEGORICAL ? e.symbols + 1 : 0;
  if (in.byte() % 4 != 0 && (e.family == ORVANEL_CATEGORICAL || e.family == ORVANEL_POISSON)) e.dimensions = 1;
  const std::int64_t K = in.small(-1, 5), T = in.small(0, 40);
  std::int64_t parameter_count = 0, statistic_count = 0;
  const bool sized = orvanel_emission_sizes(&e, K, &parameter_count, &statistic_count) == ORVANEL_OK;

  // Parameters near valid ones (probability rows that sum to 1, identity covariances)
  // or any weights.
  const bool valid_start = in.byte() % 2 == 0;
  std::vector<double> parameters(sized ? parameter_count : 4);
  for (std::size_t i = 0; i < parameters.size(); ++i) {
    const std::int64_t D = e.dimensions > 0 ? e.dimensions : 1;
    const bool diagonal_entry = e.family == ORVANEL_GAUSSIAN_FULL && i >= std::size_t(K * D) &&
                                (i - K * D) % (D * D) % (D + 1) == 0;
    const double usual = e.family == ORVANEL_CATEGORICAL ? 1.0 / double(e.symbols > 0 ? e.symbols : 1)
                         : e.family == ORVANEL_GAUSSIAN_FULL && i >= std::size_t(K * D) ? (diagonal_entry ? 1.0 : 0.0)
                                                                                        : 0.5;
    parameters[i] = valid_start && in.byte() % 8 != 0 ? usual : in.weight();
  }
  std::vector<double> floor(e.dimensions > 0 ? e.dimensions : 1);
  for (double& f : floor) f = in.byte() % 4 == 0 ? in.weight() : 0.25;
  e.parameters = parameters.data();
  e.variance_floor = in.byte() % 2 == 0 ? floor.data() : nullptr;
  std::vector<double> observations(T * (e.dimensions > 0 ? e.dimensions : 1));
  for (double& x : observations) x = observation(in);

  const std::int64_t rows = K > 0 && sized ? T * K : 0;
  std::vector<double> one(rows + 1, -7.0), three(rows + 1, -7.0);
  orvanel_options options{};
  orvanel_location where{};
  options.threads = 1;
  const std::int32_t code = orvanel_log_densities(&e, K, observations.data(), T, one.data(), &options, &where);
  options.threads = 3;
  orvanel_location where_three{};
  require(orvanel_log_densities(&e, K, observations.data(), T, three.data(), &options, &where_three) == code &&
              where.step == where_three.step,
          "one thread and three disagree on the refusal");
  if (code != ORVANEL_OK) {
    for (const double x : one) require(x == -7.0, "a refused call wrote a row");
    if (where.step >= 0) {
      std::unique_ptr<Family> family;
      require(orvanel::ext::families::prepare(e, K, &family) == ORVANEL_OK, "a step named with bad parameters");
      require(family->first_outside(observations.data(), 0, where.step) == -1 &&
                  family->first_outside(observations.data(), where.step, where.step + 1) == where.step,
              "the step named is not the first outside the support");
    }
    return 0;
  }
  require(same_bits(one, three), "one thread and three give different rows");

  std::unique_ptr<Family> family;
  require(orvanel::ext::families::prepare(e, K, &family) == ORVANEL_OK, "the call's family does not prepare");
  const std::int64_t cut = T > 0 ? in.small(0, 255) % (T + 1) : 0;
  std::vector<double> pieces(rows + 1, -7.0);
  family->log_densities(observations.data(), 0, cut, pieces.data());
  family->log_densities(observations.data(), cut, T, pieces.data() + cut * K);
  require(same_bits(pieces, one), "the rows depend on where the steps are cut");

  // Posteriors: any weights, a state of weight zero throughout now and then.
  const std::int64_t empty = in.small(0, 7);
  std::vector<double> tau(T * K);
  for (std::int64_t k = 0; k < K; ++k)
    for (std::int64_t t = 0; t < T; ++t) tau[t + k * T] = k == empty ? 0.0 : in.byte() % 8 == 0 ? in.weight() : 0.5;
  std::vector<double> sums(family->statistic_count() + 1, -7.0);
  family->statistics(observations.data(), tau.data(), T, 0, T, sums.data());
  require(sums.back() == -7.0, "the statistics wrote past their count");
  std::vector<double> next(family->parameter_count() + 1, -7.0);
  std::vector<std::int32_t> floored(K + 1, -7);
  family->maximise(sums.data(), next.data(), floored.data());
  require(next.back() == -7.0 && floored.back() == -7, "the M-step wrote past its parameters");
  for (std::int64_t k = 0; k < K; ++k) require(floored[k] == 0 || floored[k] == 1, "a floored flag not 0 or 1");
  if (empty < K && e.family != ORVANEL_CATEGORICAL && e.family != ORVANEL_POISSON) {
    // The empty state's own parameters: each block of the layout's k-th rows.
    const std::int64_t D = e.dimensions, blocks = e.family == ORVANEL_BERNOULLI ? 1 : 2;
    for (std::int64_t b = 0; b < blocks; ++b) {
      const std::int64_t width = e.family == ORVANEL_GAUSSIAN_FULL && b == 1 ? D * D : D;
      const std::int64_t at = b * K * D + empty * width;
      for (std::int64_t i = 0; i < width; ++i)
        require(same_result(next[at + i], parameters[at + i]), "a state without weight lost its parameters");
    }
  }
  return 0;
}
