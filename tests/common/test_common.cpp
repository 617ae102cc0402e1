// The support code every plug-in carries: the errno error record, text to
// atom conversion, the credit lines, and the random and atom-check helpers.
#include "atom_bytes.h"
#include "atom_text.h"
#include "credits.h"
#include "errno_error.h"
#include "random.h"

#include "kovra/host_control.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

namespace kovra {
namespace {

// Gives the system's own text for an errno code, so that the expected values below hold whatever
// wording the C library uses. This relies on the strerror_r that returns a char pointer.
std::string description(int code) {
    char buffer[256];
    // The returned pointer may refer to this local buffer or to a fixed string elsewhere. Building
    // the std::string copies the text before the buffer goes out of scope, so use the result and
    // not the buffer.
    return strerror_r(code, buffer, sizeof buffer);
}

TEST(ErrnoError, SetFromErrno) {
    struct Case {
        long code;
        const char* prefix;
        std::string text;
    };
    // Code 0 must give an empty text even with a prefix. A null prefix leaves the bare
    // description, and a code such as 99999 still gets prefix and description.
    const std::vector<Case> cases = {
        {0, "poll(): ", ""},
        {0, nullptr, ""},
        {EINTR, "poll(): ", "poll(): " + description(EINTR)},
        {ECONNREFUSED, nullptr, description(ECONNREFUSED)},
        {99999, "x: ", "x: " + description(99999)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        ErrnoError error;
        // Starts from a failed record, so that code 0 has an old text and an old -1 to wipe out.
        error.setMessage("old", -1);
        EXPECT_EQ(error.setFromErrno(c.code, c.prefix), c.code);
        EXPECT_EQ(error.code(), c.code);
        EXPECT_EQ(error.failed(), c.code != 0);
        EXPECT_EQ(std::string(error.message()), c.text);
    }
}

// The limit holds for prefix and description together: 250 characters of prefix leave room for
// only the first 4 of the description. setMessage cuts at the same length, here 400 down to 254.
TEST(ErrnoError, TextsAreCutTo254Characters) {
    const std::string prefix(250, 'p');
    ErrnoError error;
    error.setFromErrno(EINVAL, prefix.c_str());
    EXPECT_EQ(std::string(error.message()), (prefix + description(EINVAL)).substr(0, 254));

    const std::string message(400, 'm');
    error.setMessage(message.c_str(), -1);
    EXPECT_EQ(std::string(error.message()), message.substr(0, 254));
}

TEST(ErrnoError, MessagesClearingAndCopies) {
    ErrnoError error(EPIPE);
    EXPECT_EQ(error.code(), EPIPE);
    EXPECT_EQ(std::string(error.message()), description(EPIPE));

    EXPECT_EQ(error.setMessage("Socket not found.", -1), -1);
    // The copy must own its text: error is cleared further down, and the copy still has to read
    // "Socket not found." afterwards.
    const ErrnoError copy = error;
    EXPECT_EQ(copy.code(), -1);
    EXPECT_STREQ(copy.message(), "Socket not found.");

    error.clear();
    EXPECT_FALSE(error.failed());
    EXPECT_STREQ(error.message(), "");
    EXPECT_STREQ(copy.message(), "Socket not found.");

    // errno is set by hand before each reset, since a zero already there would prove nothing. With
    // a record, reset clears both errno and the record; without one it still clears errno.
    errno = EAGAIN;
    ErrnoError other(EAGAIN);
    ErrnoError::reset(&other);
    EXPECT_EQ(errno, 0);
    EXPECT_FALSE(other.failed());
    errno = EAGAIN;
    ErrnoError::reset();
    EXPECT_EQ(errno, 0);
}

class AtomFromText : public ::testing::Test {
protected:
    // Runs before each test of the fixture, as the expected symbols come from the host's gensym.
    void SetUp() override { kovra::host::initialise(); }
};

TEST_F(AtomFromText, NumbersAndSymbols) {
    struct Case {
        const char* text;
        short type;
        t_atom_long longValue;
        double floatValue;
    };
    // The value decides the type, not the spelling: "12.0" and "1e3" are whole and become ints.
    // -9223372036854775808 is exactly -2^63 and still fits, but 9223372036854775807 has no exact
    // double and rounds up to 2^63, one above the largest int, so it stays a float.
    const std::vector<Case> cases = {
        {"12", A_LONG, 12, 0},
        {"12.0", A_LONG, 12, 0},
        {"1e3", A_LONG, 1000, 0},
        {" 7", A_LONG, 7, 0},
        {"\t-3", A_LONG, -3, 0},
        {"0x10", A_LONG, 16, 0},
        {"-0", A_LONG, 0, 0},
        {"-9223372036854775808", A_LONG, INT64_MIN, 0},
        {"1.5", A_FLOAT, 0, 1.5},
        {"-.25", A_FLOAT, 0, -0.25},
        {"0x1.8p0", A_FLOAT, 0, 1.5},
        {"9223372036854775807", A_FLOAT, 0, 9223372036854775808.0},
        {"1e300", A_FLOAT, 0, 1e300},
        {"inf", A_FLOAT, 0, INFINITY},
        {"-Infinity", A_FLOAT, 0, -INFINITY},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        t_atom atom;
        atomFromText(c.text, &atom);
        ASSERT_EQ(atom.a_type, c.type);
        // a_w is a union, so only the member that a_type names may be read.
        if (c.type == A_LONG) {
            EXPECT_EQ(atom.a_w.w_long, c.longValue);
        } else {
            EXPECT_EQ(atom.a_w.w_float, c.floatValue);
        }
    }

    // Leading blanks are accepted above (" 7" is 7), but anything left over after the number makes
    // the whole text a symbol, blanks included. gensym returns one pointer for equal texts, so
    // comparing pointers compares the texts.
    for (const char* text : {"7 ", "", "abc", "1.5x", " ", "12 13", "--1"}) {
        SCOPED_TRACE(text);
        t_atom atom;
        atomFromText(std::string(text), &atom);
        ASSERT_EQ(atom.a_type, A_SYM);
        EXPECT_EQ(atom.a_w.w_sym, gensym(text));
    }
}

TEST_F(AtomFromText, NotANumberIsAFloatAndANullAtomIsLeftAlone) {
    t_atom atom;
    atomFromText("nan", &atom);
    ASSERT_EQ(atom.a_type, A_FLOAT);
    // NaN is unequal to itself, so it can't be a row of the table above, which compares with
    // EXPECT_EQ.
    EXPECT_TRUE(std::isnan(atom.a_w.w_float));
    atomFromText("12", nullptr);
}

TEST(Credits, LinesByYearAndCommissioner) {
    kovra::host::initialise();
    struct Case {
        long firstYear;
        const char* commissioner;
        std::vector<std::string> lines;
    };
    // A first year of 2020 prints as a single year, while 2010 prints as the range 2010-2020. The
    // donations line appears in the row that has no commissioner.
    const std::vector<Case> cases = {
        {2020, "Someone",
         {"[kovra.test] Tests things.", "     Commissioned by Someone.", "     (c) 2020 kovra",
          "     https://example.org/kovra"}},
        {2010, nullptr,
         {"[kovra.test] Tests things.", "     (c) 2010-2020 kovra", "     https://example.org/kovra",
          "     Donations => Coffee => Improved Crazy Stuff. Thanks."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.firstYear);
        kovra::host::clearLog();
        postCredits("kovra.test", "Tests things", c.firstYear, c.commissioner);
        std::vector<std::string> lines;
        for (const auto& line : kovra::host::logLines()) {
            EXPECT_EQ(line.source, "max");
            EXPECT_EQ(line.kind, kovra::host::LogKind::Post);
            lines.push_back(line.text);
        }
        EXPECT_EQ(lines, c.lines);
    }
}

TEST(Random, DrawsScaleOntoTheClosedUnitInterval) {
    EXPECT_EQ(unitFromDraw(0), 0.0);
    EXPECT_EQ(unitFromDraw(2147483647), 1.0);
    // The divisor is 2147483647, not 2^31, so half of 2^31 lands about 2.3e-10 above 0.5; hence
    // the tolerance.
    EXPECT_NEAR(unitFromDraw(1073741824), 0.5, 1e-9);
    for (int i = 0; i < 10000; ++i) {
        const double value = random01();
        ASSERT_GE(value, 0.0);
        ASSERT_LE(value, 1.0);
    }
}

TEST(Random, AtomChecks) {
    t_atom atoms[3];
    atoms[0].a_type = A_LONG;
    atoms[0].a_w.w_long = 1;
    atoms[1].a_type = A_FLOAT;
    // The type alone makes an atom a number, so NaN counts.
    atoms[1].a_w.w_float = NAN;
    atoms[2].a_type = A_SYM;
    atoms[2].a_w.w_sym = nullptr;

    EXPECT_TRUE(isNumber(&atoms[0]));
    EXPECT_TRUE(isNumber(&atoms[1]));
    EXPECT_FALSE(isNumber(&atoms[2]));
    EXPECT_FALSE(isNumber(nullptr));

    struct Case {
        long count;
        const t_atom* atoms;
        bool expected;
    };
    // An empty list passes even when its pointer is null, but a null pointer with a count of 2
    // fails. The range starting at atoms + 2 begins with the symbol, which matters only once the
    // count reaches 1.
    const std::vector<Case> cases = {
        {0, nullptr, true}, {2, nullptr, false}, {0, atoms + 2, true},
        {2, atoms, true},   {3, atoms, false},   {1, atoms + 2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.count);
        EXPECT_EQ(allNumbers(c.count, c.atoms), c.expected);
    }
}

TEST(BytesFromAtoms, IntsAreClampedAndOtherAtomsSkipped) {
    const auto l = [](t_atom_long v) {
        t_atom a;
        a.a_type = A_LONG;
        a.a_w.w_long = v;
        return a;
    };
    const auto f = [](double v) {
        t_atom a;
        a.a_type = A_FLOAT;
        a.a_w.w_float = v;
        return a;
    };
    t_atom symbol;
    symbol.a_type = A_SYM;
    // A null symbol pointer shows that the atom is skipped by its type, without a look at its
    // name.
    symbol.a_w.w_sym = nullptr;
    struct Case {
        const char* what;
        std::vector<t_atom> atoms;
        ByteVector bytes;
    };
    // Out-of-range ints go to the nearest end, not modulo 256: 256 becomes 255 and -1 becomes 0.
    // Floats are dropped, not rounded, so 2.5 leaves no byte behind.
    const std::vector<Case> cases = {
        {"nothing", {}, {}},
        {"in range", {l(0), l(1), l(255)}, {0, 1, 255}},
        {"clamped", {l(-1), l(256), l(INT64_MIN), l(INT64_MAX)}, {0, 255, 0, 255}},
        {"floats and symbols skipped", {f(2.5), l(7), symbol, f(NAN), l(8)}, {7, 8}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(bytesFromAtoms(static_cast<long>(c.atoms.size()), c.atoms.data()), c.bytes);
    }
    EXPECT_TRUE(bytesFromAtoms(3, nullptr).empty());
    EXPECT_TRUE(bytesFromAtoms(-1, nullptr).empty());
}

}  // namespace
}  // namespace kovra
