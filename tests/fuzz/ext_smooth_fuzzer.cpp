// orvanel_smooth_many on hostile calls (ext_call.hpp). On a valid one, every sequence's
// F, G and Tau are the first library's drivers' bits, and every result is the same when
// the call is split into lone sequences, sent down the lanes or through the drivers, run
// on one thread, or given its likelihoods in the other layout.
#include <cstdint>
#include <limits>
#include <vector>

#include "ext/route.hpp"
#include "ext_call.hpp"

namespace {

using namespace orvanel::fuzz;

// Sequence n of `call` against sequence `n + first` of `other`.
void require_same(const Call& call, const Call& other, std::size_t first, const char* what) {
  for (std::size_t n = 0; n < call.problem().sequences.size(); ++n) {
    const std::size_t m = n + first;
    require(same_results(call.filtered(n), other.filtered(m)) && same_results(call.predicted(n), other.predicted(m)) &&
                same_results(call.smoothed(n), other.smoothed(m)) &&
                same_result(call.log_likelihood(n), other.log_likelihood(m)) &&
                call.first_zero_step(n) == other.first_zero_step(m),
            what);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader in(data, size);
  const Problem problem = decode(Entry::Smooth, in);
  Call call(problem, in.byte() % 4 == 0 ? &in : nullptr);
  if (!run_checked(call)) return 0;

  Problem seen = variant_of(call.problem());
  for (std::size_t n = 0; n < seen.sequences.size(); ++n) {
    if (seen.K == 0) {
      require(call.log_likelihood(n) == -std::numeric_limits<double>::infinity() && call.first_zero_step(n) == 0,
              "K = 0: not a log-likelihood of -infinity from step 0");
      continue;
    }
    const orvanel::testing::Outputs drivers =
        orvanel::testing::run_drivers(seen.testing_variant(), seen.driver_model(n), kFill);
    require(same_results(call.filtered(n), drivers.F), "F differs from the drivers'");
    if (seen.sequences[n].smooth)
      require(same_results(call.predicted(n), drivers.G) && same_results(call.smoothed(n), drivers.Tau),
              "G or Tau differs from the drivers'");
  }

  using orvanel::ext::Route;
  for (const Route route : {Route::Lanes, Route::Drivers}) {
    orvanel::ext::force_route(route);
    Call routed(seen);
    require_run(routed);
    orvanel::ext::force_route(Route::Chosen);
    require_same(routed, call, 0, "the lanes and the drivers differ");
  }
  require_variants_agree(call, seen, require_same);
  return 0;
}
