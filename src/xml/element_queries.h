// The queries of kovra.rapidXML over an XmlDocument, without the host: each
// walks the document and hands the element output, in order, to a sink.
#pragma once

#include "xml_document.h"

#include <optional>
#include <string>
#include <string_view>

namespace kovra::rapidXML {

// Receives the element output in the order it is sent.
class ElementSink {
public:
    virtual ~ElementSink() = default;
    // The element header: the index (none for `parse`, -1 outside the index),
    // the depth and the name.
    virtual void header(std::optional<long> index, long depth, std::string_view name) = 0;
    virtual void attributeName(std::string_view name) = 0;
    virtual void attributeValue(std::string_view value) = 0;
    virtual void text(std::string_view text) = 0;
};

enum class Query {
    Element,
    FirstChild,
    LastChild,
    NextSibling,
    PreviousSibling,
    ParentNode,
    ChildNodes,
    ChildNodesByTagName,
    ElementsByTagName,
    Tree,
    Attribute,
    Text,
};

// The query's element output and its result: 0, a count, or -1 (nothing is
// sent then). `name` is the tag or attribute name where the query takes one.
long runQuery(const XmlDocument& document, Query query, long index, std::string_view name,
              bool redundant, ElementSink& sink);

// The element output of a node: the header once (or before each attribute
// when redundant), the attributes, then the element text.
void outputElement(const XmlDocument& document, const Node* element, bool redundant,
                   ElementSink& sink);

// Parses the text into a document of its own and sends the element output of
// its first top-level element's subtree and every top-level node after it,
// with headers of depth and name. The parser's message on failure.
std::optional<std::string> parseElements(std::string text, bool redundant, ElementSink& sink);

}  // namespace kovra::rapidXML
