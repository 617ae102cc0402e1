#include "xml_dictionary.h"

#include "atom_text.h"
#include "xml_document.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <new>
#include <optional>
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

// Attributes and text of E, in that order.
void addAttributesAndText(const Node* e, t_dictionary* d, const DictionaryForm& form,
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
}

// Attributes, text and ordering of E, in that order.
void addOwnEntries(const Node* e, t_dictionary* d, const DictionaryForm& form,
                   DictionaryReport& report) {
    addAttributesAndText(e, d, form, report);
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

// ---------------------------------------------------------------- one edit

namespace {

t_dictionary* dictionaryAt(const t_dictionary* d, t_symbol* key) {
    t_object* o = nullptr;
    return dictionary_getdictionary(d, key, &o) == MAX_ERR_NONE ? reinterpret_cast<t_dictionary*>(o)
                                                                 : nullptr;
}

// Where an element's value sits in the bound dictionary: under `key` of
// `container` (its parent's dictionary, or a wrapper), as its own dictionary
// `own`, or, in the compact form, as a plain value (`own` null).
struct Placed {
    t_dictionary* container;
    t_symbol* key;
    t_dictionary* own;
};

// How many element children of the same name as `child` come before it
// (all of them), and whether there is one after it.
std::pair<std::size_t, bool> sameNamedSiblings(const Node* child) {
    const std::string_view name = nameOf(child);
    std::size_t before = 0;
    for (const Node* n = previousElementSibling(child); n; n = previousElementSibling(n)) {
        before += nameOf(n) == name;
    }
    for (const Node* n = nextElementSibling(child); n; n = nextElementSibling(n)) {
        if (nameOf(n) == name) {
            return {before, true};
        }
    }
    return {before, false};
}

// The element's place, found by walking down from the root's key; none
// where the dictionary does not hold what the form puts there.
std::optional<Placed> place(t_dictionary* bound, const Node* root, const Node* element,
                            const DictionaryForm& form) {
    std::vector<const Node*> path;
    for (const Node* n = element; n != root; n = n->parent()) {
        if (!n || !isElement(n)) {
            return std::nullopt;
        }
        path.push_back(n);
    }
    t_symbol* rootKey = symbolOf(nameOf(root));
    t_dictionary* r = dictionaryAt(bound, rootKey);
    if (!r || dictionary_getentrycount(bound) != 1) {
        return std::nullopt;
    }
    Placed placed{bound, rootKey, r};
    for (auto it = path.rbegin(); it != path.rend(); ++it) {
        const Node* c = *it;
        t_symbol* name = symbolOf(nameOf(c));
        if (!placed.own || readsBackAsOther(name, form)) {
            return std::nullopt;
        }
        const auto [before, after] = sameNamedSiblings(c);
        t_dictionary* container = placed.own;
        t_symbol* key = name;
        if (!form.compact || before > 0 || after) {
            container = dictionaryAt(placed.own, name);
            key = indexToString(static_cast<t_atom_long>(before));
        }
        if (!container || !dictionary_hasentry(container, key)) {
            return std::nullopt;
        }
        placed = {container, key, dictionaryAt(container, key)};
        if (!form.compact && !placed.own) {
            return std::nullopt;
        }
    }
    return placed;
}

// The own entries of E's dictionary written again, those of its children
// (the ordering and one key per name) taken out and put back after them.
void rewriteOwnEntries(const Node* e, t_dictionary* d, const DictionaryForm& form,
                       DictionaryReport& report) {
    long count = 0;
    t_symbol** keys = nullptr;
    if (dictionary_getkeys(d, &count, &keys) != MAX_ERR_NONE) {
        noteFailure(report, "out of memory");
        return;
    }
    std::vector<std::pair<t_symbol*, t_atom>> children;
    for (long i = 0; i < count; ++i) {
        t_symbol* key = keys[i];
        if (key->s_name[0] == form.attributeIdentifier || key == form.textIdentifier) {
            dictionary_deleteentry(d, key);
            continue;
        }
        t_atom held;
        dictionary_getatom(d, key, &held);
        dictionary_chuckentry(d, key);
        children.emplace_back(key, held);
    }
    dictionary_freekeys(d, count, keys);
    addAttributesAndText(e, d, form, report);
    for (auto& [key, held] : children) {
        dictionary_appendatom(d, key, &held);
    }
}

// In the compact form, E's whole value in its place: its form, or its text
// when it is plain.
void replaceValue(const Node* e, const Placed& placed, const DictionaryForm& form,
                  DictionaryReport& report) {
    if (hasComplexContent(e)) {
        t_dictionary* d = dictionary_new();
        if (!d) {
            noteFailure(report, "out of memory");
            return;
        }
        const DictionaryReport inner = elementToDictionary(e, d, form);
        if (!inner.failure.empty()) {
            noteFailure(report, inner.failure.c_str());
        }
        if (dictionary_appenddictionary(placed.container, placed.key, reinterpret_cast<t_object*>(d)) !=
            MAX_ERR_NONE) {
            object_free(d);
            noteFailure(report, "out of memory");
        }
        return;
    }
    t_atom a = textAtom(elementText(e));
    dictionary_appendatom(placed.container, placed.key, &a);
}

// A new last element child C of E, whose dictionary is `d`: the ordering
// and the key of C's name take it, as a whole write would have added it.
bool writeAppended(const Node* c, t_dictionary* d, const DictionaryForm& form,
                   DictionaryReport& report) {
    t_symbol* name = symbolOf(nameOf(c));
    const Node* previous = previousElementSibling(c);
    const bool first = !previous;
    const bool second = previous && !previousElementSibling(previous);
    t_atom nameAtom;
    atom_setsym(&nameAtom, name);
    t_object* ordering = nullptr;
    t_atom one;
    // Look before writing: what is there must be what the form put there.
    // Both forms list two names or more as an array.
    if (!first && !second && dictionary_getatomarray(d, form.orderingIdentifier, &ordering) != MAX_ERR_NONE) {
        return false;
    }
    if (!form.compact && second &&
        (dictionary_getatom(d, form.orderingIdentifier, &one) != MAX_ERR_NONE || one.a_type != A_SYM)) {
        return false;
    }
    std::size_t sameBefore = 0;
    for (const Node* n = previous; n && sameBefore < 2; n = previousElementSibling(n)) {
        sameBefore += nameOf(n) == nameOf(c);
    }
    if (!form.compact) {
        if (first) {
            dictionary_appendatoms(d, form.orderingIdentifier, 1, &nameAtom);
        } else if (second) {
            t_atom both[2] = {one, nameAtom};
            dictionary_appendatoms(d, form.orderingIdentifier, 2, both);
        } else {
            atomarray_appendatom(reinterpret_cast<t_atomarray*>(ordering), &nameAtom);
        }
        t_dictionary* wrapper = dictionaryAt(d, name);
        if (!wrapper) {
            wrapper = addDictionary(d, name, report);
        }
        if (!wrapper) {
            return true;
        }
        if (t_dictionary* child =
                addDictionary(wrapper, indexToString(dictionary_getentrycount(wrapper)), report)) {
            const DictionaryReport inner = elementToDictionary(c, child, form);
            if (!inner.failure.empty()) {
                noteFailure(report, inner.failure.c_str());
            }
        }
        return true;
    }
    // Compact: the new child is plain (no attribute, no child yet).
    t_atom value = textAtom(elementText(c));
    t_symbol* previousName = previous ? symbolOf(nameOf(previous)) : nullptr;
    if ((second && !dictionary_hasentry(d, previousName)) ||
        (!first && !second && sameBefore == 1 && !dictionary_hasentry(d, name)) ||
        (!first && !second && sameBefore >= 2 && !dictionaryAt(d, name))) {
        return false;
    }
    // The entry under `name` becomes a wrapper of what it held and the new value.
    const auto wrap = [&](const t_atom& held) {
        t_dictionary* w = dictionary_new();
        if (!w) {
            dictionary_appendatom(d, name, &held);
            noteFailure(report, "out of memory");
            return;
        }
        dictionary_appendatom(w, gensym("0"), &held);
        dictionary_appendatom(w, gensym("1"), &value);
        dictionary_appenddictionary(d, name, reinterpret_cast<t_object*>(w));
    };
    if (first) {
        dictionary_appendatom(d, name, &value);
    } else if (second) {
        // The ordering goes before the one name's key, which moves behind it.
        t_atom held;
        dictionary_getatom(d, previousName, &held);
        dictionary_chuckentry(d, previousName);
        t_atom both[2];
        atom_setsym(&both[0], previousName);
        both[1] = nameAtom;
        dictionary_appendatoms(d, form.orderingIdentifier, 2, both);
        if (previousName == name) {
            wrap(held);
        } else {
            dictionary_appendatom(d, previousName, &held);
            dictionary_appendatom(d, name, &value);
        }
    } else {
        atomarray_appendatom(reinterpret_cast<t_atomarray*>(ordering), &nameAtom);
        if (sameBefore == 0) {
            dictionary_appendatom(d, name, &value);
        } else if (sameBefore == 1) {
            t_atom held;
            dictionary_getatom(d, name, &held);
            dictionary_chuckentry(d, name);
            wrap(held);
        } else {
            t_dictionary* w = dictionaryAt(d, name);
            dictionary_appendatom(w, indexToString(dictionary_getentrycount(w)), &value);
        }
    }
    return true;
}

}  // namespace

bool writeEdit(t_dictionary* bound, const Node* root, const Node* element, Edited edited,
               const DictionaryForm& form, DictionaryReport& report) {
    if (!bound || !root || !element) {
        return false;
    }
    const std::optional<Placed> placed = place(bound, root, element, form);
    if (!placed) {
        return false;
    }
    const Node* appended = edited == Edited::AppendedChild ? lastElementChild(element) : nullptr;
    if (edited == Edited::AppendedChild &&
        (!appended || readsBackAsOther(symbolOf(nameOf(appended)), form))) {
        return false;
    }
    if (form.compact && element == root) {
        // A plain root is a dictionary of its text alone: written whole.
        if (!hasComplexContent(root) ||
            (dictionary_getentrycount(placed->own) == 1 &&
             dictionary_hasentry(placed->own, form.textIdentifier))) {
            return false;
        }
    } else if (form.compact && (!placed->own || !hasComplexContent(element))) {
        // Plain before or after: a value without element children but the new one.
        replaceValue(element, *placed, form, report);
        return true;
    }
    if (edited == Edited::Own) {
        rewriteOwnEntries(element, placed->own, form, report);
        return true;
    }
    return writeAppended(appended, placed->own, form, report);
}

}  // namespace kovra::rapidXML
