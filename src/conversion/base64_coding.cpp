/*
 * Converts bytes to Base64 text and back through two lookup tables, the reverse one derived from
 * the alphabet at compile time. Both functions size the output first and then write through a raw
 * pointer without further bounds checks, so size formulas and loops must agree. The input view
 * must not point into out, which is resized before the input is read.
 */
#include "base64_coding.h"

#include <array>
#include <cstring>

namespace kovra::base64 {

namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<unsigned char, 256> makeValues() {
    std::array<unsigned char, 256> values{};
    for (auto& v : values) {
        // One past the largest digit, so no valid character shares it.
        v = 64;
    }
    for (unsigned i = 0; i < 64; ++i) {
        values[static_cast<unsigned char>(alphabet[i])] = static_cast<unsigned char>(i);
    }
    return values;
}

constexpr std::array<unsigned char, 256> values = makeValues();

}  // namespace

void encodeText(std::string_view bytes, std::string& out) {
    // Rounds up to whole groups: 4 bytes give 6 / 3 * 4 = 8 characters.
    out.resize((bytes.size() + 2) / 3 * 4);
    char* to = out.data();
    const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
    size_t left = bytes.size();
    for (; left >= 3; left -= 3, in += 3) {
        const unsigned group = (unsigned{in[0]} << 16) | (unsigned{in[1]} << 8) | in[2];
        *to++ = alphabet[(group >> 18) & 63];
        *to++ = alphabet[(group >> 12) & 63];
        *to++ = alphabet[(group >> 6) & 63];
        *to++ = alphabet[group & 63];
    }
    if (left > 0) {
        const unsigned group = (unsigned{in[0]} << 16) | (left == 2 ? unsigned{in[1]} << 8 : 0u);
        *to++ = alphabet[(group >> 18) & 63];
        *to++ = alphabet[(group >> 12) & 63];
        *to++ = left == 2 ? alphabet[(group >> 6) & 63] : '=';
        *to++ = '=';
    }
}

bool decodeText(std::string_view text, std::string& out) {
    if (text.size() % 4 != 0) {
        return false;
    }
    out.resize(text.size() / 4 * 3);
    auto* to = reinterpret_cast<unsigned char*>(out.data());
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    for (const auto* end = in + text.size(); in != end; in += 4, to += 3) {
        const unsigned w = values[in[0]], x = values[in[1]], y = values[in[2]], z = values[in[3]];
        to[0] = static_cast<unsigned char>(w * 4 + x / 16);
        // The cast drops bits already used in the byte before: TWE= has the values 19, 22 and 4,
        // giving 77, then 353 mod 256 = 97.
        to[1] = in[2] == '=' ? 0 : static_cast<unsigned char>(x * 16 + y / 4);
        to[2] = in[2] == '=' || in[3] == '=' ? 0 : static_cast<unsigned char>(y * 64 + z);
    }
    // This also removes the zeros written for padding, so TWE= yields two bytes.
    out.resize(strnlen(out.data(), out.size()));
    return true;
}

}  // namespace kovra::base64
