// A named layer of a canvas box: drawing commands in their own coordinate
// system, that system's placement on the canvas (an origin and two axis
// vectors), and any number of added anchors.
#pragma once

#include "anchor.h"
#include "host_resources.h"
#include "shape.h"

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <vector>

namespace kovra::canvas {

// What a layer reads from the box that holds it at every walk.
struct BoxStyle {
    t_symbol* fontName = nullptr;
    long fontSlant = 0;
    long fontWeight = 0;
    double fontSize = 12;
    double penSize = 1;
    t_jrgba color{0, 0, 0, 1};
    t_jrgba backgroundColor{1, 1, 1, 1};
    t_jrgba textColor{0, 0, 0, 1};
    t_jrgba anchorColor{1, 0, 0, 1};
    t_jrgba axisColor{0, 0, 1, 1};
};

// The box that holds layers: its style, and the redraw of a layer's cached image.
class LayerOwner {
public:
    virtual ~LayerOwner() = default;
    virtual BoxStyle boxStyle() = 0;
    virtual void invalidateLayer(t_symbol* name) = 0;
};

// What the host says of a layer's cached image when asked for it.
enum class LayerImage { Redraw, Valid, Refused };

// The box's cached images of its layers in one view, and that view's context.
class LayerImages {
public:
    virtual ~LayerImages() = default;
    // Redraw: `graphics` is a fresh context of the size to draw the image into,
    // to be ended with endLayer. Valid: the cached image stands. Refused: the
    // host keeps no image of that size.
    virtual LayerImage startLayer(t_symbol* name, double width, double height,
                                  t_jgraphics*& graphics) = 0;
    virtual void endLayer(t_symbol* name) = 0;
    // Draws the cached image with its top-left corner at the box point (x, y);
    // false when there is none to draw.
    virtual bool paintLayer(t_symbol* name, double x, double y) = 0;
    virtual t_jgraphics* viewGraphics() = 0;
};

// One line of a dump: atoms of any type.
using DumpLine = std::vector<t_atom>;

enum LayerResult : int { LayerDone = 0, LayerOutOfRange = 4 };

class Layer {
public:
    Layer(LayerOwner& owner, t_symbol* name);
    Layer(const Layer&) = delete;
    Layer& operator=(const Layer&) = delete;

    // Redraw the image at the next paint; in transform mode with commands whose
    // bounds follow the matrix, the bounds go stale too.
    void invalidate();

    void setFaded(bool v);
    void setHidden(bool v) { hidden_ = v; }
    void setDrawAxes(bool v) { drawAxes_ = v; }
    void setTransformMode(bool v);
    void setTransparency(double t);

    // Moves the layer point (0, 0) to the canvas point (x, y). Under a view
    // without rotation or shear the cached image and screen positions shift.
    void setOrigin(double x, double y, const t_jmatrix& view);
    // Moves the layer so that its point (px, py) lands on the canvas point (x, y).
    void placePoint(double x, double y, const t_jmatrix& view, double px, double py);
    void setA(double x, double y, double length);
    void setB(double x, double y, double length);
    void setALength(double length);
    void setBLength(double length);

    void setAVisibility(AnchorVisibility v);
    void setBVisibility(AnchorVisibility v);
    void setAIgnoreMouse(bool v);
    void setBIgnoreMouse(bool v);
    void setARadius(double r);
    void setBRadius(double r);

    // Added anchors by index from 0; an index out of range gives LayerOutOfRange.
    void addAnchor(double x, double y, double r);
    int dropAnchor(long i);
    int moveAnchor(long i, double x, double y, const t_jmatrix& view);
    int setAnchorVisibility(long i, AnchorVisibility v);
    int setAnchorIgnoreMouse(long i, bool v);
    int setAnchorRadius(long i, double r);
    // -1 when the anchor is not one of this layer's added anchors.
    long anchorIndex(const Anchor* anchor) const;

    // Drawing commands; the parser's code on a refused command, nothing changed.
    int append(t_symbol* keyword, long argc, const t_atom* argv);
    int prepend(t_symbol* keyword, long argc, const t_atom* argv);
    int insert(long i, t_symbol* keyword, long argc, const t_atom* argv);
    int dropFirst();
    int dropLast();
    int erase(long i);
    // Reload every SVG (raster) command from its file; true when one was found.
    bool reloadSvg();
    bool reloadRaster();

    // A fresh walk state from the box and the layer; graphics null for bounds.
    void beginPaint(DrawState& s, t_jgraphics* graphics);
    // The layer matrix, then the origin, then the view.
    t_jmatrix fullMatrix(const t_jmatrix& view) const;
    // Refreshes stale bounds and always recomputes the screen rectangle.
    void updateBounds(const t_jmatrix& view);
    // Draws the commands into an image whose top-left pixel is the screen
    // point (left, top), and caches the anchors' screen positions. A layer
    // whose full matrix has no inverse draws no commands.
    void drawImage(t_jgraphics* g, const t_jmatrix& view, double left, double top);

    // The layer's image (redrawn when stale or when the visible part is not in
    // it; the commands themselves when the host keeps no image), its visible
    // axis anchors, axis lines and added anchors, into the view whose visible
    // rectangle (screen coordinates) is given.
    void paint(LayerImages& images, const t_rect& visible, const t_jmatrix& view);
    // The axis lines from the cached screen positions; the caller sets the colour.
    void paintAxes(t_jgraphics* g, const t_rect& visible) const;
    // The screen rectangle the cached image covers: the screen rectangle
    // rounded out to whole pixels, cut to the visible rectangle grown by
    // imageMargin on every side.
    const t_rect& imageRect() const { return imageRect_; }
    static constexpr double imageMargin = 128;

    void dumpInfo(std::vector<DumpLine>& lines) const;
    void dumpAnchors(std::vector<DumpLine>& lines) const;
    void dumpCommands(std::vector<DumpLine>& lines) const;

    // The anchor under a screen point: a, then b, then the added anchors.
    Anchor* hitTest(double px, double py);
    bool hasAnchorInRect(const t_rect& rect) const;

    t_symbol* name() const { return name_; }
    double originX() const { return originX_; }
    double originY() const { return originY_; }
    const BaseVector& a() const { return a_; }
    const BaseVector& b() const { return b_; }
    bool drawAxes() const { return drawAxes_; }
    bool hidden() const { return hidden_; }
    bool faded() const { return faded_; }
    bool transformMode() const { return transformMode_; }
    double transparency() const { return transparency_; }
    bool boundsValid() const { return boundsValid_; }
    const t_rect& bounds() const { return bounds_; }
    const t_rect& screenRect() const { return screenRect_; }
    const t_jmatrix& matrix() const { return matrix_; }
    int32_t transformDependentCount() const { return transformDependentCount_.load(); }
    const std::list<Anchor>& anchors() const { return anchors_; }
    const std::vector<std::unique_ptr<Shape>>& commands() const { return commands_; }

private:
    void updateMatrix();
    void invalidateImage();
    void countTransformDependent(const Shape* shape, bool adding);
    int add(std::vector<std::unique_ptr<Shape>>::iterator where, t_symbol* keyword, long argc,
            const t_atom* argv);
    int remove(std::vector<std::unique_ptr<Shape>>::iterator where);
    Anchor* addedAnchor(long i);

    bool faded_ = false;
    bool drawAxes_ = false;
    bool boundsValid_ = false;
    bool hidden_ = false;
    bool transformMode_ = false;
    double transparency_ = 0;
    std::atomic<int32_t> transformDependentCount_{0};
    double originX_ = 0;
    double originY_ = 0;
    BaseVector a_;
    BaseVector b_;
    t_rect bounds_{0, 0, 0, 0};
    // Half the widest pen of a transform-mode walk, in pixels, kept with the bounds.
    double pixelMargin_ = 0;
    t_rect screenRect_{0, 0, 0, 0};
    // The screen rectangle of the cached image, and whether it must be redrawn.
    t_rect imageRect_{0, 0, 0, 0};
    bool imageStale_ = true;
    LayerOwner& owner_;
    t_symbol* name_;
    // A list, so appends never move an anchor another object points at.
    std::list<Anchor> anchors_;
    std::vector<std::unique_ptr<Shape>> commands_;
    t_jmatrix matrix_{1, 0, 0, 1, 0, 0};
    FontHandle boxFont_;
};

}  // namespace kovra::canvas
