// Atoms made from one value, for building outputs in place.
#pragma once

#include "host.h"

namespace kovra {

inline t_atom symbolAtom(t_symbol* s) {
    t_atom a;
    atom_setsym(&a, s);
    return a;
}

inline t_atom longAtom(t_atom_long v) {
    t_atom a;
    atom_setlong(&a, v);
    return a;
}

inline t_atom floatAtom(double v) {
    t_atom a;
    atom_setfloat(&a, v);
    return a;
}

}  // namespace kovra
