#pragma once

#include "byte_vector.h"
#include "host.h"

namespace kovra {

// The int atoms as bytes, each clamped to 0..255, in order; other atoms are
// skipped.
ByteVector bytesFromAtoms(long argc, const t_atom* argv);

}  // namespace kovra
