/*
 * Keeps the host's tables of classes. A class is made by class_new_imp, given routines by
 * class_addmethod and put under a namespace by class_register; only then can class_findbyname
 * return it. Both of the first two steps check the argument types. Each new class also records the
 * plug-in that was loading at the time, if any, so that forgetClasses can later take that
 * plug-in's classes out of the tables and delete them. One mutex guards the tables, but not the
 * contents of a class.
 */
#include "core.h"

#include <algorithm>
#include <cstdarg>
#include <dlfcn.h>

namespace kovra::host::core {
namespace {

struct ClassTables {
    std::mutex mutex;
    std::vector<t_class*> all;
    std::map<t_symbol*, std::map<t_symbol*, t_class*>> spaces;
    // The plug-in whose main is running, or null. It is one value for the whole process, so
    // plug-ins have to be loaded one at a time.
    Plugin* loading = nullptr;
};

ClassTables& tables() {
    static auto* t = new ClassTables;
    return *t;
}

bool isTyped(short type) {
    switch (type) {
    case A_LONG:
    case A_FLOAT:
    case A_SYM:
    case A_DEFLONG:
    case A_DEFFLOAT:
    case A_DEFSYM:
        return true;
    default:
        return false;
    }
}

// A routine is typed (only typed arguments, at most KOVRA_MAX_TYPED_ARGS of
// them), A_GIMME alone or A_CANT alone.
bool validTypes(const std::vector<short>& types) {
    if (types.size() == 1 && (types[0] == A_GIMME || types[0] == A_CANT)) {
        return true;
    }
    if (types.size() > KOVRA_MAX_TYPED_ARGS) {
        return false;
    }
    // An empty list passes too: a routine may take no arguments.
    return std::all_of(types.begin(), types.end(), isTyped);
}

// A class made while a plug-in's main runs belongs to the plug-in unless its
// routines live in the host itself (the host's own classes are made lazily).
bool inHost(method m) {
    // Compares the load address of the module holding the routine with that of the module holding
    // class_new_imp. A null routine is not in the host.
    Dl_info routine;
    Dl_info host;
    return m && dladdr(reinterpret_cast<void*>(m), &routine) &&
           dladdr(reinterpret_cast<void*>(&class_new_imp), &host) && routine.dli_fbase == host.dli_fbase;
}

void postClassError(const std::string& text) {
    internal::writeLog(nullptr, LogKind::Error, text);
}

}  // namespace

ClassImpl* impl(t_class* c) {
    return c ? static_cast<ClassImpl*>(c->c_impl) : nullptr;
}

const MethodEntry* findMethod(const ClassImpl* c, t_symbol* selector) {
    if (!c) {
        return nullptr;
    }
    auto found = c->methods.find(selector);
    return found == c->methods.end() ? nullptr : &found->second;
}

void setLoadingPlugin(Plugin* plugin) {
    std::lock_guard lock(tables().mutex);
    tables().loading = plugin;
}

// Every pointer to these classes and their attributes is dead afterwards, so no object of them may
// still be in use. Host classes have a null plugin, so a null argument would match them.
void forgetClasses(Plugin* plugin) {
    ClassTables& t = tables();
    std::vector<t_class*> doomed;
    {
        std::lock_guard lock(t.mutex);
        for (auto it = t.all.begin(); it != t.all.end();) {
            if (impl(*it)->plugin == plugin) {
                doomed.push_back(*it);
                it = t.all.erase(it);
            } else {
                ++it;
            }
        }
        // A class may be registered in several namespaces. All entries go before the deletion, so
        // that class_findbyname cannot return a deleted class.
        for (auto& [space, classes] : t.spaces) {
            std::erase_if(classes, [&](const auto& entry) {
                return std::find(doomed.begin(), doomed.end(), entry.second) != doomed.end();
            });
        }
    }
    for (t_class* c : doomed) {
        ClassImpl* ci = impl(c);
        for (Attribute* a : ci->attributes) {
            delete a;
        }
        delete ci;
        delete c;
    }
}

}  // namespace kovra::host::core

namespace kovra::host {

ClassDescription describeClass(t_class* c) {
    ClassDescription d;
    const core::ClassImpl* ci = core::impl(c);
    if (!ci) {
        return d;
    }
    d.arguments = ci->newTypes;
    for (const auto& [selector, entry] : ci->methods) {
        d.messages.push_back({core::symbolText(selector), entry.types});
    }
    // Sorted by text, so the listing does not depend on the order in which the table holds its
    // symbols.
    std::sort(d.messages.begin(), d.messages.end(),
              [](const ClassMessage& a, const ClassMessage& b) { return a.selector < b.selector; });
    for (const core::Attribute* a : ci->attributes) {
        ClassAttribute out;
        out.name = core::symbolText(a->name);
        out.type = core::symbolText(a->type);
        out.size = a->array ? a->size : 1;
        out.variableSize = a->array && a->offsetcount > 0;
        out.readOnly = (a->flags & (ATTR_SET_OPAQUE | ATTR_SET_OPAQUE_USER)) != 0;
        out.hidden = (a->flags & (ATTR_GET_OPAQUE | ATTR_GET_OPAQUE_USER)) != 0;
        for (const auto& [name, property] : a->properties) {
            out.properties.emplace_back(core::symbolText(name), property.text);
        }
        d.attributes.push_back(std::move(out));
    }
    return d;
}

}  // namespace kovra::host

using namespace kovra::host;
using namespace kovra::host::core;

t_class* class_new_imp(const char* name, method mnew, method mfree, long size, method,
                       const short* list) {
    std::vector<short> types;
    // Reads at most one type beyond the limit. That is enough for validTypes to reject a list that
    // is too long, instead of quietly cutting it short.
    for (const short* t = list; t && *t != A_NOTHING && types.size() <= KOVRA_MAX_TYPED_ARGS; ++t) {
        types.push_back(*t);
    }
    if (!name || !*name || !validTypes(types)) {
        postClassError(std::string("class_new: bad arguments for class \"") + (name ? name : "") +
                       "\"");
        return nullptr;
    }
    auto* ci = new ClassImpl;
    ci->name = gensym(name);
    ci->mnew = mnew;
    ci->mfree = mfree;
    // An object is never smaller than its t_object header, even if the caller passes 0.
    ci->size = std::max<long>(size, sizeof(t_object));
    ci->newTypes = std::move(types);
    auto* c = new t_class{0, ci};
    ClassTables& t = tables();
    std::lock_guard lock(t.mutex);
    // One routine inside the host is enough to make the class the host's own, even while a plug-in
    // is loading.
    ci->plugin = (inHost(mnew) || inHost(mfree)) ? nullptr : t.loading;
    t.all.push_back(c);
    return c;
}

t_max_err class_addmethod(t_class* c, method m, const char* name, ...) {
    ClassImpl* ci = impl(c);
    if (!ci || !m || !name) {
        return MAX_ERR_INVALID_PTR;
    }
    std::vector<short> types;
    va_list ap;
    va_start(ap, name);
    // Variadic arguments arrive promoted to int, so they are read as int and then narrowed. The
    // caller must end the list with A_NOTHING, and as above one type too many is read so that the
    // check can fail.
    for (short t = static_cast<short>(va_arg(ap, int));
         t != A_NOTHING && types.size() <= KOVRA_MAX_TYPED_ARGS;
         t = static_cast<short>(va_arg(ap, int))) {
        types.push_back(t);
    }
    va_end(ap);
    if (!validTypes(types)) {
        postClassError(symbolText(ci->name) + ": class_addmethod: bad argument types for \"" +
                       name + "\"");
        return MAX_ERR_GENERIC;
    }
    // Adding the same name again replaces the earlier routine and its types.
    ci->methods[gensym(name)] = MethodEntry{m, std::move(types)};
    return MAX_ERR_NONE;
}

t_max_err class_register(t_symbol* name_space, t_class* c) {
    ClassImpl* ci = impl(c);
    if (!ci || !name_space) {
        return MAX_ERR_INVALID_PTR;
    }
    ClassTables& t = tables();
    std::lock_guard lock(t.mutex);
    auto& classes = t.spaces[name_space];
    auto found = classes.find(ci->name);
    if (found != classes.end()) {
        // Registering the same class twice is harmless, while a different class of the same name
        // is refused and the first one stays.
        return found->second == c ? MAX_ERR_NONE : MAX_ERR_DUPLICATE;
    }
    classes[ci->name] = c;
    ci->registered = true;
    return MAX_ERR_NONE;
}

t_class* class_findbyname(t_symbol* name_space, t_symbol* classname) {
    ClassTables& t = tables();
    std::lock_guard lock(t.mutex);
    auto space = t.spaces.find(name_space);
    if (space == t.spaces.end()) {
        return nullptr;
    }
    auto found = space->second.find(classname);
    return found == space->second.end() ? nullptr : found->second;
}

t_symbol* class_nameget(t_class* c) {
    ClassImpl* ci = impl(c);
    return ci ? ci->name : gensym("");
}
