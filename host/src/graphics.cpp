// Matrices, rectangles, surfaces, contexts, paths and painting on cairo.
//
// The engine keeps an error in a context for good: after it every call on
// that context draws nothing. So every call here checks its input first and
// turns what the engine would refuse into something it takes (or into
// nothing), as graphics.h says per call; the few calls that the engine may
// still refuse (text, pictures, images) rebuild the context afterwards.
#include "graphics_internal.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

namespace kovra::host::graphics {
namespace {

// Beyond this distance from the surface, in pixels, the engine's fixed-point
// coordinates (24.8 bits) would overflow; points are pulled in to it.
constexpr double kFarthest = 4.0e6;
// The widest pen jgraphics_set_line_width lets through; larger widths, infinity included, come
// down to it.
constexpr double kWidestLine = 1.0e6;
// The shortest and longest length a matrix axis may have in usable(), which also squares the lower
// one to get its floor for the determinant, 1e-18.
constexpr double kLeastScale = 1e-9;
constexpr double kGreatestScale = 1e9;
// Inclusive limit for either side of an image surface: 32767 pixels are accepted, 32768 give a
// null surface.
constexpr int kLargestSurface = 32767;

bool finite(double v) { return std::isfinite(v); }

// Peels off one value per step until the one-argument overload ends the recursion, so a single NaN
// or infinity makes the whole list fail.
template <typename... T>
bool finite(double v, T... rest) {
    return std::isfinite(v) && finite(rest...);
}

double clamp01(double v) { return v > 0 ? (v < 1 ? v : 1) : 0; }  // NaN: 0

cairo_matrix_t toCairo(const t_jmatrix& m) {
    cairo_matrix_t c;
    cairo_matrix_init(&c, m.xx, m.yx, m.xy, m.yy, m.x0, m.y0);
    return c;
}

// A matrix the engine takes and can still draw with: finite, invertible, and
// scaling each axis neither to nothing nor beyond the coordinate range.
bool usable(const cairo_matrix_t& m) {
    if (!finite(m.xx, m.yx, m.xy, m.yy, m.x0, m.y0)) {
        return false;
    }
    // The determinant catches axes that are long enough but parallel: with xx, yx, xy and yy all
    // 1, both lengths are about 1.41, yet the determinant is 0 and the matrix cannot be inverted.
    double det = m.xx * m.yy - m.yx * m.xy;
    double first = std::hypot(m.xx, m.yx);
    double second = std::hypot(m.xy, m.yy);
    return std::isfinite(det) && std::abs(det) >= kLeastScale * kLeastScale &&
           first >= kLeastScale && first <= kGreatestScale && second >= kLeastScale &&
           second <= kGreatestScale;
}

// Pulls a user-space point in to kFarthest pixels around the surface.
void pullIn(cairo_t* cr, double& x, double& y) {
    // Quick way out for ordinary points, without transforming them: at most 10 * 1e5 from the
    // scale part plus 1e6 from the translation stays below 2e6, half of kFarthest.
    if (std::abs(x) < 1e5 && std::abs(y) < 1e5) {
        cairo_matrix_t m;
        cairo_get_matrix(cr, &m);
        if (std::abs(m.xx) + std::abs(m.xy) <= 10 && std::abs(m.yx) + std::abs(m.yy) <= 10 &&
            std::abs(m.x0) < 1e6 && std::abs(m.y0) < 1e6) {
            return;  // cannot reach kFarthest
        }
    }
    double dx = x;
    double dy = y;
    cairo_user_to_device(cr, &dx, &dy);
    if (std::abs(dx) <= kFarthest && std::abs(dy) <= kFarthest) {
        return;
    }
    // The limit holds in device space and per coordinate, so (8e6, 10) becomes (4e6, 10); the
    // result then goes back to user space because the callers pass it to calls that transform it
    // again.
    dx = std::clamp(dx, -kFarthest, kFarthest);
    dy = std::clamp(dy, -kFarthest, kFarthest);
    cairo_device_to_user(cr, &dx, &dy);
    // If the way back overflows, the caller's point is left as it was.
    if (finite(dx, dy)) {
        x = dx;
        y = dy;
    }
}

// The gate in front of the drawing calls: a null context, or one without an engine context, turns
// them into no-ops.
bool ready(t_jgraphics* g) { return g && g->cr; }

// Shared by jgraphics_create and the rebuild in ~Guarded, so a replaced context starts from the
// same settings as a new one. A default added in one place alone would be lost after a rebuild.
void setDefaults(cairo_t* cr) {
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_GRAY);
    cairo_set_line_width(cr, 1);
}

}  // namespace

// Collects the state that save/restore and Guarded put back: matrix, source, line width and font.
// Path and clip are not part of it. The result must be handed to release() once, since it holds a
// reference on the source pattern.
Snapshot capture(kovra_jgraphics* g) {
    Snapshot s;
    cairo_get_matrix(g->cr, &s.matrix);
    // cairo_get_source lends its pattern without a reference; taking one keeps the pattern alive
    // after another source is set.
    s.source = cairo_pattern_reference(cairo_get_source(g->cr));
    s.lineWidth = cairo_get_line_width(g->cr);
    copyFont(s.font, g->font);
    return s;
}

// Puts a snapshot back but leaves it owning its pattern and font, so the caller still has to
// release it. The matrix goes first because cairo ties a source to the user space in force when it
// is set.
void apply(kovra_jgraphics* g, const Snapshot& s) {
    cairo_set_matrix(g->cr, &s.matrix);
    // Setting a pattern that is itself in error would put the context in error as well, so the
    // current source stays in that case.
    if (s.source && cairo_pattern_status(s.source) == CAIRO_STATUS_SUCCESS) {
        cairo_set_source(g->cr, s.source);
    }
    cairo_set_line_width(g->cr, s.lineWidth);
    copyFont(g->font, s.font);
}

void release(Snapshot& s) {
    if (s.source) {
        cairo_pattern_destroy(s.source);
        s.source = nullptr;
    }
    freeFont(s.font);
}

// Clips to a rectangle in device pixels, whatever the current matrix, and records it in the
// context so that ~Guarded can lay it again on a rebuilt one. The current path is lost on the way;
// the matrix is put back.
void clipTo(kovra_jgraphics* g, const cairo_rectangle_t& clip) {
    g->clipped = true;
    g->clip = clip;
    cairo_matrix_t m;
    cairo_get_matrix(g->cr, &m);
    cairo_identity_matrix(g->cr);
    cairo_new_path(g->cr);
    cairo_rectangle(g->cr, clip.x, clip.y, clip.width, clip.height);
    cairo_clip(g->cr);
    cairo_set_matrix(g->cr, &m);
}

// Takes the state and the path before a drawing step that may fail. The copied path is in user
// coordinates of the matrix in force here, which is why the destructor restores that matrix before
// appending it.
Guarded::Guarded(kovra_jgraphics* g) : g_(g), before_(capture(g)) {
    cairo_path_t* path = cairo_copy_path(g->cr);
    if (path->status == CAIRO_STATUS_SUCCESS && path->num_data > 0) {
        path_ = path;
    } else {
        // An empty or failed copy still has to be destroyed; path_ is set only when there is
        // something to put back.
        cairo_path_destroy(path);
    }
}

// Leaves the context as the constructor found it, whether or not the drawing in between succeeded.
// The order matters: a failed context is replaced first, then clipped, then given its state, and
// the path comes last because clipTo clears it and because its points need the restored matrix.
Guarded::~Guarded() {
    if (cairo_status(g_->cr) != CAIRO_STATUS_SUCCESS) {
        cairo_destroy(g_->cr);
        // The target outlives the destroyed context because kovra_jgraphics holds its own
        // reference on it, so a new context can be made on the same pixels.
        g_->cr = cairo_create(g_->target);
        setDefaults(g_->cr);
        if (g_->clipped) {
            clipTo(g_, g_->clip);
        }
    }
    apply(g_, before_);
    // Drops whatever path the guarded drawing left, so the saved one is not appended to it.
    cairo_new_path(g_->cr);
    if (path_) {
        cairo_append_path(g_->cr, path_);
        cairo_path_destroy(path_);
    }
    release(before_);
}

// Absolute names come back unchanged; others are resolved by path_topathname against the given
// path id. An empty string means there was no name, it was too long or it did not resolve.
std::string fileName(const char* name, short path) {
    if (!name || !*name) {
        return {};
    }
    if (name[0] == '/') {
        return name;
    }
    char full[MAX_PATH_CHARS];
    // The length test must stay first: it keeps a name that does not fit MAX_FILENAME_CHARS,
    // terminator included, from reaching path_topathname.
    if (std::strlen(name) >= MAX_FILENAME_CHARS || path_topathname(path, name, full) != 0) {
        return {};
    }
    return full;
}

// Adds to fileName the condition that the result is an existing regular file of at most `largest`
// bytes; directories and devices give an empty string. The test uses stat, so a symbolic link is
// judged by what it points to.
std::string readableFileName(const char* name, short path, size_t largest) {
    std::string full = fileName(name, path);
    struct stat st{};
    if (full.empty() || ::stat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<unsigned long long>(st.st_size) > largest) {
        return {};
    }
    return full;
}

}  // namespace kovra::host::graphics

using namespace kovra::host::graphics;

// ------------------------------------------------------------------ colours

void jrgba_set(t_jrgba* prgba, double r, double g, double b, double a) {
    if (prgba) {
        *prgba = {r, g, b, a};
    }
}

// ------------------------------------------------------------------ matrices

void jgraphics_matrix_init(t_jmatrix* x, double xx, double yx, double xy, double yy, double x0,
                           double y0) {
    if (x) {
        *x = {xx, yx, xy, yy, x0, y0};
    }
}

void jgraphics_matrix_init_identity(t_jmatrix* x) { jgraphics_matrix_init(x, 1, 0, 0, 1, 0, 0); }

void jgraphics_matrix_init_translate(t_jmatrix* x, double tx, double ty) {
    jgraphics_matrix_init(x, 1, 0, 0, 1, tx, ty);
}

void jgraphics_matrix_init_scale(t_jmatrix* x, double sx, double sy) {
    jgraphics_matrix_init(x, sx, 0, 0, sy, 0, 0);
}

// Positive angles turn the x axis towards the y axis: for pi/2 the point (1, 0) lands on about (0,
// 1), which is clockwise on a surface whose y grows downwards.
void jgraphics_matrix_init_rotate(t_jmatrix* x, double radians) {
    double c = std::cos(radians);
    double s = std::sin(radians);
    jgraphics_matrix_init(x, c, s, -s, c, 0, 0);
}

// The product applies a first and b second. With a scaling by 2 and b moving x by 10, x = 1
// becomes 12; with the two swapped it becomes 22. The sum is built in a local, so result may be
// the same matrix as a or b.
void jgraphics_matrix_multiply(t_jmatrix* result, const t_jmatrix* a, const t_jmatrix* b) {
    if (!result || !a || !b) {
        return;
    }
    t_jmatrix r;
    r.xx = a->xx * b->xx + a->yx * b->xy;
    r.yx = a->xx * b->yx + a->yx * b->yy;
    r.xy = a->xy * b->xx + a->yy * b->xy;
    r.yy = a->xy * b->yx + a->yy * b->yy;
    r.x0 = a->x0 * b->xx + a->y0 * b->xy + b->x0;
    r.y0 = a->x0 * b->yx + a->y0 * b->yy + b->y0;
    *result = r;
}

// Inverts in place and writes only on success, so a failed call leaves the matrix as it was.
// Example: scale 2 on both axes with x0 = 10 has determinant 4 and gives scale 0.5 with x0 = (0 -
// 2 * 10) / 4 = -5.
t_max_err jgraphics_matrix_invert(t_jmatrix* x) {
    if (!x) {
        return MAX_ERR_INVALID_PTR;
    }
    double det = x->xx * x->yy - x->yx * x->xy;
    if (det == 0 || !std::isfinite(det)) {
        return MAX_ERR_GENERIC;
    }
    t_jmatrix r;
    r.xx = x->yy / det;
    r.yx = -x->yx / det;
    r.xy = -x->xy / det;
    r.yy = x->xx / det;
    r.x0 = (x->xy * x->y0 - x->yy * x->x0) / det;
    r.y0 = (x->yx * x->x0 - x->xx * x->y0) / det;
    // A determinant that is tiny but not zero can still make the divisions overflow.
    if (!finite(r.xx, r.yx, r.xy, r.yy, r.x0, r.y0)) {
        return MAX_ERR_GENERIC;
    }
    *x = r;
    return MAX_ERR_NONE;
}

void jgraphics_matrix_transform_point(const t_jmatrix* matrix, double* x, double* y) {
    if (!matrix || !x || !y) {
        return;
    }
    // Both inputs are read before either is written, since the new y needs the old x.
    double px = *x;
    double py = *y;
    *x = matrix->xx * px + matrix->xy * py + matrix->x0;
    *y = matrix->yx * px + matrix->yy * py + matrix->y0;
}

// ------------------------------------------------------------------ rectangles

long jgraphics_rectintersectsrect(const t_rect* r1, const t_rect* r2) {
    if (!r1 || !r2) {
        return 0;
    }
    // Ordered comparisons throughout, so a NaN anywhere meets nothing.
    if (!(r1->width >= 0 && r1->height >= 0 && r2->width >= 0 && r2->height >= 0)) {
        return 0;
    }
    // Touching counts as meeting: a rectangle from x = 0 to 10 meets one that starts at x = 10 if
    // their y ranges meet too. Rectangles of zero size can therefore meet others, while negative
    // sizes were turned away above.
    return r1->x <= r2->x + r2->width && r2->x <= r1->x + r1->width &&
           r1->y <= r2->y + r2->height && r2->y <= r1->y + r1->height;
}

// ------------------------------------------------------------------ surfaces

t_jsurface* jgraphics_image_surface_create(t_jgraphics_format format, int width, int height) {
    if (width < 1 || height < 1 || width > kLargestSurface || height > kLargestSurface) {
        return nullptr;
    }
    // A format other than RGB24 and A8 falls back to ARGB32 instead of failing.
    cairo_format_t f = format == JGRAPHICS_FORMAT_RGB24 ? CAIRO_FORMAT_RGB24
                       : format == JGRAPHICS_FORMAT_A8  ? CAIRO_FORMAT_A8
                                                        : CAIRO_FORMAT_ARGB32;
    cairo_surface_t* surface = cairo_image_surface_create(f, width, height);
    // cairo reports failure through the status of the surface it returns, not through a null
    // pointer, and that surface is destroyed like any other.
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(surface);
        return nullptr;
    }
    auto* s = new (std::nothrow) kovra_jsurface;
    if (!s) {
        cairo_surface_destroy(surface);
        return nullptr;
    }
    s->surface = surface;
    return s;
}

// Gives up this handle's reference. A context made on the surface holds another, so the pixels
// last until that context is destroyed too.
void jgraphics_surface_destroy(t_jsurface* s) {
    if (s) {
        cairo_surface_destroy(s->surface);
        delete s;
    }
}

int jgraphics_image_surface_get_width(t_jsurface* s) {
    return s ? cairo_image_surface_get_width(s->surface) : 0;
}

int jgraphics_image_surface_get_height(t_jsurface* s) {
    return s ? cairo_image_surface_get_height(s->surface) : 0;
}

// Yields the colour with alpha divided out, as jgraphics_set_source_rgba takes it. Transparent
// black is stored first and is the answer for a null surface or a position outside the image.
void jgraphics_image_surface_get_pixel(t_jsurface* s, int x, int y, t_jrgba* color) {
    if (!color) {
        return;
    }
    *color = {0, 0, 0, 0};
    if (!s || x < 0 || y < 0 || x >= jgraphics_image_surface_get_width(s) ||
        y >= jgraphics_image_surface_get_height(s)) {
        return;
    }
    // Completes pending drawing so that the memory read below is current.
    cairo_surface_flush(s->surface);
    const unsigned char* data = cairo_image_surface_get_data(s->surface);
    int stride = cairo_image_surface_get_stride(s->surface);
    switch (cairo_image_surface_get_format(s->surface)) {
    case CAIRO_FORMAT_A8:
        color->alpha = data[y * stride + x] / 255.0;
        return;
    case CAIRO_FORMAT_RGB24:
    case CAIRO_FORMAT_ARGB32: {
        uint32_t p;
        // Pixels are 32-bit words in the machine's byte order, so the word is loaded whole and
        // split by shifts, not read byte by byte.
        std::memcpy(&p, data + y * stride + x * 4, 4);
        // The top byte of RGB24 is undefined, so such pixels count as opaque.
        double a = cairo_image_surface_get_format(s->surface) == CAIRO_FORMAT_RGB24
                       ? 255
                       : static_cast<double>(p >> 24);
        // ARGB32 stores channels multiplied by alpha. For 0x80400000 alpha is 128 and red is 64,
        // giving red 64 / 128 = 0.5 and alpha 128 / 255, about 0.5. Alpha 0 is skipped to avoid
        // dividing by zero.
        if (a > 0) {
            color->red = ((p >> 16) & 0xff) / a;
            color->green = ((p >> 8) & 0xff) / a;
            color->blue = (p & 0xff) / a;
            color->alpha = a / 255.0;
        }
        return;
    }
    default:
        return;
    }
}

// Hands out a pointer into the surface's own memory, at the rectangle's top left pixel. A null
// pointer with stride 0 tells the caller that the rectangle does not lie within the image. After
// writing, jgraphics_image_surface_unlockpixels must be called.
void jgraphics_image_surface_lockpixels(t_jsurface* s, int x, int y, int width, int height,
                                        unsigned char** data, int* stride) {
    if (!data || !stride) {
        return;
    }
    *data = nullptr;
    *stride = 0;
    if (!s || x < 0 || y < 0 || width < 0 || height < 0 ||
        x + width > jgraphics_image_surface_get_width(s) ||
        y + height > jgraphics_image_surface_get_height(s)) {
        return;
    }
    cairo_surface_flush(s->surface);
    // The stride is that of the whole image, not of the rectangle. With 4 bytes per pixel, stride
    // 400 and position (3, 2), the pointer is 2 * 400 + 3 * 4 = 812 bytes in.
    int bytes = cairo_image_surface_get_format(s->surface) == CAIRO_FORMAT_A8 ? 1 : 4;
    *stride = cairo_image_surface_get_stride(s->surface);
    *data = cairo_image_surface_get_data(s->surface) + y * *stride + x * bytes;
}

void jgraphics_image_surface_unlockpixels(t_jsurface* s, int, int, int, int, unsigned char*,
                                          int) {
    if (s) {
        // Tells cairo that pixels changed behind its back; the whole surface is marked, whatever
        // rectangle is passed.
        cairo_surface_mark_dirty(s->surface);
    }
}

void jgraphics_image_surface_draw(t_jgraphics* g, t_jsurface* s, t_rect src, t_rect dst) {
    if (!ready(g) || !s || !finite(src.x, src.y, src.width, src.height) ||
        !finite(dst.x, dst.y, dst.width, dst.height) || !(src.width > 0 && src.height > 0 &&
                                                          dst.width > 0 && dst.height > 0)) {
        return;
    }
    // Only the part of the source rectangle inside the image is drawn, into
    // the matching part of the destination.
    double kx = dst.width / src.width;
    double ky = dst.height / src.height;
    // For src.x = -10 and a width of 100, the part runs from 0 to 90.
    double left = std::max(src.x, 0.0);
    double top = std::max(src.y, 0.0);
    double right = std::min(src.x + src.width, double(jgraphics_image_surface_get_width(s)));
    double bottom = std::min(src.y + src.height, double(jgraphics_image_surface_get_height(s)));
    if (!(right > left && bottom > top)) {
        return;
    }
    // Image pixels to device pixels.
    cairo_matrix_t place;
    // Sends src.x to dst.x: with src.x = 10, kx = 2 and dst.x = 50 the translation is 30, and
    // pixel 10 lands on 2 * 10 + 30 = 50. It is worked out from the unclipped rectangles, so
    // cutting the part does not shift the image.
    cairo_matrix_init(&place, kx, 0, 0, ky, dst.x - src.x * kx, dst.y - src.y * ky);
    cairo_matrix_t user;
    cairo_get_matrix(g->cr, &user);
    cairo_matrix_t m;
    cairo_matrix_multiply(&m, &place, &user);
    if (!usable(m)) {
        return;
    }
    // Narrow the part to the image pixels that can reach the visible area,
    // with pixels to spare on both sides for filtering. Far-off placements
    // then draw nothing, and the engine never sees a translation it cannot
    // hold.
    double x1, y1, x2, y2;
    // The clip extents come in user coordinates, so the identity matrix is set for a moment to get
    // them in device pixels. The user's matrix goes back at once, before the returns below.
    cairo_identity_matrix(g->cr);
    cairo_clip_extents(g->cr, &x1, &y1, &x2, &y2);
    cairo_set_matrix(g->cr, &user);
    x1 -= 2;
    y1 -= 2;
    x2 += 2;
    y2 += 2;
    cairo_matrix_t back = m;
    if (cairo_matrix_invert(&back) != CAIRO_STATUS_SUCCESS) {
        return;
    }
    // Under a rotation or a flip any corner of the visible area can be the extreme one, so all
    // four are mapped back to image pixels and their bounding box is taken.
    double seenLeft = HUGE_VAL, seenTop = HUGE_VAL, seenRight = -HUGE_VAL, seenBottom = -HUGE_VAL;
    for (double cx : {x1, x2}) {
        for (double cy : {y1, y2}) {
            double ix = cx, iy = cy;
            cairo_matrix_transform_point(&back, &ix, &iy);
            seenLeft = std::min(seenLeft, ix);
            seenTop = std::min(seenTop, iy);
            seenRight = std::max(seenRight, ix);
            seenBottom = std::max(seenBottom, iy);
        }
    }
    // Rounds outwards to whole pixels and adds one more; max and min ensure that this can shrink
    // the part but never grow it past the source rectangle.
    left = std::max(left, std::floor(seenLeft) - 1);
    top = std::max(top, std::floor(seenTop) - 1);
    right = std::min(right, std::ceil(seenRight) + 1);
    bottom = std::min(bottom, std::ceil(seenBottom) + 1);
    if (!(right > left && bottom > top)) {
        return;
    }
    // The part has its own origin at (left, top), so that offset is applied before the placement.
    cairo_matrix_t offset;
    cairo_matrix_init_translate(&offset, left, top);
    cairo_matrix_multiply(&m, &offset, &m);
    // A sub-surface with its edges padded: scaling never blends in pixels
    // from outside the source rectangle, nor transparency at its edges.
    cairo_surface_t* part =
        cairo_surface_create_for_rectangle(s->surface, left, top, right - left, bottom - top);
    cairo_pattern_t* pattern = cairo_pattern_create_for_surface(part);
    cairo_pattern_set_extend(pattern, CAIRO_EXTEND_PAD);
    {
        // Puts the caller's matrix, source and path back at the end of this block, and rebuilds
        // the context if cairo refused the part or the pattern.
        Guarded guard(g);
        // Must precede cairo_set_source: the pattern is tied to the matrix in force then, which
        // makes one pattern unit one image pixel.
        cairo_set_matrix(g->cr, &m);
        cairo_set_source(g->cr, pattern);
        cairo_new_path(g->cr);
        cairo_rectangle(g->cr, 0, 0, right - left, bottom - top);
        cairo_fill(g->cr);
    }
    cairo_pattern_destroy(pattern);
    cairo_surface_destroy(part);
}

// ------------------------------------------------------------------ contexts

t_jgraphics* jgraphics_create(t_jsurface* target) {
    if (!target) {
        return nullptr;
    }
    auto* g = new (std::nothrow) kovra_jgraphics;
    if (!g) {
        return nullptr;
    }
    g->target = cairo_surface_reference(target->surface);
    g->cr = cairo_create(g->target);
    setDefaults(g->cr);
    g->font = defaultFont();
    return g;
}

void jgraphics_destroy(t_jgraphics* g) {
    if (!g) {
        return;
    }
    // Snapshots saved but never restored still hold patterns and fonts.
    for (auto& s : g->saved) {
        release(s);
    }
    freeFont(g->font);
    cairo_destroy(g->cr);
    cairo_surface_destroy(g->target);
    delete g;
}

// Keeps snapshots on the context's own stack instead of cairo's, so they survive when ~Guarded
// replaces the engine context. As capture() has it, path and clip are not saved.
void jgraphics_save(t_jgraphics* g) {
    if (ready(g)) {
        try {
            g->saved.push_back(capture(g));
        } catch (const std::bad_alloc&) {
        }
    }
}

// A restore without a matching save does nothing. The snapshot is applied before it is released,
// since releasing drops its reference on the source.
void jgraphics_restore(t_jgraphics* g) {
    if (ready(g) && !g->saved.empty()) {
        apply(g, g->saved.back());
        release(g->saved.back());
        g->saved.pop_back();
    }
}

void jgraphics_get_matrix(t_jgraphics* g, t_jmatrix* matrix) {
    if (!matrix) {
        return;
    }
    // The identity is stored first, so a caller without a usable context still gets a valid
    // matrix.
    jgraphics_matrix_init_identity(matrix);
    if (ready(g)) {
        cairo_matrix_t m;
        cairo_get_matrix(g->cr, &m);
        jgraphics_matrix_init(matrix, m.xx, m.yx, m.xy, m.yy, m.x0, m.y0);
    }
}

// A matrix that usable() refuses is ignored and the previous one stays in force.
void jgraphics_set_matrix(t_jgraphics* g, const t_jmatrix* matrix) {
    if (!ready(g) || !matrix) {
        return;
    }
    cairo_matrix_t m = toCairo(*matrix);
    if (usable(m)) {
        cairo_set_matrix(g->cr, &m);
    }
}

// The new matrix acts first, in the current user coordinates: after a scale by 2, a translation by
// 10 moves drawing by 20 pixels. The test is on the product, so a harmless step is still ignored
// if it would take the total out of range.
void jgraphics_transform(t_jgraphics* g, const t_jmatrix* matrix) {
    if (!ready(g) || !matrix) {
        return;
    }
    cairo_matrix_t first = toCairo(*matrix);
    cairo_matrix_t m;
    cairo_get_matrix(g->cr, &m);
    cairo_matrix_multiply(&m, &first, &m);
    if (usable(m)) {
        cairo_set_matrix(g->cr, &m);
    }
}

void jgraphics_translate(t_jgraphics* g, double tx, double ty) {
    t_jmatrix m;
    jgraphics_matrix_init_translate(&m, tx, ty);
    jgraphics_transform(g, &m);
}

// A factor of 0 makes the product impossible to invert, so jgraphics_transform ignores the call;
// negative factors mirror.
void jgraphics_scale(t_jgraphics* g, double sx, double sy) {
    t_jmatrix m;
    jgraphics_matrix_init_scale(&m, sx, sy);
    jgraphics_transform(g, &m);
}

// ------------------------------------------------------------------ paths

void jgraphics_new_path(t_jgraphics* g) {
    if (ready(g)) {
        cairo_new_path(g->cr);
    }
}

void jgraphics_close_path(t_jgraphics* g) {
    if (ready(g)) {
        cairo_close_path(g->cr);
    }
}

void jgraphics_move_to(t_jgraphics* g, double x, double y) {
    if (ready(g) && finite(x, y)) {
        pullIn(g->cr, x, y);
        cairo_move_to(g->cr, x, y);
    }
}

void jgraphics_line_to(t_jgraphics* g, double x, double y) {
    if (ready(g) && finite(x, y)) {
        pullIn(g->cr, x, y);
        cairo_line_to(g->cr, x, y);
    }
}

// One bad coordinate drops the whole curve. The three points are pulled in separately, so a curve
// reaching far off the surface can change shape.
void jgraphics_curve_to(t_jgraphics* g, double x1, double y1, double x2, double y2, double x3,
                        double y3) {
    if (ready(g) && finite(x1, y1, x2, y2, x3, y3)) {
        pullIn(g->cr, x1, y1);
        pullIn(g->cr, x2, y2);
        pullIn(g->cr, x3, y3);
        cairo_curve_to(g->cr, x1, y1, x2, y2, x3, y3);
    }
}

namespace {

// The current point plus an offset, when there is a current point.
bool fromCurrent(t_jgraphics* g, double& x, double& y) {
    if (!ready(g) || !finite(x, y) || !cairo_has_current_point(g->cr)) {
        return false;
    }
    double cx;
    double cy;
    cairo_get_current_point(g->cr, &cx, &cy);
    x += cx;
    y += cy;
    // Two finite numbers can still add up to infinity.
    if (!finite(x, y)) {
        return false;
    }
    pullIn(g->cr, x, y);
    return true;
}

}  // namespace

void jgraphics_rel_move_to(t_jgraphics* g, double dx, double dy) {
    if (fromCurrent(g, dx, dy)) {
        cairo_move_to(g->cr, dx, dy);
    }
}

void jgraphics_rel_line_to(t_jgraphics* g, double dx, double dy) {
    if (fromCurrent(g, dx, dy)) {
        cairo_line_to(g->cr, dx, dy);
    }
}

void jgraphics_rel_curve_to(t_jgraphics* g, double dx1, double dy1, double dx2, double dy2,
                            double dx3, double dy3) {
    if (!finite(dx1, dy1, dx2, dy2, dx3, dy3)) {
        return;
    }
    // fromCurrent does not move the current point, so all three offsets count from the same start:
    // from (10, 10), offsets of 5, 10 and 15 in x give 15, 20 and 25.
    if (fromCurrent(g, dx1, dy1) && fromCurrent(g, dx2, dy2) && fromCurrent(g, dx3, dy3)) {
        cairo_curve_to(g->cr, dx1, dy1, dx2, dy2, dx3, dy3);
    }
}

void jgraphics_rectangle(t_jgraphics* g, double x, double y, double width, double height) {
    if (!ready(g) || !finite(x, y, width, height)) {
        return;
    }
    double x2 = x + width;
    double y2 = y + height;
    if (!finite(x2, y2)) {
        return;
    }
    // Opposite corners are pulled in and the size is taken anew from them: under the identity
    // matrix, x = 0 with width 1e7 becomes a width of 4e6. Negative sizes keep their sign.
    pullIn(g->cr, x, y);
    pullIn(g->cr, x2, y2);
    cairo_rectangle(g->cr, x, y, x2 - x, y2 - y);
}

namespace {

// An arc of the unit circle drawn through a scale and a translation, which
// keeps the pen round (the matrix is put back before any stroke).
void unitArc(cairo_t* cr, double xc, double yc, double rx, double ry, double a1, double a2,
             bool closed) {
    cairo_matrix_t m;
    cairo_get_matrix(cr, &m);
    cairo_matrix_t arc;
    cairo_matrix_init(&arc, rx, 0, 0, ry, xc, yc);
    cairo_matrix_t full;
    cairo_matrix_multiply(&full, &arc, &m);
    // A zero radius ends here with nothing drawn, so both callers deal with that case beforehand.
    if (!usable(full)) {
        return;
    }
    if (closed) {
        // Without a new sub-path cairo_arc would join the current point to the start of the arc by
        // a line. Open arcs keep that joining line.
        cairo_new_sub_path(cr);
    }
    cairo_set_matrix(cr, &full);
    cairo_arc(cr, 0, 0, 1, a1, a2);
    if (closed) {
        cairo_close_path(cr);
    }
    // Path points are stored already transformed, so going back to the user's matrix leaves the
    // arc's shape alone.
    cairo_set_matrix(cr, &m);
}

}  // namespace

void jgraphics_ellipse(t_jgraphics* g, double x, double y, double width, double height) {
    if (!ready(g) || !finite(x, y, width, height)) {
        return;
    }
    // A flat ellipse has no usable matrix, so it becomes a rectangle collapsed to a line, which a
    // stroke can still show.
    if (width == 0 || height == 0) {
        jgraphics_rectangle(g, x, y, width, height);
        return;
    }
    double rx = width * 0.5;
    double ry = height * 0.5;
    // Negative sizes work as for rectangles: x = 10 with width -4 gives centre 8 and radius 2,
    // covering 6 to 10.
    unitArc(g->cr, x + rx, y + ry, std::abs(rx), std::abs(ry), 0, 2 * M_PI, true);
}

void jgraphics_ovalarc(t_jgraphics* g, double xc, double yc, double radiusx, double radiusy,
                       double angle1, double angle2) {
    if (!ready(g) || !finite(xc, yc, radiusx, radiusy, angle1, angle2)) {
        return;
    }
    radiusx = std::abs(radiusx);
    radiusy = std::abs(radiusy);
    double span = angle2 - angle1;
    if (!std::isfinite(span)) {
        return;
    }
    // The engine turns a decreasing arc into an increasing one and draws at
    // most a few turns; reduce both here so huge angles stay exact enough.
    if (span < 0) {
        // A span of -pi/2 becomes 3 pi/2, ending at the same angle but reached in the increasing
        // direction.
        span = std::fmod(span, 2 * M_PI) + 2 * M_PI;
    } else if (span > 4 * M_PI) {
        // Keeps one full turn plus the remainder: 5 pi becomes 3 pi, which covers the same circle
        // and ends at the same angle.
        span = 2 * M_PI + std::fmod(span, 2 * M_PI);
    }
    angle1 = std::fmod(angle1, 2 * M_PI);
    angle2 = angle1 + span;
    // A flat arc is replaced by a straight line between its end points, joined to the current
    // point if there is one, as a round arc would be.
    if (radiusx == 0 || radiusy == 0) {
        double sx = xc + radiusx * std::cos(angle1);
        double sy = yc + radiusy * std::sin(angle1);
        double ex = xc + radiusx * std::cos(angle2);
        double ey = yc + radiusy * std::sin(angle2);
        if (cairo_has_current_point(g->cr)) {
            jgraphics_line_to(g, sx, sy);
        } else {
            jgraphics_move_to(g, sx, sy);
        }
        jgraphics_line_to(g, ex, ey);
        return;
    }
    unitArc(g->cr, xc, yc, radiusx, radiusy, angle1, angle2, false);
}

void jgraphics_arc(t_jgraphics* g, double xc, double yc, double radius, double angle1,
                   double angle2) {
    jgraphics_ovalarc(g, xc, yc, radius, radius, angle1, angle2);
}

// ------------------------------------------------------------------ painting

void jgraphics_fill(t_jgraphics* g) {
    if (ready(g)) {
        cairo_fill(g->cr);
    }
}

void jgraphics_fill_preserve(t_jgraphics* g) {
    if (ready(g)) {
        cairo_fill_preserve(g->cr);
    }
}

// The pen takes its size and shape from the matrix in force at this call, not from the one used
// while the path was built.
void jgraphics_stroke(t_jgraphics* g) {
    if (ready(g)) {
        cairo_stroke(g->cr);
    }
}

void jgraphics_stroke_preserve(t_jgraphics* g) {
    if (ready(g)) {
        cairo_stroke_preserve(g->cr);
    }
}

// Covers the whole clip area with the source and neither uses nor clears the path.
void jgraphics_paint(t_jgraphics* g) {
    if (ready(g)) {
        cairo_paint(g->cr);
    }
}

void jgraphics_set_line_width(t_jgraphics* g, double width) {
    if (!ready(g)) {
        return;
    }
    // Written as a negation so that NaN becomes 0 along with negative widths.
    if (!(width > 0)) {
        width = 0;
    } else if (width > kWidestLine) {
        width = kWidestLine;
    }
    cairo_set_line_width(g->cr, width);
}

double jgraphics_get_line_width(t_jgraphics* g) {
    return ready(g) ? cairo_get_line_width(g->cr) : 0;
}

void jgraphics_set_source_rgba(t_jgraphics* g, double red, double green, double blue,
                               double alpha) {
    if (ready(g)) {
        cairo_set_source_rgba(g->cr, clamp01(red), clamp01(green), clamp01(blue), clamp01(alpha));
    }
}

void jgraphics_set_source_jrgba(t_jgraphics* g, const t_jrgba* rgba) {
    if (rgba) {
        jgraphics_set_source_rgba(g, rgba->red, rgba->green, rgba->blue, rgba->alpha);
    }
}

// Discards the caller's current path but restores the line width; colour and matrix are those of
// the context. If an end is not finite, its call is dropped and no line is drawn.
void jgraphics_line_draw_fast(t_jgraphics* g, double x1, double y1, double x2, double y2,
                              double linewidth) {
    if (!ready(g)) {
        return;
    }
    double before = cairo_get_line_width(g->cr);
    cairo_new_path(g->cr);
    jgraphics_move_to(g, x1, y1);
    jgraphics_line_to(g, x2, y2);
    jgraphics_set_line_width(g, linewidth);
    cairo_stroke(g->cr);
    cairo_set_line_width(g->cr, before);
}

// Like jgraphics_line_draw_fast, it drops the path and restores the line width. The pen is centred
// on the edge: a width of 2 around x = 0 to 10 covers -1 to 11.
void jgraphics_rectangle_draw_fast(t_jgraphics* g, double x, double y, double width,
                                   double height, double linewidth) {
    if (!ready(g)) {
        return;
    }
    double before = cairo_get_line_width(g->cr);
    cairo_new_path(g->cr);
    jgraphics_rectangle(g, x, y, width, height);
    jgraphics_set_line_width(g, linewidth);
    cairo_stroke(g->cr);
    cairo_set_line_width(g->cr, before);
}

// Drops the caller's path too. If the rectangle is refused, the path is empty and the fill draws
// nothing.
void jgraphics_rectangle_fill_fast(t_jgraphics* g, double x, double y, double width,
                                   double height) {
    if (!ready(g)) {
        return;
    }
    cairo_new_path(g->cr);
    jgraphics_rectangle(g, x, y, width, height);
    cairo_fill(g->cr);
}
