// The audio thread running freely in real time while messages, frees, cords
// and flags change the patch from the main thread and another thread.
#include "signal_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace kovra;
using namespace kovra::test;
using namespace std::chrono_literals;

namespace {

class Play : public ::testing::Test {
protected:
    Play() { registerTestSignalClasses(); }

    // Pumps until the audio thread has run `blocks` more blocks.
    bool waitBlocks(long long blocks) {
        // The target is fixed at the call, so earlier blocks do not count: with 10 done and 2
        // asked for, it waits for 12. The wait is bounded, and callers check the result so that a
        // stalled audio thread fails the test.
        const long long target = host::dspBlocksDone() + blocks;
        return patch.pumpUntil([&] { return host::dspBlocksDone() >= target; }, 20s);
    }

    Patch patch;
};

}  // namespace

TEST_F(Play, MessagesFromTwoThreadsMeetTheAudioThread) {
    t_object* phasor = patch.create("kovra.phasor~ 100");
    t_object* capture = patch.create("capture~ 1000000");
    host::connect(phasor, 0, capture, 0);
    AudioSession session(44100.0, 64);
    ASSERT_TRUE(host::dspPlay(60s));
    std::atomic<bool> done{false};
    std::thread other([&] {
        // Frequencies are 0 or multiples of 50 up to 300, and phases go from 0 to 1 in steps of
        // 0.125, so rests, ramps and jumps are mixed.
        for (int i = 0; !done.load(); ++i) {
            t_atom a;
            atom_setfloat(&a, i % 3 == 0 ? 0.0 : 50.0 * (i % 7));
            host::sendMessage(phasor, 0, gensym("float"), 1, &a);
            atom_setfloat(&a, 0.125 * (i % 9));
            host::sendMessage(phasor, 1, gensym("float"), 1, &a);
            std::this_thread::yield();
        }
    });
    for (int i = 0; i < 200; ++i) {
        patch.send(phasor, std::to_string(i % 5 * 100));
        host::setDisabled(phasor, i % 2 == 0);
        // Ten waits in the 200 rounds make sure that blocks really run in between the changes.
        if (i % 20 == 0) {
            EXPECT_TRUE(waitBlocks(2));
        }
    }
    // The flag must be set before the join, or the other thread would loop on. Audio stops before
    // the capture is read.
    done.store(true);
    other.join();
    host::dspStop();
    // The interleaving differs from run to run, so only the range can be checked. Disabled blocks
    // give 0, which lies within it.
    for (double s : captured(capture)) {
        ASSERT_GE(s, 0.0);
        ASSERT_LE(s, 1.0);
    }
}

TEST_F(Play, ObjectsComeAndGoWhileTheAudioThreadPlays) {
    t_object* capture = patch.create("capture~ 1000000");
    AudioSession session(44100.0, 16);
    ASSERT_TRUE(host::dspPlay(60s));
    for (int i = 0; i < 30; ++i) {
        t_object* phasor = patch.create("kovra.phasor~ 1000");
        t_object* sgn = patch.create("kovra.sgn~");
        host::connect(phasor, 0, sgn, 0);
        host::connect(sgn, 0, capture, 0);
        EXPECT_TRUE(waitBlocks(2));
        // Odd rounds free the phasor first and even rounds the sgn~, so the chain loses its head
        // in one case and its tail in the other. A sgn~ left alone on silence would still give 1.
        patch.free(i % 2 ? phasor : sgn);
        patch.free(i % 2 ? sgn : phasor);
    }
    host::dspStop();
    // Every block saw the pair whole (+1 from sgn~), or saw nothing (0).
    for (double s : captured(capture)) {
        ASSERT_TRUE(s == 0.0 || s == 1.0) << s;
    }
}

TEST_F(Play, APlayWritesItsSamplesWhenItEnds) {
    t_object* sig = patch.create("sig~ 0.5");
    t_object* writer = patch.create("writesig~ play.txt");
    host::connect(sig, 0, writer, 0);
    AudioSession session(8000.0, 8);
    // The counter is not assumed to start at 0, so the test works with the difference.
    const long long before = host::dspBlocksDone();
    ASSERT_TRUE(host::dspPlay(50ms));
    EXPECT_TRUE(patch.pumpUntil([] { return !host::dspPlaying(); }, 20s));
    // The play has to be over before the count and the file are read, or the two could disagree.
    host::dspWaitPlay();
    const long long blocks = host::dspBlocksDone() - before;
    const auto lines = readLines(patch.folder() + "/play.txt");
    EXPECT_GT(blocks, 0);
    // One line per sample: 50 blocks of 8 would give 400 lines. The number of blocks depends on
    // timing, so it is measured, and the check above rules out an empty play.
    EXPECT_EQ(static_cast<long long>(lines.size()), blocks * 8);
    for (const auto& line : lines) {
        ASSERT_EQ(line, "0.5");
    }
}
