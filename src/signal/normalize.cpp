// kovra.normalize~: a gain follower. The signal in the left inlet is scaled,
// sample by sample, so that its level over a sliding window equals a fixed
// level or the level of the reference signal in the right inlet.
#include "host.h"

#include "credits.h"
#include "gain_follower.h"
#include "object_record.h"

#include <algorithm>

namespace kovra::normalize {

struct NormalizeObject {
    t_pxobject header{};
    bool referenceConnected = false;  // set by dsp64 while no block runs
    GainFollower follower;

    NormalizeObject(double level, t_atom_long window);
    ~NormalizeObject();
};

namespace {

t_class* normalizeClass = nullptr;
t_symbol* const dspAdd64 = gensym("dsp_add64");

void normalize_float(NormalizeObject* x, double f) {
    if (proxy_getinlet(&x->header.z_ob) == 1) {
        x->follower.setLevel(f);
    }
}

void normalize_int(NormalizeObject* x, t_atom_long n) {
    normalize_float(x, static_cast<double>(n));
}

void normalize_rms(NormalizeObject* x, t_atom_long n) {
    x->follower.requestMode(n != 0);
    // Audio is turned on and off on the main thread: there, with audio off, no
    // block can run meanwhile.
    if (systhread_ismainthread() && !sys_getdspstate()) {
        x->follower.applyRequestedMode();
    }
}

void normalize_perform64(NormalizeObject* x, t_object*, double** ins, long, double** outs, long,
                         long n, long, void*) {
    if (x->header.z_disabled) {
        std::fill(outs[0], outs[0] + n, 0.0);
        return;
    }
    x->follower.process(ins[0], x->referenceConnected ? ins[1] : nullptr, outs[0], n);
}

void normalize_dsp64(NormalizeObject* x, t_object* dsp64, short* count, double, long, long) {
    x->referenceConnected = count[1] != 0;
    object_method(dsp64, dspAdd64, x, normalize_perform64, 0L, nullptr);
}

void normalize_assist(NormalizeObject*, void*, long kind, long index, char* text) {
    if (kind == ASSIST_OUTLET) {
        strncpy_zero(text, "(signal) Scaled Signal", KOVRA_ASSIST_MAX);
    } else if (index == 0) {
        strncpy_zero(text, "(signal) Signal to Scale", KOVRA_ASSIST_MAX);
    } else if (index == 1) {
        strncpy_zero(text, "(signal) Reference Signal", KOVRA_ASSIST_MAX);
    }
}

void* normalize_new(double level, t_atom_long window) {
    return newObject<NormalizeObject>(normalizeClass, level, window);
}

void normalize_free(NormalizeObject* x) { freeObject(x, [x] { z_dsp_free(&x->header); }); }

}  // namespace

NormalizeObject::NormalizeObject(double level, t_atom_long window)
    : follower(level, static_cast<long long>(window)) {
    z_dsp_setup(&header, 2);
    outlet_new(this, "signal");
}

NormalizeObject::~NormalizeObject() = default;

}  // namespace kovra::normalize

KOVRA_EXT_MAIN {
    using namespace kovra::normalize;
    common_symbols_init();
    t_class* c = class_new("kovra.normalize~", kovra::asMethod(normalize_new),
                           kovra::asMethod(normalize_free),
                           static_cast<long>(sizeof(NormalizeObject)), nullptr, A_DEFFLOAT,
                           A_DEFLONG, 0);
    class_dspinit(c);
    class_addmethod(c, kovra::asMethod(normalize_int), "int", A_LONG, 0);
    class_addmethod(c, kovra::asMethod(normalize_float), "float", A_FLOAT, 0);
    class_addmethod(c, kovra::asMethod(normalize_rms), "rms", A_LONG, 0);
    class_addmethod(c, kovra::asMethod(normalize_assist), "assist", A_CANT, 0);
    class_addmethod(c, kovra::asMethod(normalize_dsp64), "dsp64", A_CANT, 0);
    class_register(CLASS_BOX, c);
    normalizeClass = c;
    kovra::postCredits("kovra.normalize~", "Gain follower object", 2010, nullptr);
}
