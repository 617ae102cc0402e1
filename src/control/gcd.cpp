// kovra.gcd: the greatest common divisor of A (left inlet) and B (right inlet).
// A result that does not fit the host integer is reported, never wrapped.
#include "host.h"

#include "credits.h"
#include "gcd_lcm_object.h"
#include "message_glue.h"
#include "object_record.h"

namespace kovra::gcd {
namespace {

using gcdLcm::GcdLcmObject;

// Assigned at the end of the entry point and read by gcd_new, which needs the finished class to
// make an object.
t_class* gcdClass = nullptr;

// The argument becomes B while A starts at 0, and the constructor computes the first result at
// once: with 12 given, a bang before other input sends gcd(0, 12) = 12.
void* gcd_new(t_atom_long b) {
    return newObject<GcdLcmObject>(gcdClass, b, &gcdLcm::gcdOf);
}

void gcd_free(GcdLcmObject* x) { freeObject(x); }

void gcd_bang(GcdLcmObject* x) { gcdLcm::sendResult<&gcdLcm::gcdOf>(x); }

// Stores A and sends at once. setOperand marks the cached result dirty and releases the mutex
// before gcd_bang locks it again, as that mutex is not recursive.
void gcd_int(GcdLcmObject* x, t_atom_long n) {
    gcdLcm::setOperand(x, &GcdLcmObject::a, n);
    gcd_bang(x);
}

void gcd_set(GcdLcmObject* x, t_atom_long n) { gcdLcm::setOperand(x, &GcdLcmObject::a, n); }

// Stores B without sending; it takes effect at the next bang or int.
void gcd_in1(GcdLcmObject* x, t_atom_long n) { gcdLcm::setOperand(x, &GcdLcmObject::b, n); }

void gcd_assist(GcdLcmObject*, void*, long kind, long index, char* text) {
    if (kind == ASSIST_OUTLET && index == 0) {
        control::assistText(text, "(int) Greatest Common Divisor of A and B");
    } else {
        gcdLcm::assistOperands(kind, index, text);
    }
}

}  // namespace
}  // namespace kovra::gcd

// A_DEFLONG makes the argument optional, with B then 0.
KOVRA_EXT_MAIN {
    using namespace kovra::gcd;
    using kovra::addMethod;
    common_symbols_init();
    t_class* c = class_new("kovra.gcd", kovra::asMethod(gcd_new), kovra::asMethod(gcd_free),
                           static_cast<long>(sizeof(GcdLcmObject)), nullptr, A_DEFLONG, 0);
    addMethod(c, gcd_bang, "bang");
    addMethod(c, gcd_int, "int", A_LONG);
    addMethod(c, gcd_set, "set", A_LONG);
    addMethod(c, gcd_in1, "in1", A_LONG);
    addMethod(c, gcd_assist, "assist", A_CANT);
    addMethod(c, stdinletinfo, "inletinfo", A_CANT);
    class_register(CLASS_BOX, c);
    gcdClass = c;
    kovra::postCredits("kovra.gcd", "Greatest Common Divisor of two integers", 2010, nullptr);
}
