// The runner's print class, and atoms written as script words.
#include "script.h"

#include <mutex>

namespace kovra::runner {

namespace {

// A symbol written bare reads back as itself when the script sees one word of
// the same text and the host's word rules make that word a symbol.
bool readsBackBare(const char* name) {
    const std::string_view text = name;
    std::vector<Word> words;
    // Tries the name against the script's own splitter: "a b" gives two words, "#a" gives none
    // because it starts a comment, and a leading quote is refused outright. A quote or '#' further
    // in, as in a#b, does no harm and stays bare.
    if (text.empty() || text.front() == '"' || !splitWords(text, words) || words.size() != 1 ||
        words[0].text != text) {
        return false;
    }
    // One word is not enough, since the host could read it as a number: the symbol 12 parses as an
    // int, so it has to be written as "12" in quotes.
    const auto atoms = host::parseAtoms(text);
    return atoms.size() == 1 && atoms[0].a_type == A_SYM &&
           std::string_view(atoms[0].a_w.w_sym->s_name) == text;
}

struct PrintObject {
    t_object header;
    t_symbol* label;
};

struct PrintCounts {
    std::mutex mutex;
    std::map<std::string, long> counts;
};

PrintCounts& printCounts() {
    // Allocated once and never deleted, so the counts remain usable even for a thread that prints
    // while static objects are being destroyed at exit.
    static PrintCounts* counts = new PrintCounts;
    return *counts;
}

void printLine(PrintObject* x, std::string text) {
    const std::string label = x->label->s_name;
    host::LogLine line{label, host::LogKind::Post, std::move(text)};
    // The line is written before it is counted, so whoever sees the count go up knows that the
    // line has already been handed to the log. Writing happens outside the lock, which guards only
    // the map.
    host::writeLogLine(line);
    auto& counts = printCounts();
    std::lock_guard lock(counts.mutex);
    ++counts.counts[label];
}

void* print_new(t_symbol*, long argc, t_atom* argv) {
    auto* x = static_cast<PrintObject*>(object_alloc(printClass()));
    if (x) {
        // Only the first argument counts and it may be of any type, so "print 5" has the label
        // "5". Without arguments the label is "print".
        x->label = argc > 0 ? gensym(host::atomText(argv[0]).c_str()) : gensym("print");
    }
    return x;
}

void print_bang(PrintObject* x) { printLine(x, "bang"); }

void print_int(PrintObject* x, t_atom_long n) { printLine(x, std::to_string(n)); }

void print_float(PrintObject* x, double f) {
    // Goes through an atom to get the host's float form, in which 1.0 prints as "1." and cannot be
    // mistaken for the int 1.
    t_atom a;
    atom_setfloat(&a, f);
    printLine(x, scriptWord(a));
}

void print_list(PrintObject* x, t_symbol*, long argc, t_atom* argv) {
    printLine(x, scriptWords(argc, argv));
}

void print_anything(PrintObject* x, t_symbol* s, long argc, t_atom* argv) {
    t_atom selector;
    atom_setsym(&selector, s);
    // The selector follows the same quoting rule as the arguments, so one that holds a blank
    // prints in quotes and the line can be split back into the same words.
    std::string text = scriptWord(selector);
    if (argc > 0) {
        text += ' ';
        text += scriptWords(argc, argv);
    }
    printLine(x, std::move(text));
}

template <typename F>
method asMethod(F fn) {
    return reinterpret_cast<method>(reinterpret_cast<void (*)()>(fn));
}

}  // namespace

std::string quoted(std::string_view text) {
    std::string word = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            word += '\\';
        }
        word += c;
    }
    return word + '"';
}

std::string scriptWord(const t_atom& atom) {
    if (atom.a_type == A_SYM && atom.a_w.w_sym && !readsBackBare(atom.a_w.w_sym->s_name)) {
        return quoted(atom.a_w.w_sym->s_name);
    }
    return host::atomText(atom);
}

std::string scriptWords(long argc, const t_atom* argv) {
    std::string text;
    for (long i = 0; i < argc && argv; ++i) {
        if (i) {
            text += ' ';
        }
        text += scriptWord(argv[i]);
    }
    return text;
}

t_class* printClass() {
    // The static initialiser runs once, even with several threads, so the class is built and
    // registered a single time and later calls answer the same pointer. print_new allocates from
    // that pointer.
    static t_class* c = [] {
        t_class* k = class_new("print", asMethod(print_new), nullptr,
                               static_cast<long>(sizeof(PrintObject)), nullptr, A_GIMME, 0);
        class_addmethod(k, asMethod(print_bang), "bang", 0);
        class_addmethod(k, asMethod(print_int), "int", A_LONG, 0);
        class_addmethod(k, asMethod(print_float), "float", A_FLOAT, 0);
        class_addmethod(k, asMethod(print_list), "list", A_GIMME, 0);
        class_addmethod(k, asMethod(print_anything), "anything", A_GIMME, 0);
        host::registerBuiltinClass(k);
        return k;
    }();
    return c;
}

long printCount(const std::string& label) {
    auto& counts = printCounts();
    std::lock_guard lock(counts.mutex);
    // Looks up with find rather than [], so asking about a label that has received nothing answers
    // 0 without adding an entry.
    auto found = counts.counts.find(label);
    return found == counts.counts.end() ? 0 : found->second;
}

}  // namespace kovra::runner
