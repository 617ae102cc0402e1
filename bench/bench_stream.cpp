// The stream protocol as network receivers and other externals use it, through
// the host, against a plain stream of the bench's own that keeps the same
// protocol in the fewest steps (PlainStream, bench_support.h):
//  - handOver: N bytes appended with internal_addarray, then internal_clear,
//    whose before_clear makes the listening object send them from its clear
//    outlet as lists of ints; the floor is two memcpy of the N bytes.
//  - notifyingChange: with notifyonchange on, one byte inserted in the middle
//    of N and erased again; each change copies the content for before_change,
//    applies itself to the bytes and to the copy, and sends after_change with
//    it, which bangs the change outlet. The floor is a vector insert and erase.
#include "bench_support.h"
#include "byte_vector.h"

#include <cstring>

namespace {

using kovra::ByteVector;
using kovra::bench::createOrExit;
using kovra::bench::PlainStream;
using kovra::bench::protocol;
using kovra::bench::sameOutput;

void handOverThrough(benchmark::State& state, t_object* stream) {
    const auto size = static_cast<size_t>(state.range(0));
    const ByteVector bytes(size, 42);
    // Memory taken once, before the timing.
    object_method(stream, protocol().addarray, &bytes);
    object_method(stream, protocol().clear);
    for (auto _ : state) {
        object_method(stream, protocol().addarray, &bytes);
        object_method(stream, protocol().clear);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void handOver(benchmark::State& state) {
    t_object* stream = createOrExit("kovra.stream handover");
    handOverThrough(state, stream);
    kovra::host::freeObject(stream);
}

// Bytes handed over, then a change with notifyonchange on and one with it
// off, through fresh streams: what leaves their three outlets must agree.
void sameStream(benchmark::State& state) {
    PlainStream fresh("checked");
    sameOutput(state, "kovra.stream checked", fresh.object(), 3, [&](t_object* x) {
        const ByteVector bytes{1, 2, 3, 200, 0, 255};
        object_method(x, protocol().addarray, &bytes);
        object_method(x, protocol().clear);
        object_method(x, protocol().addarray, &bytes);
        if (x == fresh.object()) {
            fresh.setNotifyOnChange(true);
        } else {
            kovra::host::sendText(x, 0, "notifyonchange 1");
        }
        object_method(x, protocol().insertbyte, t_atom_long{2}, t_atom_long{9});
        object_method(x, protocol().erasebyte, t_atom_long{0});
        object_method(x, protocol().erasebyte, t_atom_long{40});
        object_method(x, protocol().clear);
    });
}

void handOver_baseline(benchmark::State& state) {
    sameStream(state);
    PlainStream stream("handover");
    handOverThrough(state, stream.object());
}

void handOver_floor(benchmark::State& state) {
    const auto size = static_cast<size_t>(state.range(0));
    const ByteVector bytes(size, 42);
    ByteVector stored(size);
    ByteVector delivered(size);
    for (auto _ : state) {
        std::memcpy(stored.data(), bytes.data(), size);
        benchmark::ClobberMemory();
        std::memcpy(delivered.data(), stored.data(), size);
        benchmark::DoNotOptimize(delivered.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void changeThrough(benchmark::State& state, t_object* stream) {
    const auto size = static_cast<size_t>(state.range(0));
    const ByteVector bytes(size, 42);
    object_method(stream, protocol().addarray, &bytes);
    const auto middle = static_cast<t_atom_long>(size / 2);
    for (auto _ : state) {
        object_method(stream, protocol().insertbyte, middle, t_atom_long{7});
        object_method(stream, protocol().erasebyte, middle);
    }
}

void notifyingChange(benchmark::State& state) {
    t_object* stream = createOrExit("kovra.stream changes");
    kovra::host::sendText(stream, 0, "notifyonchange 1");
    changeThrough(state, stream);
    kovra::host::freeObject(stream);
}

void notifyingChange_baseline(benchmark::State& state) {
    sameStream(state);
    PlainStream stream("changes");
    stream.setNotifyOnChange(true);
    changeThrough(state, stream.object());
}

void notifyingChange_floor(benchmark::State& state) {
    const auto size = static_cast<size_t>(state.range(0));
    ByteVector bytes(size, 42);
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
BENCHMARK(notifyingChange_floor)->RangeMultiplier(16)->Range(64, 1 << 16)->UseRealTime();

int main(int argc, char** argv) { return kovra::bench::runBenchmarks(argc, argv); }
