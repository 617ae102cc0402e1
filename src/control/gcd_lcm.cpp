/*
 * Works on unsigned 64-bit magnitudes; fitting converts the result back and yields none above the
 * signed maximum.
 */
#include "gcd_lcm.h"

#include "magnitude.h"

#include <bit>
#include <limits>
#include <utility>

namespace kovra::gcdLcm {
namespace {

using control::magnitude;

std::optional<t_atom_long> fitting(uint64_t value) {
    if (value > static_cast<uint64_t>(std::numeric_limits<t_atom_long>::max())) {
        return std::nullopt;
    }
    return static_cast<t_atom_long>(value);
}

}  // namespace

uint64_t steinGcd(uint64_t u, uint64_t v) {
    if (u == 0 || v == 0) {
        return u | v;
    }
    // Factors of two common to both are restored at the end: for 12 and 18 the shift is 1, the odd
    // parts reduce to 3, and 3 << 1 = 6.
    const int shift = std::countr_zero(u | v);
    u >>= std::countr_zero(u);
    do {
        v >>= std::countr_zero(v);
        if (u > v) {
            std::swap(u, v);
        }
        // Both are odd here, so the difference is even and the next pass can shift it.
        v -= u;
    } while (v != 0);
    return u << shift;
}

std::optional<t_atom_long> gcdOf(t_atom_long a, t_atom_long b) {
    return fitting(steinGcd(magnitude(a), magnitude(b)));
}

std::optional<t_atom_long> lcmOf(t_atom_long a, t_atom_long b) {
    const uint64_t u = magnitude(a);
    const uint64_t v = magnitude(b);
    if (u == 0 || v == 0) {
        return 0;
    }
    uint64_t product = 0;
    // Dividing first avoids needless overflow: 4 * (6 / 2) = 12.
    if (__builtin_mul_overflow(u, v / steinGcd(u, v), &product)) {
        return std::nullopt;
    }
    return fitting(product);
}

}  // namespace kovra::gcdLcm
