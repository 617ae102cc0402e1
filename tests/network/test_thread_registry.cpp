/*
 * Starts threads through a registry and checks that it counts them until they are joined. Each job
 * ends by calling threadExit, and the count must then fall to zero in one of two ways: while the
 * test pumps the host's main loop, or inside joinAllThreads, which has to wait for a thread still
 * running. The jobs and the tests share two atomics, which each test resets before it creates a
 * thread.
 */
#include "thread_registry.h"

#include "peer.h"

#include "host.h"
#include "kovra/host_control.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace kovra {
namespace {

using namespace std::chrono_literals;

class ThreadRegistryTest : public ::testing::Test {
protected:
    void SetUp() override { host::initialise(); }
    void TearDown() override { EXPECT_TRUE(host::pumpUntilIdle(test::patience)); }
};

std::atomic<int> finished{0};

void* quickJob(void*) {
    // Counted before threadExit, so once the registry is empty all 100 increments have been made.
    finished.fetch_add(1);
    threadExit();
}

TEST_F(ThreadRegistryTest, FinishedThreadsAreJoinedOnTheMainThread) {
    finished = 0;
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(createThread(asMethod(&quickJob), nullptr, 0), 0);
    }
    ASSERT_TRUE(host::pumpUntil([] { return registeredThreadCount() == 0; }, test::patience));
    EXPECT_EQ(finished.load(), 100);
}

TEST_F(ThreadRegistryTest, AFailedCreateRecordsNothing) {
    host::failSysthreadCreate(1);
    EXPECT_NE(createThread(asMethod(&quickJob), nullptr, 0), 0);
    EXPECT_EQ(registeredThreadCount(), 0u);
}

std::atomic<bool> releaseBlocked{false};

void* blockedJob(void*) {
    while (!releaseBlocked.load()) {
        std::this_thread::sleep_for(1ms);
    }
    threadExit();
}

TEST_F(ThreadRegistryTest, ThreadsStillRunningAreJoinedAtUnload) {
    releaseBlocked = false;
    ASSERT_EQ(createThread(asMethod(&blockedJob), nullptr, 0), 0);
    EXPECT_EQ(registeredThreadCount(), 1u);
    // The main thread is about to wait in joinAllThreads, so another thread has to release the
    // job.
    std::thread releaser([] {
        std::this_thread::sleep_for(30ms);
        releaseBlocked = true;
    });
    joinAllThreads();  // what the registry does when the plug-in unloads
    releaser.join();
    EXPECT_EQ(registeredThreadCount(), 0u);
}

}  // namespace
}  // namespace kovra
