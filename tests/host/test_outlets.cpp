// Outlets: numbered by position (created right to left), synchronous and depth
// first along cords in the order they were made, then taps; from any thread.
#include "patch.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

using namespace kovra::test;
using kovra::host::connect;

namespace {

// Appends "<name>: <text>" for every message that leaves an outlet.
class Sequence {
public:
    void watch(t_object* x, long outlet, std::string name) {
        kovra::host::tapOutlet(x, outlet, [this, name](t_symbol* s, long argc, const t_atom* argv) {
            Message m{s->s_name, std::vector<t_atom>(argv, argv + argc), {}};
            std::lock_guard lock(mutex_);
            seen_.push_back(name + ": " + m.text());
        });
    }
    std::vector<std::string> seen() const {
        std::lock_guard lock(mutex_);
        return seen_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> seen_;
};

}  // namespace

TEST(Outlets, NumberedFromTheLeftAsCreatedRightToLeft) {
    Patch patch;
    t_object* x = patch.create("kovra.hosttest");
    // The echo outlet was created last and is the leftmost.
    Recorder& left = patch.record(x, 0);
    Recorder& middle = patch.record(x, 1);
    Recorder& right = patch.record(x, 2);
    patch.send(x, "bang");
    EXPECT_EQ(left.texts(), (std::vector<std::string>{"m bang"}));
    EXPECT_EQ(middle.texts(), (std::vector<std::string>{"0 0"}));
    EXPECT_EQ(right.size(), 0u);
    patch.send(x, "relay 2 hello 1 2");
    patch.send(x, "relay 2 7 8");
    EXPECT_EQ(right.texts(), (std::vector<std::string>{"hello 1 2", "7 8"}));
    EXPECT_EQ(right.at(1).selector, "list");
    // A list outlet sends whatever it is given.
    patch.send(x, "relay 1 free text");
    EXPECT_EQ(middle.at(middle.size() - 1).selector, "free");
}

TEST(Outlets, DepthFirstInCordOrderThenTaps) {
    Patch patch;
    t_object* a = patch.create("kovra.hosttest");
    t_object* b = patch.create("kovra.hosttest");
    t_object* c = patch.create("kovra.hosttest");
    t_object* d = patch.create("kovra.hosttest");
    Sequence seq;
    seq.watch(a, 2, "a");
    seq.watch(b, 0, "b");
    seq.watch(c, 0, "c");
    seq.watch(d, 0, "d");
    ASSERT_TRUE(connect(a, 2, b, 0));
    ASSERT_TRUE(connect(a, 2, c, 1));
    ASSERT_TRUE(connect(b, 0, d, 0));
    patch.send(a, "relay 2 go");
    EXPECT_EQ(seq.seen(), (std::vector<std::string>{
                              "d: m anything m anything go",
                              "b: m anything go",
                              "c: m anything go",
                              "a: go",
                          }));
}

TEST(Outlets, CordsAreCheckedAndGoWithTheirObjects) {
    Patch patch;
    t_object* a = patch.create("kovra.hosttest");
    t_object* b = patch.create("kovra.hosttest");
    t_object* typed = patch.create("kovra.hosttyped 1");
    EXPECT_FALSE(connect(a, 3, b, 0));
    EXPECT_FALSE(connect(a, 0, b, 5));
    EXPECT_FALSE(connect(a, 0, typed, 1));
    EXPECT_FALSE(connect(a, -1, b, 0));
    ASSERT_TRUE(connect(a, 2, b, 4));
    Recorder& bEcho = patch.record(b, 0);
    patch.send(a, "relay 2 1.5");
    EXPECT_EQ(bEcho.texts(), (std::vector<std::string>{"m ft4 1.5"}));
    patch.free(b);
    Recorder& aRight = patch.record(a, 2);
    patch.send(a, "relay 2 1.5");
    EXPECT_EQ(aRight.size(), 1u);
    EXPECT_EQ(kovra::host::outletCount(b), 0);
}

TEST(Outlets, AFreeTakesItsOwnCordsAndNoOtherWhicheverEndGoesFirst) {
    Patch patch;
    t_object* a = patch.create("kovra.hosttest");
    t_object* b = patch.create("kovra.hosttest");
    t_object* c = patch.create("kovra.hosttest");
    t_object* d = patch.create("kovra.hosttest");
    ASSERT_TRUE(connect(a, 2, b, 0));
    ASSERT_TRUE(connect(a, 2, c, 0));
    ASSERT_TRUE(connect(b, 0, c, 0));
    ASSERT_TRUE(connect(a, 2, c, 0));
    Sequence seq;
    seq.watch(c, 0, "c");
    patch.free(b);
    patch.send(a, "relay 2 go");
    EXPECT_EQ(seq.seen(), (std::vector<std::string>{"c: m anything go", "c: m anything go"}));
    // The source goes first, then the object its cords reached.
    patch.free(a);
    ASSERT_TRUE(connect(d, 2, c, 0));
    patch.send(d, "relay 2 again");
    EXPECT_EQ(seq.seen().size(), 3u);
    patch.free(c);
    Recorder& dRight = patch.record(d, 2);
    patch.send(d, "relay 2 alone");
    EXPECT_EQ(dRight.texts(), (std::vector<std::string>{"alone"}));
}

TEST(Outlets, DeliverInTheSendingThread) {
    Patch patch;
    t_object* a = patch.create("kovra.hosttest");
    t_object* b = patch.create("kovra.hosttest");
    ASSERT_TRUE(connect(a, 2, b, 0));
    Recorder& bEcho = patch.record(b, 0);
    std::thread::id worker;
    std::thread t([&] {
        worker = std::this_thread::get_id();
        kovra::host::sendText(a, 0, "relay 2 from thread");
    });
    t.join();
    ASSERT_EQ(bEcho.size(), 1u);
    EXPECT_EQ(bEcho.at(0).thread, worker);
    EXPECT_EQ(bEcho.at(0).text(), "m anything from thread");
}

TEST(Outlets, AFeedbackLoopStopsWithAnError) {
    Patch patch;
    t_object* a = patch.create("kovra.hosttest");
    ASSERT_TRUE(connect(a, 0, a, 0));
    Recorder& echo = patch.record(a, 0);
    patch.send(a, "bang");
    EXPECT_TRUE(patch.windowContains("kovra.hosttest: error: stack overflow"));
    EXPECT_GT(echo.size(), 10u);
}

namespace {

size_t overflowPosts(const Patch& patch) {
    return patch.windowCount("kovra.hosttest: error: stack overflow");
}

}  // namespace

TEST(Outlets, AFanningLoopStopsItsWholeEventWithOnePost) {
    Patch patch;
    t_object* a = patch.create("kovra.hosttest");
    // Every message leaves through both outlets, each wired back: two
    // messages at the next level for each one, 2^256 of them at the bottom.
    ASSERT_TRUE(connect(a, 1, a, 0));
    ASSERT_TRUE(connect(a, 0, a, 0));
    Recorder& first = patch.record(a, 1);
    Recorder& second = patch.record(a, 0);
    patch.send(a, "bang");
    EXPECT_EQ(overflowPosts(patch), 1u);
    // The chain down the first outlet reached 256 messages; after that no
    // outlet passed anything in the event.
    EXPECT_EQ(first.size(), 256u);
    EXPECT_EQ(second.size(), 0u);
    // The next event runs as usual, down to its own overflow.
    patch.send(a, "bang");
    EXPECT_EQ(overflowPosts(patch), 2u);
    EXPECT_EQ(first.size(), 512u);
}

TEST(Outlets, AnOverflowStopsOnlyTheEventOfItsOwnThread) {
    Patch patch;
    t_object* loop = patch.create("kovra.hosttest");
    ASSERT_TRUE(connect(loop, 1, loop, 0));
    ASSERT_TRUE(connect(loop, 0, loop, 0));
    t_object* b = patch.create("kovra.hosttest");
    t_object* c = patch.create("kovra.hosttest");
    ASSERT_TRUE(connect(b, 0, c, 0));
    Recorder& cEcho = patch.record(c, 0);
    // The worker's event holds in its first outlet call while the main
    // thread's event overflows; its second outlet call still passes.
    std::mutex m;
    std::condition_variable cv;
    bool entered = false;
    bool overflowDone = false;
    kovra::host::tapOutlet(b, 1, [&](t_symbol*, long, const t_atom*) {
        std::unique_lock lock(m);
        entered = true;
        cv.notify_all();
        cv.wait(lock, [&] { return overflowDone; });
    });
    std::thread worker([&] { kovra::host::sendText(b, 0, "bang"); });
    bool held = false;
    {
        std::unique_lock lock(m);
        held = cv.wait_for(lock, patience, [&] { return entered; });
    }
    EXPECT_TRUE(held);
    patch.send(loop, "bang");
    EXPECT_EQ(overflowPosts(patch), 1u);
    {
        std::lock_guard lock(m);
        overflowDone = true;
    }
    cv.notify_all();
    worker.join();
    ASSERT_EQ(cEcho.size(), 1u);
    EXPECT_EQ(cEcho.at(0).text(), "m anything m bang");
}
