#include "element_output.h"

#include <cstdio>
#include <cstring>

namespace kovra::rapidXML {

namespace {

t_symbol* symbolOf(std::string_view text) {
    return gensym(std::string(text).c_str());
}

}  // namespace

void ElementOutput::add(void* outlet, Kind kind, t_symbol* selector, const t_atom* atoms,
                        std::size_t count) {
    items_.push_back({outlet, kind, selector, atoms_.size(), count});
    atoms_.insert(atoms_.end(), atoms, atoms + count);
}

void ElementOutput::header(std::optional<long> index, long depth, std::string_view name) {
    t_atom a;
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

void ElementOutput::value(void* outlet, std::string_view text) {
    if (symbolOutput_) {
        symbol(outlet, text);
        return;
    }
    long argc = 0;
    t_atom* argv = nullptr;
    atom_setparse(&argc, &argv, std::string(text).c_str());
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

void ElementOutput::clear() {
    items_.clear();
    atoms_.clear();
}

void ElementOutput::send(t_object* x, const Liveness::Watch& watch) {
    for (const Item& item : items_) {
        if (!watch.alive()) {
            return;
        }
        t_atom* atoms = atoms_.data() + item.first;
        switch (item.kind) {
        case Kind::Int:
            outlet_int(item.outlet, atoms[0].a_w.w_long);
            break;
        case Kind::Float:
            outlet_float(item.outlet, atoms[0].a_w.w_float);
            break;
        case Kind::List:
            outletLongList(item.outlet, item.count, atoms, [&watch] { return watch.alive(); });
            break;
        case Kind::Message:
            if (item.count > static_cast<std::size_t>(maxListAtoms)) {
                object_error(x, "Message '%.64s' of %zu atoms is too long for an outlet (%ld at most).",
                             item.selector->s_name, item.count, maxListAtoms);
            } else {
                outlet_anything(item.outlet, item.selector, static_cast<short>(item.count), atoms);
            }
            break;
        }
    }
}

std::string messageText(long argc, const t_atom* argv) {
    std::string text;
    std::size_t size = 0;
    for (long i = 0; i < argc; ++i) {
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
        text += ' ';
    }
    return text;
}

}  // namespace kovra::rapidXML
