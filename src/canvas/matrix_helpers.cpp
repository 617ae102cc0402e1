/*
 * Maps rectangles, displacements and box sizes through an affine matrix and writes each result
 * over the caller's arguments. Rectangles are mapped with the translation, the other two with the
 * linear part alone; both box functions gather least and greatest edges through one helper.
 */
#include "matrix_helpers.h"

#include <cmath>

namespace kovra::canvas {

namespace {

// The least and greatest of four values by ordered comparisons from a start.
void widen(double v, double& least, double& greatest) {
    if (v < least) {
        least = v;
    }
    if (v > greatest) {
        greatest = v;
    }
}

}  // namespace

void transformRect(t_rect& accumulator, const t_jmatrix& matrix, const t_rect& rect) {
    double left = accumulator.x;
    double top = accumulator.y;
    double right = accumulator.x + accumulator.width;
    double bottom = accumulator.y + accumulator.height;
    // Left as NaN, the edge would fail every later comparison and never take a corner.
    if (std::isnan(right)) {
        right = -INFINITY;
    }
    if (std::isnan(bottom)) {
        bottom = -INFINITY;
    }
    const double corners[4][2] = {{rect.x, rect.y},
                                  {rect.x + rect.width, rect.y},
                                  {rect.x, rect.y + rect.height},
                                  {rect.x + rect.width, rect.y + rect.height}};
    for (const auto& corner : corners) {
        double x = corner[0];
        double y = corner[1];
        jgraphics_matrix_transform_point(&matrix, &x, &y);
        widen(x, left, right);
        widen(y, top, bottom);
    }
    // If no corner was added to an empty box, right - left is -inf again, so the box stays empty
    // for the next call.
    accumulator = {left, top, right - left, bottom - top};
}

void transformDistance(const t_jmatrix& matrix, double& dx, double& dy) {
    // Both sums come before dx is overwritten, because y needs the old dx too.
    double x = matrix.xx * dx + matrix.xy * dy;
    double y = matrix.yx * dx + matrix.yy * dy;
    dx = x;
    dy = y;
}

void transformedBoxSize(double& width, double& height, const t_jmatrix& matrix) {
    // The corner (0, 0) stays at (0, 0); the other three are the two mapped
    // edges and their sum.
    double xs[3] = {matrix.xx * width, matrix.xy * height, matrix.xx * width + matrix.xy * height};
    double ys[3] = {matrix.yx * width, matrix.yy * height, matrix.yx * width + matrix.yy * height};
    // Starting from 0 counts the fixed corner. A quarter turn (xx 0, xy -1, yx 1, yy 0) of a 10 by
    // 4 box gives x from -4 to 0 and y from 0 to 10, so 4 by 10.
    double left = 0;
    double right = 0;
    double top = 0;
    double bottom = 0;
    for (int i = 0; i < 3; ++i) {
        widen(xs[i], left, right);
        widen(ys[i], top, bottom);
    }
    width = right - left;
    height = bottom - top;
}

}  // namespace kovra::canvas
