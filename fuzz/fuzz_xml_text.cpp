// XML text through the document: load, index, the element output of the whole
// tree, serialize and the printed file form, then a sequence of edits. After
// the load the nesting scan that guards the parser has found exactly the
// nesting the parser built. After every step: no crash, the index is the
// pre-order walk of the elements below the first top-level element (computed
// here on its own), and the serialised root parses again into the same
// elements. After the load and after the edits the document goes through both
// dictionary forms and back: the rebuilt document keeps those invariants too,
// and, where every element name is an XML name, as many elements. The input
// is the text, a byte 0xFF, then the edits (two bytes each).
#include "element_queries.h"
#include "xml_dictionary.h"
#include "xml_document.h"
#include "xml_names.h"

#include "kovra/host_control.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

using namespace kovra::rapidXML;

namespace {

void check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

std::vector<const Node*> preOrder(const Document& d) {
    std::vector<const Node*> order;
    const Node* root = nullptr;
    for (const Node* n = d.first_node(); n && !root; n = n->next_sibling()) {
        if (n->type() == rapidxml::node_element) {
            root = n;
        }
    }
    if (!root) {
        return order;
    }
    std::vector<const Node*> stack{root};
    while (!stack.empty()) {
        const Node* n = stack.back();
        stack.pop_back();
        order.push_back(n);
        std::vector<const Node*> children;
        for (const Node* c = n->first_node(); c; c = c->next_sibling()) {
            if (c->type() == rapidxml::node_element) {
                children.push_back(c);
            }
        }
        stack.insert(stack.end(), children.rbegin(), children.rend());
    }
    return order;
}

// The deepest element nesting of everything the parser built.
std::size_t builtNesting(const Document& d) {
    std::size_t deepest = 0;
    for (const Node* n = d.first_node(); n; n = nextInWalk(n, &d)) {
        if (n->type() == rapidxml::node_element) {
            std::size_t depth = 0;
            for (const Node* p = n; p != &d; p = p->parent()) {
                depth += p->type() == rapidxml::node_element;
            }
            deepest = std::max(deepest, depth);
        }
    }
    return deepest;
}

struct Counter : ElementSink {
    long headers = 0;
    void header(std::optional<long>, long, std::string_view) override { ++headers; }
    void attributeName(std::string_view) override {}
    void attributeValue(std::string_view) override {}
    void text(std::string_view) override {}
};

void checkIndex(const XmlDocument& document) {
    const auto order = preOrder(document.document());
    check(static_cast<long>(order.size()) == document.size());
    for (long i = 0; i < document.size(); ++i) {
        check(order[static_cast<size_t>(i)] == document.element(i));
        check(document.indexOf(document.element(i)) == i);
        check(document.depthAt(i) == depthOf(document.element(i)));
    }
}

void checkInvariants(const XmlDocument& document) {
    checkIndex(document);
    if (document.empty()) {
        return;
    }
    Counter counter;
    check(runQuery(document, Query::Tree, 0, "", false, counter) == document.size());
    check(counter.headers == document.size());
    const std::string serialized = XmlDocument::print(document.element(0), false);
    XmlDocument again;
    check(!again.load(serialized));
    check(again.size() == document.size());
    check(XmlDocument::print(again.element(0), false) == serialized);
    (void)document.printDocument();
}

// Names the library accepts for an element: none of them begins with the
// attribute identifier or is one of the other two identifiers used below.
bool plainNames(const XmlDocument& document) {
    return std::all_of(document.elements().begin(), document.elements().end(),
                       [](const Node* e) { return isXmlName(nameOf(e)); });
}

// Both forms and back. Texts may come back changed (numbers reprinted, white
// space that the parser then drops), so the rebuilt document is held to the
// index, to parsing again into as many elements, and to its element count.
void checkDictionaryForms(const XmlDocument& document) {
    for (bool compact : {false, true}) {
        const DictionaryForm form{gensym(".ordering"), gensym(".text"), '@', compact, maxNesting};
        t_dictionary* d = dictionary_new();
        writeDictionary(d, document.element(0), form);
        check(dictionary_getentrycount(d) == (document.empty() ? 0 : 1));
        // Kept from run to run: a document is large to make.
        static XmlDocument back;
        back.clear();
        dictionaryToNodes(d, back.document(), &back.document(), form);
        object_free(d);
        back.rebuildIndex();
        checkIndex(back);
        if (plainNames(document)) {
            check(back.size() == document.size());
        }
        if (!back.empty()) {
            static XmlDocument again;
            check(!again.load(XmlDocument::print(back.element(0), false)));
            check(again.size() == back.size());
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
    static const bool started = [] {
        kovra::host::initialise();
        return true;
    }();
    (void)started;
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t split = input.find('\xff');
    const std::string text = input.substr(0, split);
    const std::string edits = split == std::string::npos ? "" : input.substr(split + 1);

    XmlDocument document;
    Counter parsed;
    const bool parses = !parseElements(text, false, parsed);
    if (document.load(text)) {
        check(!parses);
        check(document.empty());
        return 0;
    }
    check(parses);
    // The scan that guards the parser found exactly what the parser built.
    check(elementNesting(text, static_cast<size_t>(-1)) == builtNesting(document.document()));
    checkInvariants(document);
    checkDictionaryForms(document);

    static const char* const names[] = {"a", "b", "*", "long-name"};
    for (size_t i = 0; i + 1 < edits.size(); i += 2) {
        const auto op = static_cast<unsigned char>(edits[i]);
        const long index = static_cast<unsigned char>(edits[i + 1]) % (document.size() + 2) - 1;
        const char* name = names[op / 16 % 4];
        switch (op % 16) {
        case 0: document.addAttribute(index, name, "v", op & 0x40); break;
        case 1: document.setAttribute(index, name, "w"); break;
        case 2: document.removeAttribute(index, name); break;
        case 3: document.removeAttributes(index); break;
        case 4: document.addText(index, "t<&>", TextKind::Text, op & 0x40); break;
        case 5: document.addText(index, "c]]", TextKind::CData, op & 0x40); break;
        case 6: document.setText(index, op & 0x40 ? "" : "s", TextKind::Text); break;
        case 7: document.removeText(index); break;
        case 8: document.addChild(index, name, op & 0x40 ? "x" : "", Place::Append); break;
        case 9: document.addChild(index, name, "", Place::Prepend); break;
        case 10: document.addChild(index, name, "", Place::Before); break;
        case 11: document.removeChildNodes(index); break;
        case 12: document.removeChildNodesByTagName(index, name); break;
        case 13: document.removeElement(index); break;
        case 14: document.removeElementsByTagName(index, name); break;
        case 15: document.create(name); break;
        }
        checkInvariants(document);
    }
    if (!edits.empty()) {
        checkDictionaryForms(document);
    }
    return 0;
}
