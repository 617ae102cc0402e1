// kovra.hostbox: a box with the font and colour attributes that a drawing box
// reads of itself; its colours use the host's colour setter.
#include "host.h"

#include <string_view>

namespace {

// Registers a box class whose attributes are stored straight in the fields of this struct, found
// by offset. Main stores the class pointer that the new routine allocates from, so it has to run
// before the first box is made.
struct HostBoxObject {
    t_object ob;
    t_symbol* fontname;
    double fontsize;
    t_atom_long fontface;
    double color[4];
    double bgcolor[4];
};

t_class* hostBoxClass;

void* hostbox_new(t_symbol*, long argc, t_atom* argv) {
    auto* x = static_cast<HostBoxObject*>(object_alloc(hostBoxClass));
    if (x) {
        // Defaults go in before attr_args_process, so attributes typed in the box replace them.
        x->fontname = gensym("DejaVu Serif");
        x->fontsize = 12;
        x->color[3] = 1;
        attr_args_process(x, short(argc), argv);
    }
    return x;
}

}  // namespace

KOVRA_EXT_MAIN {
    common_symbols_init();
    t_class* c = class_new("kovra.hostbox", kovra::asMethod(hostbox_new), nullptr,
                           sizeof(HostBoxObject), nullptr, A_GIMME, 0);
    CLASS_ATTR_SYM(c, "fontname", 0, HostBoxObject, fontname);
    CLASS_ATTR_DOUBLE(c, "fontsize", 0, HostBoxObject, fontsize);
    CLASS_ATTR_LONG(c, "fontface", 0, HostBoxObject, fontface);
    for (const char* name : {"color", "bgcolor"}) {
        // Compares the text, not the pointers, to pick the matching field.
        long offset = std::string_view(name) == "color" ? calcoffset(HostBoxObject, color)
                                                        : calcoffset(HostBoxObject, bgcolor);
        class_addattr(c, attr_offset_array_new(name, _sym_float64, 4, 0, nullptr, nullptr, 0,
                                               offset));
        // The attribute must already be added to the class, since the accessors are attached to it
        // by name.
        CLASS_ATTR_ACCESSORS(c, name, nullptr, jgraphics_attr_setrgba);
    }
    class_register(CLASS_BOX, c);
    hostBoxClass = c;
}
