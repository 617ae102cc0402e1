#pragma once

#include "host.h"

#include <cstdint>

namespace kovra::control {

// |n| as an unsigned value, exact for the most negative host integer too.
inline uint64_t magnitude(t_atom_long n) {
    const auto bits = static_cast<uint64_t>(n);
    return n < 0 ? 0 - bits : bits;
}

}  // namespace kovra::control
