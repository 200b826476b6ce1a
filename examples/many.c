/* Smooths three sequences of one homogeneous chain in one call of orvanel_ext, and
 * prints each one's smoothed row 0 and log-likelihood. */
#include <orvanel_ext.h>

#include <stdio.h>

int main(void) {
  /* Two states; each sequence's likelihoods are T x 2, column-major. */
  double initial[] = {0.5, 0.5}, transition[] = {0.7, 0.4, 0.3, 0.6};
  double e0[] = {0.9, 0.1, 0.2, 0.8}, e1[] = {0.5, 0.5, 0.5, 0.1, 0.9, 0.5}, e2[] = {0.3, 0.7};
  double F[12], G[12], Tau[12];
  orvanel_model model = {ORVANEL_HOMOGENEOUS, 2, 1, initial, transition};
  orvanel_sequence sequences[3] = {
      {2, e0, NULL, NULL, F, G, Tau, 0, 0},
      {3, e1, NULL, NULL, F + 4, G + 4, Tau + 4, 0, 0},
      {1, e2, NULL, NULL, F + 10, G + 10, Tau + 10, 0, 0},
  };
  orvanel_options options = {0, NULL, 0}; /* every core, no cancel flag */
  orvanel_error error;
  int32_t status = orvanel_smooth_many(&model, sequences, 3, &options, &error);
  if (status != ORVANEL_OK) {
    fprintf(stderr, "sequence %lld: %s\n", (long long)error.sequence, orvanel_status_message(status));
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
