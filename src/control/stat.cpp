// kovra.stat: mean, population deviation, minimum, maximum and count of the
// numbers received since the last clear, or of the most recent ones when a
// window size is given. Every number gives a complete set of results at once.
// Messages may arrive on the main and the scheduler thread together: the
// record changes only under its mutex, and results leave after it is released.
#include "guarded.h"
#include "host.h"

#include "credits.h"
#include "host_mutex.h"
#include "liveness.h"
#include "mutex_guard.h"
#include "object_record.h"
#include "stat_window.h"

#include <exception>
#include <new>

namespace kovra::stat {

struct StatObject {
    t_object header;
    void* meanOutlet = nullptr;
    void* deviationOutlet = nullptr;
    void* minimumOutlet = nullptr;
    void* maximumOutlet = nullptr;
    void* countOutlet = nullptr;
    HostMutex mutex;  // guards the window
    StatWindow window;
    Liveness liveness;

    explicit StatObject(t_atom_long windowSize);
};

namespace {

t_class* statClass = nullptr;

long windowSizeOf(t_atom_long n) { return n > 0 ? static_cast<long>(n) : 0; }

void sendResults(StatObject* x, const Outputs& outputs) {
    Results r;
    {
        Guard lock(x->mutex.get());
        r = x->window.results();
    }
    outputs.send([&] { outlet_int(x->countOutlet, r.count); },
                 [&] { outlet_float(x->maximumOutlet, r.maximum); },
                 [&] { outlet_float(x->minimumOutlet, r.minimum); },
                 [&] { outlet_float(x->deviationOutlet, r.deviation); },
                 [&] { outlet_float(x->meanOutlet, r.mean); });
}

void stat_bang(StatObject* x) { sendResults(x, Outputs(x->liveness)); }

// The output is read in a locked section of its own, after the input's.
void addValue(StatObject* x, double v, const Outputs& outputs) {
    guarded(x, [&] {
        {
            Guard lock(x->mutex.get());
            x->window.addValue(v);
        }
        sendResults(x, outputs);
    });
}

void stat_clear(StatObject* x) {
    Guard lock(x->mutex.get());
    x->window.clear();
}

void stat_size(StatObject* x, t_atom_long n) {
    guarded(x, [&] {
        {
            Guard lock(x->mutex.get());
            x->window.setSize(windowSizeOf(n));
        }
        stat_bang(x);
    });
}

void stat_int(StatObject* x, t_atom_long v) {
    addValue(x, static_cast<double>(v), Outputs(x->liveness));
}

void stat_float(StatObject* x, double v) { addValue(x, v, Outputs(x->liveness)); }

void stat_list(StatObject* x, t_symbol*, long argc, t_atom* argv) {
    const Outputs outputs(x->liveness);
    for (long i = 0; i < argc && outputs.alive(); ++i) {
        addValue(x, atom_getfloat(argv + i), outputs);
    }
}

void stat_assist(StatObject*, void*, long kind, long index, char* text) {
    static constexpr const char* outlets[] = {
        "(float) Mean",    "(float) Standard Deviation", "(float) Minimum",
        "(float) Maximum", "(int) Number of Elements",
    };
    if (kind == ASSIST_INLET && index == 0) {
        strncpy_zero(text, "(int/float) Numbers to be Considered", KOVRA_ASSIST_MAX);
    } else if (kind == ASSIST_OUTLET && index >= 0 && index < 5) {
        strncpy_zero(text, outlets[index], KOVRA_ASSIST_MAX);
    }
}

void* stat_new(t_atom_long windowSize) { return newObject<StatObject>(statClass, windowSize); }

void stat_free(StatObject* x) { freeObject(x); }

}  // namespace

StatObject::StatObject(t_atom_long windowSize) : window(windowSizeOf(windowSize)) {
    countOutlet = intout(this);
    maximumOutlet = floatout(this);
    minimumOutlet = floatout(this);
    deviationOutlet = floatout(this);
    meanOutlet = floatout(this);
}

}  // namespace kovra::stat

KOVRA_EXT_MAIN {
    using namespace kovra::stat;
    using kovra::addMethod;
    common_symbols_init();
    t_class* c = class_new("kovra.stat", kovra::asMethod(stat_new), kovra::asMethod(stat_free),
                           static_cast<long>(sizeof(StatObject)), nullptr, A_DEFLONG, 0);
    addMethod(c, stat_bang, "bang");
    addMethod(c, stat_clear, "clear");
    addMethod(c, stat_size, "size", A_LONG);
    addMethod(c, stat_int, "int", A_LONG);
    addMethod(c, stat_float, "float", A_FLOAT);
    addMethod(c, stat_list, "list", A_GIMME);
    addMethod(c, stat_assist, "assist", A_CANT);
    addMethod(c, stdinletinfo, "inletinfo", A_CANT);
    class_register(CLASS_BOX, c);
    statClass = c;
    kovra::postCredits("kovra.stat", "Mean and standard deviation of a stream", 2010, nullptr);
}
