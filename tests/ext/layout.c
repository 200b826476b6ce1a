/* The layout of orvanel_ext.h's structs as this compiler lays them out: a line
 * "struct size" per struct and "struct.field offset size" per field, which the Python
 * package's ctypes structures must match. */
#include <stddef.h>
#include <stdio.h>

#include "orvanel_ext.h"

#define SIZE(type) printf(#type " %zu\n", sizeof(type))
#define FIELD(type, field) printf(#type "." #field " %zu %zu\n", offsetof(type, field), sizeof(((type *)0)->field))

int main(void) {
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
  return 0;
}
