#include "xml_document.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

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

// The first `c` or zero from `p`. Runs between tags are mostly short, and
// there a loop of our own beats a call; longer ones go to strchrnul, which
// reads many bytes a step.
const char* findOrEnd(const char* p, char c) {
    for (const char* stop = p + 16; p != stop; ++p) {
        if (*p == c || *p == '\0') {
            return p;
        }
    }
    return strchrnul(p, c);
}

// Whether the zero-terminated text at `p` begins with `prefix`; it reads no
// further than the first character that differs, so never past the zero.
bool startsWith(const char* p, std::string_view prefix) {
    for (const char c : prefix) {
        if (*p++ != c) {
            return false;
        }
    }
    return true;
}

// The parser's walk over the text, with its recursion turned into a stack of
// the open elements' names. Each step reads the characters the parser reads,
// with its character classes, and stops where the parser fails; where a
// class is "anything but one character and zero" (texts, attribute values)
// it jumps with findOrEnd. The text is zero-terminated, and every look ahead
// stops at the first character that does not match, so the walk never reads
// past the zero. The parser's writes into the text (terminators, replaced
// references) always land behind the place it reads, so the text as given is
// what it sees. A failed character reference is the one failure the walk
// does not stop at: there it reads on, and can only find more nesting than
// the parser, never less.
//
// A walk of the `Counted` kind compares no closing name: it steps over as
// many characters as the open element's name has, and only checks what must
// follow a name. Where the parser stops at a closing name of that length that
// differs, it reads on, so it finds no less nesting than the parser, and
// exactly as much in a text the parser takes whole.
enum class Closing { Compared, Counted };

template <Closing closing>
class NestingWalk {
public:
    // `end` is the zero after the text; only a counted walk needs it.
    NestingWalk(const char* text, const char* end, std::size_t stopAbove)
        : p_(text), end_(end), stopAbove_(stopAbove) {
        open_.reserve(64);
    }

    std::size_t run() {
        if (startsWith(p_, "\xEF\xBB\xBF")) {
            p_ += 3;
        }
        for (;;) {
            skip(Tables::lookup_whitespace);
            const char c = *p_;
            if (c == '<') {
                if (!open_.empty() && p_[1] == '/') {
                    if (!closingTag()) {
                        return deepest_;
                    }
                } else {
                    ++p_;
                    if (!node()) {
                        return deepest_;
                    }
                }
            } else if (open_.empty() || c == '\0') {
                return deepest_;  // the end, or the parser fails
            } else {
                p_ = findOrEnd(p_, '<');  // text: anything but '<' and zero
            }
        }
    }

private:
    void skip(const Table& table) {
        const char* p = p_;
        while (in(table, *p)) {
            ++p;
        }
        p_ = p;
    }

    // A run of names: every byte above '?' is a name character of both
    // classes, which the common letters meet with one comparison.
    void skipName(const Table& table) {
        const char* p = p_;
        while (static_cast<unsigned char>(*p) > '?' || in(table, *p)) {
            ++p;
        }
        p_ = p;
    }

    bool skipPast(std::string_view end) {
        for (const char* q = p_;; ++q) {
            q = strchrnul(q, end.front());
            if (*q == '\0') {
                return false;
            }
            if (startsWith(q, end)) {
                p_ = q + end.size();
                return true;
            }
        }
    }

    // Just after a '<' that does not start a closing tag.
    bool node() {
        const char c = *p_;
        if (c == '?') {
            ++p_;
            if ((p_[0] == 'x' || p_[0] == 'X') && (p_[1] == 'm' || p_[1] == 'M') &&
                (p_[2] == 'l' || p_[2] == 'L') && in(Tables::lookup_whitespace, p_[3])) {
                p_ += 4;
                skip(Tables::lookup_whitespace);
                if (!attributes() || p_[0] != '?' || p_[1] != '>') {
                    return false;
                }
                p_ += 2;
                return true;
            }
            return skipPast("?>");
        }
        if (c == '!') {
            if (p_[1] == '-' && p_[2] == '-') {
                p_ += 3;
                return skipPast("-->");
            }
            if (startsWith(p_ + 1, "[CDATA[")) {
                p_ += 8;
                return skipPast("]]>");
            }
            if (startsWith(p_ + 1, "DOCTYPE") && in(Tables::lookup_whitespace, p_[8])) {
                p_ += 9;
                return doctype();
            }
            ++p_;
            return skipPast(">");
        }
        return element();
    }

    bool element() {
        const char* name = p_;
        skipName(Tables::lookup_node_name);
        if (p_ == name) {
            return false;
        }
        deepest_ = std::max(deepest_, open_.size() + 1);
        if (deepest_ > stopAbove_) {
            return false;
        }
        const std::string_view tag(name, static_cast<std::size_t>(p_ - name));
        skip(Tables::lookup_whitespace);
        if (!attributes()) {
            return false;
        }
        if (*p_ == '>') {
            ++p_;
            open_.push_back(tag);
            return true;
        }
        if (p_[0] == '/' && p_[1] == '>') {
            p_ += 2;
            return true;
        }
        return false;
    }

    bool attributes() {
        while (in(Tables::lookup_attribute_name, *p_)) {
            skipName(Tables::lookup_attribute_name);
            skip(Tables::lookup_whitespace);
            if (*p_ != '=') {
                return false;
            }
            ++p_;
            skip(Tables::lookup_whitespace);
            const char quote = *p_;
            if (quote != '\'' && quote != '"') {
                return false;
            }
            p_ = findOrEnd(p_ + 1, quote);  // the value: anything but the quote and zero
            if (*p_ != quote) {
                return false;
            }
            ++p_;
            skip(Tables::lookup_whitespace);
        }
        return true;
    }

    // After "<!DOCTYPE" and one blank: to the first '>' outside brackets.
    bool doctype() {
        for (;;) {
            const char c = *p_;
            if (c == '>') {
                ++p_;
                return true;
            }
            if (c == '\0') {
                return false;
            }
            ++p_;
            if (c == '[') {
                for (int brackets = 1; brackets > 0; ++p_) {
                    const char d = *p_;
                    if (d == '\0') {
                        return false;
                    }
                    brackets += d == '[' ? 1 : d == ']' ? -1 : 0;
                }
            }
        }
    }

    // At "</" inside an element: the name must be the open element's. It is
    // when it begins with that name and no name character follows; a zero
    // differs from every name character, so the comparison reads no further.
    bool closingTag() {
        p_ += 2;
        const std::string_view open = open_.back();
        if constexpr (closing == Closing::Counted) {
            if (open.size() > static_cast<std::size_t>(end_ - p_)) {
                return false;
            }
            p_ += open.size();
        } else {
            for (const char c : open) {
                if (*p_++ != c) {
                    return false;
                }
            }
        }
        if (in(Tables::lookup_node_name, *p_)) {
            return false;
        }
        skip(Tables::lookup_whitespace);
        if (*p_ != '>') {
            return false;
        }
        ++p_;
        open_.pop_back();
        return true;
    }

    const char* p_;
    const char* end_;  // the zero after the text
    std::size_t stopAbove_;
    std::size_t deepest_ = 0;
    std::vector<std::string_view> open_;
};

}  // namespace

std::size_t elementNesting(const char* text, std::size_t stopAbove) {
    return NestingWalk<Closing::Compared>(text, nullptr, stopAbove).run();
}

std::size_t elementNesting(std::string_view text, std::size_t stopAbove) {
    return elementNesting(std::string(text).c_str(), stopAbove);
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
        enter(nodes, position);
    }
}

void NodePositions::addLast(const std::vector<Node*>& nodes) {
    if (2 * nodes.size() > slots_.size()) {
        rebuild(nodes);
    } else {
        enter(nodes, nodes.size() - 1);
    }
}

void NodePositions::enter(const std::vector<Node*>& nodes, std::size_t position) {
    std::size_t i = slotOf(nodes[position]);
    while (slots_[i] >= 0) {
        i = (i + 1) & mask_;
    }
    slots_[i] = static_cast<std::int32_t>(position);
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
    // Parsed beside the document, which a text that does not parse leaves as
    // it was. The text goes to the heap, so that moving it keeps its bytes
    // where the parsed names and values point.
    text.reserve(std::max<std::size_t>(text.size(), 32));
    auto parsed = std::make_unique<Document>();
    if (std::optional<std::string> failure = parseText(*parsed, text)) {
        return failure;
    }
    clearAll();
    text_ = std::move(text);
    document_ = std::move(parsed);
    rebuildIndex();
    return std::nullopt;
}

std::optional<std::string> XmlDocument::parseText(Document& document, std::string& text) {
    // The counted walk is the cheaper; where it finds too deep a nesting the
    // compared one decides, so what is refused is exactly what it finds.
    const char* begin = text.c_str();
    if (NestingWalk<Closing::Counted>(begin, begin + text.size(), maxNesting).run() > maxNesting &&
        elementNesting(begin) > maxNesting) {
        return nestingError();
    }
    // Only a character reference can put a zero into a value; the parse
    // replaces references in place, so look before it.
    const bool references = text.find("&#") != std::string::npos;
    try {
        document.parse<parseFlags>(text.data());
    } catch (const rapidxml::parse_error& e) {
        return std::string(e.what());
    }
    if (references && anyValueHoldsZero(document)) {
        return std::string("character reference to the zero character");
    }
    return std::nullopt;
}

void XmlDocument::clearAll() {
    document_->clear();
    index_.clear();
    depths_.clear();
    positions_.clear();
    indexed_.store(true);
    text_.clear();
    spent_ = 0;
    live_ = 0;
}

void XmlDocument::clear() {
    clearAll();
}

void XmlDocument::create(std::string_view rootName) {
    clearAll();
    Node* root = newElement(rootName);
    Attribute* version = document_->allocate_attribute("version", "1.0");
    Attribute* encoding = document_->allocate_attribute("encoding", "UTF-8");
    Node* declaration = poolNode(rapidxml::node_declaration, nullptr, nullptr, 0, 0);
    declaration->append_attribute(version);
    declaration->append_attribute(encoding);
    document_->append_node(declaration);
    document_->append_node(root);
    rebuildIndex();
}

Node* XmlDocument::element(long index) const {
    const std::vector<Node*>& nodes = this->index();
    if (index < 0 || static_cast<std::size_t>(index) >= nodes.size()) {
        return nullptr;
    }
    return nodes[static_cast<std::size_t>(index)];
}

long XmlDocument::depthAt(long index) const {
    this->index();
    return depths_[static_cast<std::size_t>(index)];
}

long XmlDocument::indexOf(const Node* node) const {
    return positions_.find(node, index());
}

void XmlDocument::rebuildIndex() {
    indexed_.store(false);
}

const std::vector<Node*>& XmlDocument::index() const {
    if (!indexed_.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> lock(indexing_);
        if (!indexed_.load(std::memory_order_relaxed)) {
            buildIndex();
            indexed_.store(true, std::memory_order_release);
        }
    }
    return index_;
}

// An iterative pre-order walk over the elements below the first top-level
// element, so no document can exhaust the stack here.
void XmlDocument::buildIndex() const {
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

namespace {

// What the pool takes for a request: it aligns every allocation.
constexpr std::size_t poolSize(std::size_t bytes) {
    constexpr std::size_t alignment = RAPIDXML_ALIGNMENT;
    return (bytes + alignment - 1) / alignment * alignment;
}

// Garbage that fits into the pool's first block, which the document holds
// anyway, costs no memory: documents smaller than it are never copied.
constexpr std::size_t poolAllowance = RAPIDXML_STATIC_POOL_SIZE;

}  // namespace

char* XmlDocument::poolCopy(std::string_view text) {
    char* copy = document_->allocate_string(nullptr, text.size() + 1);
    spent_ += poolSize(text.size() + 1);
    std::memcpy(copy, text.data(), text.size());
    copy[text.size()] = '\0';
    return copy;
}

Node* XmlDocument::poolNode(rapidxml::node_type type, const char* name, const char* value,
                            std::size_t nameSize, std::size_t valueSize) {
    Node* node = document_->allocate_node(type, name, value, nameSize, valueSize);
    spent_ += poolSize(sizeof(Node));
    return node;
}

Node* XmlDocument::newElement(std::string_view name) {
    char* copy = poolCopy(name);
    return poolNode(rapidxml::node_element, copy, nullptr, name.size(), 0);
}

void XmlDocument::settle() {
    if (spent_ > std::max(live_, poolAllowance)) {
        compact();
    }
}

// An iterative copy of every node, in a walk that keeps the copy of the
// node's parent beside it. Names and values that lie in the loaded text stay
// there; the rest are copied. Out of memory, the document stays in its pool.
void XmlDocument::compact() {
    std::unique_ptr<Document> fresh;
    std::size_t taken = 0;
    try {
        fresh = std::make_unique<Document>();
        const auto begin = reinterpret_cast<std::uintptr_t>(text_.data());
        const auto end = begin + text_.size() + 1;
        auto copy = [&](const char* text, std::size_t size) -> char* {
            const auto at = reinterpret_cast<std::uintptr_t>(text);
            if (size == 0 || (at >= begin && at < end)) {
                return size == 0 ? nullptr : const_cast<char*>(text);
            }
            char* c = fresh->allocate_string(nullptr, size + 1);
            std::memcpy(c, text, size);
            c[size] = '\0';
            taken += poolSize(size + 1);
            return c;
        };
        const Node* top = document_.get();
        Node* parent = fresh.get();  // the copy of n's parent
        for (const Node* n = top->first_node(); n;) {
            Node* c = fresh->allocate_node(n->type(), copy(n->name(), n->name_size()),
                                           copy(n->value(), n->value_size()), n->name_size(),
                                           n->value_size());
            taken += poolSize(sizeof(Node));
            for (const Attribute* a = n->first_attribute(); a; a = a->next_attribute()) {
                c->append_attribute(fresh->allocate_attribute(copy(a->name(), a->name_size()),
                                                              copy(a->value(), a->value_size()),
                                                              a->name_size(), a->value_size()));
                taken += poolSize(sizeof(Attribute));
            }
            parent->append_node(c);
            if (n->first_node()) {
                parent = c;
                n = n->first_node();
                continue;
            }
            while (n != top && !n->next_sibling()) {
                n = n->parent();
                parent = parent->parent();
            }
            n = n == top ? nullptr : n->next_sibling();
        }
    } catch (const std::bad_alloc&) {
        return;
    }
    document_ = std::move(fresh);
    spent_ = 0;
    live_ = taken;
    rebuildIndex();
}

bool XmlDocument::endsIndex(const Node* element) const {
    const std::vector<Node*>& nodes = index();
    for (const Node* n = nodes.empty() ? nullptr : nodes.back(); n; n = n->parent()) {
        if (n == element) {
            return true;
        }
    }
    return false;
}

void XmlDocument::addAttribute(Node* element, std::string_view name, std::string_view value,
                               bool append) {
    char* nameCopy = poolCopy(name);
    char* valueCopy = poolCopy(value);
    Attribute* a = document_->allocate_attribute(nameCopy, valueCopy, name.size(), value.size());
    spent_ += poolSize(sizeof(Attribute));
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
        Node* node = poolNode(kind == TextKind::Text ? rapidxml::node_data : rapidxml::node_cdata,
                              nullptr, copy, 0, piece.size());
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
    settle();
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
    settle();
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
    settle();
    return true;
}

bool XmlDocument::setText(long index, std::string_view text, TextKind kind) {
    Node* e = element(index);
    if (!e) {
        return false;
    }
    removeTextNodes(e);
    addTextNode(e, text, kind, true);
    settle();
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
    // An element appended where the walk ends goes at the end of the index,
    // so building a document by appending does not rebuild it every time.
    const bool last = place == Place::Append && endsIndex(e);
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
    if (last) {
        index_.push_back(child);
        depths_.push_back(static_cast<std::int32_t>(depth));
        positions_.addLast(index_);
    } else {
        rebuildIndex();
    }
    settle();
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

namespace {

// The library printer's form, changed only where its output would read back
// otherwise, here or in any conforming reader: the content of an element that
// holds text is printed without indenting, since a reader keeps white space
// beside text; a carriage return in a text, and a tab, line feed or carriage
// return in an attribute value, are character references, since a reader
// turns them into a line feed or a blank (in a CDATA section, where no
// reference is read, a carriage return goes between two sections); a text of
// white space alone starts with a reference, since the parser drops white
// space between tags.
class Printer {
public:
    explicit Printer(std::string& out) : out_(out) {}

    // With a line break after it when indented, as every node printed so.
    void node(const Node* n, int indent, bool indented) {
        switch (n->type()) {
        case rapidxml::node_document:
            for (const Node* c = n->first_node(); c; c = c->next_sibling()) {
                node(c, indent, indented);
            }
            break;
        case rapidxml::node_element:
            element(n, indent, indented);
            break;
        case rapidxml::node_data:
            tabs(indent, indented);
            if (!n->previous_sibling() || n->previous_sibling()->type() != rapidxml::node_data) {
                blank_ = blankRun(n);
            }
            text(valueOf(n));
            break;
        case rapidxml::node_cdata:
            tabs(indent, indented);
            cdata(valueOf(n));
            break;
        case rapidxml::node_declaration:
            tabs(indent, indented);
            out_ += "<?xml";
            attributes(n);
            out_ += "?>";
            break;
        default:
            break;  // the parser makes no other nodes
        }
        if (indented) {
            out_ += '\n';
        }
    }

private:
    void element(const Node* e, int indent, bool indented) {
        tabs(indent, indented);
        out_ += '<';
        out_ += nameOf(e);
        attributes(e);
        const Node* child = e->first_node();
        if (!child && e->value_size() == 0) {
            out_ += "/>";
            return;
        }
        out_ += '>';
        if (!child) {
            blank_ = blank(valueOf(e));
            text(valueOf(e));
        } else if (!child->next_sibling() && child->type() == rapidxml::node_data) {
            blank_ = blank(valueOf(child));
            text(valueOf(child));
        } else if (!indented || holdsText(e)) {
            for (const Node* c = child; c; c = c->next_sibling()) {
                node(c, 0, false);
            }
        } else {
            out_ += '\n';
            for (const Node* c = child; c; c = c->next_sibling()) {
                node(c, indent + 1, true);
            }
            tabs(indent, true);
        }
        out_ += "</";
        out_ += nameOf(e);
        out_ += '>';
    }

    static bool holdsText(const Node* e) {
        for (const Node* c = e->first_node(); c; c = c->next_sibling()) {
            if (c->type() == rapidxml::node_data || c->type() == rapidxml::node_cdata) {
                return true;
            }
        }
        return false;
    }

    // A value in double quotes, or in single quotes when it holds a double.
    void attributes(const Node* n) {
        for (const Attribute* a = n->first_attribute(); a; a = a->next_attribute()) {
            const std::string_view value = valueOf(a);
            const bool single = value.find('"') != std::string_view::npos;
            const char quote = single ? '\'' : '"';
            const char other = single ? '"' : '\'';
            out_ += ' ';
            out_ += nameOf(a);
            out_ += '=';
            out_ += quote;
            for (const char c : value) {
                switch (c) {
                case '\t': out_ += "&#9;"; break;
                case '\n': out_ += "&#10;"; break;
                case '\r': out_ += "&#13;"; break;
                default:
                    if (c == other) {
                        out_ += c;
                    } else {
                        escaped(c);
                    }
                }
            }
            out_ += quote;
        }
    }

    static bool blank(std::string_view value) {
        return value.find_first_not_of(" \t\n") == std::string_view::npos;
    }

    // Consecutive texts are read back as one.
    static bool blankRun(const Node* n) {
        for (; n && n->type() == rapidxml::node_data; n = n->next_sibling()) {
            if (!blank(valueOf(n))) {
                return false;
            }
        }
        return true;
    }

    // The first character of a blank run is written as a reference.
    void text(std::string_view value) {
        if (blank_ && !value.empty()) {
            out_ += "&#" + std::to_string(static_cast<int>(value.front())) + ';';
            value.remove_prefix(1);
            blank_ = false;
        }
        for (const char c : value) {
            if (c == '\r') {
                out_ += "&#13;";
            } else {
                escaped(c);
            }
        }
    }

    // A carriage return cannot be a reference inside a section: it goes
    // between two, and the texts join again when read.
    void cdata(std::string_view value) {
        if (value.empty()) {
            out_ += "<![CDATA[]]>";
            return;
        }
        for (;;) {
            const std::size_t cr = value.find('\r');
            const std::string_view piece = value.substr(0, cr);
            if (!piece.empty()) {
                out_ += "<![CDATA[";
                out_ += piece;
                out_ += "]]>";
            }
            if (cr == std::string_view::npos) {
                return;
            }
            out_ += "&#13;";
            value.remove_prefix(cr + 1);
        }
    }

    void escaped(char c) {
        switch (c) {
        case '<': out_ += "&lt;"; break;
        case '>': out_ += "&gt;"; break;
        case '\'': out_ += "&apos;"; break;
        case '"': out_ += "&quot;"; break;
        case '&': out_ += "&amp;"; break;
        default: out_ += c;
        }
    }

    void tabs(int indent, bool indented) {
        if (indented) {
            out_.append(static_cast<std::size_t>(indent), '\t');
        }
    }

    std::string& out_;
    bool blank_ = false;  // the run of texts being written is white space alone
};

}  // namespace

std::string XmlDocument::print(const Node* node, bool indented) {
    std::string text;
    Printer(text).node(node, 0, indented);
    return text;
}

std::string XmlDocument::printDocument() const {
    std::string text;
    Printer(text).node(document_.get(), 0, true);
    return text;
}

}  // namespace kovra::rapidXML
