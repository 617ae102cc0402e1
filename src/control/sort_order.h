// The order in which kovra.sortLists sorts atoms: numbers by value, then NaN,
// then symbols by their bytes (unsigned, a prefix first), then any other atom.
// A strict weak ordering: NaNs are equal among themselves, and so are other atoms.
#pragma once

#include "host.h"

namespace kovra::sortLists {

// True when atom a sorts before atom b.
bool compareAtoms(const t_atom& a, const t_atom& b);

}  // namespace kovra::sortLists
