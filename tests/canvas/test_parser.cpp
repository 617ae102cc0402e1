// The drawing-command parser: counts, types and codes per keyword, the class
// each command builds, and the command atoms kept exactly as received.
#include "canvas_support.h"
#include "parse_command.h"
#include "path_shapes.h"
#include "text_image_shapes.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <memory>

namespace kovra::test {
namespace {

using namespace kovra::canvas;

// Arguments that are numbers by type but not finite. Coordinates, sizes and colours refuse them
// with code 3, while write and underline take them as they are.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

using ClassTest = bool (*)(const Shape*);

// One row of the table: what goes into the parser and the answer it must give. The rows use four
// codes: 0 for a command that was built, 1 for an unknown keyword, 2 for a wrong number of atoms,
// and 3 for an atom of the wrong type or a number that is not finite.
struct ParseCase {
    const char* keyword;
    std::vector<t_atom> atoms;
    int code;
    // Null in the rows with another code; the loop moves on before it would call it.
    ClassTest built;  // the class of the command, for code 0
};

// Short names that keep the table readable. The atom type matters: L(0) and F(0) are different
// atoms to sameAtom, though most commands accept either for a number.
t_atom L(t_atom_long v) { return longAtom(v); }
t_atom F(double v) { return floatAtom(v); }
t_atom S(const char* s) { return symAtom(s); }

// Strict equality, used to show that a dump returns the atoms as received. The type is compared
// first, so a long 1 does not match a float 1.0.
bool sameAtom(const t_atom& p, const t_atom& q) {
    if (p.a_type != q.a_type) {
        return false;
    }
    switch (p.a_type) {
    case A_LONG:
        return p.a_w.w_long == q.a_w.w_long;
    case A_FLOAT:
        // Comparing the bits lets a NaN match itself, which == would deny, and tells -0.0 from
        // 0.0, which == would treat as equal.
        return std::bit_cast<uint64_t>(p.a_w.w_float) == std::bit_cast<uint64_t>(q.a_w.w_float);
    case A_SYM:
        // gensym returns one pointer per distinct name, so comparing pointers compares the texts.
        return p.a_w.w_sym == q.a_w.w_sym;
    default:
        return false;
    }
}

// Runs the parser once and takes ownership of what it built. The code comes back through the
// reference, and the result is null when the command was refused.
std::unique_ptr<Shape> parse(const char* keyword, const std::vector<t_atom>& atoms, int& code) {
    // Lends only its address. Were the parser to leave that address in place on a refusal, the
    // unique_ptr below would delete a static object, so every refusal has to reset the pointer to
    // null.
    static Fill sentinel;
    Shape* out = &sentinel;  // anything but null: the parser clears it first
    const long count = static_cast<long>(atoms.size());
    code = parseCommand(out, gensym(keyword), count, atoms.data());
    return std::unique_ptr<Shape>(out);
}

class Parser : public ::testing::Test {
protected:
    // Built anew for each test. Its folder is where the tests put the pictures that raster finds
    // by name.
    Patch patch;
};

TEST_F(Parser, AnswersEveryKeywordWithTheCodeOfItsCountAndTypes) {
    // Good rows sit next to rows that miss by one atom or one type. Limits worth knowing: font
    // takes 2 to 5 atoms, and its options must be symbols but may be unknown words; write takes
    // any number of any atoms; underline takes exactly one atom of any type; svg may be empty.
    // Keywords are case sensitive, so Fill and line_To get code 1. A raster whose file is missing
    // is still built, with code 0.
    const std::vector<ParseCase> cases = {
        {"fill", {}, 0, isA<Fill>},
        {"fill", {L(1)}, 2, nullptr},
        {"fill_preserve", {}, 0, isA<FillPreserve>},
        {"fill_preserve", {S("x")}, 2, nullptr},
        {"stroke", {}, 0, isA<Stroke>},
        {"stroke", {F(1.5)}, 2, nullptr},
        {"stroke_preserve", {}, 0, isA<StrokePreserve>},
        {"stroke_preserve", {L(0), L(0)}, 2, nullptr},
        {"ovalarc", {L(10), L(20), L(-10), F(-20.5), F(0), F(3.14)}, 0, isA<OvalArc>},
        {"ovalarc", {L(10), L(20), L(10), L(20), L(0)}, 2, nullptr},
        {"ovalarc", {L(1), L(2), L(3), L(4), L(5), L(6), L(7)}, 2, nullptr},
        {"ovalarc", {L(1), L(2), L(3), S("four"), L(5), L(6)}, 3, nullptr},
        {"ovalarc", {L(1), L(2), F(nan), L(4), L(5), L(6)}, 3, nullptr},
        {"curve_to", {L(1), L(2), L(3), L(4), L(5), L(6)}, 0, isA<CurveTo>},
        {"curve_to", {L(1), L(2), L(3), L(4), L(5)}, 2, nullptr},
        {"curve_to", {L(1), L(2), L(3), L(4), L(5), S("6")}, 3, nullptr},
        {"rel_curve_to", {F(1), F(2), F(3), F(4), F(5), F(6)}, 0, isA<RelCurveTo>},
        {"rel_curve_to", {}, 2, nullptr},
        {"rel_curve_to", {F(1), F(2), F(3), F(4), F(5), F(inf)}, 3, nullptr},
        {"line_to", {L(10), L(20)}, 0, isA<LineTo>},
        {"line_to", {L(10)}, 2, nullptr},
        {"line_to", {L(10), S("a")}, 3, nullptr},
        {"line_to", {L(1), L(2), L(3)}, 2, nullptr},
        {"line_to", {F(-inf), L(2)}, 3, nullptr},
        {"rel_line_to", {L(-5), F(0.5)}, 0, isA<RelLineTo>},
        {"rel_line_to", {L(-5)}, 2, nullptr},
        {"rel_line_to", {S("x"), L(1)}, 3, nullptr},
        {"line", {L(1), L(2), L(3), L(4)}, 0, isA<Line>},
        {"line", {L(1), L(2), L(3)}, 2, nullptr},
        {"line", {L(1), L(2), L(3), S("")}, 3, nullptr},
        {"move_to", {F(1e308), F(-0.0)}, 0, isA<MoveTo>},
        {"move_to", {}, 2, nullptr},
        {"move_to", {F(nan), F(nan)}, 3, nullptr},
        {"rel_move_to", {L(10), L(0)}, 0, isA<RelMoveTo>},
        {"rel_move_to", {L(10), L(0), L(0)}, 2, nullptr},
        {"rel_move_to", {S("up"), L(0)}, 3, nullptr},
        {"rectangle", {L(10), F(20.5), L(30), F(40.25)}, 0, isA<Rectangle>},
        {"rectangle", {L(10), L(20), L(30), L(40), L(50)}, 2, nullptr},
        {"rectangle", {L(10), L(20), S("w"), L(40)}, 3, nullptr},
        {"ellipse", {L(10), L(20), L(-30), L(40)}, 0, isA<Ellipse>},
        {"ellipse", {L(10)}, 2, nullptr},
        {"ellipse", {L(10), L(20), L(30), F(inf)}, 3, nullptr},
        {"font", {S("DejaVu Sans")}, 2, nullptr},
        {"font", {}, 2, nullptr},
        {"font", {L(1), L(12)}, 3, nullptr},
        {"font", {S("DejaVu Sans"), S("12")}, 3, nullptr},
        {"font", {S("DejaVu Sans"), L(12), L(5)}, 3, nullptr},
        {"font", {S("DejaVu Sans"), L(12), S("bold"), F(1), S("italic")}, 3, nullptr},
        {"font", {S("DejaVu Sans"), L(12), S("a"), S("b"), S("c")}, 0, isA<Font>},
        {"font", {S("DejaVu Sans"), F(9.5)}, 0, isA<Font>},
        {"font", {S("DejaVu Sans"), L(12), S("bold"), S("italic"), S("underline"), S("x")}, 2,
         nullptr},
        {"font", {S("DejaVu Sans"), F(nan)}, 3, nullptr},
        {"font_size", {L(20)}, 0, isA<FontSize>},
        {"font_size", {}, 2, nullptr},
        {"font_size", {S("big")}, 3, nullptr},
        {"font_size", {F(inf)}, 3, nullptr},
        {"underline", {S("maybe")}, 0, isA<Underline>},
        {"underline", {F(nan)}, 0, isA<Underline>},
        {"underline", {}, 2, nullptr},
        {"underline", {L(1), L(1)}, 2, nullptr},
        {"write", {}, 0, isA<Write>},
        {"write", {S("hello"), L(1), F(2.5), F(nan), S("")}, 0, isA<Write>},
        {"color", {L(1), L(0), L(0)}, 0, isA<Color>},
        {"color", {F(1), F(0), F(0), F(0.5)}, 0, isA<Color>},
        {"color", {L(1), L(0)}, 2, nullptr},
        {"color", {L(1), L(0), L(0), L(1), L(0)}, 2, nullptr},
        {"color", {L(1), S("green"), L(0)}, 3, nullptr},
        {"color", {L(1), L(0), F(nan)}, 3, nullptr},
        {"textcolor", {L(0), L(0), L(1)}, 0, isA<TextColor>},
        {"textcolor", {L(0), L(0), L(1), L(1), L(1)}, 2, nullptr},
        {"textcolor", {L(0), L(0), S("blue")}, 3, nullptr},
        {"pen_size", {L(2)}, 0, isA<PenSize>},
        {"pen_size", {L(-2)}, 0, isA<PenSize>},
        {"pen_size", {F(0)}, 0, isA<PenSize>},
        {"pen_size", {}, 2, nullptr},
        {"pen_size", {S("thick")}, 3, nullptr},
        {"pen_size", {F(nan)}, 3, nullptr},
        {"svg", {}, 0, isA<SVG>},
        {"svg", {S("<svg xmlns='http://www.w3.org/2000/svg' width='4' height='4'/>")}, 0,
         isA<SVG>},
        {"raster", {S("missing.png")}, 0, isA<Raster>},
        {"raster", {L(1)}, 3, nullptr},
        {"raster", {S("a.png"), S("b.png")}, 2, nullptr},
        {"raster", {}, 2, nullptr},
        {"circle", {}, 1, nullptr},
        {"circle", {L(1), L(2), L(3)}, 1, nullptr},
        {"Fill", {}, 1, nullptr},
        {"line_To", {L(1), L(2)}, 1, nullptr},
        {"", {}, 1, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.keyword) + " with " + std::to_string(c.atoms.size()) +
                     " atoms");
        // None of the parser's codes, so a call that set no code would fail the comparison.
        int code = -1;
        std::unique_ptr<Shape> shape = parse(c.keyword, c.atoms, code);
        EXPECT_EQ(code, c.code);
        // A refusal must hand back no object, and there is then nothing to dump.
        if (c.code != 0) {
            EXPECT_EQ(shape, nullptr);
            continue;
        }
        ASSERT_NE(shape, nullptr);
        // The test looks at the most derived class, so a keyword wired to a related class, such as
        // RelLineTo for line_to, would fail here.
        EXPECT_TRUE(c.built(shape.get()));
        std::vector<t_atom> dumped;
        shape->appendCommand(dumped);
        // The dump is the keyword followed by the arguments: ovalarc with six atoms gives seven,
        // and argument i stands at index i + 1. The size is asserted first so that the loop stays
        // within the array.
        ASSERT_EQ(dumped.size(), c.atoms.size() + 1);
        EXPECT_EQ(atom_getsym(&dumped[0]), gensym(c.keyword));
        for (size_t i = 0; i < c.atoms.size(); ++i) {
            SCOPED_TRACE("atom " + std::to_string(i));
            EXPECT_TRUE(sameAtom(dumped[i + 1], c.atoms[i]));
        }
    }
    // Checked once after all the rows: neither a refusal nor the missing picture may leave text in
    // the window.
    EXPECT_TRUE(patch.window().empty());
}

// A caller can gather several commands in one array, so appendCommand must neither clear it nor
// overwrite what it holds. One atom before and two dumps of four atoms make nine.
TEST_F(Parser, DumpsAppendAfterWhatTheArrayHolds) {
    int code = -1;
    std::unique_ptr<Shape> shape = parse("color", {L(1), L(0), L(0)}, code);
    ASSERT_EQ(code, 0);
    std::vector<t_atom> dumped{S("before")};
    shape->appendCommand(dumped);
    shape->appendCommand(dumped);
    const std::vector<t_atom> expected{S("before"), S("color"), L(1), L(0), L(0),
                                       S("color"),  L(1),       L(0), L(0)};
    ASSERT_EQ(dumped.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(sameAtom(dumped[i], expected[i]));
    }
}

// The count and the keyword must be judged before a file is searched for. The picture really
// exists, so a search made too early would be counted.
TEST_F(Parser, RefusedCommandsLookUpNoFile) {
    writeRedPng(patch.folder(), "red.png", 2, 2);
    // The counter may already have moved before this test, so only the difference from here on has
    // a meaning.
    const long before = host::fileLookups();
    int code = -1;
    parse("raster", {S("red.png"), S("red.png")}, code);
    EXPECT_EQ(code, 2);
    parse("svg2", {S("red.png")}, code);
    EXPECT_EQ(code, 1);
    EXPECT_EQ(host::fileLookups(), before);
    // The counterpart: the same name in a correct command is looked up exactly once and found.
    // Without this, a counter that stood still would pass the check above.
    std::unique_ptr<Shape> built = parse("raster", {S("red.png")}, code);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(host::fileLookups(), before + 1);
    EXPECT_TRUE(dynamic_cast<Raster&>(*built).hasImage());
}

// One argument of underline and whether it must switch underlining on.
struct UnderlineCase {
    t_atom atom;
    bool on;
};

// Words must match yes or true exactly, in lower case; other words mean off without being an
// error. A number is on when it differs from zero, so -0.0 is off, and NaN is on because it
// compares unequal to everything.
TEST_F(Parser, UnderlineIsOnForYesTrueAndNumbersOtherThanZero) {
    const UnderlineCase cases[] = {
        {S("yes"), true},  {S("true"), true},  {S("TRUE"), false}, {S("Yes"), false},
        {S("no"), false},  {S("on"), false},   {S(""), false},     {L(1), true},
        {L(-3), true},     {L(0), false},      {F(0.5), true},     {F(0.0), false},
        {F(-0.0), false},  {F(nan), true},     {F(inf), true},
    };
    for (const auto& c : cases) {
        int code = -1;
        std::unique_ptr<Shape> shape = parse("underline", {c.atom}, code);
        ASSERT_EQ(code, 0);
        char text[64];
        atom_gettext_one(&c.atom, text, sizeof text);
        SCOPED_TRACE(text);
        EXPECT_EQ(dynamic_cast<Underline&>(*shape).isOn(), c.on);
    }
}

// The first two numbers are the centre and the last two the size. With centre 10, 20.5 and size 30
// by 40.25, the left edge is 10 - 15 = -5 and the top is 20.5 - 20.125 = 0.375. These values are
// exact in binary, so plain equality is enough.
TEST_F(Parser, MixedIntsAndFloatsBuildTheSameFigure) {
    int code = -1;
    std::unique_ptr<Shape> mixed = parse("rectangle", {L(10), F(20.5), L(30), F(40.25)}, code);
    std::unique_ptr<Shape> floats = parse("rectangle", {F(10), F(20.5), F(30), F(40.25)}, code);
    const auto& m = dynamic_cast<RectangleAndEllipseAncestor&>(*mixed);
    const auto& f = dynamic_cast<RectangleAndEllipseAncestor&>(*floats);
    EXPECT_EQ(m.left(), -5);
    EXPECT_EQ(m.top(), 0.375);
    EXPECT_EQ(m.right(), 25);
    EXPECT_EQ(m.bottom(), 40.625);
    EXPECT_EQ(m.left(), f.left());
    EXPECT_EQ(m.top(), f.top());
    EXPECT_EQ(m.right(), f.right());
    EXPECT_EQ(m.bottom(), f.bottom());
}

// The figure works with the absolute radius, while the dump must still give back the -10 the user
// typed. The two are therefore kept apart.
TEST_F(Parser, ANegativeArcRadiusIsStoredAbsoluteWhileItsAtomStaysNegative) {
    int code = -1;
    std::unique_ptr<Shape> arc = parse("ovalarc", {L(0), L(0), L(-10), L(-20), L(0), L(1)}, code);
    ASSERT_EQ(code, 0);
    DrawState s;
    // Starts from an empty box at the origin, so that the edges read below come from the arc
    // alone.
    s.minX = s.minY = s.maxX = s.maxY = 0;
    arc->bounds(s);
    // Radius 10 plus half the default pen of 1 gives 10.5 to the left, and radius 20 gives 20.5
    // downwards. The bounds take the whole oval: the arc from 0 to 1 radian alone would not reach
    // so far.
    EXPECT_EQ(s.minX, -10.5);
    EXPECT_EQ(s.maxY, 20.5);
    std::vector<t_atom> dumped;
    arc->appendCommand(dumped);
    // Index 3 is the first radius, after the keyword and the two numbers of the centre.
    EXPECT_EQ(dumped[3].a_type, A_LONG);
    EXPECT_EQ(dumped[3].a_w.w_long, -10);
}

TEST_F(Parser, ColourWithThreeNumbersIsOpaque) {
    int code = -1;
    std::unique_ptr<Shape> colour = parse("color", {L(1), L(0), F(0.25)}, code);
    ASSERT_EQ(code, 0);
    DrawState s;
    // Walking a command with bounds also applies its change to the drawing state, which is how the
    // colour can be read without painting.
    colour->bounds(s);
    EXPECT_EQ(s.penColor.red, 1);
    EXPECT_EQ(s.penColor.green, 0);
    EXPECT_EQ(s.penColor.blue, 0.25);
    EXPECT_EQ(s.penColor.alpha, 1);
}

// The keywords that accept an empty argument list must dump one atom and add no default arguments.
TEST_F(Parser, ACommandWithoutArgumentsHoldsOnlyItsKeyword) {
    for (const char* keyword : {"fill", "write", "svg", "stroke"}) {
        SCOPED_TRACE(keyword);
        int code = -1;
        std::unique_ptr<Shape> shape = parse(keyword, {}, code);
        ASSERT_EQ(code, 0);
        std::vector<t_atom> dumped;
        shape->appendCommand(dumped);
        ASSERT_EQ(dumped.size(), 1u);
        EXPECT_EQ(atom_getsym(&dumped[0]), gensym(keyword));
    }
}

// isA compares exact classes, unlike dynamic_cast: a Rectangle is not reported as its ancestor,
// nor the ancestor as a Rectangle even when it was made with the rectangle function. Null gives
// false.
TEST_F(Parser, TheTypeTestMatchesOnlyTheMostDerivedClass) {
    Rectangle rectangle(0, 0, 1, 1);
    Ellipse ellipse(0, 0, 1, 1);
    RectangleAndEllipseAncestor bare(jgraphics_rectangle, 0, 0, 1, 1);
    EXPECT_TRUE(isA<Rectangle>(&rectangle));
    EXPECT_FALSE(isA<Rectangle>(&ellipse));
    EXPECT_FALSE(isA<Rectangle>(&bare));
    EXPECT_FALSE(isA<RectangleAndEllipseAncestor>(&rectangle));
    EXPECT_TRUE(isA<RectangleAndEllipseAncestor>(&bare));
    EXPECT_FALSE(isA<Rectangle>(nullptr));
}

}  // namespace
}  // namespace kovra::test
