// kovra.interpol and kovra.stat per value, against the same formulas in plain
// loops: a list of 1024 inputs goes through the object (one message, one
// gate, 1024 evaluations, one list out) while the baseline runs the formula
// over the same inputs. The host's cost of one message is measured apart: one
// float through kovra.interpol against one evaluation of the line.
#include "bench_support.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace {

using kovra::bench::createOrExit;

constexpr int pointCount = 16;
constexpr int inputCount = 1024;

const char* methodNames[] = {"linear", "polinomial", "natural_spline", "fixed_spline", "bezier"};

struct Data {
    std::vector<double> x, y, inputs;
    Data() {
        for (int i = 0; i < pointCount; ++i) {
            x.push_back(i);
            y.push_back(std::sin(0.7 * i));
        }
        for (int i = 0; i < inputCount; ++i) {
            inputs.push_back(-2 + 19.0 * i / inputCount);
        }
    }
};

const Data data;

std::string pointsText(bool slopes) {
    std::string text;
    for (int i = 0; i < pointCount; ++i) {
        text += " " + std::to_string(data.x[i]) + " " + std::to_string(data.y[i]);
    }
    return slopes ? text + " 0.5 -0.5" : text;
}

std::vector<t_atom> inputAtoms() {
    std::vector<t_atom> atoms(inputCount);
    for (int i = 0; i < inputCount; ++i) {
        atom_setfloat(&atoms[i], data.inputs[i]);
    }
    return atoms;
}

void interpolList(benchmark::State& state) {
    const std::string method = methodNames[state.range(0)];
    t_object* x = createOrExit("kovra.interpol @method " + method + " @points" +
                               pointsText(method == "fixed_spline"));
    std::vector<t_atom> atoms = inputAtoms();
    t_symbol* list = gensym("list");
    for (auto _ : state) {
        kovra::host::sendMessage(x, 0, list, inputCount, atoms.data());
    }
    state.SetItemsProcessed(state.iterations() * inputCount);
    state.SetLabel(method);
    kovra::host::freeObject(x);
}

// ------------------------------------------------------------ plain formulas

int interval(const std::vector<double>& x, double input) {
    int lo = 0;
    int hi = static_cast<int>(x.size()) - 1;
    while (hi - lo > 1) {
        const int mid = (lo + hi) / 2;
        (x[mid] > input ? hi : lo) = mid;
    }
    return lo;
}

// Second derivatives of the spline: natural, or with the end slopes given.
std::vector<double> moments(bool natural, double first, double last) {
    const auto& x = data.x;
    const auto& y = data.y;
    const size_t n = x.size();
    std::vector<double> m(n), u(n);
    if (!natural) {
        m[0] = -0.5;
        u[0] = (3 / (x[1] - x[0])) * ((y[1] - y[0]) / (x[1] - x[0]) - first);
    }
    for (size_t i = 1; i + 1 < n; ++i) {
        const double sig = (x[i] - x[i - 1]) / (x[i + 1] - x[i - 1]);
        const double p = sig * m[i - 1] + 2;
        m[i] = (sig - 1) / p;
        u[i] = (6 * ((y[i + 1] - y[i]) / (x[i + 1] - x[i]) - (y[i] - y[i - 1]) / (x[i] - x[i - 1])) /
                    (x[i + 1] - x[i - 1]) -
                sig * u[i - 1]) /
               p;
    }
    double qn = 0, un = 0;
    if (!natural) {
        const double h = x[n - 1] - x[n - 2];
        qn = 0.5;
        un = (3 / h) * (last - (y[n - 1] - y[n - 2]) / h);
    }
    m[n - 1] = (un - qn * u[n - 2]) / (qn * m[n - 2] + 1);
    for (size_t k = n - 1; k-- > 0;) {
        m[k] = m[k] * m[k + 1] + u[k];
    }
    return m;
}

void interpolList_baseline(benchmark::State& state) {
    const std::string method = methodNames[state.range(0)];
    const auto& x = data.x;
    const auto& y = data.y;
    std::vector<double> out(inputCount);
    std::vector<double> slope(pointCount), intercept(pointCount), weight(pointCount), power;
    for (int i = 0; i + 1 < pointCount; ++i) {
        slope[i] = (y[i + 1] - y[i]) / (x[i + 1] - x[i]);
        intercept[i] = y[i] - slope[i] * x[i];
    }
    for (int i = 0; i < pointCount; ++i) {
        double product = 1;
        for (int j = 0; j < pointCount; ++j) {
            if (j != i) product *= x[i] - x[j];
        }
        weight[i] = 1 / product;
    }
    // Bezier: every number of the list is a control value; power basis.
    std::vector<double> control;
    for (int i = 0; i < pointCount; ++i) {
        control.push_back(x[i]);
        control.push_back(y[i]);
    }
    {
        const size_t n = control.size();
        std::vector<double> d = control;
        double binomial = 1;
        for (size_t i = 0; i < n; ++i) {
            power.push_back(binomial * d[0]);
            for (size_t j = 0; j + 1 < n - i; ++j) d[j] = d[j + 1] - d[j];
            binomial = binomial * static_cast<double>(n - 1 - i) / static_cast<double>(i + 1);
        }
    }
    const std::vector<double> m = moments(method != "fixed_spline", 0.5, -0.5);
    const int kind = static_cast<int>(state.range(0));
    for (auto _ : state) {
        for (int k = 0; k < inputCount; ++k) {
            const double in = data.inputs[k];
            double r = 0;
            if (kind == 0) {
                const int lo = std::min(interval(x, in), pointCount - 2);
                r = in * slope[lo] + intercept[lo];
            } else if (kind == 1) {
                double num = 0, den = 0;
                r = NAN;
                for (int i = 0; i < pointCount; ++i) {
                    if (in == x[i]) {
                        r = y[i];
                        break;
                    }
                    const double t = weight[i] / (in - x[i]);
                    den += t;
                    num += t * y[i];
                }
                if (std::isnan(r)) r = num / den;
            } else if (kind == 2 || kind == 3) {
                const int lo = interval(x, in);
                const double h = x[lo + 1] - x[lo];
                const double a = (x[lo + 1] - in) / h, b = (in - x[lo]) / h;
                r = h * h * ((b * b - 1) * b * m[lo + 1] + (a * a - 1) * a * m[lo]) / 6 +
                    (b * y[lo + 1] + a * y[lo]);
            } else {
                const double t = in < 0 ? 0 : in > 1 ? 1 : in;
                double p = 1;
                for (double c : power) {
                    r += c * p;
                    p *= t;
                }
            }
            out[k] = r;
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * inputCount);
    state.SetLabel(method);
}

// ------------------------------------------------------------ one message

void floatMessage(benchmark::State& state) {
    t_object* x = createOrExit("kovra.interpol @points" + pointsText(false));
    t_atom atom;
    atom_setfloat(&atom, 3.5);
    t_symbol* f = gensym("float");
    for (auto _ : state) {
        kovra::host::sendMessage(x, 0, f, 1, &atom);
    }
    kovra::host::freeObject(x);
}

void floatMessage_baseline(benchmark::State& state) {
    std::vector<double> slope(pointCount), intercept(pointCount);
    for (int i = 0; i + 1 < pointCount; ++i) {
        slope[i] = (data.y[i + 1] - data.y[i]) / (data.x[i + 1] - data.x[i]);
        intercept[i] = data.y[i] - slope[i] * data.x[i];
    }
    double in = 3.5;
    for (auto _ : state) {
        benchmark::DoNotOptimize(in);
        const int lo = interval(data.x, in);
        double r = in * slope[lo] + intercept[lo];
        benchmark::DoNotOptimize(r);
    }
}

// ------------------------------------------------------------ kovra.stat

void statList(benchmark::State& state) {
    t_object* x = createOrExit("kovra.stat " + std::to_string(state.range(0)));
    std::vector<t_atom> atoms = inputAtoms();
    t_symbol* list = gensym("list");
    for (auto _ : state) {
        kovra::host::sendMessage(x, 0, list, inputCount, atoms.data());
    }
    state.SetItemsProcessed(state.iterations() * inputCount);
    kovra::host::freeObject(x);
}

// A running sum per value, with every result formed as kovra.stat forms them.
void statList_baseline(benchmark::State& state) {
    for (auto _ : state) {
        double sum = 0, squares = 0, minimum = INFINITY, maximum = -INFINITY;
        for (int k = 0; k < inputCount; ++k) {
            const double v = data.inputs[k];
            sum += v;
            squares += v * v;
            minimum = std::min(minimum, v);
            maximum = std::max(maximum, v);
            const double mean = sum / (k + 1);
            double deviation = std::sqrt(std::max(0.0, squares / (k + 1) - mean * mean));
            benchmark::DoNotOptimize(mean);
            benchmark::DoNotOptimize(deviation);
            benchmark::DoNotOptimize(minimum);
            benchmark::DoNotOptimize(maximum);
        }
    }
    state.SetItemsProcessed(state.iterations() * inputCount);
}

}  // namespace

BENCHMARK(interpolList)->DenseRange(0, 4);
BENCHMARK(interpolList_baseline)->DenseRange(0, 4);
BENCHMARK(floatMessage);
BENCHMARK(floatMessage_baseline);
BENCHMARK(statList)->Arg(64)->Arg(4096);
BENCHMARK(statList_baseline)->Arg(64)->Arg(4096);

int main(int argc, char** argv) { return kovra::bench::runBenchmarks(argc, argv); }
