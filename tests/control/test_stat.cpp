// kovra.stat through the host, against a naive reference that recomputes the
// window from scratch (in long double, two passes) after every input.
#include "patch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <deque>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace kovra::test {
namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
// NaN compares unequal to everything, itself included, so a result expected to be NaN has to be
// asked for with std::isnan.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// The fields stand in the order of the object's five outlets, so a braced list in a test table
// reads like one output from left to right.
struct Stats {
    double mean, deviation, minimum, maximum;
    long count;
};

// The window, recomputed from scratch.
class Reference {
public:
    // A size of zero or less is stored as 0, which means no limit: add and resize then drop
    // nothing.
    explicit Reference(long size) : size_(size > 0 ? size : 0) {}
    // The newest value goes to the front and the oldest leaves at the back. With size 3, the
    // inputs 1 2 3 4 leave 4 3 2.
    void add(double v) {
        values_.push_front(v);
        if (size_ > 0 && values_.size() > static_cast<size_t>(size_)) {
            values_.pop_back();
        }
    }
    // Shrinking keeps the newest values, since those are in front: after 1 2 3 4 5 a resize to 2
    // leaves 5 4, with mean 4.5. Growing, or lifting the limit with n <= 0, keeps what is there
    // and brings back nothing dropped earlier.
    void resize(long n) {
        size_ = n > 0 ? n : 0;
        if (size_ > 0 && values_.size() > static_cast<size_t>(size_)) {
            values_.resize(static_cast<size_t>(size_));
        }
    }
    void clear() { values_.clear(); }
    // The largest finite magnitude in the window (0 when there is none).
    double largestMagnitude() const {
        // Infinities and NaN are passed over because the result scales a tolerance, and an
        // infinite tolerance would let any finite result pass.
        double largest = 0;
        for (double v : values_) {
            if (std::isfinite(v)) {
                largest = std::max(largest, std::fabs(v));
            }
        }
        return largest;
    }
    Stats stats() const {
        // Without values there is nothing to divide by. Mean and deviation are 0 by convention,
        // and the extremes stay at the marks from which a first value would replace them.
        if (values_.empty()) {
            return {0, 0, inf, -inf, 0};
        }
        long double sum = 0;
        // A NaN loses both comparisons in the loop and leaves these extremes alone, so this class
        // serves finite streams. NaN extremes are covered by a hand-written test and by
        // ScanningExtremes.
        double minimum = inf, maximum = -inf;
        for (double v : values_) {
            sum += v;
            minimum = std::min(minimum, v);
            maximum = std::max(maximum, v);
        }
        const long double mean = sum / values_.size();
        // The squares need long double to have more range than double: 1e300 squared is 1e600,
        // beyond any double. They are divided by the count, not the count less one, so 2 and 4
        // give mean 3, squares 1 + 1 and deviation 1.
        long double squares = 0;
        for (double v : values_) {
            squares += (v - mean) * (v - mean);
        }
        return {static_cast<double>(mean), static_cast<double>(std::sqrt(squares / values_.size())),
                minimum, maximum, static_cast<long>(values_.size())};
    }

private:
    long size_;
    std::deque<double> values_;
};

class StatPatch {
public:
    // Every outlet is recorded from the start, before a test can send anything, so outputs()
    // counts from the first reading.
    explicit StatPatch(const std::string& box) : x(patch.create(box)) {
        for (long i = 0; i < 5; ++i) {
            outlets.push_back(&patch.record(x, i));
        }
    }
    // The count outlet stands for the whole reading: one value there is taken as one output of all
    // five.
    size_t outputs() const { return outlets[4]->size(); }
    // Puts the newest entry of each recorder together as one reading. At least one output must
    // have happened: with an empty recorder, size() - 1 would wrap to a huge index.
    Stats last() const {
        const auto lastOf = [&](long outlet) { return outlets[outlet]->at(outlets[outlet]->size() - 1); };
        const auto f = [&](long outlet) { return atom_getfloat(&lastOf(outlet).atoms[0]); };
        const Message count = lastOf(4);
        EXPECT_EQ(count.selector, "int");
        return {f(0), f(1), f(2), f(3), static_cast<long>(atom_getlong(&count.atoms[0]))};
    }
    // Passes the double itself instead of a text, so NaN and the last bits of a random value reach
    // the object unchanged.
    void send(double v) { patch.send(x, gensym("float"), {floatAtom(v)}); }

    // Must stay declared before x, whose initializer calls patch.create: members are built in the
    // order of their declaration.
    Patch patch;
    t_object* x;
    std::vector<Recorder*> outlets;
};

// NaN and infinity need their own branches. NaN fails any comparison, and the difference of two
// equal infinities is NaN, so EXPECT_NEAR would reject a correct result.
void expectClose(double actual, double expected, double scale, const char* what) {
    if (std::isnan(expected)) {
        EXPECT_TRUE(std::isnan(actual)) << what << " " << actual;
    } else if (std::isinf(expected)) {
        EXPECT_EQ(actual, expected) << what;
    } else {
        EXPECT_NEAR(actual, expected, 1e-9 * scale) << what;
    }
}

void expectStats(const Stats& actual, const Stats& expected) {
    // The tolerance follows the size of the expected values but not below 1, so results near zero
    // keep a usable margin. For {3, s, 2, 4, 3} the scale is 4 and the tolerance 4e-9. A NaN mean
    // does no harm in std::max, because 1.0 comes first and a comparison with NaN is false.
    const double scale = std::max({1.0, std::fabs(expected.mean), std::fabs(expected.minimum),
                                   std::fabs(expected.maximum)});
    expectClose(actual.mean, expected.mean, scale, "mean");
    expectClose(actual.deviation, expected.deviation, scale, "deviation");
    expectClose(actual.minimum, expected.minimum, scale, "minimum");
    expectClose(actual.maximum, expected.maximum, scale, "maximum");
    EXPECT_EQ(actual.count, expected.count);
}

// The outputs are counted over all messages of the row, while `last` is compared with the final
// reading alone.
struct MessageCase {
    const char* box;
    std::vector<const char*> messages;
    size_t outputs;
    Stats last;
};

TEST(Stat, AnswersEveryMessageAsDescribed) {
    // The deviation of three consecutive whole numbers: their squared distances from the mean are
    // 1, 0 and 1, and the root of 2/3 follows.
    const double s = std::sqrt(2.0 / 3.0);
    // The output counts show that each number of a list, each `size` and each `bang` gives one
    // reading, and `clear` gives none. A symbol in a list counts as 0: `1 a 3` has mean 4/3 and
    // squares 1/9 + 16/9 + 25/9, a third of which is 14/9. The rows with 1e16 and 1e300 check that
    // a large value leaves no rounding behind: 1e16 + 1 is 1e16 in a double, so adding and later
    // subtracting would lose the ones.
    const MessageCase cases[] = {
        {"kovra.stat 3", {"1", "2", "3", "4"}, 4, {3, s, 2, 4, 3}},
        {"kovra.stat", {"2", "4"}, 2, {3, 1, 2, 4, 2}},
        {"kovra.stat", {"7.5"}, 1, {7.5, 0, 7.5, 7.5, 1}},
        {"kovra.stat", {"bang"}, 1, {0, 0, inf, -inf, 0}},
        {"kovra.stat 2", {"1", "5", "clear"}, 2, {3, 2, 1, 5, 2}},
        {"kovra.stat 2", {"1", "5", "clear", "bang"}, 3, {0, 0, inf, -inf, 0}},
        {"kovra.stat", {"1 a 3"}, 3, {4.0 / 3, std::sqrt(14.0 / 9), 0, 3, 3}},
        {"kovra.stat", {"1 2 3 4 5", "size 2"}, 6, {4.5, 0.5, 4, 5, 2}},
        {"kovra.stat 2", {"1 2 3 4 5", "size 0", "6"}, 7, {5, s, 4, 6, 3}},
        {"kovra.stat 2", {"1 2 3", "size -4", "6 7"}, 6, {4.5, std::sqrt(4.25), 2, 7, 4}},
        {"kovra.stat 2", {"1 2 3", "size 4", "6 7"}, 6, {4.5, std::sqrt(4.25), 2, 7, 4}},
        {"kovra.stat -3", {"1 2 3 4"}, 4, {2.5, std::sqrt(1.25), 1, 4, 4}},
        {"kovra.stat", {"size 3"}, 1, {0, 0, inf, -inf, 0}},
        {"kovra.stat 3", {"1e16", "1", "1", "1"}, 4, {1, 0, 1, 1, 3}},
        {"kovra.stat 3", {"1e16", "1", "1", "1", "1", "1"}, 6, {1, 0, 1, 1, 3}},
        {"kovra.stat 3", {"1", "1e300", "1", "1", "1"}, 5, {1, 0, 1, 1, 3}},
        {"kovra.stat", {"1000000001", "1000000002", "1000000003"}, 3, {1000000002, s, 1000000001, 1000000003, 3}},
        {"kovra.stat 3", {"5", "1000000001", "1000000002", "1000000003"}, 4, {1000000002, s, 1000000001, 1000000003, 3}},
        {"kovra.stat 2", {"1e400", "2", "4"}, 3, {3, 1, 2, 4, 2}},
        {"kovra.stat 2", {"1e400"}, 1, {inf, nan, inf, inf, 1}},
        {"kovra.stat 2", {"1e400", "-1e400"}, 2, {nan, nan, -inf, inf, 2}},
        {"kovra.stat", {"-1e400", "3"}, 2, {-inf, nan, -inf, 3, 2}},
        {"kovra.stat 2", {"1e308", "1e308", "1e308", "1", "2"}, 5, {1.5, 0.5, 1, 2, 2}},
    };
    for (const MessageCase& c : cases) {
        std::string trace = c.box;
        for (const char* m : c.messages) {
            trace += std::string(" | ") + m;
        }
        SCOPED_TRACE(trace);
        // A new patch for each row, so neither the window nor the error text of an earlier row can
        // carry over.
        StatPatch p(c.box);
        for (const char* m : c.messages) {
            p.patch.send(p.x, m);
        }
        // Has to stop the test on a mismatch, because last() reads the newest entry and needs one
        // to exist.
        ASSERT_EQ(p.outputs(), c.outputs);
        if (c.outputs > 0) {
            expectStats(p.last(), c.last);
        }
        EXPECT_FALSE(p.patch.windowContains("error"));
    }
}

TEST(Stat, NaNBecomesBothExtremesAndSpoilsTheSumsOnlyWhileInTheWindow) {
    StatPatch p("kovra.stat 2");
    p.send(4);
    p.send(nan);
    Stats r = p.last();
    EXPECT_TRUE(std::isnan(r.mean));
    EXPECT_TRUE(std::isnan(r.deviation));
    EXPECT_TRUE(std::isnan(r.minimum));
    EXPECT_TRUE(std::isnan(r.maximum));
    // Two values push both 4 and the NaN out of a window of 2. A running sum cannot get rid of a
    // NaN by subtraction, so the finite result for 2 and 6, mean 4 and deviation 2, shows that the
    // sums were restored.
    p.send(2);
    p.send(6);
    expectStats(p.last(), {4, 2, 2, 6, 2});
}

// An input is offset + spread * u with u between -1 and 1. A spread of 0 marks the row whose
// values get a random power of ten instead, and a window of 0 is unlimited.
struct RandomCase {
    const char* name;
    long window;
    double offset;
    double spread;
};

TEST(Stat, MatchesARecomputationOverRandomStreams) {
    const RandomCase cases[] = {
        {"unlimited, small values", 0, 0, 1},
        {"window 1", 1, 0, 10},
        {"window 7", 7, 0, 1000},
        {"window 50, far from zero", 50, 1e9, 1},
        {"unlimited, far from zero", 0, 1e9, 1},
        {"window 13, huge values", 13, 0, 1e150},
        {"window 5, mixed magnitudes", 5, 0, 0},
    };
    for (const RandomCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A fixed seed makes a failure repeatable, and the index printed with it leads back to the
        // same input.
        std::mt19937_64 random(42);
        std::uniform_real_distribution<double> unit(-1, 1);
        std::uniform_int_distribution<int> exponent(-5, 16);
        StatPatch p(std::string("kovra.stat ") + std::to_string(c.window));
        Reference reference(c.window);
        // 600 inputs are far more than the widest limited window, 50, so values leave the window
        // during most of the run.
        for (int i = 0; i < 600; ++i) {
            double v = c.offset + c.spread * unit(random);
            if (c.spread == 0) {
                v = unit(random) * std::pow(10.0, exponent(random));
            }
            p.send(v);
            reference.add(v);
            const Stats expected = reference.stats();
            const Stats actual = p.last();
            if (c.spread == 0) {
                // Mixed magnitudes have no common spread, so the larger of the two extremes in the
                // present window sets the tolerance.
                const double scale = std::max(std::fabs(expected.minimum), std::fabs(expected.maximum));
                EXPECT_NEAR(actual.mean, expected.mean, 1e-12 * scale) << i;
                EXPECT_NEAR(actual.deviation, expected.deviation, 1e-9 * scale) << i;
                EXPECT_EQ(actual.minimum, expected.minimum) << i;
                EXPECT_EQ(actual.maximum, expected.maximum) << i;
            } else {
                // The mean is judged by the size of the values, the deviation by their spread. At
                // offset 1e9 and spread 1 the mean may be off by 1e-3 but the deviation by 1e-6.
                // Plain sums of squares could not reach that: near 1e18 neighbouring doubles are
                // 128 apart.
                const double scale = std::max(std::fabs(c.offset), c.spread);
                EXPECT_NEAR(actual.mean, expected.mean, 1e-12 * scale) << i;
                EXPECT_NEAR(actual.deviation, expected.deviation, 1e-6 * c.spread) << i;
                // The extremes are inputs handed through without arithmetic, so they have to match
                // exactly.
                EXPECT_EQ(actual.minimum, expected.minimum) << i;
                EXPECT_EQ(actual.maximum, expected.maximum) << i;
            }
            EXPECT_EQ(actual.count, expected.count);
            // One wrong reading tends to spoil those after it, so the test ends at the first
            // failure instead of printing hundreds.
            if (::testing::Test::HasFailure()) {
                return;
            }
        }
    }
}

struct MagnitudeCase {
    const char* name;
    long window;
    // Some rows store lambdas that hold references to the distributions in the test, so a case
    // must not outlive them.
    std::function<double(std::mt19937_64&, int)> value;  // the i-th input
};

// Squares of values beyond 1e154 overflow a double and those below 1e-162
// vanish; the results still follow the window's values at every magnitude,
// to within a small part of the largest magnitude in the window.
TEST(Stat, MatchesARecomputationAtEveryMagnitude) {
    std::uniform_real_distribution<double> unit(-1, 1);
    // The powers reach from subnormal numbers at 1e-320 up to 1e307, which stays finite when
    // multiplied by a factor below 1 in size.
    std::uniform_int_distribution<int> exponent(-320, 307);
    const auto anyMagnitude = [&](std::mt19937_64& r, int) {
        return unit(r) * std::pow(10.0, exponent(r));
    };
    // The windows are shorter than the gaps between outliers, so these have to be forgotten as
    // well as absorbed: 1e300 comes at i = 0 and 6, and at i = 4 and 5 a window of 4 holds small
    // numbers alone. The rows that begin with 0 give no hint of the magnitude to come.
    const MagnitudeCase cases[] = {
        {"unlimited, 0 and then 1e200s", 0, [](std::mt19937_64&, int i) { return i == 0 ? 0.0 : 1e200; }},
        {"window 4, 0 and then 1e200s", 4, [](std::mt19937_64&, int i) { return i == 0 ? 0.0 : 1e200; }},
        {"window 4, 1e300 among small numbers", 4,
         [](std::mt19937_64&, int i) { return i % 6 == 0 ? 1e300 : 1.0 + i; }},
        {"window 3, 1e-300 among 1e300s", 3,
         [](std::mt19937_64&, int i) { return i % 5 == 0 ? 1e-300 : 1e300 * (1 + i); }},
        {"window 9, values near 1e-200", 9, [&](std::mt19937_64& r, int) { return 1e-200 * (2 + unit(r)); }},
        {"unlimited, subnormal values", 0,
         [](std::mt19937_64&, int i) { return std::numeric_limits<double>::denorm_min() * (i % 7); }},
        {"window 6, values near the largest double", 6,
         [&](std::mt19937_64& r, int) { return 1.7e308 * unit(r); }},
        {"window 7, every magnitude", 7, anyMagnitude},
        {"window 40, every magnitude", 40, anyMagnitude},
        {"unlimited, every magnitude", 0, anyMagnitude},
    };
    for (const MagnitudeCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::mt19937_64 random(7);
        StatPatch p(std::string("kovra.stat ") + std::to_string(c.window));
        Reference reference(c.window);
        for (int i = 0; i < 400; ++i) {
            const double v = c.value(random, i);
            p.send(v);
            reference.add(v);
            const Stats expected = reference.stats();
            const Stats actual = p.last();
            // The tolerance shrinks again as soon as a large value has left the window. For a
            // window of zeros it is 0, and for the smallest subnormals the product underflows to
            // 0, so there the results must be equal to the last bit.
            const double largest = reference.largestMagnitude();
            EXPECT_NEAR(actual.mean, expected.mean, 1e-12 * largest) << i << " after " << v;
            EXPECT_NEAR(actual.deviation, expected.deviation, 1e-9 * largest) << i << " after " << v;
            // The deviation of finite values cannot exceed their largest distance from the mean,
            // so an infinity here would come from a square that overflowed on the way.
            EXPECT_TRUE(std::isfinite(actual.deviation)) << i;
            EXPECT_EQ(actual.minimum, expected.minimum) << i;
            EXPECT_EQ(actual.maximum, expected.maximum) << i;
            EXPECT_EQ(actual.count, expected.count);
            if (::testing::Test::HasFailure()) {
                return;
            }
        }
    }
}

TEST(Stat, SizeAndClearFollowTheReference) {
    std::mt19937 random(5);
    std::uniform_real_distribution<double> value(-100, 100);
    std::uniform_int_distribution<int> action(0, 19);
    // Zero and negative sizes are drawn too: they lift the limit, and a later positive size then
    // has to cut a longer window.
    std::uniform_int_distribution<int> size(-2, 12);
    StatPatch p("kovra.stat 4");
    Reference reference(4);
    for (int i = 0; i < 800; ++i) {
        const int a = action(random);
        if (a == 0) {
            const int n = size(random);
            p.patch.send(p.x, "size " + std::to_string(n));
            reference.resize(n);
        } else if (a == 1) {
            p.patch.send(p.x, "clear");
            reference.clear();
            // `clear` sends nothing by itself, so a bang is needed to get a reading of the empty
            // window. `size` answers on its own and needs none.
            p.patch.send(p.x, "bang");
        } else {
            const double v = value(random);
            p.send(v);
            reference.add(v);
        }
        SCOPED_TRACE(i);
        expectStats(p.last(), reference.stats());
        if (::testing::Test::HasFailure()) {
            return;
        }
    }
}

// The extremes by the rule itself: a new value replaces an extreme unless the
// extreme's comparison with it holds (so ties and NaN go to the new value),
// an extreme that leaves the window is found again by a scan of the window
// from the newest value to the oldest, and so is an extreme still at its
// mark (+inf for the minimum, -inf for the maximum).
class ScanningExtremes {
public:
    explicit ScanningExtremes(long size) : size_(size) {}
    // The new value is compared before the oldest one leaves, so the window briefly holds one
    // value too many. For size 2 and inputs 1 5 3, the 1 leaves and resets the minimum to its
    // mark, and the rescan over 3 and 5 finds 3.
    void add(double v) {
        values_.push_front(v);
        lower(minimum_, v);
        raise(maximum_, v);
        if (size_ > 0 && values_.size() > static_cast<size_t>(size_)) {
            leave();
        }
        rescan();
    }
    void resize(long n) {
        size_ = n > 0 ? n : 0;
        if (size_ > 0 && values_.size() > static_cast<size_t>(size_)) {
            values_.resize(static_cast<size_t>(size_));
            // Both extremes are marked even if neither was cut off. The rescan can then settle a
            // tie differently from the arrivals: it ends at the oldest value, so of 0.0 and an
            // older -0.0 the minimum becomes -0.0.
            minimum_ = inf;
            maximum_ = -inf;
        }
        rescan();
    }
    double minimum() const { return minimum_; }
    double maximum() const { return maximum_; }

private:
    // The order of the comparison matters. A NaN v makes it false and becomes the minimum, and a
    // NaN minimum makes it false too and gives way to the next value. std::min would treat both
    // cases differently.
    static void lower(double& minimum, double v) { minimum = v > minimum ? minimum : v; }
    static void raise(double& maximum, double v) { maximum = maximum > v ? maximum : v; }
    // A duplicate of the leaving value may still be in the window; the mark is then set all the
    // same and the rescan finds the duplicate. A NaN never equals itself and sets no mark, but add
    // has already replaced a NaN extreme by the newest value.
    void leave() {
        const double m = values_.back();
        values_.pop_back();
        if (m == minimum_) {
            minimum_ = inf;
        }
        if (m == maximum_) {
            maximum_ = -inf;
        }
    }
    void rescan() {
        // The marks are read once before the loop, because the first value overwrites them and the
        // scan must still go on to the oldest.
        const bool minimumMarked = minimum_ == inf, maximumMarked = maximum_ == -inf;
        for (double v : values_) {
            if (minimumMarked) {
                lower(minimum_, v);
            }
            if (maximumMarked) {
                raise(maximum_, v);
            }
        }
    }

    long size_;
    std::deque<double> values_;
    double minimum_ = inf, maximum_ = -inf;
};

// Equal as values and in the sign of a zero; NaN is NaN.
bool sameExtreme(double a, double b) {
    // 0.0 == -0.0 holds, so the sign bit is compared as well; the sign of a NaN is ignored.
    return std::isnan(a) ? std::isnan(b) : a == b && std::signbit(a) == std::signbit(b);
}

// Few distinct values, so ties, signed zeros, NaN and infinities meet at
// every place in the window; rising and falling runs too.
TEST(Stat, ExtremesAreThoseOfTheScanningRuleForEveryOrder) {
    const double pool[] = {-0.0, 0.0, 1, -1, 2, nan, inf, -inf};
    for (long window : {0L, 1L, 2L, 3L, 5L, 8L}) {
        SCOPED_TRACE("window " + std::to_string(window));
        std::mt19937 random(static_cast<unsigned>(window) + 11);
        std::uniform_int_distribution<int> pick(0, 7);
        std::uniform_int_distribution<int> action(0, 39);
        std::uniform_int_distribution<int> size(-1, 9);
        StatPatch p("kovra.stat " + std::to_string(window));
        ScanningExtremes model(window);
        for (int i = 0; i < 3000; ++i) {
            const int a = action(random);
            if (a == 0) {
                const int n = size(random);
                p.patch.send(p.x, "size " + std::to_string(n));
                model.resize(n);
            } else {
                // Runs of rising and falling values between random ones.
                const int phase = (i / 50) % 3;
                // Blocks of 50 inputs take turns: random picks, then 0 up to 49, then 0 down to
                // -49. In a rising run the value that leaves is the minimum, in a falling run the
                // maximum, so a limited window has to find a new extreme at almost every step.
                const double v = phase == 0 ? pool[pick(random)] : phase == 1 ? i % 50 : -(i % 50);
                p.send(v);
                model.add(v);
            }
            const Stats actual = p.last();
            EXPECT_TRUE(sameExtreme(actual.minimum, model.minimum())) << i << ": " << actual.minimum;
            EXPECT_TRUE(sameExtreme(actual.maximum, model.maximum())) << i << ": " << actual.maximum;
            if (::testing::Test::HasFailure()) {
                return;
            }
        }
    }
}

TEST(Stat, HelpTextsNameEachOutlet) {
    Patch patch;
    t_object* x = patch.create("kovra.stat");
    const char* expected[] = {"(float) Mean", "(float) Standard Deviation", "(float) Minimum",
                              "(float) Maximum", "(int) Number of Elements"};
    char text[KOVRA_ASSIST_MAX] = {};
    // The kind and the index are written as long, the type the assist method takes, since a call
    // by name does not convert them.
    object_method(x, gensym("assist"), nullptr, long{ASSIST_INLET}, 0L, text);
    EXPECT_STREQ(text, "(int/float) Numbers to be Considered");
    for (long i = 0; i < 5; ++i) {
        // Emptied first, so an outlet that writes nothing cannot pass on the text of the one
        // before.
        text[0] = '\0';
        object_method(x, gensym("assist"), nullptr, long{ASSIST_OUTLET}, i, text);
        EXPECT_STREQ(text, expected[i]);
    }
}

TEST(Stat, InputsFromTwoThreadsAreAllCounted) {
    StatPatch p("kovra.stat");
    constexpr int perThread = 2000;
    std::atomic<bool> go{false};
    // Both threads wait for the flag, so their sends overlap instead of one thread finishing
    // before the other has started.
    auto feed = [&](double v) {
        while (!go) {
            std::this_thread::yield();
        }
        for (int i = 0; i < perThread; ++i) {
            p.send(v);
        }
    };
    std::thread a(feed, 1.0), b(feed, 3.0);
    go = true;
    a.join();
    b.join();
    // Sent after both joins, so the five values read below belong to one reading and do not depend
    // on how the threads interleaved.
    p.patch.send(p.x, "bang");
    // 2000 ones and 2000 threes have mean 2 and deviation 1 in any order. A lost update would show
    // in the count of 4000 or in the 4001 outputs.
    expectStats(p.last(), {2, 1, 1, 3, 2 * perThread});
    EXPECT_EQ(p.outputs(), 2u * perThread + 1);
}

}  // namespace
}  // namespace kovra::test
