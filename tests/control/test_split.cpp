// kovra.split through the host: routing in int and float mode, limits from the
// arguments and from the inlets, strict comparisons, NaN and the help texts.
#include "outlet_sequence.h"
#include "patch.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <thread>
#include <vector>

using namespace kovra::test;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// One number sent to an inlet: inlet 0 takes the value to route, the others each set a limit.
struct Step {
    long inlet;
    t_atom value;  // sent as int or float by its type
};

// Shorthands for the table below: at() names the inlet, in() sends to the routing inlet 0.
Step at(long inlet, t_atom value) { return {inlet, value}; }
Step in(t_atom value) { return {0, value}; }

// All steps run on one object, so a limit set in one step holds for the next ones. The lines are
// the output of the whole case.
struct Case {
    const char* box;
    std::vector<Step> steps;
    std::vector<std::string> lines;
};

class Split : public ::testing::Test {
protected:
    Patch patch;

    // Plays one case on an object of its own. A failed ASSERT leaves only this method, so the
    // caller goes on with the next case.
    void play(const Case& c) {
        SCOPED_TRACE(c.box);
        t_object* x = patch.create(c.box);
        ASSERT_NE(x, nullptr);
        OutletSequence out(x);
        for (const Step& s : c.steps) {
            // The message name follows the type of the atom, which keeps 1.0 a float where text
            // might blur the difference.
            patch.send(x, gensym(s.value.a_type == A_LONG ? "int" : "float"), {s.value}, s.inlet);
        }
        EXPECT_EQ(out.take(), c.lines);
        patch.free(x);
    }
};

}  // namespace

TEST_F(Split, RoutesByTheFirstLimitTheValueDoesNotExceed) {
    // Every comparison with NaN is false, so a NaN value ends at the last outlet and a NaN limit
    // takes nothing, not even -100. With the limits 10 and 0 outlet 1 is never used, as whatever
    // exceeds 10 exceeds 0 too. The double 9223372036854775808 is 2^63, one more than the largest
    // 64-bit integer, and saturates; its negative fits exactly.
    const Case cases[] = {
        {"kovra.split", {in(longAtom(0)), in(longAtom(1)), in(longAtom(-1))},
         {"0: 0", "1: 1", "0: -1"}},
        {"kovra.split 1 2.5", {in(floatAtom(2.5)), in(floatAtom(3.7)), in(floatAtom(0.5))},
         {"1: 2.5", "2: 3.7", "0: 0.5"}},
        {"kovra.split 1 2.5 @strict 1", {in(floatAtom(2.5)), in(floatAtom(1.0))},
         {"2: 2.5", "1: 1."}},
        {"kovra.split 1 2 @strict 1", {in(floatAtom(1.7)), in(longAtom(1)), in(longAtom(2)),
                                        in(floatAtom(0.5)), in(floatAtom(-0.5))},
         {"1: 1", "1: 1", "2: 2", "0: 0", "0: 0"}},
        {"kovra.split 1 2", {in(longAtom(1)), in(longAtom(2)), in(longAtom(3))},
         {"0: 1", "1: 2", "2: 3"}},
        // An int leaves as an int in float mode.
        {"kovra.split 0.5", {in(longAtom(1)), in(longAtom(0))}, {"1: 1", "0: 0"}},
        // A float sets a limit as it is, in int mode too.
        {"kovra.split 0", {at(1, floatAtom(0.5)), in(floatAtom(0.3)), in(floatAtom(0.7))},
         {"0: 0", "1: 0"}},
        {"kovra.split 0", {at(1, longAtom(5)), in(longAtom(5)), in(longAtom(6))},
         {"0: 5", "1: 6"}},
        // Unsorted limits: the first that takes the value wins.
        {"kovra.split 0 0",
         {at(1, longAtom(10)), at(2, longAtom(0)), in(longAtom(-5)), in(longAtom(10)),
          in(longAtom(11)), in(longAtom(0))},
         {"0: -5", "0: 10", "2: 11", "0: 0"}},
        // NaN passes every limit; as an int it is 0.
        {"kovra.split 0.5", {in(floatAtom(kNaN))}, {"1: nan"}},
        {"kovra.split 1 2", {in(floatAtom(kNaN))}, {"2: 0"}},
        {"kovra.split 1 2", {at(2, floatAtom(kNaN)), in(longAtom(100))}, {"2: 100"}},
        {"kovra.split 0", {at(1, floatAtom(kNaN)), in(longAtom(-100))}, {"1: -100"}},
        // Floats beyond the host integer saturate in int mode.
        {"kovra.split 0",
         {in(floatAtom(kInf)), in(floatAtom(-kInf)), in(floatAtom(1e300)), in(floatAtom(-1e19)),
          in(floatAtom(9223372036854775808.0)), in(floatAtom(-9223372036854775808.0)),
          in(floatAtom(-7.9))},
         {"1: 9223372036854775807", "0: -9223372036854775808", "1: 9223372036854775807",
          "0: -9223372036854775808", "1: 9223372036854775807", "0: -9223372036854775808",
          "0: -7"}},
        {"kovra.split 0.", {in(floatAtom(kInf)), in(floatAtom(-kInf))}, {"1: inf", "0: -inf"}},
        // Numbers first, then attributes.
        {"kovra.split 3 @strict 0", {in(longAtom(3))}, {"0: 3"}},
    };
    for (const Case& c : cases) {
        play(c);
    }
}

// The same input 5 meets the limit 5 three times: it leaves at outlet 0, at outlet 1 while strict
// is on, and at 0 again. The comparison of all three lines also shows that the strict messages
// send nothing.
TEST_F(Split, StrictChangesThroughItsMessage) {
    t_object* x = patch.create("kovra.split 5");
    OutletSequence out(x);
    patch.send(x, "5");
    patch.send(x, "strict 1");
    patch.send(x, "5");
    EXPECT_EQ(object_attr_getlong(x, gensym("strict")), 1);
    patch.send(x, "strict 0");
    patch.send(x, "5");
    EXPECT_EQ(object_attr_getlong(x, gensym("strict")), 0);
    EXPECT_EQ(out.take(), (std::vector<std::string>{"0: 5", "1: 5", "0: 5"}));
    t_object* y = patch.create("kovra.split 5 @strict 7");
    // The attribute keeps the number it was given and is not reduced to 0 or 1.
    EXPECT_EQ(object_attr_getlong(y, gensym("strict")), 7);
}

// A number after an unknown name is not taken as a value to route, and bang does not repeat an
// earlier one.
TEST_F(Split, OtherMessagesAreNotUnderstood) {
    t_object* x = patch.create("kovra.split 5");
    OutletSequence out(x);
    patch.send(x, "foo 1");
    patch.send(x, "bang");
    patch.send(x, "foo", 1);
    EXPECT_TRUE(out.take().empty());
    EXPECT_TRUE(patch.windowContains("kovra.split: error: doesn't understand \"foo\""));
    EXPECT_TRUE(patch.windowContains("kovra.split: error: doesn't understand \"bang\""));
}

// n leading numbers give n + 1 inlets and outlets. Counting stops at the first argument that is
// not a number, so "1 x 3" has one limit. Without any number there is still one.
TEST_F(Split, InletsAndOutletsFollowTheLeadingNumbers) {
    struct Shape {
        const char* box;
        long inlets;
        long outlets;
    };
    const Shape shapes[] = {
        {"kovra.split", 2, 2},
        {"kovra.split 1 2 3", 4, 4},
        {"kovra.split 1 x 3", 2, 2},
        {"kovra.split @strict 1", 2, 2},
    };
    for (const Shape& s : shapes) {
        SCOPED_TRACE(s.box);
        t_object* x = patch.create(s.box);
        EXPECT_EQ(kovra::host::inletCount(x), s.inlets);
        EXPECT_EQ(kovra::host::outletCount(x), s.outlets);
    }
}

// The long limits show how the text is formed: the number is rounded to single precision and its
// first ten characters are kept. 12345678901 becomes 12345678848 and shows as 1234567884; with a
// minus sign one digit less fits. 1e300 is beyond single precision and shows as inf.
TEST_F(Split, HelpTextsShowTheCurrentLimits) {
    struct Text {
        const char* box;
        bool outlet;
        long index;
        const char* text;
    };
    const Text texts[] = {
        {"kovra.split 0 10", false, 0, "(int) Value to be Sent to the Outlets"},
        {"kovra.split 0 10", false, 2, "(int) Set Limit 2 (currently 10)"},
        {"kovra.split 0 10", true, 0, "(int) Input <= 0"},
        {"kovra.split 0 10", true, 1, "(int) 0 < Input <= 10"},
        {"kovra.split 0 10", true, 2, "(int) 10 < Input"},
        {"kovra.split 0 10 @strict 1", true, 0, "(int) Input < 0"},
        {"kovra.split 0 10 @strict 1", true, 1, "(int) 0 <= Input < 10"},
        {"kovra.split 0 10 @strict 1", true, 2, "(int) 10 <= Input"},
        {"kovra.split 0.1 2.5", false, 1, "(float) Set Limit 1 (currently 0.100000)"},
        {"kovra.split 0.1 2.5", true, 1, "(float) 0.100000 < Input <= 2.500000"},
        {"kovra.split 12345678901", false, 1, "(int) Set Limit 1 (currently 1234567884)"},
        {"kovra.split -12345678901", true, 1, "(int) -123456788 < Input"},
        {"kovra.split 1e20", true, 0, "(float) Input <= 1000000020"},
        {"kovra.split 1e300", true, 0, "(float) Input <= inf"},
    };
    for (const Text& t : texts) {
        SCOPED_TRACE(std::string(t.box) + (t.outlet ? " outlet " : " inlet ") +
                     std::to_string(t.index));
        t_object* x = patch.create(t.box);
        EXPECT_EQ(kovra::host::assistText(x, t.outlet, t.index), t.text);
        patch.free(x);
    }
    t_object* x = patch.create("kovra.split 1");
    // A limit set through its inlet replaces the argument in the text. NaN stays visible as nan in
    // int mode, since limits are not converted.
    patch.send(x, gensym("float"), {floatAtom(kNaN)}, 1);
    EXPECT_EQ(kovra::host::assistText(x, false, 1), "(int) Set Limit 1 (currently nan)");
    patch.send(x, "7", 1);
    EXPECT_EQ(kovra::host::assistText(x, true, 1), "(int) 7 < Input");
}

// The first limit changes between 10 and -10 while 0 is routed. At 10, or the initial 0, the value
// leaves at outlet 0; at -10 it passes on and is caught by 100 at outlet 1.
TEST_F(Split, LimitsChangeWhileAnotherThreadRoutes) {
    t_object* x = patch.create("kovra.split 0 100");
    Recorder& low = patch.record(x, 0);
    Recorder& middle = patch.record(x, 1);
    Recorder& high = patch.record(x, 2);
    std::thread setter([x] {
        for (int i = 0; i < 500; ++i) {
            kovra::host::sendText(x, 1, i % 2 ? "10" : "-10");
        }
    });
    std::thread router([x] {
        for (int i = 0; i < 500; ++i) {
            kovra::host::sendText(x, 0, "0");
        }
    });
    // Both threads must have ended before the recorders are read, or the counts could still grow.
    setter.join();
    router.join();
    // 0 meets either the old or the new first limit, never anything else.
    EXPECT_EQ(low.size() + middle.size(), 500u);
    EXPECT_EQ(high.size(), 0u);
}

// The value equals the limit, so strict alone decides between the outlets, and a change during the
// routing can only move an input from one to the other.
TEST_F(Split, StrictChangesWhileAnotherThreadRoutes) {
    t_object* x = patch.create("kovra.split 5");
    Recorder& equal = patch.record(x, 0);
    Recorder& above = patch.record(x, 1);
    std::thread setter([x] {
        for (int i = 0; i < 500; ++i) {
            kovra::host::sendText(x, 0, i % 2 ? "strict 1" : "strict 0");
        }
    });
    std::thread router([x] {
        for (int i = 0; i < 500; ++i) {
            kovra::host::sendText(x, 0, "5");
        }
    });
    setter.join();
    router.join();
    // 5 meets strict either off (outlet 0) or on (outlet 1), nothing else.
    EXPECT_EQ(equal.size() + above.size(), 500u);
    // The last pass has i = 499, which is odd, so the setter ends with strict 1 however the
    // threads interleave.
    EXPECT_EQ(object_attr_getlong(x, gensym("strict")), 1);
}
