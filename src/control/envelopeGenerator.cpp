// kovra.envelopeGenerator: evaluates an expression of the time ($f1) and of
// parameters ($f2 .. $f9, one float inlet each) at N equally spaced times,
// rescales the values into [min, max] and sends them as breakpoints.
#include "host.h"

#include "credits.h"
#include "host_mutex.h"
#include "liveness.h"
#include "message_glue.h"
#include "object_record.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace kovra::envelopeGenerator {

constexpr long kVariables = 9;
// Room for every breakpoint is taken at creation, from a count in box text
// that could otherwise ask for all the memory there is.
constexpr t_atom_long kMaxBreakpoints = 1048576;

// Setters may run on one thread while outputEnvelope runs on another, so the mutex covers
// sendClear, duration, min, max, atoms and values. The constructor fixes count, variables,
// expression and outlet before any message arrives.
struct EnvelopeGeneratorObject {
    t_object header;
    void* outlet = nullptr;
    t_expr* expression = nullptr;
    HostMutex mutex;
    bool sendClear = false;
    bool valid = false;
    t_atom_long count = 0;  // N, the number of breakpoints
    long variables = 0;     // V, one more than the highest variable slot used
    double duration = 1000.0;
    double min = 0.0;
    double max = 1.0;
    // The variable types from expr_new; then the arguments of expr_eval:
    // atom 0 the time, atoms 1 .. 8 the parameters.
    std::array<t_atom, kVariables> atoms{};
    std::vector<double> values;  // room for N values, reserved at creation
    Liveness liveness;

    EnvelopeGeneratorObject(long argc, t_atom* argv);
    ~EnvelopeGeneratorObject();
};

namespace {

t_class* envelopeGeneratorClass = nullptr;
t_symbol* const symClear = gensym("clear");

// Clears the pointer too, so the destructor does not release the same expression again after a
// failed construction.
void releaseExpression(EnvelopeGeneratorObject* x) {
    sysmem_freeptr(x->expression);
    x->expression = nullptr;
}

// Works in two phases: it evaluates and scales under the lock, then sends from local copies with
// the lock released. A receiver may therefore message this object without meeting a held mutex, or
// free it without taking the remaining points along.
void outputEnvelope(EnvelopeGeneratorObject* x) {
    std::vector<double> values;
    double step = 1.0;
    bool sendClear = false;
    {
        std::lock_guard lock(x->mutex);
        const auto n = static_cast<size_t>(x->count);
        // The first and last points fall on 0 and duration: 5 points over 1000 give a step of 250.
        // A single point would divide by zero, so it gets a step of 1.
        step = n >= 2 ? x->duration / static_cast<double>(n - 1) : 1.0;
        double largest = 0.0;
        x->values.clear();  // within the room taken at creation
        for (size_t i = 0; i < n; ++i) {
            atom_setfloat(&x->atoms[0], static_cast<double>(i) * step);
            t_atom result;
            atom_setfloat(&result, 0.0);
            expr_eval(x->expression, x->variables, x->atoms.data(), &result);
            x->values.push_back(atom_getfloat(&result));
            // A NaN result leaves largest as it was, because the comparison inside std::max is
            // then false.
            largest = std::max(largest, std::fabs(x->values.back()));
        }
        // Divides by the largest magnitude: 1, 2 and 4 with min 10 and max 20 become 12.5, 15 and
        // 20. When largest is 0 there is nothing to divide by and the values stay as evaluated.
        if (largest != 0.0) {
            for (double& value : x->values) {
                value = value * (x->max - x->min) / largest + x->min;
            }
        }
        values = x->values;
        sendClear = x->sendClear;
    }
    const Outputs outputs(x->liveness);
    // The result of this send can be ignored: if the receiver of the clear frees the object, the
    // first send in the loop below returns false without reading the record.
    if (sendClear) {
        outputs.send([x] { outlet_anything(x->outlet, symClear, 0, nullptr); });
    }
    // A count of 1 sends no breakpoint, only the clear when that is on.
    if (values.size() < 2) {
        return;
    }
    double time = 0.0;
    for (double value : values) {
        t_atom point[2];
        atom_setfloat(&point[0], time);
        atom_setfloat(&point[1], value);
        if (!outputs.send([&] { outlet_list(x->outlet, nullptr, 2, point); })) {
            return;
        }
        time += step;
    }
}

// Copying the values for output allocates, so running out of memory is reported here instead of
// escaping into the host.
void envelopeGenerator_bang(EnvelopeGeneratorObject* x) {
    kovra::guarded(x, [&] { outputEnvelope(x); });
}

// Only switches whether later envelopes are preceded by a clear message; nothing is sent now. The
// constructor turns it on.
void envelopeGenerator_clear(EnvelopeGeneratorObject* x, t_atom_long n) {
    std::lock_guard lock(x->mutex);
    x->sendClear = n != 0;
}

// One locked setter for the double fields, chosen at compile time. It sends nothing, so a new
// value shows at the next bang.
template <double EnvelopeGeneratorObject::*Field>
void setField(EnvelopeGeneratorObject* x, double v) {
    std::lock_guard lock(x->mutex);
    x->*Field = v;
}

void envelopeGenerator_duration(EnvelopeGeneratorObject* x, double v) {
    setField<&EnvelopeGeneratorObject::duration>(x, v);
}
void envelopeGenerator_min(EnvelopeGeneratorObject* x, double v) {
    setField<&EnvelopeGeneratorObject::min>(x, v);
}
void envelopeGenerator_max(EnvelopeGeneratorObject* x, double v) {
    setField<&EnvelopeGeneratorObject::max>(x, v);
}

// ftK sets the parameter $f(K+1).
template <size_t K>
void envelopeGenerator_ft(EnvelopeGeneratorObject* x, double v) {
    std::lock_guard lock(x->mutex);
    // K runs from 1 to 8, since slot 0 belongs to the time. A slot at or above variables is stored
    // but has no effect, because expr_eval is given just the first variables atoms.
    atom_setfloat(&x->atoms[K], v);
}

void envelopeGenerator_assist(EnvelopeGeneratorObject*, void*, long kind, long index, char* text) {
    if (kind == ASSIST_INLET && index == 0) {
        control::assistText(text, "(bang) Output the Envelope");
    } else if (kind == ASSIST_INLET && index > 0) {
        control::assistText(text, "(int/float) Set Parameter #%ld", index + 1);
    } else if (kind == ASSIST_OUTLET && index == 0) {
        control::assistText(text, "(float) y Value For Given x (Between 0 And 1)");
    }
}

// A constructor that returned early has posted its reason but still yields a record, so valid
// decides here. object_free then runs the free routine and with it the destructor. A constructor
// that threw has already been cleaned up by newObject, which returns null.
void* envelopeGenerator_new(t_symbol*, long argc, t_atom* argv) {
    auto* x = newObject<EnvelopeGeneratorObject>(envelopeGeneratorClass, argc, argv);
    if (x && !x->valid) {
        object_free(x);
        return nullptr;
    }
    return x;
}

void envelopeGenerator_free(EnvelopeGeneratorObject* x) { freeObject(x); }

// K counts from 0 to 7, so names[0], "ft1", is paired with envelopeGenerator_ft<1>, which writes
// atom 1.
template <size_t... K>
void addParameterMethods(t_class* c, std::index_sequence<K...>) {
    static const char* const names[] = {"ft1", "ft2", "ft3", "ft4", "ft5", "ft6", "ft7", "ft8"};
    (addMethod(c, envelopeGenerator_ft<K + 1>, names[K], A_FLOAT), ...);
}

}  // namespace

// Every failure posts its text and leaves the object invalid: the new routine
// then frees it, and the destructor releases whatever expression it still holds.
EnvelopeGeneratorObject::EnvelopeGeneratorObject(long argc, t_atom* argv) {
    if (argc < 1 || argv[0].a_type != A_LONG || argv[0].a_w.w_long < 1) {
        object_error(&header, "Invalid (first) Argument");
        return;
    }
    if (argc == 1) {
        object_error(&header, "Missing Expression");
        return;
    }
    count = argv[0].a_w.w_long;
    // Thrown before anything is reserved; newObject posts the text and gives the memory back.
    if (count > kMaxBreakpoints) {
        throw std::length_error("a count of " + std::to_string(count) +
                                " breakpoints is more than the largest, " +
                                std::to_string(kMaxBreakpoints));
    }
    try {
        values.reserve(static_cast<size_t>(count));
    } catch (const std::bad_alloc&) {
        object_error(&header, "Can't Allocate %lld Breakpoints", static_cast<long long>(count));
        return;
    }
    sendClear = true;
    expression = expr_new(argc - 1, argv + 1, atoms.data());
    if (!expression) {
        object_error(&header, "Error Parsing the Expression");
        return;
    }
    // Keeps the highest slot in use, not the number of slots: an expression with $f1 and $f3 gives
    // 3.
    for (long slot = 0; slot < kVariables; ++slot) {
        if (atoms[static_cast<size_t>(slot)].a_type != A_NOTHING) {
            variables = slot + 1;
        }
    }
    if (variables == 0) {
        releaseExpression(this);
        object_error(&header, "No Variable Parameter to Bind ($f1 Not Found in Expression)");
        return;
    }
    // Slots below the highest must be floats too, so with $f1 and $f3 alone the unused slot 1 is
    // refused as parameter #2. A slot that passes changes from a type marker into an argument with
    // the value 0.
    for (long slot = 0; slot < variables; ++slot) {
        if (atoms[static_cast<size_t>(slot)].a_type != A_FLOAT) {
            releaseExpression(this);
            object_error(&header, "Not Allowed Parameter #%ld (Only Float Parameters Allowed)",
                         slot + 1);
            return;
        }
        atom_setfloat(&atoms[static_cast<size_t>(slot)], 0.0);
    }
    // Inlets are added from right to left, so the highest number comes first: three variables
    // create inlet 2, then inlet 1. The time has no inlet of its own, as inlet 0 is the object's
    // default one.
    for (long inlet = variables - 1; inlet >= 1; --inlet) {
        floatin(this, static_cast<short>(inlet));
    }
    outlet = outlet_new(this, nullptr);
    valid = true;
}

EnvelopeGeneratorObject::~EnvelopeGeneratorObject() {
    if (expression) {
        releaseExpression(this);
    }
}

}  // namespace kovra::envelopeGenerator

KOVRA_EXT_MAIN {
    using namespace kovra::envelopeGenerator;
    using kovra::addMethod;
    common_symbols_init();
    t_class* c = class_new("kovra.envelopeGenerator", kovra::asMethod(envelopeGenerator_new),
                           kovra::asMethod(envelopeGenerator_free),
                           static_cast<long>(sizeof(EnvelopeGeneratorObject)), nullptr, A_GIMME,
                           0);
    addMethod(c, envelopeGenerator_bang, "bang");
    addMethod(c, envelopeGenerator_clear, "clear", A_LONG);
    addMethod(c, envelopeGenerator_duration, "duration", A_FLOAT);
    addMethod(c, envelopeGenerator_min, "min", A_FLOAT);
    addMethod(c, envelopeGenerator_max, "max", A_FLOAT);
    addParameterMethods(c, std::make_index_sequence<8>());
    addMethod(c, envelopeGenerator_assist, "assist", A_CANT);
    class_register(CLASS_BOX, c);
    envelopeGeneratorClass = c;
    kovra::postCredits("kovra.envelopeGenerator", "Feed a [function] with a list of breakpoints",
                       2010, nullptr);
}
