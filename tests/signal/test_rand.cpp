// kovra.rand~ against a model in this file: the draws replayed from the same
// seed, the segment boundaries in exact 128-bit arithmetic and the glide as
// the raised cosine itself.
#include "signal_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>

using namespace kovra;
using namespace kovra::test;

namespace {

constexpr double kTwoTo64 = 18446744073709551616.0;
// Linear interpolation over 8192 intervals of (1 - cos(pi t)) / 2 is off by at
// most (pi^2 / 2) / 8 / 8192^2; the glide scales it by at most 2.
constexpr double kGlideBound = 2.0 * (M_PI * M_PI / 2.0) / 8.0 / (8192.0 * 8192.0) + 1e-15;

uint64_t incrementFor(double sampleRate, double frequency) {
    return static_cast<uint64_t>(kTwoTo64 / sampleRate * std::fabs(frequency));
}

// The noise as the definition gives it, phase by phase. Its draws replay the
// system generator's sequence from the seed in a state of the model's own
// (the same generator, seeded the same way), so the object's draws on the
// audio thread and the model's do not take from one another.
class Model {
public:
    explicit Model(unsigned seed) {
        initstate_r(seed, state_, sizeof state_, &random_);
        next_ = draw();
    }

    // The samples of a stretch at a constant increment.
    std::vector<double> run(uint64_t increment, long frames) {
        std::vector<double> out;
        for (long k = 0; k < frames; ++k) {
            const unsigned __int128 sum = static_cast<unsigned __int128>(phase_) + increment;
            if (sum >> 64) {
                start_ = next_;
                next_ = draw();
                ++segments_;
            }
            phase_ = static_cast<uint64_t>(sum);
            const double t = static_cast<double>(phase_) / kTwoTo64;
            out.push_back(start_ + (next_ - start_) * (1.0 - std::cos(M_PI * t)) / 2.0);
        }
        return out;
    }

    long segments() const { return segments_; }

private:
    double draw() {
        int32_t value = 0;
        random_r(&random_, &value);
        return 2.0 * (static_cast<double>(value) * (1.0 / 2147483647.0)) - 1.0;
    }

    char state_[128] = {};  // the size of the system generator's own state
    random_data random_{};
    uint64_t phase_ = 0;
    double start_ = 0.0;
    double next_ = 0.0;
    long segments_ = 0;
};

void expectNear(const std::vector<double>& actual, const std::vector<double>& expected) {
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t i = 0; i < actual.size(); ++i) {
        ASSERT_NEAR(actual[i], expected[i], kGlideBound) << "sample " << i;
    }
}

class Rand : public ::testing::Test {
protected:
    Rand() {
        registerTestSignalClasses();
        // Loaded before seeding: a plug-in seeds the generator when it loads.
        host::loadClass("kovra.rand~");
    }

    // Seeds, then creates the noise (which draws its first target).
    t_object* create(const std::string& box, unsigned seed) {
        srandom(seed);
        t_object* x = patch.create(box);
        capture = patch.create("capture~ 200000");
        host::connect(x, 0, capture, 0);
        return x;
    }

    Patch patch;
    t_object* capture = nullptr;
};

}  // namespace

TEST_F(Rand, FollowsTheModelAtConstantFrequencies) {
    const struct {
        double frequency;
        double rate;
        long block;
    } cases[] = {{1000.0, 44100.0, 64}, {441.0, 44100.0, 17}, {3.5, 48000.0, 1},
                 {20000.0, 44100.0, 4096}, {0.25, 8000.0, 100}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.frequency) + " Hz at " + std::to_string(c.rate));
        Patch local;
        srandom(42);
        t_object* x = local.create("kovra.rand~ " + std::to_string(c.frequency));
        t_object* cap = local.create("capture~ 20000");
        host::connect(x, 0, cap, 0);
        Model model(42);
        const auto out = renderFrames(cap, 20000, c.rate, c.block);
        expectNear(out, model.run(incrementFor(c.rate, c.frequency), 20000));
    }
}

TEST_F(Rand, IsContinuousAndWithinMinusOneToOne) {
    create("kovra.rand~ 5000", 7);
    const auto out = renderFrames(capture, 100000, 44100.0, 64);
    // The glide's steepest slope is pi/2 times the jump per segment.
    const double maxStep = M_PI / 2.0 * 2.0 * 5000.0 / 44100.0 + 1e-9;
    for (size_t i = 0; i < out.size(); ++i) {
        ASSERT_GE(out[i], -1.0);
        ASSERT_LE(out[i], 1.0);
        if (i > 0) {
            ASSERT_LE(std::fabs(out[i] - out[i - 1]), maxStep) << "sample " << i;
        }
    }
}

TEST_F(Rand, TheFirstSegmentStartsAtZeroAndTheOutputIsFiniteAtOnce) {
    create("kovra.rand~ 100", 3);
    const auto out = renderFrames(capture, 64, 44100.0, 64);
    ASSERT_EQ(out.size(), 64u);
    for (double s : out) {
        ASSERT_TRUE(std::isfinite(s));
    }
    // One sample into a glide from 0 towards a target within [-1, 1].
    const double t = 100.0 / 44100.0;
    EXPECT_LE(std::fabs(out[0]), (1.0 - std::cos(M_PI * t)) / 2.0 + kGlideBound);
    expectNear(out, Model(3).run(incrementFor(44100.0, 100.0), 64));
    EXPECT_NE(out[63], 0.0);
}

TEST_F(Rand, FrequenciesThatGiveNoIncrementHoldTheOutput) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (double held : {0.0, nan, double(INFINITY), -double(INFINITY), 44100.0, 1e300}) {
        SCOPED_TRACE(held);
        Patch local;
        srandom(11);
        t_object* x = local.create("kovra.rand~ 2000");
        t_object* cap = local.create("capture~ 1000");
        host::connect(x, 0, cap, 0);
        AudioSession session(44100.0, 50);
        session.run(10);
        local.send(x, gensym("float"), {floatAtom(held)});
        session.run(10);
        const auto out = captured(cap);
        ASSERT_EQ(out.size(), 1000u);
        for (size_t i = 500; i < 1000; ++i) {
            ASSERT_EQ(out[i], out[499]) << "sample " << i;
        }
    }
}

TEST_F(Rand, ZeroAtCreationHoldsAtZero) {
    create("kovra.rand~", 5);
    EXPECT_EQ(renderFrames(capture, 256, 44100.0, 64), std::vector<double>(256, 0.0));
}

TEST_F(Rand, ANegativeFrequencyActsAsItsAbsoluteValue) {
    // Each in a patch of its own: one object's draws must not take from the other's.
    auto render = [](const std::string& box) {
        Patch alone;
        srandom(9);
        t_object* x = alone.create(box);
        t_object* cap = alone.create("capture~ 5000");
        host::connect(x, 0, cap, 0);
        return renderFrames(cap, 5000, 44100.0, 64);
    };
    const auto negative = render("kovra.rand~ -1234.5");
    EXPECT_EQ(render("kovra.rand~ 1234.5"), negative);
    t_object* x = create("kovra.rand~ 10", 9);
    patch.send(x, "-1234.5");
    EXPECT_EQ(renderFrames(capture, 5000, 44100.0, 64), negative);
}

TEST_F(Rand, FollowsAFrequencySignalAndKeepsItsLastValue) {
    t_object* x = create("kovra.rand~ 10", 21);
    t_object* source = patch.create("source~");
    host::connect(source, 0, x, 0);
    // 63 blocks of 64: 2000 samples at -3000 Hz, then 2032 at 500 Hz.
    std::vector<double> frequency(63 * 64, -3000.0);
    std::fill(frequency.begin() + 2000, frequency.end(), 500.0);
    setSamples(source, frequency);
    Model model(21);
    std::vector<double> expected = model.run(incrementFor(44100.0, 3000.0), 2000);
    // After the source is gone the last frequency of the signal stays.
    const auto second = model.run(incrementFor(44100.0, 500.0), 2032 + 20 * 64);
    expected.insert(expected.end(), second.begin(), second.end());
    {
        AudioSession session(44100.0, 64);
        session.run(63);
        patch.free(source);
        session.run(20);
    }
    expectNear(captured(capture), expected);
}

TEST_F(Rand, WhileDisabledItWritesZerosAndItsPhaseWaits) {
    t_object* x = create("kovra.rand~ 3000", 13);
    Model model(13);
    const auto expected = model.run(incrementFor(44100.0, 3000.0), 128 * 4);
    AudioSession session(44100.0, 128);
    session.run(2);
    host::setDisabled(x, true);
    session.run(3);
    host::setDisabled(x, false);
    session.run(2);
    const auto out = captured(capture);
    ASSERT_EQ(out.size(), 128u * 7);
    std::vector<double> first(out.begin(), out.begin() + 256);
    std::vector<double> last(out.begin() + 640, out.end());
    first.insert(first.end(), last.begin(), last.end());
    expectNear(first, expected);
    EXPECT_EQ(std::vector<double>(out.begin() + 256, out.begin() + 640), std::vector<double>(384, 0.0));
}

TEST_F(Rand, ASampleRateChangeKeepsTheSegmentsPerSecond) {
    create("kovra.rand~ 700", 17);
    Model model(17);
    std::vector<double> expected = model.run(incrementFor(44100.0, 700.0), 44100);
    const long before = model.segments();
    const auto second = model.run(incrementFor(11025.0, 700.0), 11025);
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_NEAR(static_cast<double>(before), 700.0, 1.0);
    // One second at the new rate: the same number of segments.
    EXPECT_NEAR(static_cast<double>(model.segments() - before), 700.0, 1.0);
    {
        AudioSession session(44100.0, 441);
        session.run(100);
        ASSERT_TRUE(host::dspStart(11025.0, 441));
        session.run(25);
    }
    expectNear(captured(capture), expected);
}

TEST_F(Rand, HelpTexts) {
    t_object* x = patch.create("kovra.rand~");
    EXPECT_EQ(host::assistText(x, false, 0), "(int/float/signal) Frequency");
    EXPECT_EQ(host::assistText(x, true, 0), "(signal) Output Signal");
}
