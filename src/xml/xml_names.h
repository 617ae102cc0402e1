// What this document accepts as the name of an element or an attribute: the
// Name production of XML 1.0 (fifth edition), read as UTF-8. A name starts
// with a letter, `_`, `:` or a name-start character beyond ASCII and goes on
// with those, digits, `-`, `.`, U+00B7 and the combining ranges. Text that is
// not valid UTF-8 (overlong forms, surrogates, values past U+10FFFF, cut
// sequences) is no name. See docs/xml.md.
#pragma once

#include <rapidxml/rapidxml.hpp>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kovra::rapidXML {

bool isXmlName(std::string_view text);

// The names of elements and attributes (the declaration's included) in and
// below `top` (the document node: every top-level node) that are no XML
// names, each once, in document order: the first `most` of them and how many
// there are. A document that holds one would not read back as written.
struct NamesNotXml {
    std::vector<std::string> first;
    std::size_t count = 0;
};
NamesNotXml namesNotXml(const rapidxml::xml_node<char>* top, std::size_t most = 5);
// "'a b' is not an XML name", "'a b', '2024' and 3 more are not XML names".
std::string describe(const NamesNotXml& names);

}  // namespace kovra::rapidXML
