// The main thread's queue (qelems, defer, defer_low), clocks on the scheduler
// thread, and idleness.
#include "kovra/host_control.h"
#include "kovra/max.h"
#include "patience.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace kovra::host;

// Exercises the host's main queue and its clocks by handing small routines to them and checking
// which ran, in what order and on which thread. The thread that runs a test acts as the main
// thread: queued work runs when the test calls runPending or one of the pump functions, while
// clock routines run without it. Routines report into structs on the test's stack, so each test
// must see its work finished or cancelled before it returns. The larger tests queue thousands of
// calls while objects are freed and compare the result with a simple model or with counters kept
// per object.
template <typename F>
method asMethod(F fn) {
    return reinterpret_cast<method>(reinterpret_cast<void (*)()>(fn));
}

// Waits without running the main loop.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The condition is tested before the deadline, so one that already holds succeeds whatever the
    // timeout.
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Collects what ran, on which thread and with what text. The mutex guards the two vectors, which
// grow together; the atomic count can be polled without it.
struct Runs {
    std::atomic<int> count{0};
    std::mutex mutex;
    std::vector<std::thread::id> threads;
    std::vector<std::string> texts;

    void record(std::string text = {}) {
        std::lock_guard lock(mutex);
        threads.push_back(std::this_thread::get_id());
        texts.push_back(std::move(text));
        // Raised last, so a test that sees the new count finds the thread and text already stored.
        ++count;
    }
    std::vector<std::string> recorded() {
        std::lock_guard lock(mutex);
        return texts;
    }
};

void recordRun(Runs* runs) { runs->record(); }

// Turns a call into one string: symbol "now" with atoms 1 and two gives "now 1 two". A null symbol
// counts as an empty name, and without atoms no space is added.
void recordDeferred(Runs* runs, t_symbol* s, short argc, t_atom* argv) {
    runs->record(std::string(s ? s->s_name : "") + (argc ? " " + atomsText(argc, argv) : ""));
}

class MainLoop : public ::testing::Test {
protected:
    void SetUp() override {
        initialise();
        // Work left in the queue from before would otherwise run in the middle of this test and
        // upset its idle checks.
        ASSERT_TRUE(pumpUntilIdle(5s));
        mainThread = std::this_thread::get_id();
    }
    void TearDown() override { EXPECT_TRUE(pumpUntilIdle(5s)); }

    std::thread::id mainThread;
};

TEST_F(MainLoop, QelemSetsFromManyThreadsGiveOneRunOnTheMainThread) {
    Runs runs;
    t_qelem* q = qelem_new(&runs, asMethod(recordRun));
    std::vector<std::thread> setters;
    for (int t = 0; t < 8; ++t) {
        setters.emplace_back([q] {
            for (int i = 0; i < 100; ++i) {
                qelem_set(q);
            }
        });
    }
    for (auto& s : setters) {
        s.join();
    }
    // The 800 sets are made but nothing has pumped the queue yet, so the single run is still
    // waiting.
    EXPECT_FALSE(isIdle());
    runPending();
    EXPECT_EQ(runs.count, 1);
    EXPECT_EQ(runs.threads.at(0), mainThread);
    // A second pass shows that the other sets left no further run behind.
    runPending();
    EXPECT_EQ(runs.count, 1);
    qelem_free(q);
}

struct Rearming {
    t_qelem* q = nullptr;
    int runs = 0;
};

void rearmOnce(Rearming* r) {
    // Sets the qelem again on the first run only; doing so on each run would keep the host from
    // ever becoming idle.
    if (++r->runs == 1) {
        qelem_set(r->q);
    }
}

TEST_F(MainLoop, QelemSetDuringItsRunGivesOneMoreRunLater) {
    Rearming r;
    r.q = qelem_new(&r, asMethod(rearmOnce));
    qelem_set(r.q);
    // The set made inside the routine is not served by the same pass: runs is 1 after this call
    // and 2 after the next.
    runPending();
    EXPECT_EQ(r.runs, 1);
    runPending();
    EXPECT_EQ(r.runs, 2);
    EXPECT_TRUE(pumpUntilIdle(1s));
    EXPECT_EQ(r.runs, 2);
    qelem_free(r.q);
}

struct Named {
    std::vector<std::string>* order;
    std::string name;
};

void appendName(Named* n) { n->order->push_back(n->name); }

TEST_F(MainLoop, QelemUnsetCancelsAndFrontRunsFirst) {
    std::vector<std::string> order;
    Named a{&order, "a"};
    Named b{&order, "b"};
    Named c{&order, "c"};
    t_qelem* qa = qelem_new(&a, asMethod(appendName));
    t_qelem* qb = qelem_new(&b, asMethod(appendName));
    t_qelem* qc = qelem_new(&c, asMethod(appendName));
    qelem_set(qa);
    qelem_set(qb);
    qelem_set(qc);
    // With a, b and c queued, unset removes b and front moves c ahead of a. c appears once in the
    // result, so front moves the waiting run and does not add another.
    qelem_unset(qb);
    qelem_front(qc);
    EXPECT_TRUE(pumpUntilIdle(1s));
    EXPECT_EQ(order, (std::vector<std::string>{"c", "a"}));
    qelem_free(qa);
    qelem_free(qb);
    qelem_free(qc);
}

struct SelfFreeing {
    t_qelem* q = nullptr;
    int runs = 0;
};

void freeOwnQelem(SelfFreeing* s) {
    ++s->runs;
    // The last statement of the routine, as the qelem must not be used after this. The test
    // therefore does not free it again.
    qelem_free(s->q);
}

TEST_F(MainLoop, QelemMayBeFreedInsideItsRoutine) {
    SelfFreeing s;
    s.q = qelem_new(&s, asMethod(freeOwnQelem));
    qelem_set(s.q);
    EXPECT_TRUE(pumpUntilIdle(1s));
    EXPECT_EQ(s.runs, 1);
}

struct SlowRun {
    std::atomic<bool> started{false};
    std::atomic<bool> done{false};
};

void runSlowly(SlowRun* s) {
    s->started = true;
    // Holds the routine open long enough for another thread to call free while it runs. done is
    // set last, so it tells whether the routine got to its end.
    std::this_thread::sleep_for(30ms);
    s->done = true;
}

TEST_F(MainLoop, QelemFreeFromAnotherThreadWaitsForTheRunInProgress) {
    SlowRun slow;
    t_qelem* q = qelem_new(&slow, asMethod(runSlowly));
    qelem_set(q);
    std::atomic<bool> doneWhenFreed{false};
    std::thread freer([&] {
        // Polls instead of pumping, since the queue is run by the main thread. Without this wait
        // the free could come before the run and simply cancel it.
        ASSERT_TRUE(waitUntil([&] { return slow.started.load(); }));
        qelem_free(q);
        // Read straight after the free returns: it is true only if the routine had finished by
        // then.
        doneWhenFreed = slow.done.load();
    });
    runPending();
    freer.join();
    EXPECT_TRUE(doneWhenFreed);
}

TEST_F(MainLoop, DeferRunsAtOnceOnTheMainThreadAndDeferLowQueues) {
    Runs runs;
    t_atom atoms[2];
    atom_setlong(&atoms[0], 1);
    atom_setsym(&atoms[1], gensym("two"));
    // Called on the main thread, defer runs the routine before it returns, so the count is 1 with
    // no pump in between.
    defer(&runs, asMethod(recordDeferred), gensym("now"), 2, atoms);
    EXPECT_EQ(runs.count, 1);
    defer_low(&runs, asMethod(recordDeferred), gensym("later"), 0, nullptr);
    EXPECT_EQ(runs.count, 1);
    EXPECT_FALSE(isIdle());
    runPending();
    EXPECT_EQ(runs.recorded(), (std::vector<std::string>{"now 1 two", "later"}));
}

TEST_F(MainLoop, DeferFromAnotherThreadQueuesACopyForTheMainThread) {
    Runs runs;
    std::thread other([&] {
        t_atom atoms[1];
        atom_setfloat(&atoms[0], 2.5);
        defer(&runs, asMethod(recordDeferred), gensym("from"), 1, atoms);
        // Overwrites the atom once defer has returned. The routine must still see 2.5, so the
        // queue needs its own copy; the array itself is gone by the time the call runs.
        atoms[0].a_w.w_float = -1;
    });
    other.join();
    EXPECT_EQ(runs.count, 0);
    runPending();
    ASSERT_EQ(runs.count, 1);
    EXPECT_EQ(runs.recorded().at(0), "from 2.5");
    EXPECT_EQ(runs.threads.at(0), mainThread);
}

// The t_object header comes first, so a pointer to the struct can also be used as a pointer to the
// object.
struct Target {
    t_object header;
    Runs* runs;
};

t_class* targetClass() {
    static t_class* c = [] {
        t_class* k = class_new("test.deferTarget", nullptr, nullptr,
                               static_cast<long>(sizeof(Target)), nullptr, A_NOTHING);
        class_register(CLASS_NOBOX, k);
        return k;
    }();
    return c;
}

void recordTarget(Target* x, t_symbol* s, short, t_atom*) { x->runs->record(s->s_name); }

TEST_F(MainLoop, DeferredCallsOfAFreedObjectNeverRun) {
    Runs runs;
    auto* freed = static_cast<Target*>(object_alloc(targetClass()));
    auto* kept = static_cast<Target*>(object_alloc(targetClass()));
    ASSERT_TRUE(freed && kept);
    freed->runs = &runs;
    kept->runs = &runs;
    std::thread other([&] {
        defer(freed, asMethod(recordTarget), gensym("freed"), 0, nullptr);
        defer(kept, asMethod(recordTarget), gensym("kept"), 0, nullptr);
    });
    other.join();
    // The freed object now has two waiting calls, one deferred by another thread and one queued
    // low here. Both must vanish with it, while the call for kept stays.
    defer_low(freed, asMethod(recordTarget), gensym("freed low"), 0, nullptr);
    object_free(freed);
    EXPECT_TRUE(pumpUntilIdle(1s));
    EXPECT_EQ(runs.recorded(), (std::vector<std::string>{"kept"}));
    object_free(kept);
}

// An object whose deferred calls say who ran and which call it was; a call
// may carry a second atom, an object that it frees.
struct Tagged {
    t_object header;
    std::vector<std::string>* order;
    int id;
};

t_class* taggedClass() {
    static t_class* c = [] {
        t_class* k = class_new("test.deferTagged", nullptr, nullptr,
                               static_cast<long>(sizeof(Tagged)), nullptr, A_NOTHING);
        class_register(CLASS_NOBOX, k);
        return k;
    }();
    return c;
}

Tagged* newTagged(std::vector<std::string>& order, int id) {
    auto* x = static_cast<Tagged*>(object_alloc(taggedClass()));
    x->order = &order;
    x->id = id;
    return x;
}

std::string callText(int owner, long call) { return std::to_string(owner) + "." + std::to_string(call); }

void runTagged(Tagged* x, t_symbol*, short argc, t_atom* argv) {
    // Recorded before any free, since x may be the object freed below and its id could then no
    // longer be read.
    x->order->push_back(callText(x->id, atom_getlong(argv)));
    if (argc > 1) {
        object_free(atom_getobj(argv + 1));  // perhaps x itself: x is not touched after
    }
}

// Queues one numbered call for x. Without a victim the argument count is 1, so the routine never
// looks at the second atom. The atoms live on this stack frame, so the queue has to copy them.
void deferTagged(Tagged* x, long call, t_object* victim = nullptr) {
    t_atom atoms[2];
    atom_setlong(&atoms[0], call);
    atom_setobj(&atoms[1], victim);
    defer_low(x, asMethod(runTagged), nullptr, victim ? 2 : 1, atoms);
}

// What the queue should run: every call in the order queued, less those whose
// object was freed before their turn. `owner` -1 is a qelem.
struct ModelCall {
    int owner;
    std::string text;
    int victim = -1;
};

struct ModelRun {
    std::vector<std::string> ran;
    std::set<int> freed;
};

// Replays the queue by hand, starting from the objects already freed. A call is recorded before
// its victim is marked, so one that frees its own object still counts: call 7 of object 3 with
// victim 3 gives "3.7", and later calls of object 3 are skipped. A skipped call frees nothing, so
// its victim lives on.
ModelRun modelRun(const std::vector<ModelCall>& queued, std::set<int> freed) {
    ModelRun run{{}, std::move(freed)};
    for (const ModelCall& c : queued) {
        if (c.owner >= 0 && run.freed.count(c.owner)) {
            continue;
        }
        run.ran.push_back(c.text);
        if (c.victim >= 0) {
            run.freed.insert(c.victim);
        }
    }
    return run;
}

TEST_F(MainLoop, FreeingObjectsDropsExactlyTheirOwnCallsAndTheRestRunInOrder) {
    // A fixed seed gives the same sequence of owners on each run, so a failure can be repeated.
    std::mt19937 random(1101);
    std::vector<std::string> order;
    std::vector<Tagged*> objects;
    for (int i = 0; i < 300; ++i) {
        objects.push_back(newTagged(order, i));
    }
    // A deque keeps its elements in place as it grows at the end. Each qelem holds the address of
    // its Named, which a growing vector would move.
    std::deque<Named> qelemNames;
    std::vector<t_qelem*> qelems;
    std::vector<ModelCall> queued;
    for (long call = 0; call < 6000; ++call) {
        // Calls 50, 150 and so on up to 5950 become qelems, 60 in all, spread among the object
        // calls. They belong to no object, so no free may drop them or shift their place.
        if (call % 100 == 50) {
            Named& n = qelemNames.emplace_back(Named{&order, "qelem " + std::to_string(call)});
            qelems.push_back(qelem_new(&n, asMethod(appendName)));
            qelem_set(qelems.back());
            queued.push_back({-1, n.name});
            continue;
        }
        const int owner = static_cast<int>(random() % objects.size());
        deferTagged(objects[owner], call);
        queued.push_back({owner, callText(owner, call)});
    }
    std::vector<int> shuffled(objects.size());
    std::iota(shuffled.begin(), shuffled.end(), 0);
    std::shuffle(shuffled.begin(), shuffled.end(), random);
    // Half of the 300 objects, chosen by the shuffle. They are freed in shuffled order too, so the
    // frees do not follow the order of creation.
    std::set<int> freed(shuffled.begin(), shuffled.begin() + 150);
    for (int i : shuffled) {
        if (freed.count(i)) {
            object_free(objects[i]);
        }
    }
    // Records freed a moment ago are likely made again at the same addresses:
    // the calls of the new objects are theirs and run.
    for (int i = 300; i < 400; ++i) {
        objects.push_back(newTagged(order, i));
        deferTagged(objects.back(), 0);
        queued.push_back({i, callText(i, 0)});
    }

    ASSERT_TRUE(pumpUntilIdle(kovra::test::patience));
    // The new ids from 300 up are not in freed, so the model expects their calls even where an
    // address was used before.
    EXPECT_EQ(order, modelRun(queued, freed).ran);
    for (t_qelem* e : qelems) {
        qelem_free(e);
    }
    for (int i = 0; i < static_cast<int>(objects.size()); ++i) {
        if (!freed.count(i)) {
            object_free(objects[i]);
        }
    }
}

TEST_F(MainLoop, ACallThatFreesObjectsWhileTheQueueRunsDropsTheirLaterCalls) {
    std::mt19937 random(3104);
    std::vector<std::string> order;
    std::vector<Tagged*> objects;
    for (int i = 0; i < 200; ++i) {
        objects.push_back(newTagged(order, i));
    }
    // Each object is the victim of one call at most, sometimes its own.
    std::vector<int> victims(objects.size());
    std::iota(victims.begin(), victims.end(), 0);
    std::shuffle(victims.begin(), victims.end(), random);
    // The first 120 of a permutation of 200 ids, so no object can be freed twice.
    victims.resize(120);
    std::vector<ModelCall> queued;
    for (long call = 0; call < 4000; ++call) {
        const int owner = static_cast<int>(random() % objects.size());
        int victim = -1;
        // Calls 7, 37, 67 and so on offer 134 turns for 120 victims, so the list runs out and the
        // last turns queue plain calls.
        if (call % 30 == 7 && !victims.empty()) {
            victim = victims.back();
            victims.pop_back();
        }
        // Nothing is freed until the queue runs, which is after this loop, so the victim pointers
        // stored in the atoms are valid while queuing.
        deferTagged(objects[owner], call, victim >= 0 ? &objects[victim]->header : nullptr);
        queued.push_back({owner, callText(owner, call), victim});
    }

    ASSERT_TRUE(pumpUntilIdle(kovra::test::patience));
    // Starts with no object freed: the frees all happen inside the queued calls, and the model
    // works them out as it goes.
    const ModelRun expected = modelRun(queued, {});
    EXPECT_EQ(order, expected.ran);
    // The objects that no call freed are still there.
    for (int i = 0; i < static_cast<int>(objects.size()); ++i) {
        if (!expected.freed.count(i)) {
            EXPECT_EQ(object_free(objects[i]), MAX_ERR_NONE) << "object " << i;
        }
    }
}

// Threads defer calls for objects they make and free; the main thread runs
// the queue meanwhile. Each object's calls run in the order queued, none after
// its free returned, and all of those of an object never freed.
struct Track {
    std::atomic<bool> freed{false};
    std::atomic<bool> ranAfterFree{false};
    long next = 0;  // main thread only
    bool outOfOrder = false;
    long queued = 0;  // its thread only
};

struct Counted {
    t_object header;
    Track* track;
};

t_class* countedClass() {
    static t_class* c = [] {
        t_class* k = class_new("test.deferCounted", nullptr, nullptr,
                               static_cast<long>(sizeof(Counted)), nullptr, A_NOTHING);
        class_register(CLASS_NOBOX, k);
        return k;
    }();
    return c;
}

void runCounted(Counted* x, t_symbol*, short, t_atom* argv) {
    Track* t = x->track;
    if (t->freed) {
        t->ranAfterFree = true;
    }
    // Calls are numbered from 0 for each object, so the number must equal the count of runs so
    // far. If call 3 were lost and call 4 came while next is 3, the flag would be set.
    if (atom_getlong(argv) != t->next++) {
        t->outOfOrder = true;
    }
}

TEST_F(MainLoop, ObjectsFreedOnOtherThreadsWhileTheirCallsRunLoseOnlyTheirLaterCalls) {
    constexpr int threads = 4;
    // Each producer adds to its own deque, so the deques need no lock. Growing at the end does not
    // move a Track, which matters because objects and queued calls reach it by pointer.
    std::vector<std::deque<Track>> tracks(threads);
    std::vector<std::vector<Counted*>> kept(threads);
    std::atomic<int> finished{0};
    std::vector<std::thread> producers;
    for (int p = 0; p < threads; ++p) {
        producers.emplace_back([&, p] {
            std::mt19937 random(p + 1);
            auto make = [&] {
                auto* x = static_cast<Counted*>(object_alloc(countedClass()));
                x->track = &tracks[p].emplace_back();
                return x;
            };
            std::vector<Counted*> objects(8);
            for (Counted*& x : objects) {
                x = make();
            }
            for (int i = 0; i < 3000; ++i) {
                Counted* x = objects[random() % objects.size()];
                // Each 40th step frees an object instead of deferring a call: i = 39, 79 and so
                // on, 75 times per producer.
                if (i % 40 == 39) {
                    // Taken before the free, because x cannot be read afterwards while its Track
                    // lives on.
                    Track* t = x->track;
                    object_free(x);
                    // Set only once object_free has returned. A run that was in progress when the
                    // free began is allowed; one that starts after this point is reported by
                    // runCounted.
                    t->freed = true;
                    // make() is evaluated once, as an argument, so the slot of the freed object
                    // gets one new object with a fresh Track.
                    std::replace(objects.begin(), objects.end(), x, make());
                    continue;
                }
                t_atom a;
                atom_setlong(&a, x->track->queued++);
                defer(x, asMethod(runCounted), nullptr, 1, &a);
            }
            kept[p] = objects;
            ++finished;
        });
    }
    // Pumps while the producers work, so that frees on their threads meet calls running on this
    // one.
    const bool done = pumpUntil([&] { return finished == threads; }, kovra::test::patience);
    for (auto& t : producers) {
        t.join();
    }
    // Checked only after the joins: leaving the test with a joinable std::thread would end the
    // program.
    ASSERT_TRUE(done);
    ASSERT_TRUE(pumpUntilIdle(kovra::test::patience));
    for (int p = 0; p < threads; ++p) {
        for (const Track& t : tracks[p]) {
            EXPECT_FALSE(t.ranAfterFree);
            EXPECT_FALSE(t.outOfOrder);
            // A freed object may have lost waiting calls, so its counts can differ. For the
            // others, as many must have run as were queued.
            if (!t.freed) {
                EXPECT_EQ(t.next, t.queued);
            }
        }
        for (Counted* x : kept[p]) {
            object_free(x);
        }
    }
}

TEST_F(MainLoop, ClockRunsOnTheSchedulerThreadWhenSetFromAnyThread) {
    Runs runs;
    t_clock* c = clock_new(&runs, asMethod(recordRun));
    ASSERT_NE(c, nullptr);
    std::thread::id setter;
    std::thread other([&] {
        setter = std::this_thread::get_id();
        clock_fdelay(c, 0);
    });
    other.join();
    ASSERT_TRUE(pumpUntil([&] { return runs.count == 1; }, 5s));
    // The run was on neither the main thread nor the thread that set the clock.
    EXPECT_NE(runs.threads.at(0), mainThread);
    EXPECT_NE(runs.threads.at(0), setter);

    clock_delay(c, 50);
    clock_fdelay(c, 1);  // moves the same run, never adds one
    ASSERT_TRUE(pumpUntilIdle(5s));
    // One run from the first delay and one from the two later calls together.
    EXPECT_EQ(runs.count, 2);
    EXPECT_EQ(runs.threads.at(1), runs.threads.at(0));
    object_free(c);
}

TEST_F(MainLoop, ClockUnsetFromAnotherThreadCancels) {
    Runs runs;
    t_clock* c = clock_new(&runs, asMethod(recordRun));
    clock_fdelay(c, 2000);  // far enough that a slow thread start cannot let it run
    EXPECT_FALSE(isIdle());
    std::thread other([c] { clock_unset(c); });
    other.join();
    EXPECT_TRUE(isIdle());
    pumpFor(60ms);
    EXPECT_EQ(runs.count, 0);
    freeobject(c);
}

TEST_F(MainLoop, FreeingAClockWaitsForItsRunInProgress) {
    SlowRun slow;
    t_clock* c = clock_new(&slow, asMethod(runSlowly));
    clock_fdelay(c, 0);
    // The clock runs without the main loop, so polling is enough. It makes sure that the free
    // below meets a routine already under way.
    ASSERT_TRUE(waitUntil([&] { return slow.started.load(); }));
    object_free(c);
    EXPECT_TRUE(slow.done);
}

TEST_F(MainLoop, FreeingAScheduledClockCancelsIt) {
    Runs runs;
    t_clock* c = clock_new(&runs, asMethod(recordRun));
    clock_fdelay(c, 2000);
    object_free(c);
    EXPECT_TRUE(isIdle());
    pumpFor(40ms);
    EXPECT_EQ(runs.count, 0);
}

struct SelfFreeingClock {
    t_clock* clock = nullptr;
    std::atomic<int> runs{0};
};

void freeOwnClock(SelfFreeingClock* s) {
    ++s->runs;
    object_free(s->clock);
}

TEST_F(MainLoop, ClockMayBeFreedInsideItsRoutine) {
    SelfFreeingClock s;
    s.clock = clock_new(&s, asMethod(freeOwnClock));
    clock_fdelay(s.clock, 0);
    EXPECT_TRUE(pumpUntil([&] { return s.runs == 1; }, 5s));
    // The count rises before the routine frees its clock, so seeing 1 does not yet mean that the
    // free is over.
    EXPECT_TRUE(pumpUntilIdle(5s));
}

void* waitForRelease(void* arg) {
    auto* release = static_cast<std::atomic<bool>*>(arg);
    while (!release->load()) {
        systhread_sleep(1);
    }
    return nullptr;
}

TEST_F(MainLoop, IdleMeansNothingQueuedNoClockScheduledNoThreadAlive) {
    EXPECT_TRUE(isIdle());

    Runs runs;
    t_qelem* q = qelem_new(&runs, asMethod(recordRun));
    qelem_set(q);
    EXPECT_FALSE(isIdle());
    runPending();
    EXPECT_TRUE(isIdle());
    qelem_free(q);

    t_clock* c = clock_new(&runs, asMethod(recordRun));
    clock_fdelay(c, 10000);
    EXPECT_FALSE(isIdle());
    clock_unset(c);
    EXPECT_TRUE(isIdle());
    object_free(c);

    std::atomic<bool> release{false};
    t_systhread thread = nullptr;
    ASSERT_EQ(systhread_create(asMethod(waitForRelease), &release, 0, 0, 0, &thread), 0);
    // Nothing is queued here; the living thread alone must keep the host busy until the timeout.
    EXPECT_FALSE(pumpUntilIdle(20ms));
    release = true;
    EXPECT_TRUE(pumpUntilIdle(5s));
    // The thread has already ended, but it was not detached, so its handle is still joined.
    systhread_join(thread, nullptr);
}

TEST_F(MainLoop, PumpUntilSeesOtherThreadsAndTimesOut) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(pumpUntil([] { return false; }, 20ms));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);

    std::atomic<bool> flag{false};
    std::thread other([&] {
        std::this_thread::sleep_for(5ms);
        flag = true;
    });
    // The flag is raised by a plain thread that queues nothing, so the pump has to keep testing
    // the condition even with no work to run.
    EXPECT_TRUE(pumpUntil([&] { return flag.load(); }, 5s));
    other.join();
}

}  // namespace
