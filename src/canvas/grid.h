// The canvas grid along one axis: which lines a paint draws, and where a
// dragged point snaps to.
#pragma once

namespace kovra::canvas {

// Lines at start + i·step for i from 0 to count - 1; the last one is at end.
struct GridLines {
    double start = 0;
    double end = 0;
    long count = 0;
};

// The lines from the greatest multiple of step not above low to the least
// multiple not below high. A step of 0 draws no lines and spans low to high.
// False (nothing to draw) when a value is not finite, the step is negative,
// or there would be more than maxLines lines.
bool gridLines(double low, double high, double step, long maxLines, GridLines& out);

// The nearest multiple of step (half-way values go up); the value itself when
// the step is 0 or not finite.
double snapToGrid(double value, double step);

}  // namespace kovra::canvas
