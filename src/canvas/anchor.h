// The handles of a layer: added anchors at layer points, and the two axis
// anchors whose tips define how the layer's units map onto the canvas.
#pragma once

#include "host.h"

#include <cstdint>
#include <vector>

namespace kovra::canvas {

enum class AnchorVisibility : int32_t { Auto = 0, No = 1, Yes = 2 };

// "yes", "no" or "auto", compared by identity; false (value untouched) otherwise.
bool visibilityFromSymbol(AnchorVisibility& value, t_symbol* s);
// Null for a value outside the three.
t_symbol* visibilitySymbol(AnchorVisibility value);

class Anchor {
public:
    Anchor() = default;
    virtual ~Anchor() = default;

    // A filled circle of `radius` around the cached screen position, in the box
    // whose visible rectangle starts at the scroll offset. The caller sets the colour.
    virtual void paint(t_jgraphics* g, const t_rect& visible) const;
    // x, y, radius, visibility, ignore flag.
    virtual void appendInfo(std::vector<t_atom>& out) const;

    bool isHitTestable() const { return visibility != AnchorVisibility::No && !ignoreMouse; }
    // Strictly inside the circle (the rim is outside); visibility is not looked at.
    bool isHit(double px, double py) const;
    // Stores |r| and r·r; false when |r| is the radius already.
    bool setRadius(double r);
    double getRadius() const { return radius; }
    double getRadiusSquared() const { return radiusSquared; }

    AnchorVisibility visibility = AnchorVisibility::Auto;
    bool ignoreMouse = false;
    double x = 0;
    double y = 0;
    double screenX = 0;
    double screenY = 0;

protected:
    double radius = 0;
    double radiusSquared = 0;
};

// The tip of one axis vector of a layer: (x, y) is the canvas image of `length`
// layer units along that axis.
class BaseVector : public Anchor {
public:
    BaseVector() { visibility = AnchorVisibility::No; }

    // ... then the length: six atoms.
    void appendInfo(std::vector<t_atom>& out) const override;

    // Stores |v|; false for 0 or a value that is not finite (the length stays a
    // positive number) or an unchanged |v|.
    bool setLength(double v);
    double getLength() const { return length; }

    double screenOriginX = 0;
    double screenOriginY = 0;

private:
    double length = 1;
};

bool isBaseVector(const Anchor& anchor);

}  // namespace kovra::canvas
