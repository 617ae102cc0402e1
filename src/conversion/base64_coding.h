// Base64 of one item (RFC 4648 alphabet, "=" padding) for kovra.base64.
#pragma once

#include <string>
#include <string_view>

namespace kovra::base64 {

// Groups of three bytes as four characters; a last group of one or two bytes
// is padded with "==" or "=".
void encodeText(std::string_view bytes, std::string& out);

// Groups of four characters as three bytes into out. Characters outside the
// alphabet ("=" included) count as 64; a third "=" clears the group's last
// two bytes, a fourth its last byte. False, with out unspecified, when the
// text ends inside a group. The bytes are cut at their first zero byte, as
// the text of a symbol is. Out is reused, so a caller that keeps it decodes
// without allocating.
bool decodeText(std::string_view text, std::string& out);

}  // namespace kovra::base64
