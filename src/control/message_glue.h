// What the small control externals share between their host entry points:
// keeping exceptions out of the host, and help texts cut to the host's buffer.
#pragma once

#include "host.h"

#include <cstdio>
#include <exception>
#include <new>

namespace kovra::control {

// Handlers run on the host's main and scheduler threads: nothing may escape into them.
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

// Copies a help text into the host's buffer, cut to its size.
template <typename... Args>
void assistText(char* text, const char* format, Args... args) {
    std::snprintf(text, KOVRA_ASSIST_MAX, format, args...);
}

}  // namespace kovra::control
