#include "stat_window.h"

#include <cmath>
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
    range_ = Range::Small;
    scale_ = smallScale;
    shift_ = 0;
    sum_ = {};
    sumOfSquares_ = {};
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
    for (double v : values_) {
        if (std::isfinite(v)) {
            const double d = v * scale_ - shift_;
            sum_.add(d);
            sumOfSquares_.add(d * d);
        }
    }
    departuresSinceRecompute_ = 0;
}

// Newest to oldest, only the extremes that carry their mark.
void StatWindow::rescanExtremes() {
    const bool minimumMarked = minimum_ == infinity;
    const bool maximumMarked = maximum_ == -infinity;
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
    include(v);
    if (values_.size() == 1) {
        recomputeSums();
    }
    lowerMinimum(minimum_, v);
    raiseMaximum(maximum_, v);
    if (windowSize_ != 0 && values_.size() > static_cast<unsigned long>(windowSize_)) {
        const double m = values_.back();
        exclude(m);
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

void StatWindow::setSize(long n) {
    windowSize_ = n > 0 ? n : 0;
    if (n > 0 && static_cast<unsigned long>(n) < values_.size()) {
        for (auto v = values_.begin() + n; v != values_.end(); ++v) {
            count(*v, -1);
        }
        values_.resize(static_cast<unsigned long>(n));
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
void StatWindow::updateStatistics() {
    mean_ = 0;
    deviation_ = 0;
    if (values_.empty()) {
        return;
    }
    const bool rescan = minimum_ == infinity || maximum_ == -infinity;
    if (rescan) {
        rescanExtremes();
    }
    if (rescan || neededRange() != range_ || departuresSinceRecompute_ >= values_.size()) {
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
