// Named objects and subscription: (name space, name) to the registered object
// and its reference count, and to the objects that subscribe to the name. A
// subscriber is attached to whatever object the name has (of the class it
// asked for), so it hears that object's object_notify calls.
#include "core.h"

#include <algorithm>
#include <unordered_map>

namespace kovra::host::core {
namespace {

using Key = std::pair<t_symbol*, t_symbol*>;  // name space, name

// One entry per object and name. Repeated subscriptions raise count, and className stays as the
// first call gave it.
struct Subscriber {
    t_object* object;
    t_symbol* className;  // null: any class
    long count;
};

// An entry stays in the table while it has a registered object or a subscriber, so subscribers can
// wait for a name that nobody has taken yet. The reference count only means something while
// registered is set.
struct Name {
    t_object* registered = nullptr;
    long references = 0;
    std::vector<Subscriber> subscribers;  // in order of first subscription
};

// Guarded by the host lock.
struct Table {
    std::map<Key, Name> names;
    // The inverse of Name::registered, which limits an object to one name at a time. Both sides
    // must change under the same lock hold.
    std::map<t_object*, Key> registeredAs;
    // The names each object subscribes to, so that a free visits those only.
    std::unordered_map<t_object*, std::vector<Key>> subscribedTo;
};

Table& table() {
    static auto* t = new Table;
    return *t;
}

// Erasing invalidates the iterator and any reference into its entry, so callers make this their
// last use of both.
void eraseIfEmpty(std::map<Key, Name>::iterator it) {
    if (!it->second.registered && it->second.subscribers.empty()) {
        table().names.erase(it);
    }
}

// An empty class name counts as no class filter, the same as null.
t_symbol* anyClass(t_symbol* className) {
    return className && className->s_name[0] ? className : nullptr;
}

// An object that is no longer live is accepted by nobody, even by a subscriber without a class.
// Names are compared by pointer, which works because symbols are interned.
bool accepts(const Subscriber& s, const t_object* x) {
    kovra_object_info* info = liveInfo(x);
    return info && (!s.className || info->cls->name == s.className);
}

t_symbol* subscribeAttachSymbol() {
    static t_symbol* const s = gensym("subscribe_attach");
    return s;
}

// Delivers one message to x's notify routine, as globalsymbol_notify does:
// skipped when x is gone, is being freed or binds no notify. Lock held on
// entry, released for the call.
void callNotify(std::unique_lock<std::mutex>& lock, t_object* x, t_symbol* name, t_symbol* msg,
                void* sender, void* data) {
    static t_symbol* const notifySym = gensym("notify");
    kovra_object_info* info = liveInfo(x);
    if (!info || info->freeing) {
        return;
    }
    const MethodEntry* m = findMethod(info->cls, notifySym);
    // Only a routine bound as A_CANT is called, because the cast below assumes the untyped
    // five-argument signature. A notify bound with checked argument types is skipped.
    if (!m || m->types.empty() || m->types[0] != A_CANT) {
        return;
    }
    {
        // The guard is set up while the lock still protects info, and its scope spans the whole
        // call. The function pointer is also copied out before the unlock, so nothing is read
        // through m afterwards.
        CallGuard guard(x, info, lock);
        method fn = m->fn;
        lock.unlock();
        routine<t_max_err (*)(void*, t_symbol*, t_symbol*, void*, void*)>(fn)(x, name, msg,
                                                                              sender, data);
    }
    // The caller gets its lock back, but the routine may have changed the table meanwhile.
    // Iterators taken before the call must be looked up again.
    lock.lock();
}

// The deferred "subscribe_attach": the name space comes as the one atom. What
// is registered under the name when it runs is the sender.
void attachNotice(t_object* x, t_symbol* name, short argc, t_atom* argv) {
    if (argc < 1) {
        return;
    }
    const Key key{atom_getsym(argv), name};
    std::unique_lock lock(hostLock());
    // The name may have been released or registered anew since the notice was queued, so the table
    // is read afresh and nothing is delivered when the name has no object now.
    auto it = table().names.find(key);
    if (it == table().names.end() || !it->second.registered) {
        return;
    }
    t_object* sender = it->second.registered;
    const auto& subs = it->second.subscribers;
    // The subscriber may have withdrawn in the meantime, or a different object whose class it does
    // not accept may hold the name.
    auto s = std::find_if(subs.begin(), subs.end(), [x](const Subscriber& e) { return e.object == x; });
    if (s == subs.end() || !accepts(*s, sender)) {
        return;
    }
    callNotify(lock, x, name, subscribeAttachSymbol(), sender, nullptr);
}

// Packs the key into the shape attachNotice unpacks: the name as the message symbol, the name
// space as the atom. Both callers use it after giving up the host lock.
void queueAttachNotice(t_object* x, const Key& key) {
    t_atom nameSpace;
    atom_setsym(&nameSpace, key.first);
    defer_low(x, reinterpret_cast<method>(reinterpret_cast<void (*)()>(&attachNotice)), key.second,
              1, &nameSpace);
}

}  // namespace

// True when x holds the name on return. Asking again for the same name succeeds without adding a
// reference, while a different name for x, or a name held by another object, gives false.
bool registerNamed(t_symbol* nameSpace, t_symbol* name, t_object* x) {
    std::vector<t_object*> attached;
    const Key key{nameSpace, name};
    {
        std::lock_guard lock(hostLock());
        Table& t = table();
        if (t.registeredAs.count(x)) {
            return t.registeredAs[x] == key;
        }
        // This may create the entry. The refusal below happens only when an object was registered
        // already, so it leaves no empty entry behind.
        Name& n = t.names[key];
        if (n.registered) {
            return false;
        }
        n.registered = x;
        n.references = 1;
        t.registeredAs[x] = key;
        // Subscribers that came before the object are picked under the lock, and their notices are
        // queued once it is released.
        for (const Subscriber& s : n.subscribers) {
            if (accepts(s, x)) {
                attached.push_back(s.object);
            }
        }
    }
    for (t_object* subscriber : attached) {
        queueAttachNotice(subscriber, key);
    }
    return true;
}

// Each successful find adds a reference that needs its own releaseNamed. Registering gives 1 and
// one find makes 2, so the first release returns Retained and the second returns Last.
t_object* findNamedRetain(t_symbol* nameSpace, t_symbol* name) {
    std::lock_guard lock(hostLock());
    auto it = table().names.find({nameSpace, name});
    if (it == table().names.end() || !it->second.registered) {
        return nullptr;
    }
    ++it->second.references;
    return it->second.registered;
}

Release releaseNamed(t_object* x) {
    std::lock_guard lock(hostLock());
    Table& t = table();
    auto as = t.registeredAs.find(x);
    if (as == t.registeredAs.end()) {
        return Release::NotRegistered;
    }
    auto it = t.names.find(as->second);
    if (--it->second.references > 0) {
        return Release::Retained;
    }
    // The name is freed but its subscribers stay, ready for the next object registered there. The
    // entry itself goes only when it has none.
    it->second.registered = nullptr;
    t.registeredAs.erase(as);
    eraseIfEmpty(it);
    return Release::Last;
}

t_symbol* nameOf(t_object* x) {
    std::lock_guard lock(hostLock());
    auto as = table().registeredAs.find(x);
    return as == table().registeredAs.end() ? nullptr : as->second.second;
}

// Drops x from the table whatever its reference count, both as a registered object and as a
// subscriber. It takes no lock itself, so the caller must hold the host lock.
void forgetNames(t_object* x) {
    Table& t = table();
    if (auto as = t.registeredAs.find(x); as != t.registeredAs.end()) {
        auto it = t.names.find(as->second);
        it->second.registered = nullptr;
        it->second.references = 0;
        t.registeredAs.erase(as);
        eraseIfEmpty(it);
    }
    auto subscribed = t.subscribedTo.find(x);
    if (subscribed == t.subscribedTo.end()) {
        return;
    }
    for (const Key& key : subscribed->second) {
        if (auto it = t.names.find(key); it != t.names.end()) {
            std::erase_if(it->second.subscribers, [x](const Subscriber& s) { return s.object == x; });
            eraseIfEmpty(it);
        }
    }
    t.subscribedTo.erase(subscribed);
}

}  // namespace kovra::host::core

using namespace kovra::host::core;

// Returns the object currently registered under the name if its class is accepted. Null can also
// mean that the subscription was made and is waiting for an object, so it does not signal failure
// by itself.
void* object_subscribe(t_symbol* name_space, t_symbol* name, t_symbol* classname, void* x) {
    if (!name_space || !name || !x) {
        return nullptr;
    }
    auto* subscriber = static_cast<t_object*>(x);
    const Key key{name_space, name};
    t_object* registered = nullptr;
    {
        std::lock_guard lock(hostLock());
        // Checked before the table is touched, so that a dead object does not create an entry.
        if (!liveInfo(x)) {
            return nullptr;
        }
        Name& n = table().names[key];
        auto& subs = n.subscribers;
        auto s = std::find_if(subs.begin(), subs.end(),
                              [x](const Subscriber& e) { return e.object == x; });
        if (s != subs.end()) {
            // The class name of a repeated call is ignored. Two subscriptions give count 2 and
            // need two unsubscribes.
            ++s->count;
        } else {
            subs.push_back(Subscriber{subscriber, anyClass(classname), 1});
            // push_back may have moved the vector's storage, so the iterator is taken again before
            // it is used below.
            s = std::prev(subs.end());
            // Recorded on the first subscription only, so each key appears once in the object's
            // list.
            table().subscribedTo[subscriber].push_back(key);
        }
        if (n.registered && accepts(*s, n.registered)) {
            registered = n.registered;
        }
    }
    if (registered) {
        queueAttachNotice(subscriber, key);
    }
    return registered;
}

t_max_err object_unsubscribe(t_symbol* name_space, t_symbol* name, t_symbol*, void* x) {
    if (!name_space || !name || !x) {
        return MAX_ERR_INVALID_PTR;
    }
    std::lock_guard lock(hostLock());
    auto it = table().names.find({name_space, name});
    if (it == table().names.end()) {
        return MAX_ERR_GENERIC;
    }
    auto& subs = it->second.subscribers;
    auto s = std::find_if(subs.begin(), subs.end(), [x](const Subscriber& e) { return e.object == x; });
    if (s == subs.end()) {
        return MAX_ERR_GENERIC;
    }
    // The subscriber is removed when the count reaches 0; until then it keeps receiving messages.
    if (--s->count <= 0) {
        subs.erase(s);
        eraseIfEmpty(it);
        // The result is used without a check because every subscriber in the table has a list
        // here, made by object_subscribe under the same lock.
        auto subscribed = table().subscribedTo.find(static_cast<t_object*>(x));
        std::erase(subscribed->second, Key{name_space, name});
        if (subscribed->second.empty()) {
            table().subscribedTo.erase(subscribed);
        }
    }
    return MAX_ERR_NONE;
}

// Calls the subscribers directly on the calling thread, in order of first subscription. A sender
// without a registered name is no error: nobody can be attached to it.
t_max_err object_notify(void* sender, t_symbol* msg, void* data) {
    if (!sender || !msg) {
        return MAX_ERR_INVALID_PTR;
    }
    auto* x = static_cast<t_object*>(sender);
    std::unique_lock lock(hostLock());
    auto as = table().registeredAs.find(x);
    if (as == table().registeredAs.end()) {
        return MAX_ERR_NONE;
    }
    // Copied, since the lock is released during each delivery and the table entry may disappear
    // then.
    const Key key = as->second;
    std::vector<t_object*> receivers;
    for (const Subscriber& s : table().names[key].subscribers) {
        if (accepts(s, x)) {
            receivers.push_back(s.object);
        }
    }
    for (t_object* receiver : receivers) {
        // A receiver that unsubscribed since the list was taken, or a sender
        // that lost its name, ends the delivery to it.
        auto it = table().names.find(key);
        if (it == table().names.end() || it->second.registered != x) {
            break;
        }
        const auto& subs = it->second.subscribers;
        if (std::none_of(subs.begin(), subs.end(),
                         [receiver](const Subscriber& s) { return s.object == receiver; })) {
            continue;
        }
        callNotify(lock, receiver, key.second, msg, sender, data);
    }
    return MAX_ERR_NONE;
}
