// What the small control externals share between their host entry points:
// keeping exceptions out of the host, and help texts cut to the host's buffer.
#pragma once

#include "guarded.h"
#include "host.h"

#include <cstdio>

namespace kovra::control {

// Copies a help text into the host's buffer, cut to its size.
inline void assistText(char* text, const char* plain) {
    std::snprintf(text, KOVRA_ASSIST_MAX, "%s", plain);
}

// The same for a text with values put into it.
template <typename First, typename... Rest>
void assistText(char* text, const char* format, First first, Rest... rest) {
    std::snprintf(text, KOVRA_ASSIST_MAX, format, first, rest...);
}

}  // namespace kovra::control
