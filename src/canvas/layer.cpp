/*
 * Keeps a layer's state and turns it into cached bounds, a cached image and the overlay of axes
 * and anchors. Two things go stale separately: the bounds in layer coordinates (boundsValid_) and
 * the pixels (imageStale_), and the setters mark what their change affects. A paint first
 * refreshes the bounds and screen rectangle, then reuses or redraws the image, then draws axes and
 * anchors over it in the view. Measuring and drawing both walk the commands from the state that
 * beginPaint sets up. Hit tests read the screen positions that the last drawImage stored or
 * setOrigin shifted, so they depend on an earlier paint.
 */
#include "layer.h"

#include "atom_values.h"
#include "matrix_helpers.h"
#include "parse_command.h"
#include "path_shapes.h"
#include "text_image_shapes.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>

namespace kovra::canvas {

namespace {

// The host call transforms a point in place, so the input is copied to the outputs first. As x and
// y come by value, an output may be the variable that was passed in.
void mapPoint(const t_jmatrix& m, double x, double y, double& outX, double& outY) {
    outX = x;
    outY = y;
    jgraphics_matrix_transform_point(&m, &outX, &outY);
}

// Exact comparison on purpose: drawImage asks whether the host left its matrix untouched, not
// whether two matrices are close.
bool sameMatrix(const t_jmatrix& p, const t_jmatrix& q) {
    return p.xx == q.xx && p.yx == q.yx && p.xy == q.xy && p.yy == q.yy && p.x0 == q.x0 &&
           p.y0 == q.y0;
}

}  // namespace

Layer::Layer(LayerOwner& owner, t_symbol* name) : owner_(owner), name_(name) {
    // matrix_ starts from its own initializer, the identity; updateMatrix first runs when an axis
    // vector or length is set.
    a_.x = 1;
    a_.y = 0;
    b_.x = 0;
    b_.y = 1;
}

// Both marks are needed: imageStale_ makes paint choose a new image rectangle, and the owner is
// told so that the image it caches under this name is redrawn. The bounds stay as they are.
void Layer::invalidateImage() {
    imageStale_ = true;
    owner_.invalidateLayer(name_);
}

void Layer::invalidate() {
    invalidateImage();
    // Outside transform mode the bounds are in layer coordinates, so a new matrix leaves them
    // right. In transform mode they depend on it through the commands that countTransformDependent
    // counts.
    if (transformMode_ && transformDependentCount_.load() != 0) {
        boundsValid_ = false;
    }
}

void Layer::setFaded(bool v) {
    if (v != faded_) {
        faded_ = v;
        invalidateImage();
    }
}

void Layer::setTransformMode(bool v) {
    // The two modes measure commands with different methods, bounds and boundsTransformed, so
    // bounds taken in one mode do not serve the other.
    if (v != transformMode_) {
        boundsValid_ = false;
    }
    transformMode_ = v;
    invalidateImage();
}

void Layer::setTransparency(double t) {
    if (t != transparency_) {
        boundsValid_ = false;
    }
    // Reaches the commands as an opacity of 1 - t through beginPaint: 0.25 here gives 0.75 there.
    transparency_ = t;
    invalidateImage();
}

void Layer::setOrigin(double x, double y, const t_jmatrix& view) {
    if (view.yx == 0 && view.xy == 0) {
        // Taken before the origin is overwritten. With no rotation or shear, a canvas move is a
        // plain screen offset: with view.xx 2, going from x 10 to x 15 shifts everything by 10
        // pixels. The image rectangle moves along with the positions, so the pixels stay usable
        // and nothing is invalidated.
        const double sx = view.xx * (x - originX_);
        const double sy = view.yy * (y - originY_);
        originX_ = x;
        originY_ = y;
        screenRect_.x += sx;
        screenRect_.y += sy;
        imageRect_.x += sx;
        imageRect_.y += sy;
        for (BaseVector* axis : {&a_, &b_}) {
            axis->screenX += sx;
            axis->screenY += sy;
            axis->screenOriginX += sx;
            axis->screenOriginY += sy;
        }
        for (Anchor& anchor : anchors_) {
            anchor.screenX += sx;
            anchor.screenY += sy;
        }
        return;
    }
    // Under a rotated or sheared view nothing is shifted; the next drawImage computes the screen
    // positions again from the full matrix.
    originX_ = x;
    originY_ = y;
    invalidate();
}

void Layer::placePoint(double x, double y, const t_jmatrix& view, double px, double py) {
    double tx = 0;
    double ty = 0;
    // matrix_ has no translation, so (tx, ty) is the point's offset from the origin on the canvas.
    // If the matrix doubles x and y, putting (3, 0) on (10, 5) gives the offset (6, 0) and the
    // origin (4, 5).
    mapPoint(matrix_, px, py, tx, ty);
    setOrigin(x - tx, y - ty, view);
}

void Layer::setA(double x, double y, double length) {
    a_.x = x;
    a_.y = y;
    // The axis tip, at (length, 0) in layer coordinates, is part of the bounds, so a length change
    // makes them stale. The direction goes into the matrix alone.
    if (a_.setLength(length)) {
        boundsValid_ = false;
    }
    updateMatrix();
}

void Layer::setB(double x, double y, double length) {
    b_.x = x;
    b_.y = y;
    if (b_.setLength(length)) {
        boundsValid_ = false;
    }
    updateMatrix();
}

void Layer::setALength(double length) {
    // The vector stays and the scale changes: with a at (100, 0), going from length 100 to 50
    // raises matrix_.xx from 1 to 2.
    if (a_.setLength(length)) {
        boundsValid_ = false;
    }
    updateMatrix();
}

void Layer::setBLength(double length) {
    if (b_.setLength(length)) {
        boundsValid_ = false;
    }
    updateMatrix();
}

void Layer::updateMatrix() {
    const double la = a_.getLength();
    const double lb = b_.getLength();
    // The vectors are in canvas units and the lengths in layer units, so each column is a vector
    // divided by its length. With a at (30, 40) and length 10 the first column is (3, 4), and the
    // layer point (10, 0) lands 30 right and 40 down from the origin.
    jgraphics_matrix_init(&matrix_, a_.x / la, a_.y / la, b_.x / lb, b_.y / lb, 0, 0);
    invalidate();
}

void Layer::setAVisibility(AnchorVisibility v) {
    const bool changed = v != a_.visibility;
    a_.visibility = v;
    if (changed) {
        invalidate();
    }
}

void Layer::setBVisibility(AnchorVisibility v) {
    const bool changed = v != b_.visibility;
    b_.visibility = v;
    if (changed) {
        invalidate();
    }
}

void Layer::setAIgnoreMouse(bool v) {
    const bool changed = v != a_.ignoreMouse;
    a_.ignoreMouse = v;
    if (changed) {
        invalidate();
    }
}

void Layer::setBIgnoreMouse(bool v) {
    const bool changed = v != b_.ignoreMouse;
    b_.ignoreMouse = v;
    if (changed) {
        invalidate();
    }
}

void Layer::setARadius(double r) {
    // updateBounds grows the bounds by the radius around the axis tip. The image holds commands
    // and no anchors, so it is left alone.
    if (a_.setRadius(r)) {
        boundsValid_ = false;
    }
}

void Layer::setBRadius(double r) {
    if (b_.setRadius(r)) {
        boundsValid_ = false;
    }
}

// Null for an index out of range. The list is walked to the index, and the pointer stays good
// until that anchor is erased, whatever is added or dropped beside it.
Anchor* Layer::addedAnchor(long i) {
    if (i < 0 || static_cast<size_t>(i) >= anchors_.size()) {
        return nullptr;
    }
    return &*std::next(anchors_.begin(), i);
}

void Layer::addAnchor(double x, double y, double r) {
    Anchor& anchor = anchors_.emplace_back();
    anchor.x = x;
    anchor.y = y;
    anchor.setRadius(r);
    boundsValid_ = false;
    invalidate();
}

// Later anchors move down by one: after dropping 1 of 0, 1 and 2, the old 2 answers to 1. The
// visibility is read before the erase, which ends the anchor's life.
int Layer::dropAnchor(long i) {
    if (!addedAnchor(i)) {
        return LayerOutOfRange;
    }
    const auto where = std::next(anchors_.begin(), i);
    const bool shown = where->visibility == AnchorVisibility::Yes;
    anchors_.erase(where);
    boundsValid_ = false;
    if (shown) {
        invalidate();
    }
    return LayerDone;
}

int Layer::moveAnchor(long i, double x, double y, const t_jmatrix& view) {
    const Anchor* anchor = addedAnchor(i);
    if (!anchor) {
        return LayerOutOfRange;
    }
    // Moves the whole layer so that the anchor lands on (x, y); the anchor keeps its own layer
    // coordinates, and the commands and other anchors travel with it.
    placePoint(x, y, view, anchor->x, anchor->y);
    return LayerDone;
}

int Layer::setAnchorVisibility(long i, AnchorVisibility v) {
    Anchor* anchor = addedAnchor(i);
    if (!anchor) {
        return LayerOutOfRange;
    }
    // paint reads this flag each time it draws the overlay, so neither the image nor the bounds go
    // stale.
    anchor->visibility = v;
    return LayerDone;
}

int Layer::setAnchorIgnoreMouse(long i, bool v) {
    Anchor* anchor = addedAnchor(i);
    if (!anchor) {
        return LayerOutOfRange;
    }
    anchor->ignoreMouse = v;
    return LayerDone;
}

int Layer::setAnchorRadius(long i, double r) {
    Anchor* anchor = addedAnchor(i);
    if (!anchor) {
        return LayerOutOfRange;
    }
    // Worked out before setRadius replaces the old radius. The comparison uses the absolute value,
    // so -5 on a visible anchor of radius 5 is no change.
    const bool shownChange =
        anchor->visibility == AnchorVisibility::Yes && std::fabs(r) != anchor->getRadius();
    if (anchor->setRadius(r)) {
        boundsValid_ = false;
    }
    if (shownChange) {
        invalidate();
    }
    return LayerDone;
}

long Layer::anchorIndex(const Anchor* anchor) const {
    long i = 0;
    for (const Anchor& candidate : anchors_) {
        // Compares addresses, not positions, so two anchors at the same spot are told apart. The
        // argument is not dereferenced: null, or one of the axes returned by hitTest, gives -1.
        if (&candidate == anchor) {
            return i;
        }
        ++i;
    }
    return -1;
}

// add and remove both call this for the shape they handle, which keeps the count equal to the
// number of such commands in commands_. A new way to change commands_ must do the same, or
// invalidate would judge the bounds wrongly.
void Layer::countTransformDependent(const Shape* shape, bool adding) {
    // Text, arcs and pictures are sized in pixels in transform mode (or end
    // where the matrix puts them), so their bounds follow the view.
    if (isA<OvalArc>(shape) || isA<Write>(shape) || isA<SVG>(shape) || isA<Raster>(shape)) {
        transformDependentCount_.fetch_add(adding ? 1 : -1);
    }
}

int Layer::add(std::vector<std::unique_ptr<Shape>>::iterator where, t_symbol* keyword, long argc,
               const t_atom* argv) {
    Shape* parsed = nullptr;
    const int result = parseCommand(parsed, keyword, argc, argv);
    if (result != 0) {
        return result;
    }
    // The parsed shape gets an owner before anything else can fail. The insertion may move the
    // vector's storage, so the new element is reached through the returned iterator, not through
    // where.
    std::unique_ptr<Shape> shape(parsed);
    const Shape* added = commands_.insert(where, std::move(shape))->get();
    countTransformDependent(added, true);
    boundsValid_ = false;
    invalidate();
    return LayerDone;
}

int Layer::append(t_symbol* keyword, long argc, const t_atom* argv) {
    return add(commands_.end(), keyword, argc, argv);
}

int Layer::prepend(t_symbol* keyword, long argc, const t_atom* argv) {
    return add(commands_.begin(), keyword, argc, argv);
}

int Layer::insert(long i, t_symbol* keyword, long argc, const t_atom* argv) {
    // One past the last index is allowed here, unlike in erase: with three commands, insert takes
    // 0 to 3 and erase 0 to 2.
    if (i < 0 || static_cast<size_t>(i) > commands_.size()) {
        return LayerOutOfRange;
    }
    return add(commands_.begin() + i, keyword, argc, argv);
}

int Layer::remove(std::vector<std::unique_ptr<Shape>>::iterator where) {
    // where must point at a command; the callers check for that. The shape is moved out first so
    // that it outlives the erase and its type can still be counted off.
    std::unique_ptr<Shape> shape = std::move(*where);
    commands_.erase(where);
    countTransformDependent(shape.get(), false);
    boundsValid_ = false;
    invalidate();
    return LayerDone;
}

int Layer::dropFirst() {
    return commands_.empty() ? LayerOutOfRange : remove(commands_.begin());
}

int Layer::dropLast() {
    return commands_.empty() ? LayerOutOfRange : remove(commands_.end() - 1);
}

int Layer::erase(long i) {
    if (i < 0 || static_cast<size_t>(i) >= commands_.size()) {
        return LayerOutOfRange;
    }
    return remove(commands_.begin() + i);
}

bool Layer::reloadSvg() {
    bool any = false;
    for (auto& shape : commands_) {
        if (isA<SVG>(shape.get())) {
            // loadFile stands left of the || so that it runs for every SVG, even once one has
            // succeeded.
            any = dynamic_cast<SVG&>(*shape).loadFile() || any;
        }
    }
    if (any) {
        invalidate();
    }
    return any;
}

bool Layer::reloadRaster() {
    bool any = false;
    for (auto& shape : commands_) {
        if (isA<Raster>(shape.get())) {
            any = dynamic_cast<Raster&>(*shape).loadFile() || any;
        }
    }
    if (any) {
        invalidate();
    }
    return any;
}

void Layer::beginPaint(DrawState& s, t_jgraphics* graphics) {
    s.faded = faded_;
    s.graphics = graphics;
    const BoxStyle style = owner_.boxStyle();
    boxFont_.reset();
    // boxFont_ owns the font and the state merely borrows it, so a DrawState from this layer must
    // not be used after the next beginPaint.
    boxFont_.reset(jfont_create(style.fontName ? style.fontName->s_name : "",
                                static_cast<t_jgraphics_font_slant>(style.fontSlant),
                                static_cast<t_jgraphics_font_weight>(style.fontWeight),
                                style.fontSize));
    s.currentFont = boxFont_.get();
    s.penSize = style.penSize;
    s.opacity = 1 - transparency_;
    s.penColor = style.color;
    s.backgroundColor = style.backgroundColor;
    s.textColor = style.textColor;
    // blendColour receives the whole state, so the fading, opacity and background are filled in
    // before it is called.
    s.penColor = blendColour(s, s.penColor);
    s.textColor = blendColour(s, s.textColor);
    s.currentX = s.currentY = 0;
    s.minX = s.minY = s.maxX = s.maxY = 0;
}

t_jmatrix Layer::fullMatrix(const t_jmatrix& view) const {
    t_jmatrix origin;
    jgraphics_matrix_init_translate(&origin, originX_, originY_);
    t_jmatrix full;
    // The left operand applies first. With a matrix scale of 2, an origin x of 10 and a view scale
    // of 3, the layer x 1 becomes 2, then 12, then 36.
    jgraphics_matrix_multiply(&full, &matrix_, &origin);
    jgraphics_matrix_multiply(&full, &full, &view);
    return full;
}

void Layer::updateBounds(const t_jmatrix& view) {
    const t_jmatrix full = fullMatrix(view);
    if (!boundsValid_) {
        DrawState s;
        // No graphics context: this walk measures and draws nothing.
        beginPaint(s, nullptr);
        t_jmatrix inverse = full;
        // A layer drawn through a matrix without an inverse draws no
        // commands; its anchors still count.
        if (jgraphics_matrix_invert(&inverse) == MAX_ERR_NONE) {
            if (transformMode_) {
                s.transformMode = true;
                s.penSpace = full;
                for (auto& shape : commands_) {
                    shape->boundsTransformed(s, inverse);
                }
            } else {
                for (auto& shape : commands_) {
                    shape->bounds(s);
                }
            }
        }
        // Axis tips and anchors count whether visible or not, because hitTest rejects a point
        // outside the screen rectangle before it looks at any anchor.
        growBounds(s, a_.getLength(), 0, a_.getRadius());
        growBounds(s, 0, b_.getLength(), b_.getRadius());
        for (const Anchor& anchor : anchors_) {
            growBounds(s, anchor.x, anchor.y, anchor.getRadius());
        }
        bounds_ = {s.minX, s.minY, s.maxX - s.minX, s.maxY - s.minY};
        pixelMargin_ = s.pixelMargin;
        boundsValid_ = true;
    }
    constexpr double inf = std::numeric_limits<double>::infinity();
    screenRect_ = {inf, inf, -inf, -inf};
    transformRect(screenRect_, full, bounds_);
    // In pixels, so it is added after the transform. With a pixelMargin_ of 2, a rectangle at x 10
    // and 50 wide becomes one at x 7 and 56 wide.
    const double margin = 1 + pixelMargin_;
    screenRect_.x -= margin;
    screenRect_.y -= margin;
    screenRect_.width += 2 * margin;
    screenRect_.height += 2 * margin;
}

void Layer::drawImage(t_jgraphics* g, const t_jmatrix& view, double left, double top) {
    const t_jmatrix full = fullMatrix(view);
    // Stored in screen coordinates, before the shift into the image and before the early returns
    // below, so anchors have positions even when no command is drawn.
    for (BaseVector* axis : {&a_, &b_}) {
        mapPoint(full, 0, 0, axis->screenOriginX, axis->screenOriginY);
    }
    mapPoint(full, a_.getLength(), 0, a_.screenX, a_.screenY);
    mapPoint(full, 0, b_.getLength(), b_.screenX, b_.screenY);
    for (Anchor& anchor : anchors_) {
        mapPoint(full, anchor.x, anchor.y, anchor.screenX, anchor.screenY);
    }

    // Puts the screen point (left, top) at the image's pixel (0, 0): with left 100, screen x 130
    // becomes 30.
    t_jmatrix shift;
    jgraphics_matrix_init_translate(&shift, -left, -top);
    t_jmatrix toImage;
    jgraphics_matrix_multiply(&toImage, &full, &shift);

    DrawState s;
    beginPaint(s, g);
    jgraphics_set_line_width(g, s.penSize);
    jgraphics_set_source_jrgba(g, &s.penColor);
    jgraphics_select_jfont(g, s.currentFont);

    t_jmatrix inverse = toImage;
    // The inverse itself is not used; the call tests whether there is one.
    if (jgraphics_matrix_invert(&inverse) != MAX_ERR_NONE) {
        return;
    }
    if (transformMode_) {
        // The context keeps its pixel coordinates in this mode and the commands receive the
        // matrix, so the starting point is the layer's origin already mapped.
        mapPoint(toImage, 0, 0, s.currentX, s.currentY);
        jgraphics_move_to(g, s.currentX, s.currentY);
        for (auto& shape : commands_) {
            shape->paintTransformed(s, toImage);
        }
    } else {
        t_jmatrix before;
        jgraphics_get_matrix(g, &before);
        // Here the host applies the matrix and commands draw in layer coordinates. An unchanged
        // context matrix is expected when toImage is the identity, hence the second half of the
        // test below. The transform is left on the context, so a caller that goes on using it must
        // save and restore.
        jgraphics_transform(g, &toImage);
        t_jmatrix after;
        jgraphics_get_matrix(g, &after);
        const t_jmatrix identity{1, 0, 0, 1, 0, 0};
        // The host keeps its matrix when the new one is unusable (too close to
        // singular): drawing then would land in the wrong place.
        if (sameMatrix(before, after) && !sameMatrix(toImage, identity)) {
            return;
        }
        jgraphics_move_to(g, 0, 0);
        for (auto& shape : commands_) {
            shape->paint(s);
        }
    }
    // Strokes the path that the last commands may have left open.
    jgraphics_stroke(g);
}

namespace {

// Whether `inner` lies within `outer`, edges included.
bool contains(const t_rect& outer, const t_rect& inner) {
    return outer.x <= inner.x && outer.y <= inner.y &&
           inner.x + inner.width <= outer.x + outer.width &&
           inner.y + inner.height <= outer.y + outer.height;
}

// The part of a rectangle within a limit, whose edges are taken when the
// rectangle's are not numbers. Empty (zero size) when they do not overlap.
t_rect cut(double left, double top, double right, double bottom, const t_rect& limit) {
    const double limitRight = limit.x + limit.width;
    const double limitBottom = limit.y + limit.height;
    // The comparisons are negated so that a NaN edge falls to the limit, since any comparison with
    // NaN is false. With a limit from 0 to 100, edges NaN and 150 give 0 to 100, and edges 20 and
    // 150 give 20 to 100.
    if (!(left > limit.x)) {
        left = limit.x;
    }
    if (!(top > limit.y)) {
        top = limit.y;
    }
    if (!(right < limitRight)) {
        right = limitRight;
    }
    if (!(bottom < limitBottom)) {
        bottom = limitBottom;
    }
    if (!(right > left) || !(bottom > top)) {
        return {left, top, 0, 0};
    }
    return {left, top, right - left, bottom - top};
}

}  // namespace

void Layer::paint(LayerImages& images, const t_rect& visible, const t_jmatrix& view) {
    // Must come first: the visibility test and the image rectangle both rest on the screen
    // rectangle for this view.
    updateBounds(view);
    if (hidden_ || !jgraphics_rectintersectsrect(&visible, &screenRect_)) {
        return;
    }
    // An image of everything a layer draws can be far larger than the view
    // (a long line, a large scale): the image holds only what can be seen,
    // and a margin around it, and is redrawn when a part outside it shows.
    const t_rect& r = screenRect_;
    const t_rect shown = cut(r.x, r.y, r.x + r.width, r.y + r.height, visible);
    if (!imageStale_ && !contains(imageRect_, shown)) {
        invalidateImage();
    }
    t_rect wanted = imageRect_;
    if (imageStale_) {
        // The extra 1 makes up for rounding the corner down. For a visible x of 0.5 and width 400,
        // the left edge is -128 and the width 657, so the right edge is 529, past the 528.5 that
        // the margin asks for. Scrolling within the margin can then reuse the image.
        const t_rect around{std::floor(visible.x) - imageMargin, std::floor(visible.y) - imageMargin,
                            std::ceil(visible.width) + 2 * imageMargin + 1,
                            std::ceil(visible.height) + 2 * imageMargin + 1};
        wanted = cut(std::floor(r.x), std::floor(r.y), std::ceil(r.x + r.width),
                     std::ceil(r.y + r.height), around);
        if (wanted.width <= 0 || wanted.height <= 0) {
            return;
        }
    }
    t_jgraphics* g = nullptr;
    bool imagePainted = false;
    // While the image is not stale, wanted is the rectangle it was drawn for, so the host is asked
    // for the same size again.
    switch (images.startLayer(name_, wanted.width, wanted.height, g)) {
    case LayerImage::Refused:
        break;
    case LayerImage::Redraw:
        // Recorded before drawing, because the fall through to Valid places the new image by
        // imageRect_.
        imageRect_ = wanted;
        imageStale_ = false;
        drawImage(g, view, wanted.x, wanted.y);
        images.endLayer(name_);
        [[fallthrough]];
    case LayerImage::Valid:
        imagePainted =
            images.paintLayer(name_, imageRect_.x - visible.x, imageRect_.y - visible.y);
        break;
    }
    if (!imagePainted) {
        // The host keeps no image of that size (a large box with its margins)
        // or has just let it go: drawn straight into the view, uncached, the
        // layer shows all the same.
        imageStale_ = true;
        t_jgraphics* viewGraphics = images.viewGraphics();
        // drawImage changes the context's matrix, colour, font and line width. The path is then
        // cleared so that nothing left over joins the overlay drawn next.
        jgraphics_save(viewGraphics);
        drawImage(viewGraphics, view, visible.x, visible.y);
        jgraphics_restore(viewGraphics);
        jgraphics_new_path(viewGraphics);
    }

    // Most layers show no anchor: they need neither the colours nor the context.
    const bool axesShown =
        a_.visibility == AnchorVisibility::Yes || b_.visibility == AnchorVisibility::Yes;
    const bool anchorShown = std::any_of(anchors_.begin(), anchors_.end(), [](const Anchor& a) {
        return a.visibility == AnchorVisibility::Yes;
    });
    if (!axesShown && !drawAxes_ && !anchorShown) {
        return;
    }
    t_jgraphics* viewGraphics = images.viewGraphics();
    const BoxStyle style = owner_.boxStyle();
    jgraphics_set_source_jrgba(viewGraphics, &style.axisColor);
    for (const BaseVector* axis : {&a_, &b_}) {
        if (axis->visibility == AnchorVisibility::Yes) {
            axis->paint(viewGraphics, visible);
        }
    }
    // One visible axis is enough to bring in paintAxes, which then decides for each axis by its
    // own test.
    if (axesShown || drawAxes_) {
        paintAxes(viewGraphics, visible);
    }
    jgraphics_set_source_jrgba(viewGraphics, &style.anchorColor);
    for (const Anchor& anchor : anchors_) {
        if (anchor.visibility == AnchorVisibility::Yes) {
            anchor.paint(viewGraphics, visible);
        }
    }
}

void Layer::paintAxes(t_jgraphics* g, const t_rect& visible) const {
    if (hidden_) {
        return;
    }
    for (const BaseVector* axis : {&a_, &b_}) {
        // Tests against No, where paint asks for Yes: with drawAxes_ on, an axis with any other
        // visibility gets its line though its anchor is not painted.
        if (axis->visibility != AnchorVisibility::No) {
            jgraphics_line_draw_fast(g, axis->screenOriginX - visible.x,
                                     axis->screenOriginY - visible.y, axis->screenX - visible.x,
                                     axis->screenY - visible.y, 1);
        }
    }
}

namespace {

struct DumpWords {
    t_symbol* origin = gensym("origin");
    t_symbol* a = gensym("a");
    t_symbol* b = gensym("b");
    t_symbol* hide = gensym("hide");
    t_symbol* transformMode = gensym("transform_mode");
    t_symbol* drawAxes = gensym("draw_axes");
    t_symbol* transform = gensym("transform");
};

const DumpWords& dumpWords() {
    // The symbols are looked up once, at the first dump, and shared by all layers.
    static const DumpWords words;
    return words;
}

}  // namespace

void Layer::dumpInfo(std::vector<DumpLine>& lines) const {
    const DumpWords& w = dumpWords();
    const t_atom name = symbolAtom(name_);
    lines.push_back({name, symbolAtom(w.origin), floatAtom(originX_), floatAtom(originY_)});
    for (const auto& [word, axis] : {std::pair{w.a, &a_}, std::pair{w.b, &b_}}) {
        DumpLine line{name, symbolAtom(word)};
        axis->appendInfo(line);
        lines.push_back(std::move(line));
    }
    lines.push_back({name, symbolAtom(w.hide), longAtom(hidden_ ? 1 : 0)});
    lines.push_back({name, symbolAtom(w.transformMode), longAtom(transformMode_ ? 1 : 0)});
    lines.push_back({name, symbolAtom(w.drawAxes), longAtom(drawAxes_ ? 1 : 0)});
    // The translation is zero, as updateMatrix sets it; the placement is in the origin line. A new
    // layer gives 1 0 0 1 0 0.
    lines.push_back({name, symbolAtom(w.transform), floatAtom(matrix_.xx), floatAtom(matrix_.yx),
                     floatAtom(matrix_.xy), floatAtom(matrix_.yy), floatAtom(matrix_.x0),
                     floatAtom(matrix_.y0)});
}

void Layer::dumpAnchors(std::vector<DumpLine>& lines) const {
    t_atom_long index = 0;
    for (const Anchor& anchor : anchors_) {
        // The index is the one that the anchor methods take, valid until an earlier anchor is
        // dropped.
        DumpLine line{symbolAtom(name_), longAtom(index++)};
        anchor.appendInfo(line);
        lines.push_back(std::move(line));
    }
}

void Layer::dumpCommands(std::vector<DumpLine>& lines) const {
    t_atom_long index = 0;
    for (const auto& shape : commands_) {
        DumpLine line{symbolAtom(name_), longAtom(index++)};
        shape->appendCommand(line);
        lines.push_back(std::move(line));
    }
}

Anchor* Layer::hitTest(double px, double py) {
    if (hidden_) {
        return nullptr;
    }
    const t_rect& r = screenRect_;
    // Points on the edges count as inside. This rectangle and the anchor positions are in screen
    // coordinates, so the point must be too.
    if (px < r.x || py < r.y || px > r.x + r.width || py > r.y + r.height) {
        return nullptr;
    }
    // The first hit wins, so where anchors overlap an axis goes before an added anchor, and a
    // lower index before a higher one. The layer keeps ownership of the anchor returned.
    for (Anchor* axis : {static_cast<Anchor*>(&a_), static_cast<Anchor*>(&b_)}) {
        if (axis->isHitTestable() && axis->isHit(px, py)) {
            return axis;
        }
    }
    for (Anchor& anchor : anchors_) {
        if (anchor.isHitTestable() && anchor.isHit(px, py)) {
            return &anchor;
        }
    }
    return nullptr;
}

bool Layer::hasAnchorInRect(const t_rect& rect) const {
    if (hidden_ || !jgraphics_rectintersectsrect(&rect, &screenRect_)) {
        return false;
    }
    for (const Anchor& anchor : anchors_) {
        // Tests the centre alone and ignores the radius: an anchor at x 105 with radius 10 is not
        // in a rectangle that ends at 100. The two axes are not considered.
        if (anchor.isHitTestable() && rect.x <= anchor.screenX &&
            anchor.screenX <= rect.x + rect.width && rect.y <= anchor.screenY &&
            anchor.screenY <= rect.y + rect.height) {
            return true;
        }
    }
    return false;
}

}  // namespace kovra::canvas
