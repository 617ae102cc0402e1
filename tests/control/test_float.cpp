// kovra.float through the host: special values in, is-infinite, is-NaN and
// the value out, right to left.
#include "outlet_sequence.h"
#include "patch.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <thread>
#include <vector>

using namespace kovra::test;

namespace {

class Float : public ::testing::Test {
protected:
    Patch patch;
    // Created without an argument, so the stored value starts at 0.
    t_object* x = patch.create("kovra.float");
    OutletSequence out{x};
};

// Lists the three lines of one output from the rightmost outlet to the left, with the value last.
// A patch that triggers on the left outlet thus already has both flags.
std::vector<std::string> outputs(const char* infinite, const char* nan, const std::string& value) {
    return {std::string("2: ") + infinite, std::string("1: ") + nan, "0: " + value};
}

}  // namespace

TEST_F(Float, StoresAndReportsSpecialAndFiniteValues) {
    struct Case {
        const char* message;
        std::vector<std::string> lines;
    };
    // The rows run on one object, so the final bang repeats the value stored by the row above it.
    // -9007199254740993 is one past 2^53 in magnitude and has no double of its own; it rounds to
    // the even neighbour ending in 2. The smallest subnormal prints in its shortest form, 5e-324,
    // and negative zero keeps its sign.
    const Case cases[] = {
        {"nan", outputs("0", "1", "nan")},
        {"NaN", outputs("0", "1", "nan")},
        {"NAN", outputs("0", "1", "nan")},
        {"inf", outputs("1", "0", "inf")},
        {"+inf", outputs("1", "0", "inf")},
        {"-inf", outputs("1", "0", "-inf")},
        {"3.5", outputs("0", "0", "3.5")},
        {"-0.", outputs("0", "0", "-0.")},
        {"7", outputs("0", "0", "7.")},
        {"int -9007199254740993", outputs("0", "0", "-9007199254740992.")},
        {"float 1.7976931348623157e308", outputs("0", "0", "1.7976931348623157e+308")},
        {"4.9406564584124654e-324", outputs("0", "0", "5e-324")},
        {"bang", outputs("0", "0", "5e-324")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        patch.send(x, c.message);
        EXPECT_EQ(out.take(), c.lines);
    }
}

TEST_F(Float, NanAndInfinityFromAnotherObjectAreValuesToo) {
    t_object* source = patch.create("kovra.float");
    // The value now arrives from an outlet through a connection instead of as typed text, and has
    // to give the same flags.
    ASSERT_TRUE(kovra::host::connect(source, 0, x, 0));
    patch.send(source, "-inf");
    EXPECT_EQ(out.take(), outputs("1", "0", "-inf"));
    patch.send(source, "nan");
    EXPECT_EQ(out.take(), outputs("0", "1", "nan"));
}

TEST_F(Float, SetStoresWithoutOutputAndRefusesAnyOtherCount) {
    patch.send(x, "set 7");
    EXPECT_TRUE(out.take().empty());
    patch.send(x, "bang");
    EXPECT_EQ(out.take(), outputs("0", "0", "7."));
    // Both a surplus and a missing argument are refused, and the bang below shows that the 7
    // stored earlier survives.
    patch.send(x, "set 1 2");
    patch.send(x, "set");
    EXPECT_TRUE(out.take().empty());
    EXPECT_TRUE(
        patch.windowContains("kovra.float: error: Wrong number of parameters for message 'set'."));
    patch.send(x, "bang");
    EXPECT_EQ(out.take(), outputs("0", "0", "7."));
    // One word has the right count, so it is accepted, and the stored number becomes 0.
    patch.send(x, "set word");
    patch.send(x, "bang");
    EXPECT_EQ(out.take(), outputs("0", "0", "0."));
}

TEST_F(Float, CreationArgumentIsTheFirstValue) {
    struct Case {
        const char* box;
        std::vector<std::string> lines;
    };
    // The word nan gives 0 as a creation argument, although the same word sent as a message stores
    // NaN.
    const Case cases[] = {
        {"kovra.float", outputs("0", "0", "0.")},
        {"kovra.float 2.5", outputs("0", "0", "2.5")},
        {"kovra.float -4", outputs("0", "0", "-4.")},
        {"kovra.float nan", outputs("0", "0", "0.")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.box);
        t_object* y = patch.create(c.box);
        OutletSequence yOut(y);
        patch.send(y, "bang");
        EXPECT_EQ(yOut.take(), c.lines);
    }
}

TEST_F(Float, TwoCreationArgumentsGiveNoObject) {
    EXPECT_EQ(patch.tryCreate("kovra.float 1 2"), nullptr);
    // Creation fails as a whole here, while a set with two arguments merely leaves the old value
    // in place.
    EXPECT_TRUE(patch.windowContains("kovra.float: Too many parameters."));
}

TEST_F(Float, ValueIsReadWholeWhileAnotherThreadStoresIt) {
    // One recorder per outlet, because the check needs the sending thread and the atoms of each
    // message and not just its text.
    Recorder& value = patch.record(x, 0);
    Recorder& nan = patch.record(x, 1);
    Recorder& infinite = patch.record(x, 2);
    std::thread writer([this] {
        const char* messages[] = {"nan", "inf", "-inf", "1.5"};
        // Each of the 400 messages stores and outputs, and the values alternate between NaN, both
        // infinities and a finite number, so flags taken from two different values would disagree.
        for (int i = 0; i < 400; ++i) {
            kovra::host::sendText(x, 0, messages[i % 4]);
        }
    });
    std::thread reader([this] {
        for (int i = 0; i < 400; ++i) {
            // A bang outputs whatever the writer stored last, which may change at any moment
            // during the output.
            kovra::host::sendText(x, 0, "bang");
        }
    });
    // The recorders are read after both joins, when no thread adds to them any more.
    writer.join();
    reader.join();
    // Each output reads the value once: its three parts agree on every thread.
    std::map<std::thread::id, std::vector<Message>> values, nans, infinites;
    // The outputs of the two threads interleave, but one thread's own messages keep their order.
    // Split by thread, entry i at each of the three outlets belongs to the same output.
    for (const Message& m : value.messages()) values[m.thread].push_back(m);
    for (const Message& m : nan.messages()) nans[m.thread].push_back(m);
    for (const Message& m : infinite.messages()) infinites[m.thread].push_back(m);
    // Both threads exist before either is joined, so their ids differ and give two groups.
    ASSERT_EQ(values.size(), 2u);
    for (const auto& [thread, sent] : values) {
        ASSERT_EQ(sent.size(), 400u);
        // A thread missing from this map would get an empty list here and fail on the size, before
        // the loop below could index past its end.
        ASSERT_EQ(nans[thread].size(), 400u);
        ASSERT_EQ(infinites[thread].size(), 400u);
        for (size_t i = 0; i < sent.size(); ++i) {
            const double v = atom_getfloat(&sent[i].atoms[0]);
            // The flags are derived again from the value that was sent, so the check holds
            // whichever value a bang happened to catch.
            EXPECT_EQ(nans[thread][i].longs()[0], std::isnan(v) ? 1 : 0);
            EXPECT_EQ(infinites[thread][i].longs()[0], std::isinf(v) ? 1 : 0);
        }
    }
}

TEST_F(Float, HelpTexts) {
    EXPECT_EQ(kovra::host::assistText(x, false, 0), "(float) Number to Store");
    EXPECT_EQ(kovra::host::assistText(x, true, 0), "(float) Stored Number");
    EXPECT_EQ(kovra::host::assistText(x, true, 1), "(int) 1 if Input is NaN, 0 Otherwise");
    EXPECT_EQ(kovra::host::assistText(x, true, 2), "(int) 1 if Input is not Finite, 0 Otherwise");
}
