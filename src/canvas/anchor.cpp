/*
 * Implements the geometry and the reporting of layer handles, for plain anchors and for the two
 * axis tips. Painting and hit testing work on the cached screen position, while reports give the
 * layer position, so whoever moves an anchor must keep both up to date. Setters store magnitudes
 * and return whether anything changed.
 */
#include "anchor.h"

#include "atom_values.h"

#include <cmath>
#include <typeinfo>

namespace kovra::canvas {

namespace {

struct VisibilityNames {
    t_symbol* automatic = gensym("auto");
    t_symbol* no = gensym("no");
    t_symbol* yes = gensym("yes");
};

const VisibilityNames& names() {
    static const VisibilityNames n;
    return n;
}

}  // namespace

bool visibilityFromSymbol(AnchorVisibility& value, t_symbol* s) {
    const VisibilityNames& n = names();
    if (s == n.yes) {
        value = AnchorVisibility::Yes;
    } else if (s == n.no) {
        value = AnchorVisibility::No;
    } else if (s == n.automatic) {
        value = AnchorVisibility::Auto;
    } else {
        return false;
    }
    return true;
}

t_symbol* visibilitySymbol(AnchorVisibility value) {
    switch (value) {
    case AnchorVisibility::Auto:
        return names().automatic;
    case AnchorVisibility::No:
        return names().no;
    case AnchorVisibility::Yes:
        return names().yes;
    }
    return nullptr;
}

void Anchor::paint(t_jgraphics* g, const t_rect& visible) const {
    // The ellipse is given by its top left corner. With screenX 50, a scroll offset of 10 and
    // radius 5 it starts at 35 and is 10 wide, centred on 40.
    jgraphics_ellipse(g, screenX - (visible.x + radius), screenY - (visible.y + radius), 2 * radius,
                      2 * radius);
    jgraphics_fill(g);
}

void Anchor::appendInfo(std::vector<t_atom>& out) const {
    t_atom flag;
    atom_setlong(&flag, ignoreMouse ? 1 : 0);
    t_atom shown;
    atom_setsym(&shown, visibilitySymbol(visibility));
    out.insert(out.end(), {floatAtom(x), floatAtom(y), floatAtom(radius), shown, flag});
}

bool Anchor::isHit(double px, double py) const {
    const double dx = px - screenX;
    const double dy = py - screenY;
    // Comparing squares avoids a root per test. A radius of 0 is hit by no point.
    return radiusSquared > dx * dx + dy * dy;
}

bool Anchor::setRadius(double r) {
    // Setting -3 on a radius of 3 is no change, since only the magnitude counts.
    if (std::fabs(r) == radius) {
        return false;
    }
    radius = std::fabs(r);
    radiusSquared = r * r;
    return true;
}

void BaseVector::appendInfo(std::vector<t_atom>& out) const {
    Anchor::appendInfo(out);
    out.push_back(floatAtom(length));
}

bool BaseVector::setLength(double v) {
    // A length that is not a finite number would make the layer matrix one.
    if (v == 0 || !std::isfinite(v) || std::fabs(v) == length) {
        return false;
    }
    length = std::fabs(v);
    return true;
}

// Compares the exact dynamic type, so a class derived from BaseVector would give false.
bool isBaseVector(const Anchor& anchor) {
    return typeid(anchor) == typeid(BaseVector);
}

}  // namespace kovra::canvas
