// kovra.hosttyped: a class with typed creation arguments, a float routine and
// no int, list or anything routine.
#include "host.h"

namespace {

// Builds a box class whose constructor receives a long, a float and a symbol as separate C
// arguments, posts them to the console and makes a float outlet; its float routine passes its
// input straight to that outlet.
struct HostTypedObject {
    t_object ob;
    void* outlet;
    t_atom_long count;
};

t_class* hostTypedClass;

// The parameter types and order must follow the A_LONG, A_DEFFLOAT, A_DEFSYM list given to
// class_new.
void* hosttyped_new(t_atom_long a, double b, t_symbol* c) {
    auto* x = static_cast<HostTypedObject*>(object_alloc(hostTypedClass));
    if (x) {
        x->outlet = floatout(x);
        object_post(&x->ob, "new %lld %g \"%s\"", static_cast<long long>(a), b, c->s_name);
    }
    return x;
}

void hosttyped_float(HostTypedObject* x, double f) {
    outlet_float(x->outlet, f);
}

}  // namespace

KOVRA_EXT_MAIN {
    t_class* c = class_new("kovra.hosttyped", kovra::asMethod(hosttyped_new), nullptr,
                           sizeof(HostTypedObject), nullptr, A_LONG, A_DEFFLOAT, A_DEFSYM, 0);
    class_addmethod(c, kovra::asMethod(hosttyped_float), "float", A_FLOAT, 0);
    CLASS_ATTR_LONG(c, "count", 0, HostTypedObject, count);
    class_register(CLASS_BOX, c);
    hostTypedClass = c;
}
