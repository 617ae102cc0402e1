// Named binding: (name, class) to the bound object and to the objects that
// reference the name, with a count per referencing object.
#include "core.h"

#include <algorithm>
#include <unordered_map>

namespace kovra::host::core {
namespace {

// Keeps two maps in step under the host lock: one from a (name, class) key to its bound object and
// counted references, the other from each object back to its keys. Binding and referencing fill
// both, and giving up the last role at a key goes through leaveEntry, which trims both. When an
// object goes away, forgetBindings follows its keys instead of scanning the whole table.
// Notification looks up the sender's name and class, then calls the notify method of each
// referencing object in order of first reference.
struct Entry {
    t_object* bound = nullptr;
    std::vector<std::pair<t_object*, long>> refs;  // in order of first reference
};

using Key = std::pair<t_symbol*, t_symbol*>;

// Guarded by the host lock.
std::map<Key, Entry>& table() {
    // Allocated once and never deleted, so the table stays usable while other static objects are
    // being destroyed at exit.
    static auto* t = new std::map<Key, Entry>;
    return *t;
}

// The keys at which each object is bound or referencing, so that a free
// visits those entries only. Guarded by the host lock.
std::unordered_map<t_object*, std::vector<Key>>& keysOf() {
    static auto* k = new std::unordered_map<t_object*, std::vector<Key>>;
    return *k;
}

// An object can be both bound at a key and referencing it, yet the key is listed once.
void noteKey(t_object* x, const Key& key) {
    auto& keys = keysOf()[x];
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) {
        keys.push_back(key);
    }
}

// May erase the entry, so the iterator and references into the entry must not be used afterwards.
void eraseIfEmpty(std::map<Key, Entry>::iterator it) {
    if (!it->second.bound && it->second.refs.empty()) {
        table().erase(it);
    }
}

t_symbol* classNameOf(void* x) {
    kovra_object_info* info = liveInfo(x);
    return info ? info->cls->name : nullptr;
}

bool references(const Entry& e, const t_object* x) {
    return std::any_of(e.refs.begin(), e.refs.end(), [x](const auto& r) { return r.first == x; });
}

// After x stopped being bound at the entry or referencing it: forgets the
// key for x unless it is still either, and the entry when it is empty.
void leaveEntry(t_object* x, std::map<Key, Entry>::iterator it) {
    if (it->second.bound != x && !references(it->second, x)) {
        auto keys = keysOf().find(x);
        if (keys != keysOf().end()) {
            // Reads the key out of the entry, so this has to come before eraseIfEmpty.
            std::erase(keys->second, it->first);
            if (keys->second.empty()) {
                keysOf().erase(keys);
            }
        }
    }
    eraseIfEmpty(it);
}

}  // namespace

// Takes no lock itself, so the caller must hold the host lock. It does not use leaveEntry, which
// would shrink the key list this loop is walking.
void forgetBindings(t_object* x) {
    auto keys = keysOf().find(x);
    if (keys == keysOf().end()) {
        return;
    }
    for (const Key& key : keys->second) {
        auto it = table().find(key);
        if (it == table().end()) {
            continue;
        }
        Entry& e = it->second;
        if (e.bound == x) {
            e.bound = nullptr;
        }
        std::erase_if(e.refs, [x](const auto& r) { return r.first == x; });
        eraseIfEmpty(it);
    }
    keysOf().erase(keys);
}

}  // namespace kovra::host::core

using namespace kovra::host;
using namespace kovra::host::core;

t_max_err globalsymbol_bind(t_object* x, const char* name, long) {
    if (!x || !name) {
        return MAX_ERR_INVALID_PTR;
    }
    std::lock_guard lock(hostLock());
    t_symbol* cls = classNameOf(x);
    if (!cls) {
        return MAX_ERR_INVALID_PTR;
    }
    const Key key{gensym(name), cls};
    Entry& e = table()[key];
    // Binding the same object again succeeds. A refusal leaves no empty entry behind, because it
    // needs an entry that already has a bound object.
    if (e.bound && e.bound != x) {
        return MAX_ERR_DUPLICATE;
    }
    e.bound = x;
    noteKey(x, key);
    return MAX_ERR_NONE;
}

void globalsymbol_unbind(t_object* x, const char* name, long) {
    if (!x || !name) {
        return;
    }
    std::lock_guard lock(hostLock());
    t_symbol* cls = classNameOf(x);
    auto it = table().find({gensym(name), cls});
    if (it != table().end() && it->second.bound == x) {
        it->second.bound = nullptr;
        leaveEntry(x, it);
    }
}

void* globalsymbol_reference(t_object* x, const char* name, const char* classname) {
    if (!name || !classname) {
        return nullptr;
    }
    Key key{gensym(name), gensym(classname)};
    std::lock_guard lock(hostLock());
    // Without a live referencing object this is a plain lookup: nothing is counted and no entry is
    // created.
    if (!x || !liveInfo(x)) {
        auto it = table().find(key);
        return it == table().end() ? nullptr : it->second.bound;
    }
    // Creates the entry when nothing is bound yet, so a reference may come before the bind; the
    // result is then null.
    Entry& e = table()[key];
    auto r = std::find_if(e.refs.begin(), e.refs.end(), [x](const auto& p) { return p.first == x; });
    if (r != e.refs.end()) {
        ++r->second;
    } else {
        e.refs.emplace_back(x, 1);
        noteKey(x, key);
    }
    return e.bound;
}

void globalsymbol_dereference(t_object* x, const char* name, const char* classname) {
    if (!x || !name || !classname) {
        return;
    }
    std::lock_guard lock(hostLock());
    auto it = table().find({gensym(name), gensym(classname)});
    if (it == table().end()) {
        return;
    }
    auto& refs = it->second.refs;
    auto r = std::find_if(refs.begin(), refs.end(), [x](const auto& p) { return p.first == x; });
    // After two references the first dereference leaves a count of 1 and the object stays listed;
    // the second reaches 0 and removes it.
    if (r != refs.end() && --r->second <= 0) {
        refs.erase(r);
        leaveEntry(x, it);
    }
}

t_max_err globalsymbol_notify(t_object* sender, const char* name, t_symbol* msg, void* data) {
    if (!sender || !name) {
        return MAX_ERR_INVALID_PTR;
    }
    t_symbol* nameSym = gensym(name);
    static t_symbol* const notifySym = gensym("notify");
    // The receivers are copied under the lock because the methods called below may change the
    // reference list.
    std::vector<t_object*> receivers;
    Key key;
    {
        std::lock_guard lock(hostLock());
        t_symbol* cls = classNameOf(sender);
        if (!cls) {
            return MAX_ERR_INVALID_PTR;
        }
        key = {nameSym, cls};
        auto it = table().find(key);
        if (it == table().end()) {
            return MAX_ERR_NONE;
        }
        for (auto& [x, count] : it->second.refs) {
            receivers.push_back(x);
        }
    }
    for (t_object* x : receivers) {
        std::unique_lock lock(hostLock());
        // A receiver that dereferenced, or whose free began, since the list
        // was taken is skipped.
        auto it = table().find(key);
        kovra_object_info* info = liveInfo(x);
        if (it == table().end() || !info || info->freeing || !references(it->second, x)) {
            continue;
        }
        const MethodEntry* m = findMethod(info->cls, notifySym);
        // The call below passes five fixed arguments through a cast pointer, so a notify method
        // registered with any other first type is skipped.
        if (!m || m->types.empty() || m->types[0] != A_CANT) {
            continue;
        }
        // The guard is made and the method pointer copied while the lock is held; the lock is then
        // released so that the receiver's code runs without it.
        CallGuard guard(x, info, lock);
        method fn = m->fn;
        lock.unlock();
        routine<t_max_err (*)(void*, t_symbol*, t_symbol*, void*, void*)>(fn)(
            x, nameSym, msg, sender, data);
    }
    return MAX_ERR_NONE;
}
