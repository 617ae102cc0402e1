// The creation dictionary: objects of CLASS_FLAG_NEWDICTIONARY classes get the
// box's attribute values out of band, and their declared defaults at creation.
//
// Order at creation: at the first attr_args_process or attr_dictionary_process
// call of the new routine, the declared defaults apply through the setters to
// every attribute that is not set yet and that neither that call nor the box
// dictionary names; the `@` arguments and dictionary values follow; when the
// new routine returns, whatever is still unset gets its default. A dictionary
// value never overrides an attribute that an `@` argument set.
#include "core.h"

#include <algorithm>
#include <set>

namespace kovra::host::core {
namespace {

struct CreationFrame {
    ClassImpl* cls = nullptr;
    t_dictionary* box = nullptr;
    t_object* object = nullptr;
    bool defaultsDone = false;
    std::set<t_symbol*> set;        // attributes set so far
    std::set<t_symbol*> fromArgs;   // attributes set by `@` arguments
};

// Creations in progress on this thread, innermost last.
thread_local std::vector<CreationFrame*> frames;

CreationFrame* frameOf(const void* x) {
    for (auto it = frames.rbegin(); it != frames.rend(); ++it) {
        if ((*it)->object == x) {
            return *it;
        }
    }
    return nullptr;
}

const Property* findProperty(const Attribute* a, t_symbol* name) {
    for (const auto& [n, p] : a->properties) {
        if (n == name) {
            return &p;
        }
    }
    return nullptr;
}

// Sets each attribute that declares a default and has not been set yet, in
// the order of declaration, through its setter.
void applyDefaults(CreationFrame& f, const std::set<t_symbol*>& skip) {
    static t_symbol* const sDefault = gensym("default");
    for (Attribute* a : f.cls->attributes) {
        const Property* p = findProperty(a, sDefault);
        if (!p || f.set.count(a->name) || skip.count(a->name)) {
            continue;
        }
        std::vector<t_atom> atoms = parseAtoms(p->text);
        if (!atoms.empty()) {
            setAttribute(f.object, a, static_cast<long>(atoms.size()), atoms.data());
        }
    }
}

// At the first attr_args_process or attr_dictionary_process call: the defaults
// of the attributes that neither the call nor the box dictionary will set.
void firstDefaults(CreationFrame& f, std::set<t_symbol*> skip) {
    if (f.defaultsDone) {
        return;
    }
    f.defaultsDone = true;
    for (const auto& [key, value] : dictionaryEntries(f.box)) {
        skip.insert(key);
    }
    applyDefaults(f, skip);
}

bool isAttributeWord(const t_atom& a) {
    return a.a_type == A_SYM && a.a_w.w_sym && a.a_w.w_sym->s_name[0] == '@';
}

}  // namespace

void* createWithDictionary(ClassImpl* c, t_dictionary* box,
                           const std::function<void*()>& makeObject) {
    CreationFrame frame;
    frame.cls = c;
    frame.box = box;
    frames.push_back(&frame);
    void* x = nullptr;
    try {
        x = makeObject();
    } catch (...) {
        frames.pop_back();
        object_free(box);
        throw;
    }
    frames.pop_back();
    // What the new routine left unset (it processed nothing, or not the box
    // dictionary) gets its default now, before any message can arrive.
    if (x && x == frame.object) {
        applyDefaults(frame, {});
    }
    {
        std::lock_guard lock(hostLock());
        kovra_object_info* info = x ? liveInfo(x) : nullptr;
        if (info && x == frame.object) {
            info->boxDictionary = box;
            info->argumentAttributes.assign(frame.fromArgs.begin(), frame.fromArgs.end());
            box = nullptr;
        }
    }
    if (box) {
        object_free(box);
    }
    return x;
}

void noteAllocated(t_object* x, ClassImpl* c) {
    if (!frames.empty() && frames.back()->cls == c && !frames.back()->object) {
        frames.back()->object = x;
    }
}

void noteAttributeSet(t_object* x, Attribute* a) {
    if (frames.empty()) {
        return;
    }
    if (CreationFrame* f = frameOf(x)) {
        f->set.insert(a->name);
    }
}

void beforeArguments(t_object* x, long argc, const t_atom* argv) {
    CreationFrame* f = frames.empty() ? nullptr : frameOf(x);
    if (!f || f->defaultsDone) {
        return;
    }
    std::set<t_symbol*> named;
    for (long i = 0; i + 1 < argc; ++i) {
        if (isAttributeWord(argv[i]) && !isAttributeWord(argv[i + 1])) {
            named.insert(gensym(argv[i].a_w.w_sym->s_name + 1));
        }
    }
    firstDefaults(*f, std::move(named));
}

void noteArgumentSet(t_object* x, Attribute* a) {
    if (frames.empty()) {
        return;
    }
    if (CreationFrame* f = frameOf(x)) {
        f->fromArgs.insert(a->name);
    }
}

}  // namespace kovra::host::core

using namespace kovra::host::core;

t_dictionary* object_dictionaryarg(long, t_atom*) {
    return frames.empty() ? nullptr : frames.back()->box;
}

t_max_err attr_dictionary_process(void* x, t_dictionary* d) {
    if (!x || !d) {
        return MAX_ERR_INVALID_PTR;
    }
    ClassImpl* c;
    std::set<t_symbol*> fromArgs;
    CreationFrame* f = frames.empty() ? nullptr : frameOf(x);
    {
        std::lock_guard lock(hostLock());
        kovra_object_info* info = liveInfo(x);
        if (!info) {
            return MAX_ERR_INVALID_PTR;
        }
        c = info->cls;
        fromArgs.insert(info->argumentAttributes.begin(), info->argumentAttributes.end());
    }
    auto entries = dictionaryEntries(d);
    if (f) {
        std::set<t_symbol*> named;
        for (const auto& [key, value] : entries) {
            named.insert(key);
        }
        firstDefaults(*f, std::move(named));
        fromArgs.insert(f->fromArgs.begin(), f->fromArgs.end());
    }
    for (auto& [key, value] : entries) {
        Attribute* a = findAttribute(c, key);
        if (!a || (a->flags & ATTR_SET_OPAQUE) || value.empty() || fromArgs.count(key)) {
            continue;
        }
        setAttribute(static_cast<t_object*>(x), a, static_cast<long>(value.size()), value.data());
    }
    return MAX_ERR_NONE;
}
