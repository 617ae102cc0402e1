// kovra.hostcount: reports its life cycle to the Max window: its static
// initialiser interns a symbol before main, main counts its calls, and a
// static destructor reports the unload.
#include "host.h"

namespace {

struct HostCountObject {
    t_object ob;
};

t_class* hostCountClass;
t_symbol* const staticSymbol = gensym("hostcount-static");
int mainCalls = 0;

struct UnloadReporter {
    ~UnloadReporter() { post("hostcount: static destructor ran"); }
} unloadReporter;

void* hostcount_new() {
    return object_alloc(hostCountClass);
}

}  // namespace

KOVRA_EXT_MAIN {
    ++mainCalls;
    post("hostcount: main call %d, static symbol %s", mainCalls,
         staticSymbol == gensym("hostcount-static") ? "shared" : "different");
    t_class* c = class_new("kovra.hostcount", kovra::asMethod(hostcount_new), nullptr,
                           sizeof(HostCountObject), nullptr, A_NOTHING);
    class_register(CLASS_BOX, c);
    hostCountClass = c;
}
