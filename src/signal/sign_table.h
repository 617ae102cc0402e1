// The sign of each sample from a two-entry table, without a branch on it.
#pragma once

namespace kovra {

inline void signBlock(const double* in, double* out, long n) {
    static constexpr double signs[2] = {1.0, -1.0};
    for (long k = 0; k < n; ++k) {
        out[k] = signs[in[k] < 0.0];
    }
}

}  // namespace kovra
