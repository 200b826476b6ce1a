/* Smooths three sequences of one homogeneous chain in one call of orvanel_ext, and
 * prints each one's smoothed row 0 and log-likelihood. */
#include <orvanel_ext.h>

#include <stdio.h>

int main(void) {
  /* Two states; each sequence's likelihoods are T x 2, column-major. */
  double initial[] = {0.5, 0.5}, transition[] = {0.7, 0.4, 0.3, 0.6};
  double e0[] = {0.9, 0.1, 0.2, 0.8}, e1[] = {0.5, 0.5, 0.5, 0.1, 0.9, 0.5}, e2[] = {0.3, 0.7};
  double F[12], G[12], Tau[12];
  orvanel_model model = {
      .variant = ORVANEL_HOMOGENEOUS, .states = 2, .classes = 1, .initial = initial, .transition = transition};
  /* Every field not named is zero, as the reserved fields must be. */
  orvanel_sequence sequences[3] = {
      {.steps = 2, .likelihoods = e0, .filtered = F, .predicted = G, .smoothed = Tau},
      {.steps = 3, .likelihoods = e1, .filtered = F + 4, .predicted = G + 4, .smoothed = Tau + 4},
      {.steps = 1, .likelihoods = e2, .filtered = F + 10, .predicted = G + 10, .smoothed = Tau + 10},
  };
  orvanel_options options = {.threads = 0}; /* every core, no cancel flag */
  orvanel_location where;
  int32_t status = orvanel_smooth_many(&model, sequences, 3, &options, &where);
  if (status != ORVANEL_OK) {
    fprintf(stderr, "sequence %lld: %s\n", (long long)where.sequence, orvanel_status_message(status));
    return 1;
  }
  for (int n = 0; n < 3; ++n) {
    const orvanel_sequence *s = &sequences[n];
    printf("sequence %d: Tau[0] = (%.6f, %.6f), log-likelihood %.6f\n", n, s->smoothed[0], s->smoothed[s->steps],
           s->log_likelihood);
  }
  printf("orvanel_ext %d\n", (int)orvanel_version());
  return 0;
}
