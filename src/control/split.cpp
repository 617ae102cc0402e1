// kovra.split: routes a number to the outlet of the first limit it does not
// exceed, or to the last outlet when it exceeds them all; one inlet per limit.
#include "host.h"

#include "credits.h"
#include "message_glue.h"
#include "object_record.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace kovra::split {

struct SplitObject {
    t_object header;
    // `strict` and the limits are set and read on the main and scheduler
    // threads at once: each is read whole. `strict` has accessors of its own,
    // as the host's read and write the field plainly.
    std::atomic<t_atom_long> strict{0};
    std::vector<void*> outlets;  // k + 1, left to right
    std::vector<void*> proxies;
    std::unique_ptr<std::atomic<double>[]> limits;
    size_t count = 0;     // k
    long inletNumber = 0;  // written by the proxies; read through proxy_getinlet
    // False once one argument is a float: `10 20.` makes every outlet a float outlet.
    bool intMode = true;

    SplitObject(long argc, t_atom* argv);
    ~SplitObject();
};

namespace {

t_class* splitClass = nullptr;

bool isNumberAtom(const t_atom& a) { return a.a_type == A_LONG || a.a_type == A_FLOAT; }

// Truncation toward zero that cannot overflow: NaN is 0, values beyond the
// host integer saturate at its limits.
t_atom_long saturatingInt(double v) {
    // 2^63 is exact as a double, while the largest integer, 2^63 - 1, is not. Hence >= here, and a
    // strict < below, since -2^63 itself still fits.
    constexpr double top = 9223372036854775808.0;  // 2^63
    if (std::isnan(v)) {
        return 0;
    }
    if (v >= top) {
        return std::numeric_limits<t_atom_long>::max();
    }
    if (v < -top) {
        return std::numeric_limits<t_atom_long>::min();
    }
    return static_cast<t_atom_long>(v);
}

bool isStrict(const SplitObject* x) { return x->strict.load(std::memory_order_relaxed) != 0; }

// Returns an outlet index from 0 to count. With limits 10 and 20, a 10 gives 0, or 1 when strict,
// and 25 gives 2. The limits are tried left to right and need not ascend: with 20 and 10, 15 gives
// 0. NaN fails each comparison and gives count.
size_t route(const SplitObject* x, double v) {
    const bool strict = isStrict(x);
    for (size_t j = 0; j < x->count; ++j) {
        const double limit = x->limits[j].load(std::memory_order_relaxed);
        if (limit > v || (limit == v && !strict)) {
            return j;
        }
    }
    return x->count;
}

// The inlet of a limit (1 .. k), or 0 for the value inlet.
long limitInlet(const SplitObject* x) {
    const long inlet = proxy_getinlet(const_cast<t_object*>(&x->header));
    return inlet >= 1 && static_cast<size_t>(inlet) <= x->count ? inlet : 0;
}

void setLimit(SplitObject* x, long inlet, double v) {
    // Inlets count from 1 and limits from 0; limitInlet has already kept inlet within 1 .. count.
    x->limits[static_cast<size_t>(inlet - 1)].store(v, std::memory_order_relaxed);
}

void split_int(SplitObject* x, t_atom_long n) {
    const auto v = static_cast<double>(n);
    if (const long inlet = limitInlet(x)) {
        setLimit(x, inlet, v);
        return;
    }
    // The integer itself leaves, not v: beyond 2^53 the double may be rounded, which affects the
    // routing but not the number sent.
    outlet_int(x->outlets[route(x, v)], n);
}

void split_float(SplitObject* x, double v) {
    if (const long inlet = limitInlet(x)) {
        setLimit(x, inlet, v);
        return;
    }
    void* outlet = x->outlets[route(x, v)];
    if (x->intMode) {
        // Truncated after routing: with a single limit of 2, 2.7 goes to the right outlet and
        // leaves as 2.
        outlet_int(outlet, saturatingInt(v));
    } else {
        outlet_float(outlet, v);
    }
}

t_max_err split_setStrict(SplitObject* x, void*, long argc, t_atom* argv) {
    if (argc > 0 && argv) {
        x->strict.store(atom_getlong(argv), std::memory_order_relaxed);
    }
    return MAX_ERR_NONE;
}

t_max_err split_getStrict(SplitObject* x, void*, long* argc, t_atom** argv) {
    char allocated = 0;
    // Uses the caller's atom or allocates one, which then belongs to the caller.
    if (atom_alloc(argc, argv, &allocated) != MAX_ERR_NONE) {
        return MAX_ERR_GENERIC;
    }
    atom_setlong(*argv, x->strict.load(std::memory_order_relaxed));
    return MAX_ERR_NONE;
}

// The limit's single-precision value: whole numbers without a point (never
// through an integer), others with six decimals; at most 10 characters.
std::string limitText(double limit) {
    const auto value = static_cast<float>(limit);
    // Ten characters and the terminator; snprintf cuts the rest, so 12345.678 becomes 12345.6777.
    char text[11];
    if (std::trunc(value) == value) {
        std::snprintf(text, sizeof text, "%.0f", static_cast<double>(value));
    } else {
        std::snprintf(text, sizeof text, "%f", static_cast<double>(value));
    }
    return text;
}

void split_assist(SplitObject* x, void*, long kind, long index, char* text) {
    const char* type = x->intMode ? "int" : "float";
    if (index < 0 || static_cast<size_t>(index) > x->count) {
        return;
    }
    const auto at = static_cast<size_t>(index);
    if (kind == ASSIST_INLET) {
        if (at == 0) {
            control::assistText(text, "(%s) Value to be Sent to the Outlets", type);
        } else {
            control::assistText(text, "(%s) Set Limit %ld (currently %s)", type, index,
                                limitText(x->limits[at - 1].load()).c_str());
        }
    } else if (kind == ASSIST_OUTLET) {
        const bool strict = isStrict(x);
        // An empty string marks a missing bound: the first outlet has no lower limit and the last
        // no upper one. With limits 10 and 20 the middle outlet shows `10 < Input <= 20`, and `10
        // <= Input < 20` when strict, matching route for ascending limits.
        const std::string lower = at == 0 ? "" : limitText(x->limits[at - 1].load());
        const std::string upper = at == x->count ? "" : limitText(x->limits[at].load());
        const char* lowerRelation = lower.empty() ? "" : (strict ? " <= " : " < ");
        const char* upperRelation = upper.empty() ? "" : (strict ? " < " : " <= ");
        control::assistText(text, "(%s) %s%sInput%s%s", type, lower.c_str(), lowerRelation,
                            upperRelation, upper.c_str());
    }
}

void* split_new(t_symbol*, long argc, t_atom* argv) {
    return newObject<SplitObject>(splitClass, argc, argv);
}

void split_free(SplitObject* x) { freeObject(x); }

}  // namespace

SplitObject::SplitObject(long argc, t_atom* argv) {
    for (long i = 0; i < argc; ++i) {
        if (argv[i].a_type == A_FLOAT) {
            intMode = false;
        }
    }
    size_t leading = 0;
    // Stops at the first atom that is no number, so the value after an attribute name does not
    // become a limit: `10 20 @strict 1` gives two limits and three outlets.
    while (leading < static_cast<size_t>(argc) && isNumberAtom(argv[leading])) {
        ++leading;
    }
    // Without a leading number there is one limit, 0, and two outlets.
    count = std::max<size_t>(leading, 1);
    outlets.assign(count + 1, nullptr);
    limits = std::make_unique<std::atomic<double>[]>(count);
    for (size_t j = 0; j < count; ++j) {
        limits[j].store(j < leading ? atom_getfloat(&argv[j]) : 0.0);
    }
    // The host places outlets from right to left in order of creation, so the last is made first.
    // The test comes before the decrement takes effect in the body, which ends the unsigned count
    // after 0.
    for (size_t j = count + 1; j-- > 0;) {
        outlets[j] = intMode ? intout(this) : floatout(this);
    }
    proxies.reserve(count);
    // Proxies too are made from the right. Each writes its number i to inletNumber; inlet 0
    // belongs to the object itself and needs none.
    for (size_t i = count; i >= 1; --i) {
        proxies.push_back(proxy_new(this, static_cast<long>(i), &inletNumber));
    }
    attr_args_process(this, static_cast<short>(argc), argv);
}

SplitObject::~SplitObject() {
    for (void* proxy : proxies) {
        object_free(proxy);
    }
}

}  // namespace kovra::split

// One int and one float method serve all the inlets, told apart by limitInlet. splitClass must be
// set here before split_new runs.
KOVRA_EXT_MAIN {
    using namespace kovra::split;
    using kovra::addMethod;
    common_symbols_init();
    t_class* c = class_new("kovra.split", kovra::asMethod(split_new), kovra::asMethod(split_free),
                           static_cast<long>(sizeof(SplitObject)), nullptr, A_GIMME, 0);
    addMethod(c, split_int, "int", A_LONG);
    addMethod(c, split_float, "float", A_FLOAT);
    addMethod(c, split_assist, "assist", A_CANT);
    addMethod(c, stdinletinfo, "inletinfo", A_CANT);
    CLASS_ATTR_LONG(c, "strict", 0, SplitObject, strict);
    CLASS_ATTR_ACCESSORS(c, "strict", split_getStrict, split_setStrict);
    CLASS_ATTR_STYLE_LABEL(c, "strict", 0, "onoff", "Output on Left if Value is Strictly Less");
    class_register(CLASS_BOX, c);
    splitClass = c;
    kovra::postCredits("kovra.split", "Split incoming number sequence", 2011, nullptr);
}
