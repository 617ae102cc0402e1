/*
 * Answers queries about a document's elements by pushing names, attributes and text into a sink.
 * runQuery starts from an element's index, finds the elements asked for and passes them to
 * sendElement, either straight away when the index is known or through sendFound when a node was
 * reached by its links. parseElements instead loads a text into a temporary document and reports
 * its elements without indexes. The views given to the sink point into the document, so a sink
 * must copy what it wants to keep.
 */
#include "element_queries.h"

namespace kovra::rapidXML {

namespace {

// With redundant set, the header is repeated before each attribute. Two attributes then give
// header, name, value, header, name, value, text; without redundant there is one header in front.
// An element without attributes gets exactly one header either way.
void sendElement(std::optional<long> index, long depth, const Node* element, bool redundant,
                 ElementSink& sink) {
    const std::string_view name = nameOf(element);
    if (!element->first_attribute() || !redundant) {
        sink.header(index, depth, name);
    }
    for (Attribute* a = element->first_attribute(); a; a = a->next_attribute()) {
        if (redundant) {
            sink.header(index, depth, name);
        }
        sink.attributeName(nameOf(a));
        sink.attributeValue(valueOf(a));
    }
    sink.text(elementText(element));
}

// An element found by walking: its index by the constant-time lookup, its
// depth from the index when it is there.
void sendFound(const XmlDocument& document, const Node* element, bool redundant,
               ElementSink& sink) {
    // A negative index means the element is not in the index. It is still passed on as a value, so
    // the sink gets that number rather than no index, and the depth is found from the node itself.
    const long index = document.indexOf(element);
    const long depth = index >= 0 ? document.depthAt(index) : depthOf(element);
    sendElement(index, depth, element, redundant, sink);
}

long sendOne(const XmlDocument& document, const Node* element, bool redundant, ElementSink& sink) {
    if (!element) {
        return -1;
    }
    sendFound(document, element, redundant, sink);
    return 0;
}

// Elements among the descendants in pre-order; the element itself first when
// `self` is set. The index holds them in that order right after the element,
// up to the next element no deeper than it.
long sendDescendants(const XmlDocument& document, long index, std::string_view name, bool self,
                     bool redundant, ElementSink& sink) {
    const long depth = document.depthAt(index);
    long sent = 0;
    if (self) {
        sendElement(index, depth, document.element(index), redundant, sink);
        ++sent;
    }
    for (long k = index + 1; k < document.size() && document.depthAt(k) > depth; ++k) {
        const Node* n = document.element(k);
        if (nameMatches(n, name)) {
            sendElement(k, document.depthAt(k), n, redundant, sink);
            ++sent;
        }
    }
    return sent;
}

}  // namespace

void outputElement(const XmlDocument& document, const Node* element, bool redundant,
                   ElementSink& sink) {
    sendFound(document, element, redundant, sink);
}

// Returns -1 when the index has no element or a single target is not found. Queries for one target
// return 0 on success, while those for several return the number sent, so there 0 means that
// nothing matched.
long runQuery(const XmlDocument& document, Query query, long index, std::string_view name,
              bool redundant, ElementSink& sink) {
    const Node* e = document.element(index);
    if (!e) {
        return -1;
    }
    switch (query) {
    case Query::Element:
        sendElement(index, document.depthAt(index), e, redundant, sink);
        return 0;
    case Query::FirstChild:
        return sendOne(document, firstElementChild(e), redundant, sink);
    case Query::LastChild:
        return sendOne(document, lastElementChild(e), redundant, sink);
    case Query::NextSibling:
        return sendOne(document, nextElementSibling(e), redundant, sink);
    case Query::PreviousSibling:
        return sendOne(document, previousElementSibling(e), redundant, sink);
    case Query::ParentNode:
        // The parent of a top-level element is the document node, which is not an element, so that
        // case ends as not found.
        return sendOne(document, isElement(e->parent()) ? e->parent() : nullptr, redundant, sink);
    case Query::ChildNodes:
    case Query::ChildNodesByTagName: {
        const std::string_view wanted = query == Query::ChildNodes ? "*" : name;
        long sent = 0;
        // Children can also be text or comments, hence the element test. They are reached by
        // links, so sendFound looks up each index.
        for (Node* c = e->first_node(); c; c = c->next_sibling()) {
            if (isElement(c) && nameMatches(c, wanted)) {
                sendFound(document, c, redundant, sink);
                ++sent;
            }
        }
        return sent;
    }
    case Query::ElementsByTagName:
        return sendDescendants(document, index, name, false, redundant, sink);
    case Query::Tree:
        return sendDescendants(document, index, "*", true, redundant, sink);
    case Query::Attribute: {
        const Attribute* a = XmlDocument::findAttribute(e, name);
        if (!a) {
            return -1;
        }
        if (redundant) {
            sink.header(index, document.depthAt(index), nameOf(e));
        }
        // The name goes out as the caller asked for it, not as read from the node.
        sink.attributeName(name);
        sink.attributeValue(valueOf(a));
        return 0;
    }
    case Query::Text:
        if (redundant) {
            sink.header(index, document.depthAt(index), nameOf(e));
        }
        sink.text(elementText(e));
        return 0;
    }
    return -1;
}

// Returns the load failure, with nothing sent to the sink, or nullopt on success. The nodes die
// with the local document when the function returns.
std::optional<std::string> parseElements(std::string text, bool redundant, ElementSink& sink) {
    XmlDocument document;
    if (auto failure = document.load(std::move(text))) {
        return failure;
    }
    const Document& d = document.document();
    const Node* n = firstTopLevelElement(d);
    long depth = 0;
    // Pre-order walk without recursion, so deep nesting costs no call stack. For a holding b and
    // c, it sends a at depth 0, b and c at depth 1, then climbs from c through a to the document
    // node and ends.
    while (n) {
        if (isElement(n)) {
            sendElement(std::nullopt, depth, n, redundant, sink);
        }
        if (Node* child = n->first_node()) {
            n = child;
            ++depth;
            continue;
        }
        // Climbs to the nearest ancestor with a next sibling, undoing one depth step per level.
        // The document node is tested for first, as it has no siblings to ask for.
        while (n && n != &d && !n->next_sibling()) {
            n = n->parent();
            --depth;
        }
        n = (n && n != &d) ? n->next_sibling() : nullptr;
    }
    return std::nullopt;
}

}  // namespace kovra::rapidXML
