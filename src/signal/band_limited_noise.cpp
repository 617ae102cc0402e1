/*
 * Turns a frequency into an integer step of a 64-bit phase and shapes random line segments with a
 * glide table. The setters compute the step and leave it in relaxed atomics, which process loads
 * once per block. Each sample advances the phase; a wrap makes nextTarget start a new segment, and
 * the table's value scales the segment's delta. Phase and segment carry over between blocks and
 * have no lock, so only one thread may run process.
 */
#include "band_limited_noise.h"

#include "random.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

namespace kovra {

namespace {

constexpr auto relaxed = std::memory_order_relaxed;
constexpr size_t kGlideIntervals = 8192;
constexpr double kTwoTo64 = 18446744073709551616.0;

// Half a cosine period rising from exactly 0 to exactly 1.
std::vector<double> raisedCosine() {
    // One point more than the intervals, because a curve loaded as not periodic needs both ends:
    // 8193 points give 8192 intervals, a power of two as loadPoints requires.
    std::vector<double> points(kGlideIntervals + 1);
    for (size_t i = 0; i <= kGlideIntervals; ++i) {
        // t runs from 1 to 3, so the sine goes from -1 through 0 at t = 2 to 1, and the points
        // from 0 through 0.5 to 1.
        const double t = 2.0 * static_cast<double>(i) / kGlideIntervals + 1.0;
        points[i] = (std::sin(t * -1.5707963267948966) + 1.0) * 0.5;
    }
    return points;
}

}  // namespace

BandLimitedNoise::BandLimitedNoise() : table_(0, nullptr, true) {
    const std::vector<double> glide = raisedCosine();
    if (!table_.loadPoints(glide.size(), glide.data(), false)) {
        throw std::runtime_error("cannot build the transition table");
    }
    segmentDelta_ = 2.0 * random01() - 1.0;
}

// The frequency must not be negative, as both tests would let it through; the callers here pass
// absolute values. At 44100 Hz, 441 gives 2^64 / 100, one segment every 100 samples.
uint64_t BandLimitedNoise::incrementFor(double phasePerHz, double sampleRate, double frequency) {
    // Both tests are false for NaN: no float-to-integer conversion out of range.
    const double units = phasePerHz * frequency;
    return frequency < sampleRate && units < kTwoTo64 ? static_cast<uint64_t>(units) : 0;
}

void BandLimitedNoise::setFrequency(double frequency) {
    const double f = std::fabs(frequency);
    frequency_.store(f, relaxed);
    increment_.store(incrementFor(phasePerHz_.load(relaxed), sampleRate_.load(relaxed), f), relaxed);
}

void BandLimitedNoise::setSampleRate(double sampleRate) {
    const double perHz = kTwoTo64 / sampleRate;
    sampleRate_.store(sampleRate, relaxed);
    phasePerHz_.store(perHz, relaxed);
    increment_.store(incrementFor(perHz, sampleRate, frequency_.load(relaxed)), relaxed);
}

void BandLimitedNoise::nextTarget() {
    // The old segment ended at start plus delta, so the new one begins there without a jump. From
    // start 0.25 and delta 0.5 it begins at 0.75; a target of -0.5 makes the new delta -1.25.
    segmentStart_ += segmentDelta_;
    segmentDelta_ = (2.0 * random01() - 1.0) - segmentStart_;
}

void BandLimitedNoise::process(const double* in, double* out, long n) {
    if (table_.empty()) {
        std::fill(out, out + n, 0.0);
        return;
    }
    uint64_t increment = increment_.load(relaxed);
    const double phasePerHz = phasePerHz_.load(relaxed);
    const double sampleRate = sampleRate_.load(relaxed);
    const InterpolationTable::Reader glide = table_.reader();
    double frequency = 0.0;
    uint64_t phase = phase_;
    // The segment in locals: the output may share memory with the members' type.
    double start = segmentStart_;
    double delta = segmentDelta_;
    const auto sample = [&] {
        phase += increment;
        // An unsigned sum is smaller than its addend exactly when it wrapped. An increment of 0
        // never wraps, so the output holds.
        if (phase < increment) {
            nextTarget();
            start = segmentStart_;
            delta = segmentDelta_;
        }
        return glide(phase) * delta + start;
    };
    if (in) {
        for (long k = 0; k < n; ++k) {
            frequency = std::fabs(in[k]);
            increment = incrementFor(phasePerHz, sampleRate, frequency);
            out[k] = sample();
        }
    } else {
        for (long k = 0; k < n; ++k) {
            out[k] = sample();
        }
    }
    phase_ = phase;
    // The last signal value stays in force once the signal is disconnected. An empty block must
    // not store its initial 0.
    if (in && n > 0) {
        frequency_.store(frequency, relaxed);
        increment_.store(increment, relaxed);
    }
}

}  // namespace kovra
