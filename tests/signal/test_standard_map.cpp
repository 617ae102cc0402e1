// kovra.standardMap~: iterations against the map computed here with the
// library sine, the fixed point, velocity, interpolation and rates.
#include "signal_support.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace kovra;
using namespace kovra::test;

namespace {

// The map's sine approximation is within this of the true sine.
constexpr double kSineError = 0.0011;

// Gives each test a patch of its own plus a recording on every outlet, indexed as the outlets are:
// 0 phase, 1 moment, 2 velocity. Tests that need several objects build further local patches
// instead.
class StandardMapTest : public ::testing::Test {
protected:
    // Registration has to come before the first create, which needs the class of capture~. Members
    // are built before this body runs, so the patch itself already exists here.
    StandardMapTest() { registerTestSignalClasses(); }

    // The object with captures on its three outlets.
    t_object* create(const std::string& box, long frames) {
        // The frames given here should not exceed the samples a test runs, vector size times
        // vectors: 60 frames are filled by 9 vectors of 7, which is 63 samples.
        t_object* x = patch.create(box);
        for (long i = 0; i < 3; ++i) {
            captures[i] = patch.create("capture~ " + std::to_string(frames));
            host::connect(x, i, captures[i], 0);
        }
        return x;
    }

    std::vector<double> out(long outlet) { return captured(captures[outlet]); }

    Patch patch;
    t_object* captures[3] = {};
};

// Takes off the nearest whole number, so the result lies from -0.5 to 0.5. A phase that goes from
// 0.45 to -0.45 differs by -0.9, which becomes a step of 0.1.
double wrapHalf(double d) { return d - std::round(d); }

}  // namespace

TEST_F(StandardMapTest, OneIterationFollowsTheMapWithinTheSineApproximation) {
    // The last case has K = 0: the sine term vanishes, the moment must stay put and the tolerance
    // shrinks to rounding alone.
    const struct {
        double k;
        double phase0;
        double moment0;
    } cases[] = {{0.8, 0.1, 0.2}, {2.5, -0.3, 0.05}, {-1.2, 0.45, -0.4}, {0.0, 0.25, 0.1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.k) + " " + std::to_string(c.phase0));
        Patch local;
        t_object* x = local.create("kovra.standardMap~ " + std::to_string(c.k));
        t_object* phase = local.create("capture~ 2");
        t_object* moment = local.create("capture~ 2");
        host::connect(x, 0, phase, 0);
        host::connect(x, 1, moment, 0);
        // std::to_string writes six decimals. That is enough for the values in this table; a case
        // with finer digits would send a different number from the one compared below.
        local.send(x, std::to_string(c.phase0) + " " + std::to_string(c.moment0));
        {
            AudioSession session(44100.0, 1);
            session.run(2);
        }
        // The outlet shows the phase shifted down by a half, so the shift is undone before the
        // sine. First case: 0.1 gives x0 = 0.6, the sine is about -0.588, p1 = 0.2 - 0.0748 =
        // 0.1252, and the next phase is 0.7252, shown as 0.2252.
        const double x0 = c.phase0 + 0.5;
        const double p1 = c.k / (2 * M_PI) * std::sin(2 * M_PI * x0) + c.moment0;
        const auto p = captured(moment);
        const auto a = captured(phase);
        // One iteration per sample: each sample shows the iterate before the newest.
        EXPECT_DOUBLE_EQ(p[0], c.moment0);
        EXPECT_NEAR(a[0], c.phase0, 1e-15);
        // The sine is multiplied by K / 2 pi, so its error is too: for K = 2.5 the moment may be
        // off by about 0.0004. The new phase is x0 + p1 and inherits the same bound.
        EXPECT_NEAR(p[1], p1, std::fabs(c.k) / (2 * M_PI) * kSineError + 1e-15);
        // Compared modulo 1, because the object may show the phase a whole turn away from the
        // unreduced sum.
        EXPECT_NEAR(wrapHalf(a[1] + 0.5 - (x0 + p1)), 0.0, std::fabs(c.k) / (2 * M_PI) * kSineError + 1e-12);
    }
}

TEST_F(StandardMapTest, ANewObjectSitsAtTheFixedPoint) {
    // Without a message the map starts at phase 0 and moment 0, which is x = 0.5, where the sine
    // is zero and any K leaves the moment alone. The comparison is exact, so the approximation may
    // leave no residue there.
    create("kovra.standardMap~ 1.3", 64);
    {
        AudioSession session(44100.0, 64);
        session.run(1);
    }
    for (long outlet = 0; outlet < 3; ++outlet) {
        EXPECT_EQ(out(outlet), std::vector<double>(64, 0.0)) << outlet;
    }
}

TEST_F(StandardMapTest, BeforeItsFirstIterationThePhaseIsMinusAHalf) {
    // 441 iterations per second at 44100 Hz are one per 100 samples, so the 10 samples recorded
    // here end before the first is due.
    create("kovra.standardMap~ 1.3 441", 10);
    {
        AudioSession session(44100.0, 10);
        session.run(1);
    }
    EXPECT_EQ(out(0), std::vector<double>(10, -0.5));
}

TEST_F(StandardMapTest, TheVelocityIsTheDistanceBetweenIterates) {
    t_object* x = create("kovra.standardMap~ 0.5", 60);
    patch.send(x, "0.1 0.05");
    {
        // Vectors of 7 samples put block borders inside the recording, so the iterate and the
        // velocity must carry over from one block to the next.
        AudioSession session(44100.0, 7);
        session.run(9);
    }
    const auto a = out(0);
    const auto p = out(1);
    const auto v = out(2);
    // The velocity at sample n is the distance to sample n + 1, not from n - 1, since the outputs
    // lag one iterate behind. The loop therefore stops one short of the end.
    for (size_t n = 1; n + 1 < a.size(); ++n) {
        SCOPED_TRACE(n);
        // Only the phase difference is wrapped. The moment is not cyclic here, so its plain
        // difference counts.
        EXPECT_NEAR(v[n], std::hypot(wrapHalf(a[n + 1] - a[n]), p[n + 1] - p[n]), 1e-12);
    }
}

TEST_F(StandardMapTest, SamplesBetweenIteratesLieOnTheSegment) {
    t_object* x = create("kovra.standardMap~ 1.7", 400);
    patch.send(x, "0.2 0.1");
    // 44100 / 11025 gives four samples per iteration, the stride of the loop below.
    patch.send(x, "frequency 11025");
    {
        AudioSession session(44100.0, 64);
        session.run(7);
    }
    const auto p = out(1);
    const auto v = out(2);
    // Iterations at every fourth sample, from the fourth on.
    for (size_t first = 3; first + 4 < p.size(); first += 4) {
        SCOPED_TRACE(first);
        const double step = (p[first + 4] - p[first]) / 4;
        for (size_t k = 0; k < 4; ++k) {
            EXPECT_NEAR(p[first + k], p[first] + step * static_cast<double>(k), 1e-12);
            // Velocity is not interpolated: it belongs to the whole segment and stays exactly
            // equal over its four samples.
            EXPECT_EQ(v[first + k], v[first]);
        }
    }
}

TEST_F(StandardMapTest, ANegativeFrequencyMovesTheOutputsLinearlyPastTheLastIterate) {
    t_object* x = create("kovra.standardMap~ 1.1", 200);
    patch.send(x, "0.2 0.1");
    AudioSession session(44100.0, 10);
    session.run(5);
    // The first 50 samples iterate once per sample. From here the position moves by -0.1 iteration
    // per sample, so it never reaches a next iterate and runs on along one line.
    patch.send(x, "frequency -4410");
    session.run(15);
    const auto p = out(1);
    const double step = p[51] - p[50];
    // Without this check an output that merely stood still would satisfy the line test below.
    EXPECT_NE(step, 0.0);
    for (size_t k = 50; k < 200; ++k) {
        // The tolerance grows with the value, as rounding does while the line runs on for 150
        // samples.
        EXPECT_NEAR(p[k], p[50] + step * static_cast<double>(k - 50), 1e-9 * (1 + std::fabs(p[k])));
    }
}

TEST_F(StandardMapTest, IterationsPerSecondSurviveARateChange) {
    t_object* x = create("kovra.standardMap~ 1.5 441", 44100 + 22050);
    patch.send(x, "0.123 0.321");
    {
        AudioSession session(44100.0, 441);
        session.run(100);
        // Changes the rate under a running object, without a new message. An iteration now takes
        // 50 samples instead of 100, and each part of the test lasts one second: 100 * 441 and 50
        // * 441 samples.
        ASSERT_TRUE(host::dspStart(22050.0, 441));
        session.run(50);
    }
    const auto v = out(2);
    // Velocity is constant between iterations, so each change of value marks a new one. Starting
    // at from + 1 keeps the step across the rate change out of both counts.
    auto changes = [&](size_t from, size_t to) {
        long count = 0;
        for (size_t k = from + 1; k < to; ++k) {
            count += v[k] != v[k - 1];
        }
        return count;
    };
    // The margin of 2 allows for an iteration falling on either edge of the second.
    EXPECT_NEAR(static_cast<double>(changes(0, 44100)), 441.0, 2.0);
    EXPECT_NEAR(static_cast<double>(changes(44100, 44100 + 22050)), 441.0, 2.0);
}

TEST_F(StandardMapTest, FrequencyZeroHoldsTheOutputs) {
    t_object* x = create("kovra.standardMap~ 1.5 4410", 200);
    patch.send(x, "0.3 0.2");
    AudioSession session(44100.0, 20);
    session.run(5);
    patch.send(x, "frequency 0");
    session.run(5);
    for (long outlet = 0; outlet < 3; ++outlet) {
        const auto o = out(outlet);
        // Sample 100 is the first after the message and serves as the reference. Velocity has to
        // hold as well.
        for (size_t k = 101; k < 200; ++k) {
            ASSERT_EQ(o[k], o[100]) << outlet << " " << k;
        }
    }
}

TEST_F(StandardMapTest, HugeAndInfiniteInitialPhasesIterateInBoundedTime) {
    t_object* x = create("kovra.standardMap~ 1.5", 3 * 4096);
    AudioSession session(44100.0, 4096);
    // Bringing such a phase into range by subtracting 1 repeatedly would take about 1e12 steps,
    // and an infinite one would never get there.
    patch.send(x, "1e12 0.1");
    session.run(1);
    patch.send(x, gensym("ft1"), {floatAtom(INFINITY)}, 0);
    // The infinite phase arrives by both routes, the inlet message and the list. The vector that
    // follows has no checks on its values: it only has to return.
    patch.send(x, gensym("list"), {floatAtom(INFINITY), floatAtom(0.1)});
    session.run(1);
    patch.send(x, "0.1 0.1");
    session.run(1);
    const auto a = out(0);
    // The first sample still shows the initial phase (within the shift by 1 that
    // keeps the iterate in range); the iterates are reduced.
    EXPECT_NEAR(a[0], 1e12, 1.0);
    for (size_t k = 1; k < 4096; ++k) {
        ASSERT_TRUE(std::isfinite(a[k])) << k;
        ASSERT_LE(std::fabs(a[k]), 1.0) << k;
    }
    // The third vector follows a finite restart and shows that nothing infinite stays behind in
    // the object's state.
    for (size_t k = 2 * 4096 + 1; k < a.size(); ++k) {
        ASSERT_TRUE(std::isfinite(a[k])) << k;
    }
}

// With two numbers the phase comes first; with three it is the second, and a fourth is ignored.
// Symbols are skipped before counting, so "list x 0.35 y 0.1" counts as two numbers.
TEST_F(StandardMapTest, ListsTakeTwoOrThreeNumbersAndIgnoreTheRest) {
    const struct {
        const char* message;
        double expectedPhase0;  // NaN: nothing changes
    } cases[] = {{"0.25", NAN}, {"list a b", NAN}, {"0.25 0.1", 0.25}, {"2 0.3 0.1", 0.3},
                 {"2 0.3 0.1 0.4", 0.3}, {"list x 0.35 y 0.1", 0.35}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        Patch local;
        t_object* x = local.create("kovra.standardMap~ 1");
        t_object* phase = local.create("capture~ 4");
        host::connect(x, 0, phase, 0);
        local.send(x, c.message);
        {
            AudioSession session(44100.0, 4);
            session.run(1);
        }
        // The first sample shows where the map restarted.
        const double first = captured(phase)[0];
        // A message with fewer than two numbers leaves the map at its starting point, which shows
        // as exactly 0.
        if (std::isnan(c.expectedPhase0)) {
            EXPECT_EQ(first, 0.0);
        } else {
            EXPECT_NEAR(first, c.expectedPhase0, 1e-15);
        }
    }
}

TEST_F(StandardMapTest, BangDrawsInitialValuesWithinAHalf) {
    t_object* x = create("kovra.standardMap~ 1", 8);
    patch.send(x, "bang");
    {
        AudioSession session(44100.0, 8);
        session.run(1);
    }
    // The first sample still shows the drawn values themselves, before an iteration can move them
    // out of the range.
    EXPECT_LE(std::fabs(out(0)[0]), 0.5);
    EXPECT_LE(std::fabs(out(1)[0]), 0.5);
}

TEST_F(StandardMapTest, WhileDisabledAllOutputsAreZeroAndTheMapWaits) {
    t_object* x = create("kovra.standardMap~ 1.4", 400);
    patch.send(x, "0.2 0.3");
    AudioSession session(44100.0, 100);
    session.run(1);
    // Samples 0 to 99 run, 100 to 299 are disabled and 300 to 399 run again, which fills the 400
    // frames before the reference patch is played.
    host::setDisabled(x, true);
    session.run(2);
    host::setDisabled(x, false);
    session.run(1);
    Patch other;
    t_object* y = other.create("kovra.standardMap~ 1.4");
    t_object* cap = other.create("capture~ 200");
    host::connect(y, 1, cap, 0);
    other.send(y, "0.2 0.3");
    // The session began before the second patch existed, so the audio is started again to include
    // it.
    host::dspStart(44100.0, 100);
    session.run(2);
    const auto reference = captured(cap);
    const auto p = out(1);
    EXPECT_EQ(std::vector<double>(p.begin(), p.begin() + 100), std::vector<double>(reference.begin(), reference.begin() + 100));
    // Sample 300 must equal sample 100 of an undisturbed twin: the map neither advances nor
    // restarts while disabled.
    EXPECT_EQ(std::vector<double>(p.begin() + 300, p.end()), std::vector<double>(reference.begin() + 100, reference.end()));
    for (long outlet = 0; outlet < 3; ++outlet) {
        const auto o = out(outlet);
        EXPECT_EQ(std::vector<double>(o.begin() + 100, o.begin() + 300), std::vector<double>(200, 0.0));
    }
}

TEST_F(StandardMapTest, HelpTexts) {
    t_object* x = patch.create("kovra.standardMap~");
    EXPECT_EQ(host::assistText(x, false, 0), "(int/float/signal) K");
    EXPECT_EQ(host::assistText(x, false, 1), "(int/float) Initial Phase (X0)");
    EXPECT_EQ(host::assistText(x, false, 2), "(int/float) Initial Moment (P0)");
    EXPECT_EQ(host::assistText(x, true, 0), "(signal) Current Phase (X)");
    EXPECT_EQ(host::assistText(x, true, 1), "(signal) Current Moment (P)");
    EXPECT_EQ(host::assistText(x, true, 2), "(signal) Velocity");
}
