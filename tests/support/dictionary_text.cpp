/*
 * Turns host dictionaries into one line of text and fills them from JSON, each by a recursive
 * walk. dictionaryText goes through the keys and hands each atom to valueText, which comes back to
 * it for a nested dictionary and goes through listText for an atom array. In the other direction
 * appendObject goes through the members and atomOf makes one atom of each value, calling
 * appendObject again for a nested object.
 */
#include "dictionary_text.h"

#include "kovra/host_control.h"

#include <nlohmann/json.hpp>

#include <string_view>
#include <vector>

namespace kovra::test {
namespace {

// A text the host would not read back as one symbol is quoted. The symbol 12 parses as a number
// and becomes "12" in quotes, which keeps it apart from the number 12.
bool needsQuotes(std::string_view s) {
    if (s.empty() || s.find_first_of(" \t{}[]:,\"") != std::string_view::npos) {
        return true;
    }
    std::vector<t_atom> atoms = kovra::host::parseAtoms(s);
    return atoms.size() != 1 || atoms[0].a_type != A_SYM;
}

// Declared ahead because lists and values call each other.
std::string valueText(const t_atom& a);

std::string listText(long argc, const t_atom* argv) {
    std::string out = "[";
    for (long i = 0; i < argc; ++i) {
        out += (i ? " " : "") + valueText(argv[i]);
    }
    return out + "]";
}

std::string valueText(const t_atom& a) {
    if (a.a_type == A_SYM) {
        const char* s = atom_getsym(&a)->s_name;
        return needsQuotes(s) ? "\"" + std::string(s) + "\"" : std::string(s);
    }
    if (a.a_type != A_OBJ) {
        return kovra::host::atomText(a);
    }
    t_object* o = a.a_w.w_obj;
    t_symbol* cls = object_classname(o);
    if (cls == gensym("dictionary")) {
        return dictionaryText(reinterpret_cast<t_dictionary*>(o));
    }
    if (cls == gensym("atomarray")) {
        long argc = 0;
        t_atom* argv = nullptr;
        atomarray_getatoms(reinterpret_cast<t_atomarray*>(o), &argc, &argv);
        return listText(argc, argv);
    }
    if (cls == gensym("string")) {
        return "<string " + std::string(string_getptr(reinterpret_cast<t_string*>(o))) + ">";
    }
    return "<" + std::string(cls->s_name) + ">";
}

}  // namespace

// A null dictionary and a failed key query have texts of their own, so neither can be mistaken for
// an empty dictionary, which gives {}.
std::string dictionaryText(const t_dictionary* d) {
    if (!d) {
        return "<none>";
    }
    long count = 0;
    t_symbol** keys = nullptr;
    if (dictionary_getkeys(d, &count, &keys) != MAX_ERR_NONE) {
        return "<no keys>";
    }
    std::string out = "{";
    for (long i = 0; i < count; ++i) {
        t_atom value;
        const std::string_view key = keys[i]->s_name;
        // Keys skip the number test that symbol values get: a key 0 stands bare, while a symbol
        // value 0 is quoted.
        const bool quote = key.empty() || key.find_first_of(" \t{}[]:,\"") != key.npos;
        out += (i ? ", " : "") + (quote ? "\"" + std::string(key) + "\"" : std::string(key)) + ": ";
        out += dictionary_getatom(d, keys[i], &value) == MAX_ERR_NONE ? valueText(value)
                                                                       : "<missing>";
    }
    // The key array came from dictionary_getkeys and is given back here, after its last use.
    dictionary_freekeys(const_cast<t_dictionary*>(d), count, keys);
    return out + "}";
}

namespace {

using Json = nlohmann::ordered_json;

void appendObject(t_dictionary* d, const Json& object);

// Integers are tested first because is_number holds for them as well: 1 becomes a long and 1.0 a
// float. The last branch expects a string; for true, null or an array within an array, get throws.
t_atom atomOf(const Json& j) {
    t_atom a;
    if (j.is_object()) {
        t_dictionary* sub = dictionary_new();
        appendObject(sub, j);
        atom_setobj(&a, sub);
    } else if (j.is_number_integer()) {
        atom_setlong(&a, j.get<t_atom_long>());
    } else if (j.is_number()) {
        atom_setfloat(&a, j.get<double>());
    } else {
        atom_setsym(&a, gensym(j.get<std::string>().c_str()));
    }
    return a;
}

void appendObject(t_dictionary* d, const Json& object) {
    // The ordered JSON type keeps members as written, so key order in the dictionary follows the
    // text.
    for (auto it = object.begin(); it != object.end(); ++it) {
        t_symbol* key = gensym(it.key().c_str());
        if (it->is_array()) {
            std::vector<t_atom> atoms;
            for (const Json& element : *it) {
                atoms.push_back(atomOf(element));
            }
            dictionary_appendatoms(d, key, static_cast<long>(atoms.size()), atoms.data());
        } else {
            t_atom a = atomOf(*it);
            dictionary_appendatom(d, key, &a);
        }
    }
}

}  // namespace

// Adds to what d already holds. Malformed text throws in parse, before d is touched.
void appendJson(t_dictionary* d, const std::string& json) { appendObject(d, Json::parse(json)); }

}  // namespace kovra::test
