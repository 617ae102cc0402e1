// NaN and infinity as parameters of kovra.phasor~, kovra.standardMap~ and
// kovra.normalize~: a number that is not finite is ignored, a signal sample
// that is not finite counts as the last finite one (0 in a reference window).
// Each case plays a patch twice, once with the values that are not finite and
// once with what they must act as, and the outputs must be the same, sample
// for sample, and finite.
#include "signal_support.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

using namespace kovra;
using namespace kovra::test;

namespace {

// Runs a table of cases through play, which builds a fresh patch, hangs one capture~ on each
// listed outlet, feeds the signals and then alternates messages with blocks. The session stays
// open across a case's steps, so state left by an odd value would still show in later blocks. The
// test calls play twice per case and compares the two recordings outlet by outlet. A case
// therefore holds only if both plays have the same timing, which is why the steps share one block
// count.
constexpr long kBlock = 64;
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = INFINITY;

// One message: the values become the float atoms of a single send to the inlet.
struct Numbers {
    const char* selector;
    std::vector<double> values;
    long inlet = 0;
};

// Messages sent before the next blocks run: `odd` in the first play, `plain`
// in the second.
struct Step {
    std::vector<Numbers> odd;
    std::vector<Numbers> plain;
    // Two blocks are 128 samples. A step with both lists empty just plays, so that the object is
    // under way before the odd values arrive.
    long blocks = 2;
};

// A signal into an inlet: `odd` in the first play, `plain` in the second.
struct Signal {
    long inlet;
    std::vector<double> odd;
    std::vector<double> plain;
};

struct Case {
    const char* name;
    std::string box;
    // Needed where the odd value is a creation argument, as with "kovra.phasor~ 1e999", whose
    // second play uses "kovra.phasor~".
    std::string plainBox;  // the box of the second play; `box` when empty
    long outlets;
    std::vector<Signal> signals;
    std::vector<Step> steps;
};

std::vector<std::vector<double>> play(const Case& c, bool odd) {
    Patch patch;
    // The condition groups as (odd || c.plainBox.empty()), so the first play uses `box` whatever
    // `plainBox` holds.
    t_object* x = patch.create(odd || c.plainBox.empty() ? c.box : c.plainBox);
    long blocks = 0;
    for (const Step& step : c.steps) {
        // capture~ gets its size at creation, so the total comes first: three steps of 2 blocks
        // make 6 * 64 = 384 samples.
        blocks += step.blocks;
    }
    std::vector<t_object*> captures;
    for (long i = 0; i < c.outlets; ++i) {
        captures.push_back(patch.create("capture~ " + std::to_string(blocks * kBlock)));
        host::connect(x, i, captures.back(), 0);
    }
    for (const Signal& s : c.signals) {
        t_object* source = patch.create("source~");
        setSamples(source, odd ? s.odd : s.plain);
        host::connect(source, 0, x, s.inlet);
    }
    // Started once the cords are in place, and declared after the patch so that it stops the chain
    // before the objects are freed.
    AudioSession session(44100.0, kBlock);
    for (const Step& step : c.steps) {
        for (const Numbers& m : odd ? step.odd : step.plain) {
            std::vector<t_atom> atoms;
            for (double v : m.values) {
                atoms.push_back(floatAtom(v));
            }
            patch.send(x, gensym(m.selector), atoms, m.inlet);
        }
        session.run(step.blocks);
    }
    std::vector<std::vector<double>> out;
    // Read between runs with the session still open, in outlet order, which is the order of the
    // returned vectors.
    for (t_object* capture : captures) {
        out.push_back(captured(capture));
    }
    return out;
}

std::vector<double> sine(double amplitude, double period, long frames) {
    std::vector<double> s(static_cast<size_t>(frames));
    for (size_t k = 0; k < s.size(); ++k) {
        s[k] = amplitude * std::sin(2 * M_PI * static_cast<double>(k) / period);
    }
    return s;
}

// `samples` with values that are not finite put in at `at`, and with each
// of them replaced by the sample before it (by `first` at the start).
Signal withOddSamples(long inlet, const std::vector<double>& samples, std::vector<size_t> at,
                      double first) {
    // Both start as copies of the clean samples and differ only at the positions in `at`, which
    // must lie inside the signal.
    Signal s{inlet, samples, samples};
    const double odd[] = {kNaN, kInf, -kInf, -kNaN};
    for (size_t i = 0; i < at.size(); ++i) {
        s.odd[at[i]] = odd[i % 4];
        // Reads the already replaced sample, so `at` has to be ascending: with 70, 71 and 72, all
        // three take the value of sample 69.
        s.plain[at[i]] = at[i] == 0 ? first : s.plain[at[i] - 1];
    }
    return s;
}

}  // namespace

TEST(NonFiniteParameters, AreIgnoredAndTheOutputsStayFinite) {
    registerTestSignalClasses();
    const std::vector<Numbers> none;
    // Three messages, one for each value, so that one being taken as a parameter cannot hide
    // behind another in the same list.
    const auto oddNumbers = [](const char* selector, long inlet) {
        return std::vector<Numbers>{{selector, {kNaN}, inlet}, {selector, {kInf}, inlet},
                                    {selector, {-kInf}, inlet}};
    };
    // Six blocks of 64 are 384 samples, which leaves room for the highest odd position, 330. The
    // positions fall into several blocks, the very first sample included.
    const std::vector<double> ramp = sine(2000.0, 300.0, 6 * kBlock);
    const std::vector<double> kicks = sine(3.0, 170.0, 6 * kBlock);
    const std::vector<double> voice = sine(0.3, 41.0, 6 * kBlock);
    // Sent in both plays before the odd values, so that the map runs from the same known point.
    const Numbers start{"list", {0.1, 0.2}};
    // Finite entries of a partly odd list still count: {2, 0.3, -inf} must act as 2 at inlet 0 and
    // 0.3 at inlet 1. Where an infinite argument is given at creation, a finite number follows
    // later, which shows that the object still takes one.
    const Case cases[] = {
        {"phasor~: frequency numbers", "kovra.phasor~ 3000", "", 1, {},
         {{}, {oddNumbers("float", 0), none}, {{{"float", {441}}}, {{"float", {441}}}}}},
        {"phasor~: phase numbers", "kovra.phasor~ 3000", "", 1, {},
         {{}, {oddNumbers("float", 1), none}}},
        {"phasor~: frequency samples", "kovra.phasor~", "", 1,
         {withOddSamples(0, ramp, {0, 70, 71, 72, 200, 201, 330}, 0.0)}, {{{}, {}, 6}}},
        {"phasor~: an infinite frequency at creation", "kovra.phasor~ 1e999", "kovra.phasor~", 1, {},
         {{}, {{{"float", {441}}}, {{"float", {441}}}}}},
        {"phasor~: a minus infinite frequency at creation", "kovra.phasor~ -1e999", "kovra.phasor~", 1,
         {}, {{}, {{{"float", {441}}}, {{"float", {441}}}}}},
        {"standardMap~: K numbers", "kovra.standardMap~ 1.3 4410", "", 3, {},
         {{{start}, {start}}, {oddNumbers("float", 0), none}}},
        {"standardMap~: X0 numbers", "kovra.standardMap~ 1.3 4410", "", 3, {},
         {{{start}, {start}}, {oddNumbers("float", 1), none}}},
        {"standardMap~: P0 numbers", "kovra.standardMap~ 1.3 4410", "", 3, {},
         {{{start}, {start}}, {oddNumbers("float", 2), none}}},
        {"standardMap~: a list's K", "kovra.standardMap~ 1.3 4410", "", 3, {},
         {{{start}, {start}}, {{{"list", {kNaN, 0.3, 0.1}}}, {{"list", {0.3, 0.1}}}}}},
        {"standardMap~: a list's X0", "kovra.standardMap~ 1.3 4410", "", 3, {},
         {{{start}, {start}}, {{{"list", {kInf, 0.05}}}, {{"float", {0.05}, 2}}}}},
        {"standardMap~: a list's P0", "kovra.standardMap~ 1.3 4410", "", 3, {},
         {{{start}, {start}}, {{{"list", {2, 0.3, -kInf}}}, {{"float", {2}}, {"float", {0.3}, 1}}}}},
        {"standardMap~: a list with no finite value", "kovra.standardMap~ 1.3 4410", "", 3, {},
         {{{start}, {start}},
          {{{"list", {kNaN, -kInf}}, {"list", {kInf, kNaN, -kNaN}}}, none}}},
        {"standardMap~: frequency", "kovra.standardMap~ 1.3 4410", "", 3, {},
         {{{start}, {start}}, {oddNumbers("frequency", 0), none}}},
        {"standardMap~: K samples", "kovra.standardMap~ 0 10000", "", 3,
         {withOddSamples(0, kicks, {0, 90, 91, 92, 250, 251}, 0.0)},
         {{{start}, {start}, 6}}},
        {"standardMap~: infinite K and frequency at creation", "kovra.standardMap~ 1e999 1e999",
         "kovra.standardMap~ 0 0", 3, {}, {{{start}, {start}}, {{{"float", {1.3}}}, {{"float", {1.3}}}}}},
        {"standardMap~: minus infinite K and frequency at creation",
         "kovra.standardMap~ -1e999 -1e999", "kovra.standardMap~ 0 0", 3, {},
         {{{start}, {start}}, {{{"float", {1.3}}}, {{"float", {1.3}}}}}},
        {"normalize~: level numbers", "kovra.normalize~ 0.5 100", "", 1, {{0, voice, voice}},
         {{}, {oddNumbers("float", 1), none}, {{{"float", {0.25}, 1}}, {{"float", {0.25}, 1}}}}},
        {"normalize~: an infinite level at creation", "kovra.normalize~ 1e999 100",
         "kovra.normalize~ 0 100", 1, {{0, voice, voice}},
         {{}, {{{"float", {0.25}, 1}}, {{"float", {0.25}, 1}}}}},
        {"normalize~: a minus infinite level at creation", "kovra.normalize~ -1e999 100",
         "kovra.normalize~ 0 100", 1, {{0, voice, voice}},
         {{}, {{{"float", {0.25}, 1}}, {{"float", {0.25}, 1}}}}},
        {"normalize~: reference samples count as 0", "kovra.normalize~ 0.5 100", "", 1,
         {{0, voice, voice}, [&] {
              Signal s = withOddSamples(1, kicks, {0, 90, 91, 92, 250, 251}, 0.0);
              // withOddSamples has put in the sample before, the rule for parameters. In a
              // reference window the place counts as 0 instead, so the plain signal is
              // overwritten; position 0 already holds the 0.0 passed as `first`.
              for (size_t i : {90, 91, 92, 250, 251}) {
                  s.plain[i] = 0.0;
              }
              return s;
          }()},
         {{{}, {}, 6}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto odd = play(c, true);
        const auto plain = play(c, false);
        ASSERT_EQ(odd.size(), plain.size());
        for (size_t outlet = 0; outlet < odd.size(); ++outlet) {
            SCOPED_TRACE("outlet " + std::to_string(outlet));
            ASSERT_EQ(odd[outlet].size(), plain[outlet].size());
            // Without this, two empty recordings would agree and the case would pass without
            // comparing anything.
            ASSERT_FALSE(odd[outlet].empty());
            for (size_t k = 0; k < odd[outlet].size(); ++k) {
                // Checked before the bits, because the same NaN in both plays would pass that
                // comparison.
                ASSERT_TRUE(std::isfinite(odd[outlet][k])) << "sample " << k;
                ASSERT_EQ(std::bit_cast<uint64_t>(odd[outlet][k]), std::bit_cast<uint64_t>(plain[outlet][k]))
                    << "sample " << k << ": " << odd[outlet][k] << " against " << plain[outlet][k];
            }
        }
    }
}
