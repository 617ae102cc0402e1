// Everything a canvas box holds apart from its host record: the layers by
// name, the view matrix and scroll offset, the hovered anchor, the selection
// and the rubber band, guarded by the writer gate; the messages that change
// them, the paint, the mouse routines and the dumps. What leaves the box is
// returned as messages to send once the gate is released.
#pragma once

#include "layer.h"
#include "writer_gate.h"

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace kovra::canvas {

struct Point {
    double x = 0;
    double y = 0;
};

enum Outlet : int { ReportOutlet = 0, MouseOutlet = 1, DumpOutlet = 2 };

// A message to send once the gate is released. The selector "bang" sends a
// bang and "list" a list; any other selector is sent with the atoms.
struct Outgoing {
    int outlet = ReportOutlet;
    t_symbol* selector = nullptr;
    std::vector<t_atom> atoms;
};
using Outgoings = std::vector<Outgoing>;

// What the canvas needs of its box beyond what its layers need.
class CanvasBox : public LayerOwner {
public:
    virtual void postError(const std::string& text) = 0;
    // Asks the host for a paint later; never paints at once.
    virtual void redraw() = 0;
};

// The attributes the paint and the mouse routines read.
struct CanvasSettings {
    double gridX = 0;
    double gridY = 0;
    bool gridDisplay = false;
    bool gridEnable = false;
    bool trackMouse = false;
    t_jrgba gridColorX{0.5, 0.5, 0.5, 0.5};
    t_jrgba gridColorY{0.5, 0.5, 0.5, 0.5};
};

enum class DumpKind { Info, Anchors, Commands };

// The shift key in the modifier word of a mouse event.
constexpr long shiftModifier = 2;

class CanvasModel {
public:
    explicit CanvasModel(CanvasBox& box);
    ~CanvasModel();
    CanvasModel(const CanvasModel&) = delete;
    CanvasModel& operator=(const CanvasModel&) = delete;

    WriterGate& gate() { return gate_; }

    // ---- messages; a layer that does not exist is reported, nothing changes
    void create(t_symbol* name);
    void destroy(t_symbol* name);
    void hide(t_symbol* name, bool flag);
    void transformMode(long argc, const t_atom* argv);
    void transparency(t_symbol* name, double t);
    void move(t_symbol* name, double x, double y);
    void setA(t_symbol* name, double x, double y, double length);
    void setB(t_symbol* name, double x, double y, double length);
    void setAVisibility(t_symbol* name, t_symbol* value);
    void setBVisibility(t_symbol* name, t_symbol* value);
    void setAIgnoreMouse(t_symbol* name, bool flag);
    void setBIgnoreMouse(t_symbol* name, bool flag);
    void setALength(t_symbol* name, double length);
    void setBLength(t_symbol* name, double length);
    void setARadius(t_symbol* name, double radius);
    void setBRadius(t_symbol* name, double radius);
    void addAnchor(t_symbol* name, double x, double y, double radius);
    void dropAnchor(t_symbol* name, long index);
    void moveAnchor(t_symbol* name, long index, double x, double y);
    void setAnchorVisibility(t_symbol* name, long index, t_symbol* value);
    void setAnchorIgnoreMouse(t_symbol* name, long index, bool flag);
    void setAnchorRadius(t_symbol* name, long index, double radius);
    // `insert`, `prepend` and `append`: layer name, [index,] keyword, arguments.
    void insertCommand(t_symbol* selector, long argc, const t_atom* argv);
    // `erase`, `dropfirst` and `droplast`: layer name [, index].
    void eraseCommand(t_symbol* selector, long argc, const t_atom* argv);
    void clear();
    void scroll(double x, double y);
    // Six finite numbers whose matrix has a finite inverse, or an error.
    void transform(long argc, const t_atom* argv);
    void drawAxes(t_symbol* name, bool flag);
    void reloadSvg();
    void reloadRaster();
    // Every layer's image is redrawn at the next paint (an attribute changed).
    void invalidateAllLayers();

    // ---- paint: false when a writer was busy (nothing drawn)
    bool paint(LayerImages& images, const t_rect& boxRect, const CanvasSettings& settings);

    // ---- mouse routines (main thread); points in box coordinates
    struct Reply {
        Outgoings messages;
        bool redraw = false;
    };
    Reply mouseMove(Point boxPoint, long modifiers, const CanvasSettings& settings);
    Reply mouseDown(Point boxPoint, long modifiers, const CanvasSettings& settings);
    Reply mouseDrag(Point boxPoint, long modifiers, const CanvasSettings& settings);
    Reply mouseUp(Point boxPoint, long modifiers, const CanvasSettings& settings);
    Reply mouseEnter(Point boxPoint, long modifiers, const CanvasSettings& settings);
    Reply mouseLeave(Point boxPoint, long modifiers, const CanvasSettings& settings);

    // ---- dumps (right outlet)
    Outgoings getLayers();
    Outgoings dump(t_symbol* name, DumpKind kind);

    // ---- reading, while no writer runs (tests, the paint's thread)
    Layer* layer(t_symbol* name) const;
    std::vector<t_symbol*> layerNames() const;
    const t_jmatrix& viewMatrix() const { return view_; }
    const t_jmatrix& viewInverse() const { return viewInverse_; }
    Point scrollOffset() const { return scroll_; }
    const Anchor* currentAnchor() const { return currentAnchor_; }
    Layer* currentLayer() const { return currentLayer_; }
    const std::map<Layer*, Point>& selection() const { return selection_; }
    const std::set<Layer*>& rubberBand() const { return rubberBand_; }
    bool rubberBandActive() const { return rubberBandActive_; }
    Point pressPoint() const { return pressPoint_; }
    Point dragExtent() const { return dragExtent_; }

private:
    using Item = std::vector<t_atom>;

    // With the gate held for writing, or null (the gate released) after
    // posting that the layer does not exist.
    Layer* findLayer(t_symbol* name);
    // findLayer, then f, then the gate released and the box redrawn.
    template <typename F>
    void withLayer(t_symbol* name, F&& f);
    void forget(Layer* layer);
    void clearCurrent();
    bool findAnchorAt(Point p, const Anchor*& anchor, Layer*& layer) const;
    void buildReport(bool current, std::vector<Item>& items) const;
    void emitReport(t_symbol* selector, std::vector<Item>& items, Outgoings& out) const;
    Item hoverItem(const Anchor* oldAnchor, Layer* oldLayer) const;
    t_atom anchorWord(const Anchor* anchor, const Layer* layer) const;
    void paintGrid(t_jgraphics* g, const t_rect& visible, const CanvasSettings& settings) const;
    Point screenPoint(Point boxPoint) const { return {boxPoint.x + scroll_.x, boxPoint.y + scroll_.y}; }

    // First, so that it goes last: the layers are deleted while it still exists.
    WriterGate gate_;
    CanvasBox& box_;
    bool rubberBandActive_ = false;
    std::set<Layer*> rubberBand_;
    Point pressPoint_;
    Point dragExtent_;
    // Ordered by the name symbols' addresses, as the host interns them.
    std::map<t_symbol*, std::unique_ptr<Layer>> layers_;
    t_jmatrix view_{1, 0, 0, 1, 0, 0};
    t_jmatrix viewInverse_{1, 0, 0, 1, 0, 0};
    Point scroll_;
    const Anchor* currentAnchor_ = nullptr;
    Layer* currentLayer_ = nullptr;
    std::map<Layer*, Point> selection_;
};

}  // namespace kovra::canvas
