/*
 * Keeps running sums of input and reference energy and scales each input sample by their ratio. At
 * the start of a block, process takes over a requested mode, computes the fixed target and picks
 * one of four versions of run, so the loop tests neither mode nor reference. Other threads reach
 * the audio state only through the atomics level_ and requestedMode_.
 */
#include "gain_follower.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <stdexcept>
#include <string>

namespace kovra {

namespace {

constexpr auto relaxed = std::memory_order_relaxed;
// Lower bound for the divisor, so a silent window does not divide by zero.
constexpr double kSmallestSum = 2.220446049250313e-16;  // 2^-52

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

SlidingSum zeros(size_t count) {
    try {
        return SlidingSum(count);
    } catch (const std::bad_alloc&) {
        throw std::runtime_error("cannot allocate a window of " + std::to_string(count) +
                                 " samples");
    }
}

// A value that is not finite enters the window as 0, so it cannot poison the
// sum.
double finiteOrZero(double value) { return std::isfinite(value) ? value : 0.0; }

}  // namespace

// The reference window takes its size from input_, which must therefore stay declared before it.
// Equal sizes let sums be compared directly, without dividing by the window.
GainFollower::GainFollower(double level, long long window)
    : level_(std::isfinite(level) ? std::fabs(level) : 0.0),
      input_(zeros(windowFor(window))),
      reference_(zeros(input_.window())) {}

void GainFollower::setLevel(double level) {
    if (std::isfinite(level)) {
        level_.store(std::fabs(level), relaxed);
    }
}

void GainFollower::requestMode(bool rms) { requestedMode_.store(rms ? 1 : 0, relaxed); }

void GainFollower::applyRequestedMode() {
    // Swapping in -1 consumes the request, so it restarts the windows once; of several requests
    // between blocks the last wins.
    const int mode = requestedMode_.exchange(-1, relaxed);
    if (mode >= 0) {
        restart(mode == 1);
    }
}

// The sums hold squares in one mode and absolute values in the other, so old contents cannot be
// kept.
void GainFollower::restart(bool rms) {
    rms_ = rms;
    input_.clear();
    reference_.clear();
}

void GainFollower::process(const double* input, const double* reference, double* output, long n) {
    applyRequestedMode();
    const double level = level_.load(relaxed);
    const double window = static_cast<double>(input_.window());
    if (rms_) {
        // The target is a sum, like the one it is compared with. With window 100 and level 0.5 it
        // is 25; a steady input of 0.25 sums to 6.25, the gain is 4, and its root 2 gives 0.5.
        const double target = window * level * level;
        reference ? run<true, true>(input, reference, output, n, target)
                  : run<true, false>(input, reference, output, n, target);
    } else {
        const double target = window * level;
        reference ? run<false, true>(input, reference, output, n, target)
                  : run<false, false>(input, reference, output, n, target);
    }
}

template <bool Rms, bool WithReference>
void GainFollower::run(const double* input, const double* reference, double* output, long n,
                       double target) {
    // The check follows the squaring because a large finite sample can square to infinity.
    const auto energy = [](double x) { return finiteOrZero(Rms ? x * x : std::fabs(x)); };
    SlidingSum::Cursor inputSum = input_.cursor();
    SlidingSum::Cursor referenceSum = reference_.cursor();
    for (long k = 0; k < n; ++k) {
        const double x = input[k];
        const double sum = inputSum.push(energy(x));
        const double t = WithReference ? referenceSum.push(energy(reference[k])) : target;
        const double gain = t / std::max(kSmallestSum, sum);
        // Input and reference are read before this write, which lets the output share their
        // memory.
        output[k] = (Rms ? std::sqrt(gain) : gain) * x;
    }
    input_.store(inputSum);
    reference_.store(referenceSum);
}

}  // namespace kovra
