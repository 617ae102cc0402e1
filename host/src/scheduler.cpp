// The main thread's queue (qelems, defer, defer_low) and the scheduler thread
// that runs clocks.
#include "internal.h"

#include <pthread.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

using Clock = std::chrono::steady_clock;

namespace kovra::host::mainqueue {

// A place in the main thread's queue. The queue is a list of these links, so
// that work leaves it from anywhere (a qelem unset, an object's calls dropped
// when it is freed) without a walk over the rest.
struct Link {
    Link* prev = nullptr;
    Link* next = nullptr;
    uint64_t seq = 0;  // order of queueing; a run takes what came before it
    // Tells runMainQueue which type the link belongs to: a DeferredCall when set, a kovra_qelem
    // otherwise.
    bool deferred = false;
};

}  // namespace kovra::host::mainqueue

// A qelem is queued by its own link: setting it never allocates.
struct kovra_qelem : kovra::host::mainqueue::Link {
    kovra_qelem(void* o, void (*f)(void*)) : obj(o), fn(f) {}
    void* obj;
    void (*fn)(void*);
    // This flag and the two below are guarded by the queue's mutex. While the routine runs,
    // running is set and queued is clear, so the routine can queue its own qelem again.
    bool queued = false;
    bool running = false;
    // Set when the qelem is freed on the main thread during its own routine; runMainQueue deletes
    // it afterwards.
    bool freeAfterRun = false;
};

namespace {

using kovra::host::mainqueue::Link;
using DeferRoutine = void (*)(void*, t_symbol*, short, t_atom*);
using Routine = void (*)(void*);

// Routines arrive as `method`; each is called through its real signature.
template <typename F, typename G>
F routineCast(G fn) {
    return reinterpret_cast<F>(reinterpret_cast<void (*)()>(fn));
}

struct DeferredCall : Link {
    void* obj = nullptr;
    DeferRoutine fn = nullptr;
    t_symbol* selector = nullptr;
    std::vector<t_atom> atoms;
    DeferredCall* nextOfObject = nullptr;  // the object's next call in the queue
};

// An object's deferred calls in queue order. Calls are only ever added at the
// queue's end and taken from its head, so the first of them is the first to
// run and a free drops them all without looking at anyone else's.
struct ObjectCalls {
    DeferredCall* first;
    DeferredCall* last;
};

struct MainQueue {
    std::mutex mutex;
    std::condition_variable workQueued;
    std::condition_variable runDone;
    Link head;  // the ends of the circular list; not itself queued work
    std::unordered_map<void*, ObjectCalls> callsOf;
    uint64_t nextSeq = 1;
    // Remembers a wakeMainLoop that came while nobody was waiting, so the next wait returns at
    // once.
    bool woken = false;
    // The object whose deferred call is running now; dropDeferred on another thread waits until it
    // changes.
    void* deferRunningFor = nullptr;

    // An empty list is the head linked to itself, so adding and removing need no special case at
    // the ends. The last link is head.prev, and pushBack therefore inserts before the head.
    MainQueue() { head.prev = head.next = &head; }
    bool empty() const { return head.next == &head; }
    Link* front() const { return head.next; }
    void insertBefore(Link* place, Link* l) {
        l->prev = place->prev;
        l->next = place;
        place->prev->next = l;
        place->prev = l;
    }
    void pushBack(Link* l) { insertBefore(&head, l); }
    void pushFront(Link* l) { insertBefore(head.next, l); }
    // The link must be in the list and the lock held. Only prev and next are touched, so an
    // object's nextOfObject chain survives.
    static void unlink(Link* l) {
        l->prev->next = l->next;
        l->next->prev = l->prev;
        l->prev = l->next = nullptr;
    }
};

// Never destroyed: plug-ins may still reach it from their static destructors.
MainQueue& mainQueue() {
    static MainQueue* queue = new MainQueue;
    return *queue;
}

void eraseQueued(kovra_qelem* e) {
    MainQueue::unlink(e);
    e->queued = false;
}

// Adds a call at the end of the queue and at the end of its object's own chain. The atoms are
// copied, since the caller's array may be gone when the call runs.
void queueDefer(void* obj, method fn, t_symbol* s, short argc, t_atom* argv) {
    auto& q = mainQueue();
    auto call = std::make_unique<DeferredCall>();
    call->deferred = true;
    call->obj = obj;
    call->fn = routineCast<DeferRoutine>(fn);
    call->selector = s;
    if (argc > 0 && argv) {
        call->atoms.assign(argv, argv + argc);
    }
    {
        std::lock_guard lock(q.mutex);
        // For the object's first queued call the new entry names it as both first and last;
        // otherwise it is hung behind the last one.
        auto [calls, added] = q.callsOf.try_emplace(obj, ObjectCalls{call.get(), call.get()});
        if (!added) {
            calls->second.last->nextOfObject = call.get();
            calls->second.last = call.get();
        }
        call->seq = q.nextSeq++;
        // From here the queue owns the call, until runMainQueue or dropDeferred takes it back.
        q.pushBack(call.release());
    }
    q.workQueued.notify_all();
}

// Takes the call, the head of the queue, off its object's calls. Lock held.
void forgetRunning(MainQueue& q, DeferredCall* call) {
    auto calls = q.callsOf.find(call->obj);
    if (call->nextOfObject) {
        calls->second.first = call->nextOfObject;
    } else {
        // Erased with its last call, so an entry in the map means that at least one call is
        // queued.
        q.callsOf.erase(calls);
    }
}

// ---------------------------------------------------------------- clocks

struct ClockState {
    // Kept apart from the ClockObject so that it can outlive it when a clock is freed inside its
    // own routine.
    void* obj;
    void (*fn)(void*);
    bool scheduled = false;
    // The clock's place in the due map. The number beside the time keeps keys unique, so clocks
    // due at the same moment run in the order they were set.
    std::pair<Clock::time_point, uint64_t> key;
    bool running = false;
    bool freeAfterRun = false;
};

struct ClockObject {
    t_object header;
    ClockState* state;
};

struct Scheduler {
    std::mutex mutex;
    std::condition_variable changed;
    std::condition_variable runDone;
    std::map<std::pair<Clock::time_point, uint64_t>, ClockState*> due;
    uint64_t nextSeq = 1;
    ClockState* current = nullptr;
    bool started = false;
    bool stopping = false;
    pthread_t thread{};
};

Scheduler& scheduler() {
    static Scheduler* s = new Scheduler;
    return *s;
}

// Sleeps until the earliest clock is due, then runs it with the lock released. After a wait it
// starts over and looks at the map again, since the first clock may have been changed or unset
// meanwhile.
void* schedulerLoop(void*) {
    auto& s = scheduler();
    std::unique_lock lock(s.mutex);
    while (!s.stopping) {
        if (s.due.empty()) {
            s.changed.wait(lock);
            continue;
        }
        auto first = s.due.begin();
        // A copy: the entry may go while the lock is released.
        const Clock::time_point when = first->first.first;
        if (when > Clock::now()) {
            s.changed.wait_until(lock, when);
            continue;
        }
        ClockState* c = first->second;
        // Off the map before the routine runs, so the routine can set its own clock again.
        s.due.erase(first);
        c->scheduled = false;
        c->running = true;
        // Keeps busyClocks above zero while the clock is neither in the map nor finished.
        s.current = c;
        lock.unlock();
        c->fn(c->obj);
        lock.lock();
        c->running = false;
        s.current = nullptr;
        if (c->freeAfterRun) {
            // The clock was freed by its own routine, so its state had to last until here.
            delete c;
        }
        s.runDone.notify_all();
    }
    return nullptr;
}

// Called with the lock held. If the thread cannot be made, started stays false and the next clock
// that is set tries again.
void ensureScheduler(Scheduler& s) {
    if (!s.started && !s.stopping) {
        s.started = pthread_create(&s.thread, nullptr, schedulerLoop, nullptr) == 0;
    }
}

bool onSchedulerThread(Scheduler& s) { return s.started && pthread_equal(s.thread, pthread_self()); }

// Stops the scheduler thread when the process ends.
struct SchedulerStop {
    ~SchedulerStop() {
        auto& s = scheduler();
        {
            std::lock_guard lock(s.mutex);
            if (!s.started) {
                // Set even without a thread, so that a clock set later in the shutdown does not
                // start one.
                s.stopping = true;
                return;
            }
            s.stopping = true;
            s.changed.notify_all();
        }
        // Joined after the lock is released, because the loop needs it to see stopping. A routine
        // already running is waited for.
        pthread_join(s.thread, nullptr);
    }
} schedulerStop;

void unschedule(Scheduler& s, ClockState* c) {
    if (c->scheduled) {
        s.due.erase(c->key);
        c->scheduled = false;
    }
}

void clockFree(ClockObject* x) {
    ClockState* c = x->state;
    if (!c) {
        return;
    }
    x->state = nullptr;
    auto& s = scheduler();
    std::unique_lock lock(s.mutex);
    // First off the map, so the scheduler cannot pick the clock up while this thread waits below.
    unschedule(s, c);
    if (c->running) {
        // The clock is being freed from inside its own routine. Waiting would never end, so the
        // loop deletes the state when the routine returns.
        if (onSchedulerThread(s)) {
            c->freeAfterRun = true;
            return;
        }
        s.runDone.wait(lock, [c] { return !c->running; });
    }
    delete c;
}

t_class* clockClass() {
    static t_class* c = [] {
        t_class* k = class_new("clock", nullptr, routineCast<method>(clockFree),
                               sizeof(ClockObject), nullptr, A_NOTHING);
        class_register(CLASS_NOBOX, k);
        return k;
    }();
    return c;
}

ClockState* stateOf(t_clock* c) { return c ? reinterpret_cast<ClockObject*>(c)->state : nullptr; }

const Clock::time_point hostStart = Clock::now();

}  // namespace

// ---------------------------------------------------------------- qelems

t_qelem* qelem_new(void* obj, method fn) {
    return new kovra_qelem(obj, routineCast<Routine>(fn));
}

void qelem_set(t_qelem* e) {
    if (!e) {
        return;
    }
    auto& q = mainQueue();
    {
        std::lock_guard lock(q.mutex);
        // A qelem already queued keeps its place, so setting it several times before the main
        // thread gets to it runs it once.
        if (e->queued || e->freeAfterRun) {
            return;
        }
        e->queued = true;
        e->seq = q.nextSeq++;
        q.pushBack(e);
    }
    // After the unlock: a main thread woken under the lock would only wait
    // for it again (the queue lives forever, so notifying outside is safe).
    q.workQueued.notify_all();
}

void qelem_front(t_qelem* e) {
    if (!e) {
        return;
    }
    auto& q = mainQueue();
    std::lock_guard lock(q.mutex);
    if (e->freeAfterRun) {
        return;
    }
    if (e->queued) {
        eraseQueued(e);
    }
    e->queued = true;
    // Takes the number of the link it goes in front of, so the numbers never fall from front to
    // back. With 7 in front it gets 7 as well; a new number such as 12 could be past the running
    // pass's limit and hold up the older work behind it.
    e->seq = q.empty() ? q.nextSeq++ : q.front()->seq;
    q.pushFront(e);
    q.workQueued.notify_all();
}

void qelem_unset(t_qelem* e) {
    if (!e) {
        return;
    }
    auto& q = mainQueue();
    std::lock_guard lock(q.mutex);
    if (e->queued) {
        eraseQueued(e);
    }
}

void qelem_free(t_qelem* e) {
    if (!e) {
        return;
    }
    auto& q = mainQueue();
    std::unique_lock lock(q.mutex);
    if (e->queued) {
        eraseQueued(e);
    }
    if (e->running) {
        if (kovra::host::internal::isMainThread()) {
            // On the main thread the routine must be further up this stack, so deletion is left to
            // runMainQueue. Other threads wait for it to finish.
            e->freeAfterRun = true;
            return;
        }
        q.runDone.wait(lock, [e] { return !e->running; });
    }
    delete e;
}

// ---------------------------------------------------------------- defer

void* defer(void* obj, method fn, t_symbol* s, short argc, t_atom* argv) {
    if (!fn) {
        return nullptr;
    }
    if (kovra::host::internal::isMainThread()) {
        // On the main thread the call happens before defer returns, with the caller's own atoms
        // and ahead of work already queued. defer_low queues from either kind of thread.
        routineCast<DeferRoutine>(fn)(obj, s, argc, argv);
    } else {
        queueDefer(obj, fn, s, argc, argv);
    }
    return nullptr;
}

void* defer_low(void* obj, method fn, t_symbol* s, short argc, t_atom* argv) {
    if (fn) {
        queueDefer(obj, fn, s, argc, argv);
    }
    return nullptr;
}

// ---------------------------------------------------------------- clocks

t_clock* clock_new(void* obj, method fn) {
    auto* x = static_cast<ClockObject*>(object_alloc(clockClass()));
    if (!x) {
        return nullptr;
    }
    // If obj is freed first the clock still holds its pointer, so the owner has to free or unset
    // the clock.
    x->state = new ClockState{obj, routineCast<Routine>(fn), false, {}, false, false};
    return &x->header;
}

void clock_fdelay(t_clock* c, double milliseconds) {
    ClockState* state = stateOf(c);
    if (!state) {
        return;
    }
    // NaN and negative delays mean now; a year caps the far future.
    double ms = std::isnan(milliseconds) || milliseconds < 0 ? 0.0 : milliseconds;
    ms = std::min(ms, 365.0 * 24 * 3600 * 1000);
    auto when = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::duration<double, std::milli>(ms));
    auto& s = scheduler();
    std::lock_guard lock(s.mutex);
    // Setting a clock that is already waiting replaces its time: it runs once, at the new one.
    unschedule(s, state);
    state->key = {when, s.nextSeq++};
    state->scheduled = true;
    s.due.emplace(state->key, state);
    ensureScheduler(s);
    // The new time may be earlier than the one the scheduler sleeps for, so it has to look again.
    s.changed.notify_all();
}

void clock_delay(t_clock* c, long milliseconds) {
    clock_fdelay(c, static_cast<double>(milliseconds));
}

// Cancels a run that has not begun; a routine already running goes on, and this does not wait for
// it.
void clock_unset(t_clock* c) {
    ClockState* state = stateOf(c);
    if (!state) {
        return;
    }
    auto& s = scheduler();
    std::lock_guard lock(s.mutex);
    unschedule(s, state);
}

void freeobject(t_object* x) { object_free(x); }

double gettime_forobject(t_object*) {
    return std::chrono::duration<double, std::milli>(Clock::now() - hostStart).count();
}

// ---------------------------------------------------------------- for the main loop

namespace kovra::host::internal {

void startScheduler() {
    // Made before the scheduler's lock is taken, so registering the class does not happen under
    // it.
    clockClass();
    auto& s = scheduler();
    std::lock_guard lock(s.mutex);
    ensureScheduler(s);
}

void wakeMainLoop() {
    auto& q = mainQueue();
    std::lock_guard lock(q.mutex);
    q.woken = true;
    q.workQueued.notify_all();
}

void waitForMainWork(std::chrono::milliseconds timeout) {
    auto& q = mainQueue();
    std::unique_lock lock(q.mutex);
    q.workQueued.wait_for(lock, timeout, [&q] { return q.woken || !q.empty(); });
    // One wait uses up the wake, and so do several wakes that came before it.
    q.woken = false;
}

size_t runMainQueue() {
    auto& q = mainQueue();
    std::unique_lock lock(q.mutex);
    // Work queued at the end during this pass is left for the next. If nextSeq is 5, links 1 to 4
    // run, and a qelem that sets itself again gets 5 or more, so it cannot keep the pass going.
    const uint64_t limit = q.nextSeq;
    size_t count = 0;
    while (!q.empty() && q.front()->seq < limit) {
        Link* next = q.front();
        MainQueue::unlink(next);
        if (!next->deferred) {
            auto* e = static_cast<kovra_qelem*>(next);
            e->queued = false;
            e->running = true;
            lock.unlock();
            e->fn(e->obj);
            lock.lock();
            e->running = false;
            if (e->freeAfterRun) {
                delete e;
            }
        } else {
            std::unique_ptr<DeferredCall> call(static_cast<DeferredCall*>(next));
            forgetRunning(q, call.get());
            // Set before the lock is released, so a thread freeing this object sees that its call
            // has begun and is no longer in the queue.
            q.deferRunningFor = call->obj;
            lock.unlock();
            call->fn(call->obj, call->selector, static_cast<short>(call->atoms.size()),
                     call->atoms.empty() ? nullptr : call->atoms.data());
            call.reset();
            lock.lock();
            q.deferRunningFor = nullptr;
        }
        // Wakes threads in qelem_free and dropDeferred, which check for themselves whether the
        // work that ended was theirs.
        q.runDone.notify_all();
        ++count;
    }
    return count;
}

bool mainQueueEmpty() {
    auto& q = mainQueue();
    std::lock_guard lock(q.mutex);
    return q.empty();
}

int busyClocks() {
    auto& s = scheduler();
    std::lock_guard lock(s.mutex);
    // Two waiting clocks and one in its routine give 3. A routine that has set its own clock again
    // counts twice until it returns.
    return static_cast<int>(s.due.size()) + (s.current ? 1 : 0);
}

// Removes the object's queued calls without running them and, off the main thread, waits for one
// that is already running. object_free depends on this before and after the free routine.
void dropDeferred(void* object) {
    auto& q = mainQueue();
    DeferredCall* dropped = nullptr;
    {
        std::unique_lock lock(q.mutex);
        if (auto calls = q.callsOf.find(object); calls != q.callsOf.end()) {
            dropped = calls->second.first;
            q.callsOf.erase(calls);
            for (DeferredCall* c = dropped; c; c = c->nextOfObject) {
                MainQueue::unlink(c);
            }
        }
        if (!isMainThread()) {
            // Not done on the main thread: a running call would be further up its own stack and
            // could not finish.
            q.runDone.wait(lock, [&q, object] { return q.deferRunningFor != object; });
        }
    }
    while (dropped) {
        std::unique_ptr<DeferredCall> call(dropped);
        // Read before call goes out of scope and deletes the link. The deletion happens outside
        // the lock, since no one else can reach these calls any more.
        dropped = dropped->nextOfObject;
    }
}

}  // namespace kovra::host::internal
