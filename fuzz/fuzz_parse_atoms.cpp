// The runner's word rules: any text splits into atoms without crashing, and
// the text of those atoms splits again into the same number of atoms when no
// symbol holds white space or a quote.
#include "kovra/host_control.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (text.find('\0') != std::string::npos) return 0;  // host texts end at the first zero
    const auto atoms = kovra::host::parseAtoms(text);
    bool plain = true;
    for (const t_atom& a : atoms) {
        if (a.a_type == A_SYM) {
            const std::string s = a.a_w.w_sym->s_name;
            const bool special = std::any_of(s.begin(), s.end(), [](unsigned char c) {
                return std::isspace(c) || c == '"' || c == '#' || c == '\\' || c == '$';
            });
            if (s.empty() || special) plain = false;
        }
    }
    const std::string shown = kovra::host::atomsText(static_cast<long>(atoms.size()), atoms.data());
    if (plain) {
        const auto again = kovra::host::parseAtoms(shown);
        if (again.size() != atoms.size()) std::abort();
        for (size_t i = 0; i < atoms.size(); ++i) {
            if (atoms[i].a_type == A_SYM && again[i].a_w.w_sym != atoms[i].a_w.w_sym &&
                again[i].a_type == A_SYM)
                std::abort();
        }
    }
    return 0;
}
