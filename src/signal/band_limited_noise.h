// Band-limited random noise: at `frequency` segments per second a new target,
// uniform in [-1, 1], and a raised-cosine glide from the previous target to it.
// A 64-bit phase that wraps by overflow decides the segment boundaries exactly.
#pragma once

#include "interpolation_table.h"

#include <atomic>
#include <cstdint>

namespace kovra {

class BandLimitedNoise {
public:
    // Draws the first target; the first segment starts at 0. Throws when the
    // glide's table cannot be built.
    BandLimitedNoise();

    // Segments per second from a number; negative acts as its absolute value.
    void setFrequency(double frequency);
    // The chain's sample rate; keeps the segments per second.
    void setSampleRate(double sampleRate);

    // n samples; `in` is the frequency signal, or null when none is connected.
    // in and out may be the same memory.
    void process(const double* in, double* out, long n);

    uint64_t increment() const { return increment_.load(std::memory_order_relaxed); }
    double frequency() const { return frequency_.load(std::memory_order_relaxed); }

    // Phase units per sample for a frequency: 0 (the output holds) for NaN,
    // the sample rate and above, and before the first sample rate.
    static uint64_t incrementFor(double phasePerHz, double sampleRate, double frequency);

private:
    void nextTarget();

    InterpolationTable table_;
    // Written by handlers, read whole by the audio thread.
    std::atomic<double> sampleRate_{0.0};  // 0 until the first dsp64
    std::atomic<double> phasePerHz_{0.0};
    std::atomic<double> frequency_{0.0};
    std::atomic<uint64_t> increment_{0};
    // The audio thread's (and the constructor's).
    uint64_t phase_ = 0;
    double segmentStart_ = 0.0;
    double segmentDelta_ = 0.0;
};

}  // namespace kovra
