#include "xml_dictionary.h"

#include "atom_text.h"
#include "xml_document.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <new>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace kovra::rapidXML {
namespace {

bool hasComplexContent(const Node* e) {
    return e->first_attribute() || firstElementChild(e);
}

// A symbol's text ends at its first zero byte, so a zero in a text (which the
// document's parser refuses, but a tree built otherwise may hold) stands as
// U+FFFD rather than cutting the text short.
std::string withoutZeros(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '\0') {
            out += "\xEF\xBF\xBD";
        } else {
            out += c;
        }
    }
    return out;
}

t_symbol* symbolOf(std::string_view text) {
    return gensym(withoutZeros(text).c_str());
}

t_atom textAtom(std::string_view text) {
    t_atom a;
    atomFromText(withoutZeros(text), &a);
    return a;
}

t_symbol* indexToString(t_atom_long count) {
    return gensym(std::to_string(count).c_str());
}

void noteFailure(DictionaryReport& report, const char* what) {
    if (report.failure.empty()) {
        report.failure = what;
    }
}

// An element of this name would come back from its key as an attribute, the
// text or the ordering.
bool readsBackAsOther(t_symbol* name, const DictionaryForm& form) {
    return name->s_name[0] == form.attributeIdentifier || name == form.textIdentifier ||
           name == form.orderingIdentifier;
}

// ---------------------------------------------------------------- element to dictionary

// Attributes, text and ordering of E, in that order.
void addOwnEntries(const Node* e, t_dictionary* d, const DictionaryForm& form,
                   DictionaryReport& report) {
    for (const auto* a = e->first_attribute(); a; a = a->next_attribute()) {
        std::string key(1, form.attributeIdentifier);
        key.append(a->name(), a->name_size());
        long argc = 0;
        t_atom* argv = nullptr;
        if (atom_setparse(&argc, &argv, withoutZeros({a->value(), a->value_size()}).c_str()) !=
            MAX_ERR_NONE) {
            noteFailure(report, "out of memory");
            continue;
        }
        t_symbol* k = symbolOf(key);
        if (argc == 0) {
            dictionary_appendsym(d, k, gensym(""));
        } else {
            dictionary_appendatoms(d, k, argc, argv);
        }
        sysmem_freeptr(argv);
    }
    const std::string text = elementText(e);
    if (!text.empty()) {
        t_atom a = textAtom(text);
        dictionary_appendatom(d, form.textIdentifier, &a);
    }
    std::vector<t_atom> names;
    for (const Node* c = firstElementChild(e); c; c = nextElementSibling(c)) {
        t_atom a;
        atom_setsym(&a, symbolOf(nameOf(c)));
        if (!readsBackAsOther(a.a_w.w_sym, form)) {
            names.push_back(a);
        }
    }
    if (!names.empty() && !(form.compact && names.size() == 1)) {
        dictionary_appendatoms(d, form.orderingIdentifier, static_cast<long>(names.size()),
                               names.data());
    }
}

// A new dictionary added under the key of `into`, or null (reported).
t_dictionary* addDictionary(t_dictionary* into, t_symbol* key, DictionaryReport& report) {
    t_dictionary* d = dictionary_new();
    if (d && dictionary_appenddictionary(into, key, reinterpret_cast<t_object*>(d)) == MAX_ERR_NONE) {
        return d;
    }
    if (d) {
        object_free(d);
    }
    noteFailure(report, "out of memory");
    return nullptr;
}

}  // namespace

DictionaryReport elementToDictionary(const Node* element, t_dictionary* d,
                                     const DictionaryForm& form) {
    DictionaryReport report;
    // Elements whose dictionary is made but not filled yet. Each is filled
    // on its own, so the order of filling does not matter.
    std::vector<std::pair<const Node*, t_dictionary*>> work{{element, d}};
    t_symbol* const zero = gensym("0");
    while (!work.empty()) {
        auto [e, into] = work.back();
        work.pop_back();
        addOwnEntries(e, into, form, report);
        // Keys of `into` that hold a wrapper made here. A dictionary that
        // merely has a key "0" (an element child named 0) is no wrapper.
        std::unordered_set<t_symbol*> wrappers;
        for (const Node* c = firstElementChild(e); c; c = nextElementSibling(c)) {
            t_symbol* name = symbolOf(nameOf(c));
            if (readsBackAsOther(name, form)) {
                ++report.leftOut;
                continue;
            }
            // Past that test, a key that is there holds earlier children of
            // the same name.
            if (!form.compact) {
                t_object* wrapper = nullptr;
                if (wrappers.count(name)) {
                    dictionary_getdictionary(into, name, &wrapper);
                } else {
                    wrapper = reinterpret_cast<t_object*>(addDictionary(into, name, report));
                    wrappers.insert(name);
                }
                if (!wrapper) {
                    continue;
                }
                auto* w = reinterpret_cast<t_dictionary*>(wrapper);
                if (t_dictionary* child =
                        addDictionary(w, indexToString(dictionary_getentrycount(w)), report)) {
                    work.emplace_back(c, child);
                }
                continue;
            }
            t_dictionary* target = into;
            t_symbol* key = name;
            if (dictionary_hasentry(into, name)) {
                t_object* wrapper = nullptr;
                if (wrappers.count(name)) {
                    dictionary_getdictionary(into, name, &wrapper);
                } else {
                    t_atom held;
                    dictionary_getatom(into, name, &held);
                    dictionary_chuckentry(into, name);
                    t_dictionary* w = dictionary_new();
                    if (!w) {
                        dictionary_appendatom(into, name, &held);  // back where it was held
                        noteFailure(report, "out of memory");
                        continue;
                    }
                    dictionary_appendatom(w, zero, &held);
                    dictionary_appenddictionary(into, name, reinterpret_cast<t_object*>(w));
                    wrappers.insert(name);
                    wrapper = reinterpret_cast<t_object*>(w);
                }
                target = reinterpret_cast<t_dictionary*>(wrapper);
                key = indexToString(dictionary_getentrycount(target));
            }
            if (hasComplexContent(c)) {
                if (t_dictionary* child = addDictionary(target, key, report)) {
                    work.emplace_back(c, child);
                }
            } else {
                t_atom a = textAtom(elementText(c));
                dictionary_appendatom(target, key, &a);
            }
        }
    }
    return report;
}

DictionaryReport writeDictionary(t_dictionary* bound, const Node* root, const DictionaryForm& form) {
    DictionaryReport report;
    dictionary_clear(bound);
    if (!root) {
        return report;
    }
    t_dictionary* r = dictionary_new();
    if (!r) {
        noteFailure(report, "out of memory");
        return report;
    }
    if (!form.compact || hasComplexContent(root)) {
        report = elementToDictionary(root, r, form);
    } else {
        t_atom a = textAtom(elementText(root));
        dictionary_appendatom(r, form.textIdentifier, &a);
    }
    if (dictionary_appenddictionary(bound, symbolOf(nameOf(root)), reinterpret_cast<t_object*>(r)) !=
        MAX_ERR_NONE) {
        object_free(r);
        noteFailure(report, "out of memory");
    }
    return report;
}

// ---------------------------------------------------------------- dictionary to nodes

namespace {

enum class Held { Dictionary, AtomArray, String, Other };

Held heldKind(t_object* o) {
    static t_symbol* const dictionary = gensym("dictionary");
    static t_symbol* const atomarray = gensym("atomarray");
    static t_symbol* const string = gensym("string");
    t_symbol* c = object_classname(o);
    return c == dictionary ? Held::Dictionary
           : c == atomarray ? Held::AtomArray
           : c == string    ? Held::String
                            : Held::Other;
}

// A value as a list of atoms and at most one sub-dictionary (a later one
// replaces an earlier one): numbers and symbols and string objects go to the
// list, atom arrays are opened, other objects are skipped. No recursion: an
// array may hold arrays to any depth.
struct Flat {
    std::vector<t_atom> atoms;
    const t_dictionary* sub = nullptr;
};

Flat flatten(const t_atom& value) {
    Flat flat;
    std::vector<std::pair<const t_atom*, long>> arrays;  // the rest of each open array
    const t_atom* next = &value;
    long left = 1;
    for (;;) {
        if (left == 0) {
            if (arrays.empty()) {
                break;
            }
            std::tie(next, left) = arrays.back();
            arrays.pop_back();
            continue;
        }
        const t_atom& a = *next++;
        --left;
        if (a.a_type == A_LONG || a.a_type == A_FLOAT || a.a_type == A_SYM) {
            flat.atoms.push_back(a);
            continue;
        }
        if (a.a_type != A_OBJ || !a.a_w.w_obj) {
            continue;
        }
        switch (heldKind(a.a_w.w_obj)) {
        case Held::String:
            flat.atoms.push_back(a);
            break;
        case Held::Dictionary:
            flat.sub = reinterpret_cast<const t_dictionary*>(a.a_w.w_obj);
            break;
        case Held::AtomArray: {
            long argc = 0;
            t_atom* argv = nullptr;
            atomarray_getatoms(reinterpret_cast<t_atomarray*>(a.a_w.w_obj), &argc, &argv);
            arrays.emplace_back(next, left);
            next = argv;
            left = argv ? argc : 0;
            break;
        }
        case Held::Other:
            break;
        }
    }
    return flat;
}

std::string textOf(const std::vector<t_atom>& atoms) {
    long size = 0;
    char* text = nullptr;
    if (atom_gettext(static_cast<long>(atoms.size()), atoms.data(), &size, &text,
                     OBEX_UTIL_ATOM_GETTEXT_SYM_NO_QUOTE) != MAX_ERR_NONE ||
        !text) {
        return {};
    }
    std::string out(text);
    sysmem_freeptr(text);
    return out;
}

// The value's entry of `d` under the key, flattened.
Flat entryOf(const t_dictionary* d, t_symbol* key) {
    t_atom value;
    if (dictionary_getatom(d, key, &value) != MAX_ERR_NONE) {
        return {};
    }
    return flatten(value);
}

// "0" or a decimal number without a leading zero or a sign.
bool canonicalNumber(std::string_view s) {
    if (s.empty() || (s.size() > 1 && s[0] == '0')) {
        return false;
    }
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The keys of a wrapper that name its entries, in numeric order.
std::vector<t_symbol*> numberedKeys(const t_dictionary* w) {
    long count = 0;
    t_symbol** keys = nullptr;
    std::vector<t_symbol*> numbered;
    if (dictionary_getkeys(w, &count, &keys) != MAX_ERR_NONE) {
        return numbered;
    }
    for (long i = 0; i < count; ++i) {
        if (canonicalNumber(keys[i]->s_name)) {
            numbered.push_back(keys[i]);
        }
    }
    dictionary_freekeys(const_cast<t_dictionary*>(w), count, keys);
    // Canonical numbers order by length, then by their digits.
    std::sort(numbered.begin(), numbered.end(), [](t_symbol* a, t_symbol* b) {
        const std::string_view x = a->s_name;
        const std::string_view y = b->s_name;
        return x.size() != y.size() ? x.size() < y.size() : x < y;
    });
    return numbered;
}

// Pool copies with a terminating zero, so names and values read as C texts too.
char* poolCopy(Document& document, std::string_view text) {
    char* copy = document.allocate_string(nullptr, text.size() + 1);
    std::memcpy(copy, text.data(), text.size());
    copy[text.size()] = '\0';
    return copy;
}

void addTextNode(Document& document, Node* parent, std::string_view text) {
    if (text.empty()) {
        return;
    }
    char* value = poolCopy(document, text);
    parent->append_node(document.allocate_node(rapidxml::node_data, nullptr, value, 0, text.size()));
}

// The depth of a node: how many elements it is inside, itself included.
std::size_t nestingOf(const Node* node) {
    std::size_t depth = 0;
    for (const Node* n = node; n; n = n->parent()) {
        depth += isElement(n);
    }
    return depth;
}

struct Filling {
    const t_dictionary* d;
    Node* parent;
    std::size_t depth;  // the parent's nesting
};

class NodeBuilder {
public:
    NodeBuilder(Document& document, const DictionaryForm& form, DictionaryReport& report)
        : document_(document), form_(form), report_(report) {}

    // Adds what the dictionary describes to the parent; the sub-dictionaries
    // of the elements it makes are left to `work`.
    void fill(const Filling& f, std::vector<Filling>& work) {
        long count = 0;
        t_symbol** keys = nullptr;
        if (dictionary_getkeys(f.d, &count, &keys) != MAX_ERR_NONE) {
            noteFailure(report_, "out of memory");
            return;
        }
        std::vector<t_symbol*> ordering;
        std::vector<std::pair<Node*, t_symbol*>> waiting;
        // The document holds elements only: each of its keys names some.
        const bool inElement = f.parent->type() == rapidxml::node_element;
        for (long i = 0; i < count; ++i) {
            t_symbol* key = keys[i];
            const Flat flat = entryOf(f.d, key);
            const std::string text = textOf(flat.atoms);
            const char* name = key->s_name;
            try {
                if (inElement && name[0] && name[0] == form_.attributeIdentifier) {
                    const std::string_view attribute = name + 1;
                    f.parent->append_attribute(document_.allocate_attribute(
                        poolCopy(document_, attribute), poolCopy(document_, text),
                        attribute.size(), text.size()));
                } else if (inElement && key == form_.textIdentifier) {
                    addTextNode(document_, f.parent, text);
                } else if (inElement && key == form_.orderingIdentifier) {
                    ordering.clear();
                    for (const t_atom& a : flat.atoms) {
                        if (a.a_type == A_SYM) {
                            ordering.push_back(a.a_w.w_sym);
                        } else if (a.a_type == A_OBJ) {
                            ordering.push_back(gensym(string_getptr(reinterpret_cast<t_string*>(a.a_w.w_obj))));
                        }
                    }
                } else {
                    addElements(f, key, flat, text, waiting, work);
                }
            } catch (const std::bad_alloc& e) {
                noteFailure(report_, e.what());
            }
        }
        dictionary_freekeys(const_cast<t_dictionary*>(f.d), count, keys);
        place(f.parent, ordering, waiting);
    }

private:
    void addElements(const Filling& f, t_symbol* key, const Flat& flat, const std::string& text,
                     std::vector<std::pair<Node*, t_symbol*>>& waiting, std::vector<Filling>& work) {
        if (flat.sub && dictionary_hasentry(flat.sub, gensym("0"))) {
            for (t_symbol* number : numberedKeys(flat.sub)) {
                const Flat entry = entryOf(flat.sub, number);
                addElement(f, key, entry.sub, entry.sub ? std::string() : textOf(entry.atoms),
                           waiting, work);
            }
            return;
        }
        addElement(f, key, flat.sub, text, waiting, work);
    }

    void addElement(const Filling& f, t_symbol* key, const t_dictionary* content,
                    const std::string& text, std::vector<std::pair<Node*, t_symbol*>>& waiting,
                    std::vector<Filling>& work) {
        if (f.depth + 1 > form_.maxNesting) {
            report_.tooDeep = true;
            return;
        }
        try {
            const std::string_view name = key->s_name;
            Node* element =
                document_.allocate_node(rapidxml::node_element, poolCopy(document_, name), nullptr,
                                        name.size(), 0);
            if (content) {
                work.push_back(Filling{content, element, f.depth + 1});
            } else {
                addTextNode(document_, element, text);
            }
            waiting.emplace_back(element, key);
        } catch (const std::bad_alloc& e) {
            noteFailure(report_, e.what());  // the element is left out
        }
    }

    // Elements go last: first one for each ordering name that has one waiting,
    // then the rest in the order they were made.
    static void place(Node* parent, const std::vector<t_symbol*>& ordering,
                      const std::vector<std::pair<Node*, t_symbol*>>& waiting) {
        std::unordered_map<t_symbol*, std::deque<std::size_t>> byName;
        for (std::size_t i = 0; i < waiting.size(); ++i) {
            byName[waiting[i].second].push_back(i);
        }
        std::vector<bool> placed(waiting.size(), false);
        for (t_symbol* name : ordering) {
            auto it = byName.find(name);
            if (it == byName.end() || it->second.empty()) {
                continue;
            }
            const std::size_t i = it->second.front();
            it->second.pop_front();
            parent->append_node(waiting[i].first);
            placed[i] = true;
        }
        for (std::size_t i = 0; i < waiting.size(); ++i) {
            if (!placed[i]) {
                parent->append_node(waiting[i].first);
            }
        }
    }

    Document& document_;
    const DictionaryForm& form_;
    DictionaryReport& report_;
};

}  // namespace

std::string identifierClash(t_symbol* orderingIdentifier, t_symbol* textIdentifier,
                            char attributeIdentifier) {
    const std::string attribute(1, attributeIdentifier);
    if (textIdentifier == orderingIdentifier) {
        return "textIdentifier and orderingIdentifier are both '" +
               std::string(textIdentifier->s_name) + "'";
    }
    for (t_symbol* key : {textIdentifier, orderingIdentifier}) {
        if (key->s_name[0] == attributeIdentifier) {
            return std::string(key == textIdentifier ? "textIdentifier" : "orderingIdentifier") +
                   " '" + key->s_name + "' begins with attributeIdentifier '" + attribute + "'";
        }
    }
    return {};
}

DictionaryReport dictionaryToNodes(const t_dictionary* d, Document& document, Node* parent,
                                   const DictionaryForm& form) {
    DictionaryReport report;
    if (!d || !parent) {
        return report;
    }
    NodeBuilder builder(document, form, report);
    std::vector<Filling> work{{d, parent, nestingOf(parent)}};
    while (!work.empty()) {
        const Filling f = work.back();
        work.pop_back();
        builder.fill(f, work);
    }
    return report;
}

}  // namespace kovra::rapidXML
