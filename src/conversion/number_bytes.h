// Numbers and their bytes in one of ten binary formats and a byte order, for
// kovra.fromBytes and kovra.toBytes.
#pragma once

#include "host.h"

#include <cstddef>
#include <cstdint>

namespace kovra::conversion {

enum class Format { Int8, UInt8, Int16, UInt16, Int32, UInt32, Int64, UInt64, Float32, Float64, None };

// "int8" ... "float64"; None for any other text.
Format formatNamed(const char* name);
// 1, 2, 4 or 8; 0 for None.
size_t formatSize(Format format);
bool isFloatFormat(Format format);
// Every order but "little" and "native" (the machine's, little-endian) is big.
bool reversesBytes(const char* endianName);

// Toward zero, NaN as 0, saturating at the 64-bit limits.
t_atom_long truncateToLong(double value);

// The number that `size` bytes (formatSize(format)) in the given order stand
// for: signed int8/16/32/64 and uint64 (the signed 64-bit value), unsigned
// uint8/16/32, float32 widened, float64. False for Format::None.
bool numberFromBytes(Format format, const unsigned char* bytes, bool reverse, t_atom& out);

// The bytes of a value in the format, least significant first or reversed;
// returns how many (0 for Format::None). An integer value given to a float
// format is converted; a float given to an integer format is truncated.
size_t bytesOfLong(Format format, t_atom_long value, bool reverse, unsigned char out[8]);
size_t bytesOfFloat(Format format, double value, bool reverse, unsigned char out[8]);

}  // namespace kovra::conversion
