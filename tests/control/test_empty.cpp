// kovra.empty through the host: the empty selector against every other message.
#include "outlet_sequence.h"
#include "patch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace kovra::test;

namespace {

class Empty : public ::testing::Test {
protected:
    // Members initialise in declaration order and x is created through the patch, so patch has to
    // stay above x, and x above out.
    Patch patch;
    t_object* x = patch.create("kovra.empty");
    OutletSequence out{x};
};

}  // namespace

TEST_F(Empty, TheEmptySelectorBangsThenReportsOneAndEverythingElseReportsZero) {
    struct Case {
        const char* selector;
        std::vector<t_atom> atoms;
        std::vector<std::string> lines;
    };
    // Each line is the outlet number and what it sent, listed in firing order, so the bang at
    // outlet 2 has to come before the 1 at outlet 1. The selector alone decides: the second row
    // carries atoms and still counts as empty, while a list or set whose first atom is the empty
    // symbol reports 0.
    const Case cases[] = {
        {"", {}, {"2: bang", "1: 1"}},
        {"", {longAtom(1), symAtom("b")}, {"2: bang", "1: 1"}},
        {"foo", {}, {"1: 0"}},
        {"foo", {longAtom(3)}, {"1: 0"}},
        {"int", {longAtom(0)}, {"1: 0"}},
        {"float", {floatAtom(0.0)}, {"1: 0"}},
        {"list", {longAtom(1), longAtom(2)}, {"1: 0"}},
        {"list", {symAtom(""), longAtom(2)}, {"1: 0"}},
        {"set", {symAtom("")}, {"1: 0"}},
        {" ", {}, {"1: 0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("selector \"") + c.selector + "\"");
        // The selector goes in as a symbol with its atoms beside it, so no text parsing comes
        // between the table and the object.
        patch.send(x, gensym(c.selector), c.atoms);
        EXPECT_EQ(out.take(), c.lines);
    }
    EXPECT_FALSE(patch.windowContains("error"));
}

TEST_F(Empty, BangSendsTheEmptyMessageThatASecondObjectDetects) {
    t_object* second = patch.create("kovra.empty");
    OutletSequence secondOut(second);
    ASSERT_TRUE(kovra::host::connect(x, 0, second, 0));
    patch.send(x, "bang");
    // An empty selector without atoms prints as nothing after the outlet number, hence the bare
    // "0: ".
    EXPECT_EQ(out.take(), (std::vector<std::string>{"0: "}));
    EXPECT_EQ(secondOut.take(), (std::vector<std::string>{"2: bang", "1: 1"}));
}

TEST_F(Empty, EmptySelectorFromTextIsDetectedToo) {
    patch.send(x, "\"\"");
    EXPECT_EQ(out.take(), (std::vector<std::string>{"2: bang", "1: 1"}));
    patch.send(x, "5");
    patch.send(x, "2.5");
    // Two sends are gathered before this take, so their lines stand together in sending order.
    EXPECT_EQ(out.take(), (std::vector<std::string>{"1: 0", "1: 0"}));
}

TEST_F(Empty, HelpTexts) {
    EXPECT_EQ(kovra::host::assistText(x, false, 0), "(anything/bang) Detect/Send Empty Messages");
    EXPECT_EQ(kovra::host::assistText(x, true, 0), "(symbol) Empty Message");
    EXPECT_EQ(kovra::host::assistText(x, true, 1), "(int) Is Received Message Empty?");
    EXPECT_EQ(kovra::host::assistText(x, true, 2), "(bang) When Empty Message Received");
    EXPECT_EQ(kovra::host::outletCount(x), 3);
}
