// kovra.limits: the largest and the smallest finite value of the host's int or
// float atoms, once soon after creation and on every message.
#include "host.h"

#include "credits.h"
#include "liveness.h"
#include "message_glue.h"
#include "object_record.h"

#include <limits>

namespace kovra::limits {

// The header has to stay the first member, because the host handles the object through a pointer
// to its t_object.
struct LimitsObject {
    t_object header;
    // Bound to the "type" attribute by its offset, so the field must remain a t_atom_long to match
    // CLASS_ATTR_LONG.
    t_atom_long type = 1;  // 1 int, 0 float
    void* minimumOutlet = nullptr;
    void* maximumOutlet = nullptr;
    // Stays true through construction so that attributes in the box text apply, then remains true
    // only for an object created without arguments, whose outlets can carry either type.
    bool mayChange = true;  // the type can still be set
    Liveness liveness;

    LimitsObject(long argc, t_atom* argv);
};

namespace {

t_symbol* const symInt = gensym("int");
t_symbol* const symFloat = gensym("float");
t_class* limitsClass = nullptr;

// A float atom counts whatever its value, so 1.0 selects float, while an int atom or another
// symbol selects int.
bool selectsFloat(const t_atom* a) {
    return atom_gettype(a) == A_FLOAT || (atom_gettype(a) == A_SYM && atom_getsym(a) == symFloat);
}

// The maximum is listed first because its outlet is the right one, and host objects output from
// right to left. Both values follow the type current at the time of the message; the message's own
// content plays no part.
void outputLimits(LimitsObject* x) {
    const Outputs outputs(x->liveness);
    if (x->type == 0) {
        // For double, min() is the smallest positive normalized value, not the most negative one;
        // for the integer type below, it is the most negative value.
        outputs.send([x] { outlet_float(x->maximumOutlet, std::numeric_limits<double>::max()); },
                     [x] { outlet_float(x->minimumOutlet, std::numeric_limits<double>::min()); });
    } else {
        outputs.send([x] { outlet_int(x->maximumOutlet, std::numeric_limits<t_atom_long>::max()); },
                     [x] { outlet_int(x->minimumOutlet, std::numeric_limits<t_atom_long>::min()); });
    }
}

void limits_bang(LimitsObject* x) { outputLimits(x); }
void limits_int(LimitsObject* x, t_atom_long) { outputLimits(x); }
void limits_float(LimitsObject* x, double) { outputLimits(x); }
void limits_anything(LimitsObject* x, t_symbol*, long, t_atom*) { outputLimits(x); }

// The first output, queued at creation; the host drops it when the object goes first.
void limits_deferredOutput(LimitsObject* x, t_symbol*, short, t_atom*) { outputLimits(x); }

// A change that comes too late, or without a value, is ignored and still returns success, so the
// sender sees no error.
t_max_err limits_setType(LimitsObject* x, void*, long argc, t_atom* argv) {
    if (x->mayChange && argc > 0 && argv) {
        x->type = selectsFloat(argv) ? 0 : 1;
    }
    return MAX_ERR_NONE;
}

// Reports the type as a word and not as the stored 0 or 1. Passing that word back to
// limits_setType selects the same type again.
t_max_err limits_getType(LimitsObject* x, void*, long* argc, t_atom** argv) {
    char allocated = 0;
    // Uses the caller's atom if there is one and otherwise allocates one, which then belongs to
    // the caller.
    if (atom_alloc(argc, argv, &allocated) != MAX_ERR_NONE) {
        return MAX_ERR_GENERIC;
    }
    atom_setsym(*argv, x->type == 0 ? symFloat : symInt);
    return MAX_ERR_NONE;
}

void limits_assist(LimitsObject* x, void*, long kind, long index, char* text) {
    const char* type = x->type == 0 ? "float" : "int";
    if (kind == ASSIST_INLET) {
        control::assistText(text, "(anything) Output Minimum and Maximum Values of type %s", type);
    } else if (kind == ASSIST_OUTLET && index == 1) {
        control::assistText(text, "(%s) Maximum Finite Value", type);
    } else if (kind == ASSIST_OUTLET && index == 0) {
        control::assistText(text, x->type == 0 ? "(float) Minimum Positive Normalized Value"
                                               : "(int) Minimum Finite Value");
    }
}

void* limits_new(t_symbol*, long argc, t_atom* argv) {
    return newObject<LimitsObject>(limitsClass, argc, argv);
}

void limits_free(LimitsObject* x) { freeObject(x); }

}  // namespace

LimitsObject::LimitsObject(long argc, t_atom* argv) {
    // The first argument gives the starting type, and attributes processed next may override it.
    // With "@type float", the symbol "@type" first gives 1, then the setter turns it into 0.
    // Freezing the type before that step would lose the attribute.
    type = argc > 0 && selectsFloat(argv) ? 0 : 1;
    attr_args_process(this, static_cast<short>(argc), argv);
    mayChange = argc == 0;
    // Untyped outlets let the type change later. Once arguments have fixed the type, the outlets
    // are created for just that type.
    if (argc == 0) {
        // The host adds outlets from right to left, so the maximum, created first, gets index 1,
        // as limits_assist expects.
        maximumOutlet = outlet_new(this, nullptr);
        minimumOutlet = outlet_new(this, nullptr);
    } else if (type == 0) {
        maximumOutlet = floatout(this);
        minimumOutlet = floatout(this);
    } else {
        maximumOutlet = intout(this);
        minimumOutlet = intout(this);
    }
    // Sending from the constructor would be too early, as nothing can be connected to the outlets
    // yet; the low-priority queue runs this after the patch has been set up.
    defer_low(this, asMethod(limits_deferredOutput), nullptr, 0, nullptr);
}

}  // namespace kovra::limits

KOVRA_EXT_MAIN {
    using namespace kovra::limits;
    using kovra::addMethod;
    common_symbols_init();
    t_class* c = class_new("kovra.limits", kovra::asMethod(limits_new), kovra::asMethod(limits_free),
                           static_cast<long>(sizeof(LimitsObject)), nullptr, A_GIMME, 0);
    addMethod(c, limits_bang, "bang");
    addMethod(c, limits_int, "int", A_LONG);
    addMethod(c, limits_float, "float", A_FLOAT);
    addMethod(c, limits_anything, "anything", A_GIMME);
    addMethod(c, limits_assist, "assist", A_CANT);
    addMethod(c, stdinletinfo, "inletinfo", A_CANT);
    CLASS_ATTR_LONG(c, "type", 0, LimitsObject, type);
    CLASS_ATTR_ACCESSORS(c, "type", limits_getType, limits_setType);
    CLASS_ATTR_STYLE(c, "type", 0, "enumindex");
    CLASS_ATTR_STYLE(c, "type", 0, "enum");
    CLASS_ATTR_ENUMVALS(c, "type", 0, "int float");
    CLASS_ATTR_LABEL(c, "type", 0, "Select Type");
    class_register(CLASS_BOX, c);
    limitsClass = c;
    kovra::postCredits("kovra.limits", "Get minimum and maximum finite values of Max data types",
                       2011, nullptr);
}
