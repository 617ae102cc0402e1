#include "outlet_pieces.h"

#include <algorithm>

namespace kovra::conversion {

void sendListPieces(void* outlet, size_t count, t_atom* atoms) {
    for (size_t offset = 0; offset < count; offset += maxOutletAtoms) {
        const size_t piece = std::min(maxOutletAtoms, count - offset);
        outlet_list(outlet, nullptr, static_cast<short>(piece), atoms + offset);
    }
}

bool sendWholeMessage(t_object* x, void* outlet, t_symbol* selector, size_t count, t_atom* atoms) {
    if (count > maxOutletAtoms) {
        object_error(x, "Message '%.64s' of %zu atoms is too long for an outlet (%zu at most).",
                     selector->s_name, count, maxOutletAtoms);
        return false;
    }
    outlet_anything(outlet, selector, static_cast<short>(count), atoms);
    return true;
}

}  // namespace kovra::conversion
