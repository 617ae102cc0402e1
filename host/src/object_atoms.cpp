// The objects that dictionary values hold besides plain atoms: atom arrays
// (immutable lists that own the dictionaries, arrays and strings among their
// atoms) and strings (immutable texts). Both are "nobox" host objects.
#include "core.h"

#include <new>
#include <string>

namespace kovra::host::core {
namespace {

struct AtomArrayObject {
    t_object header;
    std::vector<t_atom>* atoms;
    // The objects among the atoms that are freed with the array. Emptying this list gives up
    // ownership without changing the atoms.
    std::vector<t_object*>* owned;
};

struct StringObject {
    t_object header;
    std::string* text;
};

// The owned list is moved out first, so the array's own storage is gone before its objects are
// freed. Either pointer may still be null when atomarray_new ran out of memory halfway.
void atomArrayFree(AtomArrayObject* x) {
    std::vector<t_object*> owned;
    if (x->owned) {
        owned.swap(*x->owned);
    }
    delete x->atoms;
    delete x->owned;
    x->atoms = nullptr;
    x->owned = nullptr;
    freeOwned(std::move(owned));
}

void stringFree(StringObject* x) {
    delete x->text;
    x->text = nullptr;
}

template <typename Record>
t_class* noboxClass(const char* name, void (*freeRoutine)(Record*)) {
    t_class* c = class_new(name, nullptr,
                           reinterpret_cast<method>(reinterpret_cast<void (*)()>(freeRoutine)),
                           sizeof(Record), nullptr, A_NOTHING);
    class_register(CLASS_NOBOX, c);
    return c;
}

AtomArrayObject* arrayOf(const void* x) {
    return valueKind(x) == ValueKind::AtomArray
               ? static_cast<AtomArrayObject*>(const_cast<void*>(x))
               : nullptr;
}

// Objects freed by a free already running on this thread wait in its list.
thread_local std::vector<t_object*>* freeing = nullptr;

}  // namespace

// Frees nested values in a loop instead of by recursion. If array A owns B and B owns C, freeing B
// calls this again through atomArrayFree; that inner call only appends C to the outer list and
// returns, and the outer loop frees C next. Deep nesting therefore does not use up the stack.
void freeOwned(std::vector<t_object*> objects) {
    if (freeing) {
        freeing->insert(freeing->end(), objects.begin(), objects.end());
        return;
    }
    freeing = &objects;
    while (!objects.empty()) {
        t_object* o = objects.back();
        // Taken off before the free, because that free may append to this same list.
        objects.pop_back();
        object_free(o);
    }
    freeing = nullptr;
}

// The class is made and registered on the first call; later calls return the same one, so
// valueKind can compare class pointers.
t_class* atomArrayClass() {
    static t_class* c = noboxClass<AtomArrayObject>("atomarray", &atomArrayFree);
    return c;
}

t_class* stringClass() {
    static t_class* c = noboxClass<StringObject>("string", &stringFree);
    return c;
}

// Tells what a pointer taken from an atom refers to. The three classes are fetched before the
// lock, so making one on first use does not run with the host lock held. The registry is asked
// before o_class is read, so a pointer to an object already freed gives Other and is not followed.
ValueKind valueKind(const void* x) {
    if (!x) {
        return ValueKind::Other;
    }
    t_class* dictionary = dictionaryClass();
    t_class* array = atomArrayClass();
    t_class* string = stringClass();
    std::lock_guard lock(hostLock());
    if (!liveInfo(x)) {
        return ValueKind::Other;
    }
    t_class* c = static_cast<const t_object*>(x)->o_class;
    return c == dictionary ? ValueKind::Dictionary
           : c == array    ? ValueKind::AtomArray
           : c == string   ? ValueKind::String
                           : ValueKind::Other;
}

// Does not check the kind: the caller must know that this is a live atom array. The pointer leads
// into the array's own storage, so an append may invalidate it.
std::pair<long, t_atom*> arrayAtoms(void* array) {
    auto* a = static_cast<AtomArrayObject*>(array);
    return {static_cast<long>(a->atoms->size()), a->atoms->empty() ? nullptr : a->atoms->data()};
}

// After this, freeing the array leaves the objects among its atoms alive, and whoever called must
// see to them.
void arrayDisown(t_atomarray* array) {
    if (AtomArrayObject* a = arrayOf(array)) {
        a->owned->clear();
    }
}

const char* stringText(const void* x) {
    if (valueKind(x) != ValueKind::String) {
        return nullptr;
    }
    const auto* s = static_cast<const StringObject*>(x);
    return s->text ? s->text->c_str() : nullptr;
}

}  // namespace kovra::host::core

using namespace kovra::host::core;

// On success the array takes over the dictionaries, arrays and strings among the atoms. Other
// objects are kept as plain pointers and are not freed with it. The atoms themselves are copied.
t_atomarray* atomarray_new(long ac, t_atom* av) {
    if (ac < 0 || (ac > 0 && !av)) {
        return nullptr;
    }
    auto* x = static_cast<AtomArrayObject*>(object_alloc(atomArrayClass()));
    if (!x) {
        return nullptr;
    }
    try {
        x->atoms = new std::vector<t_atom>(av, av + ac);
        x->owned = new std::vector<t_object*>;
        for (const t_atom& a : *x->atoms) {
            if (a.a_type == A_OBJ && valueKind(a.a_w.w_obj) != ValueKind::Other) {
                x->owned->push_back(a.a_w.w_obj);
            }
        }
    } catch (const std::bad_alloc&) {
        // Nothing is taken over when the array cannot be made.
        if (x->owned) {
            x->owned->clear();
        }
        object_free(x);
        return nullptr;
    }
    return reinterpret_cast<t_atomarray*>(x);
}

t_max_err atomarray_getatoms(t_atomarray* x, long* ac, t_atom** av) {
    AtomArrayObject* a = arrayOf(x);
    if (!a || !ac || !av) {
        return MAX_ERR_INVALID_PTR;
    }
    *ac = static_cast<long>(a->atoms->size());
    *av = a->atoms->empty() ? nullptr : a->atoms->data();
    return MAX_ERR_NONE;
}

t_atom_long atomarray_getsize(t_atomarray* x) {
    AtomArrayObject* a = arrayOf(x);
    return a ? static_cast<t_atom_long>(a->atoms->size()) : 0;
}

t_max_err atomarray_getindex(t_atomarray* x, long index, t_atom* av) {
    AtomArrayObject* a = arrayOf(x);
    if (!a || !av) {
        return MAX_ERR_INVALID_PTR;
    }
    if (index < 0 || index >= static_cast<long>(a->atoms->size())) {
        // An index out of range gets another error than a bad pointer, so callers can tell the two
        // apart.
        return MAX_ERR_GENERIC;
    }
    *av = (*a->atoms)[index];
    return MAX_ERR_NONE;
}

void atomarray_appendatom(t_atomarray* x, t_atom* a) {
    AtomArrayObject* array = arrayOf(x);
    if (!array || !a) {
        return;
    }
    const bool owns = a->a_type == A_OBJ && valueKind(a->a_w.w_obj) != ValueKind::Other;
    try {
        array->atoms->push_back(*a);
    } catch (const std::bad_alloc&) {
        return;
    }
    try {
        if (owns) {
            array->owned->push_back(a->a_w.w_obj);
        }
    } catch (const std::bad_alloc&) {
        // Both lists change or neither does: an object that could not be recorded as owned is
        // taken out of the atoms again, and stays with the caller.
        array->atoms->pop_back();
    }
}

t_string* string_new(const char* psz) {
    auto* x = static_cast<StringObject*>(object_alloc(stringClass()));
    if (!x) {
        return nullptr;
    }
    try {
        // A null pointer makes an empty text, not a failure.
        x->text = new std::string(psz ? psz : "");
    } catch (const std::bad_alloc&) {
        object_free(x);
        return nullptr;
    }
    return reinterpret_cast<t_string*>(x);
}

const char* string_getptr(t_string* x) {
    return stringText(x);
}
