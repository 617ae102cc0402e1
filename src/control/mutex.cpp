// kovra.mutex: a named semaphore for message flow. Every object of one name
// shares one locked flag. A locker passes a message out of its left outlet
// when it takes the free lock, and out of its right outlet when the lock is
// taken; a releaser frees the lock with every message and passes it on. The
// lock belongs to nobody: any releaser of the name frees it.
#include "host.h"

#include "credits.h"
#include "host_mutex.h"
#include "long_output.h"
#include "object_record.h"
#include "same_name_registry.h"

#include <atomic>

namespace kovra::mutex {

// What the objects of one name share. Messages reach them on the main and the
// scheduler thread at once; the flag is the only state they change.
struct SharedLock {
    HostMutex mutex;  // makes a locker's test-and-set of the flag atomic
    std::atomic<bool> locked{false};
};

struct MutexObject {
    t_object header;
    void* leftOutlet = nullptr;
    void* rightOutlet = nullptr;  // lockers only
    t_symbol* name = nullptr;
    t_atom_long releaser = 0;
    SharedLock* lock = nullptr;   // the name's, alive while this object is
    NameMember<SharedLock> shared;
    bool constructing = false;
    Liveness liveness;

    MutexObject(long argc, t_atom* argv);
    ~MutexObject();
};

namespace {

SameNameRegistry<SharedLock> registry("kovra.mutex");
t_class* mutexClass = nullptr;

// Chooses the outlet for one message. A locker never waits: a taken lock, or
// a test-and-set under way in another thread, sends the message right.
void* tryEnter(MutexObject* x) {
    SharedLock& lock = *x->lock;
    if (x->releaser != 0) {
        lock.locked = false;
        return x->leftOutlet;
    }
    if (lock.locked || !lock.mutex.tryLock()) {
        return x->rightOutlet;
    }
    const bool wasLocked = lock.locked.exchange(true);
    lock.mutex.unlock();
    return wasLocked ? x->rightOutlet : x->leftOutlet;
}

// A list longer than the host's outlets take leaves in pieces; another message
// that long cannot be cut and is refused.
void mutex_anything(MutexObject* x, t_symbol* s, long argc, t_atom* argv) {
    if (argc > maxListAtoms && s != _sym_list) {
        object_error(&x->header, "message too long (%ld atoms)", argc);
        return;
    }
    void* outlet = tryEnter(x);
    if (argc > maxListAtoms) {
        const Liveness::Watch watch = x->liveness.watch();
        outletLongList(outlet, static_cast<size_t>(argc), argv, [&] { return watch.alive(); });
    } else {
        outlet_anything(outlet, s, static_cast<short>(argc), argv);
    }
}

void mutex_bang(MutexObject* x) { outlet_bang(tryEnter(x)); }

void mutex_float(MutexObject* x, double f) { outlet_float(tryEnter(x), f); }

void mutex_int(MutexObject* x, t_atom_long n) { outlet_int(tryEnter(x), n); }

// Both attributes take effect only as arguments in the object box.
t_max_err mutex_setName(MutexObject* x, void*, long argc, t_atom* argv) {
    if (x->constructing && argc > 0 && argv && argv[0].a_type == A_SYM) {
        x->name = argv[0].a_w.w_sym;
    }
    return MAX_ERR_NONE;
}

t_max_err mutex_setReleaser(MutexObject* x, void*, long argc, t_atom* argv) {
    if (x->constructing && argc > 0 && argv && argv[0].a_type == A_LONG) {
        x->releaser = argv[0].a_w.w_long;
    }
    return MAX_ERR_NONE;
}

void mutex_assist(MutexObject* x, void*, long kind, long index, char* text) {
    const bool releasing = x->releaser != 0;
    if (kind == ASSIST_INLET) {
        strncpy_zero(text,
                     releasing ? "(anything) Messages Releasing a Lock"
                               : "(anything) Messages Trying to Enter a Lock",
                     KOVRA_ASSIST_MAX);
    } else if (kind == ASSIST_OUTLET && index == 0) {
        strncpy_zero(text,
                     releasing ? "(anything) Message That Released the Lock"
                               : "(anything) Message Entering a Lock",
                     KOVRA_ASSIST_MAX);
    } else if (kind == ASSIST_OUTLET && index == 1 && !releasing) {
        strncpy_zero(text, "(anything) Message Unable to Enter a Lock", KOVRA_ASSIST_MAX);
    }
}

void* mutex_new(t_symbol*, long argc, t_atom* argv) {
    return newObject<MutexObject>(mutexClass, argc, argv);
}

void mutex_free(MutexObject* x) {
    freeObject(x, [x] { x->liveness.end(); });
}

}  // namespace

MutexObject::MutexObject(long argc, t_atom* argv) {
    name = gensym("");
    if (argc > 0 && argv[0].a_type == A_SYM) {
        name = argv[0].a_w.w_sym;
    }
    if (argc > 1 && argv[1].a_type == A_LONG) {
        releaser = argv[1].a_w.w_long;
    }
    constructing = true;
    attr_args_process(this, static_cast<short>(argc), argv);
    constructing = false;

    registry.join(&header, shared, name);
    auto snapshot = shared.snapshot();
    name = snapshot.name;
    lock = snapshot.record.get();
    if (releaser == 0) {
        rightOutlet = outlet_new(this, nullptr);
    }
    leftOutlet = outlet_new(this, nullptr);
}

MutexObject::~MutexObject() { registry.leave(&header, shared); }

}  // namespace kovra::mutex

KOVRA_EXT_MAIN {
    using namespace kovra::mutex;
    using kovra::addMethod;
    using kovra::asMethod;
    common_symbols_init();
    t_class* c = class_new("kovra.mutex", asMethod(mutex_new), asMethod(mutex_free),
                           static_cast<long>(sizeof(MutexObject)), nullptr, A_GIMME, 0);
    addMethod(c, mutex_anything, "anything", A_GIMME);
    addMethod(c, mutex_bang, "bang");
    addMethod(c, mutex_float, "float", A_FLOAT);
    addMethod(c, mutex_int, "int", A_LONG);
    addMethod(c, mutex_assist, "assist", A_CANT);
    addMethod(c, stdinletinfo, "inletinfo", A_CANT);

    CLASS_ATTR_SYM(c, "name", 0, MutexObject, name);
    CLASS_ATTR_ACCESSORS(c, "name", nullptr, asMethod(mutex_setName));
    CLASS_ATTR_STYLE_LABEL(c, "name", 0, "text", "Name");
    CLASS_ATTR_LONG(c, "releaser", 0, MutexObject, releaser);
    CLASS_ATTR_ACCESSORS(c, "releaser", nullptr, asMethod(mutex_setReleaser));
    CLASS_ATTR_STYLE_LABEL(c, "releaser", 0, "onoff", "Is Releasing the Semaphore?");

    class_register(CLASS_BOX, c);
    mutexClass = c;
    kovra::postCredits("kovra.mutex", "Mutual exclusion (semaphore) object", 2012, nullptr);
}
