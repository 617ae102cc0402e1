// A ramp from 0 to 1 that, once its frequency falls to 0, finishes its cycle
// and rests at the highest value it reached.
#pragma once

#include <atomic>

namespace kovra {

class RestingPhasor {
public:
    // The frequency in Hz from a number; negative acts as its absolute value.
    // 0 keeps the increment, so the ramp runs on to the top of its cycle.
    // NaN and infinity are ignored, here and in jumpTo.
    void setFrequency(double frequency);
    // The ramp jumps to the fractional part of x (plus 1 when negative) at the
    // start of the next block.
    void jumpTo(double x);
    // The chain's sample rate (1.0 until the first one).
    void setSampleRate(double sampleRate);

    // n samples; `in` is the frequency signal, or null when none is connected;
    // its samples that are not finite change nothing. in and out may be the
    // same memory.
    void process(const double* in, double* out, long n);

    double phase() const { return phase_; }
    double increment() const { return increment_.load(std::memory_order_relaxed); }

private:
    double incrementFor(double frequency) const;

    // Written by handlers, read whole by the audio thread.
    std::atomic<double> frequency_{0.0};
    std::atomic<double> increment_{0.0};
    std::atomic<double> sampleRate_{1.0};
    std::atomic<double> jumpTarget_{0.0};
    std::atomic<bool> jumpPending_{false};
    double phase_ = 0.0;  // audio thread
};

}  // namespace kovra
