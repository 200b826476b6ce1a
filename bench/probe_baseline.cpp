/*
 * Runs the shared probe body on two-lane vectors, labelled SSE2.
 */
#include "probe_body.hpp"

orvanel::bench::Limits orvanel::bench::probe_baseline() { return Probe<2>::measure("SSE2"); }
