// Drives a kovra.fromBytes object with arbitrary sequences of bytes, floats
// and setters, and checks every number it sends against a small model that
// assembles the bytes by shifting.
#include "kovra/host_control.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// One object serves all inputs; the two setters at the start of each input bring it back to a
// known state.
t_object* object = nullptr;
std::vector<t_atom> sent;  // what left the outlet during one input

// Model relies on these positions: below 8, even entries are signed and odd ones unsigned, in
// pairs of equal width; 8 and 9 are floats and 10 is an unknown name.
const char* const formats[] = {"int8",  "uint8",  "int16", "uint16",  "int32",  "uint32",
                               "int64", "uint64", "float32", "float64", "bogus"};
const char* const orders[] = {"big", "little", "native", "other"};

// The defaults match the "format int32" and "endian big" sent before each input. Between calls
// count stays below size, and size is at most 8, so bytes cannot overflow.
struct Model {
    int format = 4;  // int32
    size_t size = 4;
    bool reverse = true;
    unsigned char bytes[8] = {};
    size_t count = 0;

    // Width in bytes, 0 for the unknown format. The integer pairs double in width: f = 5 gives 1
    // << 2, which is 4.
    static size_t widthOf(int f) { return f == 10 ? 0 : f >= 8 ? (f == 8 ? 4 : 8) : size_t{1} << (f / 2); }

    void setFormat(int f) {
        format = f;
        // An unknown format keeps the previous width, so bytes are still gathered in groups of
        // that size though no number comes out.
        if (widthOf(f) != 0) {
            size = widthOf(f);
        }
        count = 0;
    }

    // The number to expect, or none.
    bool add(unsigned char b, t_atom& out) {
        bytes[count++] = b;
        if (count < size) {
            return false;
        }
        // Cleared before the format check, so a full group is used up even when it yields nothing.
        count = 0;
        if (format == 10) {
            return false;
        }
        uint64_t bits = 0;  // most significant byte first
        for (size_t i = 0; i < size; ++i) {
            // With reverse set the first byte is the most significant. For 0x12 then 0x34 in a
            // 16-bit format, bits becomes 0x1234, otherwise 0x3412.
            const unsigned char v = reverse ? bytes[i] : bytes[size - 1 - i];
            bits = bits << 8 | v;
        }
        const unsigned width = static_cast<unsigned>(size * 8);
        if (format == 8) {
            atom_setfloat(&out, std::bit_cast<float>(static_cast<uint32_t>(bits)));
        } else if (format == 9) {
            atom_setfloat(&out, std::bit_cast<double>(bits));
        } else if ((format % 2 == 0 || format == 7) && width < 64 && (bits >> (width - 1)) != 0) {
            // Sign extension by subtracting 2 to the width: 0xFE as int8 is 254 - 256 = -2. Width
            // 64 is kept out because shifting by 64 is undefined.
            atom_setlong(&out, static_cast<t_atom_long>(bits) - (t_atom_long{1} << width));
        } else {
            // At 64 bits the cast keeps the bit pattern, so with a 64-bit t_atom_long a uint64 of
            // all ones is expected as -1.
            atom_setlong(&out, static_cast<t_atom_long>(bits));
        }
        return true;
    }
};

bool same(const t_atom& a, const t_atom& b) {
    if (a.a_type != b.a_type) return false;
    if (a.a_type == A_LONG) return a.a_w.w_long == b.a_w.w_long;
    // Comparing bits lets a NaN match itself and tells -0.0 from 0.0, neither of which == would
    // do.
    return std::bit_cast<uint64_t>(a.a_w.w_float) == std::bit_cast<uint64_t>(b.a_w.w_float);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kovra::host::initialise();
    kovra::host::addExternalsPath(KOVRA_EXTERNALS_DIR);
    object = kovra::host::createObject("kovra.fromBytes");
    if (!object) std::abort();
    kovra::host::tapOutlet(object, 0, [](t_symbol*, long argc, const t_atom* argv) {
        // Each number must leave in a message of its own.
        if (argc != 1) std::abort();
        sent.push_back(argv[0]);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
    Model model;
    kovra::host::sendText(object, 0, "format int32");
    kovra::host::sendText(object, 0, "endian big");
    // Drops anything the setters may have sent, so the list covers this input alone.
    sent.clear();
    std::vector<t_atom> expected;
    for (size_t at = 0; at < size; ++at) {
        const unsigned char op = data[at];
        t_atom number;
        switch (op >> 6) {
        case 0:
        case 1: {  // a byte as an int, with bits above the low eight
            // Ranges from -300 to 4399. For op 0 the value is -300, whose low byte, 0xD4, is what
            // the model takes.
            const t_atom_long value = static_cast<t_atom_long>(op) * 37 - 300;
            kovra::host::sendText(object, 0, std::to_string(value));
            if (model.add(static_cast<unsigned char>(value & 0xFF), number)) expected.push_back(number);
            break;
        }
        case 2: {  // a float, specials included
            const double values[] = {NAN, INFINITY, -INFINITY, 1e300, -1e300, 3.9, -2.5, 255.5};
            const double v = values[op % 8];
            t_atom a;
            atom_setfloat(&a, v);
            kovra::host::sendMessage(object, 0, gensym("float"), 1, &a);
            // NaN counts as 0, huge values go to the nearest limit, and the rest lose their
            // fraction: -2.5 becomes -2, byte 0xFE. The limits are tested first because casting an
            // out-of-range double is undefined.
            const t_atom_long t = std::isnan(v) ? 0 : v >= 9.2e18 ? INT64_MAX : v <= -9.2e18 ? INT64_MIN
                                                                   : static_cast<t_atom_long>(v);
            if (model.add(static_cast<unsigned char>(t & 0xFF), number)) expected.push_back(number);
            break;
        }
        default:
            if (op & 0x20) {
                const int f = (op & 0x1F) % 11;
                kovra::host::sendText(object, 0, std::string("format ") + formats[f]);
                model.setFormat(f);
            } else {
                const int o = op % 4;
                kovra::host::sendText(object, 0, std::string("endian ") + orders[o]);
                // An unknown order counts as big, and "native" as little, which holds on a
                // little-endian machine.
                model.reverse = o == 0 || o == 3;
                // Any endian message discards a partly gathered group, even if it repeats the
                // current order.
                model.count = 0;
            }
            break;
        }
    }
    // Checked first, so the loop can index both lists with one counter.
    if (sent.size() != expected.size()) std::abort();
    for (size_t i = 0; i < sent.size(); ++i) {
        if (!same(sent[i], expected[i])) std::abort();
    }
    return 0;
}
