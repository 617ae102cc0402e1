/*
 * Lets strtod read the text, then picks the atom type from how far it got and whether the value is
 * integral.
 */
#include "atom_text.h"

#include <cmath>
#include <cstdlib>

namespace kovra {

namespace {

// 2^63: the first integral double a long cannot hold.
constexpr double longLimit = 9223372036854775808.0;

}  // namespace

void atomFromText(const char* text, t_atom* atom) {
    if (!atom) {
        return;
    }
    if (!text) {
        text = "";
    }
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    // "12" and "1.5" pass as numbers, while "12ab" stays a symbol because strtod stops before its
    // end.
    if (*text == '\0' || end == text || *end != '\0') {
        atom_setsym(atom, gensym(text));
    } else if (value == std::floor(value) && value >= -longLimit && value < longLimit) {
        // The range test keeps this cast defined; not-a-number fails the floor comparison and
        // becomes a float.
        atom_setlong(atom, static_cast<t_atom_long>(value));
    } else {
        atom_setfloat(atom, value);
    }
}

void atomFromText(const std::string& text, t_atom* atom) {
    atomFromText(text.c_str(), atom);
}

}  // namespace kovra
