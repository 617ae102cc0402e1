#include "gain_follower.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <stdexcept>
#include <string>

namespace kovra {

namespace {

constexpr auto relaxed = std::memory_order_relaxed;
constexpr double kSmallestSum = 2.220446049250313e-16;  // 2^-52
constexpr int kRecomputePeriod = 15;

size_t windowFor(long window) {
    return static_cast<size_t>(window > 0 ? window : GainFollower::kDefaultWindow);
}

std::unique_ptr<double[]> zeros(size_t count) {
    try {
        return std::make_unique<double[]>(count);
    } catch (const std::bad_alloc&) {
        throw std::runtime_error("cannot allocate a window of " + std::to_string(count) +
                                 " samples");
    }
}

}  // namespace

GainFollower::GainFollower(double level, long window)
    : window_(windowFor(window)), level_(std::fabs(level)) {
    input_.values = zeros(window_);
    reference_.values = zeros(window_);
}

void GainFollower::setLevel(double level) { level_.store(std::fabs(level), relaxed); }

void GainFollower::requestMode(bool rms) { requestedMode_.store(rms ? 1 : 0, relaxed); }

void GainFollower::applyRequestedMode() {
    const int mode = requestedMode_.exchange(-1, relaxed);
    if (mode >= 0) {
        restart(mode == 1);
    }
}

void GainFollower::restart(bool rms) {
    rms_ = rms;
    std::fill(input_.values.get(), input_.values.get() + window_, 0.0);
    std::fill(reference_.values.get(), reference_.values.get() + window_, 0.0);
    input_.next = 0;
    reference_.next = 0;
    inputSum_ = 0.0;
    referenceSum_ = 0.0;
}

// Pushes the newest value and drops the oldest; returns the new running sum.
// A value that is not finite enters as 0, so it cannot poison the sum.
double GainFollower::slide(Window& w, double& sum, double value) {
    if (!std::isfinite(value)) {
        value = 0.0;
    }
    const double oldest = w.values[w.next];
    w.values[w.next] = value;
    w.next = w.next + 1 == window_ ? 0 : w.next + 1;
    sum = (value + sum) - oldest;
    return sum;
}

// Newest to oldest, from 0.
double GainFollower::exactSum(const Window& w) const {
    double sum = 0.0;
    for (size_t i = w.next; i-- > 0;) {
        sum += w.values[i];
    }
    for (size_t i = window_; i-- > w.next;) {
        sum += w.values[i];
    }
    return sum;
}

void GainFollower::recompute() {
    inputSum_ = exactSum(input_);
    referenceSum_ = exactSum(reference_);
}

void GainFollower::process(const double* input, const double* reference, double* output, long n) {
    applyRequestedMode();
    const bool rms = rms_;
    const double level = level_.load(relaxed);
    const double target = rms ? static_cast<double>(window_) * level * level
                              : static_cast<double>(window_) * level;
    // One exact recompute per block at most when a sum overflows.
    bool recomputed = false;
    for (long k = 0; k < n; ++k) {
        const double x = input[k];
        slide(input_, inputSum_, rms ? x * x : std::fabs(x));
        double t = target;
        if (reference) {
            const double y = reference[k];
            slide(reference_, referenceSum_, rms ? y * y : std::fabs(y));
            t = std::max(0.0, referenceSum_);
        }
        if (!recomputed && !(std::isfinite(inputSum_) && std::isfinite(referenceSum_))) {
            recompute();
            recomputed = true;
            if (reference) {
                t = std::max(0.0, referenceSum_);
            }
        }
        double gain = t / std::max(kSmallestSum, inputSum_);
        if (rms) {
            gain = std::sqrt(gain);
        }
        output[k] = gain * x;
    }
    if (--recomputeCountdown_ <= 0) {
        recompute();
        recomputeCountdown_ = kRecomputePeriod;
    }
}

}  // namespace kovra
