#include "xml_document.h"

#include <rapidxml/rapidxml_print.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>

namespace kovra::rapidXML {

namespace {

bool holdsZero(const char* text, std::size_t size) {
    return size > 0 && text && std::memchr(text, '\0', size) != nullptr;
}

// A character reference to zero puts a zero byte into a value, which every
// later reader of the value (symbols, the dictionary, a file) would cut there.
bool anyValueHoldsZero(const Document& document) {
    for (Node* n = document.first_node(); n; n = nextInWalk(n, &document)) {
        if (holdsZero(n->value(), n->value_size())) {
            return true;
        }
        for (Attribute* a = n->first_attribute(); a; a = a->next_attribute()) {
            if (holdsZero(a->value(), a->value_size())) {
                return true;
            }
        }
    }
    return false;
}

using Tables = rapidxml::internal::lookup_tables<0>;
using Table = unsigned char[256];

// The parser's own character classes.
bool in(const Table& table, char c) {
    return table[static_cast<unsigned char>(c)] != 0;
}

// The parser's walk over the text, with its recursion turned into a stack of
// the open elements' names. Each step reads the characters the parser reads,
// with its character tables, and stops where the parser fails. The parser's
// writes into the text (terminators, replaced references) always land behind
// the place it reads, so the text as given is what it sees. A failed
// character reference is the one failure the walk does not stop at: there it
// reads on, and can only find more nesting than the parser, never less.
class NestingWalk {
public:
    NestingWalk(std::string_view text, std::size_t stopAbove)
        : text_(text.substr(0, text.find('\0'))), stopAbove_(stopAbove) {}

    std::size_t run() {
        if (text_.substr(0, 3) == "\xEF\xBB\xBF") {
            i_ = 3;
        }
        for (;;) {
            skip(Tables::lookup_whitespace);
            const char c = at(i_);
            if (open_.empty()) {
                if (c != '<') {
                    return deepest_;  // the end, or the parser fails
                }
                ++i_;
                if (!node()) {
                    return deepest_;
                }
            } else if (c == '<' && at(i_ + 1) == '/') {
                if (!closingTag()) {
                    return deepest_;
                }
            } else if (c == '<') {
                ++i_;
                if (!node()) {
                    return deepest_;
                }
            } else if (c == '\0') {
                return deepest_;
            } else {
                skip(Tables::lookup_text);
            }
        }
    }

private:
    char at(std::size_t k) const { return k < text_.size() ? text_[k] : '\0'; }

    void skip(const Table& table) {
        while (in(table, at(i_))) {
            ++i_;
        }
    }

    bool skipPast(std::string_view end) {
        const std::size_t p = text_.find(end, i_);
        if (p == std::string_view::npos) {
            return false;
        }
        i_ = p + end.size();
        return true;
    }

    // Just after a '<' that does not start a closing tag.
    bool node() {
        const char c = at(i_);
        if (c == '?') {
            ++i_;
            if ((at(i_) == 'x' || at(i_) == 'X') && (at(i_ + 1) == 'm' || at(i_ + 1) == 'M') &&
                (at(i_ + 2) == 'l' || at(i_ + 2) == 'L') && in(Tables::lookup_whitespace, at(i_ + 3))) {
                i_ += 4;
                skip(Tables::lookup_whitespace);
                if (!attributes() || at(i_) != '?' || at(i_ + 1) != '>') {
                    return false;
                }
                i_ += 2;
                return true;
            }
            return skipPast("?>");
        }
        if (c == '!') {
            if (at(i_ + 1) == '-' && at(i_ + 2) == '-') {
                i_ += 3;
                return skipPast("-->");
            }
            if (text_.substr(i_ + 1, 7) == "[CDATA[") {
                i_ += 8;
                return skipPast("]]>");
            }
            if (text_.substr(i_ + 1, 7) == "DOCTYPE" && in(Tables::lookup_whitespace, at(i_ + 8))) {
                i_ += 9;
                return doctype();
            }
            ++i_;
            return skipPast(">");
        }
        return element();
    }

    bool element() {
        const std::size_t name = i_;
        skip(Tables::lookup_node_name);
        if (i_ == name) {
            return false;
        }
        deepest_ = std::max(deepest_, open_.size() + 1);
        if (deepest_ > stopAbove_) {
            return false;
        }
        const std::string_view tag = text_.substr(name, i_ - name);
        skip(Tables::lookup_whitespace);
        if (!attributes()) {
            return false;
        }
        if (at(i_) == '>') {
            ++i_;
            open_.push_back(tag);
            return true;
        }
        if (at(i_) == '/' && at(i_ + 1) == '>') {
            i_ += 2;
            return true;
        }
        return false;
    }

    bool attributes() {
        while (in(Tables::lookup_attribute_name, at(i_))) {
            skip(Tables::lookup_attribute_name);
            skip(Tables::lookup_whitespace);
            if (at(i_) != '=') {
                return false;
            }
            ++i_;
            skip(Tables::lookup_whitespace);
            const char quote = at(i_);
            if (quote != '\'' && quote != '"') {
                return false;
            }
            ++i_;
            skip(quote == '\'' ? Tables::lookup_attribute_data_1 : Tables::lookup_attribute_data_2);
            if (at(i_) != quote) {
                return false;
            }
            ++i_;
            skip(Tables::lookup_whitespace);
        }
        return true;
    }

    // After "<!DOCTYPE" and one blank: to the first '>' outside brackets.
    bool doctype() {
        for (;;) {
            const char c = at(i_);
            if (c == '>') {
                ++i_;
                return true;
            }
            if (c == '\0') {
                return false;
            }
            ++i_;
            if (c == '[') {
                for (int brackets = 1; brackets > 0; ++i_) {
                    const char d = at(i_);
                    if (d == '\0') {
                        return false;
                    }
                    brackets += d == '[' ? 1 : d == ']' ? -1 : 0;
                }
            }
        }
    }

    // At "</" inside an element: the name must be the open element's.
    bool closingTag() {
        i_ += 2;
        const std::size_t name = i_;
        skip(Tables::lookup_node_name);
        if (text_.substr(name, i_ - name) != open_.back()) {
            return false;
        }
        skip(Tables::lookup_whitespace);
        if (at(i_) != '>') {
            return false;
        }
        ++i_;
        open_.pop_back();
        return true;
    }

    std::string_view text_;
    std::size_t stopAbove_;
    std::size_t i_ = 0;
    std::size_t deepest_ = 0;
    std::vector<std::string_view> open_;
};

}  // namespace

std::size_t elementNesting(std::string_view text, std::size_t stopAbove) {
    return NestingWalk(text, stopAbove).run();
}

std::string nestingError() {
    return "elements nested deeper than " + std::to_string(maxNesting) + " levels";
}

std::string_view nameOf(const Node* node) {
    return node ? std::string_view(node->name(), node->name_size()) : std::string_view();
}

std::string_view valueOf(const Node* node) {
    return node ? std::string_view(node->value(), node->value_size()) : std::string_view();
}

std::string_view nameOf(const Attribute* attribute) {
    return std::string_view(attribute->name(), attribute->name_size());
}

std::string_view valueOf(const Attribute* attribute) {
    return std::string_view(attribute->value(), attribute->value_size());
}

std::string elementText(const Node* element) {
    std::string text;
    for (Node* c = element->first_node(); c; c = c->next_sibling()) {
        if (c->type() == rapidxml::node_data || c->type() == rapidxml::node_cdata) {
            text += valueOf(c);
        }
    }
    return text;
}

bool isElement(const Node* node) {
    return node && node->type() == rapidxml::node_element;
}

Node* firstElementChild(const Node* node) {
    for (Node* c = node->first_node(); c; c = c->next_sibling()) {
        if (isElement(c)) {
            return c;
        }
    }
    return nullptr;
}

// The parser leaves the last-child link unset in a node without children.
Node* lastElementChild(const Node* node) {
    if (!node->first_node()) {
        return nullptr;
    }
    for (Node* c = node->last_node(); c; c = c->previous_sibling()) {
        if (isElement(c)) {
            return c;
        }
    }
    return nullptr;
}

Node* nextElementSibling(const Node* node) {
    if (!node->parent()) {
        return nullptr;
    }
    for (Node* s = node->next_sibling(); s; s = s->next_sibling()) {
        if (isElement(s)) {
            return s;
        }
    }
    return nullptr;
}

Node* previousElementSibling(const Node* node) {
    if (!node->parent()) {
        return nullptr;
    }
    for (Node* s = node->previous_sibling(); s; s = s->previous_sibling()) {
        if (isElement(s)) {
            return s;
        }
    }
    return nullptr;
}

Node* firstTopLevelElement(const Document& document) {
    return firstElementChild(&document);
}

bool nameMatches(const Node* node, std::string_view name) {
    return name == "*" || nameOf(node) == name;
}

long depthOf(const Node* node) {
    long ancestors = 0;
    for (const Node* p = node->parent(); p; p = p->parent()) {
        ++ancestors;
    }
    return ancestors - 1;
}

Node* nextAfterSubtree(const Node* node, const Node* top) {
    while (node && node != top) {
        if (node->parent() && node->next_sibling()) {
            return node->next_sibling();
        }
        node = node->parent();
    }
    return nullptr;
}

Node* nextInWalk(const Node* node, const Node* top) {
    if (Node* child = node->first_node()) {
        return child;
    }
    return nextAfterSubtree(node, top);
}

void NodePositions::clear() {
    slots_.clear();
    mask_ = 0;
}

void NodePositions::rebuild(const std::vector<Node*>& nodes) {
    std::size_t capacity = 16;
    shift_ = 60;
    while (capacity < 2 * nodes.size()) {
        capacity *= 2;
        --shift_;
    }
    slots_.assign(capacity, -1);
    mask_ = capacity - 1;
    for (std::size_t position = 0; position < nodes.size(); ++position) {
        std::size_t i = slotOf(nodes[position]);
        while (slots_[i] >= 0) {
            i = (i + 1) & mask_;
        }
        slots_[i] = static_cast<std::int32_t>(position);
    }
}

std::size_t NodePositions::slotOf(const Node* node) const {
    // Fibonacci hashing: the top bits of the product, which every bit of
    // the address reaches.
    const auto bits = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(node));
    return static_cast<std::size_t>((bits * 0x9E3779B97F4A7C15ull) >> shift_) & mask_;
}

long NodePositions::find(const Node* node, const std::vector<Node*>& nodes) const {
    if (slots_.empty() || !node) {
        return -1;
    }
    for (std::size_t i = slotOf(node);; i = (i + 1) & mask_) {
        const std::int32_t position = slots_[i];
        if (position < 0) {
            return -1;
        }
        if (nodes[static_cast<std::size_t>(position)] == node) {
            return position;
        }
    }
}

XmlDocument::XmlDocument() : document_(std::make_unique<Document>()) {}

XmlDocument::~XmlDocument() = default;

std::optional<std::string> XmlDocument::load(std::string text) {
    clearAll();
    // The old text goes only now, after the nodes that point into it.
    text_ = std::move(text);
    std::optional<std::string> failure = parseText();
    if (failure) {
        // Nodes completed before the failure would be a fragment of the text
        // that a write could store over the whole file.
        clearAll();
        return failure;
    }
    rebuildIndex();
    return std::nullopt;
}

std::optional<std::string> XmlDocument::parseText() {
    if (elementNesting(text_) > maxNesting) {
        return nestingError();
    }
    // Only a character reference can put a zero into a value; the parse
    // replaces references in place, so look before it.
    const bool references = text_.find("&#") != std::string::npos;
    try {
        document_->parse<parseFlags>(text_.data());
    } catch (const rapidxml::parse_error& e) {
        return std::string(e.what());
    }
    if (references && anyValueHoldsZero(*document_)) {
        return std::string("character reference to the zero character");
    }
    return std::nullopt;
}

void XmlDocument::clearAll() {
    document_->clear();
    index_.clear();
    depths_.clear();
    positions_.clear();
    text_.clear();
}

void XmlDocument::clear() {
    clearAll();
}

void XmlDocument::create(std::string_view rootName) {
    clearAll();
    Node* root = newElement(rootName);
    Attribute* version = document_->allocate_attribute("version", "1.0");
    Attribute* encoding = document_->allocate_attribute("encoding", "UTF-8");
    Node* declaration = document_->allocate_node(rapidxml::node_declaration);
    declaration->append_attribute(version);
    declaration->append_attribute(encoding);
    document_->append_node(declaration);
    document_->append_node(root);
    rebuildIndex();
}

Node* XmlDocument::element(long index) const {
    if (index < 0 || index >= size()) {
        return nullptr;
    }
    return index_[static_cast<std::size_t>(index)];
}

long XmlDocument::depthAt(long index) const {
    return depths_[static_cast<std::size_t>(index)];
}

long XmlDocument::indexOf(const Node* node) const {
    return positions_.find(node, index_);
}

// An iterative pre-order walk over the elements below the first top-level
// element, so no document can exhaust the stack here.
void XmlDocument::rebuildIndex() {
    index_.clear();
    depths_.clear();
    Node* root = firstTopLevelElement(*document_);
    if (root) {
        Node* node = root;
        std::int32_t depth = 0;
        for (bool more = true; more;) {
            index_.push_back(node);
            depths_.push_back(depth);
            if (Node* child = firstElementChild(node)) {
                node = child;
                ++depth;
                continue;
            }
            for (;;) {
                if (node == root) {
                    more = false;
                    break;
                }
                if (Node* sibling = nextElementSibling(node)) {
                    node = sibling;
                    break;
                }
                node = node->parent();
                --depth;
            }
        }
    }
    positions_.rebuild(index_);
}

char* XmlDocument::poolCopy(std::string_view text) {
    char* copy = document_->allocate_string(nullptr, text.size() + 1);
    std::memcpy(copy, text.data(), text.size());
    copy[text.size()] = '\0';
    return copy;
}

Node* XmlDocument::newElement(std::string_view name) {
    char* copy = poolCopy(name);
    return document_->allocate_node(rapidxml::node_element, copy, nullptr, name.size(), 0);
}

void XmlDocument::addAttribute(Node* element, std::string_view name, std::string_view value,
                               bool append) {
    char* nameCopy = poolCopy(name);
    char* valueCopy = poolCopy(value);
    Attribute* a = document_->allocate_attribute(nameCopy, valueCopy, name.size(), value.size());
    if (append) {
        element->append_attribute(a);
    } else {
        element->prepend_attribute(a);
    }
}

// A CDATA section ends at the first "]]>", so a CDATA text holding one
// becomes consecutive sections split between its "]]" and its ">": printed,
// they read back as the same text.
void XmlDocument::addTextNode(Node* element, std::string_view text, TextKind kind, bool append) {
    if (!element || text.empty()) {
        return;
    }
    Node* const before = append ? nullptr : element->first_node();
    while (!text.empty()) {
        std::string_view piece = text;
        if (kind == TextKind::CData) {
            const std::size_t end = text.find("]]>");
            if (end != std::string_view::npos) {
                piece = text.substr(0, end + 2);
            }
        }
        text.remove_prefix(piece.size());
        char* copy = poolCopy(piece);
        Node* node = document_->allocate_node(
            kind == TextKind::Text ? rapidxml::node_data : rapidxml::node_cdata, nullptr, copy, 0,
            piece.size());
        if (before) {
            element->insert_node(before, node);
        } else {
            element->append_node(node);
        }
    }
}

void XmlDocument::removeTextNodes(Node* element) {
    element->value("", 0);
    for (Node* c = element->first_node(); c;) {
        Node* next = c->next_sibling();
        if (c->type() == rapidxml::node_data || c->type() == rapidxml::node_cdata) {
            element->remove_node(c);
        }
        c = next;
    }
}

Attribute* XmlDocument::findAttribute(const Node* element, std::string_view name) {
    for (Attribute* a = element->first_attribute(); a; a = a->next_attribute()) {
        if (nameOf(a) == name) {
            return a;
        }
    }
    return nullptr;
}

bool XmlDocument::addAttribute(long index, std::string_view name, std::string_view value,
                               bool append) {
    Node* e = element(index);
    if (!e) {
        return false;
    }
    addAttribute(e, name, value, append);
    return true;
}

bool XmlDocument::setAttribute(long index, std::string_view name, std::string_view value) {
    Node* e = element(index);
    if (!e) {
        return false;
    }
    if (Attribute* a = findAttribute(e, name)) {
        char* copy = poolCopy(value);
        a->value(copy, value.size());
    } else {
        addAttribute(e, name, value, true);
    }
    return true;
}

bool XmlDocument::removeAttribute(long index, std::string_view name) {
    Node* e = element(index);
    Attribute* a = e ? findAttribute(e, name) : nullptr;
    if (!a) {
        return false;
    }
    e->remove_attribute(a);
    return true;
}

bool XmlDocument::removeAttributes(long index) {
    Node* e = element(index);
    if (!e) {
        return false;
    }
    e->remove_all_attributes();
    return true;
}

bool XmlDocument::addText(long index, std::string_view text, TextKind kind, bool append) {
    Node* e = element(index);
    if (!e) {
        return false;
    }
    addTextNode(e, text, kind, append);
    return true;
}

bool XmlDocument::setText(long index, std::string_view text, TextKind kind) {
    Node* e = element(index);
    if (!e) {
        return false;
    }
    removeTextNodes(e);
    addTextNode(e, text, kind, true);
    return true;
}

bool XmlDocument::removeText(long index) {
    Node* e = element(index);
    if (!e) {
        return false;
    }
    removeTextNodes(e);
    return true;
}

AddChild XmlDocument::addChild(long index, std::string_view name, std::string_view text,
                               Place place) {
    Node* e = element(index);
    if (!e) {
        return AddChild::NoElement;
    }
    Node* parent = place == Place::Before ? e->parent() : e;
    if (!parent || parent->type() != rapidxml::node_element) {
        return AddChild::NoElement;
    }
    const long depth = depthAt(index) + (place == Place::Before ? 0 : 1);
    if (static_cast<std::size_t>(depth) + 1 > maxNesting) {
        return AddChild::TooDeep;
    }
    Node* child = newElement(name);
    addTextNode(child, text, TextKind::Text, true);
    switch (place) {
    case Place::Append:
        parent->append_node(child);
        break;
    case Place::Prepend:
        parent->prepend_node(child);
        break;
    case Place::Before:
        parent->insert_node(e, child);
        break;
    }
    rebuildIndex();
    return AddChild::Done;
}

bool XmlDocument::removeChildNodes(long index) {
    Node* e = element(index);
    if (!e) {
        return false;
    }
    e->remove_all_nodes();
    e->value("", 0);
    rebuildIndex();
    return true;
}

bool XmlDocument::removeChildNodesByTagName(long index, std::string_view name) {
    Node* e = element(index);
    if (!e) {
        return false;
    }
    for (Node* c = e->first_node(); c;) {
        Node* next = c->next_sibling();
        if (isElement(c) && nameMatches(c, name)) {
            e->remove_node(c);
        }
        c = next;
    }
    rebuildIndex();
    return true;
}

bool XmlDocument::removeElement(long index) {
    Node* e = element(index);
    if (!e) {
        return false;
    }
    e->parent()->remove_node(e);
    rebuildIndex();
    return true;
}

bool XmlDocument::removeElementsByTagName(long index, std::string_view name) {
    Node* e = element(index);
    if (!e || !e->first_node()) {
        return false;
    }
    bool removed = false;
    for (Node* n = e->first_node(); n;) {
        if (isElement(n) && nameMatches(n, name)) {
            Node* next = nextAfterSubtree(n, e);
            n->parent()->remove_node(n);
            removed = true;
            n = next;
        } else {
            n = nextInWalk(n, e);
        }
    }
    if (removed) {
        rebuildIndex();
    }
    return removed;
}

std::string XmlDocument::print(const Node* node, bool indented) {
    std::string text;
    rapidxml::print(std::back_inserter(text), *node, indented ? 0 : rapidxml::print_no_indenting);
    return text;
}

std::string XmlDocument::printDocument() const {
    std::string text;
    rapidxml::print(std::back_inserter(text), *document_, 0);
    return text;
}

}  // namespace kovra::rapidXML
