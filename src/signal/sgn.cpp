// kovra.sgn~: the sign of its input signal, -1 for every value below 0 and +1
// otherwise (0, -0 and NaN included).
#include "host.h"

#include "credits.h"
#include "object_record.h"
#include "sign_table.h"

#include <algorithm>

namespace kovra::sgn {

struct SgnObject {
    // Kept as the first member, because Max and MSP take a pointer to the object as a pointer to
    // this header.
    t_pxobject header{};

    SgnObject();
    ~SgnObject();
};

namespace {

t_class* sgnClass = nullptr;
t_symbol* const dspAdd64 = gensym("dsp_add64");

void sgn_perform64(SgnObject* x, t_object*, double** ins, long, double** outs, long, long n, long,
                   void*) {
    // A disabled object writes zeros here, a value signBlock cannot give, since silence there
    // would come out as a constant +1.
    if (x->header.z_disabled) {
        std::fill(outs[0], outs[0] + n, 0.0);
        return;
    }
    signBlock(ins[0], outs[0], n);
}

void sgn_dsp64(SgnObject* x, t_object* dsp64, short*, double, long, long) {
    // The connection counts are ignored: MSP feeds an unconnected signal inlet with zeros, so the
    // output is then a steady +1.
    object_method(dsp64, dspAdd64, x, sgn_perform64, 0L, nullptr);
}

void sgn_assist(SgnObject*, void*, long kind, long, char* text) {
    strncpy_zero(text,
                 kind == ASSIST_OUTLET ? "(signal) Sign of the Incoming Signal" : "(signal) Signal in",
                 KOVRA_ASSIST_MAX);
}

void* sgn_new() { return newObject<SgnObject>(sgnClass); }

// z_dsp_free is the counterpart of the constructor's z_dsp_setup and needs the header intact, so
// it is handed to freeObject as a step of the teardown.
void sgn_free(SgnObject* x) { freeObject(x, [x] { z_dsp_free(&x->header); }); }

}  // namespace

SgnObject::SgnObject() {
    // One signal inlet, which is why the perform routine reads ins[0] and nothing beyond it.
    z_dsp_setup(&header, 1);
    outlet_new(this, "signal");
}

SgnObject::~SgnObject() = default;

}  // namespace kovra::sgn

KOVRA_EXT_MAIN {
    using namespace kovra::sgn;
    common_symbols_init();
    t_class* c = class_new("kovra.sgn~", kovra::asMethod(sgn_new), kovra::asMethod(sgn_free),
                           static_cast<long>(sizeof(SgnObject)), nullptr, 0);
    class_dspinit(c);
    class_addmethod(c, kovra::asMethod(sgn_dsp64), "dsp64", A_CANT, 0);
    class_addmethod(c, kovra::asMethod(sgn_assist), "assist", A_CANT, 0);
    class_register(CLASS_BOX, c);
    sgnClass = c;
    kovra::postCredits("kovra.sgn~", "Report sign of a signal", 2010, nullptr);
}
