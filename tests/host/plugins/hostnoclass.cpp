// kovra.hostnoclass: a plug-in whose main registers a class of another name.
#include "host.h"

namespace {

void* other_new() {
    return nullptr;
}

}  // namespace

KOVRA_EXT_MAIN {
    t_class* c = class_new("kovra.hostother", kovra::asMethod(other_new), nullptr,
                           sizeof(t_object), nullptr, A_NOTHING);
    class_register(CLASS_BOX, c);
}
