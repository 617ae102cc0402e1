// Messages reach routines through their exact signatures, through the real
// plug-in door (kovra.hosttest, kovra.hosttyped).
#include "patch.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <thread>

using namespace kovra::test;

namespace {

// One row sends the text of message to the given inlet. ArgumentPatterns then wants exactly one
// message back from outlet 0, and its text must equal echo.
struct DispatchCase {
    const char* message;
    long inlet;
    const char* echo;  // what the left outlet sends; empty for nothing
};

// Members are initialised in the order they are declared: the patch first, then the object it
// creates, then the recorders attached to that object's outlets 0 and 1. Moving x or a recorder
// above patch would use the patch before it is built. Googletest makes a new fixture for each
// test, so recorded messages and window text do not carry over.
class Dispatch : public ::testing::Test {
protected:
    Patch patch;
    t_object* x = patch.create("kovra.hosttest");
    Recorder& echo = patch.record(x, 0);
    Recorder& inlets = patch.record(x, 1);
};

}  // namespace

TEST_F(Dispatch, ArgumentPatterns) {
    // A float in an int slot is cut toward zero (7.9 gives 7, -7.9 gives -7) and a word there
    // gives 0. Missing arguments become 0, 0. or the empty symbol, and extra ones are dropped.
    // "lfs 1 2 3" puts a number where a symbol belongs, so the symbol is empty and the expected
    // text ends in a space. Inlets 3 and 4 show up as in3 and ft4, with 7.8 cut to 7 and 3 widened
    // to 3.
    const DispatchCase cases[] = {
        {"bang", 0, "m bang"},
        {"5", 0, "m int 5"},
        {"2.5", 0, "m float 2.5"},
        {"int 4", 0, "m int 4"},
        {"int 4.7", 0, "m int 4"},
        {"float 3", 0, "m float 3."},
        {"1 2 three", 0, "m list list 1 2 three"},
        {"list 5", 0, "m list list 5"},
        {"l 7", 0, "m l 7"},
        {"l 7.9", 0, "m l 7"},
        {"l -7.9", 0, "m l -7"},
        {"l word", 0, "m l 0"},
        {"l 1 2 3", 0, "m l 1"},
        {"ll 1 2", 0, "m ll 1 2"},
        {"ll", 0, "m ll 0 0"},
        {"lfs 1 2 x", 0, "m lfs 1 2. x"},
        {"lfs 1 2 3", 0, "m lfs 1 2. "},
        {"sfl a 1.5 9", 0, "m sfl a 1.5 9"},
        {"defs", 0, "m defs 0 0. "},
        {"defs 4", 0, "m defs 4 0. "},
        {"defs 4 1.5 z", 0, "m defs 4 1.5 z"},
        {"six 1.5 a 2 3.5 b 4", 0, "m six 1.5 a 2 3.5 b 4"},
        {"ffffff 1 2 3 4 5 6", 0, "m ffffff 1. 2. 3. 4. 5. 6."},
        {"gimme 1 b 2.5", 0, "m gimme gimme 1 b 2.5"},
        {"gimme", 0, "m gimme gimme"},
        {"foo 1 2", 0, "m anything foo 1 2"},
        {"\"two words\" 1", 0, "m anything two words 1"},
        // A_CANT routines are out of a patch's reach: the message falls to anything.
        {"secret 1 2", 0, "m anything secret 1 2"},
        {"notify a b", 0, "m anything notify a b"},
        {"5", 1, "m int 5"},
        {"foo", 2, "m anything foo"},
        {"7", 3, "m in3 7"},
        {"7.8", 3, "m in3 7"},
        {"3", 4, "m ft4 3."},
        {"0.25", 4, "m ft4 0.25"},
    };
    for (const DispatchCase& c : cases) {
        SCOPED_TRACE(std::string(c.message) + " to inlet " + std::to_string(c.inlet));
        // Without this the count below would include the messages of earlier rows.
        echo.clear();
        patch.send(x, c.message, c.inlet);
        // Stops the test before at(0) is asked for a message that never came; rows after the
        // failing one do not run.
        ASSERT_EQ(echo.size(), 1u);
        EXPECT_EQ(echo.at(0).text(), c.echo);
    }
    EXPECT_FALSE(patch.windowContains("error"));
}

// A second bang to inlet 0 after inlets 2 and 1 shows that the reported inlet follows the current
// message and does not stick at an earlier value.
TEST_F(Dispatch, ProxiesReportTheInlet) {
    for (long inlet : {0L, 2L, 1L, 0L, 3L, 4L}) {
        // Inlets 3 and 4 take numbers and refuse a bang, so those two turns go to inlet 0. That is
        // why the expected list has three "0 0" entries in a row before the 9s reach "3 3" and "4
        // 4".
        patch.send(x, "bang", inlet == 3 || inlet == 4 ? 0 : inlet);
    }
    patch.send(x, "9", 3);
    patch.send(x, "9", 4);
    std::vector<std::string> expected = {"0 0", "2 2", "1 1", "0 0", "0 0", "0 0", "3 3", "4 4"};
    EXPECT_EQ(inlets.texts(), expected);
}

TEST_F(Dispatch, ProxyInletIsPerThread) {
    // Two threads send into different inlets at once; each routine sees its own.
    auto sender = [this](long inlet) {
        for (int i = 0; i < 200; ++i) {
            // The number sent is the inlet itself, so the payload tells later which inlet this
            // thread was using.
            t_atom a = longAtom(inlet);
            kovra::host::sendMessage(x, inlet, gensym("int"), 1, &a);
        }
    };
    // Both threads are started before either is joined, so their ids differ and can serve as map
    // keys. Both must be joined before the recorders are read.
    std::thread one(sender, 1);
    std::thread two(sender, 2);
    one.join();
    two.join();
    // Each thread sends its inlet's number; what the routine saw as its inlet
    // on that thread must match.
    std::map<std::thread::id, long> sent;
    for (const Message& m : echo.messages()) {
        // An echo reads "m int 1": index 0 is the word int and index 1 the number that was sent.
        sent[m.thread] = m.longs()[1];
    }
    ASSERT_EQ(sent.size(), 2u);
    auto seen = inlets.messages();
    // Two threads with 200 sends each; fewer would mean lost messages.
    ASSERT_EQ(seen.size(), 400u);
    for (const Message& m : seen) {
        // If the current inlet were one value shared by the threads, a switch between setting and
        // reading it would give thread one a 2 here.
        EXPECT_EQ(m.longs()[0], sent[m.thread]);
    }
}

// Two ways to be refused: hosttyped has nothing that takes foo, and hosttest refuses a bang at
// inlet 3 although its anything routine catches unknown words at the other inlets tried above.
TEST_F(Dispatch, UnknownMessagesPostTheHostsErrorLine) {
    t_object* typed = patch.create("kovra.hosttyped 1");
    patch.send(typed, "foo 1 2");
    patch.send(x, "bang", 3);
    EXPECT_TRUE(patch.windowContains("kovra.hosttyped: error: doesn't understand \"foo\""));
    EXPECT_TRUE(patch.windowContains("kovra.hosttest: error: doesn't understand \"bang\""));
    // A refused message must not run a routine at all, so the recorder is still empty at this
    // point.
    EXPECT_TRUE(echo.texts().empty());
    // The objects still work.
    patch.send(x, "bang");
    EXPECT_EQ(echo.size(), 1u);
}

// The int 3 arrives as the float 3., and a list of one number is treated as that number, so "list
// 2" gives 2. A list of two numbers has no such reading and is refused under the name list, which
// leaves three outputs for four sends.
TEST_F(Dispatch, NumbersReachTheOtherNumberRoutine) {
    t_object* typed = patch.create("kovra.hosttyped 1");
    Recorder& out = patch.record(typed, 0);
    patch.send(typed, "3");
    patch.send(typed, "list 2");
    patch.send(typed, "list 4.5");
    patch.send(typed, "1 2");
    EXPECT_EQ(out.texts(), (std::vector<std::string>{"3.", "2.", "4.5"}));
    EXPECT_TRUE(patch.windowContains("kovra.hosttyped: error: doesn't understand \"list\""));
}

TEST_F(Dispatch, GimmeRoutinesMayChangeTheirAtoms) {
    std::vector<t_atom> atoms = {longAtom(1), symAtom("b")};
    patch.send(x, gensym("gimme"), atoms);
    // The caller's vector must still hold 1 and b after the send: whatever a routine writes into
    // its atoms may not reach the sender's storage.
    EXPECT_EQ(atoms[0].a_type, A_LONG);
    EXPECT_EQ(atoms[1].a_w.w_sym, gensym("b"));

    // Every cord gets the atoms as they were sent.
    t_object* first = patch.create("kovra.hosttest");
    t_object* second = patch.create("kovra.hosttest");
    Recorder& secondEcho = patch.record(second, 0);
    // Outlet 2 feeds two objects. Were both handed the same array, a change made by one receiver
    // could show up in the other's echo, so the second one is recorded and must see 1 2 untouched.
    ASSERT_TRUE(kovra::host::connect(x, 2, first, 0));
    ASSERT_TRUE(kovra::host::connect(x, 2, second, 0));
    patch.send(x, "relay 2 gimme 1 2");
    EXPECT_EQ(secondEcho.texts(), (std::vector<std::string>{"m gimme gimme 1 2"}));
}

TEST_F(Dispatch, ObjectMethodCallsSynchronously) {
    // A direct call gets past the A_CANT barrier that stops a patch message: secret runs here and
    // returns 40 + 2 as a pointer-sized value.
    void* sum = object_method(x, gensym("secret"), reinterpret_cast<void*>(40), 2L);
    EXPECT_EQ(reinterpret_cast<intptr_t>(sum), 42);
    EXPECT_EQ(object_method(x, gensym("l"), 9L), nullptr);
    object_method(x, gensym("lfs"), 5L, 0L, gensym("s"));
    t_atom args[2] = {longAtom(1), symAtom("two")};
    object_method(x, gensym("gimme"), 2L, args);
    object_method(x, gensym("bang"));
    // A name with no routine gives null and does not fall to anything, so no line for nosuch
    // appears in the echoes below. object_method_typed behaves differently, as the next test
    // shows.
    EXPECT_EQ(object_method(x, gensym("nosuch")), nullptr);
    EXPECT_EQ(echo.texts(), (std::vector<std::string>{"m secret 40 2", "m l 9", "m lfs 5 0. s",
                                                      "m gimme gimme 1 two", "m bang"}));
    EXPECT_EQ(object_method(nullptr, gensym("bang")), nullptr);
}

// Atoms are converted as for a patch message: 1.5 in the second slot of ll becomes 1. An unknown
// name goes to anything with its atoms unconverted, so 1.5 survives there.
TEST_F(Dispatch, ObjectMethodTypedFollowsPatchRules) {
    t_atom a[2] = {longAtom(3), floatAtom(1.5)};
    EXPECT_EQ(object_method_typed(x, gensym("ll"), 2, a, nullptr), MAX_ERR_NONE);
    EXPECT_EQ(object_method_typed(x, gensym("other"), 2, a, nullptr), MAX_ERR_NONE);
    // Here the name is an attribute. One atom is passed, so count becomes 3, and no echo is sent
    // because no routine runs.
    EXPECT_EQ(object_method_typed(x, gensym("count"), 1, a, nullptr), MAX_ERR_NONE);
    EXPECT_EQ(echo.texts(), (std::vector<std::string>{"m ll 3 1", "m anything other 3 1.5"}));
    EXPECT_EQ(object_attr_getlong(x, gensym("count")), 3);

    t_object* typed = patch.create("kovra.hosttyped 1");
    // With no anything routine to fall back on, the caller gets an error code. Unlike a message
    // sent through the patch, nothing is posted to the window.
    EXPECT_EQ(object_method_typed(typed, gensym("nosuch"), 0, nullptr, nullptr), MAX_ERR_GENERIC);
    EXPECT_FALSE(patch.windowContains("error"));
}

TEST_F(Dispatch, ObjectsAreZeroedAndKnowTheirClass) {
    EXPECT_EQ(object_classname(x), gensym("kovra.hosttest"));
    EXPECT_TRUE(object_classname_compare(x, gensym("kovra.hosttest")));
    EXPECT_EQ(object_class(x), kovra::host::loadClass("kovra.hosttest"));
    EXPECT_EQ(class_nameget(object_class(x)), gensym("kovra.hosttest"));
    // Object memory must start on a 16-byte boundary.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(x) % 16, 0u);
    // Read before anything has set them, so these values come from the object's creation.
    EXPECT_EQ(object_attr_getlong(x, gensym("count")), 0);
    EXPECT_EQ(object_attr_getsym(x, gensym("label")), gensym(""));

    t_object* stored = nullptr;
    // The lookup has to fail before the store, otherwise the success afterwards would not prove
    // that the store did it.
    EXPECT_NE(object_obex_lookup(x, gensym("dumpout"), &stored), MAX_ERR_NONE);
    object_obex_store(x, gensym("dumpout"), x);
    EXPECT_EQ(object_obex_lookup(x, gensym("dumpout"), &stored), MAX_ERR_NONE);
    EXPECT_EQ(stored, x);
}

TEST_F(Dispatch, HelpTextsAndInletInfo) {
    EXPECT_EQ(kovra::host::inletCount(x), 5);
    EXPECT_EQ(kovra::host::outletCount(x), 3);
    EXPECT_EQ(kovra::host::assistText(x, false, 2), "inlet 2");
    EXPECT_EQ(kovra::host::assistText(x, true, 1), "outlet 1");
    t_object* typed = patch.create("kovra.hosttyped 1");
    EXPECT_EQ(kovra::host::assistText(typed, false, 0), "");
    // Neither 0 nor 1, so the first check shows that the call really wrote its answer. Inlet 0
    // reports 0 and inlet 1 reports 1.
    char cold = 5;
    object_method(x, gensym("inletinfo"), nullptr, 0L, &cold);
    EXPECT_EQ(cold, 0);
    object_method(x, gensym("inletinfo"), nullptr, 1L, &cold);
    EXPECT_EQ(cold, 1);
}

TEST_F(Dispatch, NumberInletsConvertWhatArrives) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* what;
        long inlet;
        t_symbol* selector;
        std::vector<t_atom> atoms;
        const char* echo;
    };
    // Out-of-range values have fixed results: NaN becomes 0 and infinity the largest 64-bit
    // integer. A list gives its first item, so 2.5 and 9 become 2. The largest integer has no
    // exact double and rounds up by one, hence the 808 at the end of the ft4 text where the
    // integer ends in 807.
    const Case cases[] = {
        {"int to a float inlet", 4, gensym("int"), {longAtom(3)}, "m ft4 3."},
        {"float to an int inlet", 3, gensym("float"), {floatAtom(-7.9)}, "m in3 -7"},
        {"NaN to an int inlet", 3, gensym("float"), {floatAtom(nan)}, "m in3 0"},
        {"inf to an int inlet", 3, gensym("float"), {floatAtom(inf)}, "m in3 9223372036854775807"},
        {"list to an int inlet", 3, gensym("list"), {floatAtom(2.5), longAtom(9)}, "m in3 2"},
        {"huge int to a float inlet", 4, gensym("int"), {longAtom(INT64_MAX)},
         "m ft4 9223372036854775808."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        echo.clear();
        patch.send(x, c.selector, c.atoms, c.inlet);
        EXPECT_EQ(echo.texts(), (std::vector<std::string>{c.echo}));
    }
    EXPECT_FALSE(patch.windowContains("error"));
}

TEST_F(Dispatch, TheEmptySelectorReachesAnything) {
    patch.send(x, gensym(""), {longAtom(1)});
    patch.send(x, gensym(""), {});
    // The selector's text stands between two spaces, so an empty one leaves a double space before
    // the 1 and a trailing space when there are no atoms.
    EXPECT_EQ(echo.texts(), (std::vector<std::string>{"m anything  1", "m anything "}));
    t_object* typed = patch.create("kovra.hosttyped 1");
    patch.send(typed, gensym(""), {});
    EXPECT_TRUE(patch.windowContains("kovra.hosttyped: error: doesn't understand \"\""));
}

TEST_F(Dispatch, DeferredCallsForAFreedObjectAreDropped) {
    t_object* doomed = patch.create("kovra.hosttest");
    patch.send(doomed, "deferlow 1");
    patch.send(doomed, "deferthread 2");
    patch.send(x, "deferlow 3");
    patch.send(x, "deferthread 4");
    // Nothing may run until the queue is pumped; otherwise the object freed below would already
    // have had its calls.
    EXPECT_FALSE(patch.windowContains("deferred"));
    patch.free(doomed);
    ASSERT_TRUE(patch.pumpUntilIdle());
    // Calls 3 and 4 prove that the queue was worked through. Without them the absence of 1 and 2
    // could just mean that nothing ran.
    EXPECT_TRUE(patch.windowContains("kovra.hosttest: deferred 3"));
    EXPECT_TRUE(patch.windowContains("kovra.hosttest: deferred 4"));
    EXPECT_FALSE(patch.windowContains("deferred 1"));
    EXPECT_FALSE(patch.windowContains("deferred 2"));
}
