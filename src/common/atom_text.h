#pragma once

#include "host.h"

#include <string>

namespace kovra {

// Sets the atom from a text: a long when the whole text (after leading white
// space) reads as an integral number in strtod's syntax, a float when it reads
// as any other number, else the symbol of the text unchanged. Infinite values
// and integral values beyond the range of a long become floats. A null atom is
// left alone.
void atomFromText(const char* text, t_atom* atom);
void atomFromText(const std::string& text, t_atom* atom);

}  // namespace kovra
