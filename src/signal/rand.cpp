// kovra.rand~: band-limited random noise. At `frequency` segments per second
// (a number, or a signal sample by sample) it glides along a raised cosine
// from its previous random target to a new one, uniform in [-1, 1].
#include "host.h"

#include "band_limited_noise.h"
#include "credits.h"
#include "object_record.h"

#include <algorithm>
#include <cmath>

namespace kovra::rand {

struct RandObject {
    t_pxobject header{};
    bool signalConnected = false;  // set by dsp64 while no block runs
    BandLimitedNoise noise;

    explicit RandObject(double frequency);
    ~RandObject();
};

namespace {

t_class* randClass = nullptr;
t_symbol* const dspAdd64 = gensym("dsp_add64");

void rand_int(RandObject* x, t_atom_long n) { x->noise.setFrequency(static_cast<double>(n)); }

void rand_float(RandObject* x, double f) { x->noise.setFrequency(f); }

void rand_perform64(RandObject* x, t_object*, double** ins, long, double** outs, long, long n,
                    long, void*) {
    if (x->header.z_disabled) {
        std::fill(outs[0], outs[0] + n, 0.0);
        return;
    }
    x->noise.process(x->signalConnected ? ins[0] : nullptr, outs[0], n);
}

void rand_dsp64(RandObject* x, t_object* dsp64, short* count, double samplerate, long, long) {
    x->noise.setSampleRate(samplerate);
    x->signalConnected = count[0] != 0;
    object_method(dsp64, dspAdd64, x, rand_perform64, 0L, nullptr);
}

void rand_assist(RandObject*, void*, long kind, long, char* text) {
    strncpy_zero(text, kind == ASSIST_OUTLET ? "(signal) Output Signal" : "(int/float/signal) Frequency",
                 KOVRA_ASSIST_MAX);
}

void* rand_new(double frequency) { return newObject<RandObject>(randClass, frequency); }

void rand_free(RandObject* x) { freeObject(x, [x] { z_dsp_free(&x->header); }); }

}  // namespace

RandObject::RandObject(double frequency) {
    z_dsp_setup(&header, 1);
    // No sample rate yet: the increment stays 0 until the first dsp64.
    noise.setFrequency(frequency);
    outlet_new(this, "signal");
}

RandObject::~RandObject() = default;

}  // namespace kovra::rand

KOVRA_EXT_MAIN {
    using namespace kovra::rand;
    common_symbols_init();
    t_class* c = class_new("kovra.rand~", kovra::asMethod(rand_new), kovra::asMethod(rand_free),
                           static_cast<long>(sizeof(RandObject)), nullptr, A_DEFFLOAT, 0);
    class_dspinit(c);
    class_addmethod(c, kovra::asMethod(rand_int), "int", A_LONG, 0);
    class_addmethod(c, kovra::asMethod(rand_float), "float", A_FLOAT, 0);
    class_addmethod(c, kovra::asMethod(rand_assist), "assist", A_CANT, 0);
    class_addmethod(c, kovra::asMethod(rand_dsp64), "dsp64", A_CANT, 0);
    class_register(CLASS_BOX, c);
    randClass = c;
    kovra::postCredits("kovra.rand~", "Band limited random signal", 2010, nullptr);
}
