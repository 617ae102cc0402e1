/*
 * Builds paths in the host's graphics context and, separately, works out how much room they take.
 * The bounds methods draw nothing: they record in the DrawState the painted extent, the box of the
 * unfinished path and the directions in which segments meet, which the fill and stroke commands
 * then turn into margins. The paint methods issue the host calls, and the transformed ones map the
 * coordinates through the matrix first. Path-building commands in either pass leave the current
 * point where the next one starts, so commands must run in their given order.
 */
#include "path_shapes.h"

#include "matrix_helpers.h"

#include <cmath>
#include <utility>

namespace kovra::canvas {

namespace {

// An invisible pen drops the path even when a preserving painter was asked for, which matches
// paintPathBounds. applyPen comes after the painting, so its width and colour apply from the next
// path on, not to this one.
void paintPath(DrawState& s, void (*painter)(t_jgraphics*)) {
    if (penVisible(s)) {
        painter(s.graphics);
    } else {
        jgraphics_new_path(s.graphics);
    }
    applyPen(s);
}

// Applies the translation as well, so it suits absolute points; offsets go through
// transformDistance.
void mapPoint(const t_jmatrix& m, double& x, double& y) {
    jgraphics_matrix_transform_point(&m, &x, &y);
}

// A straight segment from the current point to (x, y), in layer units.
void addLine(DrawState& s, double x, double y) {
    // Must run before the caller moves the current point. The start is added here because a move
    // adds no point to the path's box. A straight line leaves and arrives in the same direction,
    // hence the repeated pair; one of zero length is ignored by addPenSegment.
    addPathPoint(s, s.currentX, s.currentY);
    addPathPoint(s, x, y);
    addSegment(s, x - s.currentX, y - s.currentY, x - s.currentX, y - s.currentY);
}

// A curve from the current point through the control points: its directions
// at both ends are those of the first and last control points that differ
// from the end.
void addCurve(DrawState& s, double x1, double y1, double x2, double y2, double x3, double y3) {
    const double x0 = s.currentX;
    const double y0 = s.currentY;
    // The curve stays within the box of its control points, and pairing every x with every y gives
    // that same box.
    for (double x : {x0, x1, x2, x3}) {
        for (double y : {y0, y1, y2, y3}) {
            addPathPoint(s, x, y);
        }
    }
    // The first of three displacements that is not zero.
    const auto firstMove = [](const double (&d)[3][2]) {
        // With the start and first control point both at (0, 0) and the second at (10, 0), the
        // curve leaves in direction (10, 0). If all points coincide the result is (0, 0), which
        // addPenSegment ignores.
        for (const auto& move : d) {
            if (move[0] != 0 || move[1] != 0) {
                return std::pair(move[0], move[1]);
            }
        }
        return std::pair(0.0, 0.0);
    };
    const double fromStart[3][2] = {{x1 - x0, y1 - y0}, {x2 - x0, y2 - y0}, {x3 - x0, y3 - y0}};
    // Ordered from the control point nearest the end, so a second control point lying on the end
    // falls back to the first, then to the start.
    const double toEnd[3][2] = {{x3 - x2, y3 - y2}, {x3 - x1, y3 - y1}, {x3 - x0, y3 - y0}};
    const auto [startDx, startDy] = firstMove(fromStart);
    const auto [endDx, endDy] = firstMove(toEnd);
    addSegment(s, startDx, startDy, endDx, endDy);
}

}  // namespace

void Fill::bounds(DrawState& s) {
    // The flags are stroke and preserve. A fill still gets half the pen as margin, but not the
    // extra reach of mitred joins.
    paintPathBounds(s, false, false);
}

void FillPreserve::bounds(DrawState& s) {
    paintPathBounds(s, false, true);
}

void Stroke::bounds(DrawState& s) {
    paintPathBounds(s, true, false);
}

void StrokePreserve::bounds(DrawState& s) {
    // Preserving keeps the path's box and its join reach, so a later fill or stroke counts the
    // same path again.
    paintPathBounds(s, true, true);
}

void Fill::paint(DrawState& s) {
    paintPath(s, jgraphics_fill);
}

void FillPreserve::paint(DrawState& s) {
    paintPath(s, jgraphics_fill_preserve);
}

void Stroke::paint(DrawState& s) {
    paintPath(s, jgraphics_stroke);
}

void StrokePreserve::paint(DrawState& s) {
    paintPath(s, jgraphics_stroke_preserve);
}

// growBounds subtracts a radius for the least edge and adds it for the greatest, so a negative one
// would swap the edges.
OvalArc::OvalArc(double cx, double cy, double rx, double ry, double start, double end)
    : cx_(cx), cy_(cy), rx_(std::fabs(rx)), ry_(std::fabs(ry)), start_(start), end_(end) {}

// Takes the box of the whole ellipse whatever the angles, so a short arc gets more room than it
// fills. It reads the current point and must run before that moves to the arc's end.
void OvalArc::growBox(DrawState& s) const {
    // The arc joins the current point to its start with a line.
    growByPen(s, s.currentX, s.currentY);
    // In transform mode this is 0, and the pen's reach is kept in s.pixelMargin instead.
    const double hp = halfPen(s);
    growBounds(s, cx_, cy_, rx_ + hp, ry_ + hp);
    addPathPoint(s, s.currentX, s.currentY);
    addPathPoint(s, cx_ - rx_, cy_ - ry_);
    addPathPoint(s, cx_ + rx_, cy_ + ry_);
}

// The line from the current point to the arc's start, then the arc, whose
// radii are ex and ey in the pen's space (the host draws a flat arc as lines).
void OvalArc::addSegments(DrawState& s, double ex, double ey, double startX,
                          double startY) const {
    // The arc runs towards increasing angles from start to end (the host
    // adds turns to a decreasing one), so its directions there are those of
    // the ellipse at the two angles.
    addSegment(s, startX - s.currentX, startY - s.currentY, startX - s.currentX,
               startY - s.currentY);
    // A flat arc runs along its chord: with ex 10, ey 0 and angles 0 to pi the direction is (-20,
    // 0). The tangent formula below would give (0, 0) at the start and the segment would be lost.
    if (ex == 0 || ey == 0) {
        const double dx = ex * (std::cos(end_) - std::cos(start_));
        const double dy = ey * (std::sin(end_) - std::sin(start_));
        addPenSegment(s, dx, dy, dx, dy);
    } else {
        // The tangent of (ex cos t, ey sin t) at each angle; at angle 0 with ex 10 and ey 5 it is
        // (0, 5). It goes straight to addPenSegment because the radii are already in the pen's
        // space, while the joining line is in layer units and goes through addSegment.
        addPenSegment(s, -ex * std::sin(start_), ey * std::cos(start_), -ex * std::sin(end_),
                      ey * std::cos(end_));
    }
}

void OvalArc::bounds(DrawState& s) {
    growBox(s);
    addSegments(s, rx_, ry_, cx_ + rx_ * std::cos(start_), cy_ + ry_ * std::sin(start_));
    s.currentX = cx_ + rx_ * std::cos(end_);
    s.currentY = cy_ + ry_ * std::sin(end_);
}

void OvalArc::boundsTransformed(DrawState& s, const t_jmatrix& inverse) {
    // Drawn in transform mode as an axis-aligned arc inside the mapped box of
    // the whole ellipse, so the plain box bounds it; it ends where that arc ends.
    growBox(s);
    t_jmatrix forward = inverse;
    double ex = rx_;
    double ey = ry_;
    // Works on a copy, so the caller's inverse is unchanged. When it cannot be inverted, the
    // untransformed radii stand in.
    if (jgraphics_matrix_invert(&forward) == MAX_ERR_NONE) {
        transformedBoxSize(ex, ey, forward);
    }
    // The start offset is found on the mapped, axis-aligned arc and then brought back through the
    // inverse, because the current point is kept in layer units during bounds.
    double sx = std::fabs(ex) * std::cos(start_);
    double sy = std::fabs(ey) * std::sin(start_);
    transformDistance(inverse, sx, sy);
    addSegments(s, std::fabs(ex), std::fabs(ey), cx_ + sx, cy_ + sy);
    double dx = std::fabs(ex) * std::cos(end_);
    double dy = std::fabs(ey) * std::sin(end_);
    transformDistance(inverse, dx, dy);
    // Moved last, since addSegments still needs the old current point for the joining line.
    s.currentX = cx_ + dx;
    s.currentY = cy_ + dy;
}

void OvalArc::paint(DrawState& s) {
    jgraphics_ovalarc(s.graphics, cx_, cy_, rx_, ry_, start_, end_);
    s.currentX = cx_ + rx_ * std::cos(end_);
    s.currentY = cy_ + ry_ * std::sin(end_);
}

void OvalArc::paintTransformed(DrawState& s, const t_jmatrix& m) {
    double x = cx_;
    double y = cy_;
    mapPoint(m, x, y);
    double ex = rx_;
    double ey = ry_;
    // Box size scales evenly with its input, so passing radii gives radii: 10 and 4 under a
    // quarter turn become 4 and 10. The angles are passed on unchanged, and boundsTransformed
    // repeats this arithmetic, so the two must change together.
    transformedBoxSize(ex, ey, m);
    ex = std::fabs(ex);
    ey = std::fabs(ey);
    jgraphics_ovalarc(s.graphics, x, y, ex, ey, start_, end_);
    s.currentX = x + ex * std::cos(end_);
    s.currentY = y + ey * std::sin(end_);
}

CurveTo::CurveTo(double x1, double y1, double x2, double y2, double x3, double y3)
    : x1_(x1), y1_(y1), x2_(x2), y2_(y2), x3_(x3), y3_(y3) {}

void CurveTo::bounds(DrawState& s) {
    // Comes before the current point moves, as the curve starts there. The four growByPen calls
    // below then cover the curve, which stays within the box of those points.
    addCurve(s, x1_, y1_, x2_, y2_, x3_, y3_);
    growByPen(s, s.currentX, s.currentY);
    growByPen(s, x1_, y1_);
    growByPen(s, x2_, y2_);
    growByPen(s, x3_, y3_);
    s.currentX = x3_;
    s.currentY = y3_;
}

void CurveTo::paint(DrawState& s) {
    s.currentX = x3_;
    s.currentY = y3_;
    jgraphics_curve_to(s.graphics, x1_, y1_, x2_, y2_, x3_, y3_);
}

void CurveTo::paintTransformed(DrawState& s, const t_jmatrix& m) {
    double x1 = x1_, y1 = y1_, x2 = x2_, y2 = y2_, x3 = x3_, y3 = y3_;
    // An affine map of the control points maps the whole curve, so no subdivision is needed.
    mapPoint(m, x1, y1);
    mapPoint(m, x2, y2);
    mapPoint(m, x3, y3);
    s.currentX = x3;
    s.currentY = y3;
    jgraphics_curve_to(s.graphics, x1, y1, x2, y2, x3, y3);
}

RelCurveTo::RelCurveTo(double dx1, double dy1, double dx2, double dy2, double dx3, double dy3)
    : dx1_(dx1), dy1_(dy1), dx2_(dx2), dy2_(dy2), dx3_(dx3), dy3_(dy3) {}

void RelCurveTo::bounds(DrawState& s) {
    // The start is saved because all three offsets count from it, not from one another: from (10,
    // 10), a last offset of (5, 0) ends at (15, 10).
    const double cx = s.currentX;
    const double cy = s.currentY;
    addCurve(s, cx + dx1_, cy + dy1_, cx + dx2_, cy + dy2_, cx + dx3_, cy + dy3_);
    growByPen(s, cx, cy);
    growByPen(s, cx + dx1_, cy + dy1_);
    growByPen(s, cx + dx2_, cy + dy2_);
    growByPen(s, cx + dx3_, cy + dy3_);
    s.currentX = cx + dx3_;
    s.currentY = cy + dy3_;
}

void RelCurveTo::paint(DrawState& s) {
    jgraphics_rel_curve_to(s.graphics, dx1_, dy1_, dx2_, dy2_, dx3_, dy3_);
    s.currentX += dx3_;
    s.currentY += dy3_;
}

void RelCurveTo::paintTransformed(DrawState& s, const t_jmatrix& m) {
    double dx1 = dx1_, dy1 = dy1_, dx2 = dx2_, dy2 = dy2_, dx3 = dx3_, dy3 = dy3_;
    // The current point already contains the translation, so mapping offsets as points would add
    // it again.
    transformDistance(m, dx1, dy1);
    transformDistance(m, dx2, dy2);
    transformDistance(m, dx3, dy3);
    jgraphics_rel_curve_to(s.graphics, dx1, dy1, dx2, dy2, dx3, dy3);
    s.currentX += dx3;
    s.currentY += dy3;
}

LineTo::LineTo(double x, double y) : x_(x), y_(y) {}

void LineTo::bounds(DrawState& s) {
    // Uses the old current point as the start; the two growByPen calls cover one end before the
    // move and the other after it.
    addLine(s, x_, y_);
    growByPen(s, s.currentX, s.currentY);
    s.currentX = x_;
    s.currentY = y_;
    growByPen(s, x_, y_);
}

void LineTo::paint(DrawState& s) {
    jgraphics_line_to(s.graphics, x_, y_);
    s.currentX = x_;
    s.currentY = y_;
}

void LineTo::paintTransformed(DrawState& s, const t_jmatrix& m) {
    double x = x_;
    double y = y_;
    mapPoint(m, x, y);
    s.currentX = x;
    s.currentY = y;
    jgraphics_line_to(s.graphics, x, y);
}

RelLineTo::RelLineTo(double dx, double dy) : dx_(dx), dy_(dy) {}

void RelLineTo::bounds(DrawState& s) {
    addLine(s, s.currentX + dx_, s.currentY + dy_);
    growByPen(s, s.currentX, s.currentY);
    s.currentX += dx_;
    s.currentY += dy_;
    growByPen(s, s.currentX, s.currentY);
}

void RelLineTo::paint(DrawState& s) {
    // The host adds the offset to its own current point, so this copy is kept for the commands
    // that follow.
    s.currentX += dx_;
    s.currentY += dy_;
    jgraphics_rel_line_to(s.graphics, dx_, dy_);
}

void RelLineTo::paintTransformed(DrawState& s, const t_jmatrix& m) {
    double dx = dx_;
    double dy = dy_;
    transformDistance(m, dx, dy);
    s.currentX += dx;
    s.currentY += dy;
    jgraphics_rel_line_to(s.graphics, dx, dy);
}

Line::Line(double x1, double y1, double x2, double y2) : x1_(x1), y1_(y1), x2_(x2), y2_(y2) {}

void Line::bounds(DrawState& s) {
    // Breaks off from the earlier segment so that no join is counted at the first point. The
    // current point is then set to that point because addLine starts from it; a following line_to
    // does join at the second point.
    newSubpath(s);
    s.currentX = x1_;
    s.currentY = y1_;
    addLine(s, x2_, y2_);
    s.currentX = x2_;
    s.currentY = y2_;
    growByPen(s, x1_, y1_);
    growByPen(s, x2_, y2_);
}

void Line::paint(DrawState& s) {
    jgraphics_move_to(s.graphics, x1_, y1_);
    jgraphics_line_to(s.graphics, x2_, y2_);
    s.currentX = x2_;
    s.currentY = y2_;
}

void Line::paintTransformed(DrawState& s, const t_jmatrix& m) {
    double x1 = x1_, y1 = y1_, x2 = x2_, y2 = y2_;
    mapPoint(m, x2, y2);
    mapPoint(m, x1, y1);
    s.currentX = x2;
    s.currentY = y2;
    jgraphics_move_to(s.graphics, x1, y1);
    jgraphics_line_to(s.graphics, x2, y2);
}

MoveTo::MoveTo(double x, double y) : x_(x), y_(y) {}

void MoveTo::bounds(DrawState& s) {
    // Grows nothing: a move paints nothing by itself, and its point enters the path's box when a
    // later segment starts there.
    newSubpath(s);
    s.currentX = x_;
    s.currentY = y_;
}

void MoveTo::paint(DrawState& s) {
    s.currentX = x_;
    s.currentY = y_;
    jgraphics_move_to(s.graphics, x_, y_);
}

void MoveTo::paintTransformed(DrawState& s, const t_jmatrix& m) {
    double x = x_;
    double y = y_;
    mapPoint(m, x, y);
    s.currentX = x;
    s.currentY = y;
    jgraphics_move_to(s.graphics, x, y);
}

RelMoveTo::RelMoveTo(double dx, double dy) : dx_(dx), dy_(dy) {}

void RelMoveTo::bounds(DrawState& s) {
    newSubpath(s);
    s.currentX += dx_;
    s.currentY += dy_;
}

void RelMoveTo::paint(DrawState& s) {
    s.currentX += dx_;
    s.currentY += dy_;
    // The host gets the tracked point rather than an offset, so s.currentX and s.currentY must be
    // up to date first.
    jgraphics_move_to(s.graphics, s.currentX, s.currentY);
}

void RelMoveTo::paintTransformed(DrawState& s, const t_jmatrix& m) {
    double dx = dx_;
    double dy = dy_;
    transformDistance(m, dx, dy);
    s.currentX += dx;
    s.currentY += dy;
    jgraphics_move_to(s.graphics, s.currentX, s.currentY);
}

// A centre of 50 and a width of 20 give left 40 and right 60. With a width of -20 they swap to 60
// and 40, so left may be the greater edge.
RectangleAndEllipseAncestor::RectangleAndEllipseAncestor(PathFunction path, double cx, double cy,
                                                         double width, double height)
    : path_(path), cx_(cx), cy_(cy), left_(cx - width * 0.5), top_(cy - height * 0.5),
      width_(width), height_(height), right_(cx + width * 0.5), bottom_(cy + height * 0.5) {}

void RectangleAndEllipseAncestor::bounds(DrawState& s) {
    // A closed figure of its own, with right-angled or no corners: half the
    // pen around its box covers its stroke.
    s.currentX = cx_;
    s.currentY = cy_;
    // Each corner is tested against both the least and the greatest edges, so swapped edges from a
    // negative size still give the right box.
    growByPen(s, left_, top_);
    growByPen(s, right_, bottom_);
    addPathPoint(s, left_, top_);
    addPathPoint(s, right_, bottom_);
    // Keeps the next segment from being joined to whatever came before the figure; it starts at
    // the centre.
    newSubpath(s);
}

void RectangleAndEllipseAncestor::paint(DrawState& s) {
    path_(s.graphics, left_, top_, width_, height_);
    s.currentX = cx_;
    s.currentY = cy_;
    // Puts the host's current point at the centre too, so a following line starts there and not on
    // the figure's outline.
    jgraphics_move_to(s.graphics, cx_, cy_);
}

void RectangleAndEllipseAncestor::paintTransformed(DrawState& s, const t_jmatrix& m) {
    double x = cx_;
    double y = cy_;
    mapPoint(m, x, y);
    s.currentX = x;
    s.currentY = y;
    double w = width_;
    double h = height_;
    // The figure is drawn upright inside the mapped box, not turned: a square of side 10 turned by
    // 45 degrees becomes one of about 14.14. The sizes come out zero or more, so subtracting half
    // of them from the mapped centre gives the left and top edges.
    transformedBoxSize(w, h, m);
    path_(s.graphics, x - w * 0.5, y - h * 0.5, w, h);
    jgraphics_move_to(s.graphics, x, y);
}

Rectangle::Rectangle(double cx, double cy, double width, double height)
    : RectangleAndEllipseAncestor(jgraphics_rectangle, cx, cy, width, height) {}

Ellipse::Ellipse(double cx, double cy, double width, double height)
    : RectangleAndEllipseAncestor(jgraphics_ellipse, cx, cy, width, height) {}

}  // namespace kovra::canvas
