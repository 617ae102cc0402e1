// kovra.canvas: a box that shows named layers of drawing commands, lets the
// user hover and drag their anchors and rubber-band layers, and reports what
// the user did. The state lives in CanvasModel (canvas_model.h); this file is
// the host's side of it: the record with its attributes, the messages, the
// paint through the box's cached layer images, the mouse routines, the dumps
// and the PNG export.
#include "guarded.h"
#include "host.h"

#include "canvas_model.h"
#include "credits.h"
#include "export_request.h"
#include "file_name.h"
#include "long_output.h"
#include "object_record.h"
#include "random.h"

#include <cmath>
#include <cstddef>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>

namespace kovra::canvas {

struct CanvasObject;

// The box as the canvas state sees it: style, layer images and posts.
class BoxLink : public CanvasBox {
public:
    // Only stores the reference. It is created while the CanvasObject is still being constructed,
    // so the record must not be used here.
    explicit BoxLink(CanvasObject& x) : x_(x) {}
    BoxStyle boxStyle() override;
    void invalidateLayer(t_symbol* name) override;
    void postError(const std::string& text) override;
    void redraw() override;

private:
    CanvasObject& x_;
};

// What the record holds beyond plain fields: the canvas state with its
// writer gate (the object's mutex, which goes after the layers), and the
// liveness flag that senders ask after each message.
struct CanvasState {
    // The model is handed the link, so link has to be declared before model: members are built in
    // declaration order and destroyed in reverse.
    explicit CanvasState(CanvasObject& x) : link(x), model(link) {}
    Liveness liveness;
    BoxLink link;
    CanvasModel model;
    // Exports asked for and not yet written, oldest first: each `export`
    // defers one write, and the free writes those the host had no time for.
    std::mutex exportsMutex;
    std::deque<ExportRequest> pendingExports;
};

// Plain fields only, so that the attributes' offsets are well defined.
struct CanvasObject {
    // First member, so that a pointer to the record is also a pointer to the box and to the host
    // object at its start.
    t_jbox box;
    // The initial colours repeat the defaults given as text where the attributes are registered,
    // so a change belongs in both places.
    t_jrgba bgcolor{1, 1, 1, 1};
    t_jrgba textcolor{0, 0, 0, 1};
    t_jrgba gridcolor_x{0.5, 0.5, 0.5, 0.5};
    t_jrgba gridcolor_y{0.5, 0.5, 0.5, 0.5};
    t_jrgba anchorcolor{1, 0, 0, 1};
    t_jrgba axiscolor{0, 0, 1, 1};
    double pen_size = 1;
    // The switches are char because their attributes are registered with the char type and the
    // host writes them through the offset.
    char border = 1;
    double grid_x = 0;
    double grid_y = 0;
    char grid_display = 0;
    char grid_enable = 0;
    char track_mouse = 0;
    void* reportOutlet = nullptr;
    void* mouseOutlet = nullptr;
    void* dumpOutlet = nullptr;
    // Owned by the record and deleted by its destructor. Kept behind a pointer so that its C++
    // members do not affect the record's layout.
    CanvasState* state = nullptr;

    explicit CanvasObject(t_dictionary* d);
    ~CanvasObject() { delete state; }
    CanvasObject(const CanvasObject&) = delete;
    CanvasObject& operator=(const CanvasObject&) = delete;
    t_object* object() { return &box.b_ob; }
    CanvasModel& model() { return state->model; }
    CanvasSettings settings() const;
};
// offsetof is relied on for the attribute registration. A virtual function or a member that is not
// standard layout would stop the build here.
static_assert(std::is_standard_layout_v<CanvasObject>);

namespace {

// Set at the end of the registration and read by canvas_new for each new box.
t_class* canvasClass = nullptr;

struct CanvasSymbols {
    t_symbol* penSize = gensym("pen_size");
    t_symbol* bgcolor = gensym("bgcolor");
    t_symbol* textcolor = gensym("textcolor");
    t_symbol* anchorcolor = gensym("anchorcolor");
    t_symbol* axiscolor = gensym("axiscolor");
    t_symbol* attrModified = gensym("attr_modified");
    t_symbol* bang = gensym("bang");
    t_symbol* list = gensym("list");
};

// Built on first use rather than at load time, so gensym is called only when a function here needs
// a symbol.
const CanvasSymbols& symbols() {
    static const CanvasSymbols s;
    return s;
}

constexpr t_fourcc pngType = 0x504e4720;  // "PNG "
// The longest file name an export accepts in its buffer, without the terminator, for which the
// buffer has one more byte.
constexpr long exportNameChars = 512;
// An export holds the box's picture twice (the view's copy and the file's
// rows), 8 bytes a pixel; larger boxes are refused before anything is made.
constexpr double exportMaxPixels = 67108864;  // 8192 x 8192

// ------------------------------------------------------------ sending

// What the state returned, after its gate was released. A receiver may free
// the box: the rest then stays behind.
void send(CanvasObject* x, const Outgoings& messages, bool redraw = false) {
    // Taken before the first outlet call and held on the stack, so it can still be asked after the
    // record has been freed. The messages belong to the caller for the same reason.
    const Liveness::Watch watch = x->state->liveness.watch();
    // Indexed by Outgoing::outlet: 0 is the report outlet, 1 the mouse outlet and 2 the dump
    // outlet.
    void* const outlets[] = {x->reportOutlet, x->mouseOutlet, x->dumpOutlet};
    for (const Outgoing& m : messages) {
        if (!watch) {
            return;
        }
        void* outlet = outlets[m.outlet];
        // The outlet functions take a non-const pointer, although the message itself is const.
        auto* atoms = const_cast<t_atom*>(m.atoms.data());
        // The outlet calls take the count as a short, so a longer list would be cut or turn
        // negative in the cast. Such a message is reported and left out, and the following ones
        // are still sent.
        if (m.atoms.size() > static_cast<size_t>(maxListAtoms)) {
            object_error(x->object(), "Message '%.64s' of %zu atoms is too long for an outlet (%ld at most).",
                         m.selector->s_name, m.atoms.size(), maxListAtoms);
        } else if (m.selector == symbols().bang) {
            outlet_bang(outlet);
        } else if (m.selector == symbols().list) {
            outlet_list(outlet, nullptr, static_cast<short>(m.atoms.size()), atoms);
        } else {
            outlet_anything(outlet, m.selector, static_cast<short>(m.atoms.size()), atoms);
        }
    }
    // Redrawing comes after the messages, and only if no receiver has freed the box, because it
    // reads the record again.
    if (redraw && watch) {
        jbox_redraw(&x->box);
    }
}

void send(CanvasObject* x, const CanvasModel::Reply& reply) {
    send(x, reply.messages, reply.redraw);
}

// The layer images of the box in one view, through the host's cache.
class ViewImages : public LayerImages {
public:
    // The view's graphics context is fetched once per paint and may be null. canvas_paint checks
    // that before it hands the images to the model.
    ViewImages(CanvasObject* x, t_object* view)
        : x_(x), view_(view), graphics_(patcherview_get_jgraphics(view)) {}

    LayerImage startLayer(t_symbol* name, double width, double height,
                          t_jgraphics*& graphics) override {
        // The host answers a refused size as it answers a valid image; the
        // paint that follows then finds no image, and the next start redraws.
        graphics = jbox_start_layer(x_->object(), view_, name, width, height);
        // The graphics pointer alone tells the model what to do: with one, the layer must be drawn
        // and closed by endLayer; without one, the cached image is to be used as it is.
        return graphics ? LayerImage::Redraw : LayerImage::Valid;
    }
    void endLayer(t_symbol* name) override { jbox_end_layer(x_->object(), view_, name); }
    // False tells the model that there was no image to paint for this layer.
    bool paintLayer(t_symbol* name, double x, double y) override {
        return jbox_paint_layer(x_->object(), view_, name, x, y) == MAX_ERR_NONE;
    }
    t_jgraphics* viewGraphics() override { return graphics_; }

private:
    CanvasObject* x_;
    t_object* view_;
    t_jgraphics* graphics_;
};

// ------------------------------------------------------------ layer messages

void canvas_create(CanvasObject* x, t_symbol* name) {
    guarded(x, [&] { x->model().create(name); });
}

void canvas_destroy(CanvasObject* x, t_symbol* name) {
    guarded(x, [&] { x->model().destroy(name); });
}

// Any flag other than 0 hides the layer, so 2 or -1 acts like 1.
void canvas_hide(CanvasObject* x, t_symbol* name, t_atom_long flag) {
    guarded(x, [&] { x->model().hide(name, flag != 0); });
}

// Registered as A_GIMME, so the atoms arrive unchecked and in any number, and it is left to the
// model to interpret them.
void canvas_transform_mode(CanvasObject* x, t_symbol*, long argc, t_atom* argv) {
    guarded(x, [&] { x->model().transformMode(argc, argv); });
}

void canvas_transparency(CanvasObject* x, t_symbol* name, double t) {
    guarded(x, [&] { x->model().transparency(name, t); });
}

void canvas_move(CanvasObject* x, t_symbol* name, double px, double py) {
    guarded(x, [&] { x->model().move(name, px, py); });
}

// The length is registered with a default, so a message without it arrives here with 0. That is a
// value BaseVector::setLength does not store. canvas_set_b works the same way.
void canvas_set_a(CanvasObject* x, t_symbol* name, double ax, double ay, double length) {
    guarded(x, [&] { x->model().setA(name, ax, ay, length); });
}

void canvas_set_b(CanvasObject* x, t_symbol* name, double bx, double by, double length) {
    guarded(x, [&] { x->model().setB(name, bx, by, length); });
}

void canvas_set_a_visibility(CanvasObject* x, t_symbol* name, t_symbol* value) {
    guarded(x, [&] { x->model().setAVisibility(name, value); });
}

void canvas_set_b_visibility(CanvasObject* x, t_symbol* name, t_symbol* value) {
    guarded(x, [&] { x->model().setBVisibility(name, value); });
}

void canvas_set_a_ignore_mouse(CanvasObject* x, t_symbol* name, t_atom_long flag) {
    guarded(x, [&] { x->model().setAIgnoreMouse(name, flag != 0); });
}

void canvas_set_b_ignore_mouse(CanvasObject* x, t_symbol* name, t_atom_long flag) {
    guarded(x, [&] { x->model().setBIgnoreMouse(name, flag != 0); });
}

void canvas_set_a_length(CanvasObject* x, t_symbol* name, double length) {
    guarded(x, [&] { x->model().setALength(name, length); });
}

void canvas_set_b_length(CanvasObject* x, t_symbol* name, double length) {
    guarded(x, [&] { x->model().setBLength(name, length); });
}

void canvas_set_a_radius(CanvasObject* x, t_symbol* name, double radius) {
    guarded(x, [&] { x->model().setARadius(name, radius); });
}

void canvas_set_b_radius(CanvasObject* x, t_symbol* name, double radius) {
    guarded(x, [&] { x->model().setBRadius(name, radius); });
}

void canvas_add_anchor(CanvasObject* x, t_symbol* name, double ax, double ay, double radius) {
    guarded(x, [&] { x->model().addAnchor(name, ax, ay, radius); });
}

// The index is passed on without a range check, narrowed to long, so the model has to deal with
// negative and too large values.
void canvas_drop_anchor(CanvasObject* x, t_symbol* name, t_atom_long index) {
    guarded(x, [&] { x->model().dropAnchor(name, static_cast<long>(index)); });
}

void canvas_move_anchor(CanvasObject* x, t_symbol* name, t_atom_long index, double ax, double ay) {
    guarded(x, [&] { x->model().moveAnchor(name, static_cast<long>(index), ax, ay); });
}

void canvas_set_anchor_visibility(CanvasObject* x, t_symbol* name, t_atom_long index,
                                  t_symbol* value) {
    guarded(x, [&] { x->model().setAnchorVisibility(name, static_cast<long>(index), value); });
}

void canvas_set_anchor_ignore_mouse(CanvasObject* x, t_symbol* name, t_atom_long index,
                                    t_atom_long flag) {
    guarded(x, [&] { x->model().setAnchorIgnoreMouse(name, static_cast<long>(index), flag != 0); });
}

void canvas_set_anchor_radius(CanvasObject* x, t_symbol* name, t_atom_long index, double radius) {
    guarded(x, [&] { x->model().setAnchorRadius(name, static_cast<long>(index), radius); });
}

// Bound to prepend, append and insert. The selector s is passed along because it is what tells the
// three apart.
void canvas_insert(CanvasObject* x, t_symbol* s, long argc, t_atom* argv) {
    guarded(x, [&] { x->model().insertCommand(s, argc, argv); });
}

// Serves dropfirst, droplast and erase, again told apart by the selector.
void canvas_erase(CanvasObject* x, t_symbol* s, long argc, t_atom* argv) {
    guarded(x, [&] { x->model().eraseCommand(s, argc, argv); });
}

void canvas_clear(CanvasObject* x) {
    guarded(x, [&] { x->model().clear(); });
}

void canvas_scroll(CanvasObject* x, double sx, double sy) {
    guarded(x, [&] { x->model().scroll(sx, sy); });
}

void canvas_transform(CanvasObject* x, t_symbol*, long argc, t_atom* argv) {
    guarded(x, [&] { x->model().transform(argc, argv); });
}

void canvas_draw_axes(CanvasObject* x, t_symbol* name, t_atom_long flag) {
    guarded(x, [&] { x->model().drawAxes(name, flag != 0); });
}

void canvas_reload_svg(CanvasObject* x) {
    guarded(x, [&] { x->model().reloadSvg(); });
}

void canvas_reload_raster(CanvasObject* x) {
    guarded(x, [&] { x->model().reloadRaster(); });
}

// ------------------------------------------------------------ dumps

void canvas_getlayers(CanvasObject* x) {
    // The model returns its answer instead of sending it, so the outlets are called after
    // getLayers has finished. A receiver may then send new messages to this box.
    guarded(x, [&] { send(x, x->model().getLayers()); });
}

// Shared by the three dump messages, which differ only in the kind they ask for.
void canvas_dump(CanvasObject* x, t_symbol* name, DumpKind kind) {
    guarded(x, [&] { send(x, x->model().dump(name, kind)); });
}

void canvas_getinfo(CanvasObject* x, t_symbol* name) {
    canvas_dump(x, name, DumpKind::Info);
}

void canvas_getanchors(CanvasObject* x, t_symbol* name) {
    canvas_dump(x, name, DumpKind::Anchors);
}

void canvas_getcommands(CanvasObject* x, t_symbol* name) {
    canvas_dump(x, name, DumpKind::Commands);
}

// ------------------------------------------------------------ export

// Writes the box's picture as it is now to a PNG file. Main thread.
void exportPng(CanvasObject* x, const ExportRequest& request) {
    static t_symbol* const getimage = gensym("getimage");
    guarded(x, [&] {
        t_symbol* file = request.file;
        const long resolution = static_cast<long>(request.resolution);
        // Zeroed, so it is a valid empty string when the dialog is opened and in messages that
        // print it.
        char name[exportNameChars + 1] = {};
        short path = 0;
        // A request that names a file writes to the default path. One without a file asks the user
        // for both name and folder.
        if (file) {
            // A name that cannot be copied is reported with the original text, because the buffer
            // does not hold it.
            if (!copyFileName(name, file->s_name)) {
                object_error(x->object(), "Error writing file '%s'!", file->s_name);
                return;
            }
            path = path_getdefault();
        } else {
            t_fourcc types[] = {pngType};
            t_fourcc type = pngType;
            // A nonzero result means that the dialog was cancelled, which ends the export without
            // an error message.
            if (saveasdialog_extended(name, &path, &type, types, 1) != 0) {
                return;
            }
        }
        t_object* patcher = jbox_get_patcher(x->object());
        // The picture is taken from the first view of the patcher, even when several are open. A
        // patcher without a window has none, which leads to the error below.
        t_object* view = patcher ? jpatcher_get_firstview(patcher) : nullptr;
        t_rect rect{0, 0, 0, 0};
        if (!view || jbox_get_rect_for_view(x->object(), view, &rect) != MAX_ERR_NONE) {
            object_error(x->object(), "Cannot export '%s': the box is in no view.", name);
            return;
        }
        // The view gives whole pixels, the rectangle rounded outwards.
        const double pixels = (std::ceil(rect.x + rect.width) - std::floor(rect.x)) *
                              (std::ceil(rect.y + rect.height) - std::floor(rect.y));
        // An x of 10.5 and a width of 100 span 10 to 111, so 101 columns are counted. The test is
        // negated so that a size that is not a number is refused too. Exactly 8192 x 8192 still
        // passes.
        if (!(pixels <= exportMaxPixels)) {
            object_error(x->object(),
                         "Cannot export '%s': the box has more than %.0f pixels.", name,
                         exportMaxPixels);
            return;
        }
        // The view is asked by message for the picture of the rectangle. The surface it returns
        // belongs to this function, which has to destroy it.
        auto* image = static_cast<t_jsurface*>(object_method(view, getimage, &rect));
        if (!image) {
            object_error(x->object(), "Cannot export '%s': the view gave no image.", name);
            return;
        }
        const t_max_err written = jgraphics_image_surface_writepng(image, name, path, resolution);
        // Destroyed before the result is looked at, so that neither error branch can leave the
        // surface behind.
        jgraphics_surface_destroy(image);
        if (written == MAX_ERR_OUT_OF_MEM) {
            object_error(x->object(), "Cannot export '%s': out of memory.", name);
        } else if (written != MAX_ERR_NONE) {
            object_error(x->object(), "Error writing file '%s'!", name);
        }
    });
}

// Removes and returns the oldest request. It is copied out so that the lock is free again while
// the file is written, which may open a dialog and take long.
std::optional<ExportRequest> takePendingExport(CanvasObject* x) {
    std::lock_guard lock(x->state->exportsMutex);
    auto& pending = x->state->pendingExports;
    if (pending.empty()) {
        return std::nullopt;
    }
    ExportRequest request = pending.front();
    pending.pop_front();
    return request;
}

// Runs on the main thread after the message that asked for it, and after
// pending work; the host drops it when the box is freed first, and the free
// then writes the file itself.
void exportNext(CanvasObject* x, t_symbol*, short, t_atom*) {
    // Each deferred call takes whatever request is oldest, not a particular one. Requests and
    // calls match in number, so the files are written in the order asked.
    if (auto request = takePendingExport(x)) {
        exportPng(x, *request);
    }
}

void canvas_export(CanvasObject* x, t_symbol* s, long argc, t_atom* argv) {
    // Parsed at once, so wrong arguments are reported while the message is being handled, not
    // later from the deferred call.
    const ExportRequest request = exportRequest(argc, argv);
    if (request.kind == ExportRequest::Kind::WrongArguments) {
        object_error(x->object(), "Wrong arguments to message 'export'.");
        return;
    }
    if (request.kind == ExportRequest::Kind::Ignore) {
        return;
    }
    guarded(x, [&] {
        {
            std::lock_guard lock(x->state->exportsMutex);
            // Queued before the call is deferred, so that exportNext finds the request even if it
            // runs immediately on another thread. The inner block gives up the lock before
            // defer_low is called.
            x->state->pendingExports.push_back(request);
        }
        defer_low(x, asMethod(exportNext), s, 0, nullptr);
    });
}

// Exports asked for just before the box goes (a patch closed right after a
// save) are written while it is still whole; away from the main thread the
// view cannot paint it, and each file is reported as not written.
void finishPendingExports(CanvasObject* x) {
    // Each request is removed before it is handled, so a failing export cannot keep the loop
    // going.
    while (auto request = takePendingExport(x)) {
        if (systhread_ismainthread()) {
            exportPng(x, *request);
        } else {
            // A request without a file would have opened the dialog, so there is no name to print
            // and an empty one is shown.
            object_error(x->object(), "Cannot export '%s': the box was freed before the export.",
                         request->file ? request->file->s_name : "");
        }
    }
}

// ------------------------------------------------------------ paint and mouse

void canvas_paint(CanvasObject* x, t_object* view) {
    guarded(x, [&] {
        // Preset to zero, because the result of the next call is not checked and the model would
        // otherwise get an undefined rectangle.
        t_rect rect{0, 0, 0, 0};
        jbox_get_rect_for_view(x->object(), view, &rect);
        ViewImages images(x, view);
        // Without a graphics context there is nothing to paint on, so the model is left alone.
        if (images.viewGraphics()) {
            x->model().paint(images, rect, x->settings());
        }
    });
}

void canvas_mousemove(CanvasObject* x, t_object*, t_pt pt, long modifiers) {
    // All six mouse routines follow this pattern: the model gets the point, the modifiers and a
    // fresh copy of the settings, and the messages it returns are sent after it has finished. A
    // receiver can therefore change or even free the box in response.
    guarded(x, [&] { send(x, x->model().mouseMove({pt.x, pt.y}, modifiers, x->settings())); });
}

void canvas_mousedrag(CanvasObject* x, t_object*, t_pt pt, long modifiers) {
    guarded(x, [&] { send(x, x->model().mouseDrag({pt.x, pt.y}, modifiers, x->settings())); });
}

void canvas_mousedown(CanvasObject* x, t_object*, t_pt pt, long modifiers) {
    guarded(x, [&] { send(x, x->model().mouseDown({pt.x, pt.y}, modifiers, x->settings())); });
}

void canvas_mouseup(CanvasObject* x, t_object*, t_pt pt, long modifiers) {
    guarded(x, [&] { send(x, x->model().mouseUp({pt.x, pt.y}, modifiers, x->settings())); });
}

void canvas_mouseenter(CanvasObject* x, t_object*, t_pt pt, long modifiers) {
    guarded(x, [&] { send(x, x->model().mouseEnter({pt.x, pt.y}, modifiers, x->settings())); });
}

void canvas_mouseleave(CanvasObject* x, t_object*, t_pt pt, long modifiers) {
    guarded(x, [&] { send(x, x->model().mouseLeave({pt.x, pt.y}, modifiers, x->settings())); });
}

// ------------------------------------------------------------ host calls

t_max_err canvas_notify(CanvasObject* x, t_symbol* s, t_symbol* msg, void* sender, void* data) {
    // Cached layer images contain the colours and the pen size in force when they were drawn, so a
    // changed attribute makes them stale. They are dropped before the redraw is requested, and for
    // every attribute, without checking which one changed.
    if (msg == symbols().attrModified) {
        guarded(x, [&] { x->model().invalidateAllLayers(); });
        jbox_redraw(&x->box);
    }
    // Passed on in every case, including attribute changes, so the box's standard handling still
    // takes place.
    return jbox_notify(&x->box, s, msg, sender, data);
}

// The border attribute is only a switch: any value other than 0 gives a thickness of 1.
void canvas_getdrawparams(CanvasObject* x, t_object*, t_jboxdrawparams* params) {
    params->d_borderthickness = x->border ? 1 : 0;
    params->d_boxfillcolor = x->bgcolor;
}

// The texts are in the same order as the outlets in send, from left to right. An outlet index
// outside 0 to 2 leaves the text untouched.
void canvas_assist(CanvasObject*, void*, long kind, long index, char* text) {
    static constexpr const char* outlets[] = {
        "Report User Interaction",
        "Mouse-Related Messages",
        "Dump Outlet",
    };
    if (kind == ASSIST_INLET) {
        strncpy_zero(text, "Drawing Commands and Other Messages", KOVRA_ASSIST_MAX);
    } else if (kind == ASSIST_OUTLET && index >= 0 && index < 3) {
        strncpy_zero(text, outlets[index], KOVRA_ASSIST_MAX);
    }
}

// The number attributes with setters of their own keep the absolute value
// of a number and ignore anything else.
t_max_err setMagnitude(CanvasObject* x, double& field, long argc, t_atom* argv) {
    // Something that is not a number is no error for the host either; the field just keeps its
    // value.
    if (argc < 1 || !argv || !isNumber(argv)) {
        return MAX_ERR_NONE;
    }
    const double value = std::fabs(atom_getfloat(argv));
    // The value is worked out first, so the model's gate is held only for the store. Setting -2.5
    // stores 2.5. These fields are doubles shared with code that runs under the gate.
    WriteLock lock(x->model().gate());
    field = value;
    return MAX_ERR_NONE;
}

t_max_err canvas_setPenSize(CanvasObject* x, void*, long argc, t_atom* argv) {
    return setMagnitude(x, x->pen_size, argc, argv);
}

// With the grid steps, 0 is the registered default and is stored like any other magnitude.
t_max_err canvas_setGridX(CanvasObject* x, void*, long argc, t_atom* argv) {
    return setMagnitude(x, x->grid_x, argc, argv);
}

t_max_err canvas_setGridY(CanvasObject* x, void*, long argc, t_atom* argv) {
    return setMagnitude(x, x->grid_y, argc, argv);
}

void* canvas_new(t_symbol*, long argc, t_atom* argv) {
    // Without a dictionary the box cannot be set up, so no object is made.
    t_dictionary* d = object_dictionaryarg(argc, argv);
    if (!d) {
        return nullptr;
    }
    CanvasObject* x = newObject<CanvasObject>(canvasClass, d);
    if (!x) {
        return nullptr;
    }
    // Typed arguments are applied first and the dictionary second, so the dictionary wins where
    // both set the same attribute. Both need the finished record, since they may run the setters
    // that use the model's gate.
    attr_args_process(x, static_cast<short>(argc), argv);
    attr_dictionary_process(x, d);
    // Comes last, when the attributes have their values, because it declares the box ready for
    // use.
    jbox_ready(&x->box);
    return x;
}

void canvas_free(CanvasObject* x) {
    freeObject(x, [x] {
        // The order matters: exports need the box, its view and the model intact. Ending the
        // liveness next makes any send that is still under way stop at its next check, and only
        // then is the box taken apart.
        finishPendingExports(x);
        x->state->liveness.end();
        jbox_free(&x->box);
    });
}

}  // namespace

// state is the last member, so the plain fields have their defaults before CanvasState is built.
// It also exists before jbox_new, in case the host calls back into the box from there.
CanvasObject::CanvasObject(t_dictionary* d) : state(new CanvasState(*this)) {
    jbox_new(&box, 0x10041, d);
    box.b_firstin = object();
    // Outlets are created from right to left, so the dump outlet ends up rightmost and the report
    // outlet leftmost, as canvas_assist describes them.
    dumpOutlet = outlet_new(this, nullptr);
    mouseOutlet = outlet_new(this, nullptr);
    reportOutlet = outlet_new(this, nullptr);
}

// Copies the fields the model needs for one call, so it can work without knowing the record. The
// char switches become bools, with any value other than 0 counting as on.
CanvasSettings CanvasObject::settings() const {
    CanvasSettings s;
    s.gridX = grid_x;
    s.gridY = grid_y;
    s.gridDisplay = grid_display != 0;
    s.gridEnable = grid_enable != 0;
    s.trackMouse = track_mouse != 0;
    s.gridColorX = gridcolor_x;
    s.gridColorY = gridcolor_y;
    return s;
}

// Collects the style anew at each call, so there is no copy that could become stale. Font and pen
// colour come from the box itself, the remaining values through their attributes by name, which
// must match the registered names.
BoxStyle BoxLink::boxStyle() {
    t_object* b = x_.object();
    BoxStyle style;
    style.fontName = jbox_get_fontname(b);
    style.fontSlant = jbox_get_font_slant(b);
    style.fontWeight = jbox_get_font_weight(b);
    style.fontSize = jbox_get_fontsize(b);
    style.penSize = object_attr_getfloat(b, symbols().penSize);
    jbox_get_color(b, &style.color);
    object_attr_getcolor(b, symbols().bgcolor, &style.backgroundColor);
    object_attr_getcolor(b, symbols().textcolor, &style.textColor);
    object_attr_getcolor(b, symbols().anchorcolor, &style.anchorColor);
    object_attr_getcolor(b, symbols().axiscolor, &style.axisColor);
    return style;
}

void BoxLink::invalidateLayer(t_symbol* name) {
    // The null view drops the layer's image in every view of the box, not just in the one being
    // painted.
    jbox_invalidate_layer(x_.object(), nullptr, name);
}

void BoxLink::postError(const std::string& text) {
    // The text goes in as an argument, not as the format, so a percent sign in a layer or file
    // name is printed as it is.
    object_error(x_.object(), "%s", text.c_str());
}

void BoxLink::redraw() {
    jbox_redraw(&x_.box);
}

}  // namespace kovra::canvas

namespace {

using kovra::canvas::CanvasObject;

// Registers four doubles at the given offset as one RGBA attribute, which fits the layout of
// t_jrgba. The defaults are text, parsed by the host and saved with the patcher. The paint
// property makes the box repaint when the value changes.
void colourAttribute(t_class* c, const char* name, size_t offset, const char* defaults,
                     const char* label, const char* order) {
    class_addattr(c, attr_offset_array_new(name, _sym_float64, 4, 0, nullptr,
                                           kovra::asMethod(jgraphics_attr_setrgba), 0,
                                           static_cast<long>(offset)));
    class_attr_addattr_parse(c, name, "category", _sym_symbol, 0, "Color");
    CLASS_ATTR_STYLE_LABEL(c, name, 0, "rgba", label);
    CLASS_ATTR_DEFAULT_SAVE(c, name, 0, defaults);
    class_attr_addattr_parse(c, name, "paint", _sym_long, 0, "1");
    CLASS_ATTR_ORDER(c, name, 0, order);
}

// A null setter lets the host store the value directly at the offset. The fields that need a
// magnitude and the model's gate get a setter instead.
void numberAttribute(t_class* c, const char* name, t_symbol* type, size_t offset, method setter) {
    class_addattr(c, attr_offset_new(name, type, 0, nullptr, setter, static_cast<long>(offset)));
}

// Adds to an attribute that exists already, so it must follow numberAttribute for the same name. A
// null style leaves the inspector's choice of editor to the type.
void properties(t_class* c, const char* name, const char* category, const char* style,
                const char* label, const char* defaults, const char* order) {
    class_attr_addattr_parse(c, name, "category", _sym_symbol, 0, category);
    if (style) {
        CLASS_ATTR_STYLE(c, name, 0, style);
    }
    CLASS_ATTR_LABEL(c, name, 0, label);
    CLASS_ATTR_DEFAULT_SAVE(c, name, 0, defaults);
    class_attr_addattr_parse(c, name, "paint", _sym_long, 0, "1");
    CLASS_ATTR_ORDER(c, name, 0, order);
}

}  // namespace

// Registers the class when the host loads the external. The common symbols come first, because the
// _sym_ names used for the attributes are read from that table. The type list of each message has
// to match the parameters of its C++ function: A_LONG arrives as t_atom_long, A_FLOAT as double,
// and A_CANT marks routines that only the host calls, with no check of arguments. Several
// selectors may share one function. The class is registered after its methods and attributes are
// complete, and canvasClass is set then.
KOVRA_EXT_MAIN {
    using namespace kovra::canvas;
    using kovra::addMethod;
    using kovra::asMethod;
    common_symbols_init();
    t_class* c = class_new("kovra.canvas", asMethod(canvas_new), asMethod(canvas_free),
                           static_cast<long>(sizeof(CanvasObject)), nullptr, A_GIMME, 0);
    c->c_flags |= CLASS_FLAG_NEWDICTIONARY;
    jbox_initclass(c, 0xc2000);

    addMethod(c, canvas_create, "create", A_SYM);
    addMethod(c, canvas_destroy, "destroy", A_SYM);
    addMethod(c, canvas_getlayers, "getlayers");
    addMethod(c, canvas_getinfo, "getinfo", A_SYM);
    addMethod(c, canvas_getanchors, "getanchors", A_SYM);
    addMethod(c, canvas_getcommands, "getcommands", A_SYM);
    addMethod(c, canvas_hide, "hide", A_SYM, A_LONG);
    addMethod(c, canvas_transform_mode, "transform_mode", A_GIMME);
    addMethod(c, canvas_transparency, "transparency", A_SYM, A_FLOAT);
    addMethod(c, canvas_move, "move", A_SYM, A_FLOAT, A_FLOAT);
    addMethod(c, canvas_set_a, "set_a", A_SYM, A_FLOAT, A_FLOAT, A_DEFFLOAT);
    addMethod(c, canvas_set_b, "set_b", A_SYM, A_FLOAT, A_FLOAT, A_DEFFLOAT);
    addMethod(c, canvas_set_a_visibility, "set_a_visibility", A_SYM, A_SYM);
    addMethod(c, canvas_set_b_visibility, "set_b_visibility", A_SYM, A_SYM);
    addMethod(c, canvas_set_a_ignore_mouse, "set_a_ignore_mouse", A_SYM, A_LONG);
    addMethod(c, canvas_set_b_ignore_mouse, "set_b_ignore_mouse", A_SYM, A_LONG);
    addMethod(c, canvas_set_a_length, "set_a_length", A_SYM, A_FLOAT);
    addMethod(c, canvas_set_b_length, "set_b_length", A_SYM, A_FLOAT);
    addMethod(c, canvas_set_a_radius, "set_a_radius", A_SYM, A_FLOAT);
    addMethod(c, canvas_set_b_radius, "set_b_radius", A_SYM, A_FLOAT);
    addMethod(c, canvas_add_anchor, "add_anchor", A_SYM, A_FLOAT, A_FLOAT, A_FLOAT);
    addMethod(c, canvas_drop_anchor, "drop_anchor", A_SYM, A_LONG);
    addMethod(c, canvas_move_anchor, "move_anchor", A_SYM, A_LONG, A_FLOAT, A_FLOAT);
    addMethod(c, canvas_set_anchor_visibility, "set_anchor_visibility", A_SYM, A_LONG, A_SYM);
    addMethod(c, canvas_set_anchor_ignore_mouse, "set_anchor_ignore_mouse", A_SYM, A_LONG, A_LONG);
    addMethod(c, canvas_set_anchor_radius, "set_anchor_radius", A_SYM, A_LONG, A_FLOAT);
    addMethod(c, canvas_insert, "prepend", A_GIMME);
    addMethod(c, canvas_insert, "append", A_GIMME);
    addMethod(c, canvas_insert, "insert", A_GIMME);
    addMethod(c, canvas_erase, "dropfirst", A_GIMME);
    addMethod(c, canvas_erase, "droplast", A_GIMME);
    addMethod(c, canvas_erase, "erase", A_GIMME);
    addMethod(c, canvas_clear, "clear");
    addMethod(c, canvas_scroll, "scroll", A_FLOAT, A_FLOAT);
    addMethod(c, canvas_transform, "transform", A_GIMME);
    addMethod(c, canvas_draw_axes, "draw_axes", A_SYM, A_LONG);
    addMethod(c, canvas_reload_svg, "reload_svg");
    addMethod(c, canvas_reload_raster, "reload_raster");
    addMethod(c, canvas_export, "export", A_GIMME);
    addMethod(c, canvas_paint, "paint", A_CANT);
    addMethod(c, canvas_mousemove, "mousemove", A_CANT);
    addMethod(c, canvas_mousedrag, "mousedrag", A_CANT);
    addMethod(c, canvas_mousedown, "mousedown", A_CANT);
    addMethod(c, canvas_mouseup, "mouseup", A_CANT);
    addMethod(c, canvas_mouseenter, "mouseenter", A_CANT);
    addMethod(c, canvas_mouseleave, "mouseleave", A_CANT);
    addMethod(c, canvas_notify, "notify", A_CANT);
    addMethod(c, canvas_getdrawparams, "getdrawparams", A_CANT);
    addMethod(c, canvas_assist, "assist", A_CANT);
    addMethod(c, stdinletinfo, "inletinfo", A_CANT);

    CLASS_ATTR_LABEL(c, "color", 0, "Pen Color");
    CLASS_ATTR_STYLE(c, "color", 0, "rgba");
    CLASS_ATTR_DEFAULT_SAVE(c, "color", 0, "0. 0. 0. 1.");
    class_attr_addattr_parse(c, "color", "paint", _sym_long, 0, "1");
    CLASS_ATTR_ORDER(c, "color", 0, "1");
    colourAttribute(c, "bgcolor", offsetof(CanvasObject, bgcolor), "1. 1. 1. 1.",
                    "Background Color", "2");
    colourAttribute(c, "textcolor", offsetof(CanvasObject, textcolor), "0. 0. 0. 1.",
                    "Text Color", "3");
    colourAttribute(c, "gridcolor_x", offsetof(CanvasObject, gridcolor_x), "0.5 0.5 0.5 0.5",
                    "Grid Color (X axis)", "4");
    colourAttribute(c, "gridcolor_y", offsetof(CanvasObject, gridcolor_y), "0.5 0.5 0.5 0.5",
                    "Grid Color (Y axis)", "5");
    colourAttribute(c, "anchorcolor", offsetof(CanvasObject, anchorcolor), "1.0 0.0 0.0 1.0",
                    "Anchor Color", "6");
    colourAttribute(c, "axiscolor", offsetof(CanvasObject, axiscolor), "0.0 0.0 1.0 1.0",
                    "Axis Color", "7");
    numberAttribute(c, "pen_size", _sym_float64, offsetof(CanvasObject, pen_size),
                    asMethod(canvas_setPenSize));
    properties(c, "pen_size", "Color", nullptr, "Pen Size", "1.0", "8");
    numberAttribute(c, "border", _sym_char, offsetof(CanvasObject, border), nullptr);
    properties(c, "border", "Color", "onoff", "Paint Border", "1", "9");
    CLASS_ATTR_ORDER(c, "ignoreclick", 0, "1");
    numberAttribute(c, "track_mouse", _sym_char, offsetof(CanvasObject, track_mouse), nullptr);
    properties(c, "track_mouse", "Behavior", "onoff", "Track Mouse", "0", "2");
    numberAttribute(c, "grid_x", _sym_float64, offsetof(CanvasObject, grid_x),
                    asMethod(canvas_setGridX));
    properties(c, "grid_x", "Grid", nullptr, "Grid Step Size (X)", "0.0", "1");
    numberAttribute(c, "grid_y", _sym_float64, offsetof(CanvasObject, grid_y),
                    asMethod(canvas_setGridY));
    properties(c, "grid_y", "Grid", nullptr, "Grid Step Size (Y)", "0.0", "2");
    numberAttribute(c, "grid_display", _sym_char, offsetof(CanvasObject, grid_display), nullptr);
    properties(c, "grid_display", "Grid", "onoff", "Display Grid", "0", "3");
    numberAttribute(c, "grid_enable", _sym_char, offsetof(CanvasObject, grid_enable), nullptr);
    properties(c, "grid_enable", "Grid", "onoff", "Snap to Grid", "0", "4");
    CLASS_ATTR_DEFAULT(c, "patching_rect", 0, "0. 0. 100. 100.");

    class_register(CLASS_BOX, c);
    canvasClass = c;
    kovra::postCredits("kovra.canvas", "An alternative canvas for Max", 2012, KOVRA_COMMISSIONER);
}
