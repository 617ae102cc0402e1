// kovra.onebang: one bang when each of its N activation inlets has received a
// message since it was last armed; any message at the rightmost inlet re-arms it.
#include "host.h"

#include "credits.h"
#include "host_mutex.h"
#include "message_glue.h"
#include "object_record.h"

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace kovra::onebang {

struct OneBangObject {
    // Far more than a box can show; the count comes from box text, which
    // could otherwise ask for all the memory there is (1e308 reads as 2^63 - 1).
    static constexpr t_atom_long kMaxInlets = 4096;

    t_object header;
    HostMutex mutex;
    std::vector<void*> proxies;
    void* outlet = nullptr;
    std::vector<unsigned char> activated;  // one per activation inlet, 1 when marked
    bool armed = true;
    t_atom_long count = 1;  // N, the number of activation inlets
    long inletNumber = 0;   // written by the proxies; read through proxy_getinlet

    explicit OneBangObject(t_atom_long n);
    ~OneBangObject();
};

namespace {

t_class* onebangClass = nullptr;

// Which message arrived does not matter, only its inlet.
void onebang_anything(OneBangObject* x, t_symbol*, long, t_atom*) {
    const long k = proxy_getinlet(&x->header);
    bool bang = false;
    {
        std::lock_guard lock(x->mutex);
        if (k >= x->count) {
            std::fill(x->activated.begin(), x->activated.end(), 0);
            x->armed = true;
        } else if (x->armed && k >= 0) {
            x->activated[static_cast<size_t>(k)] = 1;
            if (std::all_of(x->activated.begin(), x->activated.end(),
                            [](unsigned char marked) { return marked != 0; })) {
                x->armed = false;
                bang = true;
            }
        }
    }
    if (bang) {
        outlet_bang(x->outlet);
    }
}

// bang, int and float are bound with no argument types; each has its own
// routine of that exact signature.
void onebang_bang(OneBangObject* x) { onebang_anything(x, nullptr, 0, nullptr); }
void onebang_int(OneBangObject* x) { onebang_anything(x, nullptr, 0, nullptr); }
void onebang_float(OneBangObject* x) { onebang_anything(x, nullptr, 0, nullptr); }

void onebang_assist(OneBangObject* x, void*, long kind, long index, char* text) {
    if (kind == ASSIST_INLET) {
        if (index >= x->count) {
            control::assistText(text, "Clear States");
        } else {
            control::assistText(text, "Activate Inlet %ld", index);
        }
    } else if (kind == ASSIST_OUTLET && index == 0) {
        control::assistText(text, "(bang) When All Inlets Were Banged");
    }
}

void* onebang_new(t_atom_long n) { return newObject<OneBangObject>(onebangClass, n); }

void onebang_free(OneBangObject* x) { freeObject(x); }

}  // namespace

OneBangObject::OneBangObject(t_atom_long n) : count(std::max<t_atom_long>(n, 1)) {
    if (count > kMaxInlets) {
        throw std::length_error("a count of " + std::to_string(count) +
                                " inlets is more than the largest, " + std::to_string(kMaxInlets));
    }
    activated.assign(static_cast<size_t>(count), 0);
    proxies.reserve(static_cast<size_t>(count));
    for (t_atom_long i = count; i >= 1; --i) {
        proxies.push_back(proxy_new(this, static_cast<long>(i), &inletNumber));
    }
    outlet = bangout(this);
}

OneBangObject::~OneBangObject() {
    for (void* proxy : proxies) {
        object_free(proxy);
    }
}

}  // namespace kovra::onebang

KOVRA_EXT_MAIN {
    using namespace kovra::onebang;
    using kovra::addMethod;
    common_symbols_init();
    t_class* c = class_new("kovra.onebang", kovra::asMethod(onebang_new),
                           kovra::asMethod(onebang_free), static_cast<long>(sizeof(OneBangObject)),
                           nullptr, A_DEFLONG, 0);
    addMethod(c, onebang_bang, "bang");
    addMethod(c, onebang_int, "int");
    addMethod(c, onebang_float, "float");
    addMethod(c, onebang_anything, "anything", A_GIMME);
    addMethod(c, onebang_assist, "assist", A_CANT);
    class_register(CLASS_BOX, c);
    onebangClass = c;
    kovra::postCredits("kovra.onebang", "Signals if each inlet has been activated", 2013,
                       KOVRA_COMMISSIONER);
}
