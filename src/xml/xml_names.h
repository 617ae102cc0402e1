// What this document accepts as the name of an element or an attribute: the
// Name production of XML 1.0 (fifth edition), read as UTF-8. A name starts
// with a letter, `_`, `:` or a name-start character beyond ASCII and goes on
// with those, digits, `-`, `.`, U+00B7 and the combining ranges. Text that is
// not valid UTF-8 (overlong forms, surrogates, values past U+10FFFF, cut
// sequences) is no name. See docs/xml.md.
#pragma once

#include <string_view>

namespace kovra::rapidXML {

bool isXmlName(std::string_view text);

}  // namespace kovra::rapidXML
