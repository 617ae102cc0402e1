// Attributes that worker threads read while the main thread may set them. The
// setters store, and the workers load, through atomic references, so the
// host's own getter (a plain read on the main thread) still serves them.
#pragma once

#include "host.h"

#include <algorithm>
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

// An on/off flag stored as a char: 0 for 0, and any other int kept non-zero
// (clamped to 1..255), so that `verbose 256` and `ipv6 -1` mean on, like
// every other non-zero value, in every external.
inline char flagChar(t_atom_long value) {
    return value == 0 ? 0 : static_cast<char>(static_cast<unsigned char>(std::clamp<t_atom_long>(value, 1, 255)));
}

// The setter of an on/off char attribute (`verbose`): the first atom's int.
template <typename Object, char Object::*Field>
t_max_err setSharedOnOff(Object* x, void*, long argc, t_atom* argv) {
    if (argc > 0 && argv) {
        storeShared(x->*Field, flagChar(atom_getlong(argv)));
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
