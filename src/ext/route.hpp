// Which way run_smooth sends many sequences of ordinary likelihoods: as chosen by K and
// the sharing of weights, or (for the tests that compare the two) always across the
// lanes, or always one at a time through the drivers.
#pragma once

namespace orvanel::ext {

enum class Route { Chosen, Lanes, Drivers };
void force_route(Route route);

}  // namespace orvanel::ext
