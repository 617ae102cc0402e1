// The drawing commands of a canvas layer: one object per command, walked in
// list order with one DrawState that earlier commands leave for later ones.
#pragma once

#include "host.h"

#include <limits>
#include <typeinfo>
#include <vector>

namespace kovra::canvas {

// The state of one bounds or paint walk of a layer. Owns nothing.
struct DrawState {
    bool faded = false;
    double currentX = 0;
    double currentY = 0;
    double minX = std::numeric_limits<double>::infinity();
    double minY = std::numeric_limits<double>::infinity();
    double maxX = -std::numeric_limits<double>::infinity();
    double maxY = -std::numeric_limits<double>::infinity();
    double penSize = 1;
    double opacity = 1;
    t_jrgba penColor{0, 0, 0, 1};
    t_jrgba textColor{0, 0, 0, 1};
    t_jrgba backgroundColor{0, 0, 0, 1};
    t_jfont* currentFont = nullptr;
    t_jgraphics* graphics = nullptr;
    // Set for the bounds walk of a layer in transform mode. The pen then
    // strokes in pixels, not layer units: path commands grow the bounds by
    // their bare points and the widest half pen is kept in pixelMargin, which
    // the layer adds to its screen rectangle.
    bool transformMode = false;
    double pixelMargin = 0;
    // The descent of the last font measured, at the size it had: asking the
    // host for a font's metrics is slow, and text commands come in runs.
    const t_jfont* descentFont = nullptr;
    double descentSize = 0;
    double descent = 0;
    // The path as painting builds it, for what a fill or stroke of it covers:
    // the box of its points; how far its mitred joins reach beyond half the
    // pen, in halves of the pen along each axis of the space the pen draws
    // in; and the direction in which the last segment reached the current
    // point, while it is in the same subpath.
    double pathMinX = std::numeric_limits<double>::infinity();
    double pathMinY = std::numeric_limits<double>::infinity();
    double pathMaxX = -std::numeric_limits<double>::infinity();
    double pathMaxY = -std::numeric_limits<double>::infinity();
    double joinReachX = 1;
    double joinReachY = 1;
    bool segmentArrived = false;
    double arrivalX = 0;
    double arrivalY = 0;
    // The space the pen draws in, from layer units: the identity, or in
    // transform mode the layer's full matrix (only its linear part counts).
    t_jmatrix penSpace{1, 0, 0, 1, 0, 0};
};

class Shape {
public:
    Shape() = default;
    Shape(const Shape&) = delete;
    Shape& operator=(const Shape&) = delete;
    virtual ~Shape() = default;

    // Grows the bounds by what the command draws and moves the current point
    // as painting does.
    virtual void bounds(DrawState& s);
    // The bounds walk in transform mode, with the inverse of the layer's full matrix.
    virtual void boundsTransformed(DrawState& s, const t_jmatrix& inverse);
    // Draws in the context's user space, which carries the layer's full matrix.
    virtual void paint(DrawState& s) = 0;
    // Draws into a context with no matrix of its own: points go through m.
    virtual void paintTransformed(DrawState& s, const t_jmatrix& m);

    // The keyword and the arguments exactly as received.
    void appendCommand(std::vector<t_atom>& out) const;
    void setCommand(t_symbol* keyword, const long& argc, const t_atom* argv);

private:
    std::vector<t_atom> command_;
};

// True when the most derived class of the shape is exactly T.
template <typename T>
bool isA(const Shape* shape) {
    return shape && typeid(*shape) == typeid(T);
}

// The colour with the state's fading and opacity applied.
t_jrgba blendColour(const DrawState& s, const t_jrgba& c);
// Widens the bounds around (x, y); values that are not numbers never enter.
void growBounds(DrawState& s, double x, double y, double rx, double ry);
void growBounds(DrawState& s, double x, double y, double r);
// Widens the bounds around a point of a path by half the pen.
void growByPen(DrawState& s, double x, double y);
// Half the pen width in layer units (0 in transform mode, where it is pixels).
double halfPen(DrawState& s);
// The path of the walk. Points and segments come in layer units; a segment
// gives its directions at its start and at its end, and one of length 0 is
// skipped as the drawing engine skips it. addPenSegment takes directions
// already in the pen's space.
void addPathPoint(DrawState& s, double x, double y);
void addSegment(DrawState& s, double startDx, double startDy, double endDx, double endDy);
void addPenSegment(DrawState& s, double startDx, double startDy, double endDx, double endDy);
// A move: the next segment starts a subpath and makes no join.
void newSubpath(DrawState& s);
// Fill, FillPreserve, Stroke and StrokePreserve: with a visible pen the path
// is painted (the bounds grow by its box, half the pen around it, as far as
// the mitres of a stroke reach), then kept or discarded; with an invisible pen
// it is discarded. Then the next path starts at the current point.
void paintPathBounds(DrawState& s, bool stroke, bool preserve);
// A stroke of the path as it is, which is kept (the painting of `color` and
// `pen_size`, with the pen in force before they change it).
void strokeKeptPathBounds(DrawState& s);
// Move to the current point with the current pen, so the next path starts there.
void applyPen(DrawState& s);
// A pen of size 0 or with alpha 0 draws nothing.
bool penVisible(const DrawState& s);

}  // namespace kovra::canvas
