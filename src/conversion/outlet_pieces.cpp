/*
 * Sends a selector message whole or reports it as too long.
 */
#include "outlet_pieces.h"

#include "long_output.h"

namespace kovra::conversion {

bool sendWholeMessage(t_object* x, void* outlet, t_symbol* selector, size_t count, t_atom* atoms) {
    if (count > static_cast<size_t>(maxListAtoms)) {
        object_error(x, "Message '%.64s' of %zu atoms is too long for an outlet (%ld at most).",
                     selector->s_name, count, maxListAtoms);
        return false;
    }
    // The outlet call takes its count as a short, so the limit is tested on the full size_t before
    // narrowing.
    outlet_anything(outlet, selector, static_cast<short>(count), atoms);
    return true;
}

}  // namespace kovra::conversion
