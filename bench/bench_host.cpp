// The host's free path while the patch holds much else: each pair frees the
// same objects the same way, ours while something that a burst makes grow is
// there, the baseline without it, so the ratio is what that something adds
// to a free (1 when nothing):
//  - freeDictionaries/10000: 10^4 host dictionaries, each with one deferred
//    call of its own waiting for the main thread (dropped by the free), freed
//    while 10^4 deferred calls of another object wait too; the baseline has
//    only their own calls queued.
//  - freeQueuedQelems/10000: 10^4 queued qelems freed, newest first, while
//    10^4 deferred calls wait ahead of them; the baseline has only the qelems
//    queued.
//  - freeAmongNames/10000: 10^4 host dictionaries freed while 10^4 other
//    dictionaries are registered under names, each with a subscriber, and
//    bound to names; the baseline has none of those.
//  - freeCorded/1000: 1000 plain objects, each corded into the next, freed
//    while 10^5 host dictionaries live (a large document bound to one); the
//    baseline frees them with no dictionaries about.
#include "bench_support.h"

#include <string>
#include <vector>

namespace {

using kovra::asMethod;

void nothing(void*, t_symbol*, short, t_atom*) {}
void nothingAtAll(void*) {}

// Deferred calls of an object that is never freed, waiting on the main
// thread's queue while they live.
class QueuedCalls {
public:
    explicit QueuedCalls(long count) {
        for (long i = 0; i < count; ++i) {
            defer_low(&owner_, asMethod(&nothing), nullptr, 0, nullptr);
        }
    }
    ~QueuedCalls() { kovra::host::runPending(); }

private:
    int owner_ = 0;
};

std::vector<t_dictionary*> dictionaries(long count, bool withCalls) {
    std::vector<t_dictionary*> made(static_cast<std::size_t>(count));
    for (t_dictionary*& d : made) {
        d = dictionary_new();
        if (withCalls) {
            defer_low(d, asMethod(&nothing), nullptr, 0, nullptr);
        }
    }
    return made;
}

void freeAll(const std::vector<t_dictionary*>& made) {
    for (t_dictionary* d : made) {
        object_free(d);
    }
}

void freeDictionaries(benchmark::State& state, bool othersQueued) {
    QueuedCalls others(othersQueued ? state.range(0) : 0);
    for (auto _ : state) {
        state.PauseTiming();
        auto made = dictionaries(state.range(0), true);
        state.ResumeTiming();
        freeAll(made);
    }
}

void freeDictionaries(benchmark::State& state) { freeDictionaries(state, true); }
void freeDictionaries_baseline(benchmark::State& state) { freeDictionaries(state, false); }

void freeQueuedQelems(benchmark::State& state, long queued) {
    QueuedCalls others(queued);
    int owner = 0;
    std::vector<t_qelem*> made(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        state.PauseTiming();
        for (t_qelem*& e : made) {
            e = qelem_new(&owner, asMethod(&nothingAtAll));
            qelem_set(e);
        }
        state.ResumeTiming();
        for (auto e = made.rbegin(); e != made.rend(); ++e) {
            qelem_free(*e);
        }
    }
}

void freeQueuedQelems(benchmark::State& state) { freeQueuedQelems(state, state.range(0)); }
void freeQueuedQelems_baseline(benchmark::State& state) { freeQueuedQelems(state, 0); }

// Dictionaries registered under names, each bound to a name of its own too,
// and a subscriber to each name.
class Names {
public:
    explicit Names(long count) {
        for (long i = 0; i < count; ++i) {
            t_symbol* name = gensym(("bench.name." + std::to_string(i)).c_str());
            t_dictionary* d = dictionary_new();
            t_dictionary* subscriber = dictionary_new();
            dictobj_register(d, &name);
            globalsymbol_bind(reinterpret_cast<t_object*>(d), name->s_name, 0);
            object_subscribe(gensym("dictionary"), name, nullptr, subscriber);
            made_.push_back(d);
            made_.push_back(subscriber);
        }
        kovra::host::runPending();  // the subscribers' attach notices
    }
    ~Names() {
        for (t_dictionary* d : made_) {
            object_free(d);
        }
    }

private:
    std::vector<t_dictionary*> made_;
};

void freeAmongNames(benchmark::State& state, long names) {
    Names kept(names);
    for (auto _ : state) {
        state.PauseTiming();
        auto made = dictionaries(state.range(0), false);
        state.ResumeTiming();
        freeAll(made);
    }
}

void freeAmongNames(benchmark::State& state) { freeAmongNames(state, state.range(0)); }
void freeAmongNames_baseline(benchmark::State& state) { freeAmongNames(state, 0); }

void freeCorded(benchmark::State& state, long living) {
    const auto others = dictionaries(living, false);
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<t_object*> chain(static_cast<std::size_t>(state.range(0)));
        for (t_object*& x : chain) {
            x = kovra::bench::createOrExit("bench.plain");
            if (&x != &chain.front() && !kovra::host::connect((&x)[-1], 0, x, 0)) {
                kovra::bench::fail(state, "cannot connect two plain objects");
            }
        }
        state.ResumeTiming();
        for (t_object* x : chain) {
            kovra::host::freeObject(x);
        }
    }
    freeAll(others);
}

void freeCorded(benchmark::State& state) { freeCorded(state, 100000); }
void freeCorded_baseline(benchmark::State& state) { freeCorded(state, 0); }

}  // namespace

BENCHMARK(freeDictionaries)->Arg(10000)->UseRealTime();
BENCHMARK(freeDictionaries_baseline)->Arg(10000)->UseRealTime();
BENCHMARK(freeQueuedQelems)->Arg(10000)->UseRealTime();
BENCHMARK(freeQueuedQelems_baseline)->Arg(10000)->UseRealTime();
BENCHMARK(freeAmongNames)->Arg(10000)->UseRealTime();
BENCHMARK(freeAmongNames_baseline)->Arg(10000)->UseRealTime();
BENCHMARK(freeCorded)->Arg(1000)->UseRealTime();
BENCHMARK(freeCorded_baseline)->Arg(1000)->UseRealTime();

int main(int argc, char** argv) { return kovra::bench::runBenchmarks(argc, argv); }
