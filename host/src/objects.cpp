/*
 * Creates and frees host objects and keeps the table of those that are alive. object_alloc enters
 * a zeroed record there under a fresh serial, and lookups by pointer go through that table under
 * the host lock, so a pointer to a freed object is recognised without being followed. A CallGuard
 * counts a running call in the object's info. object_free marks the object, which turns away new
 * guards made from a bare pointer, waits for the calls of other threads, runs the free routine and
 * only then removes the record.
 */
#include "core.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

namespace kovra::host::core {
namespace {

// Records are aligned for any member an external builds in place, including
// cache-line aligned ones.
constexpr size_t kRecordAlignment = 64;

struct Registry {
    std::unordered_map<const void*, kovra_object_info*> live;
    // Starts at 1 because CallGuard takes serial 0 to mean whichever object is at the address.
    uint64_t nextSerial = 1;
    // Used with the host lock; signalled when a call ends on an object that is being freed.
    std::condition_variable callsDone;
};

// Never destroyed, so objects can still be freed while static destructors run.
Registry& registry() {
    static auto* r = new Registry;
    return *r;
}

// Objects with a call of the host on this thread's stack, innermost last.
thread_local std::vector<const void*> callStack;
// Objects whose free routine runs on this thread, innermost last.
thread_local std::vector<const void*> freeRoutines;

}  // namespace

bool freeRoutineRunningHere(const void* x) {
    return std::find(freeRoutines.begin(), freeRoutines.end(), x) != freeRoutines.end();
}

std::mutex& hostLock() {
    static auto* m = new std::mutex;
    return *m;
}

// The caller must hold the host lock, and the result may be relied on only while it is held or a
// CallGuard keeps the object.
kovra_object_info* liveInfo(const void* x) {
    auto& live = registry().live;
    auto found = live.find(x);
    return found == live.end() ? nullptr : found->second;
}

// A nonzero serial tells the object meant from a later one at the same address. When the object is
// gone, being freed or another one, the guard stays empty and its destructor does nothing.
CallGuard::CallGuard(const void* x, uint64_t serial) {
    std::lock_guard lock(hostLock());
    kovra_object_info* info = liveInfo(x);
    if (info && !info->freeing && (serial == 0 || info->serial == serial)) {
        enter(static_cast<t_object*>(const_cast<void*>(x)), info);
    }
}

// The lock argument stands for the host lock, already held by the caller, who has also looked the
// object up; nothing is checked again here.
CallGuard::CallGuard(t_object* x, kovra_object_info* info, std::unique_lock<std::mutex>&) {
    enter(x, info);
}

void CallGuard::enter(t_object* x, kovra_object_info* info) {
    object_ = x;
    info_ = info;
    serial_ = info->serial;
    ++info->inflight;
    // The inflight count covers calls from all threads, while this stack shows object_free which
    // of them belong to the current one.
    callStack.push_back(x);
}

CallGuard::~CallGuard() {
    if (!object_) {
        return;
    }
    // Removes the innermost entry for the object: with A, B, A on the stack, the last A goes. The
    // next/base pair turns the reverse iterator into a forward one for the same element.
    auto last = std::find(callStack.rbegin(), callStack.rend(), object_);
    if (last != callStack.rend()) {
        callStack.erase(std::next(last).base());
    }
    std::lock_guard lock(hostLock());
    // The object may have been freed from inside its own call on this thread.
    kovra_object_info* info = liveInfo(object_);
    // If the object is gone, its address may already belong to a new one, whose count must not be
    // lowered; the serial shows that.
    if (info && info->serial == serial_) {
        --info->inflight;
        if (info->freeing) {
            registry().callsDone.notify_all();
        }
    }
}

void* dumpoutOutlet(void* x) {
    static t_symbol* const sDumpout = gensym("dumpout");
    std::lock_guard lock(hostLock());
    kovra_object_info* info = liveInfo(x);
    if (!info) {
        return nullptr;
    }
    auto found = info->obex.find(sDumpout);
    return found == info->obex.end() ? nullptr : found->second;
}

}  // namespace kovra::host::core

using namespace kovra::host;
using namespace kovra::host::core;

void* object_alloc(t_class* c) {
    ClassImpl* ci = impl(c);
    if (!ci) {
        return nullptr;
    }
    // Rounds up to whole 64-byte units, as aligned_alloc expects: a class size of 100 gives (100 +
    // 63) / 64 = 2 units, so 128 bytes.
    size_t size = (static_cast<size_t>(ci->size) + kRecordAlignment - 1) / kRecordAlignment *
                  kRecordAlignment;
    void* memory = std::aligned_alloc(kRecordAlignment, size);
    if (!memory) {
        return nullptr;
    }
    // Members start as zero, which the host's own free routines rely on when construction stopped
    // halfway.
    std::memset(memory, 0, size);
    auto* x = static_cast<t_object*>(memory);
    auto* info = new kovra_object_info;
    info->cls = ci;
    x->o_class = c;
    x->o_info = info;
    {
        std::lock_guard lock(hostLock());
        info->serial = registry().nextSerial++;
        registry().live[x] = info;
    }
    noteAllocated(x, ci);
    return x;
}

t_max_err object_free(void* x) {
    if (!x) {
        return MAX_ERR_INVALID_PTR;
    }
    kovra_object_info* info;
    {
        std::unique_lock lock(hostLock());
        info = liveInfo(x);
        if (!info) {
            return MAX_ERR_INVALID_PTR;
        }
        if (info->freeing) {
            // A second free while the first is under way, for instance from the object's own free
            // routine, counts as done.
            return MAX_ERR_NONE;
        }
        info->freeing = true;
        // Calls further up this thread's stack cannot finish before we return.
        const int own = static_cast<int>(std::count(callStack.begin(), callStack.end(), x));
        // With three calls in flight, one of them on this thread, own is 1 and the wait ends when
        // the other two have returned. Waiting for zero would never end when an object frees
        // itself inside a call.
        registry().callsDone.wait(lock, [&] { return info->inflight <= own; });
    }
    auto* object = static_cast<t_object*>(x);
    // A deferred call must not run into the free routine; the routine itself
    // may defer again, so drop once more afterwards.
    internal::dropDeferred(object);
    if (info->cls->mfree) {
        freeRoutines.push_back(object);
        routine<void (*)(void*)>(info->cls->mfree)(object);
        freeRoutines.pop_back();
    }
    forgetBox(object);
    internal::dropDeferred(object);
    {
        // One lock covers detaching and removal, so other threads do not find a live object that
        // is only half taken apart.
        std::lock_guard lock(hostLock());
        detachObject(object, info);
        forgetBindings(object);
        forgetNames(object);
        registry().live.erase(x);
    }
    deleteOutletsAndInlets(info);
    if (info->boxDictionary) {
        object_free(info->boxDictionary);
    }
    delete info;
    std::free(x);
    return MAX_ERR_NONE;
}

t_class* object_class(void* x) {
    std::lock_guard lock(hostLock());
    kovra_object_info* info = liveInfo(x);
    return info ? static_cast<t_object*>(x)->o_class : nullptr;
}

t_symbol* object_classname(void* x) {
    std::lock_guard lock(hostLock());
    kovra_object_info* info = liveInfo(x);
    return info ? info->cls->name : gensym("");
}

long object_classname_compare(void* x, t_symbol* name) {
    return x && name && object_classname(x) == name;
}

// Calls a method with raw pointer-sized arguments, at most eight. How they are read depends on the
// method's first type: A_CANT gets them as they are and is the one case whose result is returned;
// A_GIMME expects a count and an atom pointer; otherwise they are turned into atoms by declared
// type.
void* object_method_imp(void* x, t_symbol* s, long argc, void** argv) {
    if (argc < 0 || argc > 8 || (argc > 0 && !argv)) {
        return nullptr;
    }
    CallGuard guard(x);
    if (!guard) {
        return nullptr;
    }
    const MethodEntry* m = findMethod(guard.info()->cls, s);
    if (!m) {
        return nullptr;
    }
    const short first = m->types.empty() ? static_cast<short>(A_NOTHING) : m->types[0];
    if (first == A_CANT) {
        return callCant(m->fn, x, argc, argv);
    }
    if (first == A_GIMME) {
        // The count travels in the pointer value itself. It is replaced by 0 below when no atoms
        // came with it.
        long count = argc > 0 ? static_cast<long>(reinterpret_cast<intptr_t>(argv[0])) : 0;
        auto* atoms = argc > 1 ? static_cast<t_atom*>(argv[1]) : nullptr;
        routine<void (*)(void*, t_symbol*, long, t_atom*)>(m->fn)(x, s, atoms ? count : 0,
                                                                            atoms);
        return nullptr;
    }
    std::vector<t_atom> atoms;
    // Stops at the shorter of the two lists, so arguments beyond the declared types are ignored.
    for (long i = 0; i < argc && i < static_cast<long>(m->types.size()); ++i) {
        t_atom a;
        switch (m->types[i]) {
        case A_SYM:
        case A_DEFSYM:
            atom_setsym(&a, static_cast<t_symbol*>(argv[i]));
            break;
        case A_FLOAT:
        case A_DEFFLOAT:
            // The slot is read as an integer and then converted: 3 arrives as 3.0.
            atom_setfloat(&a, static_cast<double>(reinterpret_cast<intptr_t>(argv[i])));
            break;
        default:
            atom_setlong(&a, reinterpret_cast<intptr_t>(argv[i]));
            break;
        }
        atoms.push_back(a);
    }
    callTyped(m->fn, x, m->types, static_cast<long>(atoms.size()), atoms.data());
    return nullptr;
}

t_max_err object_method_typed(void* x, t_symbol* s, long argc, t_atom* argv, t_atom*) {
    if (!x || !s || argc < 0 || (argc > 0 && !argv)) {
        return MAX_ERR_INVALID_PTR;
    }
    return dispatch(static_cast<t_object*>(x), 0, 0, s, argc, argv) == DispatchResult::Handled
               ? MAX_ERR_NONE
               : MAX_ERR_GENERIC;
}

void object_obex_store(void* x, t_symbol* key, t_object* value) {
    std::lock_guard lock(hostLock());
    if (kovra_object_info* info = liveInfo(x)) {
        info->obex[key] = value;
    }
}

t_max_err object_obex_lookup(void* x, t_symbol* key, t_object** value) {
    if (!value) {
        return MAX_ERR_INVALID_PTR;
    }
    *value = nullptr;
    std::lock_guard lock(hostLock());
    kovra_object_info* info = liveInfo(x);
    if (!info) {
        return MAX_ERR_INVALID_PTR;
    }
    auto found = info->obex.find(key);
    if (found == info->obex.end()) {
        return MAX_ERR_GENERIC;
    }
    *value = found->second;
    return MAX_ERR_NONE;
}

void object_obex_dumpout(void* x, t_symbol* s, long argc, t_atom* argv) {
    void* dumpout = dumpoutOutlet(x);
    if (!dumpout || !s || argc < 0 || (argc > 0 && !argv)) {
        return;
    }
    // Checked here because the count is narrowed to a short for the outlet.
    if (argc > kMaxOutletAtoms) {
        internal::writeLog(static_cast<t_object*>(x), LogKind::Error,
                           symbolText(s) + ": " + std::to_string(argc) +
                               " atoms are too many to send");
        return;
    }
    outlet_anything(dumpout, s, static_cast<short>(argc), argv);
}

// Marks inlets other than the leftmost, index 0, as cold.
void stdinletinfo(t_object*, void*, long a, char* t) {
    if (t) {
        *t = a > 0 ? 1 : 0;
    }
}
