#pragma once

#include <cstddef>

namespace kovra {

// Copies a file name from a message into a buffer of the host's, or refuses
// it (false, buffer emptied) when it does not fit with its terminating zero:
// a name cut short names another file, which a write would then overwrite.
bool copyFileName(char* buffer, std::size_t size, const char* name);

template <std::size_t N>
bool copyFileName(char (&buffer)[N], const char* name) {
    return copyFileName(buffer, N, name);
}

}  // namespace kovra
