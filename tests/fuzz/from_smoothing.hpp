// The rows that orvanel_expected_counts and orvanel_sample_paths read, as
// orvanel_smooth_many returns them, for the problems that ask for them.
#pragma once

#include "ext_call.hpp"

namespace orvanel::fuzz {

inline Problem with_smoothed_rows(Problem p) {
  if (!p.from_smoothing || !p.small()) return p;
  Problem smoothing = p;
  smoothing.entry = Entry::Smooth;
  smoothing.cancel = -1;
  for (Sequence& s : smoothing.sequences) s.smooth = true;
  Call call(smoothing);
  if (call.run() != ORVANEL_OK) return p;
  for (std::size_t n = 0; n < p.sequences.size(); ++n) {
    Sequence& s = p.sequences[n];
    s.F = call.filtered(n), s.G = call.predicted(n), s.Tau = call.smoothed(n);
    s.log_likelihood = call.log_likelihood(n);
  }
  return p;
}

}  // namespace orvanel::fuzz
