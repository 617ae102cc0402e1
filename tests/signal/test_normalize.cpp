// kovra.normalize~: gains against window sums computed here, reference
// levels, modes, non-finite samples and silence.
#include "signal_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <thread>

using namespace kovra;
using namespace kovra::test;

namespace {

// Plays known samples through kovra.normalize~ and compares the output with the input times a gain
// worked out here: the wanted level times the window length over the window's sum of absolute
// values, or the root of the same ratio with squares. The fixture's create builds the usual chain
// and keeps its ends for the test to fill and read; tests that loop over cases build a local Patch
// for each instead. Simple cases use sines with whole cycles in the window, which makes the gain
// constant, while harder ones keep exact sums beside the object.
class Normalize : public ::testing::Test {
protected:
    Normalize() { registerTestSignalClasses(); }

    // source~ -> normalize~ (-> inlet 1 from a second source~ when given) -> capture~
    t_object* create(const std::string& box, long frames, bool withReference = false) {
        t_object* x = patch.create(box);
        // The members hold the latest chain only; a second call in one test would lose the earlier
        // ends.
        input = patch.create("source~");
        host::connect(input, 0, x, 0);
        if (withReference) {
            reference = patch.create("source~");
            host::connect(reference, 0, x, 1);
        }
        capture = patch.create("capture~ " + std::to_string(frames));
        host::connect(x, 0, capture, 0);
        return x;
    }

    Patch patch;
    // The patch owns and frees these objects. They are null until create runs, and `reference`
    // stays null without a second source~.
    t_object* input = nullptr;
    t_object* reference = nullptr;
    t_object* capture = nullptr;
};

// When the window holds whole periods, its sum is the same wherever it starts, so a single gain
// fits each full window.
std::vector<double> sine(double amplitude, long period, long frames) {
    std::vector<double> s(static_cast<size_t>(frames));
    for (long k = 0; k < frames; ++k) {
        s[static_cast<size_t>(k)] = amplitude * std::sin(2 * M_PI * static_cast<double>(k) / static_cast<double>(period));
    }
    return s;
}

}  // namespace

TEST_F(Normalize, ASineWhosePeriodDividesTheWindowGetsTheExactGain) {
    const struct {
        const char* mode;
        double amplitude;
        double level;
    } cases[] = {{"rms 1", 0.5, 0.25}, {"rms 1", 3.0, 1.0}, {"rms 0", 0.5, 0.25}, {"rms 0", 2.0, 0.1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " amplitude " + std::to_string(c.amplitude));
        Patch local;
        // std::to_string writes six decimals, which is enough for these levels; a finer one would
        // reach the box rounded and no longer match the gain computed below.
        t_object* x = local.create("kovra.normalize~ " + std::to_string(c.level) + " 100");
        t_object* in = local.create("source~");
        t_object* cap = local.create("capture~ 1000");
        host::connect(in, 0, x, 0);
        host::connect(x, 0, cap, 0);
        local.send(x, c.mode);
        // Two periods of 50 fill the window of 100. For amplitude 0.5 and level 0.25 in rms mode,
        // the squares sum to 12.5, the target is 100 * 0.0625 = 6.25 and the gain is sqrt(0.5),
        // about 0.707.
        const auto s = sine(c.amplitude, 50, 1000);
        setSamples(in, s);
        const auto out = renderFrames(cap, 1000, 44100.0, 64);
        // The window's level, summed here in long double.
        long double sum = 0;
        for (size_t k = 0; k < 100; ++k) {
            // The cast comes before the product, so the square is not first rounded to double.
            sum += std::string(c.mode) == "rms 1" ? (long double)s[k] * s[k] : std::fabs((long double)s[k]);
        }
        const double gain = std::string(c.mode) == "rms 1"
                                ? std::sqrt(static_cast<double>(100.0L * c.level * c.level / sum))
                                : static_cast<double>(100.0L * c.level / sum);
        // Earlier outputs are left out because the window is still filling and its sum is smaller.
        for (size_t k = 100; k < out.size(); ++k) {
            ASSERT_NEAR(out[k], gain * s[k], 1e-12) << k;
        }
    }
}

TEST_F(Normalize, WithAReferenceSignalTheOutputTakesItsLevel) {
    // The level 5 must have no effect once a reference is connected. The window of 200 holds 5
    // periods of the input and 8 of the reference, so the gain is simply the ratio of the
    // amplitudes.
    t_object* x = create("kovra.normalize~ 5 200", 2000, true);
    setSamples(input, sine(0.3, 40, 2000));
    setSamples(reference, sine(1.7, 25, 2000));
    const auto out = renderFrames(capture, 2000, 44100.0, 64);
    (void)x;
    const auto s = sine(0.3, 40, 2000);
    const double gain = 1.7 / 0.3;
    for (size_t k = 200; k < out.size(); ++k) {
        ASSERT_NEAR(out[k], gain * s[k], 1e-9) << k;
    }
}

TEST_F(Normalize, LongNoiseMatchesExactWindowSums) {
    // Samples of k / 1024 have exact squares, so the window sums here are exact integers.
    constexpr long kWindow = 1000;
    constexpr long kChunk = 1000000;
    constexpr int kChunks = 10;
    constexpr double kLevel = 0.5;
    create("kovra.normalize~ 0.5 1000", kChunk);
    std::mt19937_64 random(5);
    // k^2 is at most 2^20, so a window of 1000 sums to about 1.05e9 at most, far inside int64_t.
    std::uniform_int_distribution<int> k(-1024, 1024);
    std::vector<int64_t> ring(kWindow, 0);
    int64_t sum = 0;  // of k^2 over the window
    size_t next = 0;
    // One session spans the chunks, so the object's window runs on across their borders just as
    // `ring` and `sum` do.
    AudioSession session(44100.0, 4000);
    for (int chunk = 0; chunk < kChunks; ++chunk) {
        std::vector<double> samples(kChunk);
        std::vector<int> ks(kChunk);
        for (long i = 0; i < kChunk; ++i) {
            ks[static_cast<size_t>(i)] = k(random);
            samples[static_cast<size_t>(i)] = ks[static_cast<size_t>(i)] / 1024.0;
        }
        setSamples(input, samples);
        // capture~ has room for one chunk, so it is emptied before the next one plays.
        clearCaptured(capture);
        session.run(kChunk / 4000);
        const auto out = captured(capture);
        ASSERT_EQ(out.size(), static_cast<size_t>(kChunk));
        for (long i = 0; i < kChunk; ++i) {
            const int64_t v = static_cast<int64_t>(ks[static_cast<size_t>(i)]) * ks[static_cast<size_t>(i)];
            // The oldest square has to be taken out before its place in the ring is overwritten.
            // The zeros it starts with stand for the time before the first sample.
            sum += v - ring[next];
            ring[next] = v;
            next = (next + 1) % kWindow;
            // Dividing by 1024^2 undoes the scale of the samples, and the floor keeps the division
            // below finite when the window holds only zeros.
            const double exactSum = std::max(static_cast<double>(sum) / 1048576.0, 2.220446049250313e-16);
            const double expected = std::sqrt(kWindow * kLevel * kLevel / exactSum) * samples[static_cast<size_t>(i)];
            // A plain test per sample keeps ten million of them quick under the sanitizers.
            const double actual = out[static_cast<size_t>(i)];
            // Written as a negated <= so that a NaN fails too. Where the expected value is 0 the
            // tolerance is 0 as well, and the output must be exactly 0.
            if (!(std::fabs(actual - expected) <= 1e-9 * std::fabs(expected))) {
                FAIL() << "chunk " << chunk << " sample " << i << ": " << actual << ", expected "
                       << expected;
            }
        }
    }
}

namespace {

// The output that exact window sums give: each sample's sum of the last
// `window` squares or absolute values (0 before the first sample, 0 for one
// that is not finite), added anew in long double.
std::vector<double> exactlyNormalized(const std::vector<double>& s, size_t window, bool rms,
                                      double level) {
    std::vector<long double> energies(s.size());
    for (size_t k = 0; k < s.size(); ++k) {
        const double e = rms ? s[k] * s[k] : std::fabs(s[k]);
        // Also covers a finite sample whose square overflows: it counts as 0 like an infinite one.
        energies[k] = std::isfinite(e) ? e : 0.0;
    }
    const long double target = rms ? (long double)window * level * level : (long double)window * level;
    std::vector<double> out(s.size());
    for (size_t k = 0; k < s.size(); ++k) {
        long double sum = 0;
        // The test avoids wrapping below zero in size_t. With a window of 4, sample 2 sums from 0
        // and sample 5 sums from 2, four samples in all.
        for (size_t j = k + 1 > window ? k + 1 - window : 0; j <= k; ++j) {
            sum += energies[j];
        }
        const long double gain = target / std::max(sum, 2.220446049250313e-16L);
        out[k] = static_cast<double>((rms ? std::sqrt(gain) : gain) * s[k]);
    }
    return out;
}

}  // namespace

TEST_F(Normalize, ASpikeLeavingTheWindowLeavesTheGainOfTheExactSums) {
    // A running sum in double would fail here: beside 1e12 squared, which is 1e24, squares near
    // 1e-6 are rounded away, and subtracting the spike later leaves 0 instead of their sum. The
    // 1e308 row comes close to the largest double.
    const struct {
        bool rms;
        long window;
        double level;
        double amplitude;
        double spike;
    } cases[] = {
        {true, 4, 1.0, 0.001, 1e12},     {false, 4, 1.0, 0.001, 1e14},
        {false, 4, 1.0, 0.5, 1e308},     {true, 4, 1.0, 0.5, 1e150},
        {true, 100, 0.5, 0.01, -1e100},  {false, 100, 0.5, 0.01, 1e200},
        {true, 5000, 1.0, 0.001, 1e12},  {false, 5000, 1.0, 0.001, -1e300},
    };
    for (const auto& c : cases) {
        // Two spikes, each after the window has filled with the sine and
        // left again before the next.
        const long frames = 3 * c.window + 600;
        auto s = sine(c.amplitude, 37, frames);
        s[static_cast<size_t>(c.window + 100)] = c.spike;
        // The spikes lie window + 200 samples apart, so no window holds both and two of 1e308 are
        // never added together.
        s[static_cast<size_t>(2 * c.window + 300)] = c.spike;
        // Computed once per case, since the expected output does not depend on the block size.
        const auto expected = exactlyNormalized(s, static_cast<size_t>(c.window), c.rms, c.level);
        for (long block : {1L, 64L, 4096L}) {
            SCOPED_TRACE(std::string(c.rms ? "rms" : "mean") + ", window " + std::to_string(c.window) +
                         ", spike " + std::to_string(c.spike) + ", block " + std::to_string(block));
            Patch local;
            t_object* x = local.create("kovra.normalize~ " + std::to_string(c.level) + " " +
                                       std::to_string(c.window));
            t_object* in = local.create("source~");
            t_object* cap = local.create("capture~ " + std::to_string(frames));
            host::connect(in, 0, x, 0);
            host::connect(x, 0, cap, 0);
            local.send(x, c.rms ? "rms 1" : "rms 0");
            setSamples(in, s);
            const auto out = renderFrames(cap, frames, 44100.0, block);
            ASSERT_EQ(out.size(), s.size());
            // The worst output against the level exact sums give.
            double worst = 0.0;
            for (size_t k = 0; k < out.size(); ++k) {
                // The ratio has no meaning where the expected output is 0, as at the first sample
                // of the sine.
                if (expected[k] != 0.0) {
                    worst = std::max(worst, std::fabs(out[k] / expected[k]));
                }
                // The fixed 1e-300 covers expected values of 0 and those near the bottom of
                // double's range: a spike of 1e308 pushes its neighbours down to about 2e-308.
                ASSERT_LE(std::fabs(out[k] - expected[k]), 1e-9 * std::fabs(expected[k]) + 1e-300)
                    << "sample " << k << ": " << out[k] << ", exact sums give " << expected[k];
            }
            // Limits how loud an output may be where the expected value is so small that the
            // 1e-300 above would let a much larger one pass.
            EXPECT_LE(worst, 1.0 + 1e-9);
        }
    }
}

TEST_F(Normalize, SpikesAmongExactSamplesMatchExactSumsAtEveryWindow) {
    // Samples k / 1024 with |k| up to 1024, and spikes of +-2^40 / 1024: every
    // square and absolute value is exact, and so are the window sums here, in
    // 128-bit integers (of k^2 or |k|).
    constexpr double kLevel = 0.25;
    // The largest window in one mode only: its sixteen million samples are
    // most of the test's time.
    const struct {
        // The windows step around 4096 and just past three times that, and end at the largest one
        // allowed.
        bool rms;
        long window;
    } cases[] = {{true, 1},     {false, 1},     {true, 2},     {false, 2},     {true, 4095},
                 {false, 4095}, {true, 4096},   {false, 4096}, {true, 4097},   {false, 4097},
                 {true, 12289}, {false, 12289}, {true, 8388608}};
    for (const auto& c : cases) {
        const bool rms = c.rms;
        const long window = c.window;
#if defined(__SANITIZE_THREAD__)
        // Under the thread checker the largest window takes minutes; it runs
        // on the same code as the rows before it, which cover every chunk
        // boundary, and the plain and address-checked builds run it.
        if (window > 12289) {
            continue;
        }
#endif
        SCOPED_TRACE(std::string(rms ? "rms" : "mean") + ", window " + std::to_string(window));
        // At least two windows and 4096 samples more, so that spikes enter and leave; short
        // windows still get 20000 samples.
        const long frames = std::max(2 * window + 4096, 20000L);
        // Rounded up to whole blocks of 64, so that run(chunk / 64) yields exactly one chunk:
        // 20000 frames become 20032. The cap of 2^20 is a multiple of 64 too.
        const long chunk = std::min(1L << 20, (frames + 63) / 64 * 64);
        Patch local;
        t_object* x = local.create("kovra.normalize~ 0.25 " + std::to_string(window));
        t_object* in = local.create("source~");
        t_object* cap = local.create("capture~ " + std::to_string(chunk));
        host::connect(in, 0, x, 0);
        host::connect(x, 0, cap, 0);
        local.send(x, rms ? "rms 1" : "rms 0");
        // Seeding with the window gives a failing row the same samples again on the next run.
        std::mt19937_64 random(static_cast<uint64_t>(window));
        std::uniform_int_distribution<int64_t> small(-1024, 1024);
        // A spike's square is 2^80, too large for 64 bits.
        std::vector<__int128> ring(static_cast<size_t>(window), 0);
        __int128 sum = 0;
        size_t next = 0;
        long done = 0;
        AudioSession session(44100.0, 64);
        while (done < frames) {
            std::vector<int64_t> ks(chunk);
            std::vector<double> samples(chunk);
            for (long i = 0; i < chunk; ++i) {
                const long position = done + i;
                // Spikes come window + 3 samples apart, so a window holds at most one and some
                // hold none. For 4096 they fall at 2048, 6147 and so on.
                const bool spike = position % (window + 3) == window / 2;
                int64_t k = spike ? (int64_t{1} << 40) : small(random);
                // The sign follows the position: for 4096, 2048 is positive and 6147 negative.
                // With an odd window the step is even, so the spikes of that row share one sign.
                if (spike && position % 2 == 1) {
                    k = -k;
                }
                ks[static_cast<size_t>(i)] = k;
                samples[static_cast<size_t>(i)] = static_cast<double>(k) / 1024.0;
            }
            setSamples(in, samples);
            clearCaptured(cap);
            session.run(chunk / 64);
            const auto out = captured(cap);
            ASSERT_EQ(out.size(), static_cast<size_t>(chunk));
            for (long i = 0; i < chunk; ++i) {
                const int64_t k = ks[static_cast<size_t>(i)];
                const __int128 v = rms ? static_cast<__int128>(k) * k : (k < 0 ? -k : k);
                // As in the noise test, the value leaving the window is subtracted before its
                // place is reused.
                sum += v - ring[next];
                ring[next] = v;
                next = next + 1 == ring.size() ? 0 : next + 1;
                // Undoes the scale of the samples: 1024^2 for squares, 1024 for absolute values.
                const long double exact = static_cast<long double>(sum) / (rms ? 1048576.0L : 1024.0L);
                const long double target = rms ? window * (long double)kLevel * kLevel : window * (long double)kLevel;
                const long double gain = target / std::max(exact, 2.220446049250313e-16L);
                const double expected = static_cast<double>((rms ? std::sqrt(gain) : gain) * samples[static_cast<size_t>(i)]);
                const double actual = out[static_cast<size_t>(i)];
                // A plain test per sample keeps millions of them quick under the sanitizers.
                if (!(std::fabs(actual - expected) <= 1e-9 * std::fabs(expected))) {
                    FAIL() << "sample " << done + i << ": " << actual << ", expected " << expected;
                }
            }
            done += chunk;
        }
    }
}

TEST_F(Normalize, OneInfiniteAndOneNaNSampleLeaveTheOutputFinite) {
    create("kovra.normalize~ 1 100", 2000);
    auto s = sine(0.5, 20, 2000);
    s[500] = INFINITY;
    s[900] = std::numeric_limits<double>::quiet_NaN();
    setSamples(input, s);
    const auto out = renderFrames(capture, 2000, 44100.0, 64);
    // Five periods of 20 fill the window, so the level is 0.5 / sqrt 2 and the gain for level 1 is
    // its inverse, about 2.83.
    const double gain = std::sqrt(2.0) / 0.5;
    for (size_t k = 100; k < out.size(); ++k) {
        // The outputs at the two odd samples themselves have no finite input to compare with; only
        // those around them are checked.
        if (k == 500 || k == 900) {
            continue;
        }
        ASSERT_TRUE(std::isfinite(out[k])) << k;
        // Within the window after a non-finite sample its place counts as 0.
        if ((k > 600 && k < 900) || k > 1000) {
            ASSERT_NEAR(out[k], gain * s[k], 1e-9) << k;
        } else {
            // The usual peak is sqrt 2, about 1.41, so 2 leaves room for one sample missing from
            // the window but not for a gain that runs away.
            ASSERT_LE(std::fabs(out[k]), 2.0) << k;
        }
    }
}

TEST_F(Normalize, SilenceStaysSilent) {
    create("kovra.normalize~ 1 50", 1000);
    // The window's level is 0 here. A gain made by dividing by it would give NaN or infinity times
    // 0, and a NaN never equals the 0.0 expected.
    EXPECT_EQ(renderFrames(capture, 1000, 44100.0, 64), std::vector<double>(1000, 0.0));
}

TEST_F(Normalize, NumbersSetTheLevelOnlyAtTheRightInlet) {
    t_object* x = create("kovra.normalize~ 1 100", 600);
    setSamples(input, sine(1.0, 20, 600));
    AudioSession session(44100.0, 100);
    session.run(2);
    // Sent after sample 199 and expected to change nothing: the first loop below goes through to
    // 399 with the gain of level 1.
    patch.send(x, "5", 0);
    session.run(2);
    // The expected gain is positive, 0.5 * sqrt 2, so in this mode a level's sign makes no
    // difference.
    patch.send(x, "-0.5", 1);
    session.run(2);
    const auto out = captured(capture);
    const auto s = sine(1.0, 20, 600);
    // A sine of amplitude 1 has the level 1 / sqrt 2: at level L the gain is L sqrt 2.
    for (size_t k = 100; k < 400; ++k) {
        ASSERT_NEAR(out[k], std::sqrt(2.0) * s[k], 1e-12) << k;
    }
    for (size_t k = 400; k < 600; ++k) {
        ASSERT_NEAR(out[k], 0.5 * std::sqrt(2.0) * s[k], 1e-12) << k;
    }
}

TEST_F(Normalize, AWindowOfZeroOrLessIsTheDefaultHundred) {
    for (const char* box : {"kovra.normalize~ 1", "kovra.normalize~ 1 0", "kovra.normalize~ 1 -5"}) {
        SCOPED_TRACE(box);
        Patch local;
        t_object* x = local.create(box);
        t_object* in = local.create("source~");
        t_object* cap = local.create("capture~ 400");
        host::connect(in, 0, x, 0);
        host::connect(x, 0, cap, 0);
        // Period 100 fills a window of 100 with exactly one cycle.
        const auto s = sine(2.0, 100, 400);
        setSamples(in, s);
        // A sine of amplitude 2 has the level sqrt 2, so level 1 needs the gain 1 / sqrt 2. A
        // window that is not a multiple of 100 would give a gain that varies along the sine.
        const auto out = renderFrames(cap, 400, 44100.0, 50);
        for (size_t k = 100; k < 400; ++k) {
            ASSERT_NEAR(out[k], s[k] / std::sqrt(2.0), 1e-12) << k;
        }
    }
}

TEST_F(Normalize, AWindowAboveTheLargestIsRefusedAtCreation) {
    struct Case {
        const char* box;
        bool created;
    };
    // 8388608 is 2^23 and still accepted, and one more is refused. The last row is the largest
    // 64-bit integer, which must be refused with its digits intact in the message.
    const Case cases[] = {
        {"kovra.normalize~ 0.5 8388608", true},
        {"kovra.normalize~ 0.5 8388609", false},
        {"kovra.normalize~ 0.5 1000000000", false},
        {"kovra.normalize~ 0.5 9223372036854775807", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.box);
        Patch local;
        t_object* x = local.tryCreate(c.box);
        EXPECT_EQ(x != nullptr, c.created);
        // Cuts off the common start of the boxes and leaves the window as typed, so a new row has
        // to begin with exactly this text.
        const std::string window = std::string(c.box).substr(std::string("kovra.normalize~ 0.5 ").size());
        const std::string error = "max: error: kovra.normalize~: a window of " + window +
                                  " samples is more than the largest, 8388608";
        EXPECT_EQ(local.windowContains(error), !c.created) << ::testing::PrintToString(local.window());
    }
}

TEST_F(Normalize, RmsWhileTheChainPlaysRestartsTheWindowsBetweenBlocks) {
    // Room for 10 samples is enough, as the output is not looked at; the test is about messages
    // arriving while blocks play.
    t_object* x = create("kovra.normalize~ 1 1000", 10);
    setSamples(input, std::vector<double>(100000, 0.5));
    AudioSession session(44100.0, 64);
    // Much longer than the messages should take, so that audio is still playing while they arrive;
    // the session stops it at the end of the test.
    ASSERT_TRUE(host::dspPlay(std::chrono::seconds(60)));
    std::thread other([&] {
        for (int i = 0; i < 200; ++i) {
            t_atom a;
            atom_setlong(&a, i % 2);
            host::sendMessage(x, 0, gensym("rms"), 1, &a);
            std::this_thread::yield();
        }
    });
    for (int i = 0; i < 200; ++i) {
        patch.send(x, i % 2 ? "rms 0" : "rms 1");
        if (i % 50 == 0) {
            // Two blocks beyond the count so far means that at least one whole block runs after
            // the message just sent.
            const long long target = host::dspBlocksDone() + 2;
            // EXPECT and not ASSERT: returning from the test before the join would destroy a
            // running std::thread, which ends the program.
            EXPECT_TRUE(patch.pumpUntil([&] { return host::dspBlocksDone() >= target; }));
        }
    }
    // The thread uses x by reference and sends to the object, so it has to finish before the
    // session and the patch go away.
    other.join();
}

TEST_F(Normalize, HelpTexts) {
    t_object* x = patch.create("kovra.normalize~");
    EXPECT_EQ(host::assistText(x, false, 0), "(signal) Signal to Scale");
    EXPECT_EQ(host::assistText(x, false, 1), "(signal) Reference Signal");
    // There are two inlets, 0 and 1, so an index past the last gives an empty text.
    EXPECT_EQ(host::assistText(x, false, 2), "");
    EXPECT_EQ(host::assistText(x, true, 0), "(signal) Scaled Signal");
}
