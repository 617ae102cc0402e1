// kovra.phasor~ and kovra.sgn~ in the audio chain. The rate of 8 Hz keeps
// every ramp value exact; blocks of one sample place each message exactly.
#include "signal_support.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

using namespace kovra;
using namespace kovra::test;

namespace {

// One step of a script: a message for an inlet (none when empty), then the
// samples expected from the next blocks.
struct Step {
    // Must not be null: the runner looks at the first character, and an empty string means the
    // step sends nothing.
    const char* message;
    long inlet;
    // Its size also sets how long the step runs. With blocks of one sample, three expected values
    // mean three blocks.
    std::vector<double> expected;
};

// The steps of one case run in one patch and one session, so phase and frequency carry over from
// each step to the next.
struct PhasorCase {
    const char* name;
    const char* box;
    std::vector<Step> steps;
};

class Phasor : public ::testing::Test {
protected:
    Phasor() { registerTestSignalClasses(); }
    Patch patch;
};

}  // namespace

// At 8 Hz a frequency f adds |f|/8 per sample, at most 1, and a sum above 1 loses 1. For 3 Hz the
// ramp goes 0.375, 0.75; the next sum, 1.125, is above 1, so a frequency of 0 rests at 0.75. When
// 3 returns, that same sum wraps to 0.125. A sum of exactly 1 is kept, which is why 2 Hz shows 1
// before 0.25.
TEST_F(Phasor, RampsRestsAndJumps) {
    const PhasorCase cases[] = {
        {"no frequency outputs 0", "kovra.phasor~", {{"", 0, {0, 0, 0}}}},
        {"a ramp whose top value 1 stays", "kovra.phasor~ 2",
         {{"", 0, {0.25, 0.5, 0.75, 1, 0.25, 0.5}}}},
        {"0 lets the ramp finish its cycle and rest at the top", "kovra.phasor~ 2",
         {{"", 0, {0.25, 0.5, 0.75}}, {"0", 0, {1, 1, 1}}, {"2", 0, {0.25, 0.5}}}},
        {"the rest is the last value not above 1", "kovra.phasor~ 3",
         {{"", 0, {0.375, 0.75}}, {"0.", 0, {0.75, 0.75}}, {"3", 0, {0.125, 0.5}}}},
        {"a negative frequency acts as its absolute value", "kovra.phasor~ -2",
         {{"", 0, {0.25, 0.5}}, {"-4", 0, {1, 0.5}}}},
        {"a frequency at or above the rate steps by 1", "kovra.phasor~ 100",
         {{"", 0, {1, 1, 1}}, {"8", 0, {1, 1}}}},
        {"ft1 jumps to the fractional part", "kovra.phasor~",
         {{"2.25", 1, {0.25}}, {"-0.25", 1, {0.75}}, {"3", 1, {0}}, {"1.5", 1, {0.5}}}},
        {"a jump keeps the frequency", "kovra.phasor~ 2",
         {{"0.5", 1, {0.75, 1, 0.25}}}},
    };
    for (const PhasorCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A patch per case gives each phasor a fresh start at phase 0, so no case depends on the
        // order of the table.
        Patch local;
        t_object* phasor = local.create(c.box);
        t_object* capture = local.create("capture~ 64");
        host::connect(phasor, 0, capture, 0);
        AudioSession session(8.0, 1);
        std::vector<double> expected;
        for (const Step& step : c.steps) {
            if (*step.message) {
                local.send(phasor, step.message, step.inlet);
            }
            // Messages are sent between runs, so a jump comes before the next increment. At 2 Hz a
            // jump to 0.5 is first heard as 0.75; at frequency 0 the jump value itself comes out.
            session.run(static_cast<long>(step.expected.size()));
            expected.insert(expected.end(), step.expected.begin(), step.expected.end());
        }
        // Compared once per case, because the capture gathers the samples of all its steps. Exact
        // equality holds since the increments are multiples of 1/8.
        EXPECT_EQ(captured(capture), expected);
    }
}

// The signal overrides the box's 7 Hz, which would have given 0.875 first. After 1, the -2 sample
// wraps to 0.25, 4 adds 0.5, and 100 adds the full 1 and so lands on 0.75 again. The zeros that
// follow rest there, since another step of 1 would pass the top.
TEST_F(Phasor, FollowsAFrequencySignalSampleBySample) {
    t_object* source = patch.create("source~");
    t_object* phasor = patch.create("kovra.phasor~ 7");
    t_object* capture = patch.create("capture~ 10");
    host::connect(source, 0, phasor, 0);
    host::connect(phasor, 0, capture, 0);
    // A 0 sample rests with the increment of the last non-zero one.
    setSamples(source, {2, 2, 0, 0, 0, -2, 4, 100, 0, 0});
    // Blocks of 3 put a boundary between the first and second 0 sample, so the remembered
    // increment of 0.25 has to survive from one block to the next to reach 1.
    EXPECT_EQ(renderFrames(capture, 10, 8.0, 3),
              (std::vector<double>{0.25, 0.5, 0.75, 1, 1, 0.25, 0.75, 0.75, 0.75, 0.75}));
}

TEST_F(Phasor, ADisabledPhasorWritesZerosAndKeepsItsPhase) {
    t_object* phasor = patch.create("kovra.phasor~ 2");
    t_object* capture = patch.create("capture~ 6");
    host::connect(phasor, 0, capture, 0);
    AudioSession session(8.0, 2);
    session.run(1);
    host::setDisabled(phasor, true);
    session.run(1);
    host::setDisabled(phasor, false);
    session.run(1);
    // Had the phase run on through the disabled block, the last two samples would be 0.25 and 0.5.
    EXPECT_EQ(captured(capture), (std::vector<double>{0.25, 0.5, 0, 0, 0.75, 1}));
}

// The box is made before the 4 Hz chain starts, so its increment of 1/4 has to be worked out from
// the chain's rate and not from one known at creation.
TEST_F(Phasor, TheFrequencyOfTheBoxTakesTheChainsRate) {
    t_object* phasor = patch.create("kovra.phasor~ 1");
    t_object* capture = patch.create("capture~ 4");
    host::connect(phasor, 0, capture, 0);
    EXPECT_EQ(renderFrames(capture, 4, 4.0, 4), (std::vector<double>{0.25, 0.5, 0.75, 1}));
}

TEST_F(Phasor, HelpTextsNameEachInletAndOutlet) {
    t_object* phasor = patch.create("kovra.phasor~");
    EXPECT_EQ(host::assistText(phasor, false, 0), "(int/float/signal) Frequency");
    EXPECT_EQ(host::assistText(phasor, false, 1), "(float) Phase");
    // Inlets count from 0, so 2 is past the last one and gets an empty text.
    EXPECT_EQ(host::assistText(phasor, false, 2), "");
    EXPECT_EQ(host::assistText(phasor, true, 0), "(signal) Output Signal");
    t_object* sgn = patch.create("kovra.sgn~");
    EXPECT_EQ(host::assistText(sgn, false, 0), "(signal) Signal in");
    EXPECT_EQ(host::assistText(sgn, true, 0), "(signal) Sign of the Incoming Signal");
}

TEST(Sgn, GivesMinusOneBelowZeroAndPlusOneOtherwise) {
    registerTestSignalClasses();
    // The smallest subnormal shows whether tiny values survive: if -tiny were flushed to zero, the
    // output would be 1 and not -1.
    const double tiny = std::numeric_limits<double>::denorm_min();
    // Only values that compare below zero give -1. Negative zero and a NaN with its sign bit set
    // give 1, so reading the sign bit alone would not do.
    const struct {
        double in;
        double out;
    } cases[] = {
        {0.0, 1},       {-0.0, 1},  {std::numeric_limits<double>::quiet_NaN(), 1},
        {-std::numeric_limits<double>::quiet_NaN(), 1},
        {INFINITY, 1},  {-INFINITY, -1}, {tiny, 1},  {-tiny, -1},
        {std::numeric_limits<double>::min(), 1},     {-std::numeric_limits<double>::min(), -1},
        {-1e-300, -1},  {1e300, 1}, {-5, -1},   {0.5, 1},
    };
    Patch patch;
    t_object* source = patch.create("source~");
    t_object* sgn = patch.create("kovra.sgn~");
    t_object* capture = patch.create("capture~ 64");
    host::connect(source, 0, sgn, 0);
    host::connect(sgn, 0, capture, 0);
    std::vector<double> in;
    for (const auto& c : cases) {
        in.push_back(c.in);
    }
    setSamples(source, in);
    // The 14 inputs do not fill whole blocks of 5, so the size check below must hold before the
    // outputs are indexed.
    const auto out = renderFrames(capture, static_cast<long>(in.size()), 44100.0, 5);
    ASSERT_EQ(out.size(), in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        // The index is needed because std::to_string prints six decimals, which makes the tiny
        // inputs look like zero.
        SCOPED_TRACE(std::to_string(i) + ": " + std::to_string(in[i]));
        EXPECT_EQ(out[i], cases[i].out);
    }
}

TEST(Sgn, ADisabledSgnWritesZeros) {
    registerTestSignalClasses();
    Patch patch;
    t_object* sig = patch.create("sig~ -3");
    t_object* sgn = patch.create("kovra.sgn~");
    t_object* capture = patch.create("capture~ 4");
    host::connect(sig, 0, sgn, 0);
    host::connect(sgn, 0, capture, 0);
    AudioSession session(44100.0, 2);
    session.run(1);
    host::setDisabled(sgn, true);
    session.run(1);
    // An enabled sgn~ gives only 1 or -1, so the zeros can only come from the disabled state.
    EXPECT_EQ(captured(capture), (std::vector<double>{-1, -1, 0, 0}));
}
