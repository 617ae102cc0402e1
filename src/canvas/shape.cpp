#include "shape.h"

#include <algorithm>
#include <cmath>

namespace kovra::canvas {

void Shape::bounds(DrawState&) {}

void Shape::boundsTransformed(DrawState& s, const t_jmatrix&) {
    bounds(s);
}

void Shape::paintTransformed(DrawState& s, const t_jmatrix&) {
    paint(s);
}

void Shape::appendCommand(std::vector<t_atom>& out) const {
    out.insert(out.end(), command_.begin(), command_.end());
}

void Shape::setCommand(t_symbol* keyword, const long& argc, const t_atom* argv) {
    command_.resize(1);
    atom_setsym(&command_[0], keyword);
    if (argv && argc > 0) {
        command_.insert(command_.end(), argv, argv + argc);
    }
}

t_jrgba blendColour(const DrawState& s, const t_jrgba& c) {
    t_jrgba out = c;
    if (s.faded) {
        const t_jrgba& b = s.backgroundColor;
        out = {(c.red + b.red) * 0.5, (c.green + b.green) * 0.5, (c.blue + b.blue) * 0.5,
               (c.alpha + b.alpha) * 0.5};
    }
    out.alpha *= s.opacity;
    return out;
}

void growBounds(DrawState& s, double x, double y, double rx, double ry) {
    if (x - rx < s.minX) {
        s.minX = x - rx;
    }
    if (y - ry < s.minY) {
        s.minY = y - ry;
    }
    if (x + rx > s.maxX) {
        s.maxX = x + rx;
    }
    if (y + ry > s.maxY) {
        s.maxY = y + ry;
    }
}

void growBounds(DrawState& s, double x, double y, double r) {
    growBounds(s, x, y, r, r);
}

double halfPen(DrawState& s) {
    // A negative width is passed on to the host as it is; whatever the host
    // makes of it, the margin of its size covers it.
    const double hp = std::fabs(s.penSize) * 0.5;
    if (s.transformMode) {
        if (hp > s.pixelMargin) {
            s.pixelMargin = hp;
        }
        return 0;
    }
    return hp;
}

void growByPen(DrawState& s, double x, double y) {
    const double hp = halfPen(s);
    growBounds(s, x, y, hp, hp);
}

namespace {

// The host's joins are mitred up to this ratio of mitre length to pen width,
// as the drawing engine's default; sharper joins are bevelled.
constexpr double kMiterLimit = 10;

// A join between a segment arriving in direction `in` and one leaving in
// direction `out` (the pen's space): a mitre reaches 1 / sin(angle / 2) halves
// of the pen from the join point, along the bisector on the outer side.
void join(DrawState& s, double inX, double inY, double outX, double outY) {
    const double inLength = std::hypot(inX, inY);
    const double outLength = std::hypot(outX, outY);
    if (!(inLength > 0 && outLength > 0 && std::isfinite(inLength) && std::isfinite(outLength))) {
        return;
    }
    const double ux = inX / inLength;
    const double uy = inY / inLength;
    const double vx = outX / outLength;
    const double vy = outY / outLength;
    // The cosine of the angle between the two segments at the join.
    const double cosine = -(ux * vx + uy * vy);
    // The engine mitres when 2 <= limit^2 * (1 - cosine); a little margin so
    // a join it mitres on rounding is counted too. A bevel stays within half
    // the pen of the join point.
    if (kMiterLimit * kMiterLimit * (1 - cosine) * (1 + 1e-9) < 2) {
        return;
    }
    const double bx = ux - vx;
    const double by = uy - vy;
    const double bisector = std::hypot(bx, by);
    if (!(bisector > 0)) {
        return;
    }
    const double reach = 1 / std::sqrt(std::max(1e-300, (1 - cosine) * 0.5));
    s.joinReachX = std::max(s.joinReachX, std::fabs(bx / bisector) * reach);
    s.joinReachY = std::max(s.joinReachY, std::fabs(by / bisector) * reach);
}

bool isZero(double dx, double dy) {
    return dx == 0 && dy == 0;
}

void resetPath(DrawState& s) {
    s.pathMinX = s.pathMinY = std::numeric_limits<double>::infinity();
    s.pathMaxX = s.pathMaxY = -std::numeric_limits<double>::infinity();
    s.joinReachX = s.joinReachY = 1;
    s.segmentArrived = false;
}

// Grows the bounds by the path's box with a fill's or a stroke's margin.
void growByPath(DrawState& s, bool stroke) {
    if (!(s.pathMinX <= s.pathMaxX && s.pathMinY <= s.pathMaxY)) {
        return;
    }
    const double reachX = stroke ? s.joinReachX : 1;
    const double reachY = stroke ? s.joinReachY : 1;
    const double hp = halfPen(s);
    if (s.transformMode) {
        s.pixelMargin = std::max(s.pixelMargin,
                                 std::fabs(s.penSize) * 0.5 * std::max(reachX, reachY));
    }
    growBounds(s, s.pathMinX, s.pathMinY, hp * reachX, hp * reachY);
    growBounds(s, s.pathMaxX, s.pathMaxY, hp * reachX, hp * reachY);
}

}  // namespace

void addPathPoint(DrawState& s, double x, double y) {
    s.pathMinX = std::min(s.pathMinX, x);
    s.pathMinY = std::min(s.pathMinY, y);
    s.pathMaxX = std::max(s.pathMaxX, x);
    s.pathMaxY = std::max(s.pathMaxY, y);
}

void addSegment(DrawState& s, double startDx, double startDy, double endDx, double endDy) {
    const t_jmatrix& m = s.penSpace;
    addPenSegment(s, m.xx * startDx + m.xy * startDy, m.yx * startDx + m.yy * startDy,
                  m.xx * endDx + m.xy * endDy, m.yx * endDx + m.yy * endDy);
}

void addPenSegment(DrawState& s, double startDx, double startDy, double endDx, double endDy) {
    if (isZero(startDx, startDy) || isZero(endDx, endDy)) {
        return;
    }
    if (s.segmentArrived) {
        join(s, s.arrivalX, s.arrivalY, startDx, startDy);
    }
    s.segmentArrived = true;
    s.arrivalX = endDx;
    s.arrivalY = endDy;
}

void newSubpath(DrawState& s) {
    s.segmentArrived = false;
}

void paintPathBounds(DrawState& s, bool stroke, bool preserve) {
    if (!penVisible(s)) {
        resetPath(s);
        return;
    }
    growByPath(s, stroke);
    if (!preserve) {
        resetPath(s);
    }
    newSubpath(s);
}

void strokeKeptPathBounds(DrawState& s) {
    if (penVisible(s)) {
        growByPath(s, true);
    }
    newSubpath(s);
}

void applyPen(DrawState& s) {
    jgraphics_move_to(s.graphics, s.currentX, s.currentY);
    jgraphics_set_line_width(s.graphics, s.penSize);
    jgraphics_set_source_jrgba(s.graphics, &s.penColor);
}

bool penVisible(const DrawState& s) {
    return s.penSize != 0 && s.penColor.alpha != 0;
}

}  // namespace kovra::canvas
