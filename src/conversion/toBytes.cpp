// kovra.toBytes: turns each incoming number into the list of its bytes, in
// the binary format and byte order its `format` and `endian` attributes name.
#include "host.h"

#include "credits.h"
#include "long_output.h"
#include "number_attributes.h"
#include "number_bytes.h"
#include "object_record.h"
#include "outlet_pieces.h"

#include <atomic>
#include <cstddef>
#include <exception>
#include <new>
#include <vector>

namespace kovra::toBytes {

using conversion::Format;

// The record of one object. The header comes first because the host handles the record through a
// t_object pointer. The two symbols are what the attributes show, while the number methods read
// only the values derived from them, so a setter has to update both sides together.
struct ToBytesObject {
    t_object header;
    t_symbol* format = nullptr;  // attributes
    t_symbol* endian = nullptr;
    void* outlet = nullptr;
    // What the setters derive; atomic, since a setter may run on another
    // thread than the numbers.
    std::atomic<Format> kind{Format::Int32};
    std::atomic<bool> reverse{true};
    Liveness liveness;

    ToBytesObject();
};

namespace {

// Set at the end of the main function and read by toBytes_new for every object made.
t_class* toBytesClass = nullptr;

// Arguments that do not start with a symbol leave the old format in place and still count as
// success. An unknown name is stored as given and derives Format::None, after which each number
// yields an empty list.
t_max_err toBytes_setFormat(ToBytesObject* x, void*, long argc, t_atom* argv) {
    if (argc >= 1 && argv && argv[0].a_type == A_SYM) {
        x->format = argv[0].a_w.w_sym;
        x->kind.store(conversion::formatNamed(x->format->s_name));
    }
    return MAX_ERR_NONE;
}

// A symbol other than "little" or "native" is kept as written but selects big-endian order.
t_max_err toBytes_setEndian(ToBytesObject* x, void*, long argc, t_atom* argv) {
    if (argc >= 1 && argv && argv[0].a_type == A_SYM) {
        x->endian = argv[0].a_w.w_sym;
        x->reverse.store(conversion::reversesBytes(x->endian->s_name));
    }
    return MAX_ERR_NONE;
}

// The bytes as int atoms 0..255, in the order emitBytes gives them.
void appendBytes(std::vector<t_atom>& atoms, const unsigned char* bytes, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        t_atom a;
        atom_setlong(&a, bytes[i]);
        atoms.push_back(a);
    }
}

// Eight atoms are enough because formatSize never exceeds 8. A count of 0 sends an empty list.
void emitBytes(ToBytesObject* x, const unsigned char* bytes, size_t count) {
    t_atom atoms[8];
    for (size_t i = 0; i < count; ++i) {
        atom_setlong(&atoms[i], bytes[i]);
    }
    outlet_list(x->outlet, nullptr, static_cast<short>(count), atoms);
}

void toBytes_int(ToBytesObject* x, t_atom_long value) {
    unsigned char bytes[8];
    // The conversion fills the buffer while the arguments are evaluated, before emitBytes reads
    // it. With int32 and big, 1 goes out as 0 0 0 1.
    emitBytes(x, bytes, conversion::bytesOfLong(x->kind.load(), value, x->reverse.load(), bytes));
}

void toBytes_float(ToBytesObject* x, double value) {
    unsigned char bytes[8];
    // An integer format drops the fraction first, so with int32 and big 2.9 goes out as 0 0 0 2.
    emitBytes(x, bytes, conversion::bytesOfFloat(x->kind.load(), value, x->reverse.load(), bytes));
}

void toBytes_list(ToBytesObject* x, t_symbol*, long argc, t_atom* argv) {
    try {
        // Read once for the whole list, so a setter running meanwhile cannot change the format or
        // order between two of its numbers.
        const Format kind = x->kind.load();
        const bool reverse = x->reverse.load();
        std::vector<t_atom> atoms;
        // An upper bound: atoms that are neither int nor float add no bytes. Three numbers in
        // int16 reserve six atoms.
        atoms.reserve(static_cast<size_t>(argc) * conversion::formatSize(kind));
        unsigned char bytes[8];
        for (long i = 0; i < argc; ++i) {
            if (argv[i].a_type == A_LONG) {
                appendBytes(atoms, bytes, conversion::bytesOfLong(kind, argv[i].a_w.w_long, reverse, bytes));
            } else if (argv[i].a_type == A_FLOAT) {
                appendBytes(atoms, bytes, conversion::bytesOfFloat(kind, argv[i].a_w.w_float, reverse, bytes));
            }
        }
        // Reached with no arguments, no numbers among them, or Format::None; the outlet still
        // fires, with an empty list.
        if (atoms.empty()) {
            outlet_list(x->outlet, nullptr, 0, nullptr);
        } else {
            // A receiver of one piece may free x, so the callback holds its own watch, taken
            // beforehand, and does not touch x.
            outletLongList(x->outlet, atoms.size(), atoms.data(),
                           [watch = x->liveness.watch()] { return watch.alive(); });
        }
    } catch (const std::bad_alloc&) {
        // The exception is caught here because the caller is the host, which does not handle C++
        // exceptions.
        object_error(&x->header, "out of memory");
    }
}

void toBytes_assist(ToBytesObject*, void*, long kind, long, char* text) {
    strncpy_zero(text,
                 kind == ASSIST_INLET ? "(int/float) Incoming Numbers to be Converted."
                                      : "(list) List of Bytes After Conversion.",
                 KOVRA_ASSIST_MAX);
}

void* toBytes_new(t_symbol*, long argc, t_atom* argv) {
    return newObjectWithAttributes<ToBytesObject>(toBytesClass, argc, argv);
}

void toBytes_free(ToBytesObject* x) {
    // Ending the liveness tells the watch of a toBytes_list still sending pieces that the object
    // is gone.
    freeObject(x, [x] { x->liveness.end(); });
}

}  // namespace

// These names agree with the initial values of kind and reverse, so the object is consistent
// before a setter has run.
ToBytesObject::ToBytesObject() : format(gensym("int32")), endian(gensym("big")) {
    outlet = listout(this);
}

}  // namespace kovra::toBytes

// The common symbols are set up first because declaring the attributes uses _sym_symbol.
KOVRA_EXT_MAIN {
    using namespace kovra::toBytes;
    using kovra::addMethod;
    common_symbols_init();
    t_class* c = class_new("kovra.toBytes", kovra::asMethod(toBytes_new),
                           kovra::asMethod(toBytes_free), static_cast<long>(sizeof(ToBytesObject)),
                           nullptr, A_GIMME, 0);
    c->c_flags |= CLASS_FLAG_NEWDICTIONARY;
    addMethod(c, toBytes_int, "int", A_LONG);
    addMethod(c, toBytes_float, "float", A_FLOAT);
    addMethod(c, toBytes_list, "list", A_GIMME);
    addMethod(c, toBytes_assist, "assist", A_CANT);
    addMethod(c, stdinletinfo, "inletinfo", A_CANT);
    kovra::conversion::declareNumberAttributes(
        c, offsetof(ToBytesObject, format), kovra::asMethod(toBytes_setFormat),
        offsetof(ToBytesObject, endian), kovra::asMethod(toBytes_setEndian));
    class_register(CLASS_BOX, c);
    toBytesClass = c;
    kovra::postCredits("kovra.toBytes", "Convert numbers into a sequence of bytes", 2014, nullptr);
}
