// A message led by a selector cannot be cut into pieces the way a long list
// is (long_output.h): longer than an outlet takes, it is refused whole.
#pragma once

#include "host.h"

#include <cstddef>

namespace kovra::conversion {

// Sends the message, or posts the error for x and sends nothing when it has
// more atoms than an outlet takes; false then.
bool sendWholeMessage(t_object* x, void* outlet, t_symbol* selector, size_t count, t_atom* atoms);

}  // namespace kovra::conversion
