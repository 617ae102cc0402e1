// Text to atom: never crashes, and a number atom always comes from a text that
// strtod reads completely.
#include "atom_text.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const char* ctext = text.c_str();  // stops at the first zero byte, as the host's texts do
    t_atom atom{};
    kovra::atomFromText(ctext, &atom);

    char* end = nullptr;
    const double value = std::strtod(ctext, &end);
    const bool number = *ctext != '\0' && *end == '\0';
    switch (atom.a_type) {
        case A_SYM:
            if (number || std::strcmp(atom.a_w.w_sym->s_name, ctext) != 0) std::abort();
            break;
        case A_LONG:
            if (!number || static_cast<double>(atom.a_w.w_long) != value) std::abort();
            break;
        case A_FLOAT:
            if (!number) std::abort();
            if (!(atom.a_w.w_float == value || (std::isnan(value) && std::isnan(atom.a_w.w_float))))
                std::abort();
            break;
        default:
            std::abort();
    }
    t_atom again{};
    kovra::atomFromText(std::string(ctext), &again);
    if (again.a_type != atom.a_type) std::abort();
    return 0;
}
