// kovra.hosttest: one routine per argument pattern; each echoes what it got
// out of the left outlet as "m <routine> <values...>", and sends the inlet it
// was reached through (proxy_getinlet, then the proxies' inlet field) out of
// the middle outlet first.
#include "host.h"

#include <algorithm>
#include <cstdio>
#include <thread>
#include <vector>

namespace {

// Turns each call the host makes into output that can be checked. Most routines pack their
// arguments into atoms and hand them to echo, which sends the inlet numbers and then the values;
// creation, deferral and freeing post to the Max window instead. The class is set up in main,
// where each routine is bound to a name and an argument pattern that must match its C++ signature.
// The new routine builds inlets and outlets before it processes attributes, because the custom
// setter already echoes through them.
struct HostTestObject {
    t_object ob;
    void* echoOutlet;
    void* inletOutlet;
    void* rightOutlet;
    long inletNumber;
    void* proxies[2];
    void* numberInlets[2];
    t_atom_long count;
    double ratio;
    float gain;
    char flag;
    t_symbol* label;
    t_atom any;
    t_atom_long custom;
    t_atom_long values[4];
    long valueCount;
};

// Set at the end of main and read by the new routine, so no object can be made before main has
// run.
t_class* hostTestClass;

t_symbol* sym(const char* s) {
    return gensym(s);
}

t_atom longAtom(t_atom_long v) {
    t_atom a;
    atom_setlong(&a, v);
    return a;
}

t_atom floatAtom(double v) {
    t_atom a;
    atom_setfloat(&a, v);
    return a;
}

t_atom symAtom(t_symbol* s) {
    t_atom a;
    atom_setsym(&a, s);
    return a;
}

// Takes the atoms by value, so putting the routine name in front doesn't touch the caller's list.
// A call of hosttest_ll with 3 and 4 leaves the left outlet as "m ll 3 4".
void echo(HostTestObject* x, const char* routine, std::vector<t_atom> atoms) {
    t_atom inlets[2] = {longAtom(proxy_getinlet(&x->ob)),
                        longAtom(__atomic_load_n(&x->inletNumber, __ATOMIC_RELAXED))};
    outlet_list(x->inletOutlet, nullptr, 2, inlets);
    atoms.insert(atoms.begin(), symAtom(sym(routine)));
    outlet_anything(x->echoOutlet, sym("m"), static_cast<short>(atoms.size()), atoms.data());
}

void hosttest_bang(HostTestObject* x) {
    echo(x, "bang", {});
}

void hosttest_int(HostTestObject* x, t_atom_long n) {
    echo(x, "int", {longAtom(n)});
}

void hosttest_float(HostTestObject* x, double f) {
    echo(x, "float", {floatAtom(f)});
}

void hosttest_list(HostTestObject* x, t_symbol* s, long argc, t_atom* argv) {
    std::vector<t_atom> atoms{symAtom(s)};
    atoms.insert(atoms.end(), argv, argv + argc);
    echo(x, "list", atoms);
}

// The selector is echoed as the first value, so "foo 1" comes out as "m anything foo 1".
void hosttest_anything(HostTestObject* x, t_symbol* s, long argc, t_atom* argv) {
    std::vector<t_atom> atoms{symAtom(s)};
    atoms.insert(atoms.end(), argv, argv + argc);
    echo(x, "anything", atoms);
}

void hosttest_gimme(HostTestObject* x, t_symbol* s, long argc, t_atom* argv) {
    // The copy must be made before the loop below overwrites argv, or the echo would show
    // "changed" instead of what arrived.
    std::vector<t_atom> atoms{symAtom(s)};
    atoms.insert(atoms.end(), argv, argv + argc);
    // The atoms are the routine's to change; the sender's copy must not see it.
    for (long i = 0; i < argc; ++i) {
        atom_setsym(&argv[i], sym("changed"));
    }
    echo(x, "gimme", atoms);
}

void hosttest_l(HostTestObject* x, t_atom_long a) {
    echo(x, "l", {longAtom(a)});
}

void hosttest_ll(HostTestObject* x, t_atom_long a, t_atom_long b) {
    echo(x, "ll", {longAtom(a), longAtom(b)});
}

// The pointer is cast when registered, so the compiler can't check it: the parameter order has to
// follow A_LONG, A_FLOAT, A_SYM in main by hand.
void hosttest_lfs(HostTestObject* x, t_atom_long a, double b, t_symbol* c) {
    echo(x, "lfs", {longAtom(a), floatAtom(b), symAtom(c)});
}

void hosttest_sfl(HostTestObject* x, t_symbol* a, double b, t_atom_long c) {
    echo(x, "sfl", {symAtom(a), floatAtom(b), longAtom(c)});
}

// Registered with the A_DEF types, so arguments left out arrive as 0, 0.0 and the empty symbol
// rather than causing an error.
void hosttest_defs(HostTestObject* x, t_atom_long a, double b, t_symbol* c) {
    echo(x, "defs", {longAtom(a), floatAtom(b), symAtom(c)});
}

void hosttest_six(HostTestObject* x, double a, t_symbol* b, t_atom_long c, double d, t_symbol* e,
                  t_atom_long f) {
    echo(x, "six", {floatAtom(a), symAtom(b), longAtom(c), floatAtom(d), symAtom(e), longAtom(f)});
}

void hosttest_ffffff(HostTestObject* x, double a, double b, double c, double d, double e,
                     double f) {
    echo(x, "ffffff",
         {floatAtom(a), floatAtom(b), floatAtom(c), floatAtom(d), floatAtom(e), floatAtom(f)});
}

// Reached by an int in the inlet that intin made with number 3; the message name is built from
// that number.
void hosttest_in3(HostTestObject* x, t_atom_long n) {
    echo(x, "in3", {longAtom(n)});
}

// The float counterpart of in3, for the inlet that floatin made with number 4.
void hosttest_ft4(HostTestObject* x, double f) {
    echo(x, "ft4", {floatAtom(f)});
}

// Sends its arguments on: "relay OUTLET SELECTOR ATOMS..." (a number as
// selector sends a list).
void hosttest_relay(HostTestObject* x, t_symbol*, long argc, t_atom* argv) {
    // An outlet number and a selector or first value are the least that can be sent on.
    if (argc < 2) {
        return;
    }
    void* outlets[3] = {x->echoOutlet, x->inletOutlet, x->rightOutlet};
    // Outlets count from the left, and numbers out of range go to the nearest one: 7 becomes 2,
    // the right outlet, and -1 becomes 0.
    void* out = outlets[std::clamp<t_atom_long>(atom_getlong(&argv[0]), 0, 2)];
    if (atom_gettype(&argv[1]) == A_SYM) {
        // The outlet number and the selector are both dropped, so "relay 0 bang" sends bang with
        // no atoms.
        outlet_anything(out, atom_getsym(&argv[1]), static_cast<short>(argc - 2), argv + 2);
    } else {
        // Here the number is itself the first list element, so only the outlet number is dropped:
        // "relay 2 5 6" sends the list 5 6.
        outlet_list(out, nullptr, static_cast<short>(argc - 1), argv + 1);
    }
}

// Calls "deferred" with the same atoms later on the main thread: "deferlow"
// always queues (defer_low), "deferthread" defers from a thread of its own.
void hosttest_deferred(HostTestObject* x, t_symbol*, short argc, t_atom* argv) {
    // A zero size and a null pointer ask atom_gettext to allocate the text, which is why it is
    // freed below.
    long size = 0;
    char* text = nullptr;
    atom_gettext(argc, argv, &size, &text, OBEX_UTIL_ATOM_GETTEXT_SYM_NO_QUOTE);
    object_post(&x->ob, "deferred %s", text ? text : "");
    sysmem_freeptr(text);
}

void hosttest_deferlow(HostTestObject* x, t_symbol* s, long argc, t_atom* argv) {
    // defer_low copies the atoms into its queue, so argv need not outlive this call.
    defer_low(x, kovra::asMethod(hosttest_deferred), s, static_cast<short>(argc), argv);
}

void hosttest_deferthread(HostTestObject* x, t_symbol* s, long argc, t_atom* argv) {
    std::vector<t_atom> atoms(argv, argv + argc);
    // The lambda captures by reference, which is sound only because join waits for the thread
    // before atoms and the parameters go out of scope.
    std::thread([&] {
        defer(x, kovra::asMethod(hosttest_deferred), s, static_cast<short>(atoms.size()),
              atoms.data());
    }).join();
}

// Registered as A_CANT, so a patch message can't reach it; only C code can call it by name. The
// two pointers are treated as plain integers and the sum comes back as a pointer: 3 and 4 return
// 7.
void* hosttest_secret(HostTestObject* x, void* a, void* b) {
    echo(x, "secret", {longAtom(reinterpret_cast<intptr_t>(a)), longAtom(reinterpret_cast<intptr_t>(b))});
    return reinterpret_cast<void*>(reinterpret_cast<intptr_t>(a) + reinterpret_cast<intptr_t>(b));
}

t_max_err hosttest_notify(HostTestObject* x, t_symbol* name, t_symbol* msg, void*, void*) {
    echo(x, "notify", {symAtom(name), symAtom(msg)});
    return MAX_ERR_NONE;
}

void hosttest_assist(HostTestObject*, void*, long m, long a, char* s) {
    // The size limit keeps the text inside the host's buffer. For the third inlet, with a equal to
    // 2, the result is "inlet 2".
    std::snprintf(s, KOVRA_ASSIST_MAX, "%s %ld", m == ASSIST_INLET ? "inlet" : "outlet", a);
}

t_max_err hosttest_setCustom(HostTestObject* x, void*, long argc, t_atom* argv) {
    if (argc > 0) {
        // The echo shows the stored value, not the requested one: 250 is kept and echoed as 100.
        // An empty value list changes nothing and echoes nothing.
        x->custom = std::clamp<t_atom_long>(atom_getlong(argv), 0, 100);
        echo(x, "setcustom", {longAtom(x->custom)});
    }
    return MAX_ERR_NONE;
}

t_max_err hosttest_getCustom(HostTestObject* x, void*, long* argc, t_atom** argv) {
    char alloc;
    // Uses the caller's array if one was passed in and allocates one otherwise. A non-zero result
    // is an error, and nothing may be written then.
    if (atom_alloc_array(2, argc, argv, &alloc)) {
        return MAX_ERR_OUT_OF_MEM;
    }
    atom_setlong(*argv, x->custom);
    // A second atom follows the number, so a result from this getter can be told from a plain read
    // of the field.
    atom_setsym(*argv + 1, sym("custom"));
    *argc = 2;
    return MAX_ERR_NONE;
}

void* hosttest_new(t_symbol*, long argc, t_atom* argv) {
    auto* x = static_cast<HostTestObject*>(object_alloc(hostTestClass));
    if (!x) {
        return nullptr;
    }
    // Inlets are created from right to left, so the numbers run down from 4 to 1 and the object's
    // own left inlet is 0.
    x->numberInlets[1] = floatin(x, 4);
    x->numberInlets[0] = intin(x, 3);
    // Both proxies share one field, which holds the number of the inlet that was used last.
    x->proxies[1] = proxy_new(x, 2, &x->inletNumber);
    x->proxies[0] = proxy_new(x, 1, &x->inletNumber);
    // Outlets also go from right to left. All three must exist before attr_args_process below,
    // since a typed "@custom 5" calls a setter that echoes.
    x->rightOutlet = outlet_new(x, nullptr);
    x->inletOutlet = listout(x);
    x->echoOutlet = outlet_new(x, nullptr);
    // Counts the arguments before the first attribute name: "1 2 @count 5" has four arguments, two
    // of them before attributes.
    long plain = attr_args_offset(static_cast<short>(argc), argv);
    object_post(&x->ob, "new %ld arguments, %ld before attributes", argc, plain);
    attr_args_process(x, static_cast<short>(argc), argv);
    return x;
}

void hosttest_free(HostTestObject* x) {
    // The count attribute serves as a label here, so the post tells which object was freed. The
    // cast makes the argument fit %lld.
    object_post(&x->ob, "free %lld", static_cast<long long>(x->count));
}

}  // namespace

// Attribute properties are attached by name, so each attribute has to be declared before its
// style, label or accessors. The hidden attribute shares its field with count, so a change to
// count shows through both, while users can't set it under the hidden name. The values attribute
// keeps its current length in valueCount, with room for four.
KOVRA_EXT_MAIN {
    common_symbols_init();
    t_class* c = class_new("kovra.hosttest", kovra::asMethod(hosttest_new),
                           kovra::asMethod(hosttest_free), sizeof(HostTestObject), nullptr, A_GIMME,
                           0);
    using kovra::asMethod;
    class_addmethod(c, asMethod(hosttest_bang), "bang", 0);
    class_addmethod(c, asMethod(hosttest_int), "int", A_LONG, 0);
    class_addmethod(c, asMethod(hosttest_float), "float", A_FLOAT, 0);
    class_addmethod(c, asMethod(hosttest_list), "list", A_GIMME, 0);
    class_addmethod(c, asMethod(hosttest_anything), "anything", A_GIMME, 0);
    class_addmethod(c, asMethod(hosttest_gimme), "gimme", A_GIMME, 0);
    class_addmethod(c, asMethod(hosttest_l), "l", A_LONG, 0);
    class_addmethod(c, asMethod(hosttest_ll), "ll", A_LONG, A_LONG, 0);
    class_addmethod(c, asMethod(hosttest_lfs), "lfs", A_LONG, A_FLOAT, A_SYM, 0);
    class_addmethod(c, asMethod(hosttest_sfl), "sfl", A_SYM, A_FLOAT, A_LONG, 0);
    class_addmethod(c, asMethod(hosttest_defs), "defs", A_DEFLONG, A_DEFFLOAT, A_DEFSYM, 0);
    class_addmethod(c, asMethod(hosttest_six), "six", A_FLOAT, A_SYM, A_LONG, A_FLOAT, A_SYM,
                    A_LONG, 0);
    class_addmethod(c, asMethod(hosttest_ffffff), "ffffff", A_FLOAT, A_FLOAT, A_FLOAT, A_FLOAT,
                    A_FLOAT, A_FLOAT, 0);
    class_addmethod(c, asMethod(hosttest_in3), "in3", A_LONG, 0);
    class_addmethod(c, asMethod(hosttest_ft4), "ft4", A_FLOAT, 0);
    class_addmethod(c, asMethod(hosttest_relay), "relay", A_GIMME, 0);
    class_addmethod(c, asMethod(hosttest_secret), "secret", A_CANT, 0);
    class_addmethod(c, asMethod(hosttest_deferlow), "deferlow", A_GIMME, 0);
    class_addmethod(c, asMethod(hosttest_deferthread), "deferthread", A_GIMME, 0);
    class_addmethod(c, asMethod(hosttest_notify), "notify", A_CANT, 0);
    class_addmethod(c, asMethod(hosttest_assist), "assist", A_CANT, 0);
    class_addmethod(c, asMethod(stdinletinfo), "inletinfo", A_CANT, 0);

    CLASS_ATTR_LONG(c, "count", 0, HostTestObject, count);
    CLASS_ATTR_DOUBLE(c, "ratio", 0, HostTestObject, ratio);
    CLASS_ATTR_FLOAT(c, "gain", 0, HostTestObject, gain);
    CLASS_ATTR_CHAR(c, "flag", 0, HostTestObject, flag);
    CLASS_ATTR_STYLE_LABEL(c, "flag", 0, "onoff", "A Flag");
    CLASS_ATTR_SYM(c, "label", 0, HostTestObject, label);
    CLASS_ATTR_DEFAULT_SAVE(c, "label", 0, "none");
    CLASS_ATTR_ATOM(c, "any", 0, HostTestObject, any);
    CLASS_ATTR_ENUMVALS(c, "any", 0, "one two \"three four\"");
    CLASS_ATTR_ORDER(c, "any", 0, "3");
    // A later declaration of a property replaces the earlier one.
    CLASS_ATTR_STYLE(c, "ratio", 0, "enumindex");
    CLASS_ATTR_ENUM(c, "ratio", 0, "low high ");
    CLASS_ATTR_LABEL(c, "ratio", 0, "First Label");
    CLASS_ATTR_LABEL(c, "ratio", 0, "Ratio Of Things");
    CLASS_ATTR_SAVE(c, "ratio", 0);
    CLASS_ATTR_ORDER(c, "ratio", 0, "1");
    CLASS_ATTR_ENUMINDEX(c, "gain", 0, "quiet loud");
    CLASS_ATTR_STYLE(c, "label", 0, "text");
    CLASS_ATTR_LONG(c, "custom", 0, HostTestObject, custom);
    CLASS_ATTR_ACCESSORS(c, "custom", hosttest_getCustom, hosttest_setCustom);
    class_addattr(c, attr_offset_array_new("values", _sym_long, 4, 0, nullptr, nullptr,
                                           calcoffset(HostTestObject, valueCount),
                                           calcoffset(HostTestObject, values)));
    class_addattr(c, attr_offset_new("hidden", _sym_long, ATTR_SET_OPAQUE_USER, nullptr, nullptr,
                                     calcoffset(HostTestObject, count)));
    class_register(CLASS_BOX, c);
    hostTestClass = c;
}
