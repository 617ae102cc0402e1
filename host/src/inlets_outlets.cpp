/*
 * Creates and removes the inlets and outlets of host objects and sends messages out along their
 * cords. The calls for bang, int, float, list and other messages build a selector with atoms and
 * end in send, which copies the cords and taps under hostLock and then delivers without holding
 * it. Creation looks its object up with liveInfo under the same lock and gives null for one that
 * is not live. When an object goes, detachObject has to run before deleteOutletsAndInlets, since
 * it walks the outlets to remove the pointers that others keep to them.
 */
#include "core.h"

#include <algorithm>

namespace kovra::host::core {
namespace {

t_symbol* sym(const char* text) {
    return gensym(text);
}

// Number 0 is refused because the first inlet exists without a record. A number already taken
// gives null and leaves the existing inlet in place.
void* newInlet(void* x, InletKind kind, long number, long* stuffloc) {
    if (number <= 0) {
        return nullptr;
    }
    std::lock_guard lock(hostLock());
    kovra_object_info* info = liveInfo(x);
    if (!info || info->inlets.count(number)) {
        return nullptr;
    }
    auto* in = new Inlet{static_cast<t_object*>(x), kind, number, stuffloc};
    info->inlets[number] = in;
    return in;
}

// Sends synchronously, depth first: every cord in the order it was made, then
// the taps. The lists are copied so that cords may change while messages run.
// After a stack overflow nothing more is sent in the same event.
void* send(void* outlet, t_symbol* selector, long argc, const t_atom* argv) {
    auto* o = static_cast<Outlet*>(outlet);
    if (!o || !selector || argc < 0 || (argc > 0 && !argv) || eventOverflowed()) {
        return nullptr;
    }
    EventScope event;
    std::vector<Cord> cords;
    // Shared pointers keep each tap callable alive even if a message deletes the outlet during the
    // loops.
    std::vector<std::shared_ptr<OutletTap>> taps;
    {
        std::lock_guard lock(hostLock());
        cords = o->cords;
        taps = o->taps;
    }
    for (const Cord& c : cords) {
        // An earlier message may have freed this target, so the serial noted at connection time
        // goes along: a pointer alone cannot tell the old object from a new one at the same
        // address.
        deliver(c.target, c.serial, c.inlet, selector, argc, argv);
    }
    for (const auto& tap : taps) {
        (*tap)(selector, argc, argv);
    }
    return nullptr;
}

}  // namespace

// Cuts the cords in both directions: first those arriving at x, found through cordSources without
// searching all objects, then those leaving its outlets. It takes no lock itself, although send
// and connect use these lists under hostLock.
void detachObject(t_object* x, kovra_object_info* info) {
    for (Outlet* o : info->cordSources) {
        std::erase_if(o->cords, [x](const Cord& c) { return c.target == x; });
    }
    info->cordSources.clear();
    for (Outlet* o : info->outlets) {
        for (const Cord& c : o->cords) {
            if (kovra_object_info* target = liveInfo(c.target)) {
                // Removes every entry for this outlet at once, which fits because all its cords
                // are cleared afterwards.
                std::erase(target->cordSources, o);
            }
        }
        o->cords.clear();
    }
}

void deleteOutletsAndInlets(kovra_object_info* info) {
    for (Outlet* o : info->outlets) {
        delete o;
    }
    info->outlets.clear();
    for (auto& [n, in] : info->inlets) {
        delete in;
    }
    info->inlets.clear();
}

}  // namespace kovra::host::core

using namespace kovra::host;
using namespace kovra::host::core;

void* proxy_new(void* x, long id, long* stuffloc) {
    return newInlet(x, InletKind::Proxy, id, stuffloc);
}

void* intin(void* x, short n) {
    return newInlet(x, InletKind::Int, n, nullptr);
}

void* floatin(void* x, short n) {
    return newInlet(x, InletKind::Float, n, nullptr);
}

void inlet_delete(void* inlet) {
    auto* in = static_cast<Inlet*>(inlet);
    if (!in) {
        return;
    }
    std::lock_guard lock(hostLock());
    kovra_object_info* info = liveInfo(in->owner);
    if (!info) {
        return;
    }
    auto found = info->inlets.find(in->number);
    // The number may have been reused, so the inlet is deleted only if the table still holds this
    // very pointer.
    if (found != info->inlets.end() && found->second == in) {
        info->inlets.erase(found);
        delete in;
    }
}

// Externals create outlets right to left: the newest outlet is the leftmost.
void* outlet_new(void* x, const char* type) {
    std::lock_guard lock(hostLock());
    kovra_object_info* info = liveInfo(x);
    if (!info) {
        return nullptr;
    }
    auto* o = new Outlet;
    o->owner = static_cast<t_object*>(x);
    o->type = type ? gensym(type) : nullptr;
    // Inserting in front shifts the earlier outlets: A, B, C created in this order get the indexes
    // 2, 1, 0.
    info->outlets.insert(info->outlets.begin(), o);
    return o;
}

void* bangout(void* x) {
    return outlet_new(x, "bang");
}

void* intout(void* x) {
    return outlet_new(x, "int");
}

void* floatout(void* x) {
    return outlet_new(x, "float");
}

void* listout(void* x) {
    return outlet_new(x, "list");
}

void* outlet_bang(void* o) {
    static t_symbol* const s = sym("bang");
    return send(o, s, 0, nullptr);
}

void* outlet_int(void* o, t_atom_long n) {
    static t_symbol* const s = sym("int");
    t_atom a;
    atom_setlong(&a, n);
    return send(o, s, 1, &a);
}

void* outlet_float(void* o, double f) {
    static t_symbol* const s = sym("float");
    t_atom a;
    atom_setfloat(&a, f);
    return send(o, s, 1, &a);
}

// The symbol argument is ignored; the selector is "list" in any case.
void* outlet_list(void* o, t_symbol*, short ac, t_atom* av) {
    static t_symbol* const s = sym("list");
    if (ac < 0) {
        internal::writeLog(o ? static_cast<Outlet*>(o)->owner : nullptr, LogKind::Error,
                           "outlet_list: bad atom count " + std::to_string(ac));
        return nullptr;
    }
    return send(o, s, ac, av);
}

void* outlet_anything(void* o, t_symbol* s, short ac, t_atom* av) {
    if (ac < 0) {
        internal::writeLog(o ? static_cast<Outlet*>(o)->owner : nullptr, LogKind::Error,
                           "outlet_anything: bad atom count " + std::to_string(ac));
        return nullptr;
    }
    return send(o, s, ac, av);
}

// Chooses the message from the atoms: none is a bang, a single number an int or float, a leading
// symbol becomes the selector, and anything else is a list.
void* outlet_atoms(void* o, short ac, t_atom* av) {
    if (ac < 0 || (ac > 0 && !av)) {
        return nullptr;
    }
    if (ac == 0) {
        return outlet_bang(o);
    }
    if (ac == 1 && av[0].a_type == A_LONG) {
        return outlet_int(o, av[0].a_w.w_long);
    }
    if (ac == 1 && av[0].a_type == A_FLOAT) {
        return outlet_float(o, av[0].a_w.w_float);
    }
    if (av[0].a_type == A_SYM) {
        // The atoms "set 5" go out as selector set with the one argument 5; a lone symbol goes out
        // with no arguments and a null pointer.
        return outlet_anything(o, atom_getsym(&av[0]), static_cast<short>(ac - 1),
                               ac > 1 ? av + 1 : nullptr);
    }
    return outlet_list(o, nullptr, ac, av);
}
