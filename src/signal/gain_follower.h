// A gain follower: each sample of the input is multiplied by the gain that
// makes the input's level over a sliding window equal to a reference level,
// either a fixed level or that of a reference signal over the same window.
// The level is the root mean square or the mean absolute value.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

namespace kovra {

class GainFollower {
public:
    static constexpr long long kDefaultWindow = 100;
    // 2^23 samples (over three minutes at 44.1 kHz): the two windows then
    // take 128 MiB, and the exact recomputation every 15 blocks still reads
    // them in a few milliseconds.
    static constexpr long long kMaxWindow = 8388608;

    // A window of 0 or less is the default. Throws when the window is above
    // kMaxWindow or the windows cannot be allocated.
    GainFollower(double level, long long window);

    size_t window() const { return window_; }
    // A negative level acts as its absolute value.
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
    double inputSum() const { return inputSum_; }

private:
    struct Window {
        std::unique_ptr<double[]> values;  // a ring, `next` the oldest
        size_t next = 0;
    };

    template <bool Rms, bool WithReference>
    void run(const double* input, const double* reference, double* output, long n, double target);
    double exactSum(const Window& w) const;
    void restart(bool rms);
    void recompute();

    const size_t window_;
    std::atomic<double> level_;
    std::atomic<int> requestedMode_{-1};  // -1: none, else 0 or 1
    // The audio thread's.
    bool rms_ = true;
    Window input_;
    Window reference_;
    double inputSum_ = 0.0;
    double referenceSum_ = 0.0;
    int recomputeCountdown_ = 15;
};

}  // namespace kovra
