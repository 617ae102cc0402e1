// The canvas's matrix helpers against values worked out by hand.
#include "matrix_helpers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using kovra::canvas::transformDistance;
using kovra::canvas::transformedBoxSize;
using kovra::canvas::transformRect;

// Runs tables of matrices through three helpers that write their results back into their
// arguments, so each loop copies the inputs of a case before the call and compares the copies
// after it. The matrices are written in the order xx, yx, xy, yy, x0, y0. Box sizes and distances
// use only the first four entries; rectangles are moved by x0 and y0 as well.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

t_jmatrix rotation(double degrees) {
    double r = degrees * M_PI / 180;
    // Sends (1, 0) to (cos, sin) and (0, 1) to (-sin, cos). At 90 degrees the computed cosine is
    // not exactly 0, so results that use it need a tolerance.
    return {std::cos(r), std::sin(r), -std::sin(r), std::cos(r), 0, 0};
}

TEST(MatrixHelpers, TransformedBoxSizeIsTheBoxAroundTheMappedBox) {
    // The width of the box is |xx·w| + |xy·h|, and the height is built the same way from yx and
    // yy. The shear gives 10 + 2·5 = 20, and the singular matrix 10 + 5 = 15 both ways.
    struct Case {
        const char* name;
        t_jmatrix m;
        double width;
        double height;
        double wantWidth;
        double wantHeight;
    } cases[] = {
        {"identity", {1, 0, 0, 1, 0, 0}, 10, 5, 10, 5},
        {"translation is ignored", {1, 0, 0, 1, 100, -7}, 10, 5, 10, 5},
        {"scale", {2, 0, 0, 3, 0, 0}, 10, 5, 20, 15},
        {"mirror", {-1, 0, 0, 1, 0, 0}, 10, 5, 10, 5},
        {"quarter turn swaps the sides", rotation(90), 10, 5, 5, 10},
        {"half turn", rotation(180), 10, 5, 10, 5},
        // Corners x: 0, -5√2, -2.5√2, -7.5√2; y: 0, 5√2, -2.5√2, 2.5√2.
        {"135 degrees", rotation(135), 10, 5, 7.5 * std::sqrt(2.0), 7.5 * std::sqrt(2.0)},
        // x: 0, 10, 5·2, 20; y: 0, 0, 5, 5.
        {"shear", {1, 0, 2, 1, 0, 0}, 10, 5, 20, 5},
        {"negative width", {1, 0, 0, 1, 0, 0}, -10, 5, 10, 5},
        {"singular", {1, 1, 1, 1, 0, 0}, 10, 5, 15, 15},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        double w = c.width;
        double h = c.height;
        transformedBoxSize(w, h, c.m);
        EXPECT_NEAR(w, c.wantWidth, 1e-12);
        EXPECT_NEAR(h, c.wantHeight, 1e-12);
    }
}

TEST(MatrixHelpers, TransformDistanceUsesOnlyTheLinearPart) {
    struct Case {
        const char* name;
        t_jmatrix m;
        double dx;
        double dy;
        double wantX;
        double wantY;
    } cases[] = {
        {"translation is ignored", {1, 0, 0, 1, 5, 5}, 2, 3, 2, 3},
        {"scale", {2, 0, 0, -1, 9, 9}, 2, 3, 4, -3},
        // (xx·dx + xy·dy, yx·dx + yy·dy) with (1, 2, 3, 4).
        {"all four", {1, 2, 3, 4, 0, 0}, 5, 6, 1 * 5 + 3 * 6, 2 * 5 + 4 * 6},
        {"quarter turn", {0, 1, -1, 0, 0, 0}, 1, 0, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        double dx = c.dx;
        double dy = c.dy;
        // Each result needs both inputs, so dx must not be overwritten before dy is worked out:
        // (5, 6) gives 23 and 34.
        transformDistance(c.m, dx, dy);
        EXPECT_DOUBLE_EQ(dx, c.wantX);
        EXPECT_DOUBLE_EQ(dy, c.wantY);
    }
}

TEST(MatrixHelpers, TransformRectGrowsTheAccumulatorByTheMappedCorners) {
    // The start value for collecting corners. Its right edge, infinity minus infinity, is NaN, so
    // a corner has to win over NaN as well as over infinity.
    const t_rect empty = {kInf, kInf, -kInf, -kInf};
    struct Case {
        const char* name;
        t_rect accumulator;
        t_jmatrix m;
        t_rect rect;
        t_rect want;
    } cases[] = {
        {"unit square into an empty box", empty, {1, 0, 0, 1, 0, 0}, {0, 0, 1, 1}, {0, 0, 1, 1}},
        {"moved and scaled", empty, {2, 0, 0, 3, 10, 20}, {1, 1, 2, 2}, {12, 23, 4, 6}},
        // Corners (0,0) (4,0) (0,2) (4,2) turned a quarter: (0,0) (0,4) (-2,0) (-2,4).
        {"quarter turn", empty, {0, 1, -1, 0, 0, 0}, {0, 0, 4, 2}, {-2, 0, 2, 4}},
        {"grows an existing box", {0, 0, 1, 1}, {1, 0, 0, 1, 0, 0}, {5, -3, 1, 1}, {0, -3, 6, 4}},
        {"inside an existing box", {0, 0, 10, 10}, {1, 0, 0, 1, 0, 0}, {2, 2, 1, 1}, {0, 0, 10, 10}},
        {"negative size", empty, {1, 0, 0, 1, 0, 0}, {5, 5, -2, -3}, {3, 2, 2, 3}},
        {"NaN corners add nothing", {0, 0, 1, 1}, {1, 0, 0, 1, 0, 0}, {kNaN, 4, 1, 1}, {0, 0, 1, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        t_rect r = c.accumulator;
        // A NaN corner loses against the box already there. In that case yx is 0, but 0 times NaN
        // is still NaN, so the finite y of 4 adds no height either.
        transformRect(r, c.m, c.rect);
        EXPECT_DOUBLE_EQ(r.x, c.want.x);
        EXPECT_DOUBLE_EQ(r.y, c.want.y);
        EXPECT_DOUBLE_EQ(r.width, c.want.width);
        EXPECT_DOUBLE_EQ(r.height, c.want.height);
    }
}

}  // namespace
