// kovra.lcm: the least common multiple of A (left inlet) and B (right inlet).
// A result that does not fit the host integer is reported, never wrapped.
#include "host.h"

#include "credits.h"
#include "gcd_lcm_object.h"
#include "message_glue.h"
#include "object_record.h"

namespace kovra::lcm {
namespace {

using gcdLcm::GcdLcmObject;

// Set by main only after the class is registered; lcm_new hands it to newObject for each instance.
t_class* lcmClass = nullptr;

// The class declares its one argument as A_DEFLONG, so a box without an argument arrives here with
// b equal to 0.
void* lcm_new(t_atom_long b) {
    return newObject<GcdLcmObject>(lcmClass, b, &gcdLcm::lcmOf);
}

void lcm_free(GcdLcmObject* x) { freeObject(x); }

void lcm_bang(GcdLcmObject* x) { gcdLcm::sendResult<&gcdLcm::lcmOf>(x); }

// The hot inlet: A must be stored before the bang, or the result would still come from the
// previous A. lcm_set is the same store without the output.
void lcm_int(GcdLcmObject* x, t_atom_long n) {
    gcdLcm::setOperand(x, &GcdLcmObject::a, n);
    lcm_bang(x);
}

void lcm_set(GcdLcmObject* x, t_atom_long n) { gcdLcm::setOperand(x, &GcdLcmObject::a, n); }

// The host sends an int at the second inlet as the message "in1"; it replaces B and outputs
// nothing.
void lcm_in1(GcdLcmObject* x, t_atom_long n) { gcdLcm::setOperand(x, &GcdLcmObject::b, n); }

// Only the result's text is particular to this object; every other kind and index goes to the
// helper for the operands.
void lcm_assist(GcdLcmObject*, void*, long kind, long index, char* text) {
    if (kind == ASSIST_OUTLET && index == 0) {
        control::assistText(text, "(int) Lowest Common Multiple of A and B");
    } else {
        gcdLcm::assistOperands(kind, index, text);
    }
}

}  // namespace
}  // namespace kovra::lcm

KOVRA_EXT_MAIN {
    using namespace kovra::lcm;
    using kovra::addMethod;
    common_symbols_init();
    t_class* c = class_new("kovra.lcm", kovra::asMethod(lcm_new), kovra::asMethod(lcm_free),
                           static_cast<long>(sizeof(GcdLcmObject)), nullptr, A_DEFLONG, 0);
    addMethod(c, lcm_bang, "bang");
    addMethod(c, lcm_int, "int", A_LONG);
    addMethod(c, lcm_set, "set", A_LONG);
    addMethod(c, lcm_in1, "in1", A_LONG);
    addMethod(c, lcm_assist, "assist", A_CANT);
    addMethod(c, stdinletinfo, "inletinfo", A_CANT);
    class_register(CLASS_BOX, c);
    lcmClass = c;
    kovra::postCredits("kovra.lcm", "Lowest Common Multiple of two integers", 2010, nullptr);
}
