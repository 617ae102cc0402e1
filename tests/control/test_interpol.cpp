// kovra.interpol through the host: creation from box text and the creation
// dictionary, inputs and outputs, the attributes and their getter, and the
// gate between evaluations and changes on two threads.
#include "patch.h"

#include <gtest/gtest.h>

#include "kovra/host_control.h"

#include <atomic>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

namespace kovra::test {
namespace {

using Texts = std::vector<std::string>;

// Both recorders are held by reference and come from the patch, so the patch has to outlive this
// helper.
struct Interpol {
    explicit Interpol(Patch& patch, const std::string& box = "kovra.interpol")
        : x(patch.create(box)), out(patch.record(x, 0)), dump(patch.record(x, 1)) {}
    // Declared first because the initialisers of out and dump already use it.
    t_object* x;
    Recorder& out;
    Recorder& dump;
};

// Reads the attribute as a host client would. Zero count and a null pointer ask the getter to
// allocate the atoms, and the caller then has to free them.
std::vector<double> pointsOf(t_object* x) {
    long argc = 0;
    t_atom* argv = nullptr;
    EXPECT_EQ(object_attr_getvalueof(x, gensym("points"), &argc, &argv), MAX_ERR_NONE);
    std::vector<double> values;
    for (long i = 0; i < argc; ++i) {
        // Points come back as floats even when they were typed as integers.
        EXPECT_EQ(argv[i].a_type, A_FLOAT);
        values.push_back(atom_getfloat(argv + i));
    }
    sysmem_freeptr(argv);
    return values;
}

struct BoxCase {
    const char* box;
    std::vector<const char*> messages;
    // Texts from the left outlet over all messages; a message that yields no output has no entry.
    Texts output;
    // The method read back after the last message, which shows whether a bad method message left
    // the old one in place.
    const char* method;
};

TEST(Interpol, EvaluatesWhatTheBoxAndMessagesDefine) {
    // Bezier takes the default 0 0 1 1 as four control values: at 0.25 that is 3 * 0.0625 * 0.75 +
    // 0.015625 = 0.15625, and inputs beyond 1 stay at 1. Symbols among points or inputs are
    // skipped, so "list a b" answers with an empty list. A points message without arguments keeps
    // the old points, while one with symbols alone leaves none and gives nan. In the last row the
    // points survive the change of method: linear continues from 7 with slope 4 to 11.
    const BoxCase cases[] = {
        {"kovra.interpol", {"2", "0.5 2", "-3"}, {"2.", "0.5 2.", "-3."}, "linear"},
        {"kovra.interpol", {"3", "3.0"}, {"3.", "3."}, "linear"},
        {"kovra.interpol @method bezier", {"0.25", "5", "0.5"}, {"0.15625", "1.", "0.5"}, "bezier"},
        {"kovra.interpol", {"method bezier", "0.25"}, {"0.15625"}, "bezier"},
        {"kovra.interpol @points 0 0 1 2 3 0", {"0.5 1 2 5 -1"}, {"1. 2. 1. -2. -2."}, "linear"},
        {"kovra.interpol @method polinomial @points 0 0 1 1 2 0", {"0.5", "1"}, {"0.75", "1."}, "polinomial"},
        {"kovra.interpol @method spline @points 0 0 1 1 2 0", {"0.5", "1.5"}, {"0.6875", "0.6875"}, "spline"},
        {"kovra.interpol @method natural_spline @points 0 0 1 1 2 0", {"0.5"}, {"0.6875"}, "natural_spline"},
        {"kovra.interpol @method fixed_spline @points 0 0 1 1 0 0", {"0.25 0.75"}, {"0.15625 0.84375"}, "fixed_spline"},
        {"kovra.interpol @method fixed_spline", {"0.7"}, {"0."}, "fixed_spline"},
        {"kovra.interpol", {"points 0 0 a 1 1", "2"}, {"2."}, "linear"},
        {"kovra.interpol", {"points 4 5", "-7"}, {"5."}, "linear"},
        {"kovra.interpol", {"points a b", "1", "1 2"}, {"nan", "nan nan"}, "linear"},
        {"kovra.interpol", {"points", "3"}, {"3."}, "linear"},
        {"kovra.interpol", {"a b c"}, {}, "linear"},
        {"kovra.interpol", {"list a b"}, {""}, "linear"},
        {"kovra.interpol", {"1 x 2"}, {"1. 2."}, "linear"},
        {"kovra.interpol", {"method foo", "2"}, {"2."}, "linear"},
        {"kovra.interpol @method bezier", {"method", "method 3", "0.25"}, {"0.15625"}, "bezier"},
        {"kovra.interpol", {"method polinomial", "points 0 1 1 3 2 7", "2", "method linear", "3"},
         {"7.", "11."}, "linear"},
    };
    for (const BoxCase& c : cases) {
        std::string trace = c.box;
        for (const char* m : c.messages) {
            trace += std::string(" | ") + m;
        }
        SCOPED_TRACE(trace);
        // A new patch per row, so that recorders and attributes start fresh.
        Patch patch;
        Interpol i(patch, c.box);
        for (const char* m : c.messages) {
            patch.send(i.x, m);
        }
        // Checked after all messages, so the order of outputs across the whole row matters too.
        EXPECT_EQ(i.out.texts(), c.output);
        EXPECT_STREQ(object_attr_getsym(i.x, gensym("method"))->s_name, c.method);
    }
}

TEST(Interpol, AnUnknownMethodIsReportedAndChangesNothing) {
    Patch patch;
    Interpol i(patch, "kovra.interpol @method bezier");
    patch.send(i.x, "method foo");
    EXPECT_TRUE(patch.windowContains("Wrong interpolation/extrapolation method 'foo'."));
    EXPECT_STREQ(object_attr_getsym(i.x, gensym("method"))->s_name, "bezier");
    patch.send(i.x, "0.25");
    // Evaluation has to agree with the name read back; 0.15625 is the bezier value, linear would
    // give 0.25.
    EXPECT_EQ(i.out.texts(), Texts{"0.15625"});
}

TEST(Interpol, AttributesReadBackThroughTheHost) {
    Patch patch;
    Interpol i(patch, "kovra.interpol @points 1 2 x 3 4.5");
    // The symbol x is dropped and the numbers after it close up, so 3 pairs with 4.5.
    EXPECT_EQ(pointsOf(i.x), (std::vector<double>{1, 2, 3, 4.5}));
    Interpol defaults(patch);
    EXPECT_EQ(pointsOf(defaults.x), (std::vector<double>{0, 0, 1, 1}));
    // Arguments were given but none is a number, so the points become empty instead of staying as
    // they were.
    patch.send(defaults.x, "points x");
    EXPECT_EQ(pointsOf(defaults.x), std::vector<double>{});
}

TEST(Interpol, GetMessagesAnswerOnTheDumpOutlet) {
    Patch patch;
    Interpol i(patch, "kovra.interpol @method spline @points 0 1 2 3");
    patch.send(i.x, "getmethod");
    patch.send(i.x, "getpoints");
    EXPECT_EQ(i.dump.texts(), (Texts{"method spline", "points 0. 1. 2. 3."}));
    // A getter must not look like an evaluation to objects connected to the left outlet.
    EXPECT_EQ(i.out.size(), 0u);
}

TEST(Interpol, TheGetterFillsTheCallersAtomsOrGivesNewOnesWithoutFreeingThem) {
    Patch patch;
    Interpol i(patch, "kovra.interpol @points 1 2 3 4");
    t_symbol* points = gensym("points");

    auto* roomy = reinterpret_cast<t_atom*>(sysmem_newptr(10 * sizeof(t_atom)));
    // On entry argc is the capacity of the caller's block, on return the number of atoms written.
    // Ten atoms hold four values, so the block is filled in place.
    long argc = 10;
    t_atom* argv = roomy;
    ASSERT_EQ(object_attr_getvalueof(i.x, points, &argc, &argv), MAX_ERR_NONE);
    EXPECT_EQ(argv, roomy);
    EXPECT_EQ(argc, 4);
    EXPECT_EQ(atom_getfloat(argv + 3), 4);

    auto* small = reinterpret_cast<t_atom*>(sysmem_newptr(2 * sizeof(t_atom)));
    // A marker: if the getter wrote into the block that is too small, the 77 would be lost.
    atom_setlong(small, 77);
    argc = 2;
    argv = small;
    ASSERT_EQ(object_attr_getvalueof(i.x, points, &argc, &argv), MAX_ERR_NONE);
    // Two atoms cannot hold four values, so the getter hands out a new block and leaves the old
    // one to its owner.
    EXPECT_NE(argv, small);
    EXPECT_EQ(argc, 4);
    EXPECT_EQ(atom_getlong(small), 77);  // still the caller's
    // The new block now belongs to the caller as well, which makes three separate blocks to free.
    sysmem_freeptr(argv);
    sysmem_freeptr(small);
    sysmem_freeptr(roomy);
}

TEST(Interpol, TheCreationDictionaryGivesDefaultsAndTypedWordsWin) {
    Patch patch;
    t_atom saved[2];
    atom_setsym(saved, gensym("polinomial"));
    t_dictionary* d = dictionary_new();
    // Only the method is saved, so the points of the first object have to come from the defaults.
    dictionary_appendatoms(d, gensym("method"), 1, saved);
    t_object* fromSaved = kovra::host::createObject("kovra.interpol", d);
    ASSERT_NE(fromSaved, nullptr);
    EXPECT_STREQ(object_attr_getsym(fromSaved, gensym("method"))->s_name, "polinomial");
    EXPECT_EQ(pointsOf(fromSaved), (std::vector<double>{0, 0, 1, 1}));

    // The same dictionary asks for polinomial, yet the typed bezier has to win.
    t_object* typed = kovra::host::createObject("kovra.interpol @method bezier", d);
    ASSERT_NE(typed, nullptr);
    EXPECT_STREQ(object_attr_getsym(typed, gensym("method"))->s_name, "bezier");
    // These objects were created directly through the host and not through the patch, so the test
    // frees them, and the dictionary after them.
    kovra::host::freeObject(typed);
    kovra::host::freeObject(fromSaved);
    object_free(d);
}

TEST(Interpol, HelpTexts) {
    Patch patch;
    Interpol i(patch);
    EXPECT_EQ(kovra::host::assistText(i.x, false, 0), "(int/float/list) x");
    EXPECT_EQ(kovra::host::assistText(i.x, true, 0), "(float/list) y");
    EXPECT_EQ(kovra::host::assistText(i.x, true, 1), "Dump Outlet");
    EXPECT_EQ(kovra::host::assistText(i.x, true, 2), "");
}

TEST(Interpol, AttributePropertiesAreDeclared) {
    Patch patch;
    Interpol i(patch);
    const auto property = [&](const char* attr, const char* name) {
        // Zeroed so that a property the host does not fill in reads as an empty string.
        char text[256] = {};
        object_attr_getproperty(i.x, gensym(attr), gensym(name), text, sizeof text);
        return std::string(text);
    };
    EXPECT_EQ(property("method", "label"), "Interpolation Method");
    EXPECT_EQ(property("method", "style"), "enum");
    EXPECT_EQ(property("method", "default"), "linear");
    EXPECT_EQ(property("method", "order"), "1");
    EXPECT_EQ(property("method", "save"), "1");
    EXPECT_EQ(property("points", "label"), "Fixed Points");
    EXPECT_EQ(property("points", "default"), "0. 0. 1. 1.");
    EXPECT_EQ(property("points", "order"), "2");
    EXPECT_EQ(property("points", "save"), "1");
}

// The writer swaps between two lines; an evaluation that saw a change half
// made would give something else than 1.5 (the first points), 2.5 or 0.5.
TEST(Interpol, EvaluationsNeverSeeAChangeHalfDone) {
    Patch patch;
    Interpol i(patch, "kovra.interpol @points 0 0 1 1 2 2");
    std::atomic<bool> done{false};
    std::thread writer([&] {
        t_symbol* points = gensym("points");
        for (int k = 0; k < 300; ++k) {
            std::vector<t_atom> atoms(8);
            // Both lines pass through (1, 1). Slope 3 gives 1 + 3 * 0.5 = 2.5 at the input 1.5,
            // slope -1 gives 0.5. The first change also raises the number of pairs from three to
            // four.
            const double slope = k % 2 == 0 ? 3 : -1;
            for (int p = 0; p < 4; ++p) {
                atom_setfloat(&atoms[2 * p], p);
                atom_setfloat(&atoms[2 * p + 1], 1 + slope * (p - 1));
            }
            object_attr_setvalueof(i.x, points, static_cast<long>(atoms.size()), atoms.data());
        }
        // Set after the last change, so the evaluations below overlap the writer for its whole
        // run.
        done = true;
    });
    t_atom input;
    atom_setfloat(&input, 1.5);
    long evaluations = 0;
    while (!done) {
        patch.send(i.x, gensym("float"), {input});
        ++evaluations;
    }
    // Joined before the outputs are read; from here on the points no longer change.
    writer.join();
    const auto texts = i.out.texts();
    // The number of evaluations depends on timing, so outputs are counted against the loop. Each
    // float must give exactly one output, even when it meets a change.
    ASSERT_EQ(static_cast<long>(texts.size()), evaluations);
    for (const std::string& t : texts) {
        ASSERT_TRUE(t == "1.5" || t == "2.5" || t == "0.5") << t;
    }
    patch.send(i.x, "2");
    // The last round is k = 299, which is odd, so the line has slope -1 and gives 1 - 1 = 0 at 2.
    EXPECT_EQ(i.out.texts().back(), "0.");
}

TEST(Interpol, AFloatWaitsForAChangeInProgressAndUsesItsResult) {
    Patch patch;
    Interpol i(patch);
    constexpr int rounds = 100;
    for (int k = 0; k < rounds; ++k) {
        const double y = k;
        std::thread writer([&] {
            std::vector<t_atom> atoms(4);
            atom_setfloat(&atoms[0], 0);
            // Both ordinates equal y, so the line is flat and 0.5 gives exactly y without
            // rounding. Each round has its own y, and a result left from an earlier round would
            // differ.
            atom_setfloat(&atoms[1], y);
            atom_setfloat(&atoms[2], 1);
            atom_setfloat(&atoms[3], y);
            object_attr_setvalueof(i.x, gensym("points"), 4, atoms.data());
        });
        writer.join();
        patch.send(i.x, "0.5");
        // The recorder keeps the outputs of all rounds, so this one is the last entry.
        ASSERT_EQ(atom_getfloat(&i.out.at(i.out.size() - 1).atoms[0]), y);
    }
}

}  // namespace
}  // namespace kovra::test
