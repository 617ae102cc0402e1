// The interpolation methods against references computed here by other means:
// exact rational Lagrange sums, a dense solve of the spline equations, de
// Casteljau's construction and the line through each pair.
#include "interpolation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace kovra::interpol {
namespace {

using Values = std::vector<double>;
// In the tables below it also marks answers that must be NaN.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// Builds a method by name from the given values. The symbols are set up first because the factory
// is given the name as a symbol. A failure is recorded without stopping the test, so a caller that
// may get null has to check before use.
std::unique_ptr<Method> made(const char* name, const Values& values) {
    initMethodSymbols();
    std::unique_ptr<Method> method;
    const unsigned long count = values.size();
    EXPECT_EQ(createMethod(gensym(name), count, values.data(), method), 0) << name;
    return method;
}

// Text for failure traces, so a failing random case shows the values it used.
std::string describe(const Values& values) {
    std::string text;
    for (double v : values) {
        text += std::to_string(v) + " ";
    }
    return text;
}

// ------------------------------------------------------------ exact rationals

struct Rational {
    // An exact fraction in 128 bits. Each operator reduces its result, which keeps the products of
    // small nodes and quarter steps far from overflow.
    __int128 num = 0;
    __int128 den = 1;

    // Works on absolute values, so the result is not negative. With a zero numerator it returns
    // |den|, and normal() then turns any zero into 0/1.
    static __int128 gcd(__int128 a, __int128 b) {
        a = a < 0 ? -a : a;
        b = b < 0 ? -b : b;
        while (b != 0) {
            const __int128 t = a % b;
            a = b;
            b = t;
        }
        return a;
    }
    Rational normal() const {
        __int128 g = gcd(num, den);
        // Both parts are zero here; dividing by 1 instead of 0 leaves the fraction as it is.
        if (g == 0) {
            g = 1;
        }
        Rational r{num / g, den / g};
        // The sign moves to the numerator: 6/-4 reduces to 3/-2 and becomes -3/2.
        if (r.den < 0) {
            r.num = -r.num;
            r.den = -r.den;
        }
        return r;
    }
    Rational operator+(const Rational& o) const {
        return Rational{num * o.den + o.num * den, den * o.den}.normal();
    }
    Rational operator-(const Rational& o) const {
        return Rational{num * o.den - o.num * den, den * o.den}.normal();
    }
    Rational operator*(const Rational& o) const { return Rational{num * o.num, den * o.den}.normal(); }
    // Multiplies by the reciprocal, so the divisor must not be zero.
    Rational operator/(const Rational& o) const { return Rational{num * o.den, den * o.num}.normal(); }
    // Rounding enters here for the first time, after the exact sum is complete.
    double value() const { return static_cast<double>(num) / static_cast<double>(den); }
};

Rational integer(long v) { return Rational{v, 1}; }

// The Lagrange polynomial through integer nodes, at a quarter-integer input.
double lagrange(const std::vector<long>& xs, const std::vector<long>& ys, long quarters) {
    // Quarters convert to double without loss, so the method under test receives exactly the same
    // input as this fraction.
    const Rational at{quarters, 4};
    Rational sum = integer(0);
    for (size_t i = 0; i < xs.size(); ++i) {
        // Starts at the ordinate and collects one factor per other node, so the term equals ys[i]
        // at its own node and 0 at the others. For nodes 0, 1, 2 with values 0, 1, 0 at 0.5, the
        // middle term is (0.5 / 1) * (-1.5 / -1) = 0.75 and the others vanish.
        Rational term = integer(ys[i]);
        for (size_t j = 0; j < xs.size(); ++j) {
            if (j != i) {
                // The nodes must be distinct, since the divisor is their difference.
                term = term * (at - integer(xs[j])) / (integer(xs[i]) - integer(xs[j]));
            }
        }
        sum = sum + term;
    }
    return sum.value();
}

TEST(Polinomial, MatchesExactLagrangeValuesInsideAndOutsideTheNodes) {
    const struct {
        std::vector<long> xs, ys;
    } cases[] = {
        {{0, 1, 2}, {0, 1, 0}},
        {{-2, 0, 3, 5}, {4, -1, 7, 2}},
        {{5, -3, 1, 0, 2}, {1, 2, -6, 3, 9}},  // unsorted
        {{-4, -2, -1, 1, 3, 6}, {2, 0, 5, -3, 1, 4}},
    };
    for (const auto& c : cases) {
        Values values;
        for (size_t i = 0; i < c.xs.size(); ++i) {
            values.push_back(static_cast<double>(c.xs[i]));
            values.push_back(static_cast<double>(c.ys[i]));
        }
        SCOPED_TRACE(describe(values));
        auto method = made("polinomial", values);
        // Covers -10 to 10 and so reaches past the outermost nodes, which lie between -4 and 6, on
        // both sides.
        for (long quarters = -40; quarters <= 40; ++quarters) {
            const double x = quarters / 4.0;
            const double expected = lagrange(c.xs, c.ys, quarters);
            // Relative tolerance for large values and absolute below 1, because far outside the
            // nodes the polynomial grows quickly.
            EXPECT_NEAR(method->evaluate(x), expected, 1e-9 * std::max(1.0, std::fabs(expected)))
                << "at " << x;
        }
        for (size_t i = 0; i < c.xs.size(); ++i) {
            // At a node the stored ordinate itself must come back, without rounding.
            EXPECT_EQ(method->evaluate(static_cast<double>(c.xs[i])), static_cast<double>(c.ys[i]));
        }
    }
}

// ------------------------------------------------------------ splines

// Second derivatives from the full system of the spline equations, solved by
// Gaussian elimination with partial pivoting.
std::vector<long double> splineMoments(const Values& x, const Values& y, bool natural,
                                       double firstSlope, double lastSlope) {
    // One row per knot and an extra column for the right-hand side. At least two knots are needed,
    // because the end rows refer to n - 2.
    const size_t n = x.size();
    std::vector<std::vector<long double>> m(n, std::vector<long double>(n + 1, 0));
    auto h = [&](size_t i) { return static_cast<long double>(x[i + 1]) - x[i]; };
    auto slope = [&](size_t i) { return (static_cast<long double>(y[i + 1]) - y[i]) / h(i); };
    // A natural spline has zero second derivative at both ends; the right-hand sides are already
    // 0.
    if (natural) {
        m[0][0] = 1;
        m[n - 1][n - 1] = 1;
    } else {
        // The end rows make the first derivative of the end pieces equal the given slopes.
        m[0][0] = 2 * h(0);
        m[0][1] = h(0);
        m[0][n] = 6 * (slope(0) - firstSlope);
        m[n - 1][n - 2] = h(n - 2);
        m[n - 1][n - 1] = 2 * h(n - 2);
        m[n - 1][n] = 6 * (lastSlope - slope(n - 2));
    }
    // An inner row demands that the first derivatives of the two neighbouring pieces agree at the
    // knot. For x 0, 1, 2 and y 0, 1, 0 with natural ends it reads 4 * m1 = 6 * (-1 - 1), so m1 is
    // -3.
    for (size_t i = 1; i + 1 < n; ++i) {
        m[i][i - 1] = h(i - 1);
        m[i][i] = 2 * (h(i - 1) + h(i));
        m[i][i + 1] = h(i);
        m[i][n] = 6 * (slope(i) - slope(i - 1));
    }
    for (size_t col = 0; col < n; ++col) {
        // The largest remaining entry becomes the divisor, which keeps rounding errors small and
        // avoids dividing by a zero on the diagonal.
        size_t pivot = col;
        for (size_t r = col + 1; r < n; ++r) {
            if (std::fabs(m[r][col]) > std::fabs(m[pivot][col])) {
                pivot = r;
            }
        }
        std::swap(m[col], m[pivot]);
        // The column is cleared above the pivot as well as below, so each row ends with one
        // unknown and needs no back substitution.
        for (size_t r = 0; r < n; ++r) {
            if (r != col) {
                const long double f = m[r][col] / m[col][col];
                // Entries left of col in the pivot row are already zero, so the subtraction can
                // start here.
                for (size_t k = col; k <= n; ++k) {
                    m[r][k] -= f * m[col][k];
                }
            }
        }
    }
    std::vector<long double> result(n);
    for (size_t i = 0; i < n; ++i) {
        result[i] = m[i][n] / m[i][i];
    }
    return result;
}

// The piecewise cubic in its textbook form, the end pieces extended.
double splineAt(const Values& x, const Values& y, const std::vector<long double>& mo, double at) {
    size_t i = 0;
    // Stops at the last piece, so inputs beyond either end use the end cubic. An input on an inner
    // knot belongs to the piece on its right.
    while (i + 2 < x.size() && at >= x[i + 1]) {
        ++i;
    }
    const long double h = static_cast<long double>(x[i + 1]) - x[i];
    const long double left = x[i + 1] - static_cast<long double>(at);
    const long double right = at - static_cast<long double>(x[i]);
    // For x 0, 1, 2, y 0, 1, 0 and moments 0, -3, 0, the input 0.5 gives -3 * 0.125 / 6 + (1 + 3 /
    // 6) * 0.5 = -0.0625 + 0.75 = 0.6875.
    return static_cast<double>(mo[i] * left * left * left / (6 * h) +
                               mo[i + 1] * right * right * right / (6 * h) +
                               (y[i] / h - mo[i] * h / 6) * left +
                               (y[i + 1] / h - mo[i + 1] * h / 6) * right);
}

struct SplineCase {
    Values x, y;
    // Used by the fixed spline; the natural spline ignores both.
    double firstSlope, lastSlope;
};

std::vector<SplineCase> splineCases() {
    std::vector<SplineCase> cases = {
        {{0, 1, 2}, {0, 1, 0}, 0, 0},
        {{0, 0.5, 1}, {0, 0.5, 1}, 0, 0},
        {{-3, -1, 0, 2, 5}, {1, 4, -2, 0, 3}, 2, -1},
        {{0, 0.1, 0.3, 1.5, 1.6, 4}, {0, 2, -1, 0.5, 7, 3}, -5, 0.25},
    };
    // Fixed seed, so the six random cases are the same in each run with the same library.
    std::mt19937 random(7);
    // Steps of at least 0.05 keep the abscissae increasing and no interval too narrow to divide
    // by.
    std::uniform_real_distribution<double> step(0.05, 2), value(-10, 10);
    for (int k = 0; k < 6; ++k) {
        SplineCase c{{value(random)}, {value(random)}, value(random), value(random)};
        // Knot counts run 3, 6, 9 up to 18.
        const int n = 3 + k * 3;
        for (int i = 1; i < n; ++i) {
            c.x.push_back(c.x.back() + step(random));
            c.y.push_back(value(random));
        }
        cases.push_back(c);
    }
    return cases;
}

// Interleaves the knots as x0 y0 x1 y1, the layout the pair-based methods read.
Values natural(const SplineCase& c) {
    Values v;
    for (size_t i = 0; i < c.x.size(); ++i) {
        v.push_back(c.x[i]);
        v.push_back(c.y[i]);
    }
    return v;
}

// The two slopes follow the pairs, first the left end and then the right, so the list is two
// values longer than the natural one.
Values fixed(const SplineCase& c) {
    Values v = natural(c);
    v.push_back(c.firstSlope);
    v.push_back(c.lastSlope);
    return v;
}

std::vector<double> probes(const Values& x) {
    // Two points beyond each end test the extension, one close to the knot and one farther away.
    std::vector<double> at = {x.front() - 2, x.front() - 0.3, x.back() + 0.4, x.back() + 3};
    for (size_t i = 0; i < x.size(); ++i) {
        at.push_back(x[i]);
        if (i + 1 < x.size()) {
            // An uneven fraction such as 0.77 shows errors that cancel by symmetry at the middle.
            for (double f : {0.1, 0.5, 0.77}) {
                at.push_back(x[i] + f * (x[i + 1] - x[i]));
            }
        }
    }
    return at;
}

void expectSpline(const Method& method, const SplineCase& c, bool isNatural) {
    // The moments depend just on the knots and end conditions, so one solve serves all probes.
    const auto moments = splineMoments(c.x, c.y, isNatural, c.firstSlope, c.lastSlope);
    for (double at : probes(c.x)) {
        const double expected = splineAt(c.x, c.y, moments, at);
        EXPECT_NEAR(method.evaluate(at), expected, 1e-9 * std::max(1.0, std::fabs(expected)))
            << "at " << at;
    }
}

TEST(Splines, MatchAnIndependentSolveOfTheSplineEquations) {
    for (const SplineCase& c : splineCases()) {
        SCOPED_TRACE(describe(natural(c)));
        // The same knots go through both end conditions, with the slopes passed to the fixed
        // spline alone.
        expectSpline(*made("natural_spline", natural(c)), c, true);
        expectSpline(*made("fixed_spline", fixed(c)), c, false);
    }
}

// Derivatives of the method near an end, by central differences; the end
// cubic extends past the knot, so both sides belong to one polynomial.
double firstDerivative(const Method& m, double at, double h) {
    // On a cubic this is off by h^2 / 6 times the third derivative, which the tolerances at the
    // call have to cover.
    return (m.evaluate(at + h) - m.evaluate(at - h)) / (2 * h);
}
double secondDerivative(const Method& m, double at, double h) {
    // On a cubic the odd terms cancel and the formula is exact, apart from rounding that is
    // magnified by the division by h * h.
    return (m.evaluate(at + h) - 2 * m.evaluate(at) + m.evaluate(at - h)) / (h * h);
}

TEST(Splines, MeetTheirEndConditions) {
    for (const SplineCase& c : splineCases()) {
        SCOPED_TRACE(describe(fixed(c)));
        // Larger ordinates bring larger rounding errors in the differences, so the tolerances grow
        // with them.
        const double scale = 1 + std::fabs(c.y.front()) + std::fabs(c.y.back());
        auto naturalSpline = made("natural_spline", natural(c));
        // The step of 1e-3 is well below the narrowest interval of the cases, so the inner probe
        // stays within the end cubic.
        EXPECT_NEAR(secondDerivative(*naturalSpline, c.x.front(), 1e-3), 0, 1e-3 * scale * 100);
        EXPECT_NEAR(secondDerivative(*naturalSpline, c.x.back(), 1e-3), 0, 1e-3 * scale * 100);
        auto fixedSpline = made("fixed_spline", fixed(c));
        EXPECT_NEAR(firstDerivative(*fixedSpline, c.x.front(), 1e-4), c.firstSlope, 1e-4 * scale * 100);
        EXPECT_NEAR(firstDerivative(*fixedSpline, c.x.back(), 1e-4), c.lastSlope, 1e-4 * scale * 100);
        for (size_t i = 0; i < c.x.size(); ++i) {
            // The curve has to pass through its knots as well as meet the end conditions.
            EXPECT_NEAR(fixedSpline->evaluate(c.x[i]), c.y[i], 1e-9 * scale);
            EXPECT_NEAR(naturalSpline->evaluate(c.x[i]), c.y[i], 1e-9 * scale);
        }
    }
}

// One spline alone fits given knots and end slopes, and the cubic itself meets all its equations,
// so the spline must equal it everywhere, including beyond the ends.
TEST(Splines, FixedSplineReproducesACubicFromItsEndSlopes) {
    const auto f = [](double x) { return 0.5 * x * x * x - 2 * x * x + x - 3; };
    // The derivative of f; it supplies the end slopes.
    const auto df = [](double x) { return 1.5 * x * x - 4 * x + 1; };
    // Uneven spacing, so that a method which assumes equal intervals would fail.
    const Values x = {-2, -1.25, 0, 0.5, 2, 3.5};
    Values values;
    for (double k : x) {
        values.push_back(k);
        values.push_back(f(k));
    }
    values.push_back(df(x.front()));
    values.push_back(df(x.back()));
    auto method = made("fixed_spline", values);
    // The knots end at -2 and 3.5, so this range tests about three units of extension on either
    // side. Steps of 0.125 add up without rounding.
    for (double at = -5; at <= 6; at += 0.125) {
        EXPECT_NEAR(method->evaluate(at), f(at), 1e-9 * std::max(1.0, std::fabs(f(at)))) << at;
    }
}

// ------------------------------------------------------------ Bezier

long double deCasteljau(Values points, double t) {
    std::vector<long double> p(points.begin(), points.end());
    // Each level replaces neighbours by their weighted mean and is one shorter. Overwriting in
    // place works because p[i + 1] still holds the previous level when p[i] is computed. The list
    // must not be empty. For 0, 0, 1, 1 at 0.5 the levels are 0, 0.5, 1, then 0.25, 0.75, then
    // 0.5.
    for (size_t level = p.size(); level > 1; --level) {
        for (size_t i = 0; i + 1 < level; ++i) {
            p[i] = (1 - static_cast<long double>(t)) * p[i] + t * p[i + 1];
        }
    }
    return p[0];
}

TEST(Bezier, MatchesDeCasteljauAtEveryDegree) {
    std::mt19937 random(11);
    std::uniform_real_distribution<double> value(-1, 1);
    // The sizes 21 and 22 stand on either side of the change in tolerance below, and 1000 shows
    // that high degrees neither overflow nor lose their precision.
    for (size_t n : {1u, 2u, 3u, 4u, 7u, 12u, 16u, 21u, 22u, 25u, 30u, 64u, 200u, 1000u}) {
        Values points(n);
        for (double& v : points) {
            v = value(random);
        }
        SCOPED_TRACE(std::to_string(n) + " control values");
        auto method = made("bezier", points);
        // The power basis of short lists loses about a digit per three degrees.
        const double tolerance = n <= 12 ? 1e-10 : n <= 21 ? 1e-7 : 1e-12;
        // 1/64 is exact in binary, so t reaches 1 exactly and the end value is tested too.
        for (double t = 0; t <= 1.0; t += 1.0 / 64) {
            EXPECT_NEAR(method->evaluate(t), static_cast<double>(deCasteljau(points, t)), tolerance)
                << "at " << t;
        }
        // Inputs outside 0 to 1 are held at the nearer end: -3 gives the first control value and 7
        // the value at 1.
        EXPECT_NEAR(method->evaluate(-3), points.front(), tolerance);
        EXPECT_NEAR(method->evaluate(7), static_cast<double>(deCasteljau(points, 1)), tolerance);
    }
}

// ------------------------------------------------------------ Linear

TEST(Linear, FollowsTheLineThroughEachPairAndExtendsTheEndSegments) {
    // Five pairs with uneven gaps, among them a flat segment from (0.5, 4) to (3, 4).
    const Values values = {-2, 3, 0, -1, 0.5, 4, 3, 4, 7, -6};
    auto method = made("linear", values);
    const auto line = [&](size_t pair, double at) {
        const double x0 = values[2 * pair], y0 = values[2 * pair + 1];
        const double x1 = values[2 * pair + 2], y1 = values[2 * pair + 3];
        return y0 + (y1 - y0) * (at - x0) / (x1 - x0);
    };
    for (double at = -6; at <= 10; at += 0.0625) {
        size_t pair = 0;
        // Stops at the last segment, and a knot belongs to the segment on its right. For 1 it
        // passes 0 and 0.5, stops before 3 and uses the flat segment.
        while (pair + 2 < values.size() / 2 && at >= values[2 * pair + 2]) {
            ++pair;
        }
        EXPECT_NEAR(method->evaluate(at), line(pair, at), 1e-12 * std::max(1.0, std::fabs(at)))
            << "at " << at;
    }
}

// ------------------------------------------------------------ edge cases

struct EdgeCase {
    const char* method;
    Values values;
    double input;
    double expected;  // NaN: the answer must be NaN
    // Zero asks for the exact double and not for a near one.
    double tolerance;
};

TEST(Methods, EdgeCases) {
    // Bezier reads each value as a control value, so a single 4 is a constant; the other methods
    // read pairs. The fixed spline takes its last two values as slopes: 0 0 1 1 is one point with
    // two slopes and stays at 0, and 2 5 leaves no point and gives NaN. With 0 0 1 1 0 0 it is
    // 3t^2 - 2t^3, so 0.15625 at 0.25. In the unsorted linear rows the first segment runs from (2,
    // 4) to (0, 0) with slope 2, which gives -2 at -1.
    const EdgeCase cases[] = {
        // the default points
        {"bezier", {0, 0, 1, 1}, 0.25, 0.15625, 0},
        {"bezier", {0, 0, 1, 1}, 0.5, 0.5, 0},
        {"bezier", {0, 0, 1, 1}, -1, 0, 0},
        {"bezier", {0, 0, 1, 1}, 2, 1, 0},
        {"linear", {0, 0, 1, 1}, 2, 2, 0},
        {"linear", {0, 0, 1, 1}, -3, -3, 0},
        {"polinomial", {0, 0, 1, 1}, 2, 2, 0},
        {"polinomial", {0, 0, 1, 1}, -3, -3, 1e-12},
        {"natural_spline", {0, 0, 1, 1}, 2, 2, 1e-15},
        {"spline", {0, 0, 1, 1}, -3, -3, 1e-15},
        {"fixed_spline", {0, 0, 1, 1}, 0.7, 0, 0},
        {"fixed_spline", {0, 0, 1, 1}, -40, 0, 0},
        // small known functions
        {"linear", {0, 0, 1, 2, 3, 0}, 0.5, 1, 0},
        {"linear", {0, 0, 1, 2, 3, 0}, 1, 2, 0},
        {"linear", {0, 0, 1, 2, 3, 0}, 2, 1, 0},
        {"linear", {0, 0, 1, 2, 3, 0}, 5, -2, 0},
        {"linear", {0, 0, 1, 2, 3, 0}, -1, -2, 0},
        {"polinomial", {0, 0, 1, 1, 2, 0}, 0.5, 0.75, 0},
        {"polinomial", {0, 0, 1, 1, 2, 0}, 1, 1, 0},
        {"polinomial", {0, 0, 1, 1, 2, 0}, 3, -3, 1e-12},
        {"natural_spline", {0, 0, 1, 1, 2, 0}, 0.5, 0.6875, 1e-15},
        {"natural_spline", {0, 0, 1, 1, 2, 0}, 1.5, 0.6875, 1e-15},
        {"natural_spline", {0, 0, 1, 1, 2, 0}, 3, -1, 1e-15},
        {"natural_spline", {0, 0, 1, 1, 2, 0}, -1, -1, 1e-15},
        {"fixed_spline", {0, 0, 1, 1, 0, 0}, 0.25, 0.15625, 1e-15},
        {"fixed_spline", {0, 0, 1, 1, 0, 0}, 0.5, 0.5, 1e-15},
        {"fixed_spline", {0, 0, 1, 1, 0, 0}, 0.75, 0.84375, 1e-15},
        // no complete pair
        {"linear", {}, 1, nan, 0},
        {"linear", {4}, 1, nan, 0},
        {"polinomial", {}, 1, nan, 0},
        {"polinomial", {4}, 1, nan, 0},
        {"natural_spline", {4}, 1, nan, 0},
        {"fixed_spline", {4}, 1, nan, 0},
        {"bezier", {}, 0.5, nan, 0},
        {"bezier", {4}, 0.5, 4, 0},
        {"bezier", {4}, -9, 4, 0},
        // one pair: a constant
        {"linear", {2, 5}, -100, 5, 0},
        {"linear", {2, 5}, 2, 5, 0},
        {"linear", {2, 5, 9}, 1e6, 5, 0},
        {"polinomial", {2, 5}, 17, 5, 0},
        {"natural_spline", {2, 5}, 17, 5, 0},
        {"natural_spline", {2, 5, 1}, -4, 5, 0},
        {"fixed_spline", {2, 5}, 17, nan, 0},
        {"fixed_spline", {2, 5, 1}, 17, nan, 0},
        // two pairs: one line everywhere; a natural spline from them too
        {"linear", {0, 1, 2, 5}, 10, 21, 0},
        {"natural_spline", {0, 1, 2, 5}, 10, 21, 1e-12},
        {"natural_spline", {0, 1, 2, 5, 99}, -1, -1, 1e-12},
        // odd counts leave the last value unread
        {"linear", {0, 0, 1, 1, 50}, 3, 3, 0},
        {"polinomial", {0, 0, 1, 1, 50}, 3, 3, 1e-12},
        {"natural_spline", {0, 0, 1, 1, 2, 0, 50}, 0.5, 0.6875, 1e-15},
        // equal abscissae
        {"linear", {1, 0, 1, 5, 2, 2}, 0.5, nan, 0},
        {"linear", {1, 0, 1, 5, 2, 2}, 1.5, 3.5, 0},
        {"polinomial", {1, 3, 1, 5, 2, 2}, 1, 3, 0},
        {"polinomial", {1, 3, 1, 5, 2, 2}, 1.5, nan, 0},
        {"natural_spline", {0, 0, 1, 4, 2, 6, 2, 7}, 5, 6, 0},
        {"natural_spline", {0, 0, 1, 4, 2, 6, 2, 7}, 0.5, nan, 0},
        // unsorted pairs are used as given
        {"linear", {2, 4, 0, 0, 1, 1}, 0.5, 0.5, 0},
        {"linear", {2, 4, 0, 0, 1, 1}, 3, 3, 0},
        {"linear", {2, 4, 0, 0, 1, 1}, -1, -2, 0},
        // knots: the interval to the right, the last interval at the end
        {"linear", {0, 0, 1, 1, 2, 0, 3, 5}, 1, 1, 0},
        {"linear", {0, 0, 1, 1, 2, 0, 3, 5}, 3, 5, 0},
        // NaN inputs stay NaN
        {"bezier", {0, 0, 1, 1}, nan, nan, 0},
        {"linear", {0, 0, 1, 1}, nan, nan, 0},
        {"linear", {0, 0, 1, 1, 2, 0, 3, 5}, nan, nan, 0},
        {"polinomial", {0, 0, 1, 1, 2, 0}, nan, nan, 0},
        {"natural_spline", {0, 0, 1, 1, 2, 0}, nan, nan, 0},
        {"fixed_spline", {0, 0, 1, 1, 0, 0}, nan, nan, 0},
        // NaN and infinite values are stored and computed with
        {"linear", {0, nan, 1, 1}, 0.5, nan, 0},
        {"bezier", {0, inf}, 0.5, inf, 0},
        {"polinomial", {0, 1, 1, 2}, inf, nan, 0},
    };
    for (const EdgeCase& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " of " + describe(c.values) + "at " +
                     std::to_string(c.input));
        auto method = made(c.method, c.values);
        // Stops this test on a null method, which the next line would dereference.
        ASSERT_TRUE(method);
        const double y = method->evaluate(c.input);
        // NaN differs from itself, so it needs a test of its own.
        if (std::isnan(c.expected)) {
            EXPECT_TRUE(std::isnan(y)) << y;
        } else if (c.tolerance == 0) {
            // This branch also takes the infinite answer, for which the difference of two equal
            // values would be NaN.
            EXPECT_EQ(y, c.expected);
        } else {
            EXPECT_NEAR(y, c.expected, c.tolerance);
        }
    }
}

TEST(Methods, NewPointsReplaceEveryEarlierOne) {
    for (const char* name : {"bezier", "linear", "polinomial", "fixed_spline", "natural_spline"}) {
        SCOPED_TRACE(name);
        // Twelve values are replaced by six, so coefficients or a count left over from the longer
        // list would change the answers.
        auto method = made(name, {0, 3, 1, 8, 2, 1, 3, 7, 4, 4, 5, 5});
        const Values fresh = {0, 0, 1, 1, 2, 0};
        auto reference = made(name, fresh);
        const unsigned long count = fresh.size();
        method->setPoints(count, fresh.data());
        for (double at : {-1.0, 0.25, 0.5, 0.9, 3.0}) {
            // Exact equality is required: replacing the points has to do the same computation as
            // creating the method with them.
            EXPECT_EQ(method->evaluate(at), reference->evaluate(at)) << at;
        }
        const unsigned long none = 0;
        // With a count of zero the pointer is not to be read, so null is allowed; afterwards each
        // method answers NaN, as with no points at creation.
        method->setPoints(none, nullptr);
        EXPECT_TRUE(std::isnan(method->evaluate(0.5)));
    }
}

TEST(Methods, TheCallerKeepsItsValues) {
    Values values = {0, 0, 1, 2};
    auto method = made("linear", values);
    // Overwriting before freeing makes a method that kept the pointer give a wrong value. The
    // copied line from (0, 0) to (1, 2) gives 1 at 0.5.
    values.assign(4, 100);
    values.clear();
    values.shrink_to_fit();
    EXPECT_EQ(method->evaluate(0.5), 1);
}

TEST(Methods, FactoryKnowsTheSixNamesAndRefusesOthers) {
    initMethodSymbols();
    const Values values = {0, 0, 1, 1, 2, 4};
    const unsigned long count = values.size();
    for (const char* name :
         {"bezier", "linear", "polinomial", "fixed_spline", "natural_spline", "spline"}) {
        std::unique_ptr<Method> method;
        EXPECT_EQ(createMethod(gensym(name), count, values.data(), method), 0) << name;
        EXPECT_TRUE(method) << name;
    }
    auto natural = made("natural_spline", values);
    auto spline = made("spline", values);
    // The name spline is a second name for the natural spline, so both must agree to the last bit.
    EXPECT_EQ(natural->evaluate(1.5), spline->evaluate(1.5));

    std::unique_ptr<Method> kept = made("linear", values);
    Method* before = kept.get();
    // Names must match exactly: another letter case or a trailing space is refused.
    for (const char* name : {"foo", "Linear", "", "spline "}) {
        EXPECT_EQ(createMethod(gensym(name), count, values.data(), kept), -1) << name;
        // A refusal returns -1 and leaves the caller's current method in place, so a bad name
        // cannot take away a working one.
        EXPECT_EQ(kept.get(), before);
    }
    // Each name is followed by a space, the last one included, and the order is part of what is
    // checked.
    EXPECT_STREQ(buildEnumvals(), "bezier linear polinomial fixed_spline natural_spline spline ");
}

}  // namespace
}  // namespace kovra::interpol
