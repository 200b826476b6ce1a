// A call of one sequence of ordinary likelihoods that asks for the smoothed posteriors
// runs the first library's fast drivers, whose vector lanes run across the states: a
// lone sequence would fill one lane of the batch engine and leave the others idle. Its
// log-likelihood comes from the predicted weights, since G[t][k] is the P_t(k) of the
// forward pass bit for bit (the same products summed in the same order), so that
// c_t = sum over k of (G[t][k]*E[t][k]) is the forward normaliser of step t.
#include <climits>

#include "ext/alone.hpp"
#include "ext/log_rows.hpp"
#include "fast/drivers.hpp"

namespace orvanel::ext {

bool runs_alone(const orvanel_model& model, const orvanel_sequence* sequences, std::int64_t count,
                const orvanel_options* options) {
  const bool logs = options != nullptr && (options->flags & ORVANEL_LOG_LIKELIHOODS) != 0;
  // The drivers read no cancel flag: a flag raised before the call leaves it to the batch
  // engine, which answers it at once.
  const bool cancelled = options != nullptr && options->cancel != nullptr && *options->cancel != 0;
  return count == 1 && !logs && !cancelled && model.states > 0 && sequences[0].smoothed != nullptr && sequences[0].steps <= INT_MAX;
}

bool run_alone(const orvanel_model& model, orvanel_sequence& s) {
  const bool annotated = model.variant != ORVANEL_HOMOGENEOUS;
  const int T = static_cast<int>(s.steps), K = static_cast<int>(model.states);
  const model::Shape shape{T, K, annotated ? static_cast<int>(model.classes) : 1};
  const int* a = annotated ? s.classes : nullptr;
  const int* r = model.variant == ORVANEL_RESTARTING ? s.restarts : nullptr;
  if (fast::try_forward({shape, s.likelihoods, model.initial, model.transition, a, r, s.filtered}) !=
      fast::Outcome::Done)
    return false;
  if (fast::try_backward({shape, model.initial, s.filtered, model.transition, a, r, s.smoothed, s.predicted}) !=
      fast::Outcome::Done)
    return false;

  const double* init = model.initial + (annotated ? static_cast<std::size_t>(a[0] - 1) * K : 0);
  const auto at = [T](int t, int k) { return static_cast<std::size_t>(t) + static_cast<std::size_t>(k) * T; };
  double log_likelihood = 0.0;
  std::int64_t first_zero = -1;
  for (int t = 0; t < T; ++t) {
    double c = 0.0;
    for (int k = 0; k < K; ++k) c += (t == 0 ? init[k] : s.predicted[at(t, k)]) * s.likelihoods[at(t, k)];
    log_likelihood += log_term(c, false, 0.0);
    if (c == 0.0 && first_zero < 0) first_zero = t;
  }
  s.log_likelihood = log_likelihood;
  s.first_zero_step = first_zero;
  return true;
}

}  // namespace orvanel::ext
