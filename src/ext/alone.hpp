// One sequence filtered or smoothed through the first library's fast drivers (alone.cpp).
#pragma once

#include <cstdint>

#include "ext/batch.hpp"
#include "orvanel_ext.h"

namespace orvanel::ext {

// Whether a checked call of orvanel_smooth_many is one sequence of ordinary column-major
// likelihoods, T within an int, with K > 0, which goes straight to the drivers: they take
// their memory before they read anything. A lone sequence of logs or row-major
// likelihoods, which run_alone copies first, goes through the pool, whose workspace for
// the lanes (should the drivers decline it) is taken before anything is read.
bool runs_alone(const orvanel_model& model, const orvanel_sequence* sequences, std::int64_t count,
                const orvanel_options* options);

// What became of a sequence on the drivers' path. Declined: the drivers declined it
// (inputs sharing memory, or the heap refused its working block), and the batch engine
// is to run it instead; F may already hold its result. Cancelled: the cancel flag
// stopped it between two blocks of steps.
enum class Alone { Done, Declined, Cancelled };

// Runs one sequence, T within an int, as its lone call would: its likelihoods or their
// logs, column- or row-major. Logs and row-major likelihoods are copied before Tau is
// written, so they may lie where its Tau goes (the E-step's log-densities); a sequence
// smoothed without G gets one of its own.
Alone run_alone(const Model& m, orvanel_sequence& s, const volatile int* cancel);

// Runs one smoothed sequence, T within an int, whose likelihoods its caller has already
// put in the drivers' column-major layout (s.likelihoods, m's flags clear), with a G of
// its own (s.predicted); `shifts` (null: none) those of its logs' rows, as run_alone
// keeps them: the same bits as run_alone on the logs.
Alone run_prepared(const Model& m, orvanel_sequence& s, const double* shifts, const volatile int* cancel);

}  // namespace orvanel::ext
