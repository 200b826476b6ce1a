// What the two annotated forward drivers share: the same arrays, checks and frame, the
// chain with restarts reading its flags on top.
#pragma once

#include "orvanel.h"

namespace orvanel::forward {

// `restart` holds the flags when `restarting`, and is ignored otherwise.
void annotated_driver(Vect emission, Vect initial, Vect transition, int* annotation, int* restart, bool restarting,
                      int* nTimes, int* nStates, int* nClasses, Vect F);

}  // namespace orvanel::forward
