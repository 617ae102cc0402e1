// kovra.limits through the host: the int and float limits, the type chosen at
// creation or later, and the first output that follows creation.
#include "outlet_sequence.h"
#include "patch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace kovra::test;

namespace {

// The order matters as well as the values: the maximum leaves outlet 1 before the minimum leaves
// outlet 0.
const std::vector<std::string> kIntLimits = {"1: 9223372036854775807", "0: -9223372036854775808"};
// The second value is the smallest positive normalized double, not the most negative one, so the
// float pair is not symmetrical with the int pair.
const std::vector<std::string> kFloatLimits = {"1: 1.7976931348623157e+308",
                                               "0: 2.2250738585072014e-308"};

class Limits : public ::testing::Test {
protected:
    Patch patch;
};

}  // namespace

TEST_F(Limits, SendsItsLimitsOnceAfterCreationAndOnEveryMessage) {
    struct Case {
        const char* box;
        std::vector<std::string> limits;
    };
    // The kind of the argument decides, not its value: 0 selects int and 0. selects float. A word
    // other than float selects int, and a @type attribute overrides the argument before it.
    const Case cases[] = {
        {"kovra.limits", kIntLimits},
        {"kovra.limits int", kIntLimits},
        {"kovra.limits 5", kIntLimits},
        {"kovra.limits 0", kIntLimits},
        {"kovra.limits word", kIntLimits},
        {"kovra.limits float", kFloatLimits},
        {"kovra.limits 1.5", kFloatLimits},
        {"kovra.limits 0.", kFloatLimits},
        {"kovra.limits @type float", kFloatLimits},
        {"kovra.limits float @type int", kIntLimits},
        {"kovra.limits int @type 2.5", kFloatLimits},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.box);
        t_object* x = patch.create(c.box);
        OutletSequence out(x);
        // Creation itself must send nothing; the first pair arrives only once the patch is pumped.
        // Listening therefore starts in time even though the object already exists.
        EXPECT_EQ(out.size(), 0u);
        ASSERT_TRUE(patch.pumpUntil([&] { return out.size() == 2; }));
        EXPECT_EQ(out.take(), c.limits);
        // The content of a message has no influence: a float or a list of three brings out the
        // same single pair as a bang, even on an int object.
        for (const char* message : {"bang", "3", "2.5", "foo 1", "1 2 3", "\"\""}) {
            SCOPED_TRACE(message);
            patch.send(x, message);
            EXPECT_EQ(out.take(), c.limits);
        }
        patch.free(x);
    }
    EXPECT_FALSE(patch.windowContains("error"));
}

// Both objects get the same messages. The one made with an argument must go on reporting int
// throughout, although its argument names the type it would have had anyway.
TEST_F(Limits, TypeChangesOnlyWhenCreatedWithoutArguments) {
    t_object* changeable = patch.create("kovra.limits");
    t_object* fixed = patch.create("kovra.limits int");
    OutletSequence changeableOut(changeable);
    OutletSequence fixedOut(fixed);
    // Both first outputs have to arrive and be dropped here, or they would mix with the answers to
    // the steps below.
    ASSERT_TRUE(patch.pumpUntil([&] { return changeableOut.size() == 2 && fixedOut.size() == 2; }));
    changeableOut.take();
    fixedOut.take();
    struct Step {
        const char* message;
        const std::vector<std::string>* changeableLimits;
        const char* changeableType;
    };
    // The steps build on each other, as the type stays from one row to the next. The last row
    // shows this: type without a value leaves the float set by the row before it.
    const Step steps[] = {
        {"type float", &kFloatLimits, "float"},
        {"type 1", &kIntLimits, "int"},
        {"type 0.5", &kFloatLimits, "float"},
        {"type word", &kIntLimits, "int"},
        {"type float", &kFloatLimits, "float"},
        {"type", &kFloatLimits, "float"},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.message);
        patch.send(changeable, s.message);
        patch.send(fixed, s.message);
        // Changing the type is silent. This has to be checked before the bangs, which do bring
        // output.
        EXPECT_EQ(changeableOut.size() + fixedOut.size(), 0u);
        patch.send(changeable, "bang");
        patch.send(fixed, "bang");
        EXPECT_EQ(changeableOut.take(), *s.changeableLimits);
        EXPECT_EQ(fixedOut.take(), kIntLimits);
        // The attribute must read back as int or float even when it was set by a number or another
        // word, as with 0.5, which reads back as float.
        EXPECT_EQ(object_attr_getsym(changeable, gensym("type"))->s_name, std::string(s.changeableType));
        EXPECT_EQ(object_attr_getsym(fixed, gensym("type"))->s_name, std::string("int"));
        EXPECT_EQ(kovra::host::assistText(changeable, true, 1),
                  std::string("(") + s.changeableType + ") Maximum Finite Value");
    }
}

// Each of the 20 objects is freed before the patch is pumped, so its first output is still pending
// at that moment. The survivor shows that the pumping did deliver what was due.
TEST_F(Limits, FreedBeforeItsFirstOutputSendsNothing) {
    t_object* survivor = patch.create("kovra.limits");
    OutletSequence survivorOut(survivor);
    for (int i = 0; i < 20; ++i) {
        // Were the queued output to run now, it would read the freed record.
        patch.free(patch.create(i % 2 ? "kovra.limits float" : "kovra.limits"));
    }
    ASSERT_TRUE(patch.pumpUntilIdle());
    // Only the survivor's own first output.
    EXPECT_EQ(survivorOut.take(), kIntLimits);
}

TEST_F(Limits, AttributeProperties) {
    t_object* x = patch.create("kovra.limits");
    char text[256] = {};
    // A return of 0 means the property was written. The checks on it are ASSERTs because the
    // buffer is reused, and after a failed call it would still hold the previous property.
    ASSERT_EQ(object_attr_getproperty(x, gensym("type"), gensym("enumvals"), text, sizeof text), 0);
    EXPECT_STREQ(text, "int float");
    ASSERT_EQ(object_attr_getproperty(x, gensym("type"), gensym("style"), text, sizeof text), 0);
    EXPECT_STREQ(text, "enum");
    ASSERT_EQ(object_attr_getproperty(x, gensym("type"), gensym("label"), text, sizeof text), 0);
    EXPECT_STREQ(text, "Select Type");
}

TEST_F(Limits, HelpTextsFollowTheType) {
    t_object* i = patch.create("kovra.limits");
    t_object* f = patch.create("kovra.limits float");
    EXPECT_EQ(kovra::host::assistText(i, false, 0),
              "(anything) Output Minimum and Maximum Values of type int");
    EXPECT_EQ(kovra::host::assistText(f, false, 0),
              "(anything) Output Minimum and Maximum Values of type float");
    EXPECT_EQ(kovra::host::assistText(i, true, 0), "(int) Minimum Finite Value");
    EXPECT_EQ(kovra::host::assistText(f, true, 0), "(float) Minimum Positive Normalized Value");
    EXPECT_EQ(kovra::host::assistText(i, true, 1), "(int) Maximum Finite Value");
    EXPECT_EQ(kovra::host::assistText(f, true, 1), "(float) Maximum Finite Value");
    // An index past the two outlets gives an empty text.
    EXPECT_EQ(kovra::host::assistText(f, true, 2), "");
}
