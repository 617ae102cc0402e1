/*
 * Converts between atoms and raw bytes by copying memory in machine order and reversing it when
 * the other order is wanted. Reading goes through numberFromBytes, writing through bytesOfLong or
 * bytesOfFloat, which hand a value to each other when its type and the format's type differ.
 * Format::None has size 0, and that size is what makes both directions yield nothing.
 */
#include "number_bytes.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>

namespace kovra::conversion {

static_assert(std::endian::native == std::endian::little, "the machine order is little-endian");

namespace {

// Must stay in the order of the Format enumerators, since formatNamed casts the index found here
// straight to a Format.
constexpr const char* formatNames[] = {"int8",   "uint8",  "int16", "uint16",  "int32",
                                       "uint32", "int64", "uint64", "float32", "float64"};

template <typename T>
T load(const unsigned char* bytes) {
    // Copying instead of casting the pointer keeps the read valid at any alignment.
    T value;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

size_t store(const void* value, size_t size, bool reverse, unsigned char out[8]) {
    // With the low byte first in memory, a size smaller than the value's own keeps its low bytes,
    // which bytesOfLong relies on.
    std::memcpy(out, value, size);
    if (reverse) {
        std::reverse(out, out + size);
    }
    return size;
}

// Round to nearest: only values beyond the largest float and half its last
// step become infinite, which the conversion must not be asked to do.
float toSingle(double value) {
    // The largest float is 0x1.fffffep127 and half its last step is 0x0.000001p127, which add up
    // to this bound. The bound itself is a tie that rounds away from the largest float, hence >=
    // below.
    constexpr double beyond = 0x1.ffffffp127;
    if (std::isfinite(value) && std::fabs(value) >= beyond) {
        return value > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
    }
    return static_cast<float>(value);
}

}  // namespace

Format formatNamed(const char* name) {
    for (size_t i = 0; i < std::size(formatNames); ++i) {
        if (std::strcmp(name, formatNames[i]) == 0) {
            return static_cast<Format>(i);
        }
    }
    return Format::None;
}

size_t formatSize(Format format) {
    switch (format) {
    case Format::Int8:
    case Format::UInt8:
        return 1;
    case Format::Int16:
    case Format::UInt16:
        return 2;
    case Format::Int32:
    case Format::UInt32:
    case Format::Float32:
        return 4;
    case Format::Int64:
    case Format::UInt64:
    case Format::Float64:
        return 8;
    case Format::None:
        break;
    }
    return 0;
}

bool isFloatFormat(Format format) { return format == Format::Float32 || format == Format::Float64; }

bool reversesBytes(const char* endianName) {
    return std::strcmp(endianName, "little") != 0 && std::strcmp(endianName, "native") != 0;
}

t_atom_long truncateToLong(double value) {
    if (std::isnan(value)) {
        return 0;
    }
    // 2^63 is exact as a double; every double below it truncates into range.
    constexpr double limit = 9223372036854775808.0;
    if (value >= limit) {
        return std::numeric_limits<t_atom_long>::max();
    }
    // Strictly less, because -2^63 is itself a valid result and converts exactly.
    if (value < -limit) {
        return std::numeric_limits<t_atom_long>::min();
    }
    return static_cast<t_atom_long>(value);
}

bool numberFromBytes(Format format, const unsigned char* bytes, bool reverse, t_atom& out) {
    const size_t size = formatSize(format);
    if (size == 0) {
        return false;
    }
    // Reversing a copy leaves the caller's bytes as they were.
    unsigned char b[8];
    std::memcpy(b, bytes, size);
    if (reverse) {
        std::reverse(b, b + size);
    }
    switch (format) {
    case Format::Int8:
        atom_setlong(&out, load<int8_t>(b));
        break;
    case Format::UInt8:
        atom_setlong(&out, load<uint8_t>(b));
        break;
    case Format::Int16:
        atom_setlong(&out, load<int16_t>(b));
        break;
    case Format::UInt16:
        atom_setlong(&out, load<uint16_t>(b));
        break;
    case Format::Int32:
        atom_setlong(&out, load<int32_t>(b));
        break;
    case Format::UInt32:
        atom_setlong(&out, load<uint32_t>(b));
        break;
    // An atom holds a signed 64-bit integer, so eight 0xFF bytes come out as -1 for both formats.
    case Format::Int64:
    case Format::UInt64:
        atom_setlong(&out, load<int64_t>(b));
        break;
    case Format::Float32:
        atom_setfloat(&out, load<float>(b));
        break;
    case Format::Float64:
        atom_setfloat(&out, load<double>(b));
        break;
    case Format::None:
        return false;
    }
    return true;
}

size_t bytesOfLong(Format format, t_atom_long value, bool reverse, unsigned char out[8]) {
    // Only float formats are passed on here and only the others come back from bytesOfFloat, so
    // the two functions cannot call each other endlessly.
    if (isFloatFormat(format)) {
        return bytesOfFloat(format, static_cast<double>(value), reverse, out);
    }
    const size_t size = formatSize(format);
    // The low bytes of the two's complement value.
    const auto bits = static_cast<uint64_t>(value);
    // Values too large for the format wrap: 300 is 0x12C, so one byte keeps 0x2C, which is 44.
    return size == 0 ? 0 : store(&bits, size, reverse, out);
}

size_t bytesOfFloat(Format format, double value, bool reverse, unsigned char out[8]) {
    if (format == Format::Float32) {
        const float single = toSingle(value);
        return store(&single, sizeof single, reverse, out);
    }
    if (format == Format::Float64) {
        return store(&value, sizeof value, reverse, out);
    }
    // Saturation applies to the 64-bit step only; 300.7 becomes 300 and then wraps to 44 in one
    // byte.
    return bytesOfLong(format, truncateToLong(value), reverse, out);
}

}  // namespace kovra::conversion
