// The one host header every external includes.
#pragma once

#include "kovra/max.h"

// Defines the plug-in's entry point, which the host looks up as `main` (a C++
// function cannot itself be called main):  KOVRA_EXT_MAIN { ... class_new ... }
#define KOVRA_EXT_MAIN                                                                         \
    extern "C" __attribute__((visibility("default"))) void ext_main(void* r) __asm__("main"); \
    extern "C" void ext_main([[maybe_unused]] void* r)

namespace kovra {

// A routine as the host's `method` type for class_new, class_addmethod and
// defer; the host calls it back through its real signature.
template <typename Result, typename... Args>
method asMethod(Result (*routine)(Args...)) {
    return reinterpret_cast<method>(reinterpret_cast<void (*)()>(routine));
}

// class_addmethod for a routine of its own signature, with the argument
// types it declares (the terminating 0 is added here).
template <typename Routine>
void addMethod(t_class* c, Routine routine, const char* name, auto... types) {
    class_addmethod(c, asMethod(routine), name, types..., 0);
}

}  // namespace kovra
