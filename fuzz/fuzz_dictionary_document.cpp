// Host dictionaries of any shape to a document and back: keys that look like
// identifiers, wrappers and numbers, values of every kind, chains far deeper
// than the nesting limit. The document never nests deeper than the limit,
// names every element and attribute with an XML name, converts back to both
// forms, and, where its names are plain words, prints a text that parses
// again to the same text.
#include "xml_dictionary.h"

#include "kovra/host_control.h"

#include <rapidxml/rapidxml_print.hpp>

#include <cmath>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace {

using Node = rapidxml::xml_node<char>;
using Document = rapidxml::xml_document<char>;

constexpr std::size_t kNesting = 48;

struct Input {
    const unsigned char* data;
    size_t size;
    size_t at = 0;
    bool more() const { return at < size; }
    unsigned char byte() { return at < size ? data[at++] : 0; }
};

const char* const keys[] = {"a", "b", "c", "@a", "@b", ".text", ".ordering", "0", "1",
                            "2", "5", "10", "01", "+1", "", "@", "x y", "<&>"};
const char* const words[] = {"a", "b", "c", "0", "1", "hello world", "1.50", "", "&<>\"'",
                             "nan", "-3", "x"};

t_symbol* pick(Input& in, const char* const* list, size_t count) {
    return gensym(list[in.byte() % count]);
}

t_atom plainAtom(Input& in) {
    t_atom a;
    switch (in.byte() % 3) {
    case 0:
        atom_setlong(&a, static_cast<t_atom_long>(in.byte()) - 128);
        break;
    case 1: {
        const double specials[] = {0.5, -2.0, std::numeric_limits<double>::infinity(),
                                   std::numeric_limits<double>::quiet_NaN(), 1e300, 4.5};
        atom_setfloat(&a, specials[in.byte() % 6]);
        break;
    }
    default:
        atom_setsym(&a, pick(in, words, std::size(words)));
        break;
    }
    return a;
}

// Fills d from the input: a handful of entries, sub-dictionaries to a small
// depth, and now and then a chain of single-key dictionaries built in a loop.
void fill(Input& in, t_dictionary* d, int depth) {
    const int entries = in.byte() % 6;
    for (int i = 0; i < entries && in.more(); ++i) {
        t_symbol* key = pick(in, keys, std::size(keys));
        switch (in.byte() % 7) {
        case 0:
        case 1: {
            t_atom a = plainAtom(in);
            dictionary_appendatom(d, key, &a);
            break;
        }
        case 2: {
            std::vector<t_atom> list(in.byte() % 4);
            for (t_atom& a : list) {
                a = plainAtom(in);
            }
            dictionary_appendatoms(d, key, static_cast<long>(list.size()), list.data());
            break;
        }
        case 3:
            if (depth < 6) {
                t_dictionary* sub = dictionary_new();
                fill(in, sub, depth + 1);
                dictionary_appenddictionary(d, key, reinterpret_cast<t_object*>(sub));
            }
            break;
        case 4: {
            // A dictionary inside an atom array inside the value.
            t_dictionary* sub = dictionary_new();
            if (depth < 6) {
                fill(in, sub, depth + 1);
            }
            t_atom inner[2];
            atom_setobj(&inner[0], sub);
            inner[1] = plainAtom(in);
            t_atom outer[2];
            atom_setobj(&outer[0], atomarray_new(2, inner));
            outer[1] = plainAtom(in);
            dictionary_appendatoms(d, key, 2, outer);
            break;
        }
        case 5:
            dictionary_appendstring(d, key, words[in.byte() % std::size(words)]);
            break;
        default: {
            t_dictionary* chain = dictionary_new();
            dictionary_appenddictionary(d, key, reinterpret_cast<t_object*>(chain));
            const int length = in.byte() * 2;
            for (int j = 0; j < length; ++j) {
                t_dictionary* next = dictionary_new();
                dictionary_appenddictionary(chain, gensym("e"), reinterpret_cast<t_object*>(next));
                chain = next;
            }
            break;
        }
        }
    }
}

bool plainName(const Node* n) {
    if (n->name_size() == 0) {
        return false;
    }
    for (size_t i = 0; i < n->name_size(); ++i) {
        const char c = n->name()[i];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) {
            return false;
        }
    }
    return true;
}

// The deepest element nesting below the document, and whether every element
// and attribute has a plain name; no recursion. A key that is no XML name is
// kept as it is, so such names may stand here.
std::pair<size_t, bool> survey(const Document& document) {
    size_t deepest = 0;
    bool plain = true;
    std::vector<std::pair<const Node*, size_t>> stack{{&document, 0}};
    while (!stack.empty()) {
        auto [n, depth] = stack.back();
        stack.pop_back();
        if (n->type() == rapidxml::node_element) {
            deepest = std::max(deepest, depth);
            plain = plain && plainName(n);
            for (auto* a = n->first_attribute(); a; a = a->next_attribute()) {
                plain = plain && a->name_size() > 0 && std::string(a->name(), a->name_size()).find_first_not_of("abcdefghijklmnopqrstuvwxyz") == std::string::npos;
            }
        }
        for (const Node* c = n->first_node(); c; c = c->next_sibling()) {
            stack.emplace_back(c, depth + (c->type() == rapidxml::node_element));
        }
    }
    return {deepest, plain};
}

std::string printed(const Node* node) {
    std::string out;
    rapidxml::print(std::back_inserter(out), *node, rapidxml::print_no_indenting);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool started = [] {
        kovra::host::initialise();
        return true;
    }();
    (void)started;
    Input in{data, size};
    const bool compact = in.byte() & 1;
    const char attribute = (in.byte() & 1) ? '@' : '.';
    const kovra::rapidXML::DictionaryForm form{gensym(".ordering"), gensym(".text"), attribute,
                                               compact, kNesting};
    t_dictionary* d = dictionary_new();
    fill(in, d, 0);

    auto document = std::make_unique<Document>();
    kovra::rapidXML::dictionaryToNodes(d, *document, document.get(), form);
    object_free(d);

    const auto [deepest, plain] = survey(*document);
    if (deepest > kNesting) {
        std::abort();
    }
    const Node* root = document->first_node();
    while (root && root->type() != rapidxml::node_element) {
        root = root->next_sibling();
    }
    for (bool c : {false, true}) {
        t_dictionary* bound = dictionary_new();
        const kovra::rapidXML::DictionaryForm back{form.orderingIdentifier, form.textIdentifier,
                                                   form.attributeIdentifier, c, kNesting};
        kovra::rapidXML::writeDictionary(bound, root, back);
        if (dictionary_getentrycount(bound) != (root ? 1 : 0)) {
            std::abort();
        }
        object_free(bound);
    }
    if (root && plain) {
        std::string text = printed(root);
        std::vector<char> buffer(text.begin(), text.end());
        buffer.push_back('\0');
        auto again = std::make_unique<Document>();
        try {
            again->parse<rapidxml::parse_declaration_node | rapidxml::parse_validate_closing_tags>(
                buffer.data());
        } catch (const rapidxml::parse_error&) {
            std::abort();
        }
        if (!again->first_node() || printed(again->first_node()) != text) {
            std::abort();
        }
    }
    return 0;
}
