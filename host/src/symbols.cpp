/*
 * Turns text into one shared symbol per distinct string, so that names can be compared by pointer.
 * The public functions take the table's mutex and then call intern, which expects it to be held
 * and does the lookup or the allocation. A second table caches frequently used symbols; it is
 * filled through the same path on first request and kept from then on.
 */
#include "core.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <string_view>
#include <unordered_map>

namespace {

// Plug-ins intern symbols from their static initialisers, which may run before
// anything else in the host; the table is built on first use and never freed,
// so symbols stay valid until the process ends.
struct SymbolTable {
    std::mutex mutex;
    // Each key views the character storage of its own symbol, so that storage must live as long as
    // the entry.
    std::unordered_map<std::string_view, t_symbol*> symbols;
    uint64_t uniqueCounter = 0;

    // Takes the text by length and adds the terminator itself. The mutex must be held by the
    // caller.
    t_symbol* intern(std::string_view text) {
        auto found = symbols.find(text);
        if (found != symbols.end()) {
            return found->second;
        }
        // Owned here until the table holds the symbol, so running out of
        // memory half way leaves nothing behind.
        std::unique_ptr<char[]> storage(new char[text.size() + 1]);
        if (!text.empty()) {
            std::memcpy(storage.get(), text.data(), text.size());
        }
        storage[text.size()] = '\0';
        auto s = std::make_unique<t_symbol>(t_symbol{storage.get(), nullptr});
        // The key has to view the new storage, since the caller's text may be gone after the call.
        // Ownership is given up only after the insertion has succeeded.
        symbols.emplace(std::string_view(storage.get(), text.size()), s.get());
        storage.release();
        return s.release();
    }
};

SymbolTable& table() {
    static auto* t = new SymbolTable;
    return *t;
}

}  // namespace

// Null gives the same symbol as the empty string.
t_symbol* gensym(const char* text) {
    SymbolTable& t = table();
    std::lock_guard lock(t.mutex);
    return t.intern(text ? std::string_view(text) : std::string_view());
}

t_symbol* gensym_tr(const char* text) {
    return gensym(text);
}

// The first candidate is u100000001. A candidate that somebody has already interned is passed
// over. The search and the insertion share one lock hold, so two threads cannot get the same
// symbol; intern is called directly because gensym would lock the mutex again.
t_symbol* symbol_unique(void) {
    SymbolTable& t = table();
    std::lock_guard lock(t.mutex);
    for (;;) {
        std::string text = std::to_string(100000000 + ++t.uniqueCounter);
        text.insert(text.begin(), 'u');
        if (t.symbols.find(text) == t.symbols.end()) {
            return t.intern(text);
        }
    }
}

namespace {

t_common_symbols_table* buildCommonSymbols() {
    auto* c = new t_common_symbols_table;
    c->s_nothing = gensym("");
    c->s_bang = gensym("bang");
    c->s_int = gensym("int");
    c->s_long = gensym("long");
    c->s_float = gensym("float");
    c->s_float32 = gensym("float32");
    c->s_float64 = gensym("float64");
    c->s_char = gensym("char");
    c->s_sym = gensym("sym");
    c->s_symbol = gensym("symbol");
    c->s_atom = gensym("atom");
    c->s_list = gensym("list");
    c->s_anything = gensym("anything");
    c->s_box = gensym("box");
    c->s_nobox = gensym("nobox");
    c->s_modified = gensym("modified");
    c->s_dumpout = gensym("dumpout");
    c->s_notify = gensym("notify");
    c->s_assist = gensym("assist");
    c->s_inletinfo = gensym("inletinfo");
    c->s_free = gensym("free");
    c->s_attr_modified = gensym("attr_modified");
    c->s_set = gensym("set");
    c->s_get = gensym("get");
    c->s_getname = gensym("getname");
    c->s_dictionary = gensym("dictionary");
    return c;
}

}  // namespace

// The static initialiser runs once even when several threads ask first at the same moment.
t_common_symbols_table* common_symbols_gettable(void) {
    static t_common_symbols_table* const common = buildCommonSymbols();
    return common;
}

void common_symbols_init(void) {
    common_symbols_gettable();
}

namespace kovra::host::core {

// Returns a copy, and an empty string for a null symbol or a symbol without text.
std::string symbolText(const t_symbol* s) {
    return s && s->s_name ? std::string(s->s_name) : std::string();
}

}  // namespace kovra::host::core
