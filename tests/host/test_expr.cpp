// The expression evaluator: atoms in, one double out; variable types reported,
// parse errors refused, the compiled expression one block for sysmem_freeptr.
#include "kovra/host_control.h"
#include "kovra/max.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

// Uses the host's own parser, so a case reaches expr_new as separate atoms and not as one string.
std::vector<t_atom> words(const std::string& text) { return kovra::host::parseAtoms(text); }

// The caller owns the result and releases it with sysmem_freeptr; null means the text was refused.
// When given, types must have room for nine atoms, one for each variable slot.
t_expr* compile(const std::string& text, t_atom* types = nullptr) {
    std::vector<t_atom> atoms = words(text);
    return expr_new(static_cast<long>(atoms.size()), atoms.empty() ? nullptr : atoms.data(), types);
}

// Arguments are always float atoms, so a $i variable in a case has to do its own conversion.
std::vector<t_atom> floats(const std::vector<double>& values) {
    std::vector<t_atom> atoms(values.size());
    for (size_t i = 0; i < values.size(); ++i) {
        atom_setfloat(&atoms[i], values[i]);
    }
    return atoms;
}

double evaluate(t_expr* e, std::vector<t_atom> args) {
    t_atom result;
    // Starts as an int atom, so the A_FLOAT check below fails if expr_eval reports success without
    // writing a result.
    atom_setlong(&result, 0);
    EXPECT_EQ(expr_eval(e, static_cast<long>(args.size()), args.empty() ? nullptr : args.data(),
                        &result),
              0);
    EXPECT_EQ(result.a_type, A_FLOAT);
    return atom_getfloat(&result);
}

// args fill $f1, $f2 and so on from the left, and may be fewer than the text uses.
struct ValueCase {
    const char* text;
    std::vector<double> args;
    double expected;
};

class Expr : public ::testing::Test {
protected:
    // Must come before the test body, which makes symbols and parses atoms through the host.
    void SetUp() override { kovra::host::initialise(); }
};

}  // namespace

TEST_F(Expr, ComputesInDoubleWithTheUsualPrecedence) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Equal operators group from the left: 10 - 4 - 3 is 3 and 64 / 4 / 2 is 8. Division stays in
    // double even between ints, so 7 / 2 is 3.5. $i cuts toward zero before the arithmetic: 7.9
    // becomes 7, then 3.5; -7.9 and 2.2 become -7 and 2, then -5. A variable without an argument
    // counts as 0, so $f2 + 1 with one argument is 1. Division by zero follows IEEE rules and is
    // no error.
    const ValueCase cases[] = {
        {"1 + 2 * 3", {}, 7.0},
        {"(1 + 2) * 3", {}, 9.0},
        {"2 * 3 - 4 / 8", {}, 5.5},
        {"10 - 4 - 3", {}, 3.0},
        {"64 / 4 / 2", {}, 8.0},
        {"7 / 2", {}, 3.5},
        {"2 * (3 + (4 - 1)) * 2", {}, 24.0},
        {"1e3 + .5", {}, 1000.5},
        {"0.1 + 0.2", {}, 0.1 + 0.2},
        {"-2 * 3", {}, -6.0},
        {"- -2", {}, 2.0},
        {"-(1 + 2)", {}, -3.0},
        {"2 * -3", {}, -6.0},
        {"3 - -1", {}, 4.0},
        {"+4", {}, 4.0},
        {"-2 - -2", {}, 0.0},
        {"$f1 * $f2", {2.5, 4.0}, 10.0},
        {"$f1*$f2", {2.5, 4.0}, 10.0},
        {"$f1*-$f2", {2.5, 4.0}, -10.0},
        {"$i1 / 2", {7.9}, 3.5},
        {"$i1 + $i2", {-7.9, 2.2}, -5.0},
        {"$f3", {1.0, 2.0, 3.0}, 3.0},
        {"$f2 + 1", {1.0}, 1.0},
        {"$f9", {1, 2, 3, 4, 5, 6, 7, 8, 9}, 9.0},
        {"sin(0)", {}, 0.0},
        {"cos(0)", {}, 1.0},
        {"tan(0)", {}, 0.0},
        {"exp(1)", {}, std::exp(1.0)},
        {"log(exp(2))", {}, 2.0},
        {"pow(2, 10)", {}, 1024.0},
        {"pow(2,-1)", {}, 0.5},
        {"sqrt(16)", {}, 4.0},
        {"abs(-3.5)", {}, 3.5},
        {"min(3, -2)", {}, -2.0},
        {"max(3, -2)", {}, 3.0},
        {"floor(-2.5)", {}, -3.0},
        {"ceil(-2.5)", {}, -2.0},
        {"max(min($f1, 10), 0)", {15.0}, 10.0},
        {"sqrt(pow($f1, 2) + pow($f2, 2))", {3.0, 4.0}, 5.0},
        {"-sqrt(4) * 2", {}, -4.0},
        {"1 / 0", {}, inf},
        {"-1 / 0", {}, -inf},
        {"0 / 0", {}, nan},
        {"sqrt(-1)", {}, nan},
        {"$f1 * 0", {inf}, nan},
    };
    for (const ValueCase& c : cases) {
        SCOPED_TRACE(c.text);
        t_expr* e = compile(c.text);
        ASSERT_NE(e, nullptr);
        const double value = evaluate(e, floats(c.args));
        // NaN compares unequal to itself, so it needs its own check.
        if (std::isnan(c.expected)) {
            EXPECT_TRUE(std::isnan(value)) << value;
        } else {
            // Exact comparison on purpose: 0.1 + 0.2 must give the same double as C++ does, not a
            // value near it.
            EXPECT_EQ(value, c.expected);
        }
        sysmem_freeptr(e);
    }
}

TEST_F(Expr, AtomsAreJoinedBeforeTheyAreRead) {
    // Numbers as int and float atoms, operators as symbols, any split of words.
    std::vector<t_atom> atoms(5);
    // One symbol holds a variable, an operator and an opening bracket whose partner is in the last
    // atom, so atom borders cannot be token borders.
    atom_setsym(&atoms[0], gensym("$f1*("));
    atom_setlong(&atoms[1], 2);
    atom_setsym(&atoms[2], gensym("+"));
    atom_setfloat(&atoms[3], 0.1);
    atom_setsym(&atoms[4], gensym(")"));
    t_expr* e = expr_new(5, atoms.data(), nullptr);
    ASSERT_NE(e, nullptr);
    // The float atom has to keep its full double value on the way into the expression; a 0.1
    // shortened to fewer digits or to single precision could miss this exact match.
    EXPECT_EQ(evaluate(e, floats({10.0})), 10.0 * (2 + 0.1));
    sysmem_freeptr(e);
}

TEST_F(Expr, ReportsTheTypeOfEachVariableSlot) {
    struct TypeCase {
        const char* text;
        std::vector<short> types;  // nine slots
    };
    // Slot n - 1 belongs to variable n, so $i3 sets index 2. Unused slots read 0, and using $f2
    // twice still fills one slot.
    const TypeCase cases[] = {
        {"1 + 2", {0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"$f1", {A_FLOAT, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"$f1 + $i3", {A_FLOAT, 0, A_LONG, 0, 0, 0, 0, 0, 0}},
        {"$f2 * $f2", {0, A_FLOAT, 0, 0, 0, 0, 0, 0, 0}},
        {"$i9 - $f5", {0, 0, 0, 0, A_FLOAT, 0, 0, 0, A_LONG}},
    };
    for (const TypeCase& c : cases) {
        SCOPED_TRACE(c.text);
        t_atom types[9] = {};
        t_expr* e = compile(c.text, types);
        ASSERT_NE(e, nullptr);
        for (int slot = 0; slot < 9; ++slot) {
            EXPECT_EQ(types[slot].a_type, c.types[slot]) << "slot " << slot;
        }
        sysmem_freeptr(e);
    }
}

TEST_F(Expr, RefusesWhatDoesNotParseAndLeavesTheTypesAlone) {
    // 5000 nested brackets are well formed, yet must be refused: a parser that recurses for each
    // bracket needs a depth limit to keep within its stack.
    std::string deep;
    for (int i = 0; i < 5000; ++i) {
        deep += "(";
    }
    deep += "1";
    for (int i = 0; i < 5000; ++i) {
        deep += ")";
    }
    // Besides broken syntax, these cover variable numbers outside 1 to 9, one slot used as both
    // float and int ($f1 + $i1), a wrong number of arguments (sin(1, 2), pow(1)), unknown
    // functions, and the words inf and nan, which are not accepted as numbers.
    const std::string cases[] = {
        "1 +",    "(1",      "1)",     "2 3",      "$f0",         "$f10",        "$x1",
        "$f",     "$f1 $f2", "sin 1",  "sin(1, 2)", "pow(1)",     "foo(1)",      "$f1 + $i1",
        "1 ** 2", "*",       "inf",    "nan",      "1 + + ",      "()",          "min(1,)",
        "2(3)",   "$f1$f2",  "1..2",   deep,       "-",           "sqrt(",       "abs)",
    };
    for (const std::string& text : cases) {
        // Keeps the 10001 characters of the deep case out of a failure message.
        SCOPED_TRACE(text.substr(0, 40));
        t_atom types[9];
        for (t_atom& t : types) {
            // A recognisable filling: a parser that recorded types as it went and failed later, as
            // "$f1 $f2" could make it do, would leave a trace here.
            atom_setlong(&t, 77);
        }
        EXPECT_EQ(compile(text, types), nullptr);
        for (const t_atom& t : types) {
            EXPECT_EQ(t.a_type, A_LONG);
            EXPECT_EQ(t.a_w.w_long, 77);
        }
    }
    EXPECT_EQ(expr_new(0, nullptr, nullptr), nullptr);
}

// 100 levels must parse while the 5000 of the previous test must not, so the limit has to lie
// between them. The 100 minus signs cancel in pairs, which gives 3 back.
TEST_F(Expr, DeepButBoundedNestingStillParses) {
    std::string text;
    for (int i = 0; i < 100; ++i) {
        text += "(-";
    }
    text += "$f1";
    for (int i = 0; i < 100; ++i) {
        text += ")";
    }
    t_expr* e = compile(text);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(evaluate(e, floats({3.0})), 3.0);
    sysmem_freeptr(e);
    // A long flat sum must not run into the nesting limit. 1 to 1000 adds up to 1000 * 1001 / 2 =
    // 500500, which a double holds exactly.
    std::string sum = "0";
    for (int i = 1; i <= 1000; ++i) {
        sum += " + " + std::to_string(i);
    }
    e = compile(sum);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(evaluate(e, {}), 500500.0);
    sysmem_freeptr(e);
}

TEST_F(Expr, EvaluationNeedsAnExpressionAndAResult) {
    t_atom result;
    // The return value is 0 for success and 1 when the expression or the place for the result is
    // null.
    EXPECT_EQ(expr_eval(nullptr, 0, nullptr, &result), 1);
    t_expr* e = compile("1");
    EXPECT_EQ(expr_eval(e, 0, nullptr, nullptr), 1);
    sysmem_freeptr(e);
}
