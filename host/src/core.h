// The object system's private structures: classes, object records, inlets,
// outlets, attributes, and the host lock that guards who may call whom.
#pragma once

#include "internal.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kovra::host::core {

// A bound routine as the signature it was declared with.
template <typename F>
F routine(method m) {
    return reinterpret_cast<F>(reinterpret_cast<void (*)()>(m));
}

struct Plugin;

struct MethodEntry {
    method fn = nullptr;
    std::vector<short> types;  // A_NOTHING-free list as declared
};

struct Property {
    t_symbol* type = nullptr;
    std::string text;
};

struct Attribute {
    t_object header{};  // attr_offset_new hands out a t_object*
    t_symbol* name = nullptr;
    t_symbol* type = nullptr;
    long flags = 0;
    method getter = nullptr;
    method setter = nullptr;
    long offset = 0;
    long size = 1;          // element count of the field (1 for a scalar)
    long offsetcount = 0;   // where an array attribute keeps its count, 0: fixed
    bool array = false;
    std::vector<std::pair<t_symbol*, Property>> properties;  // in order of declaration
};

struct ClassImpl {
    t_symbol* name = nullptr;
    method mnew = nullptr;
    method mfree = nullptr;
    long size = 0;
    std::vector<short> newTypes;
    std::map<t_symbol*, MethodEntry> methods;
    std::vector<Attribute*> attributes;  // in order of declaration
    Plugin* plugin = nullptr;            // null for built-in classes
    bool registered = false;
};

ClassImpl* impl(t_class* c);
const MethodEntry* findMethod(const ClassImpl* c, t_symbol* selector);
Attribute* findAttribute(const ClassImpl* c, t_symbol* name);

// Classes made while a plug-in's main runs belong to it.
void setLoadingPlugin(Plugin* plugin);
// Forgets every class of the plug-in (unregisters and deletes them).
void forgetClasses(Plugin* plugin);

struct Cord {
    t_object* target;
    uint64_t serial;
    long inlet;
};

struct Outlet {
    t_object* owner = nullptr;
    t_symbol* type = nullptr;
    std::vector<Cord> cords;                         // guarded by the host lock
    std::vector<std::shared_ptr<OutletTap>> taps;    // guarded by the host lock
};

enum class InletKind { Proxy, Int, Float };

struct Inlet {
    t_object* owner = nullptr;
    InletKind kind = InletKind::Proxy;
    long number = 0;
    long* stuffloc = nullptr;
};

}  // namespace kovra::host::core

struct kovra_object_info {
    uint64_t serial = 0;
    kovra::host::core::ClassImpl* cls = nullptr;
    bool freeing = false;
    int inflight = 0;
    std::vector<kovra::host::core::Outlet*> outlets;  // index 0 is the leftmost
    std::map<long, kovra::host::core::Inlet*> inlets; // by inlet number, from 1
    std::map<t_symbol*, t_object*> obex;
    t_dictionary* boxDictionary = nullptr;                // creation-dictionary classes
    std::vector<t_symbol*> argumentAttributes;            // set by `@` words at creation
    // The outlet of each cord into it, so that a free finds its cords at once.
    std::vector<kovra::host::core::Outlet*> cordSources;
};

namespace kovra::host::core {

// Guards the object registry, every object's call state, cords, taps, inlets
// and the named-binding table. Never held while an object's routine runs.
std::mutex& hostLock();

// The record of a live object (registered by object_alloc), or null. Lock held.
kovra_object_info* liveInfo(const void* x);

// True while this thread runs the object's free routine: the object is still
// whole, and a box may be painted for its own last export.
bool freeRoutineRunningHere(const void* x);

// A call the host dispatches to an object: picks the object under the host lock
// (skipped when it is gone or its free has begun) and keeps it in flight until
// the guard is destroyed.
class CallGuard {
public:
    explicit CallGuard(const void* x, uint64_t serial = 0);
    // For callers that already hold the host lock and have checked liveness.
    CallGuard(t_object* x, kovra_object_info* info, std::unique_lock<std::mutex>& held);
    ~CallGuard();
    CallGuard(const CallGuard&) = delete;
    CallGuard& operator=(const CallGuard&) = delete;
    explicit operator bool() const { return object_ != nullptr; }
    t_object* object() const { return object_; }
    kovra_object_info* info() const { return info_; }

private:
    void enter(t_object* x, kovra_object_info* info);
    t_object* object_ = nullptr;
    kovra_object_info* info_ = nullptr;
    uint64_t serial_ = 0;
};

// Calls a bound routine with the host's calling conventions.
void* callTyped(method fn, void* x, const std::vector<short>& types, long argc,
                const t_atom* argv);
void* callNewTyped(method fn, const std::vector<short>& types, long argc, const t_atom* argv);
void* callCant(method fn, void* x, long argc, void** argv);

enum class DispatchResult { Handled, NotUnderstood, Skipped };
// Delivers a message through an inlet as the patch would. The caller handles
// the "doesn't understand" line so that object_method_typed stays silent.
DispatchResult dispatch(t_object* x, uint64_t serial, long inlet, t_symbol* selector, long argc,
                        const t_atom* argv);
// Same, posting the host's error line for a message nobody understands.
void deliver(t_object* x, uint64_t serial, long inlet, t_symbol* selector, long argc,
             const t_atom* argv);

// Outlet calls and messages nest on a thread into one event, which ends when
// the outermost of them returns. Once a chain of messages in it has
// overflowed the stack, the event passes no more messages: every outlet call
// and message returns at once until the event has unwound.
class EventScope {
public:
    EventScope();
    ~EventScope();
    EventScope(const EventScope&) = delete;
    EventScope& operator=(const EventScope&) = delete;
};
bool eventOverflowed();

// The outlet an object stored with object_obex_store under "dumpout", or null.
void* dumpoutOutlet(void* x);
// The most atoms one message through an outlet can carry.
constexpr long kMaxOutletAtoms = 32767;

// Attribute access shared by messages, attr_args_process and object_attr_*.
t_max_err setAttribute(t_object* x, Attribute* a, long argc, t_atom* argv);
t_max_err getAttribute(t_object* x, Attribute* a, long* argc, t_atom** argv);

// Removes the cords into and out of the object. Lock held.
void detachObject(t_object* x, kovra_object_info* info);
void deleteOutletsAndInlets(kovra_object_info* info);
// Drops the object from the binding table (bound name and references). Lock held.
void forgetBindings(t_object* x);

std::string symbolText(const t_symbol* s);

// ---- boxes (boxes.cpp)
// After an attribute of an object was set: a ready box hears "attr_modified"
// and is repainted.
void boxAttributeChanged(t_object* x, Attribute* a);
// After an object's free routine: the host forgets it as a box (also when
// the routine never called jbox_free).
void forgetBox(t_object* x);

// ---- creation of objects of CLASS_FLAG_NEWDICTIONARY classes (creation.cpp)
// Runs the class's new routine (`makeObject`) with `box` as the box dictionary;
// the object keeps the dictionary (it is freed with the object, or at once when
// creation fails).
void* createWithDictionary(ClassImpl* c, t_dictionary* box,
                           const std::function<void*()>& makeObject);
// Hooks for object_alloc, setAttribute and attr_args_process; they do nothing
// unless the object is being created by createWithDictionary on this thread.
void noteAllocated(t_object* x, ClassImpl* c);
void noteAttributeSet(t_object* x, Attribute* a);
void beforeArguments(t_object* x, long argc, const t_atom* argv);
void noteArgumentSet(t_object* x, Attribute* a);

// The entries of a dictionary, copied in order (dictionaries.cpp).
std::vector<std::pair<t_symbol*, std::vector<t_atom>>> dictionaryEntries(const t_dictionary* d);

}  // namespace kovra::host::core

// ---- dictionary values, names and subscription (dictionaries.cpp, object_atoms.cpp,
// subscription.cpp)
namespace kovra::host::core {

// What a host object is as a dictionary value: the dictionary, atom array and
// string objects are owned by what holds them. Takes the host lock.
enum class ValueKind { Other, Dictionary, AtomArray, String };
ValueKind valueKind(const void* x);
t_class* dictionaryClass();
t_class* atomArrayClass();
t_class* stringClass();
// Frees what a dictionary or atom array owned, with no dictionary lock held
// (a sub-dictionary's free takes its own lock and the host's). Nested values
// are freed one after the other, not by recursion, so any depth is safe.
void freeOwned(std::vector<t_object*> objects);
// The text of a string object, or null for anything else.
const char* stringText(const void* x);
// An atom array's atoms; the caller knows it is one.
std::pair<long, t_atom*> arrayAtoms(void* array);
// Makes the array forget the objects it owns (when it is freed after a failed
// hand-over, they stay the giver's).
void arrayDisown(t_atomarray* array);

// Registers x under (name space, name) with one reference; false when the name
// belongs to another object or x has a name already. Queues "subscribe_attach"
// for the subscribers of the name.
bool registerNamed(t_symbol* nameSpace, t_symbol* name, t_object* x);
// The object registered under the name, with one more reference, or null.
t_object* findNamedRetain(t_symbol* nameSpace, t_symbol* name);
enum class Release { NotRegistered, Retained, Last };
// Gives back one reference; the last one unregisters x (the caller frees it).
Release releaseNamed(t_object* x);
t_symbol* nameOf(t_object* x);
// Drops x's registration and its subscriptions (object_free). Lock held.
void forgetNames(t_object* x);

}  // namespace kovra::host::core
