// The main thread's queue (qelems, defer, defer_low) and the scheduler thread
// that runs clocks.
#include "internal.h"

#include <pthread.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

using Clock = std::chrono::steady_clock;

struct kovra_qelem {
    void* obj;
    void (*fn)(void*);
    bool queued = false;
    bool running = false;
    bool freeAfterRun = false;
};

namespace {

using DeferRoutine = void (*)(void*, t_symbol*, short, t_atom*);
using Routine = void (*)(void*);

// Routines arrive as `method`; each is called through its real signature.
template <typename F, typename G>
F routineCast(G fn) {
    return reinterpret_cast<F>(reinterpret_cast<void (*)()>(fn));
}

struct Item {
    uint64_t seq;
    kovra_qelem* qelem;  // null for a deferred call
    void* obj;
    DeferRoutine fn;
    t_symbol* selector;
    std::vector<t_atom> atoms;
};

struct MainQueue {
    std::mutex mutex;
    std::condition_variable workQueued;
    std::condition_variable runDone;
    std::deque<Item> items;
    uint64_t nextSeq = 1;
    bool woken = false;
    void* deferRunningFor = nullptr;
};

// Never destroyed: plug-ins may still reach it from their static destructors.
MainQueue& mainQueue() {
    static MainQueue* queue = new MainQueue;
    return *queue;
}

void eraseQueued(MainQueue& q, kovra_qelem* e) {
    for (auto it = q.items.begin(); it != q.items.end(); ++it) {
        if (it->qelem == e) {
            q.items.erase(it);
            break;
        }
    }
    e->queued = false;
}

void queueDefer(void* obj, method fn, t_symbol* s, short argc, t_atom* argv) {
    auto& q = mainQueue();
    Item item{0, nullptr, obj, routineCast<DeferRoutine>(fn), s, {}};
    if (argc > 0 && argv) {
        item.atoms.assign(argv, argv + argc);
    }
    std::lock_guard lock(q.mutex);
    item.seq = q.nextSeq++;
    q.items.push_back(std::move(item));
    q.workQueued.notify_all();
}

// ---------------------------------------------------------------- clocks

struct ClockState {
    void* obj;
    void (*fn)(void*);
    bool scheduled = false;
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
        s.due.erase(first);
        c->scheduled = false;
        c->running = true;
        s.current = c;
        lock.unlock();
        c->fn(c->obj);
        lock.lock();
        c->running = false;
        s.current = nullptr;
        if (c->freeAfterRun) {
            delete c;
        }
        s.runDone.notify_all();
    }
    return nullptr;
}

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
                s.stopping = true;
                return;
            }
            s.stopping = true;
            s.changed.notify_all();
        }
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
    unschedule(s, c);
    if (c->running) {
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
    return new kovra_qelem{obj, routineCast<Routine>(fn)};
}

void qelem_set(t_qelem* e) {
    if (!e) {
        return;
    }
    auto& q = mainQueue();
    {
        std::lock_guard lock(q.mutex);
        if (e->queued || e->freeAfterRun) {
            return;
        }
        e->queued = true;
        q.items.push_back(Item{q.nextSeq++, e, nullptr, nullptr, nullptr, {}});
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
        eraseQueued(q, e);
    }
    e->queued = true;
    uint64_t seq = q.items.empty() ? q.nextSeq++ : q.items.front().seq;
    q.items.push_front(Item{seq, e, nullptr, nullptr, nullptr, {}});
    q.workQueued.notify_all();
}

void qelem_unset(t_qelem* e) {
    if (!e) {
        return;
    }
    auto& q = mainQueue();
    std::lock_guard lock(q.mutex);
    if (e->queued) {
        eraseQueued(q, e);
    }
}

void qelem_free(t_qelem* e) {
    if (!e) {
        return;
    }
    auto& q = mainQueue();
    std::unique_lock lock(q.mutex);
    if (e->queued) {
        eraseQueued(q, e);
    }
    if (e->running) {
        if (kovra::host::internal::isMainThread()) {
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
    unschedule(s, state);
    state->key = {when, s.nextSeq++};
    state->scheduled = true;
    s.due.emplace(state->key, state);
    ensureScheduler(s);
    s.changed.notify_all();
}

void clock_delay(t_clock* c, long milliseconds) {
    clock_fdelay(c, static_cast<double>(milliseconds));
}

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
    q.workQueued.wait_for(lock, timeout, [&q] { return q.woken || !q.items.empty(); });
    q.woken = false;
}

size_t runMainQueue() {
    auto& q = mainQueue();
    std::unique_lock lock(q.mutex);
    const uint64_t limit = q.nextSeq;
    size_t count = 0;
    while (!q.items.empty() && q.items.front().seq < limit) {
        Item item = std::move(q.items.front());
        q.items.pop_front();
        if (kovra_qelem* e = item.qelem) {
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
            q.deferRunningFor = item.obj;
            lock.unlock();
            item.fn(item.obj, item.selector, static_cast<short>(item.atoms.size()),
                    item.atoms.empty() ? nullptr : item.atoms.data());
            lock.lock();
            q.deferRunningFor = nullptr;
        }
        q.runDone.notify_all();
        ++count;
    }
    return count;
}

bool mainQueueEmpty() {
    auto& q = mainQueue();
    std::lock_guard lock(q.mutex);
    return q.items.empty();
}

int busyClocks() {
    auto& s = scheduler();
    std::lock_guard lock(s.mutex);
    return static_cast<int>(s.due.size()) + (s.current ? 1 : 0);
}

void dropDeferred(void* object) {
    auto& q = mainQueue();
    std::unique_lock lock(q.mutex);
    std::erase_if(q.items, [object](const Item& item) { return !item.qelem && item.obj == object; });
    if (!isMainThread()) {
        q.runDone.wait(lock, [&q, object] { return q.deferRunningFor != object; });
    }
}

}  // namespace kovra::host::internal
