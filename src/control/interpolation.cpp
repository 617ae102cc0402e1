/*
 * Turns a flat list of numbers into a function of one variable and evaluates it. createMethod
 * picks a class by symbol, feeds it the values through setPoints and hands it over ready for
 * evaluate; initMethodSymbols has to run first, or no name matches. Each setPoints builds its data
 * in local arrays and moves them into the members last, so a failed allocation leaves the earlier
 * function in place. Linear and the splines find their interval with bisect, and a function
 * without usable data evaluates to NaN.
 */
#include "interpolation.h"

#include <limits>
#include <string>
#include <utility>

namespace kovra::interpol {

namespace {

constexpr double quietNaN = std::numeric_limits<double>::quiet_NaN();

// Up to this many control values (the most whose factorials fit 64 bits) a
// curve keeps its power-basis coefficients; beyond, the power basis would lose
// a digit every few degrees, so the curve is evaluated in the Bernstein form.
constexpr unsigned long maxPowerBasisCount = 21;

// The interval [lo, lo + 1] for the input: inputs below x[0] use the first
// interval, inputs at or beyond the last knot the last one. Never sorts and
// never compares for equality, so unsorted knots and NaN still end the search.
unsigned long bisect(const std::vector<double>& x, unsigned long count, double input) {
    unsigned long lo = 0;
    // count must be at least 1, or this wraps; callers return before the search when they hold no
    // data.
    unsigned long hi = count - 1;
    if (hi < 2) {
        return 0;
    }
    while (hi - lo > 1) {
        const unsigned long mid = (lo + hi) / 2;
        // With knots 0, 1, 2 and input 1.5, mid is 1 and x[1] is not above the input, so lo
        // becomes 1 and the search ends. A NaN input fails each comparison and lands in the last
        // interval.
        if (x[mid] > input) {
            hi = mid;
        } else {
            lo = mid;
        }
    }
    return lo;
}

// The field order must match methodNames, because initMethodSymbols fills the struct by position.
struct MethodSymbols {
    t_symbol* bezier = nullptr;
    t_symbol* linear = nullptr;
    t_symbol* polinomial = nullptr;
    t_symbol* fixedSpline = nullptr;
    t_symbol* naturalSpline = nullptr;
    t_symbol* spline = nullptr;
};

MethodSymbols methodSymbols;

// In the order createMethod compares them.
constexpr const char* methodNames[] = {"bezier",       "linear",         "polinomial",
                                       "fixed_spline", "natural_spline", "spline"};

}  // namespace

// ------------------------------------------------------------ Bezier

void Bezier::setPoints(const unsigned long& count, const double* values) {
    const unsigned long n = count;
    std::vector<double> coefficients(n);
    // Binomials are formed in double, so no degree makes them wrap.
    double binomial = 1;
    if (n <= maxPowerBasisCount) {
        // Coefficient i is C(n - 1, i) times the i-th forward difference of
        // the control values, taken one order at a time.
        std::vector<double> differences(values, values + n);
        // Control values 0, 1, 0 give first differences 1, -1 and second difference -2; with
        // binomials 1, 2, 1 the coefficients are 0, 2, -2, so the curve is 2t - 2t^2 and reaches
        // 0.5 at t = 0.5.
        for (unsigned long i = 0; i < n; ++i) {
            coefficients[i] = binomial * differences[0];
            // Going upwards lets each difference overwrite its left operand, which is no longer
            // needed; the live part shrinks by one per order.
            for (unsigned long j = 0; j + 1 < n - i; ++j) {
                differences[j] = differences[j + 1] - differences[j];
            }
            binomial = binomial * static_cast<double>(n - 1 - i) / static_cast<double>(i + 1);
        }
    } else {
        // Only the binomials are folded in here; evaluate supplies the powers of t and 1 - t.
        for (unsigned long i = 0; i < n; ++i) {
            coefficients[i] = binomial * values[i];
            binomial = binomial * static_cast<double>(n - 1 - i) / static_cast<double>(i + 1);
        }
    }
    coefficients_ = std::move(coefficients);
    count_ = n;
}

double Bezier::evaluate(const double& x) const {
    if (count_ == 0) {
        return quietNaN;
    }
    // Written out so that a NaN input stays NaN.
    double t = x;
    if (x < 0) {
        t = 0;
    } else if (x > 1) {
        t = 1;
    }
    const std::vector<double>& c = coefficients_;
    // Must use the same limit as setPoints, since the meaning of the coefficients depends on it.
    if (count_ <= maxPowerBasisCount) {
        double sum = 0;
        double power = 1;
        for (unsigned long i = 0; i < count_; ++i) {
            sum += c[i] * power;
            power *= t;
        }
        return sum;
    }
    // The Bernstein form, by Horner's rule in the ratio of t and 1 - t that is
    // at most 1, so that no term grows and nothing cancels.
    const double s = 1 - t;
    double sum = 0;
    double scale = 1;
    // Taking out s^(n - 1) leaves a polynomial in t / s, whose highest power belongs to the last
    // coefficient, so Horner's rule starts there. At t = 0 the ratio is 0 and the result is the
    // first control value.
    if (t < 0.5) {
        const double ratio = t / s;
        for (unsigned long i = count_; i-- > 0;) {
            sum = sum * ratio + c[i];
            if (i > 0) {
                scale *= s;
            }
        }
    } else {
        // The mirrored case takes out t^(n - 1), so the highest power of s / t belongs to the
        // first coefficient and the loop runs upwards. A NaN t also comes here and stays NaN.
        const double ratio = s / t;
        for (unsigned long i = 0; i < count_; ++i) {
            sum = sum * ratio + c[i];
            if (i > 0) {
                scale *= t;
            }
        }
    }
    return sum * scale;
}

// ------------------------------------------------------------ Linear

Linear::Arrays Linear::allocateArrays(unsigned long count) {
    return {std::vector<double>(count), std::vector<double>(count), std::vector<double>(count)};
}

void Linear::setPoints(const unsigned long& count, const double* values) {
    // Integer division ignores an odd value left at the end.
    const unsigned long p = count / 2;
    Arrays a = allocateArrays(p);
    // A single pair gives a constant: slope 0 with y as the intercept.
    if (p == 1) {
        a.x[0] = values[0];
        a.intercepts[0] = values[1];
        a.slopes[0] = 0;
    } else if (p > 1) {
        a.x[0] = values[0];
        for (unsigned long i = 1; i < p; ++i) {
            const double x0 = values[2 * i - 2];
            const double y0 = values[2 * i - 1];
            const double x1 = values[2 * i];
            const double y1 = values[2 * i + 1];
            // Segment i - 1 is stored as slope and intercept, so evaluate needs no knot values
            // beyond the search. Pairs (0, 1) and (2, 5) give slope 2 and intercept 1, and input 3
            // extrapolates to 7.
            a.slopes[i - 1] = (y0 - y1) / (x0 - x1);
            a.intercepts[i - 1] = y0 - a.slopes[i - 1] * a.x[i - 1];
            a.x[i] = x1;
        }
        a.intercepts[p - 1] = a.intercepts[p - 2];
        a.slopes[p - 1] = a.slopes[p - 2];
    }
    arrays_ = std::move(a);
    pairCount_ = p;
}

double Linear::evaluate(const double& x) const {
    if (pairCount_ == 0) {
        return quietNaN;
    }
    const unsigned long lo = bisect(arrays_.x, pairCount_, x);
    return x * arrays_.slopes[lo] + arrays_.intercepts[lo];
}

// ------------------------------------------------------------ Polinomial

Polinomial::Arrays Polinomial::allocateArrays(unsigned long count) {
    return {std::vector<double>(count), std::vector<double>(count), std::vector<double>(count)};
}

void Polinomial::setPoints(const unsigned long& count, const double* values) {
    const unsigned long p = count / 2;
    Arrays a = allocateArrays(p);
    for (unsigned long i = 0; i < p; ++i) {
        a.x[i] = values[2 * i];
        a.y[i] = values[2 * i + 1];
    }
    // Each weight is the reciprocal of the product of distances to the other knots: knots 0, 1, 2
    // give 0.5, -1, 0.5. This quadratic work is done here so that evaluate stays linear in the
    // number of pairs.
    for (unsigned long i = 0; i < p; ++i) {
        double product = 1;
        for (unsigned long j = 0; j < p; ++j) {
            if (j != i) {
                product *= a.x[i] - a.x[j];
            }
        }
        a.weights[i] = 1 / product;
    }
    arrays_ = std::move(a);
    pairCount_ = p;
}

double Polinomial::evaluate(const double& x) const {
    double numerator = 0;
    double denominator = 0;
    for (unsigned long i = 0; i < pairCount_; ++i) {
        // At a knot the division below would be by zero, so the stored y is returned directly.
        if (x == arrays_.x[i]) {
            return arrays_.y[i];
        }
        const double t = arrays_.weights[i] / (x - arrays_.x[i]);
        denominator += t;
        numerator += t * arrays_.y[i];
    }
    // For (0, 0), (1, 1), (2, 4) and input 3 the sums are 1.5 and 1/6, giving 9. Without pairs
    // this is 0 / 0, hence NaN.
    return numerator / denominator;
}

// ------------------------------------------------------------ splines

SplineAncestor::Arrays SplineAncestor::allocateArrays(unsigned long count) {
    return {std::vector<double>(count), std::vector<double>(count), std::vector<double>(count)};
}

void SplineAncestor::setPoints(const unsigned long& count, const double* v) {
    const unsigned long d = count;
    // Knots read straight from the pairs, and the values read for the slopes.
    unsigned long knots = 0;
    unsigned long pairsRead = 0;
    unsigned long slopesAt = 0;
    bool repeatFirst = false;
    bool midpoint = false;
    // Chooses a layout by list length, with at least three knots whenever there are any, as the
    // solver needs. Natural splines read every complete pair as a knot.
    if (natural_) {
        if (d >= 8) {
            knots = pairsRead = d / 2;
        } else if (d >= 6) {
            knots = pairsRead = 3;
        } else if (d >= 4) {
            knots = 3;
            midpoint = true;
        } else if (d >= 2) {
            knots = 3;
            repeatFirst = true;
        }
    } else {
        // The two values after the knot pairs are the end slopes: eight values are three pairs,
        // then slopes at 6 and 7. Fewer than four values leave no knots, so evaluate returns NaN.
        if (d >= 8) {
            knots = pairsRead = d / 2 - 1;
            slopesAt = 2 * knots;
        } else if (d >= 6) {
            knots = 3;
            midpoint = true;
            slopesAt = 4;
        } else if (d >= 4) {
            knots = 3;
            repeatFirst = true;
            slopesAt = 2;
        }
    }

    Arrays a = allocateArrays(knots);
    if (knots > 0) {
        // One pair fills all three knots. The solver then divides by zero widths, but evaluate
        // returns y before it reads the second derivatives.
        if (repeatFirst) {
            for (unsigned long i = 0; i < 3; ++i) {
                a.x[i] = v[0];
                a.y[i] = v[1];
            }
        } else if (midpoint) {
            // Two pairs get a third knot halfway along the line between them; the natural spline
            // is then that straight line.
            a.x[0] = v[0];
            a.y[0] = v[1];
            a.x[2] = v[2];
            a.y[2] = v[3];
            a.x[1] = (a.x[0] + a.x[2]) * 0.5;
            a.y[1] = (a.y[0] + a.y[2]) * 0.5;
        } else {
            for (unsigned long i = 0; i < pairsRead; ++i) {
                a.x[i] = v[2 * i];
                a.y[i] = v[2 * i + 1];
            }
        }
        // The solver ignores both slopes for a natural spline.
        const double firstSlope = natural_ ? 0 : v[slopesAt];
        const double lastSlope = natural_ ? 0 : v[slopesAt + 1];
        solveSecondDerivatives(a, firstSlope, lastSlope);
    }
    arrays_ = std::move(a);
    knotCount_ = knots;
}

// The tridiagonal system of the second derivatives at n >= 3 knots, solved by
// one pass down and one back.
void SplineAncestor::solveSecondDerivatives(Arrays& a, double firstSlope,
                                            double lastSlope) const {
    const std::vector<double>& x = a.x;
    const std::vector<double>& y = a.y;
    std::vector<double>& y2 = a.secondDerivatives;
    const unsigned long n = x.size();
    std::vector<double> u(n - 1);

    // On the way down y2 holds elimination factors, not yet second derivatives, and u the reduced
    // right-hand side. A natural start fixes the first derivative value at zero; the other branch
    // ties it to the given slope.
    if (natural_) {
        u[0] = 0;
        y2[0] = 0;
    } else {
        const double h = x[1] - x[0];
        u[0] = ((y[1] - y[0]) / h - firstSlope) * (3 / h);
        y2[0] = -0.5;
    }
    for (unsigned long i = 1; i + 1 < n; ++i) {
        const double sig = (x[i] - x[i - 1]) / (x[i + 1] - x[i - 1]);
        const double p = sig * y2[i - 1] + 2;
        const double r = 1 / p;
        y2[i] = (sig - 1) * r;
        u[i] = ((((y[i + 1] - y[i]) / (x[i + 1] - x[i])) - ((y[i] - y[i - 1]) / (x[i] - x[i - 1]))) *
                    6 / (x[i + 1] - x[i - 1]) -
                sig * u[i - 1]) *
               r;
    }
    double qn = 0;
    double un = 0;
    if (!natural_) {
        const double h = x[n - 1] - x[n - 2];
        un = (lastSlope - (y[n - 1] - y[n - 2]) / h) * (3 / h);
        qn = 0.5;
    }
    y2[n - 1] = (un - qn * u[n - 2]) / (qn * y2[n - 2] + 1);
    // Back substitution turns each factor into the real second derivative, last knot first because
    // each needs its right neighbour. Natural knots (0, 0), (1, 1), (2, 0) end with 0, -3, 0.
    for (unsigned long k = n - 1; k-- > 0;) {
        y2[k] = y2[k + 1] * y2[k] + u[k];
    }
}

double SplineAncestor::evaluate(const double& input) const {
    if (knotCount_ == 0) {
        return quietNaN;
    }
    const std::vector<double>& x = arrays_.x;
    const std::vector<double>& y = arrays_.y;
    const std::vector<double>& y2 = arrays_.secondDerivatives;
    const unsigned long lo = bisect(x, knotCount_, input);
    const unsigned long hi = lo + 1;
    const double h = x[hi] - x[lo];
    // Coinciding knots have no width to divide by; this is the path a single repeated pair takes.
    if (h == 0) {
        return y[lo];
    }
    const double a = (x[hi] - input) / h;
    const double b = (input - x[lo]) / h;
    // a and b are the weights of the two knots and sum to 1. The cubic terms vanish at both knots,
    // so the curve passes through them; outside the knots one weight turns negative and the end
    // cubic continues. With second derivatives 0, -3, 0 from above, input 0.5 gives 0.1875 + 0.5 =
    // 0.6875.
    return h * h * ((b * b - 1) * b * y2[hi] + (a * a - 1) * a * y2[lo]) / 6 +
           (b * y[hi] + a * y[lo]);
}

// ------------------------------------------------------------ factory

void initMethodSymbols() {
    // gensym returns one pointer per spelling, which is why createMethod can compare pointers.
    methodSymbols = {gensym(methodNames[0]), gensym(methodNames[1]), gensym(methodNames[2]),
                     gensym(methodNames[3]), gensym(methodNames[4]), gensym(methodNames[5])};
}

int createMethod(t_symbol* name, const unsigned long& count, const double* values,
                 std::unique_ptr<Method>& result) {
    const MethodSymbols& s = methodSymbols;
    std::unique_ptr<Method> method;
    // Tested first because the symbol fields are null until initMethodSymbols runs, and a null
    // name would match them.
    if (name == nullptr) {
        return -1;
    } else if (name == s.bezier) {
        method = std::make_unique<Bezier>();
    } else if (name == s.linear) {
        method = std::make_unique<Linear>();
    } else if (name == s.polinomial) {
        method = std::make_unique<Polinomial>();
    } else if (name == s.fixedSpline) {
        method = std::make_unique<FixedSpline>();
    } else if (name == s.naturalSpline || name == s.spline) {
        method = std::make_unique<NaturalSpline>();
    } else {
        return -1;
    }
    // Filled before the handover, so an exception here leaves the caller's result as it was.
    method->setPoints(count, values);
    result = std::move(method);
    return 0;
}

const char* buildEnumvals() {
    // Static, so the returned pointer stays valid after the call; the text is built once, on first
    // use.
    static const std::string text = [] {
        std::string joined;
        for (const char* name : methodNames) {
            joined += name;
            joined += ' ';
        }
        return joined;
    }();
    return text.c_str();
}

}  // namespace kovra::interpol
