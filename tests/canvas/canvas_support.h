// What the canvas suites share: a box that holds layers, commands from text,
// surfaces that report the drawing engine's state, and the two ways of
// painting a layer (through its cached image, and straight onto a surface).
#pragma once

#include "canvas_model.h"
#include "layer.h"
#include "patch.h"

#include "kovra/graphics_control.h"

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kovra::test {

// Image invalidations per layer name, counted without allocating for the
// first 64 names, as a host's invalidation never fails for lack of memory.
class InvalidationCounts {
public:
    InvalidationCounts() { counts_.reserve(64); }
    void add(t_symbol* name);
    long of(t_symbol* name) const;

private:
    std::vector<std::pair<t_symbol*, long>> counts_;
};

// A box style and a count of the image invalidations of each layer name.
class TestOwner : public canvas::LayerOwner {
public:
    TestOwner();
    canvas::BoxStyle boxStyle() override { return style; }
    void invalidateLayer(t_symbol* name) override;
    long invalidations(t_symbol* name) const;

    canvas::BoxStyle style;

private:
    InvalidationCounts invalidated_;
};

// "line_to 10 20" as atoms, keyword first, by the host's word rules.
std::vector<t_atom> commandAtoms(const std::string& text);
// Appends each command; returns the layer's codes in order.
std::vector<int> appendAll(canvas::Layer& layer, std::initializer_list<std::string> commands);
int appendText(canvas::Layer& layer, const std::string& command);

t_jmatrix identity();
t_jmatrix scale(double sx, double sy);
t_jmatrix rotation(double radians);
t_jmatrix translation(double tx, double ty);
t_jmatrix then(const t_jmatrix& first, const t_jmatrix& second);

// An ARGB32 surface with a context on it.
class Canvas {
public:
    Canvas(int width, int height);
    ~Canvas();
    Canvas(const Canvas&) = delete;
    Canvas& operator=(const Canvas&) = delete;

    t_jgraphics* graphics() const { return g_; }
    t_jsurface* surface() const { return s_; }
    int width() const { return width_; }
    int height() const { return height_; }
    // Premultiplied ARGB pixels, row by row: all, or those of a rectangle.
    std::vector<uint32_t> pixels() const;
    std::vector<uint32_t> pixels(int x, int y, int width, int height) const;
    // The drawing engine's state of the context; "no error" text of a fresh one when fine.
    bool statusOk() const;

private:
    int width_;
    int height_;
    t_jsurface* s_;
    t_jgraphics* g_;
};

struct Picture {
    int width = 0;
    int height = 0;
    std::vector<uint32_t> pixels;
    bool statusOk = true;
    uint32_t at(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
};

// The layer drawn straight onto a surface around the view, as the view shows it.
Picture paintDirect(canvas::Layer& layer, const t_jmatrix& view, int width, int height);
// The layer drawn into an image the size of its screen rectangle (whole
// pixels around it), then that image placed into a view of the given size.
Picture paintCached(canvas::Layer& layer, const t_jmatrix& view, int width, int height);

// Byte channels of a premultiplied pixel.
inline int alphaOf(uint32_t p) { return static_cast<int>(p >> 24); }
inline int redOf(uint32_t p) { return static_cast<int>((p >> 16) & 0xff); }
inline int greenOf(uint32_t p) { return static_cast<int>((p >> 8) & 0xff); }
inline int blueOf(uint32_t p) { return static_cast<int>(p & 0xff); }

// A layer-image cache as a box keeps one in a view: an image per layer name,
// redrawn when the name was invalidated or the size changed; sizes are
// rounded up, and sizes that are not finite, below 1 or above maxSide are
// refused (the image dropped). Paints go into a view surface of its own.
class TestImages : public canvas::LayerImages {
public:
    static constexpr double maxSide = 8192;
    TestImages(int width, int height);

    canvas::LayerImage startLayer(t_symbol* name, double width, double height,
                                  t_jgraphics*& graphics) override;
    void endLayer(t_symbol* name) override;
    bool paintLayer(t_symbol* name, double x, double y) override;
    t_jgraphics* viewGraphics() override { return view.graphics(); }

    void invalidate(t_symbol* name);
    // Clears the view to transparent and forgets the requests.
    void clearView();

    struct Request {
        t_symbol* name;
        double width;
        double height;
        canvas::LayerImage answer;
    };
    struct Placement {
        t_symbol* name;
        double x;
        double y;
    };
    std::vector<Request> requests;
    std::vector<Placement> placements;
    long redraws(t_symbol* name) const;
    Canvas view;

private:
    struct Entry {
        std::unique_ptr<Canvas> image;
        bool valid = false;
    };
    std::map<t_symbol*, Entry> entries_;
};

// A box for a canvas model: its style, the errors it posts, its redraw
// requests, and its layer images in one view.
class TestBox : public canvas::CanvasBox {
public:
    TestBox(int width = 200, int height = 200);
    canvas::BoxStyle boxStyle() override { return style; }
    void invalidateLayer(t_symbol* name) override;
    void postError(const std::string& text) override { errors.push_back(text); }
    void redraw() override { ++redrawCount; }

    long invalidations(t_symbol* name) const;
    // A paint of the whole box into the view, cleared first.
    bool paint(canvas::CanvasModel& model, const canvas::CanvasSettings& settings = {});

    canvas::BoxStyle style;
    std::vector<std::string> errors;
    long redrawCount = 0;
    TestImages images;
    t_rect rect;

private:
    InvalidationCounts invalidated_;
};

// A PNG file of the size, every pixel opaque red, in the folder.
void writeRedPng(const std::string& folder, const std::string& name, int width, int height);

}  // namespace kovra::test
