// Handlers run on the host's main and scheduler threads and on network
// threads: no exception may escape from them into the host.
#pragma once

#include "host.h"

#include <exception>
#include <new>

namespace kovra {

// Runs a handler's body, reporting what it throws on the object's behalf.
// Every record begins with its host header, so any record pointer will do.
template <typename Body>
void guarded(void* x, Body&& body) {
    try {
        body();
    } catch (const std::bad_alloc&) {
        object_error(static_cast<t_object*>(x), "out of memory");
    } catch (const std::exception& e) {
        object_error(static_cast<t_object*>(x), "%s", e.what());
    }
}

}  // namespace kovra
