// kovra-host --describe CLASS: what a class offers a patch, read from its own
// registration and from an object made with no arguments (docs/runner.md).
#include "script.h"

#include <algorithm>
#include <iterator>

namespace kovra::runner {

namespace {

std::string typeWord(short type) {
    switch (type) {
    case A_LONG:
        return "int";
    case A_FLOAT:
        return "float";
    case A_SYM:
        return "symbol";
    case A_DEFLONG:
        return "[int]";
    case A_DEFFLOAT:
        return "[float]";
    case A_DEFSYM:
        return "[symbol]";
    case A_GIMME:
        return "atoms...";
    default:
        return "?";
    }
}

std::string storageTypeWord(const std::string& type) {
    if (type == "long" || type == "char" || type == "int32") {
        return "int";
    }
    if (type == "float32" || type == "float64") {
        return "float";
    }
    return type;
}

// An attribute's value on a newly made object, read through the host's getter.
struct NewValue {
    bool read = false;
    std::vector<t_atom> atoms;
};

NewValue newValue(t_object* x, const host::ClassAttribute& a) {
    NewValue value;
    long argc = 0;
    t_atom* argv = nullptr;
    if (x && !a.hidden &&
        object_attr_getvalueof(x, gensym(a.name.c_str()), &argc, &argv) == MAX_ERR_NONE) {
        value.read = true;
        // An atom attribute nothing has set holds an atom of no type: no value.
        std::copy_if(argv, argv + (argv ? argc : 0), std::back_inserter(value.atoms),
                     [](const t_atom& atom) { return atom.a_type != A_NOTHING; });
    }
    sysmem_freeptr(argv);
    return value;
}

bool sameAtoms(const std::vector<t_atom>& a, const std::vector<t_atom>& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](const t_atom& p, const t_atom& q) {
               return p.a_type == q.a_type && host::atomText(p) == host::atomText(q);
           });
}

// The type a patch meets: a number attribute whose getter gives words (a
// choice stored as a number) is a symbol attribute. An array whose value on a
// new object is shorter than its declared count takes any count up to it.
std::string attributeTypeWord(const host::ClassAttribute& a, const NewValue& value) {
    std::string word = storageTypeWord(a.type);
    if ((word == "int" || word == "float") && !value.atoms.empty() &&
        std::all_of(value.atoms.begin(), value.atoms.end(),
                    [](const t_atom& atom) { return atom.a_type == A_SYM; })) {
        word = "symbol";
    }
    const bool variable = a.variableSize ||
                          (value.read && a.size > 1 && static_cast<long>(value.atoms.size()) < a.size);
    if (variable) {
        word += "[0.." + std::to_string(a.size) + "]";
    } else if (a.size > 1) {
        word.append("[").append(std::to_string(a.size)).append("]");
    }
    return word;
}

std::string property(const host::ClassAttribute& a, std::string_view name) {
    for (const auto& [key, text] : a.properties) {
        if (key == name) {
            return text;
        }
    }
    return {};
}

std::string symbolWord(const std::string& text) {
    t_atom atom;
    atom_setsym(&atom, gensym(text.c_str()));
    return scriptWord(atom);
}

// The selectors of the typed inlets: in1, ft2... (no leading zero).
bool isInletNumber(const std::string& selector) {
    if (selector.size() < 3 || (selector.rfind("in", 0) != 0 && selector.rfind("ft", 0) != 0) ||
        selector[2] == '0') {
        return false;
    }
    return selector.find_first_not_of("0123456789", 2) == std::string::npos;
}

// Routines a patch cannot reach (A_CANT), the protocol between externals
// (internal_...), and the numbers of the typed inlets, which arrive as int and
// float at their inlets.
bool patchMessage(const host::ClassMessage& m) {
    if (!m.types.empty() && m.types[0] == A_CANT) {
        return false;
    }
    if (m.selector.rfind("internal_", 0) == 0) {
        return false;
    }
    return !isInletNumber(m.selector);
}

void describeObject(std::FILE* out, t_object* x) {
    for (int outlet = 0; outlet < 2; ++outlet) {
        const long count = outlet ? host::outletCount(x) : host::inletCount(x);
        for (long n = 0; n < count; ++n) {
            std::string text = host::assistText(x, outlet, n);
            std::fprintf(out, "%s %ld%s%s\n", outlet ? "outlet" : "inlet", n,
                         text.empty() ? "" : " ", text.c_str());
        }
    }
}

}  // namespace

ExitCode describe(const std::string& boxText, std::FILE* out, std::FILE* errors) {
    const std::vector<t_atom> words = host::parseAtoms(boxText);
    if (words.empty() || words[0].a_type != A_SYM) {
        std::fprintf(errors, "kovra-host: --describe needs a class name, not '%s'\n",
                     boxText.c_str());
        return ScriptError;
    }
    const std::string className = words[0].a_w.w_sym->s_name;
    t_class* c = host::loadClass(className);
    if (!c) {
        std::fprintf(errors,
                     "kovra-host: unknown class '%s' (no %s.so on the externals path registers it)\n",
                     className.c_str(), className.c_str());
        return ScriptError;
    }
    const bool withArguments = words.size() > 1;
    host::clearLog();
    t_object* x = host::createObject(boxText);
    if (x) {
        describeObject(out, x);
    } else {
        for (const auto& line : host::logLines()) {
            if (!line.credit) {
                std::fprintf(errors, "%s\n", host::formatLogLine(line).c_str());
            }
        }
        if (withArguments) {
            std::fprintf(errors, "kovra-host: cannot make '%s'\n", boxText.c_str());
            return ScriptError;
        }
        std::fprintf(errors,
                     "kovra-host: %s cannot be made with no arguments, so its inlets and outlets "
                     "are not listed (give box text: --describe \"%s ARGS...\")\n",
                     className.c_str(), className.c_str());
    }
    // A second object tells a value every new object starts with from one that
    // each object makes its own.
    t_object* twin = x ? host::createObject(boxText) : nullptr;
    const host::ClassDescription d = host::describeClass(c);
    for (short type : d.arguments) {
        if (type != A_GIMME) {
            std::fprintf(out, "argument %s\n", typeWord(type).c_str());
        }
    }
    for (const auto& m : d.messages) {
        if (!patchMessage(m)) {
            continue;
        }
        std::string line = "message " + symbolWord(m.selector);
        for (short type : m.types) {
            line.append(" ").append(typeWord(type));
        }
        std::fprintf(out, "%s\n", line.c_str());
    }
    for (const auto& a : d.attributes) {
        const NewValue value = newValue(x, a);
        std::string line = "attribute " + symbolWord(a.name) + " " + attributeTypeWord(a, value);
        if (const std::string label = property(a, "label"); !label.empty()) {
            line.append(" ").append(quoted(label));
        }
        if (a.readOnly) {
            line += " read-only";
        }
        if (value.read) {
            const NewValue other = newValue(twin, a);
            if (other.read && !sameAtoms(value.atoms, other.atoms)) {
                line += " unique";
            } else {
                line += " default";
                for (const t_atom& atom : value.atoms) {
                    line.append(" ").append(scriptWord(atom));
                }
            }
        } else if (const std::string declared = property(a, "default"); !declared.empty()) {
            line += " default " + declared;
        }
        std::fprintf(out, "%s\n", line.c_str());
    }
    for (t_object* made : {twin, x}) {
        if (made) {
            host::freeObject(made);
        }
    }
    return Success;
}

}  // namespace kovra::runner
