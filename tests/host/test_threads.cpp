// systhread_*: threads, their handles and exit, mutexes, conditions and the
// failure on demand of thread creation.
#include "kovra/host_control.h"
#include "kovra/max.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;
using namespace kovra::host;

// Checks the systhread calls by starting small routines that write what they saw into a probe
// struct, and reading the struct from the test thread. Probe fields that are not atomic are read
// after a join, which makes the thread's writes visible. A probe or flag lives on the test's
// stack, so the thread must be joined, or the host seen idle, before the test returns. Plain
// std::thread is used beside the host's own threads where a caller the host did not start is
// needed.
template <typename F>
method asMethod(F fn) {
    return reinterpret_cast<method>(reinterpret_cast<void (*)()>(fn));
}

class Threads : public ::testing::Test {
protected:
    void SetUp() override {
        initialise();
        ASSERT_TRUE(pumpUntilIdle(5s));
    }
    void TearDown() override { EXPECT_TRUE(pumpUntilIdle(5s)); }
};

struct SelfProbe {
    t_systhread self = nullptr;
    t_systhread again = nullptr;
    // Starts at -1, which is neither answer of systhread_ismainthread, so a routine that never ran
    // would show.
    short main = -1;
};

void* recordSelf(void* arg) {
    auto* probe = static_cast<SelfProbe*>(arg);
    probe->self = systhread_self();
    probe->again = systhread_self();
    probe->main = systhread_ismainthread();
    // The number travels as a pointer and comes back from the join as an unsigned int.
    return reinterpret_cast<void*>(static_cast<intptr_t>(42));
}

TEST_F(Threads, SelfIsTheHandleCreateGaveAndJoinGivesTheResult) {
    SelfProbe probe;
    t_systhread thread = nullptr;
    ASSERT_EQ(systhread_create(asMethod(recordSelf), &probe, 0, 0, 0, &thread), 0);
    unsigned int result = 0;
    ASSERT_EQ(systhread_join(thread, &result), 0);
    EXPECT_EQ(probe.self, thread);
    EXPECT_EQ(probe.again, thread);
    EXPECT_EQ(probe.main, 0);
    EXPECT_EQ(result, 42u);
}

TEST_F(Threads, ThreadsNotStartedHereHaveStableDistinctHandles) {
    EXPECT_EQ(systhread_ismainthread(), 1);
    t_systhread mainHandle = systhread_self();
    EXPECT_NE(mainHandle, nullptr);
    EXPECT_EQ(systhread_self(), mainHandle);
    t_systhread other = nullptr;
    short otherIsMain = -1;
    // Started by the standard library, so no create call gave this thread a handle; asking for one
    // must still give a value of its own.
    std::thread t([&] {
        other = systhread_self();
        otherIsMain = systhread_ismainthread();
    });
    t.join();
    EXPECT_NE(other, nullptr);
    EXPECT_NE(other, mainHandle);
    EXPECT_EQ(otherIsMain, 0);
}

struct ExitProbe {
    std::atomic<bool> caught{false};
    std::atomic<bool> cleanedUp{false};
    std::atomic<bool> pastExit{false};
};

void* exitThroughCatch(void* arg) {
    auto* probe = static_cast<ExitProbe*>(arg);
    // A local whose destructor leaves a mark: it shows that the exit unwinds the stack instead of
    // just stopping the thread.
    struct Cleanup {
        ExitProbe* probe;
        ~Cleanup() { probe->cleanedUp = true; }
    } cleanup{probe};
    try {
        systhread_exit(7);
    } catch (...) {
        // glibc ends the thread with a forced unwind: it must be rethrown.
        probe->caught = true;
        throw;
    }
    // Reached only if systhread_exit came back to its caller.
    probe->pastExit = true;
    return nullptr;
}

TEST_F(Threads, ExitEndsTheThreadThroughCatchBlocksAndDestructors) {
    ExitProbe probe;
    t_systhread thread = nullptr;
    ASSERT_EQ(systhread_create(asMethod(exitThroughCatch), &probe, 0, 0, 0, &thread), 0);
    unsigned int status = 0;
    ASSERT_EQ(systhread_join(thread, &status), 0);
    EXPECT_EQ(status, 7u);
    EXPECT_TRUE(probe.caught);
    EXPECT_TRUE(probe.cleanedUp);
    EXPECT_FALSE(probe.pastExit);
}

void* waitForRelease(void* arg) {
    auto* release = static_cast<std::atomic<bool>*>(arg);
    while (!release->load()) {
        systhread_sleep(1);
    }
    return nullptr;
}

TEST_F(Threads, DetachedThreadKeepsTheHostBusyUntilItEnds) {
    std::atomic<bool> release{false};
    t_systhread thread = nullptr;
    ASSERT_EQ(systhread_create(asMethod(waitForRelease), &release, 0, 0, 0, &thread), 0);
    ASSERT_EQ(systhread_detach(thread), 0);
    EXPECT_FALSE(isIdle());
    release = true;
    // A detached thread cannot be joined, so waiting for idle is what keeps release alive until
    // the thread has stopped reading it.
    EXPECT_TRUE(pumpUntilIdle(5s));
}

TEST_F(Threads, SmallStackSizeIsRaisedToTheMinimum) {
    SelfProbe probe;
    t_systhread thread = nullptr;
    // Asks for a stack size of 1, far too little to run on. The thread must still start and report
    // its handle.
    ASSERT_EQ(systhread_create(asMethod(recordSelf), &probe, 1, 0, 0, &thread), 0);
    ASSERT_EQ(systhread_join(thread, nullptr), 0);
    EXPECT_EQ(probe.self, thread);
}

void* countRun(void* arg) {
    ++*static_cast<std::atomic<int>*>(arg);
    return nullptr;
}

TEST_F(Threads, CreateFailsOnDemandAndStartsNothing) {
    std::atomic<int> runs{0};
    // Makes the next two creations fail. Each must leave the handle null and the host idle, and
    // the third then works as usual, so the routine runs once in total.
    failSysthreadCreate(2);
    for (int i = 0; i < 2; ++i) {
        t_systhread thread = nullptr;
        EXPECT_NE(systhread_create(asMethod(countRun), &runs, 0, 0, 0, &thread), 0);
        EXPECT_EQ(thread, nullptr);
        EXPECT_TRUE(isIdle());
    }
    t_systhread thread = nullptr;
    ASSERT_EQ(systhread_create(asMethod(countRun), &runs, 0, 0, 0, &thread), 0);
    ASSERT_EQ(systhread_join(thread, nullptr), 0);
    EXPECT_EQ(runs, 1);
}

TEST_F(Threads, MutexTrylockGivesZeroWhenTakenAndOnlyRecursiveOnesNest) {
    struct Case {
        long flags;
        bool nests;
    };
    for (const Case& c : {Case{SYSTHREAD_MUTEX_NORMAL, false}, Case{SYSTHREAD_MUTEX_RECURSIVE, true}}) {
        SCOPED_TRACE(c.flags);
        t_systhread_mutex m = nullptr;
        ASSERT_EQ(systhread_mutex_new(&m, c.flags), 0);
        EXPECT_EQ(systhread_mutex_trylock(m), 0);
        // A second try by the thread that already holds the mutex: refused for a normal one,
        // granted for a recursive one.
        EXPECT_EQ(systhread_mutex_trylock(m) == 0, c.nests);
        long fromOther = 0;
        // Tried from another thread, because the holder itself would be let into a recursive mutex
        // again.
        std::thread other([&] { fromOther = systhread_mutex_trylock(m); });
        other.join();
        EXPECT_NE(fromOther, 0);
        // The recursive mutex was taken twice and needs two unlocks before another thread can have
        // it.
        if (c.nests) {
            systhread_mutex_unlock(m);
        }
        EXPECT_EQ(systhread_mutex_unlock(m), 0);
        std::thread later([&] {
            fromOther = systhread_mutex_trylock(m);
            if (fromOther == 0) {
                // Released by the thread that took it, so the mutex is free again when it is
                // destroyed below.
                systhread_mutex_unlock(m);
            }
        });
        later.join();
        EXPECT_EQ(fromOther, 0);
        EXPECT_EQ(systhread_mutex_free(m), 0);
    }
}

struct Handoff {
    t_systhread_mutex mutex = nullptr;
    t_systhread_cond cond = nullptr;
    int value = 0;
};

void* produce(void* arg) {
    auto* h = static_cast<Handoff*>(arg);
    for (int i = 1; i <= 100; ++i) {
        systhread_mutex_lock(h->mutex);
        // Changed and signalled under the mutex, so the waiter cannot miss the change between
        // testing the value and going to sleep.
        h->value = i;
        systhread_cond_signal(h->cond);
        systhread_mutex_unlock(h->mutex);
    }
    return nullptr;
}

TEST_F(Threads, ConditionWakesTheWaiter) {
    Handoff h;
    ASSERT_EQ(systhread_mutex_new(&h.mutex, 0), 0);
    ASSERT_EQ(systhread_cond_new(&h.cond, 0), 0);
    t_systhread thread = nullptr;
    ASSERT_EQ(systhread_create(asMethod(produce), &h, 0, 0, 0, &thread), 0);
    systhread_mutex_lock(h.mutex);
    // Tests the value and not the wake-up: the producer may have finished before the first wait,
    // several signals may pass during one wake, and a wait can end without a signal. The wait
    // gives up the mutex while it sleeps, which lets the producer go on.
    while (h.value < 100) {
        systhread_cond_wait(h.cond, h.mutex);
    }
    systhread_mutex_unlock(h.mutex);
    systhread_join(thread, nullptr);
    EXPECT_EQ(h.value, 100);
    // With the producer joined nobody is waiting, and a broadcast must still succeed.
    EXPECT_EQ(systhread_cond_broadcast(h.cond), 0);
    EXPECT_EQ(systhread_cond_free(h.cond), 0);
    EXPECT_EQ(systhread_mutex_free(h.mutex), 0);
}

TEST_F(Threads, SleepWaitsAtLeastTheTime) {
    const auto start = std::chrono::steady_clock::now();
    systhread_sleep(5);
    // Only the lower bound is checked, since a busy system may wake the thread later.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 5ms);
}

}  // namespace
