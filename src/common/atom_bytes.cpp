/*
 * Builds the byte list in one pass over the atoms; a null or empty list gives an empty result.
 */
#include "atom_bytes.h"

#include <algorithm>

namespace kovra {

ByteVector bytesFromAtoms(long argc, const t_atom* argv) {
    ByteVector bytes;
    if (argc <= 0 || !argv) {
        return bytes;
    }
    bytes.reserve(static_cast<std::size_t>(argc));
    for (long i = 0; i < argc; ++i) {
        if (atom_gettype(&argv[i]) == A_LONG) {
            // Clamping precedes the cast, which alone would turn 300 into 44.
            bytes.push_back(
                static_cast<unsigned char>(std::clamp<t_atom_long>(atom_getlong(&argv[i]), 0, 255)));
        }
    }
    return bytes;
}

}  // namespace kovra
