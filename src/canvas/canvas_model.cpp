/*
 * Keeps a set of named layers, applies text messages and mouse events to them and paints the
 * result. Edits by name go through withLayer, which runs the change while gate_ is held for
 * writing and asks the box for a redraw once the gate is free. The hovered anchor and layer, the
 * selection and the rubber band are raw pointers into layers_, so they must be dropped before the
 * layer they refer to is erased. A press, its drags and the release form one gesture that shares
 * pressPoint_, dragExtent_ and the saved origins in selection_. Mouse and dump methods collect
 * their output as data and return it after releasing the gate, so it can be sent without the gate
 * held.
 */
#include "canvas_model.h"

#include "atom_values.h"
#include "grid.h"
#include "matrix_helpers.h"
#include "random.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>

namespace kovra::canvas {

namespace {

// gensym gives the same pointer for the same text, so selectors can be compared with == against
// these members instead of comparing strings.
struct Words {
    t_symbol* insert = gensym("insert");
    t_symbol* prepend = gensym("prepend");
    t_symbol* append = gensym("append");
    t_symbol* erase = gensym("erase");
    t_symbol* dropfirst = gensym("dropfirst");
    t_symbol* droplast = gensym("droplast");
    t_symbol* layers = gensym("layers");
    t_symbol* info = gensym("info");
    t_symbol* anchors = gensym("anchors");
    t_symbol* commands = gensym("commands");
    t_symbol* a = gensym("a");
    t_symbol* b = gensym("b");
    t_symbol* list = gensym("list");
    t_symbol* bang = gensym("bang");
    t_symbol* dragged = gensym("dragged");
    t_symbol* pressed = gensym("pressed");
    t_symbol* released = gensym("released");
    t_symbol* mouseOver = gensym("mouse_over");
    t_symbol* selected = gensym("selected");
    t_symbol* unselected = gensym("unselected");
    t_symbol* entered = gensym("entered");
    t_symbol* left = gensym("left");
};

// The static is built on the first call, so gensym does not run during static initialisation.
const Words& words() {
    static const Words w;
    return w;
}

// The host call transforms in place. Taking p by value leaves the caller's point untouched.
Point mapPoint(const t_jmatrix& m, Point p) {
    jgraphics_matrix_transform_point(&m, &p.x, &p.y);
    return p;
}

// A null name gives the text "Layer '' doesn't exist." instead of a read through null.
std::string missingLayer(t_symbol* name) {
    return std::string("Layer '") + (name ? name->s_name : "") + "' doesn't exist.";
}

// Releases the gate of a writer when the scope ends, also by an exception.
struct Unlock {
    WriterGate& gate;
    ~Unlock() { gate.unlockAfterWrite(); }
};

}  // namespace

CanvasModel::CanvasModel(CanvasBox& box) : box_(box) {}

// The pointers and sets go before layers_, so no member refers to a freed layer at any step. The
// gate is not taken, so no other thread may still be using the model.
CanvasModel::~CanvasModel() {
    currentAnchor_ = nullptr;
    currentLayer_ = nullptr;
    selection_.clear();
    rubberBand_.clear();
    layers_.clear();
}

// ------------------------------------------------------------ messages

Layer* CanvasModel::findLayer(t_symbol* name) {
    // On success this returns with the gate held for writing, and the caller must release it with
    // unlockAfterWrite. On failure it returns null with the gate already released, so there is
    // nothing to unlock.
    gate_.lockToRead();
    const auto found = layers_.find(name);
    if (found == layers_.end()) {
        // Released before posting, so the error goes to the box without the gate held.
        gate_.unlockRead();
        box_.postError(missingLayer(name));
        return nullptr;
    }
    gate_.beginWriting();
    return found->second.get();
}

// Runs f on the named layer with the gate held for writing. An unknown name posts an error, and
// neither f nor the redraw happens. The layer reference is good only inside f, because another
// message may erase the layer once the gate opens.
template <typename F>
void CanvasModel::withLayer(t_symbol* name, F&& f) {
    Layer* layer = findLayer(name);
    if (!layer) {
        return;
    }
    {
        // The inner scope ends before the redraw request, so the box is not called back while the
        // gate is still held.
        Unlock unlock{gate_};
        f(*layer);
    }
    box_.redraw();
}

void CanvasModel::clearCurrent() {
    currentAnchor_ = nullptr;
    currentLayer_ = nullptr;
}

// The caller must hold the gate for writing. This compares and erases by pointer only, but it has
// to run while the layer still exists, since a later layer could be given the same address.
void CanvasModel::forget(Layer* layer) {
    if (currentLayer_ == layer) {
        clearCurrent();
    }
    selection_.erase(layer);
    rubberBand_.erase(layer);
}

// A name already in use keeps its layer and contents, with no error and no redraw. This takes the
// lock directly because withLayer would report the missing name as an error.
void CanvasModel::create(t_symbol* name) {
    WriteLock lock(gate_);
    if (layers_.find(name) == layers_.end()) {
        layers_.emplace(name, std::make_unique<Layer>(box_, name));
        // The host may still hold an image of a layer of that name that is gone.
        box_.invalidateLayer(name);
    }
}

void CanvasModel::destroy(t_symbol* name) {
    withLayer(name, [&](Layer& layer) {
        // Must come before the erase, which frees the layer and leaves the reference dangling.
        // After that only name is used.
        forget(&layer);
        layers_.erase(name);
        // The host frees a stale image: the layer's memory goes with it.
        box_.invalidateLayer(name);
    });
}

// Both hiding and showing take the layer out of the hover state, the selection and the rubber
// band.
void CanvasModel::hide(t_symbol* name, bool flag) {
    withLayer(name, [&](Layer& layer) {
        layer.setHidden(flag);
        if (currentLayer_ == &layer) {
            clearCurrent();
        }
        selection_.erase(&layer);
        rubberBand_.erase(&layer);
    });
}

// One integer sets the mode of all layers, while a name and an integer set it for that layer.
// Other forms, a float in place of the integer included, are ignored silently.
void CanvasModel::transformMode(long argc, const t_atom* argv) {
    if (argc == 1 && argv[0].a_type == A_LONG) {
        {
            WriteLock lock(gate_);
            for (auto& [name, layer] : layers_) {
                layer->setTransformMode(argv[0].a_w.w_long != 0);
            }
        }
        box_.redraw();
    } else if (argc == 2 && argv[0].a_type == A_SYM && argv[1].a_type == A_LONG) {
        withLayer(argv[0].a_w.w_sym,
                  [&](Layer& layer) { layer.setTransformMode(argv[1].a_w.w_long != 0); });
    }
}

void CanvasModel::transparency(t_symbol* name, double t) {
    // The order of the tests also maps NaN to 0, since both comparisons are false for it. So 1.5
    // becomes 1, -0.2 becomes 0 and 0.4 stays as it is.
    const double clamped = t > 1 ? 1 : (t > 0 ? t : 0);
    withLayer(name, [&](Layer& layer) { layer.setTransparency(clamped); });
}

void CanvasModel::move(t_symbol* name, double x, double y) {
    // The last two arguments name the point of the layer to be placed. Here it is 0, 0, whereas
    // mouseDrag passes the coordinates of the grabbed anchor.
    withLayer(name, [&](Layer& layer) { layer.placePoint(x, y, view_, 0, 0); });
}

void CanvasModel::setA(t_symbol* name, double x, double y, double length) {
    withLayer(name, [&](Layer& layer) { layer.setA(x, y, length); });
}

void CanvasModel::setB(t_symbol* name, double x, double y, double length) {
    withLayer(name, [&](Layer& layer) { layer.setB(x, y, length); });
}

void CanvasModel::setAVisibility(t_symbol* name, t_symbol* value) {
    AnchorVisibility v = AnchorVisibility::Auto;
    // The word is checked before the layer is looked up, so an unknown word returns without an
    // error message, a lock or a redraw.
    if (!visibilityFromSymbol(v, value)) {
        return;
    }
    withLayer(name, [&](Layer& layer) {
        layer.setAVisibility(v);
        // An anchor that can no longer be seen or hit is no longer hovered.
        if (v == AnchorVisibility::No && currentAnchor_ == &layer.a()) {
            clearCurrent();
        }
    });
}

void CanvasModel::setBVisibility(t_symbol* name, t_symbol* value) {
    AnchorVisibility v = AnchorVisibility::Auto;
    if (!visibilityFromSymbol(v, value)) {
        return;
    }
    withLayer(name, [&](Layer& layer) {
        layer.setBVisibility(v);
        if (v == AnchorVisibility::No && currentAnchor_ == &layer.b()) {
            clearCurrent();
        }
    });
}

void CanvasModel::setAIgnoreMouse(t_symbol* name, bool flag) {
    withLayer(name, [&](Layer& layer) { layer.setAIgnoreMouse(flag); });
}

void CanvasModel::setBIgnoreMouse(t_symbol* name, bool flag) {
    withLayer(name, [&](Layer& layer) { layer.setBIgnoreMouse(flag); });
}

void CanvasModel::setALength(t_symbol* name, double length) {
    withLayer(name, [&](Layer& layer) { layer.setALength(length); });
}

void CanvasModel::setBLength(t_symbol* name, double length) {
    withLayer(name, [&](Layer& layer) { layer.setBLength(length); });
}

void CanvasModel::setARadius(t_symbol* name, double radius) {
    withLayer(name, [&](Layer& layer) { layer.setARadius(radius); });
}

void CanvasModel::setBRadius(t_symbol* name, double radius) {
    withLayer(name, [&](Layer& layer) { layer.setBRadius(radius); });
}

void CanvasModel::addAnchor(t_symbol* name, double x, double y, double radius) {
    withLayer(name, [&](Layer& layer) { layer.addAnchor(x, y, radius); });
}

void CanvasModel::dropAnchor(t_symbol* name, long index) {
    withLayer(name, [&](Layer& layer) {
        // The hovered or pressed anchor goes with its layer's list entry.
        if (currentLayer_ == &layer && index >= 0 && layer.anchorIndex(currentAnchor_) == index) {
            clearCurrent();
        }
        layer.dropAnchor(index);
    });
}

void CanvasModel::moveAnchor(t_symbol* name, long index, double x, double y) {
    withLayer(name, [&](Layer& layer) { layer.moveAnchor(index, x, y, view_); });
}

void CanvasModel::setAnchorVisibility(t_symbol* name, long index, t_symbol* value) {
    AnchorVisibility v = AnchorVisibility::Auto;
    if (!visibilityFromSymbol(v, value)) {
        return;
    }
    withLayer(name, [&](Layer& layer) {
        // The hover state is cleared only if the layer accepted the index, the new value is No and
        // the hovered anchor is that very one.
        if (layer.setAnchorVisibility(index, v) == LayerDone && v == AnchorVisibility::No &&
            currentLayer_ == &layer && layer.anchorIndex(currentAnchor_) == index) {
            clearCurrent();
        }
    });
}

void CanvasModel::setAnchorIgnoreMouse(t_symbol* name, long index, bool flag) {
    withLayer(name, [&](Layer& layer) { layer.setAnchorIgnoreMouse(index, flag); });
}

void CanvasModel::setAnchorRadius(t_symbol* name, long index, double radius) {
    withLayer(name, [&](Layer& layer) { layer.setAnchorRadius(index, radius); });
}

void CanvasModel::insertCommand(t_symbol* selector, long argc, const t_atom* argv) {
    const Words& w = words();
    if (argc < 2 || !argv || argv[0].a_type != A_SYM) {
        return;
    }
    t_symbol* name = argv[0].a_w.w_sym;
    if (selector == w.insert) {
        if (argc < 3 || argv[1].a_type != A_LONG || argv[2].a_type != A_SYM) {
            return;
        }
        const t_atom_long index = argv[1].a_w.w_long;
        withLayer(name, [&](Layer& layer) {
            layer.insert(static_cast<long>(index), argv[2].a_w.w_sym, argc - 3, argv + 3);
        });
    } else if (selector == w.prepend || selector == w.append) {
        // Reading argv[1] is covered by the argc < 2 test above, so a command without arguments
        // passes on a count of 0.
        if (argv[1].a_type != A_SYM) {
            return;
        }
        withLayer(name, [&](Layer& layer) {
            if (selector == w.prepend) {
                layer.prepend(argv[1].a_w.w_sym, argc - 2, argv + 2);
            } else {
                layer.append(argv[1].a_w.w_sym, argc - 2, argv + 2);
            }
        });
    } else {
        return;
    }
    // This is reached for an unknown layer name too, so a redraw is requested even when withLayer
    // stopped early.
    box_.redraw();
}

void CanvasModel::eraseCommand(t_symbol* selector, long argc, const t_atom* argv) {
    const Words& w = words();
    if (argc < 1 || !argv || argv[0].a_type != A_SYM) {
        return;
    }
    t_symbol* name = argv[0].a_w.w_sym;
    if (selector == w.erase) {
        // erase insists on exactly a name and an integer. dropfirst and droplast need just the
        // name and ignore further atoms.
        if (argc != 2 || argv[1].a_type != A_LONG) {
            return;
        }
        const t_atom_long index = argv[1].a_w.w_long;
        withLayer(name, [&](Layer& layer) {
            layer.erase(static_cast<long>(index));
        });
    } else if (selector == w.dropfirst) {
        withLayer(name, [](Layer& layer) { layer.dropFirst(); });
    } else if (selector == w.droplast) {
        withLayer(name, [](Layer& layer) { layer.dropLast(); });
    } else {
        return;
    }
    box_.redraw();
}

void CanvasModel::clear() {
    {
        WriteLock lock(gate_);
        // The pointers are emptied ahead of layers_, under the same lock, so a paint cannot find
        // them pointing at freed layers. No host image is invalidated by this method itself;
        // create does that when a name comes back.
        clearCurrent();
        selection_.clear();
        rubberBand_.clear();
        layers_.clear();
    }
    box_.redraw();
}

void CanvasModel::scroll(double x, double y) {
    {
        WriteLock lock(gate_);
        scroll_ = {x, y};
    }
    box_.redraw();
}

// Asks for no redraw, so the caller has to request one if the change should show at once.
void CanvasModel::invalidateAllLayers() {
    WriteLock lock(gate_);
    for (auto& [name, layer] : layers_) {
        layer->invalidate();
    }
}

// Takes the six numbers in the order xx, yx, xy, yy, x0, y0. The count, the types and finiteness
// are checked in turn, and a failure at any of them posts an error and leaves the view alone,
// without a redraw.
void CanvasModel::transform(long argc, const t_atom* argv) {
    if (argc != 6) {
        box_.postError("Bad number of arguments for message 'transform'.");
        return;
    }
    if (!argv || !allNumbers(argc, argv)) {
        box_.postError("Bad arguments for message 'transform'.");
        return;
    }
    double v[6];
    for (int i = 0; i < 6; ++i) {
        v[i] = atom_getfloat(argv + i);
    }
    if (!std::all_of(std::begin(v), std::end(v), [](double d) { return std::isfinite(d); })) {
        box_.postError("Bad arguments for message 'transform'.");
        return;
    }
    t_jmatrix m;
    jgraphics_matrix_init(&m, v[0], v[1], v[2], v[3], v[4], v[5]);
    t_jmatrix inverse = m;
    // The values 2 0 0 2 10 20 give 2 * 2 - 0 * 0 = 4 and are accepted. The values 1 2 2 4 0 0
    // give 1 * 4 - 2 * 2 = 0 and are not. Large finite inputs can overflow the product, and a tiny
    // determinant can overflow the inverse, so both results are tested for finiteness again.
    const double det = v[0] * v[3] - v[1] * v[2];
    // A matrix without a usable inverse leaves the view as it was; the box is
    // redrawn all the same.
    const bool invertible = std::isfinite(det) && det != 0 &&
                            jgraphics_matrix_invert(&inverse) == MAX_ERR_NONE &&
                            std::isfinite(inverse.xx) && std::isfinite(inverse.yx) &&
                            std::isfinite(inverse.xy) && std::isfinite(inverse.yy) &&
                            std::isfinite(inverse.x0) && std::isfinite(inverse.y0);
    if (invertible) {
        WriteLock lock(gate_);
        // Both matrices change under one lock, because the mouse code maps back through
        // viewInverse_ what paint draws through view_. A mismatch would make dragged layers drift
        // from the pointer.
        view_ = m;
        viewInverse_ = inverse;
        for (auto& [name, layer] : layers_) {
            layer->invalidate();
        }
    }
    box_.redraw();
}

void CanvasModel::drawAxes(t_symbol* name, bool flag) {
    withLayer(name, [&](Layer& layer) { layer.setDrawAxes(flag); });
}

void CanvasModel::reloadSvg() {
    {
        WriteLock lock(gate_);
        for (auto& [name, layer] : layers_) {
            layer->reloadSvg();
        }
    }
    box_.redraw();
}

void CanvasModel::reloadRaster() {
    {
        WriteLock lock(gate_);
        for (auto& [name, layer] : layers_) {
            layer->reloadRaster();
        }
    }
    box_.redraw();
}

// ------------------------------------------------------------ paint

bool CanvasModel::paint(LayerImages& images, const t_rect& boxRect,
                        const CanvasSettings& settings) {
    // When the gate refuses the paint, nothing is drawn and false tells the caller so. Once it is
    // granted, the guard below ends it on each way out.
    if (!gate_.beginPaint()) {
        return false;
    }
    struct EndPaint {
        WriterGate& gate;
        ~EndPaint() { gate.endPaint(); }
    } endPaint{gate_};

    // The scroll offset is the top left corner of the visible area, so things drawn in the box are
    // shifted by minus this offset.
    const t_rect visible{scroll_.x, scroll_.y, boxRect.width, boxRect.height};
    for (auto& [name, layer] : layers_) {
        Layer* l = layer.get();
        // Being in exactly one of the two sets counts, which previews the toggle that mouseUp will
        // do. A selected layer inside the band gives true != true, so it is shown as already
        // unselected, while an unselected one inside is shown as selected.
        const bool faded =
            l == currentLayer_ || (rubberBand_.count(l) != 0) != (selection_.count(l) != 0);
        l->setFaded(faded);
        l->paint(images, visible, view_);
    }

    t_jgraphics* g = images.viewGraphics();
    if (currentAnchor_ && currentLayer_) {
        const BoxStyle style = box_.boxStyle();
        if (isBaseVector(*currentAnchor_)) {
            jgraphics_set_source_jrgba(g, &style.axisColor);
            // An anchor set to Yes is skipped, so this pass adds the hovered anchor only in the
            // other visibility states. The axes follow the same idea: they are added when neither
            // base vector is set to Yes and the layer's own axis drawing is off.
            if (currentAnchor_->visibility != AnchorVisibility::Yes) {
                currentAnchor_->paint(g, visible);
            }
            if (currentLayer_->a().visibility != AnchorVisibility::Yes &&
                currentLayer_->b().visibility != AnchorVisibility::Yes &&
                !currentLayer_->drawAxes()) {
                currentLayer_->paintAxes(g, visible);
            }
        } else {
            jgraphics_set_source_jrgba(g, &style.anchorColor);
            if (currentAnchor_->visibility != AnchorVisibility::Yes) {
                currentAnchor_->paint(g, visible);
            }
        }
    }

    if (rubberBandActive_) {
        // The press point is in scrolled coordinates, so the scroll offset is taken away to get
        // box coordinates. The extent needs no shift.
        double x = pressPoint_.x - visible.x;
        double y = pressPoint_.y - visible.y;
        double w = dragExtent_.x;
        double h = dragExtent_.y;
        // Dragging left or up gives a negative extent, but the rectangle needs its top left
        // corner. A press at 100 dragged to 70 has w = -30, so x becomes 70 and w becomes 30.
        if (w < 0) {
            x += w;
            w = -w;
        }
        if (h < 0) {
            y += h;
            h = -h;
        }
        jgraphics_set_source_rgba(g, 0.5, 0, 0, 0.5);
        jgraphics_rectangle_fill_fast(g, x, y, w, h);
        jgraphics_set_source_rgba(g, 1, 0, 0, 1);
        jgraphics_rectangle_draw_fast(g, x, y, w, h, 2);
    }

    // A spacing of 0 switches off the lines of that direction, so with both at 0 there is nothing
    // to do.
    if (settings.gridDisplay && !(settings.gridX == 0 && settings.gridY == 0)) {
        paintGrid(g, visible, settings);
    }
    return true;
}

void CanvasModel::paintGrid(t_jgraphics* g, const t_rect& visible,
                            const CanvasSettings& settings) const {
    constexpr double inf = std::numeric_limits<double>::infinity();
    t_rect area{inf, inf, -inf, -inf};
    // Grid spacing is measured in coordinates before the view transform, so the visible rectangle
    // is mapped back through the inverse to find which lines are needed.
    transformRect(area, viewInverse_, visible);
    // Lines closer together than pixels show nothing but cost a stroke each.
    const double pixels = std::max({1.0, std::ceil(visible.width), std::ceil(visible.height)});
    // The cap is applied before the cast, so a huge or infinite size cannot overflow long. A view
    // of 640.5 by 480 allows 641 lines per direction.
    const long maxLines = pixels < 1e6 ? static_cast<long>(pixels) : 1000000;
    GridLines xs;
    GridLines ys;
    // Both directions are computed even if one spacing is 0, since the range of each also gives
    // the end points of the other's lines. If either fails, no grid is drawn at all.
    if (!gridLines(area.x, area.x + area.width, settings.gridX, maxLines, xs) ||
        !gridLines(area.y, area.y + area.height, settings.gridY, maxLines, ys)) {
        return;
    }
    jgraphics_save(g);
    t_jmatrix shift;
    jgraphics_matrix_init_translate(&shift, -visible.x, -visible.y);
    // The transform added last acts on points first, so grid points pass through view_ and are
    // then shifted by the scroll offset. Swapping the two calls would scale the scroll offset as
    // well.
    jgraphics_transform(g, &shift);
    jgraphics_transform(g, &view_);
    if (settings.gridX != 0) {
        jgraphics_set_source_jrgba(g, &settings.gridColorX);
        for (long i = 0; i < xs.count; ++i) {
            // Multiplying from the start keeps rounding errors from adding up along the grid, as
            // repeated addition would.
            const double x = xs.start + static_cast<double>(i) * settings.gridX;
            jgraphics_line_draw_fast(g, x, ys.start, x, ys.end, 1);
        }
    }
    if (settings.gridY != 0) {
        jgraphics_set_source_jrgba(g, &settings.gridColorY);
        for (long i = 0; i < ys.count; ++i) {
            const double y = ys.start + static_cast<double>(i) * settings.gridY;
            jgraphics_line_draw_fast(g, xs.start, y, xs.end, y, 1);
        }
    }
    jgraphics_restore(g);
}

// ------------------------------------------------------------ mouse

bool CanvasModel::findAnchorAt(Point p, const Anchor*& anchor, Layer*& layer) const {
    // Both results are set together or both stay null, which lets callers test either one. Where
    // anchors overlap, the first layer in map order wins. The caller must hold the gate.
    anchor = nullptr;
    layer = nullptr;
    for (const auto& [name, candidate] : layers_) {
        if (const Anchor* hit = candidate->hitTest(p.x, p.y)) {
            anchor = hit;
            layer = candidate.get();
            return true;
        }
    }
    return false;
}

// A base vector is named by the symbol a or b and any other anchor by its integer index. The
// anchor must belong to the layer given.
t_atom CanvasModel::anchorWord(const Anchor* anchor, const Layer* layer) const {
    if (anchor == &layer->a()) {
        return symbolAtom(words().a);
    }
    if (anchor == &layer->b()) {
        return symbolAtom(words().b);
    }
    return longAtom(layer->anchorIndex(anchor));
}

// Ends in 1 when an anchor is now hovered and in 0 when the old one was left. Call it only after a
// change: with no current anchor, the old pointers are then known to be non-null. Moving straight
// from one anchor to another reports just the new one.
CanvasModel::Item CanvasModel::hoverItem(const Anchor* oldAnchor, Layer* oldLayer) const {
    if (currentAnchor_ && currentLayer_) {
        return {symbolAtom(currentLayer_->name()), anchorWord(currentAnchor_, currentLayer_),
                longAtom(1)};
    }
    return {symbolAtom(oldLayer->name()), anchorWord(oldAnchor, oldLayer), longAtom(0)};
}

// The selection takes precedence over the hovered layer. Its items, like those for an ordinary
// anchor, hold name, x, y, while a base vector gives name, a or b, x, y. Passing current as true
// reads live origins, and false reads the saved ones. The gate must be held, because layers are
// read.
void CanvasModel::buildReport(bool current, std::vector<Item>& items) const {
    if (!selection_.empty()) {
        for (const auto& [layer, saved] : selection_) {
            const Point at = current ? Point{layer->originX(), layer->originY()} : saved;
            items.push_back({symbolAtom(layer->name()), floatAtom(at.x), floatAtom(at.y)});
        }
    } else if (currentLayer_) {
        const Layer& l = *currentLayer_;
        if (currentAnchor_ == &l.a() || currentAnchor_ == &l.b()) {
            const BaseVector& axis = currentAnchor_ == &l.a() ? l.a() : l.b();
            items.push_back({symbolAtom(l.name()), anchorWord(currentAnchor_, &l),
                             floatAtom(axis.x), floatAtom(axis.y)});
        } else {
            items.push_back(
                {symbolAtom(l.name()), floatAtom(l.originX()), floatAtom(l.originY())});
        }
    }
}

void CanvasModel::emitReport(t_symbol* selector, std::vector<Item>& items, Outgoings& out) const {
    if (items.empty()) {
        return;
    }
    // Worked out before the loop, which may move the atoms out of the items. A second atom that is
    // a symbol marks a base vector report, and that gets no closing bang.
    const bool bang = items.back().size() < 2 || items.back()[1].a_type != A_SYM;
    for (Item& item : items) {
        // With a selector, the item "pic 10 20" goes out as "dragged pic 10 20". Without one, the
        // layer name itself becomes the selector and 10 20 are its arguments.
        if (selector) {
            out.push_back({ReportOutlet, selector, std::move(item)});
        } else {
            out.push_back({ReportOutlet, atom_getsym(item.data()),
                           std::vector<t_atom>(item.begin() + 1, item.end())});
        }
    }
    if (bang) {
        out.push_back({ReportOutlet, words().bang, {}});
    }
}

CanvasModel::Reply CanvasModel::mouseMove(Point boxPoint, long, const CanvasSettings& settings) {
    Reply reply;
    // If the gate is busy the move is skipped instead of waiting, as a later move brings the
    // position up to date. Press and release wait for the gate, because losing one would break the
    // gesture.
    if (!gate_.tryLockForWrite()) {
        return reply;
    }
    bool changed = false;
    Item hover;
    Point p;
    {
        Unlock unlock{gate_};
        p = screenPoint(boxPoint);
        pressPoint_ = p;
        const Anchor* oldAnchor = currentAnchor_;
        Layer* oldLayer = currentLayer_;
        // Writes straight into the hover members, so a miss clears them. The old values were
        // copied just before for the comparison and the leave report.
        findAnchorAt(p, currentAnchor_, currentLayer_);
        changed = currentAnchor_ != oldAnchor;
        if (changed) {
            hover = hoverItem(oldAnchor, oldLayer);
        }
    }
    if (settings.trackMouse) {
        reply.messages.push_back({MouseOutlet, words().list, {floatAtom(p.x), floatAtom(p.y)}});
    }
    if (changed) {
        reply.messages.push_back({ReportOutlet, words().mouseOver, std::move(hover)});
        reply.redraw = true;
    }
    return reply;
}

CanvasModel::Reply CanvasModel::mouseDown(Point boxPoint, long modifiers,
                                          const CanvasSettings& settings) {
    Reply reply;
    bool unselected = false;
    {
        WriteLock lock(gate_);
        const bool hadSelection = !selection_.empty();
        const Point p = screenPoint(boxPoint);
        pressPoint_ = p;
        const Anchor* anchor = nullptr;
        Layer* layer = nullptr;
        if (findAnchorAt(p, anchor, layer)) {
            currentLayer_ = layer;
            currentAnchor_ = anchor;
            // The start point is the anchor's centre, not the pointer, so in a drag the anchor
            // itself comes to lie under the pointer. With the anchor at 100 and the pointer at
            // 103, the first offset is already 3.
            pressPoint_ = {anchor->screenX, anchor->screenY};
            // Pressing an anchor of a selected layer keeps the selection, so the drag moves all of
            // it. A base vector clears it even then, because mouseDrag looks at the selection
            // first and would otherwise move layers instead of the vector.
            if (isBaseVector(*anchor) || selection_.count(layer) == 0) {
                selection_.clear();
            }
        } else {
            // With shift held the old selection stays, and the band then toggles layers in it.
            if (!(modifiers & shiftModifier)) {
                selection_.clear();
            }
            rubberBandActive_ = true;
        }
        unselected = hadSelection && selection_.empty();
    }
    if (settings.trackMouse) {
        reply.messages.push_back({MouseOutlet, words().pressed, {}});
    }
    if (unselected) {
        reply.messages.push_back({ReportOutlet, words().unselected, {}});
    }
    reply.redraw = true;
    return reply;
}

CanvasModel::Reply CanvasModel::mouseDrag(Point boxPoint, long, const CanvasSettings& settings) {
    Reply reply;
    if (!gate_.tryLockForWrite()) {
        return reply;
    }
    std::vector<Item> items;
    bool band = false;
    Point at;
    {
        Unlock unlock{gate_};
        const Point p = screenPoint(boxPoint);
        dragExtent_ = {p.x - pressPoint_.x, p.y - pressPoint_.y};
        band = rubberBandActive_;
        if (band) {
            // Rebuilt from nothing on each drag, so layers that the shrinking band no longer
            // touches drop out.
            rubberBand_.clear();
            t_rect r{pressPoint_.x, pressPoint_.y, dragExtent_.x, dragExtent_.y};
            if (r.width < 0) {
                r.x += r.width;
                r.width = -r.width;
            }
            if (r.height < 0) {
                r.y += r.height;
                r.height = -r.height;
            }
            for (const auto& [name, layer] : layers_) {
                if (layer->hasAnchorInRect(r)) {
                    rubberBand_.insert(layer.get());
                }
            }
        } else {
            // Layers are placed in coordinates before the view transform. Only the target q is
            // snapped, not the start s, so the grabbed point lands on the grid: with s.x at 13 and
            // q.x snapped to 30, the offset is 17.
            Point q = mapPoint(viewInverse_, p);
            if (settings.gridEnable) {
                q.x = snapToGrid(q.x, settings.gridX);
                q.y = snapToGrid(q.y, settings.gridY);
            }
            const Point s = mapPoint(viewInverse_, pressPoint_);
            const Point d{q.x - s.x, q.y - s.y};
            if (!selection_.empty()) {
                for (const auto& [layer, saved] : selection_) {
                    // The offset counts from the origin saved at the last release, not from the
                    // present one. With a saved x of 10, offsets of 5 and then 7 give 15 and 17,
                    // not 22.
                    layer->placePoint(saved.x + d.x, saved.y + d.y, view_, 0, 0);
                }
            } else if (currentLayer_ && currentAnchor_ == &currentLayer_->a()) {
                // A base vector is stored relative to the layer's origin, so the origin is
                // subtracted from the pointer position.
                currentLayer_->setA(q.x - currentLayer_->originX(), q.y - currentLayer_->originY(),
                                    0);
            } else if (currentLayer_ && currentAnchor_ == &currentLayer_->b()) {
                currentLayer_->setB(q.x - currentLayer_->originX(), q.y - currentLayer_->originY(),
                                    0);
            } else if (currentLayer_ && currentAnchor_) {
                currentLayer_->placePoint(q.x, q.y, view_, currentAnchor_->x, currentAnchor_->y);
            }
        }
        // The tracked position is that of the pointer, before any snapping and before the view is
        // undone.
        at = {pressPoint_.x + dragExtent_.x, pressPoint_.y + dragExtent_.y};
        if (!band) {
            buildReport(true, items);
        }
    }
    if (settings.trackMouse) {
        reply.messages.push_back({MouseOutlet, words().list, {floatAtom(at.x), floatAtom(at.y)}});
    }
    if (!band) {
        emitReport(words().dragged, items, reply.messages);
    }
    reply.redraw = true;
    return reply;
}

CanvasModel::Reply CanvasModel::mouseUp(Point boxPoint, long, const CanvasSettings& settings) {
    Reply reply;
    std::vector<Item> items;
    t_symbol* selector = nullptr;
    {
        WriteLock lock(gate_);
        const bool band = rubberBandActive_;
        rubberBandActive_ = false;
        pressPoint_ = screenPoint(boxPoint);
        // mouseDown leaves the extent alone, so it is zeroed here to let the next band start
        // empty.
        dragExtent_ = {0, 0};
        // Toggles each layer the band touched. rubberBand_ is filled only while a band is active,
        // so after a plain drag this loop does nothing.
        for (Layer* layer : rubberBand_) {
            const auto found = selection_.find(layer);
            if (found != selection_.end()) {
                selection_.erase(found);
            } else {
                selection_.emplace(layer, Point{layer->originX(), layer->originY()});
            }
        }
        rubberBand_.clear();
        for (auto& [layer, saved] : selection_) {
            // Makes the final positions the base for the next drag. It must precede
            // buildReport(false, items), which reads these saved values.
            saved = {layer->originX(), layer->originY()};
        }
        if (band) {
            // A band that leaves nothing selected adds no items, and emitReport then returns
            // without a message or bang.
            if (!selection_.empty()) {
                selector = words().selected;
                buildReport(true, items);
            }
        } else {
            buildReport(false, items);
        }
    }
    if (settings.trackMouse) {
        reply.messages.push_back({MouseOutlet, words().released, {}});
    }
    emitReport(selector, items, reply.messages);
    reply.redraw = true;
    return reply;
}

CanvasModel::Reply CanvasModel::mouseEnter(Point boxPoint, long, const CanvasSettings& settings) {
    Reply reply;
    bool changed = false;
    Item hover;
    {
        WriteLock lock(gate_);
        const Point p = screenPoint(boxPoint);
        pressPoint_ = p;
        const Anchor* anchor = nullptr;
        Layer* layer = nullptr;
        // Unlike mouseMove, a miss leaves the hover state as it was. On a hit the new anchor is
        // non-null, so hoverItem does not touch the old pointers.
        if (findAnchorAt(p, anchor, layer)) {
            const Anchor* oldAnchor = currentAnchor_;
            Layer* oldLayer = currentLayer_;
            currentAnchor_ = anchor;
            currentLayer_ = layer;
            changed = anchor != oldAnchor;
            if (changed) {
                hover = hoverItem(oldAnchor, oldLayer);
            }
        }
    }
    if (settings.trackMouse) {
        reply.messages.push_back({MouseOutlet, words().entered, {}});
    }
    if (changed) {
        reply.messages.push_back({ReportOutlet, words().mouseOver, std::move(hover)});
        reply.redraw = true;
    }
    return reply;
}

CanvasModel::Reply CanvasModel::mouseLeave(Point boxPoint, long, const CanvasSettings& settings) {
    Reply reply;
    bool had = false;
    {
        WriteLock lock(gate_);
        pressPoint_ = screenPoint(boxPoint);
        // Remembered before clearing, so a redraw is asked for only if a highlight has to
        // disappear. No mouse_over report is made for leaving this way.
        had = currentAnchor_ != nullptr;
        clearCurrent();
    }
    if (settings.trackMouse) {
        reply.messages.push_back({MouseOutlet, words().left, {}});
    }
    reply.redraw = had;
    return reply;
}

// ------------------------------------------------------------ dumps

Outgoings CanvasModel::getLayers() {
    // With no layers the message still goes out, with no atoms after the selector.
    Outgoing message{DumpOutlet, words().layers, {}};
    {
        ReadLock lock(gate_);
        for (const auto& [name, layer] : layers_) {
            message.atoms.push_back(symbolAtom(name));
        }
    }
    Outgoings out;
    out.push_back(std::move(message));
    return out;
}

Outgoings CanvasModel::dump(t_symbol* name, DumpKind kind) {
    const Words& w = words();
    t_symbol* selector = kind == DumpKind::Info      ? w.info
                         : kind == DumpKind::Anchors ? w.anchors
                                                     : w.commands;
    // The lines are copied out under the read lock and turned into messages afterwards. found is
    // kept separately, because the map iterator must not be used once the lock is gone.
    std::vector<DumpLine> lines;
    bool found = false;
    {
        ReadLock lock(gate_);
        const auto entry = layers_.find(name);
        found = entry != layers_.end();
        if (found) {
            const Layer& layer = *entry->second;
            switch (kind) {
            case DumpKind::Info:
                layer.dumpInfo(lines);
                break;
            case DumpKind::Anchors:
                layer.dumpAnchors(lines);
                break;
            case DumpKind::Commands:
                layer.dumpCommands(lines);
                break;
            }
        }
    }
    if (!found) {
        box_.postError(missingLayer(name));
        return {};
    }
    Outgoings out;
    out.reserve(lines.size() + 1);
    for (DumpLine& line : lines) {
        out.push_back({DumpOutlet, selector, std::move(line)});
    }
    // A closing message with just the layer name marks the end of the dump, and is the only one if
    // the layer produced no lines.
    out.push_back({DumpOutlet, selector, {symbolAtom(name)}});
    return out;
}

// ------------------------------------------------------------ reading

Layer* CanvasModel::layer(t_symbol* name) const {
    // Takes no lock, so the caller must keep writers out while using the pointer. destroy or clear
    // would leave it dangling. An unknown name gives null and no error message.
    const auto found = layers_.find(name);
    return found == layers_.end() ? nullptr : found->second.get();
}

std::vector<t_symbol*> CanvasModel::layerNames() const {
    // This also reads the map without a lock, and the names come in map order.
    std::vector<t_symbol*> names;
    for (const auto& [name, layer] : layers_) {
        names.push_back(name);
    }
    return names;
}

}  // namespace kovra::canvas
