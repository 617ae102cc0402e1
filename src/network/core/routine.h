#pragma once

#include "host.h"

namespace kovra {

// A routine as the host's `method` type; the host calls it back through the
// signature its API documents for the registration.
template <typename F>
method asMethod(F fn) {
    return reinterpret_cast<method>(reinterpret_cast<void (*)()>(fn));
}

}  // namespace kovra
