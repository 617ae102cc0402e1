#include "dictionary_text.h"

#include "kovra/host_control.h"

#include <string_view>

namespace kovra::test {
namespace {

bool needsQuotes(std::string_view s) {
    if (s.empty() || s.find_first_of(" \t{}[]:,\"") != std::string_view::npos) {
        return true;
    }
    std::vector<t_atom> atoms = kovra::host::parseAtoms(s);
    return atoms.size() != 1 || atoms[0].a_type != A_SYM;
}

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
        const bool quote = key.empty() || key.find_first_of(" \t{}[]:,\"") != key.npos;
        out += (i ? ", " : "") + (quote ? "\"" + std::string(key) + "\"" : std::string(key)) + ": ";
        out += dictionary_getatom(d, keys[i], &value) == MAX_ERR_NONE ? valueText(value)
                                                                       : "<missing>";
    }
    dictionary_freekeys(const_cast<t_dictionary*>(d), count, keys);
    return out + "}";
}

}  // namespace kovra::test
