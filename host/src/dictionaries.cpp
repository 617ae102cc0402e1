// Host dictionaries: keys (symbols) to values, in order of first entry, and
// the registry of named dictionaries. A dictionary is a host object of the
// class "dictionary" (name space "nobox"), released with object_free, or with
// dictobj_release once registered.
#include "core.h"

#include <algorithm>
#include <cstring>
#include <list>
#include <new>
#include <unordered_map>

namespace kovra::host::core {
namespace {

// One value: a single atom, or an A_OBJ atom of an atom array for a list.
struct Entry {
    // Never null, since store refuses a null key before it adds anything. A lookup with a null key
    // therefore just finds no entry.
    t_symbol* key;
    t_atom value;
    ValueKind kind;  // not Other: value holds a dictionary, atom array or string, owned
    bool owned() const { return kind != ValueKind::Other; }
};

// The list holds the entries and their order, and the index only speeds up lookups. The methods
// here take no lock themselves: callers hold the mutex, except dictionaryFree, which runs at the
// end of the object's life.
struct DictionaryData {
    // Most dictionaries hold a few keys, and a search of those costs less
    // than a hash table's upkeep: the index is made once there are more.
    static constexpr std::size_t mostUnindexed = 8;

    // Guards both the list and the index. It has to be released before owned objects are freed,
    // because freeing a nested dictionary takes that one's mutex and the host lock.
    std::mutex mutex;
    std::list<Entry> entries;  // in order of first entry; nodes never move
    std::unordered_map<t_symbol*, std::list<Entry>::iterator> byKey;  // empty while few

    std::list<Entry>::iterator position(t_symbol* key) {
        // An empty index means "search the list", not "no entries". Once built, the index covers
        // every entry and is kept when the dictionary shrinks, so going from 9 entries down to 3
        // still uses it; it is empty again when the last entry goes.
        if (byKey.empty()) {
            return std::find_if(entries.begin(), entries.end(),
                                [key](const Entry& e) { return e.key == key; });
        }
        auto it = byKey.find(key);
        return it == byKey.end() ? entries.end() : it->second;
    }
    Entry* find(t_symbol* key) {
        auto it = position(key);
        return it == entries.end() ? nullptr : &*it;
    }
    // Adds the entry, or throws std::bad_alloc and leaves the dictionary as it was.
    void add(const Entry& e) {
        // This append is outside the try because a push_back that throws leaves the list
        // unchanged, so there is nothing to undo.
        entries.push_back(e);
        try {
            if (!byKey.empty()) {
                byKey.emplace(e.key, std::prev(entries.end()));
            } else if (entries.size() > mostUnindexed) {
                // The ninth entry (9 > 8) triggers the build. The index is filled in a local map
                // and swapped in when complete: if an insertion throws halfway, byKey stays empty
                // and the list search remains correct, whereas a half-filled byKey would hide
                // entries.
                decltype(byKey) index;
                for (auto it = entries.begin(); it != entries.end(); ++it) {
                    index.emplace(it->key, it);
                }
                byKey.swap(index);
            }
        } catch (const std::bad_alloc&) {
            // The new entry is still the last one, so popping it restores the earlier state. A
            // copied Entry frees nothing when destroyed, so the object in it stays with the
            // caller.
            entries.pop_back();
            throw;
        }
    }
    // Removes the entry; its owned object, if any, is the caller's.
    t_object* remove(t_symbol* key) {
        // The key must be present, because the position is dereferenced unchecked; removeEntry
        // looks it up first under the same lock.
        auto it = position(key);
        t_object* owned = it->owned() ? it->value.a_w.w_obj : nullptr;
        // The index entry goes before the node, so that byKey never holds an iterator to an erased
        // node. With no index this erase does nothing.
        byKey.erase(key);
        entries.erase(it);
        return owned;
    }
    // Empties the dictionary, adding what its entries owned to `owned`.
    void clear(std::vector<t_object*>& owned) {
        while (!entries.empty()) {
            if (entries.front().owned()) {
                // The pointer is recorded before the entry is popped, so an owned object is at
                // every moment reachable from the list or from the vector.
                owned.push_back(entries.front().value.a_w.w_obj);
            }
            entries.pop_front();
        }
        // An empty index also puts the dictionary back into list-search mode for its next few
        // entries.
        byKey.clear();
    }
};

// The data lives in the record: the host's dictionaries are made by the
// thousand (a document's elements) and freed as often.
struct DictionaryObject {
    t_object header;
    DictionaryData data;  // made by dictionary_new, the class's only maker
};

// Free routine of the class. The name goes first, so that nobody can find and retain the
// dictionary by name while its contents are taken apart. The host lock is dropped before
// freeOwned, which takes it again for nested objects.
void dictionaryFree(DictionaryObject* x) {
    {
        std::lock_guard lock(hostLock());
        forgetNames(&x->header);
    }
    std::vector<t_object*> owned;
    x->data.clear(owned);
    // Counterpart of the placement new in dictionary_new: the record is raw memory to the object
    // system, so the destructor has to be called by hand.
    x->data.~DictionaryData();
    freeOwned(std::move(owned));
}

// Casts away const because readers must lock the mutex too. Only null is checked: the pointer is
// taken to be a dictionary, so callers must not pass another kind of object.
DictionaryData* dataOf(const t_dictionary* d) {
    auto* x = reinterpret_cast<DictionaryObject*>(const_cast<t_dictionary*>(d));
    return x ? &x->data : nullptr;
}

// valueKind takes the host lock, so the kind is settled before store locks the dictionary. An
// object of any other class counts as Other and is stored as a plain pointer the dictionary does
// not own.
ValueKind kindOf(const t_atom& a) {
    return a.a_type == A_OBJ ? valueKind(a.a_w.w_obj) : ValueKind::Other;
}

// Stores the value atom under the key: replaces the value of an existing key
// in its place, or adds the key at the end.
t_max_err store(t_dictionary* d, t_symbol* key, const t_atom& value, ValueKind kind) {
    // On success the dictionary owns a value whose kind is not Other; on any error ownership stays
    // with the caller, which must free the value or keep it. A dictionary cannot be stored
    // directly in itself, as freeing it would then free it twice.
    DictionaryData* data = dataOf(d);
    const bool owned = kind != ValueKind::Other;
    if (!data || !key || (owned && value.a_w.w_obj == reinterpret_cast<t_object*>(d))) {
        return MAX_ERR_INVALID_PTR;
    }
    t_object* old = nullptr;
    try {
        std::lock_guard lock(data->mutex);
        if (Entry* e = data->find(key)) {
            // Storing the object that the entry already holds must not free it, or the entry would
            // be left with a dead pointer.
            if (e->owned() && !(owned && e->value.a_w.w_obj == value.a_w.w_obj)) {
                old = e->value.a_w.w_obj;
            }
            e->value = value;
            e->kind = kind;
        } else {
            data->add(Entry{key, value, kind});
        }
    } catch (const std::bad_alloc&) {
        return MAX_ERR_OUT_OF_MEM;
    }
    // Done after the lock is released, as freeOwned requires.
    if (old) {
        freeOwned({old});
    }
    return MAX_ERR_NONE;
}

// One atom is stored bare and any other count goes into a new atom array. So a list of 1 reads
// back through dictionary_getatoms with count 1 but is not an atom array entry, while a list of 0
// is an entry with an empty array.
t_max_err appendList(t_dictionary* d, t_symbol* key, long argc, const t_atom* argv) {
    if (!dataOf(d) || !key || argc < 0 || (argc > 0 && !argv)) {
        return MAX_ERR_INVALID_PTR;
    }
    if (argc == 1) {
        return store(d, key, argv[0], kindOf(argv[0]));
    }
    t_atomarray* array = atomarray_new(argc, const_cast<t_atom*>(argv));
    if (!array) {
        return MAX_ERR_OUT_OF_MEM;
    }
    t_atom a;
    atom_setobj(&a, array);
    t_max_err err = store(d, key, a, ValueKind::AtomArray);
    if (err != MAX_ERR_NONE) {
        // The array has taken over the objects among its atoms. It must forget them before it is
        // freed, because after a failed append they still belong to the caller.
        arrayDisown(array);
        object_free(array);
    }
    return err;
}

t_max_err appendObject(t_dictionary* d, t_symbol* key, t_object* value, ValueKind kind) {
    // Checking the actual kind keeps the entry's kind truthful; the getters and the freeing of
    // owned values rely on it.
    if (!value || valueKind(value) != kind) {
        return MAX_ERR_INVALID_PTR;
    }
    t_atom a;
    atom_setobj(&a, value);
    return store(d, key, a, kind);
}

// The entry's atoms: a list's own atoms, or the one atom. Dictionary lock held.
std::pair<long, t_atom*> atomsOf(Entry& e) {
    // Both results point into the dictionary's own storage, not to a copy. The single atom's
    // address survives the adding of other keys because list nodes do not move.
    return e.kind == ValueKind::AtomArray ? arrayAtoms(e.value.a_w.w_obj)
                                          : std::pair<long, t_atom*>{1, &e.value};
}

// The first of the entry's atoms.
t_max_err first(const t_dictionary* d, t_symbol* key, t_atom* value) {
    DictionaryData* data = dataOf(d);
    if (!data || !value) {
        return MAX_ERR_INVALID_PTR;
    }
    std::lock_guard lock(data->mutex);
    Entry* e = data->find(key);
    if (!e) {
        return MAX_ERR_GENERIC;
    }
    auto [argc, argv] = atomsOf(*e);
    // An entry holding an empty list exists but has no first atom, so it gives the same error as a
    // missing key.
    if (argc == 0) {
        return MAX_ERR_GENERIC;
    }
    *value = argv[0];
    return MAX_ERR_NONE;
}

// The object the entry holds when it is of that kind.
t_max_err objectOf(const t_dictionary* d, t_symbol* key, ValueKind kind, t_object** value) {
    // Hands out a borrowed pointer: the dictionary still owns the object, so the caller must not
    // free it, and it dies when the entry is deleted or replaced.
    DictionaryData* data = dataOf(d);
    if (!data || !value) {
        return MAX_ERR_INVALID_PTR;
    }
    std::lock_guard lock(data->mutex);
    Entry* e = data->find(key);
    if (!e || e->kind != kind) {
        return MAX_ERR_GENERIC;
    }
    *value = e->value.a_w.w_obj;
    return MAX_ERR_NONE;
}

}  // namespace

t_class* dictionaryClass() {
    // The static initializer runs once, even when several threads make their first dictionary
    // together. There is no new routine, since instances come from dictionary_new.
    static t_class* c = [] {
        t_class* k = class_new("dictionary", nullptr,
                               reinterpret_cast<method>(reinterpret_cast<void (*)()>(&dictionaryFree)),
                               sizeof(DictionaryObject), nullptr, A_NOTHING);
        class_register(CLASS_NOBOX, k);
        return k;
    }();
    return c;
}

std::vector<std::pair<t_symbol*, std::vector<t_atom>>> dictionaryEntries(const t_dictionary* d) {
    std::vector<std::pair<t_symbol*, std::vector<t_atom>>> out;
    if (DictionaryData* data = dataOf(d)) {
        std::lock_guard lock(data->mutex);
        for (Entry& e : data->entries) {
            auto [argc, argv] = atomsOf(e);
            // The atoms are copied under the lock, so callers can run setters over the result
            // without holding it. The copy is shallow: objects named by A_OBJ atoms still belong
            // to the dictionary. A null dictionary gives an empty result.
            out.emplace_back(e.key, std::vector<t_atom>(argv, argv + argc));
        }
    }
    return out;
}

}  // namespace kovra::host::core

using namespace kovra::host::core;

t_dictionary* dictionary_new(void) {
    auto* x = static_cast<DictionaryObject*>(object_alloc(dictionaryClass()));
    if (!x) {
        return nullptr;
    }
    // object_alloc knows nothing of C++ members, so the mutex, list and index are constructed
    // here, before anyone can use the dictionary.
    new (&x->data) DictionaryData;
    return reinterpret_cast<t_dictionary*>(x);
}

t_max_err dictionary_appendatom(t_dictionary* d, t_symbol* key, const t_atom* value) {
    return value ? appendList(d, key, 1, value) : MAX_ERR_INVALID_PTR;
}

t_max_err dictionary_appendatoms(t_dictionary* d, t_symbol* key, long argc, const t_atom* argv) {
    return appendList(d, key, argc, argv);
}

t_max_err dictionary_appendlong(t_dictionary* d, t_symbol* key, t_atom_long value) {
    t_atom a;
    atom_setlong(&a, value);
    return store(d, key, a, ValueKind::Other);
}

t_max_err dictionary_appendfloat(t_dictionary* d, t_symbol* key, double value) {
    t_atom a;
    atom_setfloat(&a, value);
    return store(d, key, a, ValueKind::Other);
}

t_max_err dictionary_appendsym(t_dictionary* d, t_symbol* key, t_symbol* value) {
    t_atom a;
    atom_setsym(&a, value);
    return store(d, key, a, ValueKind::Other);
}

t_max_err dictionary_appenddictionary(t_dictionary* d, t_symbol* key, t_object* value) {
    return appendObject(d, key, value, ValueKind::Dictionary);
}

t_max_err dictionary_appendatomarray(t_dictionary* d, t_symbol* key, t_object* value) {
    return appendObject(d, key, value, ValueKind::AtomArray);
}

t_max_err dictionary_appendstring(t_dictionary* d, t_symbol* key, const char* value) {
    // Checked before the string is made, so that a bad call allocates nothing.
    if (!dataOf(d) || !key) {
        return MAX_ERR_INVALID_PTR;
    }
    t_string* s = string_new(value);
    if (!s) {
        return MAX_ERR_OUT_OF_MEM;
    }
    t_max_err err = appendObject(d, key, reinterpret_cast<t_object*>(s), ValueKind::String);
    if (err != MAX_ERR_NONE) {
        // The append took no ownership, so the new string is freed here.
        object_free(s);
    }
    return err;
}

// Copies the stored atom as it is: for a list that is the A_OBJ atom of its array, not the first
// element, which is what the typed getters read.
t_max_err dictionary_getatom(const t_dictionary* d, t_symbol* key, t_atom* value) {
    DictionaryData* data = dataOf(d);
    if (!data || !value) {
        return MAX_ERR_INVALID_PTR;
    }
    std::lock_guard lock(data->mutex);
    Entry* e = data->find(key);
    if (!e) {
        return MAX_ERR_GENERIC;
    }
    *value = e->value;
    return MAX_ERR_NONE;
}

namespace {

// The typed getters read the entry's first atom as the host's atom readers do.
template <typename T, typename Read>
t_max_err firstAs(const t_dictionary* d, t_symbol* key, T* value, Read read) {
    // Reads into a local atom, so *value keeps its old content on an error. A list of 3 and 4 read
    // as a long gives 3. An atom of another type is no error here: the reader's conversion decides
    // the result.
    t_atom a;
    t_max_err err = value ? first(d, key, &a) : MAX_ERR_INVALID_PTR;
    if (err == MAX_ERR_NONE) {
        *value = read(&a);
    }
    return err;
}

}  // namespace

t_max_err dictionary_getlong(const t_dictionary* d, t_symbol* key, t_atom_long* value) {
    return firstAs(d, key, value, atom_getlong);
}

t_max_err dictionary_getfloat(const t_dictionary* d, t_symbol* key, double* value) {
    return firstAs(d, key, value, atom_getfloat);
}

t_max_err dictionary_getsym(const t_dictionary* d, t_symbol* key, t_symbol** value) {
    return firstAs(d, key, value, atom_getsym);
}

// Returns pointers into the dictionary, which the caller must not free. They outlast the lock, so
// they hold only until the entry is replaced or removed; dictionary_copyatoms gives atoms that do
// not depend on the entry.
t_max_err dictionary_getatoms(const t_dictionary* d, t_symbol* key, long* argc, t_atom** argv) {
    DictionaryData* data = dataOf(d);
    if (!data || !argc || !argv) {
        return MAX_ERR_INVALID_PTR;
    }
    std::lock_guard lock(data->mutex);
    Entry* e = data->find(key);
    if (!e) {
        *argc = 0;
        *argv = nullptr;
        return MAX_ERR_GENERIC;
    }
    std::tie(*argc, *argv) = atomsOf(*e);
    return MAX_ERR_NONE;
}

t_max_err dictionary_copyatoms(const t_dictionary* d, t_symbol* key, long* argc, t_atom** argv) {
    DictionaryData* data = dataOf(d);
    if (!data || !argc || !argv) {
        return MAX_ERR_INVALID_PTR;
    }
    std::lock_guard lock(data->mutex);
    Entry* e = data->find(key);
    if (!e) {
        return MAX_ERR_GENERIC;
    }
    auto [n, atoms] = atomsOf(*e);
    char alloc = 0;
    if (t_max_err err = atom_alloc_array(n, argc, argv, &alloc)) {
        return err;
    }
    // An empty list has no atoms to copy, and its pointer may be null, which memcpy does not
    // accept even for zero bytes.
    if (n > 0) {
        std::memcpy(*argv, atoms, n * sizeof(t_atom));
    }
    *argc = n;
    return MAX_ERR_NONE;
}

t_max_err dictionary_getdictionary(const t_dictionary* d, t_symbol* key, t_object** value) {
    return objectOf(d, key, ValueKind::Dictionary, value);
}

t_max_err dictionary_getatomarray(const t_dictionary* d, t_symbol* key, t_object** value) {
    return objectOf(d, key, ValueKind::AtomArray, value);
}

t_max_err dictionary_getstring(const t_dictionary* d, t_symbol* key, const char** value) {
    if (!value) {
        return MAX_ERR_INVALID_PTR;
    }
    t_object* s = nullptr;
    t_max_err err = objectOf(d, key, ValueKind::String, &s);
    // The text belongs to the string object in the entry, so it lasts only as long as that entry's
    // value.
    if (err == MAX_ERR_NONE) {
        *value = stringText(s);
    }
    return err;
}

long dictionary_entryisdictionary(const t_dictionary* d, t_symbol* key) {
    t_object* o = nullptr;
    // Asks the getter and drops the pointer, so a null dictionary, a missing key and a value of
    // another kind all answer 0.
    return dictionary_getdictionary(d, key, &o) == MAX_ERR_NONE;
}

long dictionary_entryisatomarray(const t_dictionary* d, t_symbol* key) {
    t_object* o = nullptr;
    return dictionary_getatomarray(d, key, &o) == MAX_ERR_NONE;
}

long dictionary_entryisstring(const t_dictionary* d, t_symbol* key) {
    const char* s = nullptr;
    return dictionary_getstring(d, key, &s) == MAX_ERR_NONE;
}

long dictionary_hasentry(const t_dictionary* d, t_symbol* key) {
    DictionaryData* data = dataOf(d);
    if (!data) {
        return 0;
    }
    std::lock_guard lock(data->mutex);
    return data->find(key) ? 1 : 0;
}

t_atom_long dictionary_getentrycount(const t_dictionary* d) {
    DictionaryData* data = dataOf(d);
    if (!data) {
        return 0;
    }
    std::lock_guard lock(data->mutex);
    return static_cast<t_atom_long>(data->entries.size());
}

// The key array is a snapshot that the caller gives back with dictionary_freekeys. Room for at
// least one key is asked for, so an empty dictionary also yields a real pointer and null can only
// mean that memory ran out.
t_max_err dictionary_getkeys(const t_dictionary* d, long* numkeys, t_symbol*** keys) {
    DictionaryData* data = dataOf(d);
    if (!data || !numkeys || !keys) {
        return MAX_ERR_INVALID_PTR;
    }
    std::lock_guard lock(data->mutex);
    const long n = static_cast<long>(data->entries.size());
    *numkeys = 0;
    *keys = reinterpret_cast<t_symbol**>(sysmem_newptr(std::max(n, 1L) * sizeof(t_symbol*)));
    if (!*keys) {
        return MAX_ERR_OUT_OF_MEM;
    }
    long i = 0;
    for (const Entry& e : data->entries) {
        (*keys)[i++] = e.key;
    }
    *numkeys = n;
    return MAX_ERR_NONE;
}

void dictionary_freekeys(t_dictionary*, long, t_symbol** keys) {
    sysmem_freeptr(keys);
}

namespace {

t_max_err removeEntry(t_dictionary* d, t_symbol* key, bool freeValue) {
    DictionaryData* data = dataOf(d);
    if (!data) {
        return MAX_ERR_INVALID_PTR;
    }
    t_object* owned = nullptr;
    {
        std::lock_guard lock(data->mutex);
        // A missing key has to be caught here, since remove relies on finding it.
        if (!data->find(key)) {
            return MAX_ERR_GENERIC;
        }
        owned = data->remove(key);
    }
    // Freed outside the lock. When the value is not to be freed, the object simply leaves the
    // dictionary's ownership.
    if (owned && freeValue) {
        freeOwned({owned});
    }
    return MAX_ERR_NONE;
}

}  // namespace

t_max_err dictionary_deleteentry(t_dictionary* d, t_symbol* key) {
    return removeEntry(d, key, true);
}

// The removed object is not returned, so a caller that wants to keep or free it must fetch its
// pointer before this call.
t_max_err dictionary_chuckentry(t_dictionary* d, t_symbol* key) {
    return removeEntry(d, key, false);
}

t_max_err dictionary_clear(t_dictionary* d) {
    DictionaryData* data = dataOf(d);
    if (!data) {
        return MAX_ERR_INVALID_PTR;
    }
    std::vector<t_object*> owned;
    {
        // The lock covers only the emptying; the values are freed afterwards, when the dictionary
        // is already usable again.
        std::lock_guard lock(data->mutex);
        data->clear(owned);
    }
    freeOwned(std::move(owned));
    return MAX_ERR_NONE;
}

// ---------------------------------------------------------------- named dictionaries

t_dictionary* dictobj_register(t_dictionary* d, t_symbol** name) {
    if (!dataOf(d) || !name) {
        return nullptr;
    }
    // A null or empty name is replaced by a unique one, which is written back to the caller even
    // if the registration then fails.
    if (!*name || !(*name)->s_name[0]) {
        *name = symbol_unique();
    }
    // Null means that the name belongs to another object or that d already has one; d is not freed
    // and stays with the caller.
    return registerNamed(gensym("dictionary"), *name, reinterpret_cast<t_object*>(d)) ? d
                                                                                      : nullptr;
}

// The reference added here has to be given back with dictobj_release, or the dictionary is never
// freed.
t_dictionary* dictobj_findregistered_retain(t_symbol* name) {
    return name ? reinterpret_cast<t_dictionary*>(findNamedRetain(gensym("dictionary"), name))
                : nullptr;
}

t_max_err dictobj_release(t_dictionary* d) {
    if (!d) {
        return MAX_ERR_INVALID_PTR;
    }
    switch (releaseNamed(reinterpret_cast<t_object*>(d))) {
    case Release::NotRegistered:
        // A dictionary without a name has no reference count, so it is left alone and has to be
        // freed with object_free.
        return MAX_ERR_GENERIC;
    case Release::Retained:
        return MAX_ERR_NONE;
    case Release::Last:
        break;
    }
    // Reached only for the last reference. releaseNamed has already removed the name, so no other
    // thread can retain the dictionary between that step and this free.
    object_free(d);
    return MAX_ERR_NONE;
}

t_symbol* dictobj_namefromptr(t_dictionary* d) {
    return d ? nameOf(reinterpret_cast<t_object*>(d)) : nullptr;
}
