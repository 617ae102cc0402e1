// kovra.hostsubscriber: uses named dictionaries as an external does.
//   subscribe NAME [CLASS]    object_subscribe in "dictionary"; posts whether a
//                             dictionary was registered already
//   unsubscribe NAME          object_unsubscribe
//   modify NAME KEY VALUES... appends to the registered dictionary, then
//                             notifies it "modified" (any thread)
//   leaveOnNotify NAME        unsubscribes from NAME inside its next notify
// Its notify routine sends "notify NAME MSG SENDERCLASS KEYS" out of its one
// outlet, KEYS being the sender's entry count when it is a dictionary.
#include "host.h"

namespace {

struct HostSubscriberObject {
    t_object ob;
    void* out;
    t_symbol* leave;
};

t_class* hostSubscriberClass;

void* hostsubscriber_new() {
    auto* x = static_cast<HostSubscriberObject*>(object_alloc(hostSubscriberClass));
    if (x) {
        x->out = outlet_new(x, nullptr);
    }
    return x;
}

void hostsubscriber_subscribe(HostSubscriberObject* x, t_symbol* name, t_symbol* className) {
    void* found = object_subscribe(gensym("dictionary"), name, className, x);
    object_post(&x->ob, "subscribed %s: %s", name->s_name, found ? "registered" : "not registered");
}

void hostsubscriber_unsubscribe(HostSubscriberObject* x, t_symbol* name) {
    object_unsubscribe(gensym("dictionary"), name, nullptr, x);
}

void hostsubscriber_modify(HostSubscriberObject* x, t_symbol*, long argc, t_atom* argv) {
    if (argc < 3) {
        return;
    }
    t_dictionary* d = dictobj_findregistered_retain(atom_getsym(argv));
    if (!d) {
        object_error(&x->ob, "no dictionary %s", atom_getsym(argv)->s_name);
        return;
    }
    dictionary_appendatoms(d, atom_getsym(argv + 1), argc - 2, argv + 2);
    object_notify(d, _sym_modified, nullptr);
    dictobj_release(d);
}

void hostsubscriber_leaveOnNotify(HostSubscriberObject* x, t_symbol* name) {
    x->leave = name;
}

t_max_err hostsubscriber_notify(HostSubscriberObject* x, t_symbol* name, t_symbol* msg,
                                void* sender, void*) {
    t_atom atoms[4];
    atom_setsym(&atoms[0], name);
    atom_setsym(&atoms[1], msg);
    atom_setsym(&atoms[2], object_classname(sender));
    atom_setlong(&atoms[3], object_classname_compare(sender, gensym("dictionary"))
                                ? dictionary_getentrycount(static_cast<t_dictionary*>(sender))
                                : -1);
    if (x->leave) {
        object_unsubscribe(gensym("dictionary"), x->leave, nullptr, x);
        x->leave = nullptr;
    }
    outlet_anything(x->out, gensym("notify"), 4, atoms);
    return MAX_ERR_NONE;
}

}  // namespace

KOVRA_EXT_MAIN {
    common_symbols_init();
    t_class* c = class_new("kovra.hostsubscriber", kovra::asMethod(hostsubscriber_new), nullptr,
                           sizeof(HostSubscriberObject), nullptr, A_NOTHING);
    kovra::addMethod(c, hostsubscriber_subscribe, "subscribe", A_SYM, A_DEFSYM);
    kovra::addMethod(c, hostsubscriber_unsubscribe, "unsubscribe", A_SYM);
    kovra::addMethod(c, hostsubscriber_modify, "modify", A_GIMME);
    kovra::addMethod(c, hostsubscriber_leaveOnNotify, "leaveOnNotify", A_SYM);
    kovra::addMethod(c, hostsubscriber_notify, "notify", A_CANT);
    class_register(CLASS_BOX, c);
    hostSubscriberClass = c;
}
