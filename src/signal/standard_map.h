// Chirikov's standard map iterated at a rate of iterations per second: the
// phase and the moment, linearly interpolated between successive iterates,
// and the distance between the last two iterates. The map's sine is a fast
// polynomial approximation.
#pragma once

#include <atomic>

namespace kovra {

class StandardMap {
public:
    // A new map sits at the fixed point X = 0.5, P = 0. A frequency of 0 means
    // one iteration per sample.
    //
    // Every value given that is not finite (K, an initial value, a
    // frequency, a K sample) is ignored: the value before it stays, 0 at
    // creation for K and one iteration per sample for the frequency.
    StandardMap(double k, double frequency, double sampleRate);

    void setK(double k);
    // The next iteration restarts from (phase0 + 0.5, moment0).
    void setPhase0(double phase0);
    void setMoment0(double moment0);
    void setInitial(double phase0, double moment0);
    // Iterations per second; at most one per sample. A negative frequency
    // moves the outputs linearly past the last iterate, without bound.
    void setFrequency(double frequency);
    // Keeps the iterations per second.
    void setSampleRate(double sampleRate);

    // n samples. k (the K signal) and velocity may be null; the vectors may be
    // the same memory as one another.
    void process(const double* k, double* phaseOut, double* momentOut, double* velocityOut,
                 long n);

    double increment() const { return increment_.load(std::memory_order_relaxed); }

    // The map's sine of 2 pi x for a phase x, as one iteration computes it.
    static double fastSine(double angle);

private:
    // Written by handlers, read whole by the audio thread.
    std::atomic<double> k_;
    std::atomic<double> phase0_{0.0};
    std::atomic<double> moment0_{0.0};
    std::atomic<double> increment_;
    std::atomic<double> sampleRate_;
    std::atomic<bool> reset_{true};
    // The audio thread's.
    double phase_ = 0.0;
    double moment_ = 0.0;
    double prevPhase_ = 0.0;
    double prevMoment_ = 0.0;
    double position_ = 0.0;
};

}  // namespace kovra
