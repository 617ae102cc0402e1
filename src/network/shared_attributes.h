// Attributes that worker threads read while the main thread may set them. The
// setters store, and the workers load, through atomic references, so the
// host's own getter (a plain read on the main thread) still serves them.
#pragma once

#include "host.h"

#include <atomic>

namespace kovra {

template <typename T>
T loadShared(const T& field) {
    return std::atomic_ref<T>(const_cast<T&>(field)).load(std::memory_order_relaxed);
}

template <typename T>
void storeShared(T& field, T value) {
    std::atomic_ref<T>(field).store(value, std::memory_order_relaxed);
}

// The host's setter of a char attribute: the first atom clamped to 0..255.
template <typename Object, char Object::*Field>
t_max_err setSharedChar(Object* x, void*, long argc, t_atom* argv) {
    if (argc > 0 && argv) {
        storeShared(x->*Field, static_cast<char>(atom_getcharfix(argv)));
    }
    return MAX_ERR_NONE;
}

// The host's setter of a long attribute: the first atom as an integer.
template <typename Object, t_atom_long Object::*Field>
t_max_err setSharedLong(Object* x, void*, long argc, t_atom* argv) {
    if (argc > 0 && argv) {
        storeShared(x->*Field, atom_getlong(argv));
    }
    return MAX_ERR_NONE;
}

}  // namespace kovra
