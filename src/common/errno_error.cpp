#include "errno_error.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kovra {

namespace {

// The formatter gets 255 bytes, so every stored text is at most 254 characters.
constexpr size_t formatLimit = ErrnoError::textSize - 1;

}  // namespace

long ErrnoError::setFromErrno(long code, const char* prefix) {
    code_ = code;
    text_[0] = '\0';
    if (code != 0) {
        char buffer[textSize];
        // The GNU strerror_r answers a pointer that may or may not be the buffer.
        const char* description = strerror_r(static_cast<int>(code), buffer, sizeof buffer);
        std::snprintf(text_, formatLimit, "%s%s", prefix ? prefix : "", description);
    }
    return code_;
}

long ErrnoError::setMessage(const char* message, long code) {
    code_ = code;
    std::snprintf(text_, formatLimit, "%s", message ? message : "");
    return code_;
}

void ErrnoError::clear() {
    code_ = 0;
    text_[0] = '\0';
}

void ErrnoError::reset(ErrnoError* error) {
    errno = 0;
    if (error) {
        error->clear();
    }
}

}  // namespace kovra
