// Creation arguments that size inlets, outlets or tables: a count above the
// class's largest is refused with an error that names the largest, whatever
// number the box holds (floats that saturate, infinities, NaN, negatives).
#include "patch.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

using namespace kovra::test;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// Writes the arguments after the class name in the trace, each with a blank before it, so that a
// failing row can be told from the others of its class.
std::string text(const std::vector<t_atom>& atoms) {
    std::string s;
    for (const t_atom& a : atoms) {
        s += ' ';
        if (a.a_type == A_LONG) {
            s += std::to_string(a.a_w.w_long);
        } else if (a.a_type == A_FLOAT) {
            s += std::to_string(a.a_w.w_float);
        } else {
            s += a.a_w.w_sym->s_name;
        }
    }
    return s;
}

// The Max window without the credit lines a plug-in posts when it loads.
Texts posts() {
    Texts lines;
    for (const auto& line : kovra::host::logLines()) {
        if (!line.credit) {
            lines.push_back(kovra::host::formatLogLine(line));
        }
    }
    return lines;
}

}  // namespace

// Each row creates one object and compares two things: the inlets it got, or that it wasn't made,
// and the exact lines posted. The messages are put together from a head, the number and a tail, as
// in "a count of " + "4097" + " inlets is more than the largest, 4096".
TEST(CreationCounts, AboveTheLargestIsRefusedAndTheLargestIsMade) {
    const std::string tooManyInlets = "max: error: kovra.onebang: a count of ";
    const std::string inletsTail = " inlets is more than the largest, 4096";
    const std::string tooManyLists = "max: error: kovra.sortLists: a count of ";
    const std::string listsTail = " lists is more than the largest, 4096";
    const std::string tooManyPoints = "max: error: kovra.envelopeGenerator: a count of ";
    const std::string pointsTail = " breakpoints is more than the largest, 1048576";
    // This error doesn't refuse the object: the rows that expect it also expect a kovra.sortLists
    // with one inlet.
    const std::string useless =
        "kovra.sortLists: error: Object is useless without outlets! Increase first parameter!";
    const std::string invalidCount = "kovra.envelopeGenerator: error: Invalid (first) Argument";
    const std::string tooLongWindow = "max: error: kovra.normalize~: a window of ";
    const std::string windowTail = " samples is more than the largest, 8388608";
    // The largest 64-bit int. Floats too big for an int, 1e308 and infinity, show up as this
    // number in the messages that name a count or window.
    const std::string saturated = "9223372036854775807";
    const t_atom f1 = symAtom("$f1");
    struct Case {
        const char* className;
        std::vector<t_atom> args;
        long inlets;        // -1: not made
        std::string error;  // the one line posted; none when empty
    };
    // kovra.onebang has one inlet more than its count, so 4096 gives 4097; negative numbers and
    // NaN end up with 2 inlets, as a count of 1 would. kovra.sortLists has one inlet for each
    // list. kovra.envelopeGenerator differs: an int above the limit is named in the message, but
    // the floats here are an invalid argument and never saturate. For kovra.normalize~ the limit
    // applies to the second argument, and its inlets stay at 2 whatever the window.
    const Case cases[] = {
        {"kovra.onebang", {longAtom(4096)}, 4097, ""},
        {"kovra.onebang", {longAtom(4097)}, -1, tooManyInlets + "4097" + inletsTail},
        {"kovra.onebang", {longAtom(100000000)}, -1, tooManyInlets + "100000000" + inletsTail},
        {"kovra.onebang", {floatAtom(1e308)}, -1, tooManyInlets + saturated + inletsTail},
        {"kovra.onebang", {floatAtom(kInfinity)}, -1, tooManyInlets + saturated + inletsTail},
        {"kovra.onebang", {floatAtom(-1e308)}, 2, ""},
        {"kovra.onebang", {floatAtom(kNaN)}, 2, ""},
        {"kovra.onebang", {longAtom(-5)}, 2, ""},
        {"kovra.sortLists", {longAtom(4096)}, 4096, ""},
        {"kovra.sortLists", {longAtom(4097)}, -1, tooManyLists + "4097" + listsTail},
        {"kovra.sortLists", {longAtom(100000000), longAtom(2)}, -1,
         tooManyLists + "100000000" + listsTail},
        {"kovra.sortLists", {floatAtom(1e308)}, -1, tooManyLists + saturated + listsTail},
        {"kovra.sortLists", {floatAtom(-1e308)}, 1, useless},
        {"kovra.sortLists", {floatAtom(-kInfinity)}, 1, useless},
        {"kovra.sortLists", {floatAtom(kNaN)}, 1, useless},
        {"kovra.envelopeGenerator", {longAtom(1048576), f1}, 1, ""},
        {"kovra.envelopeGenerator", {longAtom(1048577), f1}, -1,
         tooManyPoints + "1048577" + pointsTail},
        {"kovra.envelopeGenerator", {longAtom(2305843009213693952), f1}, -1,
         tooManyPoints + "2305843009213693952" + pointsTail},
        {"kovra.envelopeGenerator", {longAtom(std::numeric_limits<t_atom_long>::max()), f1}, -1,
         tooManyPoints + saturated + pointsTail},
        {"kovra.envelopeGenerator", {floatAtom(1e308), f1}, -1, invalidCount},
        {"kovra.envelopeGenerator", {floatAtom(kNaN), f1}, -1, invalidCount},
        {"kovra.envelopeGenerator", {floatAtom(-1e308), f1}, -1, invalidCount},
        {"kovra.normalize~", {floatAtom(1.0), longAtom(8388608)}, 2, ""},
        {"kovra.normalize~", {floatAtom(1.0), floatAtom(1e308)}, -1,
         tooLongWindow + saturated + windowTail},
        {"kovra.normalize~", {floatAtom(1.0), floatAtom(kInfinity)}, -1,
         tooLongWindow + saturated + windowTail},
        {"kovra.normalize~", {floatAtom(1.0), floatAtom(-1e308)}, 2, ""},
        {"kovra.normalize~", {floatAtom(1.0), floatAtom(kNaN)}, 2, ""},
    };
    Patch patch;  // the host, and idle at the end
    for (const Case& c : cases) {
        SCOPED_TRACE(c.className + text(c.args));
        // The log is shared by all rows, so without this a row would also see the errors of those
        // before it.
        kovra::host::clearLog();
        t_object* x = kovra::host::createObject(gensym(c.className), static_cast<long>(c.args.size()),
                                                c.args.data());
        // Creation must succeed exactly when the row gives an inlet count. A mismatch ends the
        // test here, as the later rows would say little after it.
        ASSERT_EQ(x != nullptr, c.inlets >= 0);
        if (x) {
            EXPECT_EQ(kovra::host::inletCount(x), c.inlets);
            // Freed before the log is read, so a line posted while the object goes away would fail
            // the row as well.
            kovra::host::freeObject(x);
        }
        // Compares the whole list, so a second message is as wrong as a missing one.
        EXPECT_EQ(posts(), c.error.empty() ? Texts{} : Texts{c.error});
    }
}
