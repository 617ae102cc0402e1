// An external's record, built in place in the memory the host allocates and
// torn down from the class's free routine.
#pragma once

#include "host.h"

#include <atomic>
#include <exception>
#include <new>
#include <thread>
#include <utility>

namespace kovra {

namespace detail {
// The record whose construction failed while the host frees it: its free
// routine runs synchronously and must not touch its members. Not thread-local:
// an unloaded plug-in must leave no thread-local storage behind in threads.
inline std::atomic<const void*> abandonedRecord{nullptr};
}  // namespace detail

// The new routine's body. The host's header (the first member of T) is kept
// across the construction, which may zero it. On a failed construction the
// failure is posted and the memory goes back to the host.
template <typename T, typename... A>
T* newObject(t_class* c, A&&... args) {
    void* memory = object_alloc(c);
    if (!memory) {
        return nullptr;
    }
    auto* header = static_cast<t_object*>(memory);
    const t_object saved = *header;
    try {
        auto* x = new (memory) T(std::forward<A>(args)...);
        *header = saved;
        return x;
    } catch (const std::exception& e) {
        *header = saved;
        object_error(nullptr, "%s: %s", class_nameget(c)->s_name, e.what());
        const void* none = nullptr;
        while (!detail::abandonedRecord.compare_exchange_weak(none, memory)) {
            none = nullptr;
            std::this_thread::yield();
        }
        object_free(memory);
        detail::abandonedRecord.store(nullptr);
        return nullptr;
    }
}

// The new routine's body for a class with a creation dictionary: the record,
// then the box's attribute arguments and the dictionary's values applied to
// it. None without a dictionary.
template <typename T>
T* newObjectWithAttributes(t_class* c, long argc, t_atom* argv) {
    t_dictionary* d = object_dictionaryarg(argc, argv);
    if (!d) {
        return nullptr;
    }
    auto* x = newObject<T>(c);
    if (x) {
        attr_args_process(x, static_cast<short>(argc), argv);
        attr_dictionary_process(x, d);
    }
    return x;
}

// The free routine's body: `teardown` (what must go in a given order, before
// the members do), then the destructor. Neither runs for a record whose
// construction failed.
template <typename T, typename Teardown>
void freeObject(T* x, Teardown&& teardown) {
    if (x == detail::abandonedRecord) {
        return;
    }
    teardown();
    x->~T();
}

template <typename T>
void freeObject(T* x) {
    freeObject(x, [] {});
}

}  // namespace kovra
