#include "stat_window.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

namespace kovra::stat {

namespace {

constexpr double infinity = std::numeric_limits<double>::infinity();
constexpr double quietNaN = std::numeric_limits<double>::quiet_NaN();

// NaN becomes both extremes: only a comparison that holds keeps the old one.
void lowerMinimum(double& minimum, double v) {
    if (!(v > minimum)) {
        minimum = v;
    }
}

void raiseMaximum(double& maximum, double v) {
    if (!(maximum > v)) {
        maximum = v;
    }
}

// The value itself, not one equal to it: +0 and -0 are different candidates.
bool sameValue(double a, double b) {
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

// Appends v to a queue of candidates, after dropping those that v replaces in
// a scan from the newest value: the ones it precedes (comparison holds)
// back to the last NaN. The append comes first, so that when it fails
// nothing has changed.
template <typename Precedes>
void enqueue(std::deque<double>& candidates, double v, Precedes precedes) {
    candidates.push_back(v);
    auto first = candidates.end() - 1;
    while (first != candidates.begin() && precedes(v, *(first - 1))) {
        --first;
    }
    candidates.erase(first, candidates.end() - 1);
}

// The ranges of magnitudes and their scales. A window's largest finite
// magnitude M picks the range. Scaled, M is at most 2^424, so a scaled value
// shifted by another is at most 2^425, its square at most 2^850, and a sum
// of 2^60 squares stays finite; and M is at least 2^-400 but in the small
// range, where the scale is exact for every value, so the spacing of values
// near M is at least 2^-452 and its square no subnormal. Scaling is exact
// but for values below 2^-422 in the large range, which lose what lies
// below 2^-822 times M, far below the rounding of every result.
constexpr double smallLimit = 0x1p-400;  // below: the small range
constexpr double largeLimit = 0x1p400;   // above: the large range
constexpr double smallScale = 0x1p600;
constexpr double largeScale = 0x1p-600;

}  // namespace

void StatWindow::CompensatedSum::add(double x) {
    const double t = sum + x;
    if (std::fabs(sum) >= std::fabs(x)) {
        compensation += (sum - t) + x;
    } else {
        compensation += (x - t) + sum;
    }
    sum = t;
}

StatWindow::StatWindow(long windowSize) : windowSize_(windowSize > 0 ? windowSize : 0) {
    clear();
}

void StatWindow::clear() {
    values_.clear();
    minimumCandidates_.clear();
    maximumCandidates_.clear();
    range_ = Range::Small;
    scale_ = smallScale;
    shift_ = 0;
    sum_ = {};
    sumOfSquares_ = {};
    farthest_ = 0;
    nanCount_ = positiveInfinities_ = negativeInfinities_ = 0;
    middleCount_ = largeCount_ = 0;
    departuresSinceRecompute_ = 0;
    mean_ = 0;
    deviation_ = 0;
    minimum_ = infinity;
    maximum_ = -infinity;
}

StatWindow::Range StatWindow::neededRange() const {
    if (largeCount_ > 0) {
        return Range::Large;
    }
    return middleCount_ > 0 ? Range::Middle : Range::Small;
}

// Counts a value in (step 1) or out (step -1).
void StatWindow::count(double v, long step) {
    const double magnitude = std::fabs(v);
    if (std::isnan(v)) {
        nanCount_ += step;
    } else if (v == infinity) {
        positiveInfinities_ += step;
    } else if (v == -infinity) {
        negativeInfinities_ += step;
    } else if (magnitude > largeLimit) {
        largeCount_ += step;
    } else if (magnitude >= smallLimit) {
        middleCount_ += step;
    }
}

// A value beyond the sums' range may overflow them; the sums are then
// recomputed with the new scale before they are read.
void StatWindow::include(double v) {
    count(v, 1);
    if (std::isfinite(v)) {
        const double d = v * scale_ - shift_;
        sum_.add(d);
        sumOfSquares_.add(d * d);
        farthest_ = std::max(farthest_, std::fabs(d));
    }
}

void StatWindow::exclude(double v) {
    count(v, -1);
    if (std::isfinite(v)) {
        const double d = v * scale_ - shift_;
        sum_.add(-d);
        sumOfSquares_.add(-(d * d));
    }
}

// The sums from scratch, scaled for the window's range and shifted by the
// newest finite value, so that the shifted values are small next to the
// values themselves.
void StatWindow::recomputeSums() {
    range_ = neededRange();
    scale_ = range_ == Range::Large ? largeScale : range_ == Range::Middle ? 1.0 : smallScale;
    shift_ = 0;
    for (double v : values_) {
        if (std::isfinite(v)) {
            shift_ = v * scale_;
            break;
        }
    }
    sum_ = {};
    sumOfSquares_ = {};
    farthest_ = 0;
    for (double v : values_) {
        if (std::isfinite(v)) {
            const double d = v * scale_ - shift_;
            sum_.add(d);
            sumOfSquares_.add(d * d);
            farthest_ = std::max(farthest_, std::fabs(d));
        }
    }
    departuresSinceRecompute_ = 0;
}

// Read with finite extremes and no NaN in the window: the extremes then hold
// every value in the window (a non-finite value spoils the results whatever
// the sums say).
bool StatWindow::sumsDrifted() const {
    const double below = minimum_ * scale_ - shift_;
    const double above = maximum_ * scale_ - shift_;
    return below > 0 || above < 0 || farthest_ > 4 * std::max(-below, above);
}

// On failure nothing changes.
void StatWindow::enqueueCandidates(double v) {
    enqueue(minimumCandidates_, v, [](double a, double b) { return a < b; });
    try {
        enqueue(maximumCandidates_, v, [](double a, double b) { return a > b; });
    } catch (...) {
        minimumCandidates_.pop_back();
        throw;
    }
}

// A departing value that is no candidate was replaced by a later one.
void StatWindow::dequeueCandidates(double m) {
    if (!minimumCandidates_.empty() && sameValue(minimumCandidates_.front(), m)) {
        minimumCandidates_.pop_front();
    }
    if (!maximumCandidates_.empty() && sameValue(maximumCandidates_.front(), m)) {
        maximumCandidates_.pop_front();
    }
}

// Newest to oldest, only the extremes that carry their mark; with a window
// size the queues of candidates hold what the scan would give.
void StatWindow::rescanExtremes() {
    const bool minimumMarked = minimum_ == infinity;
    const bool maximumMarked = maximum_ == -infinity;
    if (windowSize_ != 0) {
        if (minimumMarked) {
            minimum_ = minimumCandidates_.front();
        }
        if (maximumMarked) {
            maximum_ = maximumCandidates_.front();
        }
        return;
    }
    for (double v : values_) {
        if (minimumMarked) {
            lowerMinimum(minimum_, v);
        }
        if (maximumMarked) {
            raiseMaximum(maximum_, v);
        }
    }
}

void StatWindow::addValue(double v) {
    values_.push_front(v);
    if (windowSize_ != 0) {
        try {
            enqueueCandidates(v);
        } catch (...) {
            values_.pop_front();
            throw;
        }
    }
    include(v);
    if (values_.size() == 1) {
        recomputeSums();
    }
    lowerMinimum(minimum_, v);
    raiseMaximum(maximum_, v);
    if (windowSize_ != 0 && values_.size() > static_cast<unsigned long>(windowSize_)) {
        const double m = values_.back();
        exclude(m);
        dequeueCandidates(m);
        if (m == minimum_) {
            minimum_ = infinity;
        }
        if (m == maximum_) {
            maximum_ = -infinity;
        }
        values_.pop_back();
        ++departuresSinceRecompute_;
    }
    updateStatistics();
}

// The queues of candidates are built when the window gets a size (on failure
// nothing changes) and let go when it loses it.
void StatWindow::setSize(long n) {
    const long size = n > 0 ? n : 0;
    const auto kept = std::min(values_.size(), size > 0 ? static_cast<unsigned long>(size) : values_.size());
    if (size == 0) {
        minimumCandidates_ = {};
        maximumCandidates_ = {};
    } else if (windowSize_ == 0) {
        StatWindow built;
        for (auto v = values_.rend() - static_cast<long>(kept); v != values_.rend(); ++v) {
            built.enqueueCandidates(*v);
        }
        minimumCandidates_.swap(built.minimumCandidates_);
        maximumCandidates_.swap(built.maximumCandidates_);
    } else {
        for (auto v = values_.rbegin(); v != values_.rend() - static_cast<long>(kept); ++v) {
            dequeueCandidates(*v);
        }
    }
    windowSize_ = size;
    if (kept < values_.size()) {
        for (auto v = values_.begin() + static_cast<long>(kept); v != values_.end(); ++v) {
            count(*v, -1);
        }
        values_.resize(kept);
        minimum_ = infinity;
        maximum_ = -infinity;
        rescanExtremes();
        recomputeSums();
    }
    updateStatistics();
}

// A change of range happens when a value of a higher range enters, or when
// the last value of the current range leaves, a window's length after it
// entered: with the periodic recomputation, at most a few recomputations per
// window's length of inputs, so the cost per input stays amortised constant.
// Without a window size no value leaves, so an extreme is rescanned only
// while it is itself an infinity.
void StatWindow::updateStatistics() {
    mean_ = 0;
    deviation_ = 0;
    if (values_.empty()) {
        return;
    }
    if (minimum_ == infinity || maximum_ == -infinity) {
        rescanExtremes();
    }
    if (neededRange() != range_ || departuresSinceRecompute_ >= values_.size() ||
        (nanCount_ == 0 && std::isfinite(minimum_) && std::isfinite(maximum_) && sumsDrifted())) {
        recomputeSums();
    }
    const double n = static_cast<double>(values_.size());
    if (nanCount_ > 0 || (positiveInfinities_ > 0 && negativeInfinities_ > 0)) {
        mean_ = quietNaN;
        deviation_ = quietNaN;
    } else if (positiveInfinities_ > 0 || negativeInfinities_ > 0) {
        mean_ = positiveInfinities_ > 0 ? infinity : -infinity;
        deviation_ = quietNaN;
    } else {
        const double shiftedMean = sum_.value() / n;
        mean_ = (shift_ + shiftedMean) / scale_;
        const double variance = sumOfSquares_.value() / n - shiftedMean * shiftedMean;
        // A negative rounding residue counts as 0; NaN stays NaN.
        deviation_ = std::sqrt(variance < 0 ? 0 : variance) / scale_;
    }
}

Results StatWindow::results() const {
    return {mean_, deviation_, minimum_, maximum_, static_cast<long>(values_.size())};
}

}  // namespace kovra::stat
