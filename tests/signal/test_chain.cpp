// The host's audio chain: connection counts, order, summing, zeros, aliasing,
// signal inlets, the disabled flag and the built-in signal classes.
#include "signal_support.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

using namespace kovra;
using namespace kovra::test;

namespace {

// Builds small patches of boxes, joins them with host::connect, runs some blocks and compares what
// capture~ or probe~ recorded with hand-worked values. The fixture registers the test classes in
// its constructor, before a test body creates a box. Tests that only need the output call
// renderFrames; those that change something between blocks hold an AudioSession and call run
// themselves. A session is declared after the patch it plays, so it is destroyed first and the
// chain has stopped before the patch frees its objects.
class Chain : public ::testing::Test {
protected:
    Chain() { registerTestSignalClasses(); }
    Patch patch;
};

// Compares bit patterns because == calls -0.0 and 0.0 equal and a NaN different from itself, and
// both occur in the samples below.
bool sameBits(double a, double b) {
    return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b);
}

}  // namespace

TEST_F(Chain, Dsp64ReceivesOneCountPerSignalInletThenPerSignalOutlet) {
    t_object* a = patch.create("source~");
    t_object* b = patch.create("source~");
    t_object* probe = patch.create("probe~");
    t_object* capture = patch.create("capture~ 64");
    ASSERT_TRUE(host::connect(a, 0, probe, 0));
    ASSERT_TRUE(host::connect(b, 0, probe, 0));
    ASSERT_TRUE(host::connect(probe, 1, capture, 0));
    // Starting the session is enough to have dsp64 called; no block has to run.
    AudioSession session(48000.0, 32);
    const ProbeRecord r = probeRecord(probe);
    ASSERT_EQ(r.counts.size(), 1u);
    // Inlets come first: two cords at inlet 0, none at inlet 1, nothing on outlet 0 and one cord
    // on outlet 1.
    EXPECT_EQ(r.counts[0], (std::vector<short>{2, 0, 0, 1}));
    EXPECT_EQ(r.rates, std::vector<double>{48000.0});
}

TEST_F(Chain, SeveralCordsIntoOneInletAreSummed) {
    t_object* a = patch.create("source~");
    t_object* b = patch.create("source~");
    t_object* capture = patch.create("capture~ 8");
    host::connect(a, 0, capture, 0);
    host::connect(b, 0, capture, 0);
    // The last two pairs are the edge cases: 1.7e308 + 1.7e308 overflows to infinity, and -0.0 +
    // -0.0 stays -0.0, which a sum started from +0.0 would turn into +0.0.
    setSamples(a, {1, 2, 3, 4, 0.5, -1, 1.7e308, -0.0});
    setSamples(b, {10, 20, 30, 40, 0.25, 1, 1.7e308, -0.0});
    const auto out = renderFrames(capture, 8, 44100.0, 4);
    const std::vector<double> expected{11, 22, 33, 44, 0.75, 0, INFINITY, -0.0};
    ASSERT_EQ(out.size(), expected.size());
    for (size_t i = 0; i < out.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(sameBits(out[i], expected[i])) << out[i];
    }
}

TEST_F(Chain, ASingleCordPassesEverySampleUnchanged) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double tiny = std::numeric_limits<double>::denorm_min();
    const std::vector<double> samples{-0.0, 0.0, nan, INFINITY, -INFINITY, tiny, -tiny, 1.0 / 3};
    for (bool aliased : {false, true}) {
        SCOPED_TRACE(aliased ? "aliased" : "separate vectors");
        // A new patch for each pass gives it a fresh source~ and an empty capture~.
        Patch local;
        t_object* source = local.create("source~");
        t_object* probe = local.create("probe~");
        t_object* capture = local.create("capture~ 8");
        host::connect(source, 0, probe, 1);
        host::connect(probe, 1, capture, 0);
        setSamples(source, samples);
        host::setAliasedVectors(aliased);
        const auto out = renderFrames(capture, 8, 44100.0, 8);
        ASSERT_EQ(out.size(), samples.size());
        for (size_t i = 0; i < out.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_TRUE(sameBits(out[i], samples[i])) << out[i];
        }
    }
}

TEST_F(Chain, UnconnectedInletsReadZeros) {
    t_object* probe = patch.create("probe~");
    t_object* capture = patch.create("capture~ 256");
    host::connect(probe, 0, capture, 0);
    // Four blocks of 64, so zeros are also required after the first block.
    const auto out = renderFrames(capture, 256, 44100.0, 64);
    EXPECT_EQ(out, std::vector<double>(256, 0.0));
}

TEST_F(Chain, SignalOutletsAndSignalInletsAreThoseTheObjectsMade) {
    struct Case {
        const char* box;
        long inlets;
        long signalInlets;
        std::vector<bool> signalOutlets;
    };
    const Case cases[] = {
        {"source~", 1, 0, {true}},
        {"capture~ 4", 1, 1, {}},
        {"probe~", 2, 2, {true, true}},
        {"sig~ 0.5", 1, 0, {true}},
        // A phase inlet beside the signal inlet, which takes numbers only.
        {"kovra.phasor~ 3", 2, 1, {true}},
        {"kovra.normalize~", 2, 2, {true}},
        {"kovra.float", 1, 0, {false, false, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.box);
        t_object* x = patch.create(c.box);
        EXPECT_EQ(host::inletCount(x), c.inlets);
        EXPECT_EQ(host::signalInletCount(x), c.signalInlets);
        ASSERT_EQ(host::outletCount(x), static_cast<long>(c.signalOutlets.size()));
        for (size_t k = 0; k < c.signalOutlets.size(); ++k) {
            EXPECT_EQ(host::isSignalOutlet(x, static_cast<long>(k)), c.signalOutlets[k]) << k;
        }
        // An index just below the first outlet and one just past the last must answer false.
        EXPECT_FALSE(host::isSignalOutlet(x, -1));
        EXPECT_FALSE(host::isSignalOutlet(x, static_cast<long>(c.signalOutlets.size())));
        patch.free(x);
        // The object is gone by now, so the host has to answer 0 for a pointer it no longer knows.
        EXPECT_EQ(host::signalInletCount(x), 0);
    }
}

TEST_F(Chain, ObjectsRunInTheOrderOfTheirSignalCordsNotOfCreation) {
    // Created in the reverse of the signal's direction. Run in creation order, capture~ would read
    // its input before the block's samples had reached it, and the two blocks of 4 would not come
    // out as 1 to 8.
    t_object* capture = patch.create("capture~ 8");
    t_object* probe = patch.create("probe~");
    t_object* source = patch.create("source~");
    host::connect(probe, 0, capture, 0);
    host::connect(source, 0, probe, 0);
    setSamples(source, {1, 2, 3, 4, 5, 6, 7, 8});
    EXPECT_EQ(renderFrames(capture, 8, 44100.0, 4), (std::vector<double>{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST_F(Chain, TheTestModeAliasesEachInputWithItsOutput) {
    t_object* probe = patch.create("probe~");
    host::setAliasedVectors(true);
    {
        AudioSession session;
        session.run(1);
        EXPECT_TRUE(probeRecord(probe).aliased);
    }
    // The mode is not set again for this second session, which must report separate vectors:
    // aliasing does not carry over from the session before.
    AudioSession session;
    session.run(1);
    EXPECT_FALSE(probeRecord(probe).aliased);
}

TEST_F(Chain, NumbersAtSignalInletsArriveWithTheirInletNumber) {
    t_object* probe = patch.create("probe~");
    patch.send(probe, "1.5", 1);
    patch.send(probe, "2", 0);
    // Going back to inlet 1 after inlet 0 shows that the number is set for each message and not
    // left from an earlier one. No chain is running here.
    patch.send(probe, "3", 1);
    const ProbeRecord r = probeRecord(probe);
    EXPECT_EQ(r.inlets, (std::vector<long>{1, 0, 1}));
    EXPECT_EQ(r.numbers, (std::vector<double>{1.5, 2, 3}));
}

TEST_F(Chain, TheSampleRateIsTheConfiguredOneEvenWhileAudioIsOff) {
    EXPECT_GT(sys_getsr(), 0.0);
    t_object* probe = patch.create("probe~");
    {
        AudioSession session(22050.0, 16);
        EXPECT_EQ(sys_getsr(), 22050.0);
        EXPECT_EQ(sys_getblksize(), 16);
        EXPECT_EQ(sys_getdspstate(), 1);
        // Again with another rate rebuilds the chain.
        EXPECT_TRUE(host::dspStart(96000.0, 16));
    }
    EXPECT_EQ(sys_getdspstate(), 0);
    // The rate outlives the session: it stays at the last one started with, 96000, not the 22050
    // the session was opened with.
    EXPECT_EQ(sys_getsr(), 96000.0);
    EXPECT_EQ(probeRecord(probe).rates, (std::vector<double>{22050.0, 96000.0}));
}

TEST_F(Chain, BadRatesAndBlockSizesAreRefused) {
    const struct {
        double rate;
        long block;
    } cases[] = {{0.0, 64}, {-1.0, 64}, {NAN, 64}, {INFINITY, 64}, {44100.0, 0}, {44100.0, 65537}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " " + std::to_string(c.block));
        EXPECT_FALSE(host::dspStart(c.rate, c.block));
    }
    EXPECT_EQ(sys_getdspstate(), 0);
    // Since the starts above were refused there is no chain, and running or playing must be
    // refused as well.
    EXPECT_FALSE(host::dspRun(1));
    EXPECT_FALSE(host::dspPlay(std::chrono::milliseconds(1)));
}

TEST_F(Chain, ADisabledObjectWritesZerosUntilEnabledAgain) {
    t_object* sig = patch.create("sig~ 3");
    t_object* capture = patch.create("capture~ 12");
    host::connect(sig, 0, capture, 0);
    AudioSession session(44100.0, 4);
    session.run(1);
    EXPECT_TRUE(host::setDisabled(sig, true));
    session.run(1);
    EXPECT_TRUE(host::setDisabled(sig, false));
    session.run(1);
    // Three blocks of 4: enabled, disabled, enabled. The value 3 survives the disabled block.
    EXPECT_EQ(captured(capture), (std::vector<double>{3, 3, 3, 3, 0, 0, 0, 0, 3, 3, 3, 3}));
    EXPECT_FALSE(host::setDisabled(nullptr, true));
}

TEST_F(Chain, ObjectsAndCordsAddedWhileAudioIsOnJoinTheNextBlocks) {
    t_object* capture = patch.create("capture~ 8");
    AudioSession session(44100.0, 4);
    session.run(1);
    t_object* sig = patch.create("sig~ 0.5");
    host::connect(sig, 0, capture, 0);
    session.run(1);
    patch.free(sig);
    session.run(1);
    // The first two blocks fill the 8 samples capture~ has room for. The third run adds nothing
    // here; it only has the chain play once more after sig~ was freed.
    EXPECT_EQ(captured(capture), (std::vector<double>{0, 0, 0, 0, 0.5, 0.5, 0.5, 0.5}));
}

TEST_F(Chain, SigOutputsItsValueAndTakesNumbers) {
    t_object* sig = patch.create("sig~ 2.5");
    t_object* capture = patch.create("capture~ 6");
    host::connect(sig, 0, capture, 0);
    AudioSession session(44100.0, 2);
    session.run(1);
    // A number sent between runs holds from the first sample of the next block, so the values
    // change in pairs.
    patch.send(sig, "-1");
    session.run(1);
    patch.send(sig, "0.125");
    session.run(1);
    EXPECT_EQ(captured(capture), (std::vector<double>{2.5, 2.5, -1, -1, 0.125, 0.125}));
}

TEST_F(Chain, ReadsigPlaysAFileThenZerosAndWritesigWritesEverySample) {
    writeLines(patch, "in.txt", {"1.5", "nan", "inf", "-0", "-inf", "1e-320", "0.1", ""});
    t_object* reader = patch.create("readsig~ in.txt");
    t_object* writer = patch.create("writesig~ out.txt");
    host::connect(reader, 0, writer, 0);
    {
        AudioSession session(44100.0, 3);
        // Three blocks of 3 ask for 9 samples where the file has 7 values, so the last two come
        // out as 0. Values are written with up to 17 significant digits, enough to read the same
        // double back: 0.1 becomes 0.10000000000000001.
        session.run(3);
        // Complete as soon as the run returns.
        EXPECT_EQ(readLines(patch.folder() + "/out.txt"),
                  (std::vector<std::string>{"1.5", "nan", "inf", "-0", "-inf", "9.9998886718268301e-321",
                                            "0.10000000000000001", "0", "0"}));
    }
}

TEST_F(Chain, SignalFilesThatCannotBeOpenedFailTheCreation) {
    EXPECT_EQ(patch.tryCreate("readsig~ missing.txt"), nullptr);
    EXPECT_EQ(patch.tryCreate("writesig~ no/such/folder/out.txt"), nullptr);
    EXPECT_TRUE(patch.windowContains("cannot read"));
    EXPECT_TRUE(patch.windowContains("cannot write"));
}
