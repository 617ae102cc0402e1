#include "grid.h"

#include <cmath>

namespace kovra::canvas {

bool gridLines(double low, double high, double step, long maxLines, GridLines& out) {
    out = {};
    if (!std::isfinite(low) || !std::isfinite(high) || !std::isfinite(step) || step < 0 ||
        low > high) {
        return false;
    }
    if (step == 0) {
        out = {low, high, 0};
        return true;
    }
    double start = low - std::fmod(low, step);
    if (std::fmod(low, step) < 0) {
        start -= step;
    }
    double end = high - std::fmod(high, step);
    if (std::fmod(high, step) > 0) {
        end += step;
    }
    // Both ends are multiples of the step, so the quotient is a whole number
    // up to rounding: counted as an integer, the loop always ends.
    const double intervals = std::round((end - start) / step);
    if (!std::isfinite(intervals) || intervals + 1 > static_cast<double>(maxLines)) {
        return false;
    }
    out = {start, end, static_cast<long>(intervals) + 1};
    return true;
}

double snapToGrid(double value, double step) {
    if (step == 0 || !std::isfinite(step)) {
        return value;
    }
    return std::floor(value / step + 0.5) * step;
}

}  // namespace kovra::canvas
