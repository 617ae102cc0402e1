// Greatest common divisor and least common multiple of two host integers, on
// their magnitudes, with no overflow: a result that does not fit the host
// integer is reported as none instead of a wrapped value.
#pragma once

#include "host.h"

#include <cstdint>
#include <optional>

namespace kovra::gcdLcm {

// Binary (shift-and-subtract) gcd; gcd(0, v) = v.
uint64_t steinGcd(uint64_t u, uint64_t v);
std::optional<t_atom_long> gcdOf(t_atom_long a, t_atom_long b);
// 0 when either operand is 0.
std::optional<t_atom_long> lcmOf(t_atom_long a, t_atom_long b);

}  // namespace kovra::gcdLcm
