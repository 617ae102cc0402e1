// Drives the stream protocol of a kovra.stream object through object_method,
// as other externals do, and checks every answer against a plain vector.
#include "byte_vector.h"
#include "kovra/host_control.h"

#include <cstdlib>
#include <vector>

namespace {

// Keeps one byte sequence twice, in the stream objects and in a local vector, and applies each
// edit to both. Edits go to one object and reads to its twin, so every comparison also tests that
// the two share their content. The objects are created once and outlive each input, so a run must
// clear the content before its empty model can match. A bad position or range is expected to leave
// the content alone, or to read as 0 or an empty array. The last comparison covers the whole
// content, catching damage no single read looked at.
t_object* stream = nullptr;
t_object* twin = nullptr;  // a second object of the same name sees the same bytes

struct Input {
    const unsigned char* data;
    size_t size;
    size_t at = 0;
    bool more() const { return at < size; }
    unsigned char byte() { return at < size ? data[at++] : 0; }
    // Positions cluster around the content's ends, where the bounds are.
    t_atom_long position(size_t length) {
        const unsigned char b = byte();
        switch (b % 4) {
            // With 10 bytes this gives 9, 10 or 11: the last byte, the end, and one past it. With
            // none it gives -1, 0 or 1.
            case 0: return static_cast<t_atom_long>(length) - 1 + (b >> 2) % 3;
            // From -1 down to -64, since b >> 2 is at most 63.
            case 1: return -static_cast<t_atom_long>(b >> 2) - 1;
            default: return (b >> 2) % (length + 2);
        }
    }
    kovra::ByteVector bytes() {
        // From 0 to 8 bytes, so empty arrays are tried as well.
        kovra::ByteVector v(byte() % 9);
        for (auto& b : v) b = byte();
        return v;
    }
};

bool inRange(t_atom_long start, t_atom_long end, size_t size) {
    // As unsigned numbers, negative positions become huge and fail the comparisons below without a
    // test of their own. For size 10, 3 to 3 is a valid empty range, while 3 to 11 and -2 to -1
    // are refused.
    const auto s = static_cast<t_atom_ulong>(start), e = static_cast<t_atom_ulong>(end);
    return s <= e && e <= size;
}

kovra::ByteVector content(t_object* x) {
    kovra::ByteVector out;
    t_atom_ulong size = 0;
    object_method(x, gensym("internal_size"), &size);
    // The end is exclusive, so passing the size asks for everything.
    object_method(x, gensym("internal_getarray"), t_atom_long(0), static_cast<t_atom_long>(size), &out);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kovra::host::initialise();
    // Has to come before the objects are created, so that the host can find their class.
    kovra::host::addExternalsPath(KOVRA_EXTERNALS_DIR);
    stream = kovra::host::createObject("kovra.stream fuzzed");
    twin = kovra::host::createObject("kovra.stream fuzzed");
    if (!stream || !twin) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
    Input in{data, size};
    kovra::ByteVector model;
    object_method(stream, gensym("internal_clear"));
    while (in.more()) {
        const unsigned char op = in.byte();
        // The size before the edit; both the choice of positions and the model's range checks rest
        // on it.
        const size_t n = model.size();
        switch (op % 11) {
            case 0: {
                const auto b = in.byte();
                object_method(stream, gensym("internal_addbyte"), t_atom_long(b));
                model.push_back(b);
                break;
            }
            case 1: {
                const auto v = in.bytes();
                object_method(stream, gensym("internal_addarray"), &v);
                model.insert(model.end(), v.begin(), v.end());
                break;
            }
            case 2: {
                const auto p = in.position(n);
                const auto b = in.byte();
                object_method(stream, gensym("internal_insertbyte"), p, t_atom_long(b));
                // Inserting at n is allowed and appends, whereas erasing or replacing a byte needs
                // a position below n. With 5 bytes, position 5 works here but changes nothing in
                // those cases.
                if (static_cast<t_atom_ulong>(p) <= n) model.insert(model.begin() + p, b);
                break;
            }
            case 3: {
                const auto p = in.position(n);
                const auto v = in.bytes();
                object_method(stream, gensym("internal_insertarray"), p, &v);
                if (static_cast<t_atom_ulong>(p) <= n) model.insert(model.begin() + p, v.begin(), v.end());
                break;
            }
            case 4: {
                const auto p = in.position(n);
                object_method(stream, gensym("internal_erasebyte"), p);
                if (static_cast<t_atom_ulong>(p) < n) model.erase(model.begin() + p);
                break;
            }
            case 5: {
                // The start is read before the end and the two aren't sorted, so reversed ranges
                // occur and must be ignored.
                const auto s = in.position(n), e = in.position(n);
                object_method(stream, gensym("internal_erasearray"), s, e);
                if (inRange(s, e, n)) model.erase(model.begin() + s, model.begin() + e);
                break;
            }
            case 6: {
                const auto p = in.position(n);
                const auto b = in.byte();
                object_method(stream, gensym("internal_replacebyte"), p, t_atom_long(b));
                if (static_cast<t_atom_ulong>(p) < n) model[p] = b;
                break;
            }
            case 7: {
                const auto s = in.position(n), e = in.position(n);
                const auto v = in.bytes();
                object_method(stream, gensym("internal_replacearray"), s, e, &v);
                // Stricter than erasing: the end must lie below the size. With bytes 0 1 2 3 4,
                // replacing 1 to 3 by a single 9 gives 0 9 3 4, but 1 to 5 changes nothing, and
                // neither does any range on an empty stream.
                if (inRange(s, e, n) && static_cast<t_atom_ulong>(e) < n) {
                    model.erase(model.begin() + s, model.begin() + e);
                    model.insert(model.begin() + s, v.begin(), v.end());
                }
                break;
            }
            case 8: {
                const auto p = in.position(n);
                // Preset to a non-zero value so that a refused read passes only if the object
                // really writes 0.
                unsigned char b = 0xAA;
                object_method(twin, gensym("internal_getbyte"), p, &b);
                const unsigned char expected = static_cast<t_atom_ulong>(p) < n ? model[p] : 0;
                if (b != expected) std::abort();
                break;
            }
            case 9: {
                const auto s = in.position(n), e = in.position(n);
                // Starts filled so that an answer appended to the old bytes, or a refused range
                // that leaves them in place, fails the comparison.
                kovra::ByteVector out{1, 2, 3};
                object_method(twin, gensym("internal_getarray"), s, e, &out);
                const kovra::ByteVector expected =
                    inRange(s, e, n) ? kovra::ByteVector(model.begin() + s, model.begin() + e)
                                     : kovra::ByteVector{};
                if (out != expected) std::abort();
                break;
            }
            // Only remainder 10 comes here. The model isn't touched, because switching
            // notification on or off must not alter the bytes.
            default: {
                t_atom flag;
                atom_setlong(&flag, in.byte() & 1);
                object_method_typed(stream, gensym("notifyonchange"), 1, &flag, nullptr);
                break;
            }
        }
    }
    if (content(twin) != model) std::abort();
    return 0;
}
