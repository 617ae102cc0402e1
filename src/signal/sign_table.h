// The sign of each sample from a two-entry table, without a branch on it.
#pragma once

namespace kovra {

inline void signBlock(const double* in, double* out, long n) {
    static constexpr double signs[2] = {1.0, -1.0};
    // The comparison picks one of the two entries; written as a select, the
    // compiler does it for several samples at once, still without a branch.
    for (long k = 0; k < n; ++k) {
        out[k] = in[k] < 0.0 ? signs[1] : signs[0];
    }
}

}  // namespace kovra
