#include "canvas_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

namespace kovra::test {

TestOwner::TestOwner() {
    style.fontName = gensym("DejaVu Sans");
}

// Names are compared by pointer, which is enough because the host keeps one symbol per spelling. A
// name seen for the first time is appended with a count of 1.
void InvalidationCounts::add(t_symbol* name) {
    for (auto& [counted, count] : counts_) {
        if (counted == name) {
            ++count;
            return;
        }
    }
    counts_.emplace_back(name, 1);
}

long InvalidationCounts::of(t_symbol* name) const {
    for (const auto& [counted, count] : counts_) {
        if (counted == name) {
            return count;
        }
    }
    return 0;
}

void TestOwner::invalidateLayer(t_symbol* name) {
    invalidated_.add(name);
}

long TestOwner::invalidations(t_symbol* name) const {
    return invalidated_.of(name);
}

// With a zero count and a null array going in, the host allocates the atoms itself. The unique_ptr
// frees them with the host's own function, even if building the returned vector throws.
std::vector<t_atom> commandAtoms(const std::string& text) {
    long count = 0;
    t_atom* atoms = nullptr;
    atom_setparse(&count, &atoms, text.c_str());
    const std::unique_ptr<t_atom, void (*)(void*)> owned(atoms, sysmem_freeptr);
    return std::vector<t_atom>(atoms, atoms + count);
}

// The command must hold at least its keyword, as the first atom is read without a check. "line_to
// 10 20" gives three atoms: the keyword goes in as the symbol and the other two as arguments.
int appendText(canvas::Layer& layer, const std::string& command) {
    const std::vector<t_atom> atoms = commandAtoms(command);
    return layer.append(atom_getsym(&atoms[0]), static_cast<long>(atoms.size()) - 1,
                        atoms.data() + 1);
}

// A command that the layer turns down does not stop the later ones; its code simply takes its
// place in the list.
std::vector<int> appendAll(canvas::Layer& layer, std::initializer_list<std::string> commands) {
    std::vector<int> codes;
    for (const std::string& command : commands) {
        codes.push_back(appendText(layer, command));
    }
    return codes;
}

// The matrices here are filled in the order xx, yx, xy, yy, x0, y0, so a point maps to x' = xx*x +
// xy*y + x0 and y' = yx*x + yy*y + y0.
t_jmatrix identity() {
    return {1, 0, 0, 1, 0, 0};
}

t_jmatrix scale(double sx, double sy) {
    return {sx, 0, 0, sy, 0, 0};
}

// A quarter turn takes (1, 0) to (0, 1), which points down on a surface whose y grows downwards.
t_jmatrix rotation(double radians) {
    return {std::cos(radians), std::sin(radians), -std::sin(radians), std::cos(radians), 0, 0};
}

t_jmatrix translation(double tx, double ty) {
    return {1, 0, 0, 1, tx, ty};
}

// The order matters: then(scale(2, 2), translation(5, 0)) takes x = 3 to 11, while the two swapped
// take it to 16.
t_jmatrix then(const t_jmatrix& p, const t_jmatrix& q) {
    // q after p, written out so the tests do not lean on the host's product.
    return {p.xx * q.xx + p.yx * q.xy,           p.xx * q.yx + p.yx * q.yy,
            p.xy * q.xx + p.yy * q.xy,           p.xy * q.yx + p.yy * q.yy,
            p.x0 * q.xx + p.y0 * q.xy + q.x0, p.x0 * q.yx + p.y0 * q.yy + q.y0};
}

// The context is made from the surface, so `s_` must stay declared before `g_` in the class:
// members are initialised in declaration order.
Canvas::Canvas(int width, int height)
    : width_(width), height_(height),
      s_(jgraphics_image_surface_create(JGRAPHICS_FORMAT_ARGB32, width, height)),
      g_(jgraphics_create(s_)) {}

// The context goes first because it draws on the surface.
Canvas::~Canvas() {
    jgraphics_destroy(g_);
    jgraphics_surface_destroy(s_);
}

std::vector<uint32_t> Canvas::pixels() const {
    return pixels(0, 0, width_, height_);
}

// The result is packed tightly, while rows in the surface lie `stride` bytes apart, which may be
// more than four bytes per pixel. Rows are therefore copied one by one between lock and unlock.
std::vector<uint32_t> Canvas::pixels(int x, int y, int width, int height) const {
    std::vector<uint32_t> out(static_cast<size_t>(width) * height);
    unsigned char* data = nullptr;
    int stride = 0;
    jgraphics_image_surface_lockpixels(s_, x, y, width, height, &data, &stride);
    for (int row = 0; row < height; ++row) {
        std::memcpy(&out[static_cast<size_t>(row) * width],
                    data + static_cast<size_t>(row) * stride, static_cast<size_t>(width) * 4);
    }
    jgraphics_image_surface_unlockpixels(s_, x, y, width, height, data, stride);
    return out;
}

bool Canvas::statusOk() const {
    // The text of a fresh context is taken once, on the first call, so the comparison does not
    // depend on how the engine words "no error".
    static const std::string fine = [] {
        Canvas fresh(1, 1);
        return host::graphicsStatus(fresh.graphics());
    }();
    return host::graphicsStatus(g_) == fine;
}

Picture paintDirect(canvas::Layer& layer, const t_jmatrix& view, int width, int height) {
    // Drawn with a wide border around the view, so that the drawing engine
    // cuts nothing at the view's edges that the cached image would not cut.
    constexpr int border = 128;
    Canvas target(width + 2 * border, height + 2 * border);
    // The origin of -128 puts the view's pixel (0, 0) at (128, 128) on the target, which is where
    // the pixels are then read.
    layer.drawImage(target.graphics(), view, -border, -border);
    return {width, height, target.pixels(border, border, width, height), target.statusOk()};
}

Picture paintCached(canvas::Layer& layer, const t_jmatrix& view, int width, int height) {
    layer.updateBounds(view);
    const t_rect r = layer.screenRect();
    // Both edges are rounded outwards: a rectangle from -1.5 to 2.5 gives left -2 and width 5.
    // Rounding the width alone could cut off the last, partly covered column.
    const int left = static_cast<int>(std::floor(r.x));
    const int top = static_cast<int>(std::floor(r.y));
    const int imageWidth = static_cast<int>(std::ceil(r.x + r.width)) - left;
    const int imageHeight = static_cast<int>(std::ceil(r.y + r.height)) - top;
    Canvas image(imageWidth, imageHeight);
    layer.drawImage(image.graphics(), view, left, top);
    const std::vector<uint32_t> drawn = image.pixels();
    Picture view_{width, height, std::vector<uint32_t>(static_cast<size_t>(width) * height),
                  image.statusOk()};
    for (int y = 0; y < imageHeight; ++y) {
        for (int x = 0; x < imageWidth; ++x) {
            const int vx = left + x;
            const int vy = top + y;
            // The layer's image may reach past the view on any side; only the overlap is copied,
            // and the rest of the view stays transparent.
            if (vx >= 0 && vy >= 0 && vx < width && vy < height) {
                view_.pixels[static_cast<size_t>(vy) * width + vx] =
                    drawn[static_cast<size_t>(y) * imageWidth + x];
            }
        }
    }
    return view_;
}

TestImages::TestImages(int width, int height) : view(width, height) {}

canvas::LayerImage TestImages::startLayer(t_symbol* name, double width, double height,
                                          t_jgraphics*& graphics) {
    graphics = nullptr;
    canvas::LayerImage answer = canvas::LayerImage::Valid;
    // This check comes before the casts below, since turning NaN, infinity or a huge double into
    // an int is undefined. `graphics` stays null unless the answer is Redraw.
    if (!std::isfinite(width) || !std::isfinite(height) || width < 1 || height < 1 ||
        width > maxSide || height > maxSide) {
        entries_.erase(name);
        answer = canvas::LayerImage::Refused;
    } else {
        const int w = static_cast<int>(std::ceil(width));
        const int h = static_cast<int>(std::ceil(height));
        Entry& entry = entries_[name];
        // Sizes are compared after rounding up, so requests of 10.2 and then 10.8 both mean 11
        // pixels and reuse the image.
        if (!entry.image || !entry.valid || entry.image->width() != w ||
            entry.image->height() != h) {
            entry.image = std::make_unique<Canvas>(w, h);
            // The image counts as valid only once endLayer is called, so a redraw that was started
            // but not ended is asked for again.
            entry.valid = false;
            graphics = entry.image->graphics();
            answer = canvas::LayerImage::Redraw;
        }
    }
    requests.push_back({name, width, height, answer});
    return answer;
}

void TestImages::endLayer(t_symbol* name) {
    const auto found = entries_.find(name);
    if (found != entries_.end()) {
        EXPECT_TRUE(found->second.image->statusOk());
        found->second.valid = true;
    }
}

bool TestImages::paintLayer(t_symbol* name, double x, double y) {
    // Recorded before the lookup, so a test also sees placements for which no image exists.
    placements.push_back({name, x, y});
    const auto found = entries_.find(name);
    if (found == entries_.end() || !found->second.image) {
        return false;
    }
    const Canvas& image = *found->second.image;
    const double w = image.width();
    const double h = image.height();
    jgraphics_image_surface_draw(view.graphics(), image.surface(), t_rect{0, 0, w, h},
                                 t_rect{x, y, w, h});
    return true;
}

// Only the flag changes. The old image stays until startLayer replaces it, and paintLayer can
// still draw it.
void TestImages::invalidate(t_symbol* name) {
    const auto found = entries_.find(name);
    if (found != entries_.end()) {
        found->second.valid = false;
    }
}

// The cached images are kept on purpose: dropping them here would turn each paint into a full
// redraw and hide whether the cache is reused.
void TestImages::clearView() {
    unsigned char* data = nullptr;
    int stride = 0;
    jgraphics_image_surface_lockpixels(view.surface(), 0, 0, view.width(), view.height(), &data,
                                       &stride);
    for (int row = 0; row < view.height(); ++row) {
        std::memset(data + static_cast<size_t>(row) * stride, 0, static_cast<size_t>(view.width()) * 4);
    }
    jgraphics_image_surface_unlockpixels(view.surface(), 0, 0, view.width(), view.height(), data,
                                         stride);
    requests.clear();
    placements.clear();
}

long TestImages::redraws(t_symbol* name) const {
    return static_cast<long>(std::count_if(requests.begin(), requests.end(), [name](const Request& r) {
        return r.name == name && r.answer == canvas::LayerImage::Redraw;
    }));
}

TestBox::TestBox(int width, int height)
    : images(width, height), rect{0, 0, static_cast<double>(width), static_cast<double>(height)} {
    style.fontName = gensym("DejaVu Sans");
}

// Counting alone would leave the cached image valid, and the next paint would show the old
// picture.
void TestBox::invalidateLayer(t_symbol* name) {
    invalidated_.add(name);
    images.invalidate(name);
}

long TestBox::invalidations(t_symbol* name) const {
    return invalidated_.of(name);
}

bool TestBox::paint(canvas::CanvasModel& model, const canvas::CanvasSettings& settings) {
    images.clearView();
    const bool drawn = model.paint(images, rect, settings);
    EXPECT_TRUE(images.view.statusOk());
    return drawn;
}

void writeRedPng(const std::string& folder, const std::string& name, int width, int height) {
    Canvas image(width, height);
    jgraphics_set_source_rgba(image.graphics(), 1, 0, 0, 1);
    jgraphics_paint(image.graphics());
    const std::string file = folder + "/" + name;
    // ASSERT_EQ returns from this function only, so the calling test goes on after a failed write.
    ASSERT_EQ(jgraphics_image_surface_writepng(image.surface(), file.c_str(), 0, 72), 0);
}

}  // namespace kovra::test
