// The host hop every control object pays, and kovra.sortLists against std::sort.
//  - gcdBang: a bang through the host into kovra.gcd whose result is cached,
//    against a direct call doing the same work (lock, cached result, unlock,
//    an outlet call that goes nowhere).
//  - gcdCord: the same bang with the outlet corded into a second kovra.gcd's
//    right inlet (two hops), against two direct calls.
//  - sortLists: 10^4 doubles sorted by kovra.sortLists (store, sort, send)
//    against a copy and std::sort of the same doubles.
#include "bench_support.h"

#include <algorithm>
#include <random>
#include <vector>

namespace {

using kovra::bench::createOrExit;

struct CachedGcd {
    t_systhread_mutex mutex = nullptr;
    bool dirty = false;
    t_atom_long result = 6;
    CachedGcd() { systhread_mutex_new(&mutex, 0); }
    ~CachedGcd() { systhread_mutex_free(mutex); }
};

__attribute__((noinline)) void sendNowhere(t_atom_long value) { benchmark::DoNotOptimize(value); }

__attribute__((noinline)) void directBang(CachedGcd& x) {
    systhread_mutex_lock(x.mutex);
    benchmark::DoNotOptimize(x.dirty);
    const t_atom_long result = x.result;
    systhread_mutex_unlock(x.mutex);
    sendNowhere(result);
}

__attribute__((noinline)) void directSetB(CachedGcd& x, t_atom_long value) {
    systhread_mutex_lock(x.mutex);
    x.result = value;
    x.dirty = true;
    systhread_mutex_unlock(x.mutex);
}

void gcdBang(benchmark::State& state) {
    t_object* gcd = createOrExit("kovra.gcd 18");
    kovra::host::sendText(gcd, 0, "12");
    t_symbol* bang = gensym("bang");
    for (auto _ : state) {
        kovra::host::sendMessage(gcd, 0, bang, 0, nullptr);
    }
    kovra::host::freeObject(gcd);
}

void gcdBang_baseline(benchmark::State& state) {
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
    t_symbol* bang = gensym("bang");
    for (auto _ : state) {
        kovra::host::sendMessage(gcd, 0, bang, 0, nullptr);
    }
    kovra::host::freeObject(next);
    kovra::host::freeObject(gcd);
}

void gcdCord_baseline(benchmark::State& state) {
    CachedGcd x;
    CachedGcd next;
    for (auto _ : state) {
        systhread_mutex_lock(x.mutex);
        const t_atom_long result = x.result;
        systhread_mutex_unlock(x.mutex);
        directSetB(next, result);
    }
}

std::vector<double> randomDoubles(size_t count) {
    std::mt19937_64 random(3);
    std::uniform_real_distribution<double> value(-1e6, 1e6);
    std::vector<double> values(count);
    for (double& v : values) {
        v = value(random);
    }
    return values;
}

void sortLists(benchmark::State& state) {
    const auto count = static_cast<size_t>(state.range(0));
    t_object* sorter = createOrExit("kovra.sortLists 1");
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
    kovra::host::freeObject(sorter);
}

void sortLists_baseline(benchmark::State& state) {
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
BENCHMARK(gcdCord)->UseRealTime();
BENCHMARK(gcdCord_baseline)->UseRealTime();
BENCHMARK(sortLists)->Arg(10000)->UseRealTime();
BENCHMARK(sortLists_baseline)->Arg(10000)->UseRealTime();

int main(int argc, char** argv) { return kovra::bench::runBenchmarks(argc, argv); }
