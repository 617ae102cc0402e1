// kovra.float: stores a float, the special values NaN and plus or minus
// infinity included, and tells whether it is NaN or infinite.
#include "host.h"

#include "credits.h"
#include "host_mutex.h"
#include "liveness.h"
#include "message_glue.h"
#include "object_record.h"

#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>

namespace kovra::floatValue {

struct FloatObject {
    t_object header;
    void* valueOutlet = nullptr;
    void* isNanOutlet = nullptr;
    void* isInfiniteOutlet = nullptr;
    HostMutex mutex;
    // Output reads it without the mutex, so it is read and written whole.
    std::atomic<double> value{0.0};
    Liveness liveness;

    explicit FloatObject(double initial);
};

namespace {

t_class* floatClass = nullptr;

// Takes one copy of the value, so the three outlets describe the same number even if a receiver or
// another thread stores a new one in between. They fire from right to left with the number last:
// for minus infinity 1, 0, then the value; for NaN 0, 1, then the value.
void float_bang(FloatObject* x) {
    const double v = x->value.load();
    Outputs(x->liveness).send([&] { outlet_int(x->isInfiniteOutlet, std::isinf(v) ? 1 : 0); },
                              [&] { outlet_int(x->isNanOutlet, std::isnan(v) ? 1 : 0); },
                              [&] { outlet_float(x->valueOutlet, v); });
}

// Through a float atom, so the value is what the host's atoms hold.
void storeValue(FloatObject* x, double v) {
    t_atom a;
    atom_setfloat(&a, v);
    std::lock_guard lock(x->mutex);
    x->value.store(atom_getfloat(&a));
}

// storeValue has released the mutex before the output starts, so a receiver that sends a number
// straight back can store it without blocking.
void storeAndOutput(FloatObject* x, double v) {
    storeValue(x, v);
    float_bang(x);
}

void float_float(FloatObject* x, double v) { storeAndOutput(x, v); }

// Beyond 2^53 in magnitude an int may be rounded by the conversion: 9007199254740993 is stored as
// 9007199254740992.
void float_int(FloatObject* x, t_atom_long n) { storeAndOutput(x, static_cast<double>(n)); }

void float_nan(FloatObject* x) { storeAndOutput(x, std::numeric_limits<double>::quiet_NaN()); }

void float_inf(FloatObject* x) { storeAndOutput(x, std::numeric_limits<double>::infinity()); }

void float_minusInf(FloatObject* x) { storeAndOutput(x, -std::numeric_limits<double>::infinity()); }

// Stores without any output. The count is checked before argv is read, and a wrong one leaves the
// stored value unchanged.
void float_set(FloatObject* x, t_symbol*, long argc, t_atom* argv) {
    if (argc != 1) {
        object_error(&x->header, "Wrong number of parameters for message 'set'.");
        return;
    }
    storeValue(x, atom_getfloat(argv));
}

void float_assist(FloatObject*, void*, long kind, long index, char* text) {
    static constexpr const char* outlets[] = {
        "(float) Stored Number",
        "(int) 1 if Input is NaN, 0 Otherwise",
        "(int) 1 if Input is not Finite, 0 Otherwise",
    };
    if (kind == ASSIST_INLET) {
        control::assistText(text, "(float) Number to Store");
    } else if (kind == ASSIST_OUTLET && index >= 0 && index < 3) {
        control::assistText(text, outlets[index]);
    }
}

// Refuses extra arguments before a record is allocated, so there is no object to report on and the
// message spells out the class name itself.
void* float_new(t_symbol*, long argc, t_atom* argv) {
    if (argc > 1) {
        object_error(nullptr, "kovra.float: Too many parameters.");
        return nullptr;
    }
    return newObject<FloatObject>(floatClass, argc == 1 ? atom_getfloat(argv) : 0.0);
}

void float_free(FloatObject* x) { freeObject(x); }

}  // namespace

// The rightmost outlet is created first, which leaves valueOutlet at index 0, in the order
// float_assist lists them.
FloatObject::FloatObject(double initial) : value(initial) {
    isInfiniteOutlet = intout(this);
    isNanOutlet = intout(this);
    valueOutlet = floatout(this);
}

}  // namespace kovra::floatValue

// Selectors are matched exactly, case included, so each accepted spelling of NaN and infinity
// needs its own entry.
KOVRA_EXT_MAIN {
    using namespace kovra::floatValue;
    using kovra::addMethod;
    common_symbols_init();
    t_class* c = class_new("kovra.float", kovra::asMethod(float_new), kovra::asMethod(float_free),
                           static_cast<long>(sizeof(FloatObject)), nullptr, A_GIMME, 0);
    addMethod(c, float_bang, "bang");
    addMethod(c, float_nan, "nan");
    addMethod(c, float_nan, "NaN");
    addMethod(c, float_nan, "NAN");
    addMethod(c, float_inf, "inf");
    addMethod(c, float_inf, "+inf");
    addMethod(c, float_minusInf, "-inf");
    addMethod(c, float_float, "float", A_FLOAT);
    addMethod(c, float_int, "int", A_LONG);
    addMethod(c, float_set, "set", A_GIMME);
    addMethod(c, float_assist, "assist", A_CANT);
    addMethod(c, stdinletinfo, "inletinfo", A_CANT);
    class_register(CLASS_BOX, c);
    floatClass = c;
    kovra::postCredits("kovra.float", "Detect/output special floating point values", 2010,
                       nullptr);
}
