// The stream protocol against plain memory work doing the same job: the
// hand-over a network receiver makes (append N bytes, then clear, with one
// listening kovra.stream sending them from its clear outlet) against two
// memcpy of N bytes, and a change announced with notifyonchange on against a
// plain vector insert.
#include "bench_support.h"
#include "byte_vector.h"

#include <cstring>

namespace {

using kovra::bench::createOrExit;

void handOver(benchmark::State& state) {
    const auto size = static_cast<size_t>(state.range(0));
    t_object* stream = createOrExit("kovra.stream handover");
    const kovra::ByteVector bytes(size, 42);
    t_symbol* add = gensym("internal_addarray");
    t_symbol* clear = gensym("internal_clear");
    for (auto _ : state) {
        object_method(stream, add, &bytes);
        object_method(stream, clear);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
    kovra::host::freeObject(stream);
}

void handOver_baseline(benchmark::State& state) {
    const auto size = static_cast<size_t>(state.range(0));
    const kovra::ByteVector bytes(size, 42);
    kovra::ByteVector stored(size);
    kovra::ByteVector delivered(size);
    for (auto _ : state) {
        std::memcpy(stored.data(), bytes.data(), size);
        benchmark::ClobberMemory();
        std::memcpy(delivered.data(), stored.data(), size);
        benchmark::DoNotOptimize(delivered.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

// The floor of the hand-over: the bytes appended to stored ones, sent from
// the stored ones as lists of pre-typed atoms out of a host outlet, cleared.
void handOver_floor(benchmark::State& state) {
    const auto size = static_cast<size_t>(state.range(0));
    kovra::bench::BenchOutlets outlets;
    kovra::bench::TypedAtoms atoms(std::min<size_t>(size, 32767));
    const kovra::ByteVector bytes(size, 42);
    kovra::ByteVector stored;
    for (auto _ : state) {
        stored.insert(stored.end(), bytes.begin(), bytes.end());
        atoms.send(outlets.left(), stored.data(), stored.size());
        stored.clear();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void notifyingChange(benchmark::State& state) {
    const auto size = static_cast<size_t>(state.range(0));
    t_object* stream = createOrExit("kovra.stream changes");
    const kovra::ByteVector bytes(size, 42);
    object_method(stream, gensym("internal_addarray"), &bytes);
    kovra::host::sendText(stream, 0, "notifyonchange 1");
    t_symbol* insert = gensym("internal_insertbyte");
    t_symbol* erase = gensym("internal_erasebyte");
    const auto middle = static_cast<t_atom_long>(size / 2);
    for (auto _ : state) {
        object_method(stream, insert, middle, t_atom_long{7});
        object_method(stream, erase, middle);
    }
    kovra::host::freeObject(stream);
}

void notifyingChange_baseline(benchmark::State& state) {
    const auto size = static_cast<size_t>(state.range(0));
    kovra::ByteVector bytes(size, 42);
    const auto middle = static_cast<ptrdiff_t>(size / 2);
    for (auto _ : state) {
        bytes.insert(bytes.begin() + middle, 7);
        benchmark::DoNotOptimize(bytes.data());
        bytes.erase(bytes.begin() + middle);
        benchmark::ClobberMemory();
    }
}

}  // namespace

BENCHMARK(handOver)->RangeMultiplier(8)->Range(64, 1 << 20)->UseRealTime();
BENCHMARK(handOver_baseline)->RangeMultiplier(8)->Range(64, 1 << 20)->UseRealTime();
BENCHMARK(handOver_floor)->RangeMultiplier(8)->Range(64, 1 << 20)->UseRealTime();
BENCHMARK(notifyingChange)->RangeMultiplier(16)->Range(64, 1 << 16)->UseRealTime();
BENCHMARK(notifyingChange_baseline)->RangeMultiplier(16)->Range(64, 1 << 16)->UseRealTime();

int main(int argc, char** argv) { return kovra::bench::runBenchmarks(argc, argv); }
