/*
 * Packs runs of non-zero bytes behind a code byte that gives their length, and unpacks them again.
 * The encoder sizes the text for the worst case and trims it at the end, while the decoder checks
 * each block against both the text and the output before copying. For example, 5 0 7 0 becomes 254
 * 5 254 7 0.
 */
#include "zero_escape.h"

#include <lzo/lzoconf.h>

#include <algorithm>
#include <cstring>

namespace kovra::lzo {

namespace {

// The longest run a code can give: 255 - 254 is 1, and code 0 is taken by the terminator.
constexpr size_t fullBlock = 254;

// lzo_memcpy takes a non-const source pointer.
void copyBytes(void* to, const void* from, size_t count) {
    lzo_memcpy(static_cast<lzo_voidp>(to), const_cast<lzo_voidp>(from), count);
}

}  // namespace

void encodeZeroEscape(const unsigned char* bytes, size_t size, std::string& text) {
    text.resize(zeroEscapeBound(size));
    char* out = text.data();
    size_t at = 0;
    while (at < size) {
        const size_t limit = std::min(fullBlock, size - at);
        const void* zero = std::memchr(bytes + at, 0, limit);
        const size_t run = zero ? static_cast<size_t>(static_cast<const unsigned char*>(zero) -
                                                      (bytes + at))
                                : limit;
        // A full block stands for no zero, so the position moves by the run alone and a zero right
        // after it starts a block of its own, code 255.
        if (run == fullBlock) {
            *out++ = 1;
            copyBytes(out, bytes + at, run);
            out += run;
            at += run;
        } else {
            *out++ = static_cast<char>(255 - run);
            copyBytes(out, bytes + at, run);
            out += run;
            // The zero that ended the run; input cut short of one counts as one.
            at += run + 1;
        }
    }
    *out++ = 0;
    text.resize(static_cast<size_t>(out - text.data()));
}

long decodeZeroEscape(const char* text, unsigned char* out, size_t capacity) {
    const auto* in = reinterpret_cast<const unsigned char*>(text);
    size_t decoded = 0;
    while (*in != 0) {
        const size_t count = 255 - *in++;
        // decoded never exceeds capacity, so the subtraction cannot wrap.
        if (count > capacity - decoded) {
            return -1;
        }
        // The text's terminator must not fall inside the block.
        if (strnlen(reinterpret_cast<const char*>(in), count) != count) {
            return -1;
        }
        copyBytes(out + decoded, in, count);
        decoded += count;
        in += count;
        // The implied zero needs room of its own, which the check above did not count.
        if (count < fullBlock) {
            if (decoded == capacity) {
                return -1;
            }
            out[decoded++] = 0;
        }
    }
    return static_cast<long>(decoded);
}

}  // namespace kovra::lzo
