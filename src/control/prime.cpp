// kovra.prime: whether the magnitude of an integer is prime, the closest primes
// below and above it and its prime factors, computed lazily on output.
#include "host.h"

#include "credits.h"
#include "magnitude.h"
#include "host_mutex.h"
#include "liveness.h"
#include "message_glue.h"
#include "object_record.h"
#include "prime_table.h"

#include <mutex>
#include <optional>
#include <vector>

namespace kovra::prime {

struct PrimeObject {
    t_object header;
    void* isPrimeOutlet = nullptr;
    void* smallerOutlet = nullptr;
    void* biggerOutlet = nullptr;
    void* factorsOutlet = nullptr;
    HostMutex mutex;
    // True while results may not belong to input. A refused input leaves it set, so each later
    // bang reports the error again instead of sending the results of an older number.
    bool dirty = true;
    uint64_t input = 0;  // the magnitude: the most negative int's fits, and is refused
    PrimeResults results;
    Liveness liveness;

    explicit PrimeObject(t_atom_long first);
};

namespace {

// Built by main before the class exists; only read afterwards.
std::vector<t_atom_long> PrimeTable;
// Assigned at the end of main, after registration; prime_new needs it for each instance.
t_class* primeClass = nullptr;

// False, changing nothing, when the input is out of range. Caller holds the mutex.
bool updatePrimeResults(PrimeObject* x) {
    if (!x->dirty) {
        return true;
    }
    // Tested before dirty is cleared, so that refusing the input cannot make the old results look
    // current.
    if (x->input > PrimeInputLimit) {
        return false;
    }
    x->dirty = false;
    x->results = primeResults(PrimeTable, x->input);
    return true;
}

// Called after the mutex is released, both from the constructor and from prime_bang.
void postRangeError(PrimeObject* x) {
    object_error(&x->header, "Can't process inputs bigger than %llu",
                 static_cast<unsigned long long>(PrimeInputLimit));
}

// The sign is dropped here, so -7 is tested as 7. The range is not checked until the results are
// needed, which lets "set" accept a number that is too large without a message.
void store(PrimeObject* x, t_atom_long n) {
    std::lock_guard lock(x->mutex);
    x->input = control::magnitude(n);
    x->dirty = true;
}

void prime_bang(PrimeObject* x) {
    kovra::guarded(x, [&] {
        // Stays empty when the input was refused, which keeps that case apart from valid results.
        std::optional<PrimeResults> results;
        {
            // The lock covers only the computation and the copy. An outlet runs its receivers at
            // once, and one of them may send a new number back into store, which takes this same
            // mutex.
            std::lock_guard lock(x->mutex);
            if (updatePrimeResults(x)) {
                results = x->results;
            }
        }
        if (!results) {
            postRangeError(x);
            return;
        }
        // Works on the local copy, so another thread can store or compute a new input while these
        // values are being sent.
        std::vector<t_atom> factors(results->factors.size());
        for (size_t i = 0; i < factors.size(); ++i) {
            atom_setlong(&factors[i], results->factors[i]);
        }
        const PrimeResults& r = *results;
        // Sent from the rightmost outlet to the leftmost, so the prime flag arrives last. The
        // factor count fits a short easily: the longest case within the limit is 2^31, with 31
        // factors. The flag needs no second test, because both neighbours equal the input just
        // when it is prime: 7 gives 7 and 7, 9 gives 7 and 11.
        Outputs(x->liveness).send(
            [&] {
                outlet_list(x->factorsOutlet, nullptr, static_cast<short>(factors.size()),
                            factors.data());
            },
            [&] { outlet_int(x->biggerOutlet, static_cast<t_atom_long>(r.bigger)); },
            [&] { outlet_int(x->smallerOutlet, static_cast<t_atom_long>(r.smaller)); },
            [&] { outlet_int(x->isPrimeOutlet, r.smaller == r.bigger ? 1 : 0); });
    });
}

void prime_int(PrimeObject* x, t_atom_long n) {
    store(x, n);
    prime_bang(x);
}

void prime_set(PrimeObject* x, t_atom_long n) { store(x, n); }

// Needs no lock, since the table does not change once main has built it.
void prime_dump(PrimeObject* x) {
    object_post(&x->header, "Table of Primes:");
    for (t_atom_long p : PrimeTable) {
        object_post(&x->header, "%lld", static_cast<long long>(p));
    }
}

void prime_assist(PrimeObject*, void*, long kind, long index, char* text) {
    static constexpr const char* outlets[] = {
        "(int) 1 if Prime, 0 if not",
        "(int) Closest Smaller Prime Number",
        "(int) Closest Bigger Prime Number",
        "(list) Prime Factors of the Input",
    };
    if (kind == ASSIST_INLET) {
        control::assistText(text, "(int) Number to be Tested");
    } else if (kind == ASSIST_OUTLET && index >= 0 && index < 4) {
        control::assistText(text, outlets[index]);
    }
}

void* prime_new(t_atom_long first) { return newObject<PrimeObject>(primeClass, first); }

void prime_free(PrimeObject* x) { freeObject(x); }

}  // namespace

// Outlets are created from right to left, which puts the factors at index 3 and the prime flag at
// index 0, the order of the texts in prime_assist.
PrimeObject::PrimeObject(t_atom_long first) {
    factorsOutlet = listout(this);
    biggerOutlet = intout(this);
    smallerOutlet = intout(this);
    isPrimeOutlet = intout(this);
    bool computed = false;
    {
        std::lock_guard lock(mutex);
        input = control::magnitude(first);
        dirty = true;
        // Computing now makes the first bang cheap. An input over the limit is reported, but the
        // object is still created and can take another number.
        computed = updatePrimeResults(this);
    }
    if (!computed) {
        postRangeError(this);
    }
}

}  // namespace kovra::prime

// The table has to be filled before the class is registered, because the constructor already
// computes results from it.
KOVRA_EXT_MAIN {
    using namespace kovra::prime;
    using kovra::addMethod;
    common_symbols_init();
    PrimeTable = buildPrimeTable();
    t_class* c = class_new("kovra.prime", kovra::asMethod(prime_new), kovra::asMethod(prime_free),
                           static_cast<long>(sizeof(PrimeObject)), nullptr, A_DEFLONG, 0);
    addMethod(c, prime_bang, "bang");
    addMethod(c, prime_int, "int", A_LONG);
    addMethod(c, prime_set, "set", A_LONG);
    addMethod(c, prime_dump, "dump");
    addMethod(c, prime_assist, "assist", A_CANT);
    addMethod(c, stdinletinfo, "inletinfo", A_CANT);
    class_register(CLASS_BOX, c);
    primeClass = c;
    kovra::postCredits("kovra.prime", "Tests whether an integer is prime", 2010, nullptr);
}
