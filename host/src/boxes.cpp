// Boxes in the one patcher and its offscreen view: the standard box
// attributes, repaints on the main thread, cached layer images per box and
// layer name, and mouse events.
//
// Locks, in order: a box's attribute lock (never held while calling out),
// the patcher's lock, a box's layer lock, the view's picture lock. None is
// held while a box routine runs, except the picture lock, which a paint
// holds from start to end so that another thread's "getimage" never copies
// a half-painted view.
#include "core.h"
#include "graphics_internal.h"
#include "kovra/graphics_control.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

namespace kovra::host::boxes {
namespace {

using core::Attribute;
using core::ClassImpl;
using core::routine;

constexpr int kDefaultViewWidth = 640;
constexpr int kDefaultViewHeight = 480;
constexpr int kLargestSide = 32767;

// The result may only be called after a cast back to the routine's real signature, so the
// registered argument types, or the selector of an A_CANT routine, must tell the caller which
// signature that is.
template <typename F>
method asMethod(F* fn) {
    return reinterpret_cast<method>(reinterpret_cast<void (*)()>(fn));
}

// One cached picture of a box. jbox_start_layer sets drawing and context together, and
// jbox_end_layer moves drawing into image and clears both. Since a start drops the old image
// first, image and drawing are not held at the same time. There is no destructor: the surfaces are
// released only through dropDrawing and dropImage.
struct Layer {
    t_jsurface* image = nullptr;    // the last completed image
    t_jsurface* drawing = nullptr;  // between start and end
    t_jgraphics* context = nullptr;
    int width = 0;
    int height = 0;
    bool valid = false;
    // Only ever counts up. Comparing it with startedAt when a drawing ends shows whether an
    // invalidation arrived in between, even from another thread.
    uint64_t invalidations = 0;
    uint64_t startedAt = 0;  // invalidations when the drawing started
    long redraws = 0;

    void dropDrawing() {
        jgraphics_destroy(context);
        jgraphics_surface_destroy(drawing);
        context = nullptr;
        drawing = nullptr;
    }
    void dropImage() {
        jgraphics_surface_destroy(image);
        image = nullptr;
        valid = false;
    }
};

// Shared ownership keeps this state alive for a paint or call that looked it up just before
// jbox_free ran. It does not keep the box object alive, which is why paintBox and mouseEvent take
// a CallGuard as well.
struct BoxState {
    explicit BoxState(t_object* b) : box(b) {}
    t_object* const box;
    std::mutex mutex;  // layers and counters
    std::map<t_symbol*, Layer> layers;
    // False until jbox_ready and again once jbox_free has run. While it is false the box is not
    // painted, gets no mouse events and is not notified of attribute changes.
    std::atomic<bool> ready{false};
    bool pressed = false;  // main thread only
    long paints = 0;
};

// The attribute lock: the box header's fields are read by the paint and the
// getters while any thread may set them.
std::mutex& attributeLock() {
    // Allocated once and never deleted, so the lock still exists while static objects are
    // destroyed at exit.
    static auto* m = new std::mutex;
    return *m;
}

struct Patcher {
    std::mutex mutex;  // what follows, but the surface
    std::map<t_object*, std::shared_ptr<BoxState>> byObject;
    std::vector<std::shared_ptr<BoxState>> order;  // creation order: painted bottom to top
    bool hasView = true;
    int width = kDefaultViewWidth;
    int height = kDefaultViewHeight;
    // Kept apart from the layers so that an invalidation counts even for a name that has no layer
    // yet.
    std::map<std::pair<t_object*, t_symbol*>, long> invalidationCounts;

    std::mutex pictureMutex;      // the picture
    t_jsurface* picture = nullptr;

    std::atomic<bool> redrawPending{false};
    t_object* patcher = nullptr;
    t_object* view = nullptr;
    t_qelem* repaint = nullptr;
};

// The paint in progress on this thread (only the main thread paints).
struct CurrentPaint {
    BoxState* box = nullptr;
    t_jgraphics* graphics = nullptr;
    // The box's place as read when its paint began. jbox_paint_layer uses this copy, so a box
    // moved by another thread in mid-paint still draws all its layers in one place.
    t_rect rect{};
};
thread_local CurrentPaint current;
// True on the thread that holds the picture lock for a paint. Code reached from a box routine
// tests it, so that it neither locks pictureMutex a second time, which std::mutex does not allow,
// nor starts a paint inside a paint.
thread_local bool paintingHere = false;

void* viewGetimage(t_object* view, t_rect* rect);
void repaintTick(void*);

void* newNothing() { return nullptr; }

// Built on first use and never deleted. Nothing called during the building may call patcher()
// again on the same thread, because re-entering the initialisation of a static is undefined
// behaviour.
Patcher& patcher() {
    static Patcher* p = [] {
        auto* made = new Patcher;
        t_class* pc = class_new("jpatcher", asMethod(newNothing), nullptr,
                                static_cast<long>(sizeof(t_object)), nullptr, 0);
        class_register(CLASS_NOBOX, pc);
        t_class* vc = class_new("patcherview", asMethod(newNothing), nullptr,
                                static_cast<long>(sizeof(t_object)), nullptr, 0);
        class_addmethod(vc, asMethod(viewGetimage), "getimage", A_CANT, 0);
        class_register(CLASS_NOBOX, vc);
        made->patcher = static_cast<t_object*>(object_alloc(pc));
        made->view = static_cast<t_object*>(object_alloc(vc));
        made->repaint = qelem_new(made->view, asMethod(repaintTick));
        return made;
    }();
    return *p;
}

// Gives null for a null or unregistered object. It takes the patcher's lock itself, so it must not
// be called with that lock held, nor with a box's layer lock held: layerImagePixels takes the
// patcher's lock first and the layer locks inside it, and the opposite order could deadlock.
std::shared_ptr<BoxState> findBox(const void* b) {
    if (!b) {
        return nullptr;
    }
    Patcher& p = patcher();
    std::lock_guard lock(p.mutex);
    auto found = p.byObject.find(static_cast<t_object*>(const_cast<void*>(b)));
    return found == p.byObject.end() ? nullptr : found->second;
}

// Relies on the t_object being the first member of t_jbox, so that both pointers have the same
// address; the byObject keys rely on it too.
t_jbox* header(t_object* b) { return reinterpret_cast<t_jbox*>(b); }

t_rect boxRect(t_object* b) {
    std::lock_guard lock(attributeLock());
    return header(b)->b_patching_rect;
}

bool isFinite(double v) { return std::isfinite(v); }

// ------------------------------------------------------------ attributes

char* fieldOf(t_object* x, const Attribute* a) { return reinterpret_cast<char*>(x) + a->offset; }

bool isNumber(const t_atom& a) { return a.a_type == A_LONG || a.a_type == A_FLOAT; }

// The setter shared by the standard attributes, which picks the field's C type from the
// attribute's type symbol. An atom of the wrong kind, or no atom at all, leaves the field as it
// was and still returns MAX_ERR_NONE. A char attribute is stored as a flag: 5 becomes 1.
t_max_err boxAttributeSet(t_object* x, Attribute* a, long argc, t_atom* argv) {
    if (argc > 0 && !argv) {
        return MAX_ERR_INVALID_PTR;
    }
    const t_common_symbols_table* s = common_symbols_gettable();
    std::lock_guard lock(attributeLock());
    char* f = fieldOf(x, a);
    if (a->type == s->s_symbol) {
        if (argc > 0 && argv[0].a_type == A_SYM && argv[0].a_w.w_sym) {
            *reinterpret_cast<t_symbol**>(f) = argv[0].a_w.w_sym;
        }
    } else if (a->type == s->s_char) {
        if (argc > 0 && isNumber(argv[0])) {
            *reinterpret_cast<char*>(f) = atom_getlong(argv) != 0 ? 1 : 0;
        }
    } else if (a->type == s->s_long) {
        if (argc > 0 && isNumber(argv[0])) {
            *reinterpret_cast<t_atom_long*>(f) = atom_getlong(argv);
        }
    } else {
        // Doubles: one, or an array of a->size; a symbol keeps its component.
        auto* d = reinterpret_cast<double*>(f);
        // Extra atoms are ignored and missing ones keep their component. For a color of 0 0 0 1,
        // the three atoms 1., a symbol and 0.5 give 1 0 0.5 1.
        for (long i = 0; i < argc && i < a->size; ++i) {
            if (isNumber(argv[i])) {
                d[i] = atom_getfloat(argv + i);
            }
        }
    }
    return MAX_ERR_NONE;
}

// Answers with n atoms: four for color and patching_rect, one for the others. The array is
// obtained before the lock is taken, and the lock then covers the whole copy, so a rectangle is
// never read half old and half new.
t_max_err boxAttributeGet(t_object* x, Attribute* a, long* argc, t_atom** argv) {
    const t_common_symbols_table* s = common_symbols_gettable();
    const long n = a->array ? a->size : 1;
    char alloc = 0;
    if (t_max_err err = atom_alloc_array(n, argc, argv, &alloc)) {
        return err;
    }
    std::lock_guard lock(attributeLock());
    const char* f = fieldOf(x, a);
    if (a->type == s->s_symbol) {
        atom_setsym(*argv, *reinterpret_cast<t_symbol* const*>(f));
    } else if (a->type == s->s_char) {
        atom_setlong(*argv, *reinterpret_cast<const char*>(f));
    } else if (a->type == s->s_long) {
        atom_setlong(*argv, *reinterpret_cast<const t_atom_long*>(f));
    } else {
        for (long i = 0; i < n; ++i) {
            atom_setfloat(*argv + i, reinterpret_cast<const double*>(f)[i]);
        }
    }
    *argc = n;
    return MAX_ERR_NONE;
}

// One row for each attribute that jbox_initclass adds to a box class. The type is a function
// because the symbol is looked up when the attribute is made, not when the table is built.
struct StandardAttribute {
    const char* name;
    t_symbol* (*type)();
    long size;
    long offset;
    const char* defaultText;
};

// The default texts here and the values in setDefaults describe the same defaults in two forms, so
// a change to one needs the same change in the other.
const std::vector<StandardAttribute>& standardAttributes() {
    static const std::vector<StandardAttribute> list = {
        {"fontname", [] { return _sym_symbol; }, 1, calcoffset(t_jbox, b_fontname),
         "\"DejaVu Sans\""},
        {"fontsize", [] { return _sym_float64; }, 1, calcoffset(t_jbox, b_fontsize), "12."},
        {"fontface", [] { return _sym_long; }, 1, calcoffset(t_jbox, b_fontface), "0"},
        {"color", [] { return _sym_float64; }, 4, calcoffset(t_jbox, b_color), "0. 0. 0. 1."},
        {"ignoreclick", [] { return _sym_char; }, 1, calcoffset(t_jbox, b_ignoreclick), "0"},
        {"patching_rect", [] { return _sym_float64; }, 4, calcoffset(t_jbox, b_patching_rect),
         "0. 0. 100. 100."},
    };
    return list;
}

// Writes the defaults straight into the header (no notification: the box
// is not ready yet).
void setDefaults(t_jbox* b) {
    std::lock_guard lock(attributeLock());
    b->b_fontname = gensym("DejaVu Sans");
    b->b_fontsize = 12;
    b->b_fontface = 0;
    b->b_color = {0, 0, 0, 1};
    b->b_ignoreclick = 0;
    b->b_patching_rect = {0, 0, 100, 100};
}

// ------------------------------------------------------------ the view and its paint

ClassImpl* classOf(t_object* x) {
    std::lock_guard lock(core::hostLock());
    kovra_object_info* info = core::liveInfo(x);
    return info ? info->cls : nullptr;
}

// Accepts only a routine registered as A_CANT alone. A class may use a name such as "paint" for an
// ordinary typed message, and calling that through the signature used here would pass it the wrong
// arguments. An object with no known class gives null as well.
method routineOf(t_object* x, const char* selector) {
    const core::MethodEntry* m = core::findMethod(classOf(x), gensym(selector));
    return m && m->types.size() == 1 && m->types[0] == A_CANT ? m->fn : nullptr;
}

// The picture's surface at the view's size (made or remade here). Picture
// lock held.
t_jsurface* pictureSurface(Patcher& p, int width, int height) {
    // A size change takes effect here: after setViewSize during a paint, the next paint finds the
    // old picture at the wrong size and replaces it.
    if (p.picture && (jgraphics_image_surface_get_width(p.picture) != width ||
                      jgraphics_image_surface_get_height(p.picture) != height)) {
        jgraphics_surface_destroy(p.picture);
        p.picture = nullptr;
    }
    if (!p.picture) {
        p.picture = jgraphics_image_surface_create(JGRAPHICS_FORMAT_ARGB32, width, height);
    }
    return p.picture;
}

void paintBox(Patcher& p, t_jsurface* picture, BoxState& box) {
    // A box is painted from its own free routine too, when it asks the view
    // for its picture there (a last export): it is whole until that returns.
    core::CallGuard guard(box.box);
    if ((!guard && !core::freeRoutineRunningHere(box.box)) || !box.ready.load()) {
        return;
    }
    const t_rect rect = boxRect(box.box);
    // The attribute setter takes any number, so the rectangle may have no area or hold NaN or
    // infinity. Such a box is skipped before cairo sees the values.
    if (!isFinite(rect.x) || !isFinite(rect.y) || !isFinite(rect.width) || !isFinite(rect.height) ||
        rect.width <= 0 || rect.height <= 0) {
        return;
    }
    t_jboxdrawparams params{0, 0, {0.5, 0.5, 0.5, 1}, {0, 0, 0, 0}};
    // The box may change these defaults before anything is drawn. With the defaults untouched
    // there is neither fill, since its alpha is 0, nor border, since its thickness is 0.
    if (method m = routineOf(box.box, "getdrawparams")) {
        routine<void (*)(void*, t_object*, t_jboxdrawparams*)>(m)(box.box, p.view, &params);
    }
    t_jgraphics* g = jgraphics_create(picture);
    if (!g) {
        return;
    }
    // The clip is set in the view's coordinates, so it must come before the translation. After it
    // the box draws from its own origin: for a box at 20, 30, a point at 5, 5 lands on 25, 35 of
    // the picture.
    graphics::clipTo(g, cairo_rectangle_t{rect.x, rect.y, rect.width, rect.height});
    jgraphics_translate(g, rect.x, rect.y);
    if (params.d_boxfillcolor.alpha > 0) {
        jgraphics_set_source_jrgba(g, &params.d_boxfillcolor);
        jgraphics_rectangle_fill_fast(g, 0, 0, rect.width, rect.height);
    }
    const double t = params.d_borderthickness;
    if (t > 0 && isFinite(t)) {
        jgraphics_set_source_jrgba(g, &params.d_bordercolor);
        // A stroke is centred on its path, so the path is moved in by half the thickness. With t =
        // 2 in a 100 by 100 box the path starts at 1, 1 and is 98 by 98, and the border covers the
        // outermost 2 units without being clipped.
        jgraphics_rectangle_draw_fast(g, t / 2, t / 2, rect.width - t, rect.height - t, t);
    }
    // The fill and the border may have changed the source colour and line width; the paint routine
    // starts from opaque black and a width of 1 either way.
    jgraphics_set_source_rgba(g, 0, 0, 0, 1);
    jgraphics_set_line_width(g, 1);
    if (method m = routineOf(box.box, "paint")) {
        // From here until the reset below, insidePaintOf is true for this box and the layer calls
        // accept it. If the routine throws, paintNow does the reset instead.
        current = CurrentPaint{&box, g, rect};
        routine<void (*)(void*, t_object*)>(m)(box.box, p.view);
        current = CurrentPaint{};
        std::lock_guard lock(box.mutex);
        ++box.paints;
    }
    jgraphics_destroy(g);
}

// Paints every box; the picture lock is held by the caller.
void paintAll(Patcher& p, t_jsurface* picture, const std::vector<std::shared_ptr<BoxState>>& boxes) {
    cairo_t* cr = cairo_create(picture->surface);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    cairo_destroy(cr);
    for (const auto& box : boxes) {
        paintBox(p, picture, *box);
    }
    cairo_surface_flush(picture->surface);
}

// Paints the whole view, on the main thread only, and returns false if it could not. The patcher's
// lock is released before the picture lock is taken, because box routines take the patcher's lock
// through findBox while the paint holds the picture lock; holding the first while waiting for the
// second could deadlock.
bool paintNow() {
    if (!internal::isMainThread() || paintingHere) {
        return false;
    }
    Patcher& p = patcher();
    std::vector<std::shared_ptr<BoxState>> boxes;
    int width;
    int height;
    {
        std::lock_guard lock(p.mutex);
        // Cleared before the boxes are painted, not after, so that a jbox_redraw made during the
        // paint leaves the flag set for another one.
        p.redrawPending = false;
        if (!p.hasView) {
            return false;
        }
        // A copy, so that box routines may add or free boxes during the paint without disturbing
        // the loop. A box added now waits for the next paint; one freed now is skipped because its
        // ready flag is off.
        boxes = p.order;
        width = p.width;
        height = p.height;
    }
    std::lock_guard picture(p.pictureMutex);
    t_jsurface* surface = pictureSurface(p, width, height);
    if (!surface) {
        return false;
    }
    paintingHere = true;
    // Without this reset an exception from a box routine would leave paintingHere set, and every
    // later paint on this thread would be refused.
    try {
        paintAll(p, surface, boxes);
    } catch (...) {
        current = CurrentPaint{};
        paintingHere = false;
        throw;
    }
    paintingHere = false;
    return true;
}

void repaintTick(void*) {
    // A direct paintNow between the request and this tick has already cleared the flag, and then
    // there is nothing left to do.
    if (patcher().redrawPending.load()) {
        paintNow();
    }
}

// A copy of the rectangle of the picture (rounded outwards); what lies
// outside the view stays transparent. Picture lock held (or painting here).
t_jsurface* copyPicture(t_jsurface* picture, double x, double y, double width, double height) {
    if (!isFinite(x) || !isFinite(y) || !isFinite(width) || !isFinite(height) || width <= 0 ||
        height <= 0) {
        return nullptr;
    }
    // Both edges go outwards to whole pixels. With x = 10.5 and width = 20, left is 10 and the
    // right edge is ceil(30.5) = 31, so the copy is 21 wide.
    const double left = std::floor(x);
    const double top = std::floor(y);
    const double w = std::ceil(x + width) - left;
    const double h = std::ceil(y + height) - top;
    // Finite inputs can still add up to infinity, and this form of the test turns that away, and
    // NaN too, before the casts to int.
    if (!(w >= 1 && h >= 1 && w <= kLargestSide && h <= kLargestSide)) {
        return nullptr;
    }
    t_jsurface* copy =
        jgraphics_image_surface_create(JGRAPHICS_FORMAT_ARGB32, static_cast<int>(w), static_cast<int>(h));
    // Before the first paint there is no picture, and the caller then gets a surface of the right
    // size with nothing copied into it.
    if (!copy || !picture) {
        return copy;
    }
    // At this distance a copy of at most kLargestSide cannot overlap a view of at most the same
    // side, so leaving it untouched gives the same result as drawing.
    if (std::abs(left) < 1e7 && std::abs(top) < 1e7) {
        cairo_t* cr = cairo_create(copy->surface);
        // SOURCE copies the pixels with their alpha instead of blending them over the new surface.
        cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
        cairo_set_source_surface(cr, picture->surface, -left, -top);
        cairo_paint(cr);
        cairo_destroy(cr);
        cairo_surface_flush(copy->surface);
    }
    return copy;
}

// The view's size, read under the patcher's lock; false while there is no view.
bool viewSize(Patcher& p, int& width, int& height) {
    std::lock_guard lock(p.mutex);
    if (!p.hasView) {
        return false;
    }
    width = p.width;
    height = p.height;
    return true;
}

// A null rect means the whole view. On the main thread the view is painted first, so the copy is
// up to date; any other thread gets the picture as the last paint left it. The copy belongs to the
// caller.
void* viewGetimage(t_object*, t_rect* rect) {
    Patcher& p = patcher();
    int width;
    int height;
    if (!viewSize(p, width, height)) {
        return nullptr;
    }
    t_rect r = rect ? *rect : t_rect{0, 0, double(width), double(height)};
    // A box routine asked for the picture during the paint. This thread already holds the picture
    // lock, so the copy is made without it and shows the boxes painted so far.
    if (paintingHere) {
        return copyPicture(p.picture, r.x, r.y, r.width, r.height);
    }
    if (internal::isMainThread()) {
        paintNow();
    }
    std::lock_guard picture(p.pictureMutex);
    return copyPicture(p.picture, r.x, r.y, r.width, r.height);
}

// The paint record is thread-local, so this is false on any other thread even while the box is
// being painted.
bool insidePaintOf(const BoxState& box) { return current.box == &box && current.graphics; }

}  // namespace

// An attribute of a ready box changed: tell the box, then repaint it.
void attributeChanged(t_object* x, Attribute* a) {
    std::shared_ptr<BoxState> box = findBox(x);
    if (!box || !box->ready.load()) {
        return;
    }
    if (method m = routineOf(x, "notify")) {
        routine<t_max_err (*)(void*, t_symbol*, t_symbol*, void*, void*)>(m)(
            x, a->name, _sym_attr_modified, x, &a->header);
    }
    jbox_redraw(header(x));
}

}  // namespace kovra::host::boxes

namespace kovra::host::core {
void boxAttributeChanged(t_object* x, Attribute* a) { boxes::attributeChanged(x, a); }
void forgetBox(t_object* x) { jbox_free(reinterpret_cast<t_jbox*>(x)); }
}  // namespace kovra::host::core

using namespace kovra::host;
using namespace kovra::host::boxes;

// ------------------------------------------------------------ box class and life

t_max_err jbox_initclass(t_class* c, long) {
    if (!core::impl(c)) {
        return MAX_ERR_INVALID_PTR;
    }
    for (const StandardAttribute& s : standardAttributes()) {
        // A size above 1 makes an array attribute, which is what the getter tests to decide how
        // many atoms to return.
        t_object* a = s.size > 1
                          ? attr_offset_array_new(s.name, s.type(), s.size, 0, asMethod(boxAttributeGet),
                                                  asMethod(boxAttributeSet), 0, s.offset)
                          : attr_offset_new(s.name, s.type(), 0, asMethod(boxAttributeGet),
                                            asMethod(boxAttributeSet), s.offset);
        class_addattr(c, a);
        CLASS_ATTR_DEFAULT_SAVE(c, s.name, 0, s.defaultText);
    }
    return MAX_ERR_NONE;
}

// Registers the box, then applies the standard attributes saved in the dictionary. The box is not
// ready yet, so attributeChanged ignores these settings and nothing is painted until jbox_ready.
t_max_err jbox_new(t_jbox* b, long, t_dictionary* d) {
    if (!b) {
        return MAX_ERR_INVALID_PTR;
    }
    setDefaults(b);
    auto* x = &b->b_ob;
    auto state = std::make_shared<BoxState>(x);
    {
        Patcher& p = patcher();
        std::lock_guard lock(p.mutex);
        // An entry left for the same address leaves the painting order, so that the object is not
        // painted twice.
        if (auto old = p.byObject.find(x); old != p.byObject.end()) {
            std::erase(p.order, old->second);
        }
        p.byObject[x] = state;
        p.order.push_back(state);
    }
    if (d) {
        ClassImpl* c = classOf(x);
        for (auto& [key, value] : core::dictionaryEntries(d)) {
            for (const StandardAttribute& s : standardAttributes()) {
                // Symbols are unique for each text, so comparing pointers is enough. Dictionary
                // keys that are not standard attributes are passed over.
                Attribute* a = key == gensym(s.name) ? core::findAttribute(c, key) : nullptr;
                if (a && !value.empty()) {
                    core::setAttribute(x, a, static_cast<long>(value.size()), value.data());
                }
            }
        }
    }
    return MAX_ERR_NONE;
}

void jbox_ready(t_jbox* b) {
    if (std::shared_ptr<BoxState> box = findBox(b)) {
        box->ready = true;
        // Must follow the ready flag, because paintBox skips a box that is not ready.
        jbox_redraw(b);
    }
}

// Takes the box out of the view and releases its layer surfaces. A second call for the same box
// finds no entry and returns, so a box's own free routine and forgetBox may both call it.
void jbox_free(t_jbox* b) {
    std::shared_ptr<BoxState> box;
    {
        Patcher& p = patcher();
        std::lock_guard lock(p.mutex);
        auto found = p.byObject.find(reinterpret_cast<t_object*>(b));
        if (found == p.byObject.end()) {
            return;
        }
        box = found->second;
        p.byObject.erase(found);
        std::erase(p.order, box);
        // Without this a later box at the same address would begin with the old box's counts.
        std::erase_if(p.invalidationCounts,
                      [&](const auto& entry) { return entry.first.first == box->box; });
    }
    // A paint that copied the order before the removal still holds this state; the flag makes it
    // skip the box.
    box->ready = false;
    std::lock_guard lock(box->mutex);
    for (auto& [name, layer] : box->layers) {
        layer.dropDrawing();
        layer.dropImage();
    }
    box->layers.clear();
}

void jbox_redraw(t_jbox* b) {
    if (!findBox(b)) {
        return;
    }
    Patcher& p = patcher();
    // Set before the qelem, so that a tick which runs at once finds the flag. Requests made before
    // the tick are served by a single paint.
    p.redrawPending = true;
    qelem_set(p.repaint);
}

t_max_err jbox_notify(t_jbox*, t_symbol*, t_symbol*, void*, void*) { return MAX_ERR_NONE; }

t_max_err jbox_get_rect_for_view(t_object* b, t_object*, t_rect* rect) {
    if (!rect || !findBox(b)) {
        return MAX_ERR_GENERIC;
    }
    *rect = boxRect(b);
    return MAX_ERR_NONE;
}

t_object* jbox_get_patcher(t_object* b) { return findBox(b) ? patcher().patcher : nullptr; }

// ------------------------------------------------------------ patcher and view

t_object* jpatcher_get_firstview(t_object* p) {
    Patcher& pat = patcher();
    if (!p || p != pat.patcher) {
        return nullptr;
    }
    std::lock_guard lock(pat.mutex);
    return pat.hasView ? pat.view : nullptr;
}

// Null outside a paint and on threads other than the painting one, since the paint record is
// thread-local.
t_jgraphics* patcherview_get_jgraphics(t_object* patcherview) {
    return patcherview && patcherview == patcher().view ? current.graphics : nullptr;
}

// ------------------------------------------------------------ layer images

t_jgraphics* jbox_start_layer(t_object* b, t_object*, t_symbol* name, double width, double height) {
    std::shared_ptr<BoxState> box = findBox(b);
    if (!box || !name) {
        return nullptr;
    }
    const bool inside = insidePaintOf(*box);
    std::lock_guard lock(box->mutex);
    Layer& layer = box->layers[name];
    const double w = std::ceil(width);
    const double h = std::ceil(height);
    // Sizes are rounded up, so 10.2 by 20 needs an 11 by 20 image. The product is taken in double,
    // where it cannot overflow as an int could.
    const bool acceptable = inside && isFinite(w) && isFinite(h) && width >= 1 && height >= 1 &&
                            w <= JBOX_LAYER_MAX_SIDE && h <= JBOX_LAYER_MAX_SIDE &&
                            w * h <= double(JBOX_LAYER_MAX_PIXELS);
    if (!acceptable) {
        layer.dropDrawing();
        layer.dropImage();
        return nullptr;
    }
    // Reuse needs the same rounded size, no invalidation since the drawing began and no drawing
    // still open. An open drawing is thrown away below and begun again.
    if (layer.image && layer.valid && !layer.context && layer.width == w && layer.height == h) {
        return nullptr;
    }
    layer.dropDrawing();
    layer.dropImage();
    layer.drawing = jgraphics_image_surface_create(JGRAPHICS_FORMAT_ARGB32, int(w), int(h));
    layer.context = jgraphics_create(layer.drawing);
    if (!layer.context) {
        layer.dropDrawing();
        return nullptr;
    }
    layer.width = int(w);
    layer.height = int(h);
    // Remembered so that jbox_end_layer can tell whether the content went stale while it was being
    // drawn.
    layer.startedAt = layer.invalidations;
    ++layer.redraws;
    return layer.context;
}

t_max_err jbox_end_layer(t_object* b, t_object*, t_symbol* name) {
    std::shared_ptr<BoxState> box = findBox(b);
    if (!box || !name) {
        return MAX_ERR_GENERIC;
    }
    std::lock_guard lock(box->mutex);
    auto found = box->layers.find(name);
    if (found == box->layers.end() || !found->second.context) {
        return MAX_ERR_GENERIC;
    }
    Layer& layer = found->second;
    jgraphics_destroy(layer.context);
    layer.context = nullptr;
    cairo_surface_flush(layer.drawing->surface);
    // No old image is lost here, because the start of this drawing dropped it.
    layer.image = layer.drawing;
    layer.drawing = nullptr;
    // If the count was 3 at the start and is 4 now, the image is kept but marked stale: it can
    // still be painted in this paint, and the next jbox_start_layer draws it anew.
    layer.valid = layer.invalidations == layer.startedAt;
    return MAX_ERR_NONE;
}

// Paints the finished image at x, y relative to the box. It works only inside the box's own paint,
// and fails if no image has been completed.
t_max_err jbox_paint_layer(t_object* b, t_object*, t_symbol* name, double x, double y) {
    std::shared_ptr<BoxState> box = findBox(b);
    if (!box || !name || !insidePaintOf(*box) || !isFinite(x) || !isFinite(y)) {
        return MAX_ERR_GENERIC;
    }
    std::lock_guard lock(box->mutex);
    auto found = box->layers.find(name);
    if (found == box->layers.end() || !found->second.image) {
        return MAX_ERR_GENERIC;
    }
    const double left = current.rect.x + x;
    const double top = current.rect.y + y;
    if (std::abs(left) > 1e7 || std::abs(top) > 1e7) {
        return MAX_ERR_NONE;  // far outside the view: nothing to see
    }
    cairo_t* cr = current.graphics->cr;
    cairo_save(cr);
    // Drops the translation to the box, and any transform the box added, so the image lands pixel
    // for pixel. That is why left and top include the box's own position: a box at 20, 30 with x =
    // 5, y = 5 gives 25, 35.
    cairo_identity_matrix(cr);
    cairo_set_source_surface(cr, found->second.image->surface, left, top);
    cairo_paint(cr);
    cairo_restore(cr);
    return MAX_ERR_NONE;
}

// May be called from any thread. It only marks or drops the image and asks for no repaint; the
// caller uses jbox_redraw for that. The count's lock ends with the try block, because findBox
// takes the same lock.
t_max_err jbox_invalidate_layer(t_object* b, t_object*, t_symbol* name) {
    if (!b || !name) {
        return MAX_ERR_INVALID_PTR;
    }
    try {
        Patcher& p = patcher();
        std::lock_guard lock(p.mutex);
        ++p.invalidationCounts[{b, name}];
    } catch (const std::bad_alloc&) {
        // Only the control side's count is lost; the image is still marked.
    }
    if (std::shared_ptr<BoxState> box = findBox(b)) {
        std::lock_guard lock(box->mutex);
        auto found = box->layers.find(name);
        if (found != box->layers.end()) {
            Layer& layer = found->second;
            ++layer.invalidations;
            // A stale image is never painted again: the next start makes a
            // new one. Freed now, the image of a layer that is gone costs
            // nothing; one being drawn is kept, stale, until its end.
            if (layer.context) {
                layer.valid = false;
            } else {
                layer.dropImage();
            }
        }
    }
    return MAX_ERR_NONE;
}

// ------------------------------------------------------------ control side

namespace kovra::host {

// Adds up the pixels of all layer surfaces held now, finished or being drawn; one 100 by 50 layer
// counts 5000.
long layerImagePixels() {
    Patcher& p = patcher();
    std::lock_guard lock(p.mutex);
    long pixels = 0;
    for (const auto& box : p.order) {
        std::lock_guard layers(box->mutex);
        for (const auto& [name, layer] : box->layers) {
            for (t_jsurface* s : {layer.image, layer.drawing}) {
                if (s) {
                    pixels += long{jgraphics_image_surface_get_width(s)} *
                              jgraphics_image_surface_get_height(s);
                }
            }
        }
    }
    return pixels;
}

long layerInvalidations(t_object* box, t_symbol* name) {
    Patcher& p = patcher();
    std::lock_guard lock(p.mutex);
    auto found = p.invalidationCounts.find({box, name});
    return found == p.invalidationCounts.end() ? 0 : found->second;
}

// Also brings back a view that removeView took away. Sizes outside 1 to kLargestSide change
// nothing.
bool setViewSize(int width, int height) {
    if (width < 1 || height < 1 || width > kLargestSide || height > kLargestSide) {
        return false;
    }
    Patcher& p = patcher();
    {
        std::lock_guard lock(p.mutex);
        p.hasView = true;
        p.width = width;
        p.height = height;
    }
    std::unique_lock picture(p.pictureMutex, std::defer_lock);
    // Inside a paint this thread holds the lock and is drawing on the picture, so it stays; the
    // next paint replaces it in pictureSurface if the size differs.
    if (!paintingHere) {
        picture.lock();
        jgraphics_surface_destroy(p.picture);
        p.picture = nullptr;
    }
    return true;
}

void removeView() {
    Patcher& p = patcher();
    std::lock_guard lock(p.mutex);
    // Paints and image requests stop at this flag. The old picture stays allocated until a later
    // setViewSize.
    p.hasView = false;
}

t_object* patcherObject() { return patcher().patcher; }

t_object* viewObject() { return jpatcher_get_firstview(patcher().patcher); }

bool paintView() { return paintNow(); }

// Unlike "getimage" this does not paint first, so it shows the last completed paint, or the paint
// in progress when called from within one. The caller destroys the copy.
t_jsurface* viewImage() {
    Patcher& p = patcher();
    int width;
    int height;
    if (!boxes::viewSize(p, width, height)) {
        return nullptr;
    }
    std::unique_lock picture(p.pictureMutex, std::defer_lock);
    if (!paintingHere) {
        picture.lock();
    }
    return copyPicture(p.picture, 0, 0, width, height);
}

bool writeViewPng(const std::string& file) {
    // Needs a paint that succeeds, so this works only on the main thread, outside a paint and
    // while there is a view.
    if (!paintView()) {
        return false;
    }
    t_jsurface* image = viewImage();
    bool written = image && jgraphics_image_surface_writepng(image, file.c_str(), path_getdefault(),
                                                             72) == MAX_ERR_NONE;
    jgraphics_surface_destroy(image);
    return written;
}

bool redrawPending() { return patcher().redrawPending.load(); }

// Returns true only if a routine of the box was called. The coordinates are passed on unchanged.
bool mouseEvent(t_object* box, MouseEvent event, double x, double y, long modifiers) {
    std::shared_ptr<BoxState> state = findBox(box);
    if (!state || !internal::isMainThread() || !state->ready.load()) {
        return false;
    }
    core::CallGuard guard(box);
    if (!guard) {
        return false;
    }
    bool ignore;
    {
        std::lock_guard lock(attributeLock());
        ignore = header(box)->b_ignoreclick != 0;
    }
    if (ignore) {
        // Forgets the press, so that turning ignoreclick off again in mid-drag does not deliver a
        // drag or an up.
        state->pressed = false;
        return false;
    }
    const char* selector = nullptr;
    switch (event) {
    case MouseEvent::Move:
        selector = "mousemove";
        break;
    case MouseEvent::Enter:
        selector = "mouseenter";
        break;
    case MouseEvent::Leave:
        selector = "mouseleave";
        break;
    case MouseEvent::Down:
        selector = "mousedown";
        // Set before the routine is looked up, so a box without "mousedown" still gets the drags
        // and the up that follow.
        state->pressed = true;
        break;
    case MouseEvent::Drag:
        // A drag or an up counts only after a down on this same box.
        if (!state->pressed) {
            return false;
        }
        selector = "mousedrag";
        break;
    case MouseEvent::Up:
        if (!state->pressed) {
            return false;
        }
        state->pressed = false;
        selector = "mouseup";
        break;
    }
    method m = routineOf(box, selector);
    if (!m) {
        return false;
    }
    routine<void (*)(void*, t_object*, t_pt, long)>(m)(box, viewObject(), t_pt{x, y}, modifiers);
    return true;
}

long paintCount(t_object* box) {
    std::shared_ptr<BoxState> state = findBox(box);
    if (!state) {
        return 0;
    }
    std::lock_guard lock(state->mutex);
    return state->paints;
}

long layerRedraws(t_object* box, t_symbol* name) {
    std::shared_ptr<BoxState> state = findBox(box);
    if (!state) {
        return 0;
    }
    std::lock_guard lock(state->mutex);
    auto found = state->layers.find(name);
    return found == state->layers.end() ? 0 : found->second.redraws;
}

}  // namespace kovra::host
