/*
 * Runs the shared probe body on eight-lane vectors, labelled AVX-512F.
 */
#include "probe_body.hpp"

orvanel::bench::Limits orvanel::bench::probe_avx512() { return Probe<8>::measure("AVX-512F"); }
