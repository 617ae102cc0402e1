/*
 * Implements the atom functions of the Max API and the host's conversion between atoms and text.
 * Setters write type and value together, and getters convert between numbers or fall back to zero,
 * null or the empty symbol when the type does not fit. Parsing splits text at blanks and tries
 * each bare word as an int, then as a float, then takes it as a symbol. Writing keeps to the same
 * rules: floats carry a point or exponent, and atom_gettext by default quotes symbols that would
 * otherwise read back as something else. Functions that fill arrays or text use the caller's
 * memory if given, or else allocate it.
 */
#include "core.h"

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <locale.h>

t_max_err atom_setlong(t_atom* a, t_atom_long value) {
    if (!a) {
        return MAX_ERR_INVALID_PTR;
    }
    a->a_type = A_LONG;
    a->a_w.w_long = value;
    return MAX_ERR_NONE;
}

t_max_err atom_setfloat(t_atom* a, double value) {
    if (!a) {
        return MAX_ERR_INVALID_PTR;
    }
    a->a_type = A_FLOAT;
    a->a_w.w_float = value;
    return MAX_ERR_NONE;
}

t_max_err atom_setsym(t_atom* a, t_symbol* value) {
    if (!a) {
        return MAX_ERR_INVALID_PTR;
    }
    a->a_type = A_SYM;
    // A null symbol is stored as the empty symbol, so an atom set here never carries a null symbol
    // pointer.
    a->a_w.w_sym = value ? value : gensym("");
    return MAX_ERR_NONE;
}

t_max_err atom_setobj(t_atom* a, void* value) {
    if (!a) {
        return MAX_ERR_INVALID_PTR;
    }
    a->a_type = A_OBJ;
    a->a_w.w_obj = static_cast<t_object*>(value);
    return MAX_ERR_NONE;
}

namespace {

// A float outside the 64-bit range (or NaN) has no truncated value; it
// saturates, and NaN reads as 0.
t_atom_long truncateFloat(double f) {
    if (std::isnan(f)) {
        return 0;
    }
    // The limit is 2^63, one above the largest 64-bit int, which a double cannot hold exactly;
    // hence >= here. The lower limit, -2^63, is exact and still converts, hence the plain < below.
    // Casting a value outside this range would be undefined behaviour.
    if (f >= 9223372036854775808.0) {
        return std::numeric_limits<t_atom_long>::max();
    }
    if (f < -9223372036854775808.0) {
        return std::numeric_limits<t_atom_long>::min();
    }
    return static_cast<t_atom_long>(f);
}

}  // namespace

t_atom_long atom_getlong(const t_atom* a) {
    if (!a) {
        return 0;
    }
    switch (a->a_type) {
    case A_LONG:
        return a->a_w.w_long;
    case A_FLOAT:
        return truncateFloat(a->a_w.w_float);
    default:
        return 0;
    }
}

t_atom_float atom_getfloat(const t_atom* a) {
    if (!a) {
        return 0;
    }
    switch (a->a_type) {
    case A_LONG:
        return static_cast<double>(a->a_w.w_long);
    case A_FLOAT:
        return a->a_w.w_float;
    default:
        return 0;
    }
}

t_symbol* atom_getsym(const t_atom* a) {
    if (a && a->a_type == A_SYM && a->a_w.w_sym) {
        return a->a_w.w_sym;
    }
    return gensym("");
}

void* atom_getobj(const t_atom* a) {
    return a && a->a_type == A_OBJ ? a->a_w.w_obj : nullptr;
}

long atom_gettype(const t_atom* a) {
    return a ? a->a_type : static_cast<long>(A_NOTHING);
}

t_atom_long atom_getcharfix(const t_atom* a) {
    // Clamps after truncating: 3.9 gives 3, 300 gives 255 and -1 gives 0. Symbols and a null atom
    // give 0 through atom_getlong.
    t_atom_long v = atom_getlong(a);
    return v < 0 ? 0 : (v > 255 ? 255 : v);
}

namespace {

std::string floatText(double f) {
    if (std::isnan(f)) {
        return "nan";
    }
    if (std::isinf(f)) {
        return f < 0 ? "-inf" : "inf";
    }
    char buffer[64];
    // to_chars writes the shortest text that reads back as the same double, whatever the locale.
    // So 3.0 comes out as "3" and gets its point below, while 1e20 comes out as "1e+20" and needs
    // none.
    auto result = std::to_chars(buffer, buffer + sizeof(buffer), f);
    std::string text(buffer, result.ptr);
    if (text.find_first_of(".e") == std::string::npos) {
        text += '.';  // a float never reads as an int
    }
    return text;
}

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

bool readsAsInt(std::string_view w, t_atom_long& value) {
    size_t i = (!w.empty() && (w[0] == '+' || w[0] == '-')) ? 1 : 0;
    if (i == w.size()) {
        return false;
    }
    for (size_t k = i; k < w.size(); ++k) {
        if (!isDigit(w[k])) {
            return false;
        }
    }
    // from_chars takes a minus sign but no plus, so the plus is cut off first. A number beyond 64
    // bits fails here; 12345678901234567890 has no point or exponent either, so wordAtom makes it
    // a symbol.
    std::string_view digits = w[0] == '+' ? w.substr(1) : w;
    auto result = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    return result.ec == std::errc() && result.ptr == digits.data() + digits.size();
}

// digits [. digits] [e [sign] digits], with a point or an exponent, at least
// one mantissa digit.
bool readsAsFloat(std::string_view w) {
    size_t i = (!w.empty() && (w[0] == '+' || w[0] == '-')) ? 1 : 0;
    size_t mantissaDigits = 0;
    bool point = false;
    bool exponent = false;
    while (i < w.size() && isDigit(w[i])) {
        ++i;
        ++mantissaDigits;
    }
    if (i < w.size() && w[i] == '.') {
        point = true;
        ++i;
        while (i < w.size() && isDigit(w[i])) {
            ++i;
            ++mantissaDigits;
        }
    }
    if (mantissaDigits == 0) {
        return false;
    }
    if (i < w.size() && (w[i] == 'e' || w[i] == 'E')) {
        ++i;
        if (i < w.size() && (w[i] == '+' || w[i] == '-')) {
            ++i;
        }
        size_t exponentDigits = 0;
        while (i < w.size() && isDigit(w[i])) {
            ++i;
            ++exponentDigits;
        }
        if (exponentDigits == 0) {
            return false;
        }
        exponent = true;
    }
    // The whole word must be used up, and a point or exponent is required: "5.", ".5" and "1e3"
    // are floats, but "5", ".", "1e" and "1.5x" are not. Words such as "inf" and "nan" have no
    // digits and so become symbols.
    return i == w.size() && (point || exponent);
}

double parseFloat(const std::string& w) {
    // The "C" locale is made once and kept, so that "0.5" reads the same even when the process
    // runs in a locale with a decimal comma.
    static locale_t c = newlocale(LC_ALL_MASK, "C", nullptr);
    return strtod_l(w.c_str(), nullptr, c);
}

t_atom wordAtom(const std::string& word) {
    t_atom a;
    t_atom_long l = 0;
    // The int test has to come first only in the sense of cost: readsAsFloat refuses plain digits,
    // so no word can pass both tests.
    if (readsAsInt(word, l)) {
        atom_setlong(&a, l);
    } else if (readsAsFloat(word)) {
        atom_setfloat(&a, parseFloat(word));
    } else {
        atom_setsym(&a, gensym(word.c_str()));
    }
    return a;
}

bool needsQuotes(const char* s) {
    if (!*s) {
        return true;
    }
    for (const char* p = s; *p; ++p) {
        if (isBlank(*p) || *p == '"' || *p == '\\') {
            return true;
        }
    }
    t_atom_long l;
    // A symbol whose text looks like a number needs quotes to stay a symbol: written bare, 12
    // would be parsed as an int.
    return readsAsInt(s, l) || readsAsFloat(s);
}

std::string quoted(const char* s) {
    std::string text = "\"";
    for (const char* p = s; *p; ++p) {
        if (*p == '"' || *p == '\\') {
            text += '\\';
        }
        text += *p;
    }
    return text + '"';
}

std::string gettextOne(const t_atom& a, long flags) {
    // A string object writes as a symbol of its text.
    const char* s = a.a_type == A_SYM   ? atom_getsym(&a)->s_name
                    : a.a_type == A_OBJ ? kovra::host::core::stringText(a.a_w.w_obj)
                                        : nullptr;
    // The no-quote flag wins when both flags are set. Numbers, and objects without a string text,
    // leave s null and are written by atomText.
    if (s && !(flags & OBEX_UTIL_ATOM_GETTEXT_SYM_NO_QUOTE)) {
        if ((flags & OBEX_UTIL_ATOM_GETTEXT_SYM_FORCE_QUOTE) || needsQuotes(s)) {
            return quoted(s);
        }
    }
    return kovra::host::atomText(a);
}

}  // namespace

namespace kovra::host {

std::vector<t_atom> parseAtoms(std::string_view text) {
    std::vector<t_atom> atoms;
    size_t i = 0;
    while (i < text.size()) {
        if (isBlank(text[i])) {
            ++i;
            continue;
        }
        std::string word;
        if (text[i] == '"') {
            ++i;
            while (i < text.size() && text[i] != '"') {
                if (text[i] == '\\' && i + 1 < text.size() &&
                    (text[i + 1] == '"' || text[i + 1] == '\\')) {
                    ++i;
                }
                word += text[i++];
            }
            // An unclosed quote is not an error here, unlike in splitWords: the rest of the text
            // becomes the symbol, and i passes the end by one, which the loop test allows for.
            ++i;  // the closing quote, when there is one
            t_atom a;
            // Quoted text is a symbol whatever it looks like, so 5 5. "5" gives an int, a float
            // and a symbol.
            atom_setsym(&a, gensym(word.c_str()));
            atoms.push_back(a);
            continue;
        }
        while (i < text.size() && !isBlank(text[i])) {
            word += text[i++];
        }
        atoms.push_back(wordAtom(word));
    }
    return atoms;
}

std::string atomText(const t_atom& atom) {
    switch (atom.a_type) {
    case A_LONG:
        return std::to_string(atom.a_w.w_long);
    case A_FLOAT:
        return floatText(atom.a_w.w_float);
    case A_SYM:
        return core::symbolText(atom.a_w.w_sym);
    case A_OBJ:
        if (const char* text = core::stringText(atom.a_w.w_obj)) {
            return text;
        }
        return "<object>";
    default:
        return "";
    }
}

std::string atomsText(long argc, const t_atom* argv) {
    std::string text;
    for (long i = 0; i < argc && argv; ++i) {
        if (i) {
            text += ' ';
        }
        text += atomText(argv[i]);
    }
    return text;
}

}  // namespace kovra::host

t_max_err atom_gettext_one(const t_atom* a, char* text, long size) {
    if (!a || !text || size <= 0) {
        return MAX_ERR_INVALID_PTR;
    }
    // This is the plain text, without the quoting that atom_gettext applies. strncpy_zero cuts it
    // to fit size, including the closing zero.
    std::string t = kovra::host::atomText(*a);
    strncpy_zero(text, t.c_str(), size);
    return MAX_ERR_NONE;
}

t_max_err atom_gettext(long ac, const t_atom* av, long* textsize, char** text, long flags) {
    if (!textsize || !text || (ac > 0 && !av)) {
        return MAX_ERR_INVALID_PTR;
    }
    std::string t;
    for (long i = 0; i < ac; ++i) {
        if (i) {
            t += ' ';
        }
        t += gettextOne(av[i], flags);
    }
    long needed = static_cast<long>(t.size()) + 1;
    // A null *text asks for a new buffer of exactly the size needed, which then belongs to the
    // caller. Otherwise *textsize must give the size of the caller's own buffer.
    if (!*text) {
        *text = sysmem_newptr(needed);
        if (!*text) {
            return MAX_ERR_OUT_OF_MEM;
        }
        *textsize = needed;
    } else if (*textsize <= 0) {
        return MAX_ERR_GENERIC;
    }
    // Text too long for the caller's buffer is cut and still answers MAX_ERR_NONE. For 1 "a b",
    // needed is 8; with a buffer of 4, three characters and the zero are written and *textsize
    // becomes 4.
    long n = std::min(needed, *textsize);
    std::memcpy(*text, t.data(), n - 1);
    (*text)[n - 1] = '\0';
    *textsize = n;
    return MAX_ERR_NONE;
}

t_max_err atom_alloc(long* ac, t_atom** av, char* alloc) {
    return atom_alloc_array(1, ac, av, alloc);
}

t_max_err atom_alloc_array(long minsize, long* ac, t_atom** av, char* alloc) {
    if (!ac || !av || minsize < 0) {
        return MAX_ERR_INVALID_PTR;
    }
    // Both a count and a pointer are needed for the array to count as the caller's. It is then
    // left untouched, *alloc is 0 to say there is nothing new to free, and a count below minsize
    // is an error.
    if (*ac > 0 && *av) {
        if (alloc) {
            *alloc = 0;
        }
        return *ac >= minsize ? MAX_ERR_NONE : MAX_ERR_GENERIC;
    }
    *av = reinterpret_cast<t_atom*>(sysmem_newptrclear(std::max(minsize, 1L) * sizeof(t_atom)));
    if (!*av) {
        return MAX_ERR_OUT_OF_MEM;
    }
    *ac = minsize;
    if (alloc) {
        *alloc = 1;
    }
    return MAX_ERR_NONE;
}

t_max_err atom_setparse(long* ac, t_atom** av, const char* parsestr) {
    if (!ac || !av) {
        return MAX_ERR_INVALID_PTR;
    }
    std::vector<t_atom> atoms = kovra::host::parseAtoms(parsestr ? parsestr : "");
    long n = static_cast<long>(atoms.size());
    if (*ac > 0 && *av) {
        // Atoms that do not fit the caller's array are dropped: four words parsed into room for
        // two leave *ac at 2. Without an array one of exactly n atoms is allocated, and text
        // without words gives a null *av and a count of 0.
        n = std::min(n, *ac);
    } else {
        *av = nullptr;
        if (n > 0) {
            *av = reinterpret_cast<t_atom*>(sysmem_newptr(n * sizeof(t_atom)));
            if (!*av) {
                *ac = 0;
                return MAX_ERR_OUT_OF_MEM;
            }
        }
    }
    if (n > 0) {
        std::memcpy(*av, atoms.data(), n * sizeof(t_atom));
    }
    *ac = n;
    return MAX_ERR_NONE;
}
