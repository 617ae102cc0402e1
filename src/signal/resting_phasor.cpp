#include "resting_phasor.h"

#include <cmath>

namespace kovra {

namespace {
constexpr auto relaxed = std::memory_order_relaxed;
}

// At most 1 (a NaN ratio counts as above it): one full cycle per sample.
double RestingPhasor::incrementFor(double frequency) const {
    const double ratio = frequency / sampleRate_.load(relaxed);
    return ratio < 1.0 ? ratio : 1.0;
}

void RestingPhasor::setFrequency(double frequency) {
    if (!std::isfinite(frequency)) {
        return;
    }
    const double f = std::fabs(frequency);
    frequency_.store(f, relaxed);
    if (frequency != 0.0) {
        increment_.store(incrementFor(f), relaxed);
    }
}

void RestingPhasor::jumpTo(double x) {
    if (!std::isfinite(x)) {
        return;
    }
    double whole = 0.0;
    double fraction = std::modf(x, &whole);
    if (fraction < 0.0) {
        fraction += 1.0;
    }
    jumpTarget_.store(fraction, relaxed);
    jumpPending_.store(true, std::memory_order_release);
}

void RestingPhasor::setSampleRate(double sampleRate) {
    sampleRate_.store(sampleRate, relaxed);
    const double f = std::fabs(frequency_.load(relaxed));
    frequency_.store(f, relaxed);
    if (f != 0.0) {
        increment_.store(incrementFor(f), relaxed);
    }
}

void RestingPhasor::process(const double* in, double* out, long n) {
    // A plain load first: most blocks have no jump and need no atomic exchange.
    if (jumpPending_.load(relaxed) && jumpPending_.exchange(false, std::memory_order_acquire)) {
        phase_ = jumpTarget_.load(relaxed);
    }
    double frequency = frequency_.load(relaxed);
    double increment = increment_.load(relaxed);
    const double startIncrement = increment;
    const double sampleRate = sampleRate_.load(relaxed);
    double phase = phase_;
    // One sample: at frequency 0 the ramp stops at the top of its cycle.
    const auto step = [&phase, &increment](double frequency) {
        if (frequency == 0.0 && phase + increment > 1.0) {
            increment = 0.0;
        }
        phase += increment;
        if (phase > 1.0) {
            phase -= 1.0;
        }
        return phase;
    };
    if (in) {
        for (long k = 0; k < n; ++k) {
            const double x = in[k];
            // A sample that is not finite leaves the frequency as the last
            // finite one made it.
            if (std::isfinite(x)) {
                frequency = std::fabs(x);
                if (x != 0.0) {
                    const double ratio = frequency / sampleRate;
                    increment = ratio < 1.0 ? ratio : 1.0;
                }
            }
            out[k] = step(frequency);
        }
        frequency_.store(frequency, relaxed);
    } else if (frequency != 0.0) {
        for (long k = 0; k < n; ++k) {
            out[k] = step(1.0);
        }
    } else {
        for (long k = 0; k < n; ++k) {
            out[k] = step(0.0);
        }
    }
    phase_ = phase;
    // Only what the block changed goes back, so a handler's value is not undone.
    if (increment != startIncrement) {
        increment_.store(increment, relaxed);
    }
}

}  // namespace kovra
