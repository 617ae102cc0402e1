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
    shift_ = 0;
    sum_ = {};
    sumOfSquares_ = {};
    nanCount_ = positiveInfinities_ = negativeInfinities_ = 0;
    departuresSinceRecompute_ = 0;
    mean_ = 0;
    deviation_ = 0;
    minimum_ = infinity;
    maximum_ = -infinity;
}

void StatWindow::include(double v) {
    if (std::isnan(v)) {
        ++nanCount_;
    } else if (v == infinity) {
        ++positiveInfinities_;
    } else if (v == -infinity) {
        ++negativeInfinities_;
    } else {
        const double d = v - shift_;
        sum_.add(d);
        sumOfSquares_.add(d * d);
    }
}

void StatWindow::exclude(double v) {
    if (std::isnan(v)) {
        --nanCount_;
    } else if (v == infinity) {
        --positiveInfinities_;
    } else if (v == -infinity) {
        --negativeInfinities_;
    } else {
        const double d = v - shift_;
        sum_.add(-d);
        sumOfSquares_.add(-(d * d));
    }
}

// The sums and counts from scratch, shifted by the newest finite value so that
// the shifted values are small next to the values themselves.
void StatWindow::recomputeSums() {
    shift_ = 0;
    for (double v : values_) {
        if (std::isfinite(v)) {
            shift_ = v;
            break;
        }
    }
    sum_ = {};
    sumOfSquares_ = {};
    nanCount_ = positiveInfinities_ = negativeInfinities_ = 0;
    for (double v : values_) {
        include(v);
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
    if (values_.size() == 1) {
        shift_ = std::isfinite(v) ? v : 0;
    }
    include(v);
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
        values_.resize(static_cast<unsigned long>(n));
        minimum_ = infinity;
        maximum_ = -infinity;
        rescanExtremes();
        recomputeSums();
    }
    updateStatistics();
}

void StatWindow::updateStatistics() {
    mean_ = 0;
    deviation_ = 0;
    if (values_.empty()) {
        return;
    }
    const bool rescan = minimum_ == infinity || maximum_ == -infinity;
    const bool overflowed = !std::isfinite(sum_.value()) || !std::isfinite(sumOfSquares_.value());
    if (rescan) {
        rescanExtremes();
    }
    if (rescan || overflowed || departuresSinceRecompute_ >= values_.size()) {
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
        mean_ = shift_ + shiftedMean;
        const double variance = sumOfSquares_.value() / n - shiftedMean * shiftedMean;
        // A negative rounding residue counts as 0; NaN stays NaN.
        deviation_ = std::sqrt(variance < 0 ? 0 : variance);
    }
}

Results StatWindow::results() const {
    return {mean_, deviation_, minimum_, maximum_, static_cast<long>(values_.size())};
}

}  // namespace kovra::stat
