/*
 * Records what a query reports as a list of outlet calls and plays it back later, and turns
 * incoming atoms into text. The sink methods turn each piece of text into a symbol or parsed
 * atoms, and all of them end in add, which copies the atoms into blocks that do not move. send
 * then walks the items in the order they were added, and clear empties the blocks for the next
 * round.
 */
#include "element_output.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace kovra::rapidXML {

namespace {

// Calls `use` with a zero-terminated copy of the text: on the stack when it
// is short, as names and most values are, so no allocation per element.
template <typename Use>
auto withTerminated(std::string_view text, Use&& use) {
    char local[256];
    // Strictly less leaves room for the terminator: 255 characters still fit the array, 256 take
    // the heap copy. In both cases the pointer is valid only during the call of use.
    if (text.size() < sizeof local) {
        // An empty view may hold a null pointer, which memcpy must not be given even for zero
        // bytes.
        if (!text.empty()) {
            std::memcpy(local, text.data(), text.size());
        }
        local[text.size()] = '\0';
        return use(static_cast<const char*>(local));
    }
    const std::string copy(text);
    return use(copy.c_str());
}

t_symbol* symbolOf(std::string_view text) {
    return withTerminated(text, [](const char* s) { return gensym(s); });
}

}  // namespace

// Items keep raw pointers into the atom blocks, so a block must never grow past its reserved
// capacity while items refer to it. Growing the outer vector is harmless, as it moves the inner
// vectors without moving their buffers.
void ElementOutput::add(void* outlet, Kind kind, t_symbol* selector, const t_atom* atoms,
                        std::size_t count) {
    t_atom* stored = nullptr;
    if (count > 0) {
        // Atoms of one item must be contiguous, so a block with too little room is passed over
        // until the next clear. With 4090 of 4096 atoms used, a list of 10 goes to a later block
        // and 6 places stay empty.
        while (currentAtoms_ < atoms_.size() &&
               atoms_[currentAtoms_].capacity() - atoms_[currentAtoms_].size() < count) {
            ++currentAtoms_;
        }
        if (currentAtoms_ == atoms_.size()) {
            atoms_.emplace_back();
            // A list longer than blockAtoms gets a block of its own size.
            atoms_.back().reserve(std::max(blockAtoms, count));
        }
        std::vector<t_atom>& block = atoms_[currentAtoms_];
        stored = block.data() + block.size();
        block.insert(block.end(), atoms, atoms + count);
    }
    if (current_ < items_.size() && items_[current_].size() == blockItems) {
        ++current_;
    }
    if (current_ == items_.size()) {
        items_.emplace_back();
        items_.back().reserve(blockItems);
    }
    items_[current_].push_back({outlet, selector, stored, count, kind});
}

void ElementOutput::header(std::optional<long> index, long depth, std::string_view name) {
    t_atom a;
    // Elements parsed without an index send nothing to the index outlet.
    if (index) {
        atom_setlong(&a, *index);
        add(outlets_.elementIndex, Kind::Int, nullptr, &a, 1);
    }
    atom_setlong(&a, depth);
    add(outlets_.treeDepth, Kind::Int, nullptr, &a, 1);
    symbol(outlets_.elementName, name);
}

void ElementOutput::attributeName(std::string_view name) {
    symbol(outlets_.attributeName, name);
}

void ElementOutput::attributeValue(std::string_view value) {
    this->value(outlets_.attributeValue, value);
}

void ElementOutput::text(std::string_view text) {
    value(outlets_.elementText, text);
}

void ElementOutput::symbol(void* outlet, std::string_view text) {
    add(outlet, Kind::Message, symbolOf(text), nullptr, 0);
}

// The first atom decides the form: "5" leaves as an int, "1.5" as a float, "1 2 3" as a list, and
// "size 1 2" as the message size with two arguments. Text that parses to no atoms is sent as the
// empty symbol.
void ElementOutput::value(void* outlet, std::string_view text) {
    if (symbolOutput_) {
        symbol(outlet, text);
        return;
    }
    long argc = 0;
    t_atom* argv = nullptr;
    withTerminated(text, [&](const char* s) { return atom_setparse(&argc, &argv, s); });
    // The host allocates the parsed array. It is freed on every way out, which is fine because add
    // has copied the atoms by then.
    struct Release {
        t_atom* atoms;
        ~Release() { sysmem_freeptr(atoms); }
    } release{argv};
    const auto count = static_cast<std::size_t>(argc);
    if (count == 0) {
        symbol(outlet, {});
    } else if (argv[0].a_type == A_SYM) {
        add(outlet, Kind::Message, argv[0].a_w.w_sym, argv + 1, count - 1);
    } else if (count == 1) {
        add(outlet, argv[0].a_type == A_LONG ? Kind::Int : Kind::Float, nullptr, argv, 1);
    } else {
        add(outlet, Kind::List, nullptr, argv, count);
    }
}

// Items and atoms must be emptied together, since the items point into the atoms. The inner
// vectors keep their capacity, and resetting both positions lets filling start at the first block
// again.
void ElementOutput::clear() {
    for (auto& block : items_) {
        block.clear();
    }
    for (auto& block : atoms_) {
        block.clear();
    }
    current_ = 0;
    currentAtoms_ = 0;
}

void ElementOutput::send(t_object* x, const Liveness::Watch& watch) {
    for (const auto& block : items_) {
        for (const Item& item : block) {
            // Checked before every item, because any outlet call can run a receiver that frees the
            // object, after which neither its outlets nor x may be used.
            if (!watch.alive()) {
                return;
            }
            switch (item.kind) {
            case Kind::Int:
                outlet_int(item.outlet, item.atoms[0].a_w.w_long);
                break;
            case Kind::Float:
                outlet_float(item.outlet, item.atoms[0].a_w.w_float);
                break;
            case Kind::List:
                outletLongList(item.outlet, item.count, item.atoms, [&watch] { return watch.alive(); });
                break;
            case Kind::Message:
                // The length is tested before the count is narrowed to short. A refused message
                // does not stop the items after it.
                if (item.count > static_cast<std::size_t>(maxListAtoms)) {
                    object_error(x, "Message '%.64s' of %zu atoms is too long for an outlet (%ld at most).",
                                 item.selector->s_name, item.count, maxListAtoms);
                } else {
                    outlet_anything(item.outlet, item.selector, static_cast<short>(item.count),
                                    item.atoms);
                }
                break;
            }
        }
    }
}

std::string messageText(long argc, const t_atom* argv) {
    std::string text;
    if (argc == 1 && argv[0].a_type == A_SYM && argv[0].a_w.w_sym) {
        // A whole document in one symbol, the usual case: measured once.
        const std::string_view name = argv[0].a_w.w_sym->s_name;
        text.reserve(name.size() + 1);
        text += name;
        text += ' ';
        return text;
    }
    std::size_t size = 0;
    for (long i = 0; i < argc; ++i) {
        // 32 characters are ample for a number in either format; this only sizes the reservation.
        size += (argv[i].a_type == A_SYM && argv[i].a_w.w_sym ? std::strlen(argv[i].a_w.w_sym->s_name) : 32) + 1;
    }
    text.reserve(size);
    char number[64];
    for (long i = 0; i < argc; ++i) {
        switch (argv[i].a_type) {
        case A_LONG:
            text += std::to_string(argv[i].a_w.w_long);
            break;
        case A_FLOAT:
            std::snprintf(number, sizeof number, "%g", argv[i].a_w.w_float);
            text += number;
            break;
        case A_SYM:
            text += argv[i].a_w.w_sym ? argv[i].a_w.w_sym->s_name : "";
            break;
        default:
            break;
        }
        // The blank also follows atoms of other types, which add no text, and the last atom: the
        // symbol a, 5 and 0.5 give "a 5 0.5 " with a trailing blank, as in the single-symbol path
        // above.
        text += ' ';
    }
    return text;
}

}  // namespace kovra::rapidXML
