/*
 * Runs the shared probe body on four-lane vectors, labelled AVX2.
 */
#include "probe_body.hpp"

orvanel::bench::Limits orvanel::bench::probe_avx2() { return Probe<4>::measure("AVX2"); }
