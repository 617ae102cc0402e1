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

void applyPen(DrawState& s) {
    jgraphics_move_to(s.graphics, s.currentX, s.currentY);
    jgraphics_set_line_width(s.graphics, s.penSize);
    jgraphics_set_source_jrgba(s.graphics, &s.penColor);
}

bool penVisible(const DrawState& s) {
    return s.penSize != 0 && s.penColor.alpha != 0;
}

}  // namespace kovra::canvas
