/*
 * Builds the table that Reader looks up by phase. loadPoints accepts only a power-of-two number of
 * intervals, so that a shift and a mask can split the phase, and it sets intervals_ last. A failed
 * load therefore leaves an empty table, the old curve being gone already.
 */
#include "interpolation_table.h"

#include <bit>
#include <cmath>
#include <new>
#include <vector>

namespace kovra {

namespace {

constexpr size_t kDefaultIntervals = 4096;

std::vector<double> cosinePeriod() {
    std::vector<double> points(kDefaultIntervals);
    for (size_t i = 0; i < kDefaultIntervals; ++i) {
        points[i] = std::cos(2.0 * M_PI * static_cast<double>(i) / kDefaultIntervals);
    }
    return points;
}

}  // namespace

InterpolationTable::InterpolationTable(size_t count, const double* points, bool periodic) {
    if (count == 0) {
        const std::vector<double> cosine = cosinePeriod();
        loadPoints(cosine.size(), cosine.data(), true);
    } else {
        loadPoints(count, points, periodic);
    }
}

bool InterpolationTable::loadPoints(size_t count, const double* points, bool periodic) {
    values_.reset();
    intervals_ = 0;
    if (count == 0 || !points) {
        return false;
    }
    const uint64_t intervals = periodic ? count : count - 1;
    // An integer test: a floating-point logarithm can miss an exact power of two.
    if (intervals < 2 || !std::has_single_bit(intervals)) {
        return false;
    }
    std::unique_ptr<double[]> values(new (std::nothrow) double[intervals + 1]);
    if (!values) {
        return false;
    }
    std::copy(points, points + count, values.get());
    // Lookups read the point after the interval, so the last interval needs a closing point.
    if (periodic) {
        values[intervals] = points[0];
    }
    const int log2 = std::countr_zero(intervals);
    // For 4096 intervals the logarithm is 12 and the shift 52: 12 bits select the interval and 52
    // form the fraction. At least 2 intervals keep the shift below 64.
    shift_ = static_cast<uint8_t>(64 - log2);
    fractionMask_ = (uint64_t{1} << shift_) - 1;
    fractionScale_ = std::ldexp(1.0, -shift_);
    values_ = std::move(values);
    intervals_ = intervals;
    return true;
}

}  // namespace kovra
