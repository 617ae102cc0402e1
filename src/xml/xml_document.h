// The XML document of kovra.rapidXML without the host: the parsed tree, the
// text it was parsed from, the element index with its constant-time reverse
// lookup, and the edits. Both memory-pool sizes of the parser are set for the
// whole library in src/xml/CMakeLists.txt, so every file sees the same types.
#pragma once

#include <rapidxml/rapidxml.hpp>

#include <cstddef>
#include <cstdint>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kovra::rapidXML {

using Node = rapidxml::xml_node<char>;
using Attribute = rapidxml::xml_attribute<char>;
using Document = rapidxml::xml_document<char>;

// The declaration becomes a node; closing tags must match their opening tag.
inline constexpr int parseFlags =
    rapidxml::parse_declaration_node | rapidxml::parse_validate_closing_tags;

// The parser and the printer recurse once per level of element nesting, and
// indented output grows with the square of the nesting, so documents may nest
// at most this many elements (the root counts 1). See docs/xml.md.
inline constexpr std::size_t maxNesting = 256;

// The deepest element nesting the parser reaches in the text, found without
// recursing by walking the text as the parser does, with its character
// classes, up to where it ends or fails. Never less than the parser builds,
// whatever the bytes. It stops as soon as the nesting exceeds `stopAbove`.
// The text ends at its first zero; a view is copied to give it one.
std::size_t elementNesting(const char* text, std::size_t stopAbove = maxNesting);
std::size_t elementNesting(std::string_view text, std::size_t stopAbove = maxNesting);

// The texts the parser refuses before parsing: too deep a nesting; a
// character reference to the zero character is refused after it.
std::string nestingError();

std::string_view nameOf(const Node* node);
std::string_view valueOf(const Node* node);
std::string_view nameOf(const Attribute* attribute);
std::string_view valueOf(const Attribute* attribute);

// The values of the element's text and CDATA children, joined in order.
std::string elementText(const Node* element);
bool isElement(const Node* node);
Node* firstElementChild(const Node* node);
Node* lastElementChild(const Node* node);
Node* nextElementSibling(const Node* node);
Node* previousElementSibling(const Node* node);
// The first top-level element of the document, or none.
Node* firstTopLevelElement(const Document& document);
// "*" matches every element; other names are compared byte for byte.
bool nameMatches(const Node* node, std::string_view name);
// The number of the node's ancestors, the document node included, minus one.
long depthOf(const Node* node);
// The next node of a pre-order walk below `top` (top itself never comes
// again), or none at the end.
Node* nextInWalk(const Node* node, const Node* top);
// The node after `node`'s subtree in a walk below `top`, or none.
Node* nextAfterSubtree(const Node* node, const Node* top);

// Node → index, rebuilt with the index: open addressing in one array of
// positions into the index (the node itself is read back from there), so a
// rebuild allocates at most once, the table stays small and a lookup is one
// or two probes.
class NodePositions {
public:
    void clear();
    // Forgets the old nodes and enters every node of `nodes` at its position.
    void rebuild(const std::vector<Node*>& nodes);
    // Enters the last node of `nodes`, just added; the table grows by
    // doubling, so a run of additions costs constant time each.
    void addLast(const std::vector<Node*>& nodes);
    long find(const Node* node, const std::vector<Node*>& nodes) const;  // -1 when absent

private:
    std::size_t slotOf(const Node* node) const;
    void enter(const std::vector<Node*>& nodes, std::size_t position);
    std::vector<std::int32_t> slots_;  // -1: empty
    std::size_t mask_ = 0;
    unsigned shift_ = 60;  // 64 - log2 of the slot count
};

enum class TextKind { Text, CData };
enum class Place { Append, Prepend, Before };
enum class AddChild { Done, NoElement, TooDeep };

class XmlDocument {
public:
    XmlDocument();
    ~XmlDocument();
    XmlDocument(const XmlDocument&) = delete;
    XmlDocument& operator=(const XmlDocument&) = delete;

    // Replaces the document by the parse of the text, which the document
    // keeps (the parsed names and values point into it). On failure the
    // parser's message comes back and the document stays as it was.
    std::optional<std::string> load(std::string text);
    // Empties the document, its text and the index.
    void clear();
    // A new document: a declaration (version 1.0, encoding UTF-8) and an empty
    // root element of that name.
    void create(std::string_view rootName);

    long size() const { return static_cast<long>(index().size()); }
    bool empty() const { return index().empty(); }
    // The element at an index, or none for an invalid index.
    Node* element(long index) const;
    long depthAt(long index) const;
    // The node's index, or -1 outside the index; constant time.
    long indexOf(const Node* node) const;
    const std::vector<Node*>& elements() const { return index(); }
    // After a change of the elements: the index is built again from the
    // tree when it is next needed, so a load does not pay for it.
    void rebuildIndex();

    // Edits by index: false (nothing changes) for an invalid index or a
    // missing attribute or parent. An allocation failure throws
    // std::bad_alloc; what was done before it stays done. An edit may move
    // the whole document into a new pool (below): no node of the document
    // outlives an edit by index.
    bool addAttribute(long index, std::string_view name, std::string_view value, bool append);
    bool setAttribute(long index, std::string_view name, std::string_view value);
    bool removeAttribute(long index, std::string_view name);
    bool removeAttributes(long index);
    bool addText(long index, std::string_view text, TextKind kind, bool append);
    bool setText(long index, std::string_view text, TextKind kind);
    bool removeText(long index);
    AddChild addChild(long index, std::string_view name, std::string_view text, Place place);
    bool removeChildNodes(long index);
    bool removeChildNodesByTagName(long index, std::string_view name);
    bool removeElement(long index);
    // False also when the element has no children or nothing matched.
    bool removeElementsByTagName(long index, std::string_view name);

    // Building blocks, also for filling the document from a dictionary. Names
    // and texts are copied into the document's pool.
    Node* newElement(std::string_view name);
    void addAttribute(Node* element, std::string_view name, std::string_view value, bool append);
    // Nothing for an empty text.
    void addTextNode(Node* element, std::string_view text, TextKind kind, bool append);
    static void removeTextNodes(Node* element);
    static Attribute* findAttribute(const Node* element, std::string_view name);
    Document& document() { return *document_; }
    const Document& document() const { return *document_; }

    // The element's text with indenting (tabs and line breaks) or without.
    static std::string print(const Node* node, bool indented);
    // Every top-level node, indented: what a file holds.
    std::string printDocument() const;

private:
    // The index, built first when a change left it out of date. Queries run
    // side by side: one builds it, and one that needs it meanwhile waits for
    // that build (a leaf lock: nothing else is taken while it is held).
    const std::vector<Node*>& index() const;
    void buildIndex() const;
    char* poolCopy(std::string_view text);
    Node* poolNode(rapidxml::node_type type, const char* name, const char* value,
                   std::size_t nameSize, std::size_t valueSize);
    void clearAll();
    static std::optional<std::string> parseText(Document& document, std::string& text);
    // Whether the element's subtree holds the last element of the index.
    bool endsIndex(const Node* element) const;
    // After an edit by index: the pool never frees what an edit replaces or
    // removes, so once the edits since the last copy have taken more than
    // the document held then, the live document moves into a new pool and
    // the old one goes. Each copy costs what the edits before it took.
    void settle();
    void compact();

    std::unique_ptr<Document> document_;  // large: its first pool block is inside
    std::string text_;                    // what the parsed names and values point into
    mutable std::mutex indexing_;
    mutable std::atomic<bool> indexed_{true};
    mutable std::vector<Node*> index_;
    mutable std::vector<std::int32_t> depths_;
    mutable NodePositions positions_;
    std::size_t spent_ = 0;  // pool bytes taken by edits since the last copy or load
    std::size_t live_ = 0;   // pool bytes the last copy took
};

}  // namespace kovra::rapidXML
