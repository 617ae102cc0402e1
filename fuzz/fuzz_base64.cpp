// Base64 decoding of arbitrary text never reads outside it and gives at most
// three bytes per four characters; text without zero bytes encodes and
// decodes back to itself.
#include "base64_coding.h"

#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string decoded;
    if (kovra::base64::decodeText(text, decoded)) {
        if (size % 4 != 0 || decoded.size() > size / 4 * 3 || decoded.find('\0') != std::string::npos) {
            std::abort();
        }
    } else if (size % 4 == 0) {
        std::abort();
    }
    const std::string plain(text.substr(0, text.find('\0')));
    std::string encoded;
    kovra::base64::encodeText(plain, encoded);
    std::string back;
    if (!kovra::base64::decodeText(encoded, back) || back != plain) {
        std::abort();
    }
    return 0;
}
