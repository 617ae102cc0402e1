// What an `export` message asks for: a PNG file of the box at a resolution.
#pragma once

#include "host.h"

namespace kovra::canvas {

struct ExportRequest {
    enum class Kind { Write, Ignore, WrongArguments };
    Kind kind = Kind::Ignore;
    t_symbol* file = nullptr;  // null: ask with the save dialog
    t_atom_long resolution = 72;
};

// No atoms, a number, a file name, or a file name and a number; a resolution
// below 1 becomes 72. A lone atom of another kind is ignored.
ExportRequest exportRequest(long argc, const t_atom* argv);

}  // namespace kovra::canvas
