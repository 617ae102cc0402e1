// The packed form of Max messages: each message is a run of tagged items (a
// tag byte and its payload) closed by an end item. Numbers are little-endian.
#pragma once

#include "host.h"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <vector>

namespace kovra::lzo {

enum Tag : unsigned char {
    tagEnd = 0x00,
    tagBang = 0x10,
    tagSymbol = 0x20,
    tagInt32 = 0x32,
    tagInt64 = 0x34,
    tagFloat32 = 0x42,
    tagFloat64 = 0x44,
};

// The selectors that carry no selector item.
struct RecordSelectors {
    t_symbol* bang;
    t_symbol* intSel;
    t_symbol* floatSel;
    t_symbol* list;

    static RecordSelectors intern();
};

// Bytes one message takes as a record, end item included; atoms of other
// types than long, float and symbol take none.
size_t recordSize(const RecordSelectors& names, t_symbol* selector, long argc, const t_atom* argv);

// Writes the record of one message at `to`, which holds recordSize bytes;
// returns the position after it.
unsigned char* writeRecord(const RecordSelectors& names, t_symbol* selector, long argc,
                           const t_atom* argv, unsigned char* to);

// Reads records and hands every message to the sink, in order:
// sink.bang() for a bang item, sink.message(atoms) for the atoms collected
// when an end item comes (or the data ends). Unknown tags are skipped; an item
// whose payload runs past the end ends the data without being read.
template <typename Sink>
void readRecords(const unsigned char* data, size_t size, Sink&& sink);

// ------------------------------------------------------------ implementation

namespace detail {

template <typename T>
T loadLittle(const unsigned char* from) {
    T value;
    std::memcpy(&value, from, sizeof value);
    return value;
}

}  // namespace detail

template <typename Sink>
void readRecords(const unsigned char* data, size_t size, Sink&& sink) {
    static_assert(std::endian::native == std::endian::little, "records are little-endian");
    std::vector<t_atom> atoms;
    // The symbol last made at each of a message's first places: messages of
    // one kind repeat their selector and often their words, and comparing
    // the text with it costs far less than a lookup in the host's table.
    t_symbol* recent[4] = {};
    const unsigned char* at = data;
    const unsigned char* end = data + size;
    const auto push = [&](auto setter) {
        t_atom atom;
        setter(atom);
        atoms.push_back(atom);
    };
    while (at < end) {
        const unsigned char tag = *at++;
        const size_t left = static_cast<size_t>(end - at);
        switch (tag) {
        case tagEnd:
            if (!atoms.empty()) {
                sink.message(atoms);
                atoms.clear();
            }
            break;
        case tagBang:
            atoms.clear();
            sink.bang();
            break;
        case tagSymbol: {
            const void* zero = std::memchr(at, 0, left);
            if (!zero) {
                at = end;
                break;
            }
            const char* text = reinterpret_cast<const char*>(at);
            const size_t place = atoms.size();
            t_symbol* symbol = place < std::size(recent) ? recent[place] : nullptr;
            if (!symbol || std::strcmp(symbol->s_name, text) != 0) {
                symbol = gensym(text);
                if (place < std::size(recent)) {
                    recent[place] = symbol;
                }
            }
            push([&](t_atom& a) { atom_setsym(&a, symbol); });
            at = static_cast<const unsigned char*>(zero) + 1;
            break;
        }
        case tagInt32:
        case tagInt64:
        case tagFloat32:
        case tagFloat64: {
            const size_t width = (tag & 0x0F) == 2 ? 4 : 8;
            if (left < width) {
                at = end;
                break;
            }
            if (tag == tagInt32) {
                const auto v = detail::loadLittle<int32_t>(at);
                push([&](t_atom& a) { atom_setlong(&a, v); });
            } else if (tag == tagInt64) {
                const auto v = detail::loadLittle<int64_t>(at);
                push([&](t_atom& a) { atom_setlong(&a, v); });
            } else if (tag == tagFloat32) {
                const auto v = detail::loadLittle<float>(at);
                push([&](t_atom& a) { atom_setfloat(&a, v); });
            } else {
                const auto v = detail::loadLittle<double>(at);
                push([&](t_atom& a) { atom_setfloat(&a, v); });
            }
            at += width;
            break;
        }
        default:
            break;
        }
    }
    if (!atoms.empty()) {
        sink.message(atoms);
    }
}

}  // namespace kovra::lzo
