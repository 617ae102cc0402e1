// Outputs longer than the host's 32767-atom outlet limit: a list leaves as
// consecutive lists of at most 32767 atoms from the same outlet, in order; a
// message led by a selector cannot be cut and is refused with an error post.
#pragma once

#include "host.h"

#include <cstddef>

namespace kovra::conversion {

inline constexpr size_t maxOutletAtoms = 32767;

void sendListPieces(void* outlet, size_t count, t_atom* atoms);

// False (after posting the error for x) when the message is too long.
bool sendWholeMessage(t_object* x, void* outlet, t_symbol* selector, size_t count, t_atom* atoms);

}  // namespace kovra::conversion
