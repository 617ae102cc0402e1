// The record and the messages that kovra.gcd and kovra.lcm share; only the
// computation, the credits and the outlet's help text differ.
#pragma once

#include "gcd_lcm.h"
#include "host.h"
#include "host_mutex.h"
#include "message_glue.h"

#include <mutex>
#include <optional>

namespace kovra::gcdLcm {

using Compute = std::optional<t_atom_long> (*)(t_atom_long, t_atom_long);

struct GcdLcmObject {
    t_object header;
    void* outlet = nullptr;
    HostMutex mutex;
    bool dirty = true;
    t_atom_long a = 0;
    t_atom_long b = 0;
    std::optional<t_atom_long> result;  // none when it does not fit the host integer

    GcdLcmObject(t_atom_long right, Compute compute) : b(right) {
        intin(this, 1);
        outlet = intout(this);
        result = compute(a, b);
        dirty = false;
    }
};

// The result is computed lazily, under the mutex, only after an operand changed.
template <Compute compute>
void sendResult(GcdLcmObject* x) {
    std::optional<t_atom_long> result;
    {
        std::lock_guard lock(x->mutex);
        if (x->dirty) {
            x->result = compute(x->a, x->b);
            x->dirty = false;
        }
        result = x->result;
    }
    if (result) {
        outlet_int(x->outlet, *result);
    } else {
        object_error(&x->header, "Result does not fit in an int");
    }
}

inline void setOperand(GcdLcmObject* x, t_atom_long GcdLcmObject::*operand, t_atom_long n) {
    std::lock_guard lock(x->mutex);
    x->*operand = n;
    x->dirty = true;
}

inline void assistOperands(long kind, long index, char* text) {
    if (kind == ASSIST_INLET && index == 0) {
        control::assistText(text, "(int) A");
    } else if (kind == ASSIST_INLET && index == 1) {
        control::assistText(text, "(int) B");
    }
}

}  // namespace kovra::gcdLcm
