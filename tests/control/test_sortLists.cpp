// kovra.sortLists through the host: one list drives, every list follows, the
// lists leave right to left.
#include "outlet_sequence.h"
#include "patch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace kovra::test;

namespace {

// One message of a case, given as text and sent through the given inlet.
struct Send {
    long inlet;
    const char* message;
};

// The lines hold the output of all sends together, so a case with two sorts lists the lines of
// both in turn.
struct Case {
    const char* box;
    std::vector<Send> sends;
    std::vector<std::string> lines;
};

// Each test runs with its own fixture, and so with a fresh patch.
class SortLists : public ::testing::Test {
protected:
    Patch patch;
};

}  // namespace

// The positions of the sorted driving list are applied to the others: 3 1 2 sorts by taking
// positions 1, 2, 0, which turns 10 20 30 into 20 30 10. Every list is cut to the shortest before
// sorting, so 9 -1 4 0 next to a list of three loses its 0 and gives -1 4 9. The second argument
// counts lists from 1: in "2 2" the list at inlet 1 drives, though inlet 0 still triggers.
TEST_F(SortLists, SortsTheDrivingListAndPermutesTheOthers) {
    const Case cases[] = {
        {"kovra.sortLists 2", {{1, "10 20 30"}, {0, "3 1 2"}}, {"1: 20 30 10", "0: 1 2 3"}},
        {"kovra.sortLists 2 2", {{1, "10 30 20"}, {0, "a b c"}}, {"1: 10 20 30", "0: a c b"}},
        {"kovra.sortLists 3",
         {{2, "x y z w"}, {1, "1.5 2.5 3.5"}, {0, "9 -1 4 0"}},
         {"2: y z x", "1: 2.5 3.5 1.5", "0: -1 4 9"}},
        // The shortest list sets the length.
        {"kovra.sortLists 2", {{1, "1 2"}, {0, "5 4 3"}}, {"1: 2 1", "0: 4 5"}},
        // Nothing stored at inlet 1 yet: every output is empty and nothing is sent.
        {"kovra.sortLists 2", {{0, "3 2 1"}}, {}},
        // Numbers before symbols; symbols by their bytes, a prefix first.
        {"kovra.sortLists 1", {{0, "b 3 a 1"}}, {"0: 1 3 a b"}},
        {"kovra.sortLists 1", {{0, "foo bar"}}, {"0: bar foo"}},
        {"kovra.sortLists 1", {{0, "list abc ab B 2.5 -1"}}, {"0: -1 2.5 B ab abc"}},
        {"kovra.sortLists 1", {{0, "7"}}, {"0: 7"}},
        {"kovra.sortLists 1", {{0, "int 7"}, {0, "float 2.5"}}, {"0: 7", "0: 2.5"}},
        // A message with no atoms is not stored.
        {"kovra.sortLists 1", {{0, "3 1 2"}, {0, "foo"}, {0, "bang"}}, {"0: 1 2 3", "0: 1 2 3"}},
        // The cold inlets only store; bang sorts again.
        {"kovra.sortLists 2",
         {{1, "a b"}, {0, "2 1"}, {1, "c d"}, {0, "bang"}},
         {"1: b a", "0: 1 2", "1: d c", "0: 1 2"}},
        // Ints and floats compare by value.
        {"kovra.sortLists 1", {{0, "2 1.5 -3 1e3 0.5"}}, {"0: -3 0.5 1.5 2 1000."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.box);
        t_object* x = patch.create(c.box);
        OutletSequence out(x);
        // The cases fill the cold inlets before inlet 0, because a message there sorts at once
        // with what is stored.
        for (const Send& s : c.sends) {
            patch.send(x, s.message, s.inlet);
        }
        EXPECT_EQ(out.take(), c.lines);
        patch.free(x);
    }
}

// The number counts from 1, so active 2 selects the list 3 1 2 at inlet 1 and reorders the others.
// The lists at inlets 0 and 2 are already in order; when either of them drives, all three leave as
// they came.
TEST_F(SortLists, ActiveChoosesTheDrivingList) {
    struct Active {
        const char* box;
        const char* active;
        std::vector<std::string> lines;
    };
    const Active cases[] = {
        {"kovra.sortLists 3", "active 2", {"2: 8 9 7", "1: 1 2 3", "0: 20 30 10"}},
        {"kovra.sortLists 3", "active 9", {"2: 7 8 9", "1: 3 1 2", "0: 10 20 30"}},
        {"kovra.sortLists 3", "active 3", {"2: 7 8 9", "1: 3 1 2", "0: 10 20 30"}},
        {"kovra.sortLists 3 2", "active 2", {"2: 8 9 7", "1: 1 2 3", "0: 20 30 10"}},
        {"kovra.sortLists 3 2", "active 0", {"2: 7 8 9", "1: 3 1 2", "0: 10 20 30"}},
        {"kovra.sortLists 3 2", "active -4", {"2: 7 8 9", "1: 3 1 2", "0: 10 20 30"}},
        {"kovra.sortLists 3 2", "active 1", {"2: 7 8 9", "1: 3 1 2", "0: 10 20 30"}},
    };
    for (const Active& c : cases) {
        SCOPED_TRACE(std::string(c.box) + ", " + c.active);
        t_object* x = patch.create(c.box);
        OutletSequence out(x);
        patch.send(x, "7 8 9", 2);
        patch.send(x, "3 1 2", 1);
        patch.send(x, "10 20 30");
        // Drops the sort that the list at inlet 0 has just triggered, so that only the one after
        // the active message is compared.
        out.take();
        patch.send(x, c.active);
        patch.send(x, "bang");
        EXPECT_EQ(out.take(), c.lines);
        patch.free(x);
    }
}

TEST_F(SortLists, NanSortsAfterEveryNumberAndBeforeSymbols) {
    t_object* x = patch.create("kovra.sortLists 2");
    OutletSequence out(x);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Each partner is its own position, so the output at outlet 1 shows where every sorted element
    // came from: -inf was at 6, -2 at 3, 1.5 at 7 and inf at 2.
    patch.send(x, "0 1 2 3 4 5 6 7 8", 1);
    patch.send(x, gensym("list"),
               {floatAtom(nan), symAtom("z"), floatAtom(inf), longAtom(-2), floatAtom(nan),
                symAtom("a"), floatAtom(-inf), floatAtom(1.5), floatAtom(nan)});
    const auto lines = out.take();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "0: -inf -2 1.5 inf nan nan nan a z");
    // NaNs are equal among themselves: their partners keep the set {0, 4, 8}.
    const std::string partners = lines[0];
    // The prefix is 11 characters long and every position is a single digit, so the partners of
    // the three NaNs stand at 11, 13 and 15. The ASSERT stops before the fixed offsets are used on
    // a different text.
    ASSERT_EQ(partners.substr(0, 11), "1: 6 3 7 2 ");
    std::vector<std::string> nanPartners = {partners.substr(11, 1), partners.substr(13, 1),
                                            partners.substr(15, 1)};
    // The order among equal elements is left open, so the three are compared as a set.
    std::sort(nanPartners.begin(), nanPartners.end());
    EXPECT_EQ(nanPartners, (std::vector<std::string>{"0", "4", "8"}));
    EXPECT_EQ(partners.substr(16), " 5 1");
}

TEST_F(SortLists, ManyNansNeverBreakTheSort) {
    // With an ordering that is not a strict weak ordering, sorting this many
    // elements can run past the ends of the list; with this one it cannot.
    t_object* x = patch.create("kovra.sortLists 1");
    OutletSequence out(x);
    // A fixed seed, so a failure can be repeated.
    std::mt19937 random(5);
    std::vector<t_atom> atoms;
    std::vector<double> numbers;
    size_t nans = 0;
    for (int i = 0; i < 2000; ++i) {
        if (random() % 3 == 0) {
            atoms.push_back(floatAtom(std::numeric_limits<double>::quiet_NaN()));
            ++nans;
        } else {
            // Whole numbers from -500 to 499, few enough that many values repeat and equal
            // elements are tested as well.
            const double v = static_cast<double>(random() % 1000) - 500.0;
            atoms.push_back(floatAtom(v));
            numbers.push_back(v);
        }
    }
    patch.send(x, gensym("list"), atoms);
    std::sort(numbers.begin(), numbers.end());
    std::string expected = "0:";
    for (double v : numbers) {
        // The host formats the expected numbers too, so the test does not depend on how it writes
        // a float.
        expected += " " + kovra::host::atomText(floatAtom(v));
    }
    for (size_t i = 0; i < nans; ++i) {
        expected += " nan";
    }
    EXPECT_EQ(out.take(), (std::vector<std::string>{expected}));
}

// The list arrives in descending order, so a correct result must reorder it across the border
// between the pieces. The first piece holds 1 to 32767 and the second goes on at 32768 with the
// remaining 7233.
TEST_F(SortLists, ListsLongerThanAnOutletLeaveInPieces) {
    t_object* x = patch.create("kovra.sortLists 1");
    Recorder& outlet = patch.record(x, 0);
    std::vector<t_atom> atoms;
    for (int i = 40000; i > 0; --i) {
        atoms.push_back(longAtom(i));
    }
    patch.send(x, gensym("list"), atoms);
    // Checked before the pieces are read, as at(1) needs a second one.
    ASSERT_EQ(outlet.size(), 2u);
    const auto first = outlet.at(0).longs();
    const auto second = outlet.at(1).longs();
    ASSERT_EQ(first.size(), 32767u);
    ASSERT_EQ(second.size(), 40000u - 32767u);
    EXPECT_EQ(first.front(), 1);
    EXPECT_EQ(first.back(), 32767);
    EXPECT_EQ(second.front(), 32768);
    EXPECT_EQ(second.back(), 40000);
}

// The reported count is one below the number of words sent: 40000 give 39999. By the same count
// 32768 words come to 32767, and that message is accepted.
TEST_F(SortLists, AMessageLongerThanAnOutletIsRefused) {
    t_object* x = patch.create("kovra.sortLists 1");
    OutletSequence out(x);
    std::vector<t_atom> atoms(40000, symAtom("word"));
    patch.send(x, gensym("list"), atoms);
    EXPECT_TRUE(out.take().empty());
    EXPECT_TRUE(patch.windowContains("kovra.sortLists: error: message too long (39999 atoms)"));
    atoms.resize(32768);
    patch.send(x, gensym("list"), atoms);
    EXPECT_EQ(out.size(), 1u);
}

TEST_F(SortLists, FewerThanOneListKeepsAnObjectThatIgnoresEverything) {
    for (const char* box : {"kovra.sortLists 0", "kovra.sortLists -3", "kovra.sortLists"}) {
        SCOPED_TRACE(box);
        kovra::host::clearLog();
        t_object* x = patch.create(box);
        // The object must exist even though it is useless, and the calls below need it.
        ASSERT_NE(x, nullptr);
        EXPECT_TRUE(patch.windowContains(
            "error: Object is useless without outlets! Increase first parameter!"));
        EXPECT_EQ(kovra::host::outletCount(x), 0);
        EXPECT_EQ(kovra::host::inletCount(x), 1);
        // Removes the error posted at creation, so that the empty window at the end speaks for the
        // messages alone.
        kovra::host::clearLog();
        // Includes the messages a working object knows, such as active and bang; none may post
        // anything, not even an error.
        for (const char* message : {"3 1 2", "bang", "active 1", "active 5", "5", "2.5", "foo 1",
                                    "list", "bang"}) {
            patch.send(x, message);
        }
        EXPECT_TRUE(patch.window().empty());
        patch.free(x);
    }
}

// The two stored lists share no symbol. Sorted by 3 1 2 they leave as b c a or y z x, so a sort
// that mixed old and new elements would show up as a third text.
TEST_F(SortLists, ListsStoredFromAnotherThreadAreSortedWhole) {
    t_object* x = patch.create("kovra.sortLists 2");
    Recorder& left = patch.record(x, 0);
    Recorder& right = patch.record(x, 1);
    std::thread storer([x] {
        for (int i = 0; i < 300; ++i) {
            kovra::host::sendText(x, 1, i % 2 ? "a b c" : "x y z");
        }
    });
    for (int i = 0; i < 300; ++i) {
        kovra::host::sendText(x, 0, "3 1 2");
    }
    storer.join();
    // The number of sorts that send is not fixed: until the other thread has stored its first
    // list, both outlets stay silent. They must still agree with each other.
    ASSERT_EQ(left.size(), right.size());
    for (const std::string& text : right.texts()) {
        EXPECT_TRUE(text == "b c a" || text == "y z x") << text;
    }
}

TEST_F(SortLists, HelpTexts) {
    t_object* x = patch.create("kovra.sortLists 3");
    // Inlets count from 0, the lists in the texts from 1.
    EXPECT_EQ(kovra::host::assistText(x, false, 0), "(list) Incoming list #1 to sort");
    EXPECT_EQ(kovra::host::assistText(x, false, 2), "(list) Incoming list #3 to sort");
    EXPECT_EQ(kovra::host::assistText(x, true, 1), "(list) Sorted list #2");
    EXPECT_EQ(kovra::host::inletCount(x), 3);
    EXPECT_EQ(kovra::host::outletCount(x), 3);
}
