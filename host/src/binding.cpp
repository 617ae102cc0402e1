// Named binding: (name, class) to the bound object and to the objects that
// reference the name, with a count per referencing object.
#include "core.h"

#include <algorithm>

namespace kovra::host::core {
namespace {

struct Entry {
    t_object* bound = nullptr;
    std::vector<std::pair<t_object*, long>> refs;  // in order of first reference
};

using Key = std::pair<t_symbol*, t_symbol*>;

// Guarded by the host lock.
std::map<Key, Entry>& table() {
    static auto* t = new std::map<Key, Entry>;
    return *t;
}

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

}  // namespace

void forgetBindings(t_object* x) {
    auto& t = table();
    for (auto it = t.begin(); it != t.end();) {
        Entry& e = it->second;
        if (e.bound == x) {
            e.bound = nullptr;
        }
        std::erase_if(e.refs, [x](const auto& r) { return r.first == x; });
        auto next = std::next(it);
        eraseIfEmpty(it);
        it = next;
    }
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
    Entry& e = table()[{gensym(name), cls}];
    if (e.bound && e.bound != x) {
        return MAX_ERR_DUPLICATE;
    }
    e.bound = x;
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
        eraseIfEmpty(it);
    }
}

void* globalsymbol_reference(t_object* x, const char* name, const char* classname) {
    if (!name || !classname) {
        return nullptr;
    }
    Key key{gensym(name), gensym(classname)};
    std::lock_guard lock(hostLock());
    if (!x || !liveInfo(x)) {
        auto it = table().find(key);
        return it == table().end() ? nullptr : it->second.bound;
    }
    Entry& e = table()[key];
    auto r = std::find_if(e.refs.begin(), e.refs.end(), [x](const auto& p) { return p.first == x; });
    if (r != e.refs.end()) {
        ++r->second;
    } else {
        e.refs.emplace_back(x, 1);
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
    if (r != refs.end() && --r->second <= 0) {
        refs.erase(r);
        eraseIfEmpty(it);
    }
}

t_max_err globalsymbol_notify(t_object* sender, const char* name, t_symbol* msg, void* data) {
    if (!sender || !name) {
        return MAX_ERR_INVALID_PTR;
    }
    t_symbol* nameSym = gensym(name);
    static t_symbol* const notifySym = gensym("notify");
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
        if (!m || m->types.empty() || m->types[0] != A_CANT) {
            continue;
        }
        CallGuard guard(x, info, lock);
        method fn = m->fn;
        lock.unlock();
        routine<t_max_err (*)(void*, t_symbol*, t_symbol*, void*, void*)>(fn)(
            x, nameSym, msg, sender, data);
    }
    return MAX_ERR_NONE;
}
