// Which way run_smooth sends many sequences: as chosen by K, the sharing of weights and
// the threads, or (for the tests that compare the two) always across the lanes, or
// always one at a time through the drivers.
#pragma once

#include <cstdint>

#include "orvanel_ext.h"

namespace orvanel::ext {

struct Model;

enum class Route { Chosen, Lanes, Drivers };
void force_route(Route route);

// Whether run_smooth would send sequences of these lengths, under the checked model m
// and `options`, through the drivers.
bool smooths_through_drivers(const Model& m, const orvanel_observed* sequences, std::int64_t count,
                             const orvanel_options* options);

}  // namespace orvanel::ext
