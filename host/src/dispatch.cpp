// Message dispatch: a message reaches the routine bound to its selector through
// that routine's exact C signature.
#include "core.h"

#include <cstring>
#include <utility>

namespace kovra::host::core {
namespace {

// Delivers a message to an object and calls the C routine that takes it. dispatchImpl refuses
// chains that run too deep, works out which inlet was hit and hands the message to a Dispatcher,
// which tries the bound routine, then near equivalents, attributes and a catch-all. Typed routines
// have their atoms converted to TypedArg values, which invokeTyped unpacks into a real argument
// list. Thread-local counters and the inlet stack tie nested messages together: EventScope decides
// when an overflow is forgotten, and proxy_getinlet reads the inlet of the message being handled.
struct TypedArg {
    short kind;  // A_LONG, A_FLOAT or A_SYM
    t_atom_long l;
    double f;
    t_symbol* s;
};

// Peels one declared argument at a time so that every pattern of up to
// KOVRA_MAX_TYPED_ARGS long/double/symbol arguments gets its own call site.
template <bool WithObject, typename... Done>
void* invokeTyped(method fn, void* x, const TypedArg* args, size_t n, Done... done) {
    // The compile-time test ends the template recursion; the run-time test ends the unpacking. For
    // a long and a float, n is 2: Done grows from nothing to (t_atom_long) to (t_atom_long,
    // double), and the call below then has exactly those parameters.
    if constexpr (sizeof...(Done) < KOVRA_MAX_TYPED_ARGS) {
        if (sizeof...(Done) < n) {
            const TypedArg& a = args[sizeof...(Done)];
            switch (a.kind) {
            case A_LONG:
                return invokeTyped<WithObject>(fn, x, args, n, done..., a.l);
            case A_FLOAT:
                return invokeTyped<WithObject>(fn, x, args, n, done..., a.f);
            default:
                return invokeTyped<WithObject>(fn, x, args, n, done..., a.s);
            }
        }
    }
    if constexpr (WithObject) {
        // The routine is called as one that returns nothing, so there is no result to pass on.
        routine<void (*)(void*, Done...)>(fn)(x, done...);
        return nullptr;
    } else {
        // Without an object, x is ignored and the routine's own pointer is the result.
        return routine<void* (*)(Done...)>(fn)(done...);
    }
}

// Yields one value per declared type, whatever argc is: missing atoms become 0, 0.0 or the empty
// symbol, and surplus atoms are ignored. Types long and float with the single atom 5 give 5 and
// 0.0.
std::vector<TypedArg> typedArgs(const std::vector<short>& types, long argc, const t_atom* argv) {
    std::vector<TypedArg> args;
    args.reserve(types.size());
    for (size_t i = 0; i < types.size(); ++i) {
        const t_atom* a = static_cast<long>(i) < argc ? &argv[i] : nullptr;
        TypedArg arg{A_LONG, 0, 0.0, nullptr};
        switch (types[i]) {
        case A_FLOAT:
        case A_DEFFLOAT:
            arg.kind = A_FLOAT;
            arg.f = a ? atom_getfloat(a) : 0.0;
            break;
        case A_SYM:
        case A_DEFSYM:
            arg.kind = A_SYM;
            arg.s = a ? atom_getsym(a) : gensym("");
            break;
        // Other type codes travel as a long; kind is already A_LONG.
        default:
            arg.l = a ? atom_getlong(a) : 0;
            break;
        }
        args.push_back(arg);
    }
    return args;
}

template <size_t... I>
void* invokeCant(method fn, void* x, void** argv, std::index_sequence<I...>) {
    using Fn = void* (*)(void*, decltype((void)I, static_cast<void*>(nullptr))...);
    return routine<Fn>(fn)(x, argv[I]...);
}

// Messages that lead into messages can loop through cords; the host stops such
// a chain as the real host does instead of running out of stack. A loop that
// fans out would otherwise overflow again from every frame it unwinds through,
// for ever: the whole event stops instead (EventScope).
constexpr int kMaxDepth = 256;
// Dispatches now running on this thread, one inside the other.
thread_local int depth = 0;
// Live EventScopes on this thread; the last one to go clears overflowed.
thread_local int eventCalls = 0;
// While set, dispatchImpl skips every message on this thread.
thread_local bool overflowed = false;

// Inlets of the messages on this thread's stack, innermost last.
thread_local std::vector<std::pair<const t_object*, long>> inletFrames;

// Push and pop follow the scope, so the stack stays balanced however the handler is left.
struct InletFrame {
    InletFrame(const t_object* x, long inlet) { inletFrames.emplace_back(x, inlet); }
    ~InletFrame() { inletFrames.pop_back(); }
};

bool isNumber(const t_atom& a) {
    return a.a_type == A_LONG || a.a_type == A_FLOAT;
}

t_symbol* sym(const char* text) {
    return gensym(text);
}

class Dispatcher {
public:
    Dispatcher(t_object* x, ClassImpl* c) : x_(x), c_(c) {}

    // Tries the candidates from most to least specific and stops at the first that takes the
    // message. False means that nothing did, and the caller decides whether to report it.
    bool send(t_symbol* selector, long argc, const t_atom* argv) {
        if (callBound(selector, selector, argc, argv)) {
            return true;
        }
        // Symbols are unique per text, so looking them up once and comparing pointers is enough.
        static t_symbol* const sInt = sym("int");
        static t_symbol* const sFloat = sym("float");
        static t_symbol* const sList = sym("list");
        // A number falls back to the other number type, then to list. An int 3 sent to an object
        // with only a float routine arrives there as 3.0, under the selector float.
        if (selector == sInt || selector == sFloat) {
            t_symbol* other = selector == sInt ? sFloat : sInt;
            if (callBound(other, other, argc, argv) || callBound(sList, sList, argc, argv)) {
                return true;
            }
        } else if (selector == sList && argc == 1 && isNumber(argv[0])) {
            // A list of one number acts as that number: 2.5 tries float first, then int.
            t_symbol* first = argv[0].a_type == A_LONG ? sInt : sFloat;
            t_symbol* second = first == sInt ? sFloat : sInt;
            if (callBound(first, first, argc, argv) || callBound(second, second, argc, argv)) {
                return true;
            }
        }
        Attribute* a = findAttribute(c_, selector);
        // An attribute closed to setting does not end the search; the message may still reach the
        // catch-all.
        if (a && !(a->flags & (ATTR_SET_OPAQUE | ATTR_SET_OPAQUE_USER))) {
            // An attribute name without values changes nothing, yet counts as handled.
            if (argc > 0) {
                setAttribute(x_, a, argc, const_cast<t_atom*>(argv));
            }
            return true;
        }
        if (answerGet(selector)) {
            return true;
        }
        // The catch-all gets the original selector, so it can tell which message came.
        static t_symbol* const sAnything = sym("anything");
        return callBound(sAnything, selector, argc, argv);
    }

private:
    // "get<attribute>" sends the attribute's value out of the dumpout outlet,
    // as "<attribute> values...". Taken only when the object has one.
    bool answerGet(t_symbol* selector) {
        const char* text = selector->s_name;
        // The bare word "get" names no attribute. For "getsize", text + 3 is "size".
        if (std::strncmp(text, "get", 3) != 0 || text[3] == '\0') {
            return false;
        }
        Attribute* a = findAttribute(c_, gensym(text + 3));
        if (!a || (a->flags & (ATTR_GET_OPAQUE | ATTR_GET_OPAQUE_USER))) {
            return false;
        }
        void* dumpout = dumpoutOutlet(x_);
        if (!dumpout) {
            return false;
        }
        long argc = 0;
        t_atom* argv = nullptr;
        if (getAttribute(x_, a, &argc, &argv) == MAX_ERR_NONE) {
            // The count is narrowed to a short for the outlet call, so a longer value is logged
            // instead of sent.
            if (argc > kMaxOutletAtoms) {
                internal::writeLog(x_, LogKind::Error,
                                   symbolText(a->name) + ": value of " + std::to_string(argc) +
                                       " atoms is too long to send");
            } else {
                outlet_anything(dumpout, a->name, static_cast<short>(argc), argv);
            }
        }
        // The value buffer belongs to this function and is released on every path, also after a
        // failed read, when it may still be null.
        sysmem_freeptr(argv);
        // Once attribute and outlet are found the message is taken, even if no value went out, so
        // the catch-all does not see it.
        return true;
    }

    // Calls the routine bound under `name`, handing it `selector`. A_CANT
    // routines are out of the patch's reach.
    bool callBound(t_symbol* name, t_symbol* selector, long argc, const t_atom* argv) {
        const MethodEntry* m = findMethod(c_, name);
        if (!m) {
            return false;
        }
        // A routine with no declared types is called with the object alone.
        const short first = m->types.empty() ? static_cast<short>(A_NOTHING) : m->types[0];
        if (first == A_CANT) {
            return false;
        }
        if (first == A_GIMME) {
            // The routine may change the atoms; the sender's stay as they are.
            std::vector<t_atom> atoms(argv, argv + argc);
            routine<void (*)(void*, t_symbol*, long, t_atom*)>(m->fn)(
                x_, selector, argc, atoms.empty() ? nullptr : atoms.data());
            return true;
        }
        // Atoms are fitted to the declared types, so a mismatch in number or kind does not make
        // the call fail.
        callTyped(m->fn, x_, m->types, argc, argv);
        return true;
    }

    t_object* x_;
    ClassImpl* c_;
};

// Skipped means the message was not tried, NotUnderstood that the inlet or the selector found no
// taker, and Handled that something took it.
DispatchResult dispatchImpl(t_object* x, uint64_t serial, long inlet, t_symbol* selector,
                            long argc, const t_atom* argv, bool report) {
    if (overflowed) {
        return DispatchResult::Skipped;
    }
    // Opened before the depth test, so a flag set there lasts at least until this scope closes.
    EventScope event;
    // With 256 dispatches already running, the next one is refused and the whole event is marked.
    if (depth >= kMaxDepth) {
        overflowed = true;
        internal::writeLog(x, LogKind::Error, "stack overflow");
        return DispatchResult::Skipped;
    }
    CallGuard guard(x, serial);
    if (!guard) {
        return DispatchResult::Skipped;
    }
    // Raised only after the early returns above, so each increment is matched by one decrement in
    // DepthGuard.
    ++depth;
    struct DepthGuard {
        ~DepthGuard() { --depth; }
    } depthGuard;
    InletKind kind = InletKind::Proxy;
    long number = 0;
    {
        // The lock covers only the inlet lookup and the stores; this block ends before any routine
        // is called.
        std::lock_guard lock(hostLock());
        kovra_object_info* info = guard.info();
        // Inlet 0 has no entry to look up and keeps the Proxy defaults, so its message goes
        // through unchanged.
        if (inlet > 0) {
            auto found = info->inlets.find(inlet);
            if (found == info->inlets.end()) {
                return DispatchResult::NotUnderstood;
            }
            kind = found->second->kind;
            number = found->second->number;
        }
        long* last = nullptr;
        for (auto& [n, in] : info->inlets) {
            // Neighbouring proxies often share one location; last avoids storing to it twice in a
            // row.
            if (in->kind == InletKind::Proxy && in->stuffloc && in->stuffloc != last) {
                __atomic_store_n(in->stuffloc, inlet, __ATOMIC_RELAXED);
                last = in->stuffloc;
            }
        }
    }
    // Must be in place before the routine runs, since proxy_getinlet looks here.
    InletFrame frame(x, inlet);
    Dispatcher dispatcher(x, guard.info()->cls);
    bool handled = false;
    if (inlet > 0 && kind != InletKind::Proxy) {
        static t_symbol* const sInt = sym("int");
        static t_symbol* const sFloat = sym("float");
        static t_symbol* const sList = sym("list");
        // Int and float inlets take only a leading number: further list items are dropped, and any
        // other message is not understood.
        bool number1 = (selector == sInt || selector == sFloat || selector == sList) && argc >= 1 &&
                       isNumber(argv[0]);
        if (number1) {
            t_atom value;
            std::string name;
            // The inlet's number becomes part of the selector: an int 3 at a float inlet numbered
            // 2 is sent as "ft2" with 3.0.
            if (kind == InletKind::Int) {
                atom_setlong(&value, atom_getlong(&argv[0]));
                name = "in" + std::to_string(number);
            } else {
                atom_setfloat(&value, atom_getfloat(&argv[0]));
                name = "ft" + std::to_string(number);
            }
            handled = dispatcher.send(gensym(name.c_str()), 1, &value);
        }
    } else {
        handled = dispatcher.send(selector, argc, argv);
    }
    if (!handled) {
        if (report) {
            internal::writeLog(x, LogKind::Error,
                               "doesn't understand \"" + symbolText(selector) + "\"");
        }
        return DispatchResult::NotUnderstood;
    }
    return DispatchResult::Handled;
}

}  // namespace

// Passes x first, then one argument per declared type; the result is null.
void* callTyped(method fn, void* x, const std::vector<short>& types, long argc,
                const t_atom* argv) {
    std::vector<TypedArg> args = typedArgs(types, argc, argv);
    return invokeTyped<true>(fn, x, args.data(), args.size());
}

// Used where no object exists yet: the routine gets only the typed arguments, and its return value
// is handed back.
void* callNewTyped(method fn, const std::vector<short>& types, long argc, const t_atom* argv) {
    std::vector<TypedArg> args = typedArgs(types, argc, argv);
    return invokeTyped<false>(fn, nullptr, args.data(), args.size());
}

// Passes the pointers on unconverted. Counts outside 0 to 7 use the eight-pointer call, so argv
// must then hold eight entries.
void* callCant(method fn, void* x, long argc, void** argv) {
    switch (argc) {
    case 0:
        return invokeCant(fn, x, argv, std::make_index_sequence<0>());
    case 1:
        return invokeCant(fn, x, argv, std::make_index_sequence<1>());
    case 2:
        return invokeCant(fn, x, argv, std::make_index_sequence<2>());
    case 3:
        return invokeCant(fn, x, argv, std::make_index_sequence<3>());
    case 4:
        return invokeCant(fn, x, argv, std::make_index_sequence<4>());
    case 5:
        return invokeCant(fn, x, argv, std::make_index_sequence<5>());
    case 6:
        return invokeCant(fn, x, argv, std::make_index_sequence<6>());
    case 7:
        return invokeCant(fn, x, argv, std::make_index_sequence<7>());
    default:
        return invokeCant(fn, x, argv, std::make_index_sequence<8>());
    }
}

// Scopes nest. A caller that holds one around several dispatches makes an overflow in one of them
// stop the rest too.
EventScope::EventScope() { ++eventCalls; }

EventScope::~EventScope() {
    if (--eventCalls == 0) {
        overflowed = false;
    }
}

bool eventOverflowed() { return overflowed; }

DispatchResult dispatch(t_object* x, uint64_t serial, long inlet, t_symbol* selector, long argc,
                        const t_atom* argv) {
    return dispatchImpl(x, serial, inlet, selector, argc, argv, false);
}

// Same path as dispatch, but an unhandled message is logged here, so no result is returned.
void deliver(t_object* x, uint64_t serial, long inlet, t_symbol* selector, long argc,
             const t_atom* argv) {
    dispatchImpl(x, serial, inlet, selector, argc, argv, true);
}

}  // namespace kovra::host::core

// The search starts at the innermost message, because an object can be re-entered: entered through
// inlet 2 and again through inlet 1, it reads 1. An object with no message on this thread's stack
// reads 0.
long proxy_getinlet(t_object* master) {
    for (auto it = kovra::host::core::inletFrames.rbegin();
         it != kovra::host::core::inletFrames.rend(); ++it) {
        if (it->first == master) {
            return it->second;
        }
    }
    return 0;
}
