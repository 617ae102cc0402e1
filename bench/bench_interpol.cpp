// kovra.interpol and kovra.stat per value, against plain objects of the
// bench's own that take the same messages through the host and send the same
// results from their outlets: a list of 1024 inputs goes through the object
// (one message, one reader gate, 1024 evaluations, one list out), and the
// baseline runs the same formula over the same inputs between the same host
// calls. One float through kovra.interpol shows the host's cost of one
// message: its floor is one evaluation of the line called directly.
// kovra.stat sends five results per value; its baseline keeps the same
// window with compensated running sums and the extremes in monotonic queues.
// Its values come in three orders (random, rising, falling), whose costs per
// value should match at every window size.
#include "bench_support.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <deque>
#include <limits>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <string>
#include <vector>

namespace {

using kovra::bench::createOrExit;
using kovra::bench::PlainObject;
using kovra::bench::PlainRoutines;
using kovra::bench::sameOutput;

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
        for (double v : {data.x[i], data.y[i]}) {
            char number[32];
            std::snprintf(number, sizeof number, " %.17g", v);  // the exact double
            text += number;
        }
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

// The five methods' formulas over the data, with what they need computed
// once: the lines of the intervals, the barycentric weights, the Bezier
// curve's weighted control values, the spline's second derivatives.
class Formulas {
public:
    explicit Formulas(int kind) : kind_(kind) {
        const auto& x = data.x;
        const auto& y = data.y;
        for (int i = 0; i + 1 < pointCount; ++i) {
            slope_[i] = (y[i + 1] - y[i]) / (x[i + 1] - x[i]);
            intercept_[i] = y[i] - slope_[i] * x[i];
        }
        for (int i = 0; i < pointCount; ++i) {
            double product = 1;
            for (int j = 0; j < pointCount; ++j) {
                if (j != i) product *= x[i] - x[j];
            }
            weight_[i] = 1 / product;
        }
        // Bezier: every number of the list is a control value, weighted by
        // its binomial; 32 of them are too many for the power basis, which
        // cancels, so the curve is summed in the Bernstein form.
        double binomial = 1;
        const size_t n = 2 * pointCount;
        for (size_t i = 0; i < n; ++i) {
            const double control = i % 2 == 0 ? x[i / 2] : y[i / 2];
            weighted_.push_back(binomial * control);
            binomial = binomial * static_cast<double>(n - 1 - i) / static_cast<double>(i + 1);
        }
        m_ = moments(kind != 3, 0.5, -0.5);
    }

    double operator()(double in) const {
        const auto& x = data.x;
        const auto& y = data.y;
        double r = 0;
        if (kind_ == 0) {
            const int lo = std::min(interval(x, in), pointCount - 2);
            r = in * slope_[lo] + intercept_[lo];
        } else if (kind_ == 1) {
            double num = 0, den = 0;
            for (int i = 0; i < pointCount; ++i) {
                if (in == x[i]) {
                    return y[i];
                }
                const double t = weight_[i] / (in - x[i]);
                den += t;
                num += t * y[i];
            }
            r = num / den;
        } else if (kind_ == 2 || kind_ == 3) {
            const int lo = interval(x, in);
            const double h = x[lo + 1] - x[lo];
            const double a = (x[lo + 1] - in) / h, b = (in - x[lo]) / h;
            r = h * h * ((b * b - 1) * b * m_[lo + 1] + (a * a - 1) * a * m_[lo]) / 6 +
                (b * y[lo + 1] + a * y[lo]);
        } else {
            // Horner's rule in the ratio of t and 1 - t that is at most 1,
            // then the power of the larger one.
            const double t = in < 0 ? 0 : in > 1 ? 1 : in;
            const double s = 1 - t;
            const bool low = t < 0.5;
            const double ratio = low ? t / s : s / t;
            const size_t n = weighted_.size();
            double scale = 1;
            for (size_t k = 0; k < n; ++k) {
                r = r * ratio + weighted_[low ? n - 1 - k : k];
                if (k > 0) {
                    scale *= low ? s : t;
                }
            }
            r *= scale;
        }
        return r;
    }

private:
    int kind_;
    double slope_[pointCount] = {};
    double intercept_[pointCount] = {};
    double weight_[pointCount] = {};
    std::vector<double> weighted_;
    std::vector<double> m_;
};

// kovra.interpol in the fewest steps: readers share the formula under a
// shared lock (the points may change from another thread), every number of a
// list gets its value, and the values leave as one list after the lock.
class PlainInterpol : public PlainRoutines {
public:
    explicit PlainInterpol(int kind) : formulas_(kind) { object_.setRoutines(*this); }
    t_object* object() const { return object_.object(); }

    void message(long, t_symbol* s, long argc, t_atom* argv) override {
        results_.resize(static_cast<size_t>(argc));
        size_t count = 0;
        {
            std::shared_lock lock(mutex_);
            for (long i = 0; i < argc; ++i) {
                if (argv[i].a_type == A_FLOAT || argv[i].a_type == A_LONG) {
                    atom_setfloat(&results_[count++], formulas_(atom_getfloat(argv + i)));
                }
            }
        }
        if (s == floatSymbol_) {
            outlet_float(object_.outlet(0), results_[0].a_w.w_float);
        } else {
            outlet_list(object_.outlet(0), nullptr, static_cast<short>(count), results_.data());
        }
    }

private:
    Formulas formulas_;
    t_symbol* floatSymbol_ = gensym("float");
    std::shared_mutex mutex_;
    std::vector<t_atom> results_;
    PlainObject object_;
};

void listsThrough(benchmark::State& state, t_object* x) {
    std::vector<t_atom> atoms = inputAtoms();
    t_symbol* list = gensym("list");
    for (auto _ : state) {
        kovra::host::sendMessage(x, 0, list, inputCount, atoms.data());
    }
    state.SetItemsProcessed(state.iterations() * inputCount);
}

std::string interpolBox(long kind) {
    const std::string method = methodNames[kind];
    return "kovra.interpol @method " + method + " @points" + pointsText(method == "fixed_spline");
}

void interpolList(benchmark::State& state) {
    const std::string method = methodNames[state.range(0)];
    t_object* x = createOrExit(interpolBox(state.range(0)));
    listsThrough(state, x);
    state.SetLabel(method);
    kovra::host::freeObject(x);
}

void interpolList_baseline(benchmark::State& state) {
    {
        PlainInterpol fresh(static_cast<int>(state.range(0)));
        std::vector<t_atom> atoms = inputAtoms();
        sameOutput(state, interpolBox(state.range(0)), fresh.object(), 1, [&](t_object* x) {
            kovra::host::sendMessage(x, 0, gensym("list"), inputCount, atoms.data());
        });
    }
    PlainInterpol interpol(static_cast<int>(state.range(0)));
    listsThrough(state, interpol.object());
    state.SetLabel(methodNames[state.range(0)]);
}

// ------------------------------------------------------------ one message

void floatsThrough(benchmark::State& state, t_object* x) {
    t_atom atom;
    atom_setfloat(&atom, 3.5);
    t_symbol* f = gensym("float");
    for (auto _ : state) {
        kovra::host::sendMessage(x, 0, f, 1, &atom);
    }
}

void floatMessage(benchmark::State& state) {
    t_object* x = createOrExit("kovra.interpol @points" + pointsText(false));
    floatsThrough(state, x);
    kovra::host::freeObject(x);
}

void floatMessage_baseline(benchmark::State& state) {
    {
        PlainInterpol fresh(0);
        sameOutput(state, "kovra.interpol @points" + pointsText(false), fresh.object(), 1, [](t_object* x) {
            for (const char* text : {"3.5", "-1.25", "20."}) {
                kovra::host::sendText(x, 0, text);
            }
        });
    }
    PlainInterpol interpol(0);
    floatsThrough(state, interpol.object());
}

void floatMessage_floor(benchmark::State& state) {
    const Formulas line(0);
    double in = 3.5;
    for (auto _ : state) {
        benchmark::DoNotOptimize(in);
        double r = line(in);
        benchmark::DoNotOptimize(r);
    }
}

// ------------------------------------------------------------ kovra.stat

// The values in three orders, 2^18 of each, which the benchmarks go through
// in lists of inputCount: a window of 16384 sees rising or falling values 15
// times out of 16, and random ones that repeat only after 16 windows.
const char* orderNames[] = {"random", "rising", "falling"};
constexpr size_t orderLength = size_t{1} << 18;

const std::vector<t_atom>& orderedAtoms(long order) {
    static std::vector<t_atom> tables[3];
    std::vector<t_atom>& atoms = tables[order];
    if (atoms.empty()) {
        atoms.resize(orderLength);
        std::mt19937_64 random(9);
        std::uniform_real_distribution<double> unit(-1000, 1000);
        for (size_t i = 0; i < orderLength; ++i) {
            const double step = 0.25 * static_cast<double>(i);
            atom_setfloat(&atoms[i], order == 0 ? unit(random) : order == 1 ? step : -step);
        }
    }
    return atoms;
}

void orderedThrough(benchmark::State& state, t_object* x) {
    const std::vector<t_atom>& atoms = orderedAtoms(state.range(1));
    t_symbol* list = gensym("list");
    size_t next = 0;
    for (auto _ : state) {
        kovra::host::sendMessage(x, 0, list, inputCount, atoms.data() + next);
        next = (next + inputCount) % orderLength;
    }
    state.SetItemsProcessed(state.iterations() * inputCount);
    state.SetLabel(orderNames[state.range(1)]);
}

void statList(benchmark::State& state) {
    t_object* x = createOrExit("kovra.stat " + std::to_string(state.range(0)));
    orderedThrough(state, x);
    kovra::host::freeObject(x);
}

// kovra.stat with a window, in the fewest steps. The values wait in a ring;
// the sums are compensated (Neumaier) sums of the finite values minus a shift
// (the newest finite value when they were last summed afresh, which happens
// once as many values have left as the window holds); non-finite values are
// counted apart. The extremes come from monotonic queues of (value, serial):
// no rescan when an extreme leaves. One lock per value; the five results
// leave after it, right to left.
class PlainStat : public PlainRoutines {
public:
    explicit PlainStat(size_t window) : ring_(window), object_(5) { object_.setRoutines(*this); }
    t_object* object() const { return object_.object(); }

    void message(long, t_symbol*, long argc, t_atom* argv) override {
        for (long i = 0; i < argc; ++i) {
            const t_atom& a = argv[i];
            if (a.a_type != A_FLOAT && a.a_type != A_LONG) {
                continue;
            }
            Results r;
            {
                std::lock_guard lock(mutex_);
                add(a.a_type == A_FLOAT ? a.a_w.w_float : static_cast<double>(a.a_w.w_long));
                r = results();
            }
            outlet_int(object_.outlet(4), r.count);
            outlet_float(object_.outlet(3), r.maximum);
            outlet_float(object_.outlet(2), r.minimum);
            outlet_float(object_.outlet(1), r.deviation);
            outlet_float(object_.outlet(0), r.mean);
        }
    }

private:
    struct Results {
        double mean, deviation, minimum, maximum;
        t_atom_long count;
    };
    struct Sum {
        double sum = 0, compensation = 0;
        void add(double x) {
            const double t = sum + x;
            compensation += std::fabs(sum) >= std::fabs(x) ? (sum - t) + x : (x - t) + sum;
            sum = t;
        }
        double value() const { return sum + compensation; }
    };
    struct Entry {
        double value;
        uint64_t serial;
    };

    void include(double v, double sign) {
        if (std::isnan(v)) {
            nans_ += static_cast<long>(sign);
        } else if (std::isinf(v)) {
            (v > 0 ? positive_ : negative_) += static_cast<long>(sign);
        } else {
            const double d = v - shift_;
            sum_.add(sign * d);
            squares_.add(sign * d * d);
        }
    }

    void add(double v) {
        ++serial_;
        if (count_ == ring_.size()) {
            include(ring_[next_], -1);
            ++departures_;
        } else {
            if (count_ == 0 && std::isfinite(v)) {
                shift_ = v;
            }
            ++count_;
        }
        ring_[next_] = v;
        next_ = next_ + 1 == ring_.size() ? 0 : next_ + 1;
        include(v, 1);
        while (!lows_.empty() && !(lows_.back().value < v)) lows_.pop_back();
        lows_.push_back({v, serial_});
        while (!highs_.empty() && !(highs_.back().value > v)) highs_.pop_back();
        highs_.push_back({v, serial_});
        while (lows_.front().serial + count_ <= serial_) lows_.pop_front();
        while (highs_.front().serial + count_ <= serial_) highs_.pop_front();
        if (departures_ >= count_ || !std::isfinite(sum_.value()) || !std::isfinite(squares_.value())) {
            resum(v);
        }
    }

    void resum(double newest) {
        shift_ = std::isfinite(newest) ? newest : 0;
        sum_ = {};
        squares_ = {};
        nans_ = positive_ = negative_ = 0;
        for (size_t k = 0; k < count_; ++k) {
            include(ring_[k], 1);
        }
        departures_ = 0;
    }

    Results results() const {
        const double n = static_cast<double>(count_);
        Results r{0, 0, lows_.front().value, highs_.front().value, static_cast<t_atom_long>(count_)};
        if (nans_ > 0 || (positive_ > 0 && negative_ > 0)) {
            r.mean = r.deviation = std::numeric_limits<double>::quiet_NaN();
        } else if (positive_ > 0 || negative_ > 0) {
            r.mean = positive_ > 0 ? INFINITY : -INFINITY;
            r.deviation = std::numeric_limits<double>::quiet_NaN();
        } else {
            const double shifted = sum_.value() / n;
            r.mean = shift_ + shifted;
            const double variance = squares_.value() / n - shifted * shifted;
            r.deviation = std::sqrt(variance < 0 ? 0 : variance);
        }
        return r;
    }

    std::mutex mutex_;
    std::vector<double> ring_;
    size_t next_ = 0;
    size_t count_ = 0;
    uint64_t serial_ = 0;
    size_t departures_ = 0;
    double shift_ = 0;
    Sum sum_, squares_;
    long nans_ = 0, positive_ = 0, negative_ = 0;
    std::deque<Entry> lows_, highs_;
    PlainObject object_;
};

// Compared over the first window and a half of the values and more, so that
// values leave.
void statList_baseline(benchmark::State& state) {
    {
        PlainStat fresh(static_cast<size_t>(state.range(0)));
        const std::vector<t_atom>& atoms = orderedAtoms(state.range(1));
        const long lists = state.range(0) * 3 / 2 / inputCount + 2;
        sameOutput(state, "kovra.stat " + std::to_string(state.range(0)), fresh.object(), 5, [&](t_object* x) {
            for (long k = 0; k < lists; ++k) {
                kovra::host::sendMessage(x, 0, gensym("list"), inputCount, atoms.data() + k * inputCount);
            }
        });
    }
    PlainStat stat(static_cast<size_t>(state.range(0)));
    orderedThrough(state, stat.object());
}

}  // namespace

BENCHMARK(interpolList)->DenseRange(0, 4);
BENCHMARK(interpolList_baseline)->DenseRange(0, 4);
BENCHMARK(floatMessage);
BENCHMARK(floatMessage_baseline);
BENCHMARK(floatMessage_floor);
BENCHMARK(statList)->ArgsProduct({{64, 1024, 16384}, {0, 1, 2}});
BENCHMARK(statList_baseline)->ArgsProduct({{64, 1024, 16384}, {0, 1, 2}});

int main(int argc, char** argv) { return kovra::bench::runBenchmarks(argc, argv); }
