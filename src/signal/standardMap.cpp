// kovra.standardMap~: a chaotic oscillator that iterates Chirikov's standard
// map at `frequency` iterations per second and outputs the phase and the
// moment, interpolated between iterates, and the distance between the last
// two iterates. K comes from a number or a signal; initial values from
// messages or drawn at random.
#include "host.h"

#include "credits.h"
#include "object_record.h"
#include "random.h"
#include "standard_map.h"

#include <algorithm>

namespace kovra::standardMap {

// What dsp64 tells the perform routine through its user parameter.
enum : uintptr_t { kSignalK = 1, kVelocityConnected = 2 };

struct StandardMapObject {
    t_pxobject header{};
    // Shared by the message handlers and the audio thread. The handlers reach it through setters
    // that store atomics, so they need no lock against a running block.
    StandardMap map;

    StandardMapObject(double k, double frequency);
    ~StandardMapObject();
};

namespace {

t_class* standardMapClass = nullptr;
t_symbol* const dspAdd64 = gensym("dsp_add64");

// The map adds 0.5 to the initial phase when it restarts, so subtracting 0.5 here makes the phase
// start at the drawn number itself: a draw of 0.7 is stored as 0.2 and restarts at 0.7. Both
// values go through one setInitial call and so cause one restart.
void standardMap_bang(StandardMapObject* x) {
    const double phase0 = random01() - 0.5;
    const double moment0 = random01() - 0.5;
    x->map.setInitial(phase0, moment0);
}

void standardMap_int(StandardMapObject* x, t_atom_long n) { x->map.setK(static_cast<double>(n)); }

void standardMap_float(StandardMapObject* x, double f) { x->map.setK(f); }

// Max delivers an int arriving at the inlet made by floatin(this, 1) as "in1" and a float as
// "ft1"; both end in the same setter.
void standardMap_in1(StandardMapObject* x, t_atom_long n) {
    x->map.setPhase0(static_cast<double>(n));
}

void standardMap_ft1(StandardMapObject* x, double f) { x->map.setPhase0(f); }

void standardMap_in2(StandardMapObject* x, t_atom_long n) {
    x->map.setMoment0(static_cast<double>(n));
}

void standardMap_ft2(StandardMapObject* x, double f) { x->map.setMoment0(f); }

// Two numbers are the initial phase and moment; three are K, phase and moment. Atoms that are not
// numbers are skipped without taking a place, so "0.1 x 0.2" counts as two. Fewer than two change
// nothing, and numbers after the third are not read, which also keeps the writes inside the array.
void standardMap_list(StandardMapObject* x, t_symbol*, long argc, t_atom* argv) {
    double numbers[3];
    int count = 0;
    for (long i = 0; i < argc && count < 3; ++i) {
        if (isNumber(argv + i)) {
            numbers[count++] = atom_getfloat(argv + i);
        }
    }
    if (count == 2) {
        x->map.setInitial(numbers[0], numbers[1]);
    } else if (count == 3) {
        x->map.setK(numbers[0]);
        x->map.setInitial(numbers[1], numbers[2]);
    }
}

void standardMap_frequency(StandardMapObject* x, double f) { x->map.setFrequency(f); }

void standardMap_perform64(StandardMapObject* x, t_object*, double** ins, long, double** outs,
                           long, long n, long, void* userparam) {
    const auto flags = reinterpret_cast<uintptr_t>(userparam);
    // A null velocity makes process skip that output, so an unconnected third outlet costs no
    // stores.
    double* velocity = flags & kVelocityConnected ? outs[2] : nullptr;
    // The map is not advanced while the object is disabled; it goes on from the same iterate once
    // enabled again.
    if (x->header.z_disabled) {
        std::fill(outs[0], outs[0] + n, 0.0);
        std::fill(outs[1], outs[1] + n, 0.0);
        if (velocity) {
            std::fill(velocity, velocity + n, 0.0);
        }
        return;
    }
    x->map.process(flags & kSignalK ? ins[0] : nullptr, outs[0], outs[1], velocity, n);
}

void standardMap_dsp64(StandardMapObject* x, t_object* dsp64, short* count, double samplerate,
                       long, long) {
    // Rescales the increment before the perform routine is added, so the first block already runs
    // at the new rate.
    x->map.setSampleRate(samplerate);
    uintptr_t flags = 0;
    if (count[0] != 0) {
        flags |= kSignalK;
    }
    // count lists the signal inlets first and the outlets after them. With one signal inlet, index
    // 0 is K and indexes 1 to 3 are the outlets, so 3 is the velocity. The two float inlets are
    // not counted.
    if (count[3] != 0) {
        flags |= kVelocityConnected;
    }
    // The flags travel as the pointer's own value, so nothing is allocated or freed; they hold
    // until the next dsp64.
    object_method(dsp64, dspAdd64, x, standardMap_perform64, 1L, reinterpret_cast<void*>(flags));
}

void standardMap_assist(StandardMapObject*, void*, long kind, long index, char* text) {
    static constexpr const char* inlets[] = {"(int/float/signal) K", "(int/float) Initial Phase (X0)",
                                             "(int/float) Initial Moment (P0)"};
    static constexpr const char* outlets[] = {"(signal) Current Phase (X)",
                                              "(signal) Current Moment (P)", "(signal) Velocity"};
    // One range check serves both tables, because each has three entries.
    if (index < 0 || index > 2) {
        return;
    }
    strncpy_zero(text, kind == ASSIST_OUTLET ? outlets[index] : inlets[index], KOVRA_ASSIST_MAX);
}

// Omitted arguments arrive as 0, which gives K = 0 and, by the map's rule for a zero frequency at
// creation, one iteration per sample.
void* standardMap_new(double k, double frequency) {
    return newObject<StandardMapObject>(standardMapClass, k, frequency);
}

void standardMap_free(StandardMapObject* x) { freeObject(x, [x] { z_dsp_free(&x->header); }); }

}  // namespace

// The map needs a sample rate to turn the frequency into an increment before any dsp64 has run.
// Should the chain later run at another rate, setSampleRate rescales from this one.
StandardMapObject::StandardMapObject(double k, double frequency)
    : map(k, frequency, sys_getsr()) {
    z_dsp_setup(&header, 1);
    // Max adds inlets from right to left, so inlet 2, the moment, has to be made before inlet 1,
    // the phase.
    floatin(this, 2);
    floatin(this, 1);
    outlet_new(this, "signal");
    outlet_new(this, "signal");
    outlet_new(this, "signal");
}

StandardMapObject::~StandardMapObject() = default;

}  // namespace kovra::standardMap

KOVRA_EXT_MAIN {
    using namespace kovra::standardMap;
    kovra::seedRandom();
    common_symbols_init();
    t_class* c = class_new("kovra.standardMap~", kovra::asMethod(standardMap_new),
                           kovra::asMethod(standardMap_free),
                           static_cast<long>(sizeof(StandardMapObject)), nullptr, A_DEFFLOAT,
                           A_DEFFLOAT, 0);
    class_dspinit(c);
    kovra::addMethod(c, standardMap_bang, "bang");
    kovra::addMethod(c, standardMap_int, "int", A_LONG);
    kovra::addMethod(c, standardMap_float, "float", A_FLOAT);
    kovra::addMethod(c, standardMap_in1, "in1", A_LONG);
    kovra::addMethod(c, standardMap_ft1, "ft1", A_FLOAT);
    kovra::addMethod(c, standardMap_in2, "in2", A_LONG);
    kovra::addMethod(c, standardMap_ft2, "ft2", A_FLOAT);
    kovra::addMethod(c, standardMap_list, "list", A_GIMME);
    kovra::addMethod(c, standardMap_frequency, "frequency", A_FLOAT);
    kovra::addMethod(c, standardMap_assist, "assist", A_CANT);
    kovra::addMethod(c, standardMap_dsp64, "dsp64", A_CANT);
    class_register(CLASS_BOX, c);
    standardMapClass = c;
    kovra::postCredits("kovra.standardMap~",
                       "Chaotic oscillator based on Chirikov's Standard Map", 2010, nullptr);
}
