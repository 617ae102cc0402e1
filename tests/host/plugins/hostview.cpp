// kovra.hostview: a box that paints into the patcher view, for the host's own
// tests. Its paint fills with the box's "color" ("fill" 1: the box, 2: far
// beyond the box on every side), then goes through its layers in order: asks
// for the layer's image, fills a fresh one with the layer's colour, and
// paints it. What the host answered leaves the outlet: "start NAME 1|0"
// (1: a fresh context), "drawing NAME" between start and end, "painted NAME
// RESULT". Mouse routines send "mousedown X Y MODIFIERS" and so on;
// "attr_modified" notifications send "notify ATTRIBUTE".
#include "atom_values.h"
#include "host.h"

#include <algorithm>
#include <string>
#include <vector>

namespace {

// Exercises the host's layer, attribute and mouse calls from inside a box and reports what
// happened through one outlet. The "layer" message edits a list kept on the object, and each paint
// walks that list in order, so a layer's place in it decides what lies on top. Invalidating and
// redrawing are separate messages, so a test can choose whether a layer is stale before it asks
// for a paint. Creation must build the list before the box is made ready, because painting reads
// it unchecked.
struct LayerSpec {
    t_symbol* name;
    double width, height, x, y;
    t_jrgba colour;
};

// The t_jbox has to stay the first field, since the host and the jbox calls treat a pointer to
// this struct as a pointer to the box.
struct HostViewObject {
    t_jbox box;
    void* out;
    char fill;
    t_atom_long border;
    // Held as red, green, blue, alpha, the order in which getdrawparams copies them.
    double bgcolor[4];
    t_symbol* invalidateDuring;  // a layer invalidated between its start and end
    // A pointer because object_alloc hands back raw memory and runs no C++ constructor;
    // hostview_new creates the vector and hostview_free deletes it.
    std::vector<LayerSpec>* layers;
};

t_class* hostViewClass;

// The vector is taken by value and owns the atoms until the outlet call has returned.
void send(HostViewObject* x, const char* selector, std::vector<t_atom> atoms) {
    outlet_anything(x->out, gensym(selector), static_cast<short>(atoms.size()), atoms.data());
}

t_atom sym(t_symbol* s) { return kovra::symbolAtom(s); }
t_atom num(double v) { return kovra::floatAtom(v); }
t_atom whole(t_atom_long v) { return kovra::longAtom(v); }

void hostview_paint(HostViewObject* x, t_object* view) {
    t_jgraphics* g = patcherview_get_jgraphics(view);
    t_rect rect{};
    jbox_get_rect_for_view(&x->box.b_ob, view, &rect);
    if (x->fill) {
        t_jrgba c{};
        jbox_get_color(&x->box.b_ob, &c);
        jgraphics_set_source_jrgba(g, &c);
        // With fill 2 and a box of 100 by 50, the rectangle starts at -1000, -1000 and measures
        // 2100 by 2050, so it passes each edge by 1000. With fill 1 the margin is 0 and it matches
        // the box.
        const double m = x->fill == 2 ? 1000 : 0;
        jgraphics_rectangle_fill_fast(g, -m, -m, rect.width + 2 * m, rect.height + 2 * m);
    }
    for (const LayerSpec& l : *x->layers) {
        // A null context means the host wants no new drawing for this layer. The drawing and the
        // matching end call are then skipped, but the layer is still painted below.
        t_jgraphics* lg = jbox_start_layer(&x->box.b_ob, view, l.name, l.width, l.height);
        send(x, "start", {sym(l.name), whole(lg ? 1 : 0)});
        if (lg) {
            jgraphics_set_source_jrgba(lg, &l.colour);
            // The size ignores l.width and l.height, so it is the layer's own bounds that limit
            // the coloured area.
            jgraphics_rectangle_fill_fast(lg, 0, 0, 40000, 40000);
            send(x, "drawing", {sym(l.name)});
            // Symbols are interned, so comparing pointers compares names.
            if (l.name == x->invalidateDuring) {
                jbox_invalidate_layer(&x->box.b_ob, nullptr, l.name);
            }
            jbox_end_layer(&x->box.b_ob, view, l.name);
        }
        // Runs whether or not the layer was redrawn, and the result code is reported even when it
        // is an error.
        t_max_err r = jbox_paint_layer(&x->box.b_ob, view, l.name, l.x, l.y);
        send(x, "painted", {sym(l.name), whole(r)});
    }
}

void hostview_getdrawparams(HostViewObject* x, t_object*, t_jboxdrawparams* params) {
    params->d_borderthickness = static_cast<float>(x->border);
    params->d_boxfillcolor = {x->bgcolor[0], x->bgcolor[1], x->bgcolor[2], x->bgcolor[3]};
}

t_max_err hostview_notify(HostViewObject* x, t_symbol* s, t_symbol* msg, void* sender, void* data) {
    // Changes to other objects' attributes are not reported. Each notification, reported or not,
    // still goes on to jbox_notify so the box's standard handling runs.
    if (msg == _sym_attr_modified && sender == x) {
        send(x, "notify", {sym(s)});
    }
    return jbox_notify(&x->box, s, msg, sender, data);
}

// Coordinates leave as floats and modifiers as an integer: a press at 10, 20 with modifiers 0
// sends "mousedown 10. 20. 0".
void mouse(HostViewObject* x, const char* what, t_pt pt, long modifiers) {
    send(x, what, {num(pt.x), num(pt.y), whole(modifiers)});
}

void hostview_mousedown(HostViewObject* x, t_object*, t_pt pt, long m) { mouse(x, "mousedown", pt, m); }
void hostview_mousedrag(HostViewObject* x, t_object*, t_pt pt, long m) { mouse(x, "mousedrag", pt, m); }
void hostview_mouseup(HostViewObject* x, t_object*, t_pt pt, long m) { mouse(x, "mouseup", pt, m); }
void hostview_mousemove(HostViewObject* x, t_object*, t_pt pt, long m) { mouse(x, "mousemove", pt, m); }
void hostview_mouseenter(HostViewObject* x, t_object*, t_pt pt, long m) { mouse(x, "mouseenter", pt, m); }
void hostview_mouseleave(HostViewObject* x, t_object*, t_pt pt, long m) { mouse(x, "mouseleave", pt, m); }

// layer NAME WIDTH HEIGHT X Y [R G B A]: adds the layer, or changes it.
void hostview_layer(HostViewObject* x, t_symbol*, long argc, t_atom* argv) {
    // The count is tested first, so argv is not read when the message has no arguments. A
    // malformed message is dropped without a report.
    if (argc < 5 || atom_gettype(argv) != A_SYM) {
        return;
    }
    // The colour starts as opaque black, which stays for components the message leaves out.
    LayerSpec l{atom_getsym(argv), atom_getfloat(argv + 1), atom_getfloat(argv + 2),
                atom_getfloat(argv + 3), atom_getfloat(argv + 4), {0, 0, 0, 1}};
    double* c[4] = {&l.colour.red, &l.colour.green, &l.colour.blue, &l.colour.alpha};
    // Seven atoms ending in "1 0.5" set red to 1 and green to 0.5, leaving blue 0 and alpha 1.
    // Atoms after the ninth are ignored.
    for (long i = 5; i < argc && i < 9; ++i) {
        *c[i - 5] = atom_getfloat(argv + i);
    }
    // A known name is overwritten where it stands, which keeps its place in the paint order; a new
    // name goes last.
    auto found = std::find_if(x->layers->begin(), x->layers->end(),
                              [&](const LayerSpec& s) { return s.name == l.name; });
    if (found == x->layers->end()) {
        x->layers->push_back(l);
    } else {
        *found = l;
    }
}

void hostview_invalidate(HostViewObject* x, t_symbol* name) {
    jbox_invalidate_layer(&x->box.b_ob, nullptr, name);
}

// The name stays in force for later paints until another one is sent.
void hostview_invalidate_during(HostViewObject* x, t_symbol* name) { x->invalidateDuring = name; }

void hostview_redraw(HostViewObject* x) { jbox_redraw(&x->box); }

void* hostview_new(t_symbol*, long argc, t_atom* argv) {
    // The class sets CLASS_FLAG_NEWDICTIONARY so that the arguments carry a dictionary; without
    // one no object is made.
    t_dictionary* d = object_dictionaryarg(argc, argv);
    if (!d) {
        return nullptr;
    }
    auto* x = static_cast<HostViewObject*>(object_alloc(hostViewClass));
    if (!x) {
        return nullptr;
    }
    jbox_new(&x->box, 0x10041, d);
    x->box.b_firstin = &x->box.b_ob;
    x->out = outlet_new(x, nullptr);
    // Has to come before jbox_ready, since hostview_paint dereferences the pointer without a null
    // test.
    x->layers = new std::vector<LayerSpec>;
    // Arguments are applied before the dictionary, so where both hold an attribute the
    // dictionary's value is the one that stays.
    attr_args_process(x, static_cast<short>(argc), argv);
    attr_dictionary_process(x, d);
    jbox_ready(&x->box);
    return x;
}

// The vector is deleted last, so a routine called back while the box is torn down can still read
// it.
void hostview_free(HostViewObject* x) {
    jbox_free(&x->box);
    delete x->layers;
}

}  // namespace

KOVRA_EXT_MAIN {
    using kovra::addMethod;
    t_class* c = class_new("kovra.hostview", kovra::asMethod(hostview_new),
                           kovra::asMethod(hostview_free), sizeof(HostViewObject), nullptr,
                           A_GIMME, 0);
    c->c_flags |= CLASS_FLAG_NEWDICTIONARY;
    jbox_initclass(c, 0xc2000);
    addMethod(c, hostview_paint, "paint", A_CANT);
    addMethod(c, hostview_getdrawparams, "getdrawparams", A_CANT);
    addMethod(c, hostview_notify, "notify", A_CANT);
    addMethod(c, hostview_mousedown, "mousedown", A_CANT);
    addMethod(c, hostview_mousedrag, "mousedrag", A_CANT);
    addMethod(c, hostview_mouseup, "mouseup", A_CANT);
    addMethod(c, hostview_mousemove, "mousemove", A_CANT);
    addMethod(c, hostview_mouseenter, "mouseenter", A_CANT);
    addMethod(c, hostview_mouseleave, "mouseleave", A_CANT);
    addMethod(c, hostview_layer, "layer", A_GIMME);
    addMethod(c, hostview_invalidate, "invalidate", A_SYM);
    addMethod(c, hostview_invalidate_during, "invalidate_during", A_SYM);
    addMethod(c, hostview_redraw, "redraw");
    CLASS_ATTR_CHAR(c, "fill", 0, HostViewObject, fill);
    CLASS_ATTR_LONG(c, "border", 0, HostViewObject, border);
    class_addattr(c, attr_offset_array_new("bgcolor", _sym_float64, 4, 0, nullptr, nullptr, 0,
                                           calcoffset(HostViewObject, bgcolor)));
    CLASS_ATTR_ACCESSORS(c, "bgcolor", nullptr, jgraphics_attr_setrgba);
    class_register(CLASS_BOX, c);
    hostViewClass = c;
}
