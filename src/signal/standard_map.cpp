/*
 * Iterates a two-variable chaotic map at a chosen rate and draws straight lines between successive
 * iterates. Handlers store K, the initial values and the rate in atomics; process copies K and the
 * increment once per block and works on local copies of the state. A position grows by the
 * increment each sample, and when it reaches 1 the map takes one step, either from the last
 * iterate or, if a restart is pending, from the initial values. The increment must stay at or
 * below 1, since a sample makes at most one step.
 */
#include "standard_map.h"

#include <cmath>

namespace kovra {

namespace {

constexpr auto relaxed = std::memory_order_relaxed;
constexpr double kTwoPi = 6.283185307179586;

// Iterations per second become iterations per sample: 11025 at a rate of 44100 gives 0.25, and a
// frequency above the rate gives 1. Zero means 1 only here; setFrequency(0) stores 0, which holds
// the outputs where they are.
double initialIncrement(double frequency, double sampleRate) {
    if (frequency == 0.0 || !std::isfinite(frequency)) {
        return 1.0;
    }
    return (frequency < sampleRate ? frequency : sampleRate) / sampleRate;
}

}  // namespace

StandardMap::StandardMap(double k, double frequency, double sampleRate)
    : k_(std::isfinite(k) ? k : 0.0),
      increment_(initialIncrement(frequency, sampleRate)),
      sampleRate_(sampleRate) {}

void StandardMap::setK(double k) {
    if (std::isfinite(k)) {
        k_.store(k, relaxed);
    }
}

void StandardMap::setPhase0(double phase0) {
    if (std::isfinite(phase0)) {
        phase0_.store(phase0, relaxed);
        // Raised after the value is stored, with release order; the acquire exchange in process
        // then sees the new value whenever it sees the flag.
        reset_.store(true, std::memory_order_release);
    }
}

void StandardMap::setMoment0(double moment0) {
    if (std::isfinite(moment0)) {
        moment0_.store(moment0, relaxed);
        reset_.store(true, std::memory_order_release);
    }
}

// A value that is not finite keeps the one before; with neither finite
// nothing restarts.
void StandardMap::setInitial(double phase0, double moment0) {
    const bool phaseFinite = std::isfinite(phase0);
    const bool momentFinite = std::isfinite(moment0);
    if (phaseFinite) {
        phase0_.store(phase0, relaxed);
    }
    if (momentFinite) {
        moment0_.store(moment0, relaxed);
    }
    // One flag raised after both stores, so a single iteration takes the pair.
    if (phaseFinite || momentFinite) {
        reset_.store(true, std::memory_order_release);
    }
}

void StandardMap::setFrequency(double frequency) {
    if (!std::isfinite(frequency)) {
        return;
    }
    const double sampleRate = sampleRate_.load(relaxed);
    increment_.store((sampleRate < frequency ? sampleRate : frequency) / sampleRate, relaxed);
}

void StandardMap::setSampleRate(double sampleRate) {
    // Going from 44100 to 88200 turns 0.5 into 0.25. Going down from 88200 to 44100 would turn 1
    // into 2, which is cut to 1 to keep one step per sample.
    double increment = sampleRate_.load(relaxed) / sampleRate * increment_.load(relaxed);
    if (increment > 1.0) {
        increment = 1.0;
    }
    increment_.store(increment, relaxed);
    sampleRate_.store(sampleRate, relaxed);
}

double StandardMap::fastSine(double angle) {
    // In constant time, whatever the angle: remainder is exact, and agrees with
    // adding or subtracting 2 pi once wherever that is exact too.
    const double m = std::remainder(angle * kTwoPi, kTwoPi);
    // A parabola through the zeros of the sine, 4m/pi * (1 - |m|/pi). For angle 1/12, m is pi/6
    // and o is 5/6 * 2/3, about 0.556.
    const double o = (std::fabs(m) * -0.3183098861837907 + 1.0) * (m * 1.2732395447351628);
    // Pulls the parabola towards the sine without moving its zeros and peaks: 0.556 is multiplied
    // by 1 - 0.444 * 0.225 = 0.9, which gives 0.5.
    return ((std::fabs(o) - 1.0) * 0.225 + 1.0) * o;
}

void StandardMap::process(const double* kIn, double* phaseOut, double* momentOut,
                          double* velocityOut, long n) {
    double k = k_.load(relaxed);
    const double increment = increment_.load(relaxed);
    double phase = phase_;
    double moment = moment_;
    double prevPhase = prevPhase_;
    double prevMoment = prevMoment_;
    double position = position_;
    // The distance is not kept between blocks; it is rebuilt from the two stored iterates and
    // holds until the next step.
    double velocity = std::sqrt((phase - prevPhase) * (phase - prevPhase) +
                                (moment - prevMoment) * (moment - prevMoment));
    for (long i = 0; i < n; ++i) {
        // A K sample that is not finite leaves K as the last finite one.
        if (kIn && std::isfinite(kIn[i])) {
            k = kIn[i];
        }
        position += increment;
        if (position >= 1.0) {
            if (reset_.load(relaxed) && reset_.exchange(false, std::memory_order_acquire)) {
                // The initial point replaces the previous iterate, so the output jumps to it
                // instead of gliding there.
                prevMoment = moment0_.load(relaxed);
                prevPhase = phase0_.load(relaxed) + 0.5;
            } else {
                prevPhase = phase;
                prevMoment = moment;
            }
            // Phases count in cycles, hence K / (2 pi). The new moment, not the old one, then
            // moves the phase.
            moment = k * 0.15915494309189535 * fastSine(prevPhase) + prevMoment;
            phase = std::fmod(prevPhase + moment, 2.0);
            // Both ends shift together, so the line between them and the distance stay right: 1.2
            // to 1.6 becomes 0.2 to 0.6.
            if (phase > 1.5) {
                phase -= 1.0;
                prevPhase -= 1.0;
            }
            if (phase < -0.5) {
                phase += 1.0;
                prevPhase += 1.0;
            }
            velocity = std::sqrt((phase - prevPhase) * (phase - prevPhase) +
                                 (moment - prevMoment) * (moment - prevMoment));
            position -= 1.0;
        }
        // kIn[i] has been read by now, so the outputs may overwrite it when vectors share memory.
        momentOut[i] = moment * position + prevMoment * (1.0 - position);
        // The 0.5 taken off undoes the one added at a restart, so the output starts from phase0 as
        // given.
        double a = position * phase + (1.0 - position) * prevPhase - 0.5;
        if (a < -1.0) {
            a += 1.0;
        }
        if (a > 1.0) {
            a -= 1.0;
        }
        phaseOut[i] = a;
        if (velocityOut) {
            velocityOut[i] = velocity;
        }
    }
    phase_ = phase;
    moment_ = moment;
    prevPhase_ = prevPhase;
    prevMoment_ = prevMoment;
    position_ = position;
    // The last K of the signal stays in force once the signal is disconnected.
    if (kIn && n > 0) {
        k_.store(k, relaxed);
    }
}

}  // namespace kovra
