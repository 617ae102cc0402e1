// kovra-host --describe CLASS: what a class offers a patch, read from its own
// registration and from an object made with no arguments (docs/runner.md).
#include "script.h"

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

std::string attributeTypeWord(const host::ClassAttribute& a) {
    std::string word = a.type;
    if (a.type == "long" || a.type == "char" || a.type == "int32") {
        word = "int";
    } else if (a.type == "float32" || a.type == "float64") {
        word = "float";
    }
    if (a.variableSize) {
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
    if (t_object* x = host::createObject(boxText)) {
        describeObject(out, x);
        host::freeObject(x);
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
        std::string line = "attribute " + symbolWord(a.name) + " " + attributeTypeWord(a);
        if (const std::string label = property(a, "label"); !label.empty()) {
            line.append(" ").append(quoted(label));
        }
        if (a.readOnly) {
            line += " read-only";
        }
        if (const std::string value = property(a, "default"); !value.empty()) {
            line += " default " + value;
        }
        std::fprintf(out, "%s\n", line.c_str());
    }
    return Success;
}

}  // namespace kovra::runner
