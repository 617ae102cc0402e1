/*
 * Flattens a Max message into a tagged byte record: an optional selector item, one item per usable
 * atom, then an end tag. A caller asks recordSize for the length, makes room and then calls
 * writeRecord, which checks no bounds. The two must therefore branch alike on every selector and
 * atom type; a change to one needs the same change in the other.
 */
#include "message_record.h"

#include <bit>
namespace kovra::lzo {

// Numbers are copied in memory order, without byte swapping.
static_assert(std::endian::native == std::endian::little, "records are little-endian");

RecordSelectors RecordSelectors::intern() {
    return {gensym("bang"), gensym("int"), gensym("float"), gensym("list")};
}

namespace {

// These three selectors are left out of the record, which then begins directly with its atoms.
bool hasSelectorItem(const RecordSelectors& names, t_symbol* selector) {
    return selector != names.intSel && selector != names.floatSel && selector != names.list;
}

size_t symbolItemSize(t_symbol* s) { return 1 + std::strlen(s->s_name) + 1; }

unsigned char* writeSymbol(t_symbol* s, unsigned char* to) {
    // The terminating zero is copied too and marks where the text ends, as no length is stored.
    const size_t length = std::strlen(s->s_name) + 1;
    *to++ = tagSymbol;
    std::memcpy(to, s->s_name, length);
    return to + length;
}

template <typename T>
unsigned char* writeNumber(Tag tag, T value, unsigned char* to) {
    *to++ = tag;
    // Copied bytewise because items follow each other unpadded, so the target may be unaligned.
    std::memcpy(to, &value, sizeof value);
    return to + sizeof value;
}

}  // namespace

size_t recordSize(const RecordSelectors& names, t_symbol* selector, long argc, const t_atom* argv) {
    // Starts at 1 for the end tag. The message "foo 5" takes 1 + 5 + 9 = 15 bytes, a bare bang 2.
    size_t size = 1;
    if (selector == names.bang) {
        size += 1;
    } else if (selector && hasSelectorItem(names, selector)) {
        size += symbolItemSize(selector);
    }
    for (long i = 0; i < argc; ++i) {
        switch (argv[i].a_type) {
        case A_LONG:
        case A_FLOAT:
            // One tag byte and an eight-byte integer or double.
            size += 9;
            break;
        case A_SYM:
            if (argv[i].a_w.w_sym) {
                size += symbolItemSize(argv[i].a_w.w_sym);
            }
            break;
        default:
            break;
        }
    }
    return size;
}

// Returns the position just past the end tag, exactly recordSize bytes after to.
unsigned char* writeRecord(const RecordSelectors& names, t_symbol* selector, long argc,
                           const t_atom* argv, unsigned char* to) {
    if (selector == names.bang) {
        *to++ = tagBang;
    } else if (selector && hasSelectorItem(names, selector)) {
        to = writeSymbol(selector, to);
    }
    for (long i = 0; i < argc; ++i) {
        switch (argv[i].a_type) {
        case A_LONG:
            to = writeNumber(tagInt64, static_cast<int64_t>(argv[i].a_w.w_long), to);
            break;
        case A_FLOAT:
            to = writeNumber(tagFloat64, static_cast<double>(argv[i].a_w.w_float), to);
            break;
        case A_SYM:
            // A null symbol writes nothing, matching the size count.
            if (argv[i].a_w.w_sym) {
                to = writeSymbol(argv[i].a_w.w_sym, to);
            }
            break;
        default:
            break;
        }
    }
    *to++ = tagEnd;
    return to;
}

}  // namespace kovra::lzo
