// Control objects through the host against plain objects of the bench's own
// doing the same work through the same host calls, with the work called
// directly as the floor (what the host's hops add):
//  - gcdBang: a bang into kovra.gcd whose result is cached (lock, cached
//    result, unlock, the result out of an outlet without cords).
//  - gcdCord: the same bang with the outlet corded into a second kovra.gcd's
//    right inlet (two hops; the second stores the operand under its lock).
//  - sortLists: a list of 10^4 floats into kovra.sortLists 1 (stored, sorted,
//    sent as one list); the floor is a copy and std::sort of the doubles.
#include "bench_support.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <numeric>
#include <random>
#include <vector>

namespace {

using kovra::bench::createOrExit;
using kovra::bench::PlainObject;
using kovra::bench::PlainRoutines;
using kovra::bench::sameOutput;

// What kovra.gcd keeps: the operands, a result computed when asked after a
// change, all under one lock; the result leaves after the lock.
class PlainGcd : public PlainRoutines {
public:
    explicit PlainGcd(t_atom_long b) : b_(b), object_(1, 1) { object_.setRoutines(*this); }

    t_object* object() const { return object_.object(); }

    void message(long inlet, t_symbol* s, long argc, t_atom* argv) override {
        if (inlet == 1 && argc == 1) {
            std::lock_guard lock(mutex_);
            b_ = argv[0].a_w.w_long;
            dirty_ = true;
            return;
        }
        if (inlet != 0 || (s != bang_ && argc != 1)) {
            return;
        }
        t_atom_long result;
        {
            std::lock_guard lock(mutex_);
            if (s != bang_) {
                a_ = argv[0].a_w.w_long;
                dirty_ = true;
            }
            if (dirty_) {
                result_ = std::gcd(a_, b_);
                dirty_ = false;
            }
            result = result_;
        }
        outlet_int(object_.outlet(0), result);
    }

private:
    std::mutex mutex_;
    t_atom_long a_ = 0;
    t_atom_long b_;
    t_atom_long result_ = 0;
    bool dirty_ = true;
    t_symbol* bang_ = gensym("bang");
    PlainObject object_;
};

void bangs(benchmark::State& state, t_object* x) {
    t_symbol* bang = gensym("bang");
    for (auto _ : state) {
        kovra::host::sendMessage(x, 0, bang, 0, nullptr);
    }
}

void gcdBang(benchmark::State& state) {
    t_object* gcd = createOrExit("kovra.gcd 18");
    kovra::host::sendText(gcd, 0, "12");
    bangs(state, gcd);
    kovra::host::freeObject(gcd);
}

// Operands on both inlets and bangs, as the checks of the gcd pairs.
bool sameGcd(benchmark::State& state) {
    PlainGcd fresh(18);
    return sameOutput(state, "kovra.gcd 18", fresh.object(), 1, [](t_object* x) {
        for (const char* text : {"12", "bang", "27"}) {
            kovra::host::sendText(x, 0, text);
        }
        kovra::host::sendText(x, 1, "45");
        kovra::host::sendText(x, 0, "bang");
    });
}

void gcdBang_baseline(benchmark::State& state) {
    sameGcd(state);
    PlainGcd gcd(18);
    kovra::host::sendText(gcd.object(), 0, "12");
    bangs(state, gcd.object());
}

// ------------------------------------------------------------ floors

struct CachedGcd {
    std::mutex mutex;
    bool dirty = false;
    t_atom_long result = 6;
};

__attribute__((noinline)) void sendNowhere(t_atom_long value) { benchmark::DoNotOptimize(value); }

__attribute__((noinline)) void directBang(CachedGcd& x) {
    t_atom_long result;
    {
        std::lock_guard lock(x.mutex);
        benchmark::DoNotOptimize(x.dirty);
        result = x.result;
    }
    sendNowhere(result);
}

__attribute__((noinline)) void directSetB(CachedGcd& x, t_atom_long value) {
    std::lock_guard lock(x.mutex);
    x.result = value;
    x.dirty = true;
}

void gcdBang_floor(benchmark::State& state) {
    CachedGcd x;
    for (auto _ : state) {
        directBang(x);
    }
}

void gcdCord(benchmark::State& state) {
    t_object* gcd = createOrExit("kovra.gcd 18");
    t_object* next = createOrExit("kovra.gcd");
    kovra::host::sendText(gcd, 0, "12");
    kovra::host::connect(gcd, 0, next, 1);
    bangs(state, gcd);
    kovra::host::freeObject(next);
    kovra::host::freeObject(gcd);
}

void gcdCord_baseline(benchmark::State& state) {
    sameGcd(state);
    PlainGcd gcd(18);
    PlainGcd next(0);
    kovra::host::sendText(gcd.object(), 0, "12");
    kovra::host::connect(gcd.object(), 0, next.object(), 1);
    bangs(state, gcd.object());
}

void gcdCord_floor(benchmark::State& state) {
    CachedGcd x;
    CachedGcd next;
    for (auto _ : state) {
        t_atom_long result;
        {
            std::lock_guard lock(x.mutex);
            result = x.result;
        }
        directSetB(next, result);
    }
}

// ------------------------------------------------------------ sortLists

std::vector<double> randomDoubles(size_t count) {
    std::mt19937_64 random(3);
    std::uniform_real_distribution<double> value(-1e6, 1e6);
    std::vector<double> values(count);
    for (double& v : values) {
        v = value(random);
    }
    return values;
}

// The order kovra.sortLists sorts in: numbers by value, then NaN, then
// symbols by their bytes, then anything else.
int rankOf(const t_atom& a) {
    switch (a.a_type) {
    case A_LONG: return 0;
    case A_FLOAT: return std::isnan(a.a_w.w_float) ? 1 : 0;
    case A_SYM: return 2;
    default: return 3;
    }
}

bool sortsBefore(const t_atom& a, const t_atom& b) {
    const int ra = rankOf(a);
    const int rb = rankOf(b);
    if (ra != rb) {
        return ra < rb;
    }
    if (ra == 0) {
        const double x = a.a_type == A_LONG ? static_cast<double>(a.a_w.w_long) : a.a_w.w_float;
        const double y = b.a_type == A_LONG ? static_cast<double>(b.a_w.w_long) : b.a_w.w_float;
        return x < y;
    }
    return ra == 2 && std::strcmp(a.a_w.w_sym->s_name, b.a_w.w_sym->s_name) < 0;
}

// One list: the host hands the routine atoms of its own, which are sorted in
// place, kept for `bang` under the lock and sent after it.
class PlainSort : public PlainRoutines {
public:
    PlainSort() { object_.setRoutines(*this); }
    t_object* object() const { return object_.object(); }

    void message(long, t_symbol*, long argc, t_atom* argv) override {
        if (argc <= 0) {
            return;
        }
        std::sort(argv, argv + argc, sortsBefore);
        {
            std::lock_guard lock(mutex_);
            sorted_.assign(argv, argv + argc);
        }
        outlet_list(object_.outlet(0), nullptr, static_cast<short>(argc), argv);
    }

private:
    std::mutex mutex_;
    std::vector<t_atom> sorted_;
    PlainObject object_;
};

void sortThrough(benchmark::State& state, t_object* sorter) {
    const auto count = static_cast<size_t>(state.range(0));
    std::vector<t_atom> atoms(count);
    const std::vector<double> values = randomDoubles(count);
    for (size_t i = 0; i < count; ++i) {
        atom_setfloat(&atoms[i], values[i]);
    }
    t_symbol* list = gensym("list");
    for (auto _ : state) {
        kovra::host::sendMessage(sorter, 0, list, static_cast<long>(count), atoms.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * count));
}

void sortLists(benchmark::State& state) {
    t_object* sorter = createOrExit("kovra.sortLists 1");
    sortThrough(state, sorter);
    kovra::host::freeObject(sorter);
}

void sortLists_baseline(benchmark::State& state) {
    {
        PlainSort fresh;
        sameOutput(state, "kovra.sortLists 1", fresh.object(), 1, [](t_object* x) {
            kovra::host::sendText(x, 0, "5 3.5 -1 2 9 0.5 -7.25 4 2 1e9 -0.");
            kovra::host::sendText(x, 0, "3 1");
        });
    }
    PlainSort sorter;
    sortThrough(state, sorter.object());
}

void sortLists_floor(benchmark::State& state) {
    const auto count = static_cast<size_t>(state.range(0));
    const std::vector<double> values = randomDoubles(count);
    std::vector<double> sorted(count);
    for (auto _ : state) {
        std::copy(values.begin(), values.end(), sorted.begin());
        std::sort(sorted.begin(), sorted.end());
        benchmark::DoNotOptimize(sorted.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * count));
}

}  // namespace

BENCHMARK(gcdBang)->UseRealTime();
BENCHMARK(gcdBang_baseline)->UseRealTime();
BENCHMARK(gcdBang_floor)->UseRealTime();
BENCHMARK(gcdCord)->UseRealTime();
BENCHMARK(gcdCord_baseline)->UseRealTime();
BENCHMARK(gcdCord_floor)->UseRealTime();
BENCHMARK(sortLists)->Arg(10000)->UseRealTime();
BENCHMARK(sortLists_baseline)->Arg(10000)->UseRealTime();
BENCHMARK(sortLists_floor)->Arg(10000)->UseRealTime();

int main(int argc, char** argv) { return kovra::bench::runBenchmarks(argc, argv); }
