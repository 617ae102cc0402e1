/*
 * Measures a name up to the buffer's size before copying: with size 4, "abc" fits, while "abcd"
 * measures 4 and is refused.
 */
#include "file_name.h"

#include <cstring>

namespace kovra {

bool copyFileName(char* buffer, std::size_t size, const char* name) {
    if (!buffer || size == 0) {
        return false;
    }
    buffer[0] = '\0';
    if (!name) {
        return false;
    }
    const std::size_t length = strnlen(name, size);
    if (length == size) {
        return false;
    }
    std::memcpy(buffer, name, length + 1);
    return true;
}

}  // namespace kovra
