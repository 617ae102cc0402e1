// kovra.empty: tells messages whose selector is the empty symbol from all
// others, and sends such a message on bang.
#include "host.h"

#include "credits.h"
#include "liveness.h"
#include "message_glue.h"
#include "object_record.h"

namespace kovra::empty {

struct EmptyObject {
    t_object header;
    void* emptyOutlet = nullptr;
    void* isEmptyOutlet = nullptr;
    void* bangOutlet = nullptr;
    Liveness liveness;

    EmptyObject();
};

namespace {

// Symbols are interned by the host, so equal text means an equal pointer and empty_anything can
// compare selectors without looking at their characters.
t_symbol* const emptySymbol = gensym("");
t_class* emptyClass = nullptr;

void empty_bang(EmptyObject* x) { outlet_anything(x->emptyOutlet, emptySymbol, 0, nullptr); }

// Also bound to int and float messages, whose selectors differ from the empty one and so give 0.
// The arguments are ignored.
void empty_anything(EmptyObject* x, t_symbol* s, long, t_atom*) {
    if (s == emptySymbol) {
        // The bang leaves before the 1, right to left. Each lambda reads its outlet only after the
        // liveness check, so a receiver of the bang that frees the object stops the int without
        // the record being read again.
        Outputs(x->liveness).send([x] { outlet_bang(x->bangOutlet); },
                                  [x] { outlet_int(x->isEmptyOutlet, 1); });
    } else {
        outlet_int(x->isEmptyOutlet, 0);
    }
}

void empty_assist(EmptyObject*, void*, long kind, long index, char* text) {
    static constexpr const char* outlets[] = {
        "(symbol) Empty Message",
        "(int) Is Received Message Empty?",
        "(bang) When Empty Message Received",
    };
    if (kind == ASSIST_INLET) {
        control::assistText(text, "(anything/bang) Detect/Send Empty Messages");
    } else if (kind == ASSIST_OUTLET && index >= 0 && index < 3) {
        control::assistText(text, outlets[index]);
    }
}

void* empty_new() { return newObject<EmptyObject>(emptyClass); }

void empty_free(EmptyObject* x) { freeObject(x); }

}  // namespace

// The host puts each new outlet to the left of the earlier ones, so creation starts with the
// rightmost: emptyOutlet, made last, is index 0 in empty_assist.
EmptyObject::EmptyObject() {
    bangOutlet = bangout(this);
    isEmptyOutlet = intout(this);
    emptyOutlet = outlet_new(this, emptySymbol->s_name);
}

}  // namespace kovra::empty

KOVRA_EXT_MAIN {
    using namespace kovra::empty;
    using kovra::addMethod;
    common_symbols_init();
    t_class* c = class_new("kovra.empty", kovra::asMethod(empty_new), kovra::asMethod(empty_free),
                           static_cast<long>(sizeof(EmptyObject)), nullptr, 0);
    addMethod(c, empty_bang, "bang");
    addMethod(c, empty_anything, "int", A_GIMME);
    addMethod(c, empty_anything, "float", A_GIMME);
    addMethod(c, empty_anything, "anything", A_GIMME);
    addMethod(c, empty_assist, "assist", A_CANT);
    addMethod(c, stdinletinfo, "inletinfo", A_CANT);
    class_register(CLASS_BOX, c);
    emptyClass = c;
    kovra::postCredits("kovra.empty", "Detect/output empty symbols", 2011, nullptr);
}
