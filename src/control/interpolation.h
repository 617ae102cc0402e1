// The interpolation methods behind kovra.interpol: each turns one flat list of
// numbers into a function of one variable that interpolates and extrapolates.
// setPoints precomputes everything; evaluate then allocates nothing and writes
// nothing, so any number of threads may evaluate one method together. The
// owner serialises setPoints against evaluate; the classes hold no lock.
#pragma once

#include "host.h"

#include <memory>
#include <vector>

namespace kovra::interpol {

class Method {
public:
    virtual double evaluate(const double& x) const = 0;
    // Replaces all earlier data. The values are copied; on failure (out of
    // memory) the method keeps its earlier data.
    virtual void setPoints(const unsigned long& count, const double* values) = 0;
    virtual ~Method() = default;
};

// Every value is a control value of a curve over [0, 1]; inputs outside are
// clamped to the curve's ends.
class Bezier : public virtual Method {
public:
    double evaluate(const double& x) const override;
    void setPoints(const unsigned long& count, const double* values) override;

private:
    unsigned long count_ = 0;
    // Power basis (coefficient i multiplies t^i), or for long lists the control
    // values times their binomials.
    std::vector<double> coefficients_;
};

// Straight segments between consecutive (x, y) pairs, extended at both ends.
class Linear : public virtual Method {
public:
    double evaluate(const double& x) const override;
    void setPoints(const unsigned long& count, const double* values) override;

private:
    struct Arrays {
        std::vector<double> x, intercepts, slopes;
    };
    static Arrays allocateArrays(unsigned long count);

    unsigned long pairCount_ = 0;
    Arrays arrays_;
};

// The polynomial through every (x, y) pair, in barycentric form.
class Polinomial : public virtual Method {
public:
    double evaluate(const double& x) const override;
    void setPoints(const unsigned long& count, const double* values) override;

private:
    struct Arrays {
        std::vector<double> weights, x, y;
    };
    static Arrays allocateArrays(unsigned long count);

    unsigned long pairCount_ = 0;
    Arrays arrays_;
};

// Cubic splines through (x, y) knots; the end cubics extrapolate.
class SplineAncestor : public virtual Method {
public:
    double evaluate(const double& x) const override;
    void setPoints(const unsigned long& count, const double* values) override;

protected:
    explicit SplineAncestor(bool natural) : natural_(natural) {}

private:
    struct Arrays {
        std::vector<double> x, y, secondDerivatives;
    };
    static Arrays allocateArrays(unsigned long count);
    void solveSecondDerivatives(Arrays& a, double firstSlope, double lastSlope) const;

    bool natural_;
    unsigned long knotCount_ = 0;
    Arrays arrays_;
};

// End slopes read from the two values after the knots.
class FixedSpline : public virtual SplineAncestor {
public:
    FixedSpline() : SplineAncestor(false) {}
};

// Zero second derivative at both ends.
class NaturalSpline : public virtual SplineAncestor {
public:
    NaturalSpline() : SplineAncestor(true) {}
};

// Interns the method names; call once before createMethod.
void initMethodSymbols();

// The method named by the symbol (compared by identity), fed with the values.
// Returns 0 and hands the new method over in result, or -1 for an unknown name
// (result untouched). Throws std::bad_alloc when memory runs out.
int createMethod(t_symbol* name, const unsigned long& count, const double* values,
                 std::unique_ptr<Method>& result);

// The method names in their order, each followed by one space.
const char* buildEnumvals();

}  // namespace kovra::interpol
