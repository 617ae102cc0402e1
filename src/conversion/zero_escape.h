// ZeroEscape: packed bytes as a text without zero bytes, so that they can be
// the text of one symbol. Blocks of a code byte c (1..255) and 255 - c non-zero
// bytes; a block stands for its bytes followed by one zero, except a full
// block of 254 bytes (code 1), whose run goes on in the next block. One zero
// byte ends the text.
#pragma once

#include <cstddef>
#include <string>

namespace kovra::lzo {

// Bytes the text of n input bytes needs at most, its terminator included.
constexpr size_t zeroEscapeBound(size_t n) { return 255 * n / 254 + 2; }

// Encodes bytes that end with a zero byte (every packed stream does) into
// `text`, which gets the blocks and the terminating zero byte.
void encodeZeroEscape(const unsigned char* bytes, size_t size, std::string& text);

// Decodes a zero-terminated text into `out`, which holds `capacity` bytes.
// Returns the decoded size, or -1 when the text would yield more than
// `capacity` bytes or a block runs past the terminator; `out` may then hold
// part of the bytes.
long decodeZeroEscape(const char* text, unsigned char* out, size_t capacity);

}  // namespace kovra::lzo
