// kovra.fromBytes: collects byte values and sends a number each time it has
// the bytes of one, in the binary format and byte order its `format` and
// `endian` attributes name.
#include "host.h"

#include "credits.h"
#include "liveness.h"
#include "number_attributes.h"
#include "number_bytes.h"
#include "object_record.h"

#include <cstddef>
#include <mutex>

namespace kovra::fromBytes {

using conversion::Format;

// One box with its partly collected number. Between calls count stays below size, and size must
// not exceed the 8 bytes of buffer, since a byte is stored before count is compared.
struct FromBytesObject {
    t_object header;
    t_symbol* format = nullptr;  // attributes, written under `mutex`
    t_symbol* endian = nullptr;
    void* outlet = nullptr;

    // The number being collected; under `mutex`, as are the setters.
    std::mutex mutex;
    Format kind = Format::Int32;
    size_t size = 4;
    // Starts true to go with the "big" that the constructor puts in endian.
    bool reverse = true;
    unsigned char buffer[8] = {};
    size_t count = 0;
    Liveness liveness;

    FromBytesObject();
};

namespace {

t_class* fromBytesClass = nullptr;

// Anything but a symbol leaves the format and the bytes collected so far untouched, and still
// reports no error.
t_max_err fromBytes_setFormat(FromBytesObject* x, void*, long argc, t_atom* argv) {
    if (argc < 1 || !argv || argv[0].a_type != A_SYM) {
        return MAX_ERR_NONE;
    }
    std::lock_guard lock(x->mutex);
    x->format = argv[0].a_w.w_sym;
    x->kind = conversion::formatNamed(x->format->s_name);
    // An unknown name keeps the previous size, so incoming bytes still wrap within the buffer.
    if (x->kind != Format::None) {
        x->size = conversion::formatSize(x->kind);
    }
    // Bytes collected for the old format are dropped; without this a smaller new size could leave
    // count beyond it.
    x->count = 0;
    return MAX_ERR_NONE;
}

t_max_err fromBytes_setEndian(FromBytesObject* x, void*, long argc, t_atom* argv) {
    if (argc < 1 || !argv || argv[0].a_type != A_SYM) {
        return MAX_ERR_NONE;
    }
    std::lock_guard lock(x->mutex);
    x->endian = argv[0].a_w.w_sym;
    x->reverse = conversion::reversesBytes(x->endian->s_name);
    // A number is never put together from bytes that arrived under two byte orders.
    x->count = 0;
    return MAX_ERR_NONE;
}

// Appends the value's low byte (256 counts as 0, -1 as 255).
void fromBytes_int(FromBytesObject* x, t_atom_long value) {
    t_atom number;
    {
        std::lock_guard lock(x->mutex);
        x->buffer[x->count++] = static_cast<unsigned char>(value & 0xFF);
        if (x->count < x->size) {
            return;
        }
        // Reset before converting, so a failed conversion discards its bytes and the next value
        // starts a new number. With size 4, the fourth byte brings count to 4 and back to 0.
        x->count = 0;
        if (!conversion::numberFromBytes(x->kind, x->buffer, x->reverse, number)) {
            return;
        }
    }
    // Sent from a local copy after the lock is released: a receiver may send a value straight back
    // into this object, and the mutex is not recursive.
    outlet_atoms(x->outlet, 1, &number);
}

void fromBytes_float(FromBytesObject* x, double value) {
    fromBytes_int(x, conversion::truncateToLong(value));
}

// Bytes carry over between lists: with size 4, a list of six sends one number and leaves two
// waiting. Symbols are skipped. The lock is taken per item, so a format change from another thread
// can fall in the middle of a list.
void fromBytes_list(FromBytesObject* x, t_symbol*, long argc, t_atom* argv) {
    // An output may lead to the object being freed, so alive() is asked before each item touches x
    // again.
    const Outputs outputs(x->liveness);
    for (long i = 0; i < argc && outputs.alive(); ++i) {
        if (argv[i].a_type == A_LONG) {
            fromBytes_int(x, argv[i].a_w.w_long);
        } else if (argv[i].a_type == A_FLOAT) {
            fromBytes_float(x, argv[i].a_w.w_float);
        }
    }
}

void fromBytes_assist(FromBytesObject*, void*, long kind, long, char* text) {
    strncpy_zero(text,
                 kind == ASSIST_INLET ? "(list) List of Bytes to be Converted."
                                      : "(int/float) Numbers After Conversion.",
                 KOVRA_ASSIST_MAX);
}

void* fromBytes_new(t_symbol*, long argc, t_atom* argv) {
    return newObjectWithAttributes<FromBytesObject>(fromBytesClass, argc, argv);
}

void fromBytes_free(FromBytesObject* x) { freeObject(x); }

}  // namespace

// Sets only the names and calls no setter, so they must describe the same format as the initial
// kind, size and reverse.
FromBytesObject::FromBytesObject() : format(gensym("int32")), endian(gensym("big")) {
    outlet = outlet_new(this, nullptr);
}

}  // namespace kovra::fromBytes

// Methods and attributes are added before the class is registered, and the class pointer is kept
// because fromBytes_new creates its objects from it.
KOVRA_EXT_MAIN {
    using namespace kovra::fromBytes;
    using kovra::addMethod;
    common_symbols_init();
    t_class* c = class_new("kovra.fromBytes", kovra::asMethod(fromBytes_new),
                           kovra::asMethod(fromBytes_free),
                           static_cast<long>(sizeof(FromBytesObject)), nullptr, A_GIMME, 0);
    c->c_flags |= CLASS_FLAG_NEWDICTIONARY;
    addMethod(c, fromBytes_int, "int", A_LONG);
    addMethod(c, fromBytes_float, "float", A_FLOAT);
    addMethod(c, fromBytes_list, "list", A_GIMME);
    addMethod(c, fromBytes_assist, "assist", A_CANT);
    addMethod(c, stdinletinfo, "inletinfo", A_CANT);

    kovra::conversion::declareNumberAttributes(
        c, offsetof(FromBytesObject, format), kovra::asMethod(fromBytes_setFormat),
        offsetof(FromBytesObject, endian), kovra::asMethod(fromBytes_setEndian));

    class_register(CLASS_BOX, c);
    fromBytesClass = c;
    kovra::postCredits("kovra.fromBytes", "Convert a sequence of bytes into numbers", 2014, nullptr);
}
