// The bytes the process's allocator has handed out and not yet taken back:
// what a test reads to tell whether memory stays bounded.
#pragma once

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' allocator counts for itself; this compiler ships no header
// that declares its count.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();

namespace kovra::test {
inline std::size_t bytesInUse() { return __sanitizer_get_current_allocated_bytes(); }
}  // namespace kovra::test
#else
#include <malloc.h>

namespace kovra::test {
inline std::size_t bytesInUse() {
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}
}  // namespace kovra::test
#endif
