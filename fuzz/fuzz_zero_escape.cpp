// ZeroEscape decoding of arbitrary text into a buffer of a chosen capacity
// never writes past it; what it decodes encodes to a text that decodes to the
// same bytes, within the size bound.
#include "zero_escape.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
    if (size < 2) {
        return 0;
    }
    const size_t capacity = 1 + (size_t{data[0]} << 8 | data[1]) % 4096;
    const std::string text(reinterpret_cast<const char*>(data + 2), size - 2);
    auto out = std::make_unique<unsigned char[]>(capacity);
    const long decoded = kovra::lzo::decodeZeroEscape(text.c_str(), out.get(), capacity);
    if (decoded < 0) {
        return 0;
    }
    if (static_cast<size_t>(decoded) > capacity) {
        std::abort();
    }
    // Encoding takes input that ends with a zero byte.
    if (decoded == 0 || out[static_cast<size_t>(decoded) - 1] != 0) {
        return 0;
    }
    std::string again;
    kovra::lzo::encodeZeroEscape(out.get(), static_cast<size_t>(decoded), again);
    if (again.size() > kovra::lzo::zeroEscapeBound(static_cast<size_t>(decoded)) ||
        std::memchr(again.data(), 0, again.size() - 1) != nullptr) {
        std::abort();
    }
    auto back = std::make_unique<unsigned char[]>(capacity);
    if (kovra::lzo::decodeZeroEscape(again.c_str(), back.get(), capacity) != decoded ||
        std::memcmp(back.get(), out.get(), static_cast<size_t>(decoded)) != 0) {
        std::abort();
    }
    return 0;
}
