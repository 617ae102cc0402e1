// A gain follower: each sample of the input is multiplied by the gain that
// makes the input's level over a sliding window equal to a reference level,
// either a fixed level or that of a reference signal over the same window.
// The level is the root mean square or the mean absolute value.
#pragma once

#include "sliding_sum.h"

#include <atomic>
#include <cstddef>

namespace kovra {

class GainFollower {
public:
    static constexpr long long kDefaultWindow = 100;
    // 2^23 samples (over three minutes at 44.1 kHz): the two windows then
    // take 128 MiB.
    static constexpr long long kMaxWindow = 8388608;

    // A window of 0 or less is the default. Throws when the window is above
    // kMaxWindow or the windows cannot be allocated.
    GainFollower(double level, long long window);

    size_t window() const { return input_.window(); }
    // A negative level acts as its absolute value; NaN and infinity are
    // ignored.
    void setLevel(double level);
    // Asks for rms (true) or mean-absolute mode: the windows restart from
    // zeros at the start of the next block.
    void requestMode(bool rms);
    // Applies a requested mode now; only while no block can run.
    void applyRequestedMode();

    // n samples; reference is null when no reference signal is connected.
    // The vectors may be the same memory.
    void process(const double* input, const double* reference, double* output, long n);

    bool rms() const { return rms_; }

private:
    template <bool Rms, bool WithReference>
    void run(const double* input, const double* reference, double* output, long n, double target);
    void restart(bool rms);

    std::atomic<double> level_;
    std::atomic<int> requestedMode_{-1};  // -1: none, else 0 or 1
    // The audio thread's.
    bool rms_ = true;
    SlidingSum input_;
    SlidingSum reference_;
};

}  // namespace kovra
