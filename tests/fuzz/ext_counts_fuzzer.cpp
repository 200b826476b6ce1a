// orvanel_expected_counts on hostile calls (ext_call.hpp), from arbitrary rows or from
// those orvanel_smooth_many returns. On a valid one, the counts are each sequence's own
// counts added in index order from +0.0, bit for bit (every NaN counting as one: which
// operand of a sum of two NaNs gives its sign is the compiler's choice), on any number of
// threads.
#include <cstdint>
#include <vector>

#include "ext_call.hpp"
#include "from_smoothing.hpp"

using namespace orvanel::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader in(data, size);
  Call call(with_smoothed_rows(decode(Entry::Counts, in)), in.byte() % 4 == 0 ? &in : nullptr);
  if (!run_checked(call)) return 0;

  Problem seen = variant_of(call.problem());
  std::vector<std::vector<double>> sums(3);
  double log_likelihood = 0.0;
  for (int c = 0; c < 3; ++c) sums[c].assign(call.counts_array(c).size(), 0.0);
  for (std::size_t n = 0; n < seen.sequences.size(); ++n) {
    Call one(alone(seen, n));
    require_run(one);
    for (int c = 0; c < 3; ++c) {
      const std::vector<double> own = one.counts_array(c);
      for (std::size_t x = 0; x < own.size(); ++x) sums[c][x] += own[x];
    }
    log_likelihood += one.counts().log_likelihood;
  }
  for (int c = 0; c < 3; ++c)
    require(same_results(call.counts_array(c), sums[c]), "the counts are not the sequences' counts added in order");
  require(same_result(call.counts().log_likelihood, log_likelihood),
          "the log-likelihood is not the sequences' added in order");

  Problem single = seen;
  single.threads = 1;
  Call on_one(single);
  require_run(on_one);
  for (int c = 0; c < 3; ++c)
    require(same_results(call.counts_array(c), on_one.counts_array(c)), "one thread's counts differ from many's");
  return 0;
}
