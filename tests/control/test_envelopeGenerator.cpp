// kovra.envelopeGenerator through the host: breakpoints of expressions of the
// time and of parameters set through the inlets, rescaled into [min, max].
#include "outlet_sequence.h"
#include "patch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace kovra::test;

namespace {

struct Send {
    // Inlet 0 takes bang and the named messages; inlet k above it sets $f(k+1).
    long inlet;
    const char* message;
};

struct Case {
    const char* box;
    std::vector<Send> sends;  // a bang follows them
    // Expected output of the bang, in sending order; an empty list means the bang sends nothing.
    std::vector<std::string> lines;
};

class EnvelopeGenerator : public ::testing::Test {
protected:
    // Shared by all objects of one test, so its window collects the errors of every one of them.
    Patch patch;
};

}  // namespace

TEST_F(EnvelopeGenerator, SendsClearThenRescaledBreakpoints) {
    // With n points the times are i * duration / (n - 1), and the values fit min + (max - min) * f
    // / peak, where peak is the largest absolute f over the points. For $f1-500 with min 10 and
    // max 20, f is -500, 0, 500 and peak is 500, giving 0, 10, 20. When f is zero at each point
    // the result stays at min. The name ft1 sets $f2, because $f1 is the time. One point yields no
    // breakpoint, just the clear, and a nonzero clear argument turns the clear back on.
    const Case cases[] = {
        {"kovra.envelopeGenerator 5 $f1",
         {},
         {"0: clear", "0: 0. 0.", "0: 250. 0.25", "0: 500. 0.5", "0: 750. 0.75", "0: 1000. 1."}},
        {"kovra.envelopeGenerator 3 $f1*$f2",
         {{0, "ft1 2"}},
         {"0: clear", "0: 0. 0.", "0: 500. 0.5", "0: 1000. 1."}},
        // Parameters through their inlets, ints as floats.
        {"kovra.envelopeGenerator 3 $f1 * $f2",
         {{1, "2"}},
         {"0: clear", "0: 0. 0.", "0: 500. 0.5", "0: 1000. 1."}},
        {"kovra.envelopeGenerator 3 $f1*$f2",
         {{1, "0.5"}, {0, "ft1 0"}},
         {"0: clear", "0: 0. 0.", "0: 500. 0.", "0: 1000. 0."}},
        {"kovra.envelopeGenerator 3 $f2*$f1+$f3",
         {{2, "-250"}, {1, "1"}},
         {"0: clear", "0: 0. -0.3333333333333333", "0: 500. 0.3333333333333333",
          "0: 1000. 1."}},
        {"kovra.envelopeGenerator 3 $f1/10",
         {{0, "min 10"}, {0, "max 20"}},
         {"0: clear", "0: 0. 10.", "0: 500. 15.", "0: 1000. 20."}},
        // Values below zero fall below min.
        {"kovra.envelopeGenerator 3 $f1-500",
         {{0, "min 10"}, {0, "max 20"}},
         {"0: clear", "0: 0. 0.", "0: 500. 10.", "0: 1000. 20."}},
        {"kovra.envelopeGenerator 3 0-$f1",
         {},
         {"0: clear", "0: 0. 0.", "0: 500. -0.5", "0: 1000. -1."}},
        {"kovra.envelopeGenerator 3 $f1", {{0, "duration 100"}},
         {"0: clear", "0: 0. 0.", "0: 50. 0.5", "0: 100. 1."}},
        {"kovra.envelopeGenerator 3 max($f1, 500)",
         {},
         {"0: clear", "0: 0. 0.5", "0: 500. 0.5", "0: 1000. 1."}},
        {"kovra.envelopeGenerator 2 $f1", {{0, "clear 0"}}, {"0: 0. 0.", "0: 1000. 1."}},
        {"kovra.envelopeGenerator 2 $f1", {{0, "clear 0"}, {0, "clear 3"}},
         {"0: clear", "0: 0. 0.", "0: 1000. 1."}},
        {"kovra.envelopeGenerator 1 $f1", {}, {"0: clear"}},
        {"kovra.envelopeGenerator 1 $f1", {{0, "clear 0"}}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.box);
        // A new object per row keeps parameters, min, max and the clear flag of one row out of the
        // next.
        t_object* x = patch.create(c.box);
        ASSERT_NE(x, nullptr);
        OutletSequence out(x);
        for (const Send& s : c.sends) {
            patch.send(x, s.message, s.inlet);
        }
        // Setting parameters and ranges has to be silent; output waits for the bang.
        EXPECT_EQ(out.size(), 0u);
        patch.send(x, "bang");
        EXPECT_EQ(out.take(), c.lines);
        patch.free(x);
    }
    EXPECT_FALSE(patch.windowContains("error"));
}

TEST_F(EnvelopeGenerator, RefusesToCreateWithItsReason) {
    struct Refusal {
        const char* box;
        const char* error;
    };
    // The reported number is the first position, counted from 1, that has no float parameter. $f2
    // alone leaves position 1 empty and gives #1; $f1+$f3 leaves a gap at 2 and gives #2. An
    // expression with no parameters at all, such as 3*4, gets a message of its own. The count must
    // be a positive integer, so 0, -3 and 2.5 are refused alike.
    const Refusal cases[] = {
        {"kovra.envelopeGenerator", "Invalid (first) Argument"},
        {"kovra.envelopeGenerator 0 $f1", "Invalid (first) Argument"},
        {"kovra.envelopeGenerator -3 $f1", "Invalid (first) Argument"},
        {"kovra.envelopeGenerator 2.5 $f1", "Invalid (first) Argument"},
        {"kovra.envelopeGenerator $f1 5", "Invalid (first) Argument"},
        {"kovra.envelopeGenerator 5", "Missing Expression"},
        {"kovra.envelopeGenerator 5 $f1 +", "Error Parsing the Expression"},
        {"kovra.envelopeGenerator 5 sin($f1", "Error Parsing the Expression"},
        {"kovra.envelopeGenerator 5 3*4", "No Variable Parameter to Bind ($f1 Not Found in "
                                          "Expression)"},
        {"kovra.envelopeGenerator 5 $f2", "Not Allowed Parameter #1 (Only Float Parameters "
                                          "Allowed)"},
        {"kovra.envelopeGenerator 5 $i1", "Not Allowed Parameter #1 (Only Float Parameters "
                                          "Allowed)"},
        {"kovra.envelopeGenerator 5 $f1+$f3", "Not Allowed Parameter #2 (Only Float Parameters "
                                              "Allowed)"},
        {"kovra.envelopeGenerator 5 $f1+$i2", "Not Allowed Parameter #2 (Only Float Parameters "
                                              "Allowed)"},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.box);
        // Without this, lines from the previous refusal would be counted for this one.
        kovra::host::clearLog();
        EXPECT_EQ(patch.tryCreate(c.box), nullptr);
        std::vector<std::string> ownLines;
        for (const std::string& line : patch.window()) {
            // A match at position 0 means the line starts with the object's name; lines from other
            // sources are passed over.
            if (line.rfind("kovra.envelopeGenerator: ", 0) == 0) {
                ownLines.push_back(line);
            }
        }
        // Comparing the whole list also demands that one refusal gives exactly one line, not a
        // chain of follow-up errors.
        EXPECT_EQ(ownLines,
                  std::vector<std::string>{std::string("kovra.envelopeGenerator: error: ") +
                                           c.error});
    }
}

TEST_F(EnvelopeGenerator, OneFloatInletPerParameter) {
    struct Shape {
        const char* box;
        long inlets;
    };
    // The time $f1 needs no inlet, but the left inlet exists for messages, so the inlet count
    // equals the parameter count: nine parameters give the left inlet plus eight for $f2 to $f9.
    const Shape shapes[] = {
        {"kovra.envelopeGenerator 4 $f1", 1},
        {"kovra.envelopeGenerator 4 $f1*$f2", 2},
        {"kovra.envelopeGenerator 4 $f1*$f2*$f3*$f4*$f5*$f6*$f7*$f8*$f9", 9},
    };
    for (const Shape& s : shapes) {
        SCOPED_TRACE(s.box);
        t_object* x = patch.create(s.box);
        EXPECT_EQ(kovra::host::inletCount(x), s.inlets);
        EXPECT_EQ(kovra::host::outletCount(x), 1);
    }
}

TEST_F(EnvelopeGenerator, EightParametersReachTheirVariables) {
    // Inlet k sets $f(k+1) to k, and each parameter has its own power of ten, so the sum is 1 + 20
    // + 300 and so on up to 80000000, which is 87654321. The term $f1*0 removes the time, so both
    // points have this same value.
    t_object* x = patch.create(
        "kovra.envelopeGenerator 2 $f1*0+$f2+10*$f3+100*$f4+1000*$f5+1e4*$f6+1e5*$f7+1e6*$f8+1e7*$f9");
    OutletSequence out(x);
    for (long inlet = 1; inlet <= 8; ++inlet) {
        patch.send(x, std::to_string(inlet), inlet);
    }
    // A constant value is its own peak and therefore maps to max, which here is the sum itself, so
    // it comes out unscaled and in full.
    patch.send(x, "max 87654321");
    patch.send(x, "bang");
    EXPECT_EQ(out.take(), (std::vector<std::string>{"0: clear", "0: 0. 87654321.",
                                                     "0: 1000. 87654321."}));
}

TEST_F(EnvelopeGenerator, HelpTexts) {
    t_object* x = patch.create("kovra.envelopeGenerator 4 $f1*$f2*$f3");
    EXPECT_EQ(kovra::host::assistText(x, false, 0), "(bang) Output the Envelope");
    // Inlet 1 is labelled #2 because numbering follows the expression, where #1 is the time.
    EXPECT_EQ(kovra::host::assistText(x, false, 1), "(int/float) Set Parameter #2");
    EXPECT_EQ(kovra::host::assistText(x, false, 2), "(int/float) Set Parameter #3");
    EXPECT_EQ(kovra::host::assistText(x, true, 0),
              "(float) y Value For Given x (Between 0 And 1)");
}
