// kovra.sortLists: sorts one of several lists (the driving list) and permutes
// every list in the same way; the left inlet is hot, the others only store.
#include "host.h"

#include "credits.h"
#include "host_mutex.h"
#include "long_output.h"
#include "message_glue.h"
#include "object_record.h"
#include "sort_order.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

namespace kovra::sortLists {

using Atoms = std::vector<t_atom>;

struct SortListsObject {
    // Each list is an inlet and an outlet; the count comes from box text,
    // which could otherwise ask for all the memory there is (1e308 reads as
    // 2^63 - 1).
    static constexpr t_atom_long kMaxLists = 4096;

    t_object header;
    HostMutex mutex;
    // Owned by the object: one for each inlet except the leftmost, freed in the destructor.
    std::vector<void*> proxies;
    std::vector<void*> outlets;  // left to right; none when created with n < 1
    long inletNumber = 0;        // written by the proxies; read through proxy_getinlet
    // Counts from 0, while the "active" message and the box argument count from 1; setDriver
    // converts.
    size_t driverIndex = 0;
    // Set when a list or the driver changes, so repeated bangs resend sorted without sorting
    // again.
    bool dirty = false;
    // The constructor creates an entry for each inlet, so a list not yet received counts as an
    // empty one.
    std::map<long, Atoms> incoming;
    std::map<long, Atoms> sorted;
    Liveness liveness;

    SortListsObject(t_atom_long n, t_atom_long active);
    ~SortListsObject();
};

namespace {

t_class* sortListsClass = nullptr;
t_symbol* const symList = gensym("list");
t_symbol* const symInt = gensym("int");
t_symbol* const symFloat = gensym("float");

// A list longer than an outlet takes leaves as consecutive lists, stopping
// once the object's free has begun; a message led by a symbol cannot be cut
// and is refused.
void sendAtoms(SortListsObject* x, void* outlet, Atoms& atoms, const Liveness::Watch& watch) {
    // The atoms must not be empty. A symbol that the sort has put in front becomes the message
    // name, and only the atoms after it count as arguments.
    if (atoms.front().a_type == A_SYM) {
        if (atoms.size() - 1 > static_cast<size_t>(maxListAtoms)) {
            object_error(&x->header, "message too long (%zu atoms)", atoms.size() - 1);
            return;
        }
        outlet_anything(outlet, atoms.front().a_w.w_sym, static_cast<short>(atoms.size() - 1),
                        atoms.data() + 1);
        return;
    }
    outletLongList(outlet, atoms.size(), atoms.data(), [&watch] { return watch.alive(); });
}

// Caller holds the mutex.
void sortIncoming(SortListsObject* x) {
    // All lists are cut to the shortest: with lengths 5 and 3, only the first three atoms of each
    // take part. One empty list makes m 0 and empties the whole result.
    size_t m = x->incoming.empty() ? 0 : SIZE_MAX;
    for (const auto& [index, atoms] : x->incoming) {
        m = std::min(m, atoms.size());
    }
    // The driver is one of the lists measured above, so each position below m is valid in it.
    const Atoms& driver = x->incoming[static_cast<long>(x->driverIndex)];
    std::vector<size_t> order(m);
    std::iota(order.begin(), order.end(), size_t{0});
    // Sorts positions, not atoms, so one order serves all lists. If compareAtoms ranks 10, 20, 30
    // in that sequence, a driver of 30 10 20 gives 1 2 0, and a second list a b c becomes b c a.
    // Equal atoms may change places, but entries from the same position stay together across the
    // lists.
    std::sort(order.begin(), order.end(),
              [&driver](size_t p, size_t q) { return compareAtoms(driver[p], driver[q]); });
    for (const auto& [index, atoms] : x->incoming) {
        Atoms& out = x->sorted[index];
        out.clear();
        out.reserve(m);
        for (size_t p : order) {
            out.push_back(atoms[p]);
        }
    }
    x->dirty = false;
}

// Has no inlet test, so a bang at any inlet outputs.
void sortLists_bang(SortListsObject* x) {
    if (x->outlets.empty()) {
        return;
    }
    kovra::guarded(x, [&] {
        std::map<long, Atoms> lists;
        {
            // The lists are copied so that sending happens without the lock; a receiver may send a
            // list straight back into storeList, which takes the same mutex.
            std::lock_guard lock(x->mutex);
            if (x->dirty) {
                sortIncoming(x);
            }
            lists = x->sorted;
        }
        // All sorted lists have the same length, so an empty first one means there is nothing to
        // send anywhere.
        if (lists[0].empty()) {
            return;
        }
        // A receiver may free the object: the record is not read once that began.
        const Liveness::Watch watch = x->liveness.watch();
        // Runs from right to left, so the left outlet comes last. The index is signed because the
        // loop ends by going below 0.
        for (long i = static_cast<long>(x->outlets.size()) - 1; i >= 0 && watch.alive(); --i) {
            if (!lists[i].empty()) {
                sendAtoms(x, x->outlets[static_cast<size_t>(i)], lists[i], watch);
            }
        }
    });
}

// The caller holds the mutex and has made sure there is at least one list, since clamp needs 1 <=
// n. With three lists, 0 selects index 0 and 7 selects index 2. Choosing the current driver again
// does not force a new sort.
void setDriver(SortListsObject* x, t_atom_long k) {
    const auto n = static_cast<t_atom_long>(x->outlets.size());
    const auto index = static_cast<size_t>(std::clamp<t_atom_long>(k, 1, n) - 1);
    if (index != x->driverIndex) {
        x->driverIndex = index;
        x->dirty = true;
    }
}

// Outputs nothing; the new driver takes effect at the next bang or left-inlet message.
void sortLists_active(SortListsObject* x, t_atom_long k) {
    if (x->outlets.empty()) {
        return;
    }
    std::lock_guard lock(x->mutex);
    setDriver(x, k);
}

// Empty input is dropped here, so it leaves the list stored earlier at that inlet in place.
void storeList(SortListsObject* x, Atoms atoms) {
    if (x->outlets.empty() || atoms.empty()) {
        return;
    }
    const long inlet = proxy_getinlet(&x->header);
    if (inlet < 0 || static_cast<size_t>(inlet) >= x->outlets.size()) {
        return;
    }
    {
        // This scope must close before sortLists_bang is called, because that locks the same
        // mutex.
        std::lock_guard lock(x->mutex);
        x->incoming[inlet] = std::move(atoms);
        x->dirty = true;
    }
    if (inlet == 0) {
        sortLists_bang(x);
    }
}

void sortLists_int(SortListsObject* x, t_atom_long n) {
    kovra::guarded(x, [&] {
        t_atom a;
        atom_setlong(&a, n);
        storeList(x, Atoms{a});
    });
}

void sortLists_float(SortListsObject* x, double f) {
    kovra::guarded(x, [&] {
        t_atom a;
        atom_setfloat(&a, f);
        storeList(x, Atoms{a});
    });
}

// A negative count is treated as 0, which keeps the iterator range valid.
void sortLists_list(SortListsObject* x, t_symbol*, long argc, t_atom* argv) {
    kovra::guarded(x, [&] { storeList(x, Atoms(argv, argv + std::max(argc, 0L))); });
}

void sortLists_anything(SortListsObject* x, t_symbol* s, long argc, t_atom* argv) {
    // A lone symbol without arguments is ignored and stores nothing.
    if (argc <= 0) {
        return;
    }
    kovra::guarded(x, [&] {
        Atoms atoms;
        atoms.reserve(static_cast<size_t>(argc) + 1);
        // "int 5" is stored as just 5, but "int 5 6" keeps the word as its first atom, like any
        // other message name except "list". That name is then sorted along with the rest.
        const bool oneNumber = (s == symInt || s == symFloat) && argc == 1;
        if (s != symList && !oneNumber) {
            t_atom selector;
            atom_setsym(&selector, s);
            atoms.push_back(selector);
        }
        atoms.insert(atoms.end(), argv, argv + argc);
        storeList(x, std::move(atoms));
    });
}

// Lists are numbered from 1 here, matching the numbers that "active" takes.
void sortLists_assist(SortListsObject*, void*, long kind, long index, char* text) {
    if (kind == ASSIST_INLET) {
        control::assistText(text, "(list) Incoming list #%ld to sort", index + 1);
    } else if (kind == ASSIST_OUTLET) {
        control::assistText(text, "(list) Sorted list #%ld", index + 1);
    }
}

void* sortLists_new(t_atom_long n, t_atom_long active) {
    return newObject<SortListsObject>(sortListsClass, n, active);
}

// Ending liveness makes watch.alive() false for a bang that is still sending, which stops its
// loop.
void sortLists_free(SortListsObject* x) {
    freeObject(x, [x] { x->liveness.end(); });
}

}  // namespace

SortListsObject::SortListsObject(t_atom_long n, t_atom_long active) {
    if (n > kMaxLists) {
        throw std::length_error("a count of " + std::to_string(n) +
                                " lists is more than the largest, " + std::to_string(kMaxLists));
    }
    // The object is still created, but with no outlets; the bang, active and store routines test
    // for that and return.
    if (n < 1) {
        object_error(&header, "Object is useless without outlets! Increase first parameter!");
        return;
    }
    const auto lists = static_cast<size_t>(n);
    outlets.assign(lists, nullptr);
    proxies.reserve(lists - 1);
    // Created from right to left, as the host requires. Inlet 0 belongs to the object itself, so n
    // lists need n - 1 proxies, and the loop stops at 1.
    for (size_t i = lists - 1; i >= 1; --i) {
        // Naming the key is enough to create an empty list; sortIncoming depends on these entries.
        incoming[static_cast<long>(i)];
        sorted[static_cast<long>(i)];
        outlets[i] = outlet_new(this, nullptr);
        proxies.push_back(proxy_new(this, static_cast<long>(i), &inletNumber));
    }
    incoming[0];
    sorted[0];
    outlets[0] = listout(this);
    std::lock_guard lock(mutex);
    // Without a second argument, active arrives as 0 and is clamped to the first list.
    setDriver(this, active);
}

SortListsObject::~SortListsObject() {
    for (void* proxy : proxies) {
        object_free(proxy);
    }
}

}  // namespace kovra::sortLists

// The list count is declared A_LONG and so has to be given, while A_DEFLONG leaves the driving
// list optional.
KOVRA_EXT_MAIN {
    using namespace kovra::sortLists;
    using kovra::addMethod;
    common_symbols_init();
    t_class* c = class_new("kovra.sortLists", kovra::asMethod(sortLists_new),
                           kovra::asMethod(sortLists_free),
                           static_cast<long>(sizeof(SortListsObject)), nullptr, A_LONG, A_DEFLONG,
                           0);
    addMethod(c, sortLists_bang, "bang");
    addMethod(c, sortLists_active, "active", A_LONG);
    addMethod(c, sortLists_int, "int", A_LONG);
    addMethod(c, sortLists_float, "float", A_FLOAT);
    addMethod(c, sortLists_list, "list", A_GIMME);
    addMethod(c, sortLists_anything, "anything", A_GIMME);
    addMethod(c, sortLists_assist, "assist", A_CANT);
    addMethod(c, stdinletinfo, "inletinfo", A_CANT);
    class_register(CLASS_BOX, c);
    sortListsClass = c;
    kovra::postCredits("kovra.sortLists", "Sort a set of lists simultaneously", 2011, nullptr);
}
