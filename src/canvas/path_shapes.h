// Commands that build paths and the four that fill or stroke them.
#pragma once

#include "shape.h"

namespace kovra::canvas {

// Fill, FillPreserve, Stroke and StrokePreserve fill or stroke the path with a
// visible pen and discard it with an invisible one, then start the next path
// at the current point with the current pen.
class Fill final : public virtual Shape {
public:
    void bounds(DrawState& s) override;
    void paint(DrawState& s) override;
};

class FillPreserve final : public virtual Shape {
public:
    void bounds(DrawState& s) override;
    void paint(DrawState& s) override;
};

class Stroke final : public virtual Shape {
public:
    void bounds(DrawState& s) override;
    void paint(DrawState& s) override;
};

class StrokePreserve final : public virtual Shape {
public:
    void bounds(DrawState& s) override;
    void paint(DrawState& s) override;
};

// An elliptic arc; angles in radians, radii kept as absolute values.
class OvalArc final : public virtual Shape {
public:
    OvalArc(double cx, double cy, double rx, double ry, double start, double end);
    void bounds(DrawState& s) override;
    void boundsTransformed(DrawState& s, const t_jmatrix& inverse) override;
    void paint(DrawState& s) override;
    void paintTransformed(DrawState& s, const t_jmatrix& m) override;

private:
    void growBox(DrawState& s) const;
    void addSegments(DrawState& s, double ex, double ey, double startX, double startY) const;

    double cx_, cy_, rx_, ry_, start_, end_;
};

class CurveTo final : public virtual Shape {
public:
    CurveTo(double x1, double y1, double x2, double y2, double x3, double y3);
    void bounds(DrawState& s) override;
    void paint(DrawState& s) override;
    void paintTransformed(DrawState& s, const t_jmatrix& m) override;

private:
    double x1_, y1_, x2_, y2_, x3_, y3_;
};

// Offsets all from the start point of the segment.
class RelCurveTo final : public virtual Shape {
public:
    RelCurveTo(double dx1, double dy1, double dx2, double dy2, double dx3, double dy3);
    void bounds(DrawState& s) override;
    void paint(DrawState& s) override;
    void paintTransformed(DrawState& s, const t_jmatrix& m) override;

private:
    double dx1_, dy1_, dx2_, dy2_, dx3_, dy3_;
};

class LineTo final : public virtual Shape {
public:
    LineTo(double x, double y);
    void bounds(DrawState& s) override;
    void paint(DrawState& s) override;
    void paintTransformed(DrawState& s, const t_jmatrix& m) override;

private:
    double x_, y_;
};

class RelLineTo final : public virtual Shape {
public:
    RelLineTo(double dx, double dy);
    void bounds(DrawState& s) override;
    void paint(DrawState& s) override;
    void paintTransformed(DrawState& s, const t_jmatrix& m) override;

private:
    double dx_, dy_;
};

class Line final : public virtual Shape {
public:
    Line(double x1, double y1, double x2, double y2);
    void bounds(DrawState& s) override;
    void paint(DrawState& s) override;
    void paintTransformed(DrawState& s, const t_jmatrix& m) override;

private:
    double x1_, y1_, x2_, y2_;
};

class MoveTo final : public virtual Shape {
public:
    MoveTo(double x, double y);
    void bounds(DrawState& s) override;
    void paint(DrawState& s) override;
    void paintTransformed(DrawState& s, const t_jmatrix& m) override;

private:
    double x_, y_;
};

// Moves to the new current point with an absolute move.
class RelMoveTo final : public virtual Shape {
public:
    RelMoveTo(double dx, double dy);
    void bounds(DrawState& s) override;
    void paint(DrawState& s) override;
    void paintTransformed(DrawState& s, const t_jmatrix& m) override;

private:
    double dx_, dy_;
};

// A figure given by its centre and size (either may be negative); the path
// function is the only difference between a rectangle and an ellipse.
class RectangleAndEllipseAncestor : public virtual Shape {
public:
    void bounds(DrawState& s) override;
    void paint(DrawState& s) override;
    void paintTransformed(DrawState& s, const t_jmatrix& m) override;

    using PathFunction = void (*)(t_jgraphics*, double, double, double, double);
    RectangleAndEllipseAncestor(PathFunction path, double cx, double cy, double width,
                                double height);

    double left() const { return left_; }
    double top() const { return top_; }
    double right() const { return right_; }
    double bottom() const { return bottom_; }

private:
    PathFunction path_;
    double cx_, cy_, left_, top_, width_, height_, right_, bottom_;
};

class Rectangle final : public RectangleAndEllipseAncestor {
public:
    Rectangle(double cx, double cy, double width, double height);
};

class Ellipse final : public RectangleAndEllipseAncestor {
public:
    Ellipse(double cx, double cy, double width, double height);
};

}  // namespace kovra::canvas
