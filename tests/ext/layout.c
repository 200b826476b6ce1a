/* The layout of orvanel_ext.h's structs as this compiler lays them out: a line
 * "struct size" per struct and "struct.field offset size" per field, which the Python
 * package's ctypes structures must match. */
#include <stddef.h>
#include <stdio.h>

#include "orvanel_ext.h"

/* Prints sizes and offsets as the C compiler computes them, one line of standard output per macro
   call. Both macros turn their arguments into text with # and also pass them to sizeof or
   offsetof, so a printed name cannot drift from the member that was measured. Nothing is compared
   here, and the order of the calls sets only the order of the lines. */
#define SIZE(type) printf(#type " %zu\n", sizeof(type))
/* The null pointer is not followed: sizeof leaves its operand unevaluated and needs only the
   member's type. An array member gives the size of the whole array, so a changed element count
   shows even where the offset stays the same. */
#define FIELD(type, field) printf(#type "." #field " %zu %zu\n", offsetof(type, field), sizeof(((type *)0)->field))

int main(void) {
  /* A renamed or removed field stops the build, but an added one shows only if it moves a later
     offset or the total size. One that fits into padding changes neither, so a new member needs
     its own FIELD line. */
  SIZE(orvanel_model);
  FIELD(orvanel_model, variant);
  FIELD(orvanel_model, states);
  FIELD(orvanel_model, classes);
  FIELD(orvanel_model, initial);
  FIELD(orvanel_model, transition);
  FIELD(orvanel_model, reserved);
  SIZE(orvanel_sequence);
  FIELD(orvanel_sequence, steps);
  FIELD(orvanel_sequence, likelihoods);
  FIELD(orvanel_sequence, classes);
  FIELD(orvanel_sequence, restarts);
  FIELD(orvanel_sequence, filtered);
  FIELD(orvanel_sequence, predicted);
  FIELD(orvanel_sequence, smoothed);
  FIELD(orvanel_sequence, log_likelihood);
  FIELD(orvanel_sequence, first_zero_step);
  FIELD(orvanel_sequence, reserved);
  SIZE(orvanel_options);
  FIELD(orvanel_options, threads);
  FIELD(orvanel_options, cancel);
  FIELD(orvanel_options, flags);
  FIELD(orvanel_options, reserved);
  SIZE(orvanel_location);
  FIELD(orvanel_location, sequence);
  FIELD(orvanel_location, step);
  SIZE(orvanel_path);
  FIELD(orvanel_path, states);
  FIELD(orvanel_path, log_weight);
  FIELD(orvanel_path, first_zero_step);
  FIELD(orvanel_path, reserved);
  SIZE(orvanel_counts);
  FIELD(orvanel_counts, transitions);
  FIELD(orvanel_counts, initial);
  FIELD(orvanel_counts, occupancy);
  FIELD(orvanel_counts, log_likelihood);
  FIELD(orvanel_counts, reserved);
  SIZE(orvanel_emission);
  FIELD(orvanel_emission, family);
  FIELD(orvanel_emission, dimensions);
  FIELD(orvanel_emission, symbols);
  FIELD(orvanel_emission, parameters);
  FIELD(orvanel_emission, variance_floor);
  FIELD(orvanel_emission, reserved);
  SIZE(orvanel_observed);
  FIELD(orvanel_observed, steps);
  FIELD(orvanel_observed, observations);
  FIELD(orvanel_observed, classes);
  FIELD(orvanel_observed, restarts);
  FIELD(orvanel_observed, known);
  FIELD(orvanel_observed, smoothed);
  FIELD(orvanel_observed, log_likelihood);
  FIELD(orvanel_observed, first_zero_step);
  FIELD(orvanel_observed, reserved);
  SIZE(orvanel_statistics);
  FIELD(orvanel_statistics, transitions);
  FIELD(orvanel_statistics, initial);
  FIELD(orvanel_statistics, occupancy);
  FIELD(orvanel_statistics, emission);
  FIELD(orvanel_statistics, exact);
  FIELD(orvanel_statistics, log_likelihood);
  FIELD(orvanel_statistics, reserved);
  SIZE(orvanel_report);
  FIELD(orvanel_report, initial_kept);
  FIELD(orvanel_report, transition_kept);
  FIELD(orvanel_report, floored);
  FIELD(orvanel_report, empty_state);
  FIELD(orvanel_report, reserved);
  return 0;
}
