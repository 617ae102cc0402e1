#include "base64_coding.h"

#include <array>
#include <cstring>

namespace kovra::base64 {

namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<unsigned char, 256> makeValues() {
    std::array<unsigned char, 256> values{};
    for (auto& v : values) {
        v = 64;
    }
    for (unsigned i = 0; i < 64; ++i) {
        values[static_cast<unsigned char>(alphabet[i])] = static_cast<unsigned char>(i);
    }
    return values;
}

constexpr std::array<unsigned char, 256> values = makeValues();

unsigned valueOf(char c) { return values[static_cast<unsigned char>(c)]; }

}  // namespace

void encodeText(std::string_view bytes, std::string& out) {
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

std::optional<std::string> decodeText(std::string_view text) {
    if (text.size() % 4 != 0) {
        return std::nullopt;
    }
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (size_t at = 0; at < text.size(); at += 4) {
        const unsigned w = valueOf(text[at]);
        const unsigned x = valueOf(text[at + 1]);
        const unsigned y = valueOf(text[at + 2]);
        const unsigned z = valueOf(text[at + 3]);
        unsigned char group[3] = {
            static_cast<unsigned char>(w * 4 + x / 16),
            static_cast<unsigned char>(x * 16 + y / 4),
            static_cast<unsigned char>(y * 64 + z),
        };
        if (text[at + 2] == '=') {
            group[1] = 0;
            group[2] = 0;
        } else if (text[at + 3] == '=') {
            group[2] = 0;
        }
        out.append(reinterpret_cast<const char*>(group), 3);
    }
    out.resize(strnlen(out.data(), out.size()));
    return out;
}

}  // namespace kovra::base64
