/*
 * Sorts the atoms by count and type into a request that stays Ignore until the checks pass.
 */
#include "export_request.h"

#include "random.h"

namespace kovra::canvas {

ExportRequest exportRequest(long argc, const t_atom* argv) {
    ExportRequest r;
    // A null argv passes only with argc 0, since the branches below read through it.
    if (argc >= 3 || argc < 0 || (argc > 0 && !argv)) {
        r.kind = ExportRequest::Kind::WrongArguments;
        return r;
    }
    if (argc == 1) {
        if (isNumber(argv)) {
            r.resolution = atom_getlong(argv);
        } else if (argv[0].a_type == A_SYM) {
            r.file = atom_getsym(argv);
        } else {
            // Kind still holds its default, Ignore.
            return r;
        }
    } else if (argc == 2) {
        if (argv[0].a_type != A_SYM || !isNumber(argv + 1)) {
            r.kind = ExportRequest::Kind::WrongArguments;
            return r;
        }
        r.file = atom_getsym(argv);
        r.resolution = atom_getlong(argv + 1);
    }
    // Covers both branches: -5 becomes 72, 1 stays.
    if (r.resolution < 1) {
        r.resolution = 72;
    }
    r.kind = ExportRequest::Kind::Write;
    return r;
}

}  // namespace kovra::canvas
