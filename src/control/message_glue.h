// What the small control externals share between their host entry points:
// keeping exceptions out of the host, and help texts cut to the host's buffer.
#pragma once

#include "guarded.h"
#include "host.h"

#include <cstdio>

namespace kovra::control {

// Copies a help text into the host's buffer, cut to its size.
template <typename... Args>
void assistText(char* text, const char* format, Args... args) {
    std::snprintf(text, KOVRA_ASSIST_MAX, format, args...);
}

}  // namespace kovra::control
