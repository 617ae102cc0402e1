// The drawing-command parser: one command keyword and its atoms become one
// new Shape, or a result code that says why not.
#pragma once

#include "shape.h"

namespace kovra::canvas {

enum ParseResult : int {
    ParseDone = 0,
    ParseUnknownCommand = 1,
    ParseWrongCount = 2,
    ParseBadArgument = 3,
};

// Sets out to null, then to the new command (owned by the caller) only when
// returning ParseDone. Every test runs before anything is built, so a refused
// command builds nothing and loads no file. Numbers that are not finite are
// bad arguments. Throws std::bad_alloc with nothing built when memory runs out.
int parseCommand(Shape*& out, t_symbol* keyword, const long& argc, const t_atom* argv);

}  // namespace kovra::canvas
