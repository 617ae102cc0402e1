// The `format` and `endian` attributes that kovra.fromBytes and kovra.toBytes
// share: symbol fields of the record, the host's getter, the external's setter.
#pragma once

#include "host.h"

namespace kovra::conversion {

// Both offsets must lead to t_symbol* fields of the object's record, because the attributes are
// declared as symbols kept there. A custom setter replaces plain storing, so each one has to write
// its field itself.
inline void declareNumberAttributes(t_class* c, long formatOffset, method setFormat,
                                    long endianOffset, method setEndian) {
    class_addattr(c, attr_offset_new("format", _sym_symbol, 0, nullptr, nullptr, formatOffset));
    CLASS_ATTR_ACCESSORS(c, "format", nullptr, setFormat);
    CLASS_ATTR_LABEL(c, "format", 0, "Number format");
    CLASS_ATTR_STYLE(c, "format", 0, "enum");
    // Spelled exactly as formatNamed expects; a choice it does not know would become Format::None.
    CLASS_ATTR_ENUMVALS(c, "format", 0,
                        "int8 uint8 int16 uint16 int32 uint32 int64 uint64 float32 float64");
    CLASS_ATTR_ORDER(c, "format", 0, "1");
    CLASS_ATTR_DEFAULT_SAVE(c, "format", 0, "int32");

    class_addattr(c, attr_offset_new("endian", _sym_symbol, 0, nullptr, nullptr, endianOffset));
    CLASS_ATTR_ACCESSORS(c, "endian", nullptr, setEndian);
    CLASS_ATTR_LABEL(c, "endian", 0, "Endianness");
    CLASS_ATTR_STYLE(c, "endian", 0, "enum");
    // "native" and "little" come to the same order in reversesBytes; "big" reverses.
    CLASS_ATTR_ENUMVALS(c, "endian", 0, "native big little");
    CLASS_ATTR_ORDER(c, "endian", 0, "2");
    CLASS_ATTR_DEFAULT_SAVE(c, "endian", 0, "big");
}

}  // namespace kovra::conversion
