// Plug-ins, creation from box text, and the patch-side controls: cords, taps,
// messages into inlets.
#include "audio_internal.h"
#include "core.h"

#include <algorithm>
#include <dlfcn.h>
#include <filesystem>

namespace kovra::host::core {

// Kept on the heap so that its address stays the same while the list grows: setLoadingPlugin and
// forgetClasses identify the plug-in by this pointer.
struct Plugin {
    std::string path;
    void* handle = nullptr;
};

namespace {

struct Loader {
    // Recursive because loadClass holds it while a plug-in's main runs, and main may load or
    // create something on the same thread.
    std::recursive_mutex mutex;
    std::vector<std::string> externalsPath;
    std::vector<Plugin*> plugins;      // in load order
    std::vector<t_object*> created;    // in creation order
};

Loader& loader() {
    // Allocated once and left alive, so it can still be used while other statics are destroyed at
    // exit.
    static auto* l = new Loader;
    return *l;
}

// Added folders come before the built-in one, and loadClass takes the first match, so an added
// folder can override a built-in external. Call with the loader's mutex held.
std::vector<std::string> searchFolders() {
    std::vector<std::string> folders = loader().externalsPath;
    std::string builtIn = KOVRA_EXTERNALS_DIR;
    if (std::find(folders.begin(), folders.end(), builtIn) == folders.end()) {
        folders.push_back(builtIn);
    }
    return folders;
}

void postError(t_object* x, const std::string& text) {
    internal::writeLog(x, LogKind::Error, text);
}

bool isAttributeWord(const t_atom& a) {
    return a.a_type == A_SYM && a.a_w.w_sym && a.a_w.w_sym->s_name[0] == '@';
}

// The box dictionary: the saved values, then the box's `@name values...`
// groups (a group without values adds nothing).
t_dictionary* boxDictionary(const t_dictionary* saved, long argc, const t_atom* argv) {
    t_dictionary* d = dictionary_new();
    if (!d) {
        return nullptr;
    }
    for (const auto& [key, value] : dictionaryEntries(saved)) {
        dictionary_appendatoms(d, key, static_cast<long>(value.size()), value.data());
    }
    for (long i = 0; i < argc;) {
        // Finds the end of the group that starts at i. For "1 @a 2 3 @b @c 4" the leading 1 is
        // passed over, a gets 2 and 3, b is skipped for lack of values, and c gets 4.
        long j = i + 1;
        while (j < argc && !isAttributeWord(argv[j])) {
            ++j;
        }
        if (isAttributeWord(argv[i]) && j > i + 1) {
            dictionary_appendatoms(d, gensym(argv[i].a_w.w_sym->s_name + 1), j - i - 1,
                                   argv + i + 1);
        }
        i = j;
    }
    return d;
}

// Calls the class's new routine: an A_GIMME one gets every word of the box, a
// typed one the words before the first `@` word. `@` words are the external's
// to apply (attr_args_process); the host applies none.
void* callNew(ClassImpl* ci, t_symbol* className, std::vector<t_atom>& atoms) {
    // The count has to fit a short, so longer boxes are cut at 32767 atoms.
    const short count = static_cast<short>(std::min<size_t>(atoms.size(), 32767));
    if (ci->newTypes.size() == 1 && ci->newTypes[0] == A_GIMME) {
        return routine<void* (*)(t_symbol*, long, t_atom*)>(ci->mnew)(
            className, count, atoms.empty() ? nullptr : atoms.data());
    }
    // Only the words before the offset count here: "10 20 @x 1" passes 10 and 20.
    return callNewTyped(ci->mnew, ci->newTypes, attr_args_offset(count, atoms.data()),
                        atoms.data());
}

// Finds or loads the class, runs its new routine and records the result. An unknown class or a
// foreign pointer posts an error; a class without a new routine, or a routine that returns null,
// gives null with no message from here.
t_object* newObject(t_symbol* className, long argc, const t_atom* argv,
                    const t_dictionary* saved) {
    t_class* c = loadClass(symbolText(className));
    if (!c) {
        postError(nullptr, symbolText(className) + ": No such object");
        return nullptr;
    }
    ClassImpl* ci = impl(c);
    if (!ci->mnew) {
        return nullptr;
    }
    // The new routine receives mutable atoms, so it works on a copy and the caller's stay
    // unchanged.
    std::vector<t_atom> atoms(argv, argv + argc);
    void* x;
    if (c->c_flags & CLASS_FLAG_NEWDICTIONARY) {
        t_dictionary* box = boxDictionary(saved, argc, argv);
        if (!box) {
            return nullptr;
        }
        // The new routine is handed over as a callback for createWithDictionary to run. It still
        // sees the @ words, since atoms is not stripped.
        x = createWithDictionary(ci, box, [&] { return callNew(ci, className, atoms); });
    } else {
        x = callNew(ci, className, atoms);
    }
    if (!x) {
        return nullptr;
    }
    {
        std::lock_guard lock(hostLock());
        // A new routine can return any pointer; only one the host knows as a live object may enter
        // the list, because its entries are later passed to object_free.
        if (!liveInfo(x)) {
            postError(nullptr, symbolText(className) + ": new routine returned no host object");
            return nullptr;
        }
    }
    std::lock_guard lock(loader().mutex);
    // Added after the new routine has returned, so objects created through here inside that
    // routine stand before their creator.
    loader().created.push_back(static_cast<t_object*>(x));
    return static_cast<t_object*>(x);
}

// Relies on the map being ordered by number: the highest number plus one is the count, and gaps
// are included. Inlets 1 and 3 give 4. Call with hostLock held.
long inletCountLocked(kovra_object_info* info) {
    return 1 + (info->inlets.empty() ? 0 : info->inlets.rbegin()->first);
}

}  // namespace
}  // namespace kovra::host::core

namespace kovra::host {

using namespace core;

void addExternalsPath(const std::string& folder) {
    std::lock_guard lock(loader().mutex);
    auto& path = loader().externalsPath;
    if (std::find(path.begin(), path.end(), folder) == path.end()) {
        path.push_back(folder);
    }
}

// Returns a registered class, or loads the first matching plug-in file and runs its main to
// register it. Only the first folder that has the file is tried: a failure there ends the search.
t_class* loadClass(const std::string& className) {
    t_symbol* name = gensym(className.c_str());
    if (t_class* c = class_findbyname(gensym("box"), name)) {
        return c;
    }
    // A slash would lead the path out of the search folder.
    if (className.empty() || className.find('/') != std::string::npos) {
        return nullptr;
    }
    std::lock_guard lock(loader().mutex);
    // Another thread may have loaded the class while this one waited for the mutex.
    if (t_class* c = class_findbyname(gensym("box"), name)) {
        return c;
    }
    for (const std::string& folder : searchFolders()) {
        std::string path = folder + "/" + className + ".so";
        std::error_code ec;
        // With the error code passed in, an unreadable path counts as absent instead of throwing.
        if (!std::filesystem::is_regular_file(path, ec)) {
            continue;
        }
        auto& plugins = loader().plugins;
        if (std::any_of(plugins.begin(), plugins.end(),
                        [&](const Plugin* p) { return p->path == path; })) {
            return nullptr;  // loaded already, and its main registered no such class
        }
        // RTLD_NOW makes unresolved symbols fail here rather than at some later call; RTLD_LOCAL
        // keeps the symbols of one plug-in from resolving those of another.
        void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            const char* why = dlerror();
            postError(nullptr, className + ": cannot load " + path + ": " + (why ? why : ""));
            return nullptr;
        }
        // The entry point is `void main(void*)` (KOVRA_EXT_MAIN); it gets null.
        auto entry = reinterpret_cast<void (*)(void*)>(dlsym(handle, "main"));
        if (!entry) {
            postError(nullptr, className + ": " + path + " has no entry point main");
            dlclose(handle);
            return nullptr;
        }
        auto* plugin = new Plugin{path, handle};
        // Listed before main runs, so a request for the same path from inside main gives null
        // instead of running main again.
        plugins.push_back(plugin);
        setLoadingPlugin(plugin);
        internal::pluginMainStarted();
        entry(nullptr);
        internal::pluginMainFinished();
        setLoadingPlugin(nullptr);
        t_class* c = class_findbyname(gensym("box"), name);
        // The plug-in stays loaded even so, since its main may have registered classes under other
        // names.
        if (!c) {
            postError(nullptr, className + ": " + path + " registered no class of that name");
        }
        return c;
    }
    return nullptr;
}

// The first word must be a symbol and names the class; the rest become its arguments. "5 foo" is
// refused with an error.
t_object* createObject(std::string_view boxText, const t_dictionary* saved) {
    std::vector<t_atom> atoms = parseAtoms(boxText);
    if (atoms.empty() || atoms[0].a_type != A_SYM) {
        postError(nullptr, "bad box text \"" + std::string(boxText) + "\"");
        return nullptr;
    }
    return newObject(atoms[0].a_w.w_sym, static_cast<long>(atoms.size()) - 1, atoms.data() + 1,
                     saved);
}

t_object* createObject(std::string_view boxText) {
    return createObject(boxText, nullptr);
}

t_object* createObject(t_symbol* className, long argc, const t_atom* argv) {
    if (!className || argc < 0 || (argc > 0 && !argv)) {
        return nullptr;
    }
    return newObject(className, argc, argv, nullptr);
}

// Taken off the list first, so freeAllObjects cannot free it a second time. The mutex is released
// before object_free runs.
void freeObject(t_object* x) {
    {
        std::lock_guard lock(loader().mutex);
        std::erase(loader().created, x);
    }
    object_free(x);
}

// A live object has at least one inlet, so 0 means there is none; sendMessage relies on this.
long inletCount(t_object* x) {
    std::lock_guard lock(hostLock());
    kovra_object_info* info = liveInfo(x);
    return info ? inletCountLocked(info) : 0;
}

long outletCount(t_object* x) {
    std::lock_guard lock(hostLock());
    kovra_object_info* info = liveInfo(x);
    return info ? static_cast<long>(info->outlets.size()) : 0;
}

std::string assistText(t_object* x, bool outlet, long index) {
    CallGuard guard(x);
    if (!guard) {
        return {};
    }
    const MethodEntry* m = findMethod(guard.info()->cls, gensym("assist"));
    // A_CANT marks a method that takes plain C arguments instead of atoms, and only such a method
    // can be called with the signature used below.
    if (!m || m->types.empty() || m->types[0] != A_CANT) {
        return {};
    }
    // Zeroed, so a method that writes nothing yields an empty text; the last byte is set again
    // after the call to end a text that fills the buffer.
    char text[KOVRA_ASSIST_MAX] = {};
    routine<void (*)(void*, void*, long, long, char*)>(m->fn)(
        x, nullptr, outlet ? ASSIST_OUTLET : ASSIST_INLET, index, text);
    text[KOVRA_ASSIST_MAX - 1] = '\0';
    return text;
}

void sendMessage(t_object* x, long inlet, t_symbol* selector, long argc, const t_atom* argv) {
    if (!selector || argc < 0 || (argc > 0 && !argv)) {
        return;
    }
    long inlets = inletCount(x);
    if (inlets == 0) {
        return;
    }
    if (inlet < 0 || inlet >= inlets) {
        postError(x, "no inlet " + std::to_string(inlet));
        return;
    }
    deliver(x, 0, inlet, selector, argc, argv);
}

// Words become a message by their first atom: "5" is sent as int, "2.5" as float, "1 2 3" as list,
// and "set 4" as selector set with the argument 4.
void sendText(t_object* x, long inlet, std::string_view text) {
    std::vector<t_atom> atoms = parseAtoms(text);
    if (atoms.empty()) {
        return;
    }
    const long argc = static_cast<long>(atoms.size());
    if (atoms[0].a_type == A_SYM) {
        sendMessage(x, inlet, atoms[0].a_w.w_sym, argc - 1, argc > 1 ? atoms.data() + 1 : nullptr);
    } else if (argc == 1) {
        sendMessage(x, inlet, gensym(atoms[0].a_type == A_LONG ? "int" : "float"), 1, atoms.data());
    } else {
        sendMessage(x, inlet, gensym("list"), argc, atoms.data());
    }
}

// Makes one cord per call without looking for an equal one, so connecting twice delivers each
// message twice.
bool connect(t_object* from, long outlet, t_object* to, long inlet) {
    {
        std::lock_guard lock(hostLock());
        kovra_object_info* source = liveInfo(from);
        kovra_object_info* target = liveInfo(to);
        // The count includes gaps, so a number above 0 needs a record as well: with inlets 1 and
        // 3, inlet 2 is refused.
        if (!source || !target || outlet < 0 ||
            outlet >= static_cast<long>(source->outlets.size()) || inlet < 0 ||
            inlet >= inletCountLocked(target) || (inlet > 0 && !target->inlets.count(inlet))) {
            return false;
        }
        Outlet* o = source->outlets[outlet];
        // The cord is noted on both sides, because detachObject needs cordSources to find it from
        // the target's end.
        target->cordSources.push_back(o);
        o->cords.push_back(Cord{to, target->serial, inlet});
    }
    // Called after hostLock is released, and only when a cord was really added.
    audio::patchChanged();
    return true;
}

void tapOutlet(t_object* x, long outlet, OutletTap tap) {
    std::lock_guard lock(hostLock());
    kovra_object_info* info = liveInfo(x);
    if (info && outlet >= 0 && outlet < static_cast<long>(info->outlets.size()) && tap) {
        // Held by shared pointer, so send copies the list without copying the callables.
        info->outlets[outlet]->taps.push_back(std::make_shared<OutletTap>(std::move(tap)));
    }
}

void registerBuiltinClass(t_class* c) {
    class_register(gensym("box"), c);
}

bool objectFreeing(t_object* x) {
    std::lock_guard lock(hostLock());
    kovra_object_info* info = liveInfo(x);
    return info && info->freeing;
}

namespace internal {

std::string sourceName(t_object* x) {
    if (!x) {
        return "max";
    }
    std::lock_guard lock(hostLock());
    kovra_object_info* info = liveInfo(x);
    return info ? symbolText(info->cls->name) : "max";
}

// Takes one object at a time and frees it with the mutex released. Freeing may remove or add
// others, so the list is read afresh on each round.
void freeAllObjects() {
    for (;;) {
        t_object* x;
        {
            std::lock_guard lock(loader().mutex);
            if (loader().created.empty()) {
                return;
            }
            x = loader().created.back();
            loader().created.pop_back();
        }
        object_free(x);
    }
}

// Objects must be freed before this, because their methods live in the code being unloaded.
// Plug-ins go in reverse load order, and a second call finds an empty list.
void unloadPlugins() {
    std::vector<Plugin*> plugins;
    {
        std::lock_guard lock(loader().mutex);
        plugins.swap(loader().plugins);
    }
    for (auto it = plugins.rbegin(); it != plugins.rend(); ++it) {
        // The classes go first, since their entries point into code that dlclose may unmap.
        forgetClasses(*it);
        dlclose((*it)->handle);
        delete *it;
    }
}

}  // namespace internal
}  // namespace kovra::host
