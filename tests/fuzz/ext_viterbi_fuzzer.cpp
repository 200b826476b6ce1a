// orvanel_viterbi on hostile calls (ext_call.hpp). On a valid one, every path stays in
// 0..K-1 (every state -1 when K = 0), and every path and weight is the same when the
// call is split into lone sequences (whose lanes run across the states), run on one
// thread, or given its likelihoods in the other layout.
#include <cstdint>
#include <limits>
#include <vector>

#include "ext_call.hpp"

namespace {

using namespace orvanel::fuzz;

void require_same(const Call& call, const Call& other, std::size_t first, const char* what) {
  for (std::size_t n = 0; n < call.problem().sequences.size(); ++n) {
    const std::size_t m = n + first;
    require(same_bits(call.states(n), other.states(m)) && same_result(call.log_weight(n), other.log_weight(m)) &&
                call.path_zero_step(n) == other.path_zero_step(m),
            what);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader in(data, size);
  const Problem problem = decode(Entry::Viterbi, in);
  Call call(problem, in.byte() % 4 == 0 ? &in : nullptr);
  if (!run_checked(call)) return 0;

  Problem seen = variant_of(call.problem());
  for (std::size_t n = 0; n < seen.sequences.size(); ++n) {
    for (const std::int32_t state : call.states(n))
      require(seen.K == 0 ? state == -1 : state >= 0 && state < seen.K, "a path's state outside 0..K-1");
    if (seen.K == 0)
      require(call.log_weight(n) == -std::numeric_limits<double>::infinity() && call.path_zero_step(n) == 0,
              "K = 0: not a log-weight of -infinity from step 0");
  }

  require_variants_agree(call, seen, require_same);
  return 0;
}
