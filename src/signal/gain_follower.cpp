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

// Memory is never refused on some systems, only taken away later: a window
// above the maximum is refused here.
size_t windowFor(long long window) {
    if (window > GainFollower::kMaxWindow) {
        throw std::length_error("a window of " + std::to_string(window) +
                                " samples is more than the largest, " +
                                std::to_string(GainFollower::kMaxWindow));
    }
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

// Pushes the newest value into a ring and drops the oldest, keeping its
// running sum. A value that is not finite enters as 0, so it cannot poison
// the sum.
void slide(double* ring, size_t window, size_t& next, double& sum, double value) {
    if (!std::isfinite(value)) {
        value = 0.0;
    }
    const double oldest = ring[next];
    ring[next] = value;
    next = next + 1 == window ? 0 : next + 1;
    sum = (value + sum) - oldest;
}

}  // namespace

GainFollower::GainFollower(double level, long long window)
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
    const double level = level_.load(relaxed);
    const double window = static_cast<double>(window_);
    if (rms_) {
        const double target = window * level * level;
        reference ? run<true, true>(input, reference, output, n, target)
                  : run<true, false>(input, reference, output, n, target);
    } else {
        const double target = window * level;
        reference ? run<false, true>(input, reference, output, n, target)
                  : run<false, false>(input, reference, output, n, target);
    }
    if (--recomputeCountdown_ <= 0) {
        recompute();
        recomputeCountdown_ = kRecomputePeriod;
    }
}

// The block with the running state in locals: the output may share memory
// with the members' types, so working on the members would reload and store
// them every sample.
template <bool Rms, bool WithReference>
void GainFollower::run(const double* input, const double* reference, double* output, long n,
                       double target) {
    const auto energy = [](double x) { return Rms ? x * x : std::fabs(x); };
    double* const inputRing = input_.values.get();
    double* const referenceRing = reference_.values.get();
    size_t inputNext = input_.next;
    size_t referenceNext = reference_.next;
    double inputSum = inputSum_;
    double referenceSum = referenceSum_;
    // One exact recompute per block at most when a sum overflows.
    bool recomputed = false;
    for (long k = 0; k < n; ++k) {
        const double x = input[k];
        slide(inputRing, window_, inputNext, inputSum, energy(x));
        if constexpr (WithReference) {
            slide(referenceRing, window_, referenceNext, referenceSum, energy(reference[k]));
        }
        if (!(std::isfinite(inputSum) && std::isfinite(referenceSum)) && !recomputed) {
            input_.next = inputNext;
            reference_.next = referenceNext;
            recompute();
            inputSum = inputSum_;
            referenceSum = referenceSum_;
            recomputed = true;
        }
        const double t = WithReference ? std::max(0.0, referenceSum) : target;
        const double gain = t / std::max(kSmallestSum, inputSum);
        output[k] = (Rms ? std::sqrt(gain) : gain) * x;
    }
    input_.next = inputNext;
    reference_.next = referenceNext;
    inputSum_ = inputSum;
    referenceSum_ = referenceSum;
}

}  // namespace kovra
