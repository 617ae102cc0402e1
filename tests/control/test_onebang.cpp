// kovra.onebang through the host: one bang when every activation inlet has
// had a message, re-armed by the rightmost inlet; messages from two threads.
#include "outlet_sequence.h"
#include "patch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

using namespace kovra::test;

namespace {

// One step of a scripted case, sent through the given inlet.
struct Send {
    long inlet;
    const char* message;
    bool bangs;  // the message is followed by one bang
};

// The sends of a case go to one object in order, so marks and the armed state carry over from step
// to step.
struct Case {
    const char* box;
    std::vector<Send> sends;
};

class OneBang : public ::testing::Test {
protected:
    Patch patch;
};

}  // namespace

// With argument 2, inlets 0 and 1 activate and inlet 2 re-arms. The second 0 adds nothing, 1
// completes the set and bangs, and the next 0 and 1 come while disarmed. They leave no marks:
// after the re-arm, inlet 1 alone stays silent until 0 arrives.
TEST_F(OneBang, BangsOnceWhenEveryInletWasActivated) {
    const Case cases[] = {
        {"kovra.onebang 2",
         {{0, "bang", false}, {0, "bang", false}, {1, "bang", true}, {0, "bang", false},
          {1, "5", false}, {2, "bang", false}, {1, "bang", false}, {0, "bang", true}}},
        // N below 1 is 1: inlet 0 bangs, inlet 1 re-arms.
        {"kovra.onebang 0", {{0, "bang", true}, {0, "bang", false}, {1, "x", false},
                             {0, "1 2", true}}},
        {"kovra.onebang -5", {{0, "2.5", true}, {1, "bang", false}, {0, "foo", true}}},
        {"kovra.onebang", {{0, "bang", true}, {0, "bang", false}}},
        // Clearing while armed forgets the marks so far.
        {"kovra.onebang 3",
         {{0, "bang", false}, {1, "bang", false}, {3, "bang", false}, {2, "bang", false},
          {0, "bang", false}, {1, "bang", true}}},
        // Any kind of message counts.
        {"kovra.onebang 4",
         {{0, "bang", false}, {1, "7", false}, {2, "1.5", false}, {3, "a b c", true},
          {4, "1 2 3", false}, {3, "list 1 2", false}, {2, "int 3", false},
          {1, "float 2", false}, {0, "set", true}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.box);
        t_object* x = patch.create(c.box);
        OutletSequence out(x);
        int step = 0;
        for (const Send& s : c.sends) {
            SCOPED_TRACE("step " + std::to_string(step++) + ": " + s.message + " to inlet " +
                         std::to_string(s.inlet));
            patch.send(x, s.message, s.inlet);
            // Taking the output after each step ties a bang to the message that caused it, where a
            // total at the end could not.
            EXPECT_EQ(out.take(), s.bangs ? std::vector<std::string>{"0: bang"}
                                          : std::vector<std::string>{});
        }
        patch.free(x);
    }
    EXPECT_FALSE(patch.windowContains("error"));
}

TEST_F(OneBang, InletsAndHelpTexts) {
    t_object* x = patch.create("kovra.onebang 3");
    // Three activation inlets plus the one that clears.
    EXPECT_EQ(kovra::host::inletCount(x), 4);
    EXPECT_EQ(kovra::host::outletCount(x), 1);
    EXPECT_EQ(kovra::host::assistText(x, false, 0), "Activate Inlet 0");
    EXPECT_EQ(kovra::host::assistText(x, false, 2), "Activate Inlet 2");
    EXPECT_EQ(kovra::host::assistText(x, false, 3), "Clear States");
    EXPECT_EQ(kovra::host::assistText(x, true, 0), "(bang) When All Inlets Were Banged");
}

TEST_F(OneBang, TwoThreadsActivatingTheirInletsGiveOneBangPerRound) {
    t_object* x = patch.create("kovra.onebang 2");
    Recorder& bangs = patch.record(x, 0);
    constexpr int rounds = 100;
    // Each round: both threads activate their inlet at once, then the main
    // thread re-arms once both are done.
    std::atomic<int> done{0};
    // Number of the round the activators may play. Only the main thread advances it.
    std::atomic<int> round{0};
    auto activator = [&](long inlet) {
        for (int r = 0; r < rounds; ++r) {
            // Without this wait a fast thread could activate again before the re-arm, and that
            // mark would be lost.
            while (round.load() != r) {
                std::this_thread::yield();
            }
            kovra::host::sendText(x, inlet, "bang");
            // Counted after the send has returned, so a full count means both messages were
            // handled.
            done.fetch_add(1);
        }
    };
    std::thread left(activator, 0);
    std::thread right(activator, 1);
    for (int r = 0; r < rounds; ++r) {
        // The count is never reset: round 0 ends at 2, round 99 at 200.
        while (done.load() != 2 * (r + 1)) {
            std::this_thread::yield();
        }
        // EXPECT rather than ASSERT, as an early return would destroy threads that are still
        // joinable and end the program.
        EXPECT_EQ(bangs.size(), static_cast<size_t>(r + 1));
        kovra::host::sendText(x, 2, "bang");
        // Opened only after the re-arm, so that both activations of the next round meet an armed
        // object.
        round.store(r + 1);
    }
    left.join();
    right.join();
    EXPECT_EQ(bangs.size(), static_cast<size_t>(rounds));
}
