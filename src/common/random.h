#pragma once

#include "host.h"

namespace kovra {

// A uniform double in [0, 1] from the system's random(); both ends can occur.
double random01();
// random01's scaling of one draw of random() (0 .. 2^31 - 1).
double unitFromDraw(long draw);
// Seeds the system's generator from the system's source of randomness. Runs
// once when a plug-in that carries these helpers is loaded.
void seedRandom();

// The atom exists and holds an int or a float.
bool isNumber(const t_atom* atom);
// Every one of the count atoms holds an int or a float (true for none).
bool allNumbers(long count, const t_atom* atoms);

}  // namespace kovra
