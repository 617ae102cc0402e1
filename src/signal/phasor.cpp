// kovra.phasor~: a ramp from 0 to 1 at a frequency given by number or signal;
// when the frequency falls to 0 the ramp finishes its cycle and rests at the
// highest value it reached instead of stopping where it is.
#include "host.h"

#include "credits.h"
#include "object_record.h"
#include "resting_phasor.h"

#include <algorithm>

namespace kovra::phasor {

struct PhasorObject {
    t_pxobject header{};
    bool signalConnected = false;  // set by dsp64 while no block runs
    RestingPhasor ramp;

    explicit PhasorObject(double frequency);
    ~PhasorObject();
};

namespace {

t_class* phasorClass = nullptr;
t_symbol* const dspAdd64 = gensym("dsp_add64");

void phasor_int(PhasorObject* x, t_atom_long n) { x->ramp.setFrequency(static_cast<double>(n)); }

void phasor_float(PhasorObject* x, double f) { x->ramp.setFrequency(f); }

void phasor_ft1(PhasorObject* x, double f) { x->ramp.jumpTo(f); }

void phasor_perform64(PhasorObject* x, t_object*, double** ins, long, double** outs, long,
                      long n, long, void*) {
    if (x->header.z_disabled) {
        std::fill(outs[0], outs[0] + n, 0.0);
        return;
    }
    x->ramp.process(x->signalConnected ? ins[0] : nullptr, outs[0], n);
}

void phasor_dsp64(PhasorObject* x, t_object* dsp64, short* count, double samplerate, long, long) {
    x->ramp.setSampleRate(samplerate);
    x->signalConnected = count[0] != 0;
    object_method(dsp64, dspAdd64, x, phasor_perform64, 0L, nullptr);
}

void phasor_assist(PhasorObject*, void*, long kind, long index, char* text) {
    if (kind == ASSIST_OUTLET) {
        strncpy_zero(text, "(signal) Output Signal", KOVRA_ASSIST_MAX);
    } else if (index == 0) {
        strncpy_zero(text, "(int/float/signal) Frequency", KOVRA_ASSIST_MAX);
    } else if (index == 1) {
        strncpy_zero(text, "(float) Phase", KOVRA_ASSIST_MAX);
    }
}

void* phasor_new(double frequency) { return newObject<PhasorObject>(phasorClass, frequency); }

void phasor_free(PhasorObject* x) { freeObject(x, [x] { z_dsp_free(&x->header); }); }

}  // namespace

PhasorObject::PhasorObject(double frequency) {
    // The sample rate is 1 until the first dsp64, so the increment is |f| at most 1.
    ramp.setFrequency(frequency);
    floatin(this, 1);
    z_dsp_setup(&header, 1);
    outlet_new(this, "signal");
}

PhasorObject::~PhasorObject() = default;

}  // namespace kovra::phasor

KOVRA_EXT_MAIN {
    using namespace kovra::phasor;
    common_symbols_init();
    t_class* c = class_new("kovra.phasor~", kovra::asMethod(phasor_new),
                           kovra::asMethod(phasor_free), static_cast<long>(sizeof(PhasorObject)),
                           nullptr, A_DEFFLOAT, 0);
    class_dspinit(c);
    kovra::addMethod(c, phasor_int, "int", A_LONG);
    kovra::addMethod(c, phasor_float, "float", A_FLOAT);
    kovra::addMethod(c, phasor_ft1, "ft1", A_FLOAT);
    kovra::addMethod(c, phasor_assist, "assist", A_CANT);
    kovra::addMethod(c, phasor_dsp64, "dsp64", A_CANT);
    class_register(CLASS_BOX, c);
    phasorClass = c;
    kovra::postCredits("kovra.phasor~", "Phasor object with maximal resting state", 2010, nullptr);
}
