/*
 * Reads the atoms typed into a box in one pass: an optional mode word first, then names and one
 * size in any order. Later ints and floats are ignored.
 */
#include "lzo_settings.h"

#include <cstring>

namespace kovra::lzo {

LzoSettings LzoSettings::fromArguments(long argc, const t_atom* argv) {
    LzoSettings settings;
    long at = 0;
    if (argc > 0 && argv[0].a_type != A_LONG) {
        settings.compress = argv[0].a_type == A_SYM && argv[0].a_w.w_sym &&
                            std::strcmp(argv[0].a_w.w_sym->s_name, "compress") == 0;
        // The mode word is consumed here, so it does not also become a stream name.
        at = 1;
    }
    bool sized = false;
    for (; at < argc; ++at) {
        const t_atom& a = argv[at];
        if (a.a_type == A_SYM && a.a_w.w_sym && a.a_w.w_sym->s_name[0] != '\0') {
            settings.names.push_back(a.a_w.w_sym);
        } else if (a.a_type == A_LONG && !sized) {
            sized = true;
            const t_atom_long b = a.a_w.w_long;
            // Negative values are ruled out first, which keeps the unsigned comparison correct: -5
            // gives 0, 10000000 gives 8388608.
            settings.bufferSize = b <= 0 ? 0
                                  : static_cast<t_atom_ulong>(b) > maxBufferSize
                                      ? maxBufferSize
                                      : static_cast<size_t>(b);
        }
    }
    return settings;
}

}  // namespace kovra::lzo
