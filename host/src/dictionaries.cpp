// Host dictionaries: keys (symbols) to atom values, in order of first entry.
// A dictionary is a host object of the class "dictionary" (name space "nobox"),
// released with object_free.
#include "core.h"

#include <algorithm>
#include <cstring>

namespace kovra::host::core {
namespace {

struct Entry {
    t_symbol* key;
    std::vector<t_atom> value;
};

struct DictionaryData {
    std::mutex mutex;
    std::vector<Entry> entries;  // in order of first entry

    Entry* find(t_symbol* key) {
        auto it = std::find_if(entries.begin(), entries.end(),
                               [key](const Entry& e) { return e.key == key; });
        return it == entries.end() ? nullptr : &*it;
    }
};

struct DictionaryObject {
    t_object header;
    DictionaryData* data;
};

void dictionaryFree(DictionaryObject* x) {
    delete x->data;
    x->data = nullptr;
}

t_class* dictionaryClass() {
    static t_class* c = [] {
        t_class* k = class_new("dictionary", nullptr,
                               reinterpret_cast<method>(reinterpret_cast<void (*)()>(&dictionaryFree)),
                               sizeof(DictionaryObject), nullptr, A_NOTHING);
        class_register(CLASS_NOBOX, k);
        return k;
    }();
    return c;
}

DictionaryData* dataOf(const t_dictionary* d) {
    return d ? reinterpret_cast<const DictionaryObject*>(d)->data : nullptr;
}

t_max_err append(t_dictionary* d, t_symbol* key, long argc, const t_atom* argv) {
    DictionaryData* data = dataOf(d);
    if (!data || !key || argc < 0 || (argc > 0 && !argv)) {
        return MAX_ERR_INVALID_PTR;
    }
    std::vector<t_atom> value(argv, argv + argc);
    std::lock_guard lock(data->mutex);
    if (Entry* e = data->find(key)) {
        e->value = std::move(value);
    } else {
        data->entries.push_back(Entry{key, std::move(value)});
    }
    return MAX_ERR_NONE;
}

// The first atom of the entry.
t_max_err first(const t_dictionary* d, t_symbol* key, t_atom* value) {
    DictionaryData* data = dataOf(d);
    if (!data || !value) {
        return MAX_ERR_INVALID_PTR;
    }
    std::lock_guard lock(data->mutex);
    Entry* e = data->find(key);
    if (!e || e->value.empty()) {
        return MAX_ERR_GENERIC;
    }
    *value = e->value.front();
    return MAX_ERR_NONE;
}

}  // namespace

std::vector<std::pair<t_symbol*, std::vector<t_atom>>> dictionaryEntries(const t_dictionary* d) {
    std::vector<std::pair<t_symbol*, std::vector<t_atom>>> out;
    if (DictionaryData* data = dataOf(d)) {
        std::lock_guard lock(data->mutex);
        for (const Entry& e : data->entries) {
            out.emplace_back(e.key, e.value);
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
    x->data = new DictionaryData;
    return reinterpret_cast<t_dictionary*>(x);
}

t_max_err dictionary_appendatom(t_dictionary* d, t_symbol* key, const t_atom* value) {
    return value ? append(d, key, 1, value) : MAX_ERR_INVALID_PTR;
}

t_max_err dictionary_appendatoms(t_dictionary* d, t_symbol* key, long argc, const t_atom* argv) {
    return append(d, key, argc, argv);
}

t_max_err dictionary_appendlong(t_dictionary* d, t_symbol* key, t_atom_long value) {
    t_atom a;
    atom_setlong(&a, value);
    return append(d, key, 1, &a);
}

t_max_err dictionary_appendfloat(t_dictionary* d, t_symbol* key, double value) {
    t_atom a;
    atom_setfloat(&a, value);
    return append(d, key, 1, &a);
}

t_max_err dictionary_appendsym(t_dictionary* d, t_symbol* key, t_symbol* value) {
    t_atom a;
    atom_setsym(&a, value);
    return append(d, key, 1, &a);
}

t_max_err dictionary_getatom(const t_dictionary* d, t_symbol* key, t_atom* value) {
    return first(d, key, value);
}

namespace {

// The typed getters read the entry's first atom as the host's atom readers do.
template <typename T, typename Read>
t_max_err firstAs(const t_dictionary* d, t_symbol* key, T* value, Read read) {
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
    *argc = static_cast<long>(e->value.size());
    *argv = e->value.empty() ? nullptr : e->value.data();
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
    char alloc = 0;
    const long n = static_cast<long>(e->value.size());
    if (t_max_err err = atom_alloc_array(n, argc, argv, &alloc)) {
        return err;
    }
    if (n > 0) {
        std::memcpy(*argv, e->value.data(), n * sizeof(t_atom));
    }
    *argc = n;
    return MAX_ERR_NONE;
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
    for (long i = 0; i < n; ++i) {
        (*keys)[i] = data->entries[i].key;
    }
    *numkeys = n;
    return MAX_ERR_NONE;
}

void dictionary_freekeys(t_dictionary*, long, t_symbol** keys) {
    sysmem_freeptr(keys);
}

t_max_err dictionary_deleteentry(t_dictionary* d, t_symbol* key) {
    DictionaryData* data = dataOf(d);
    if (!data) {
        return MAX_ERR_INVALID_PTR;
    }
    std::lock_guard lock(data->mutex);
    auto it = std::find_if(data->entries.begin(), data->entries.end(),
                           [key](const Entry& e) { return e.key == key; });
    if (it == data->entries.end()) {
        return MAX_ERR_GENERIC;
    }
    data->entries.erase(it);
    return MAX_ERR_NONE;
}

t_max_err dictionary_clear(t_dictionary* d) {
    DictionaryData* data = dataOf(d);
    if (!data) {
        return MAX_ERR_INVALID_PTR;
    }
    std::lock_guard lock(data->mutex);
    data->entries.clear();
    return MAX_ERR_NONE;
}
