// The signal objects' block routines against plain loops of the same maths
// written here; the lock in glibc's random() against a lock-free generator;
// kovra.normalize~'s worst block against the block deadline (its counters);
// the host's chain of five objects against the floor of their routines called
// directly, which is what the host's signal graph adds to.
#include "bench_support.h"

#include "kovra/host_audio.h"

#include "signal/band_limited_noise.h"
#include "signal/gain_follower.h"
#include "signal/resting_phasor.h"
#include "signal/sign_table.h"
#include "signal/standard_map.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

namespace {

using namespace kovra;

std::vector<double> noise(size_t n, double scale) {
    std::mt19937_64 random(1);
    std::uniform_real_distribution<double> uniform(-scale, scale);
    std::vector<double> v(n);
    for (double& s : v) {
        s = uniform(random);
    }
    return v;
}

void perSample(benchmark::State& state) {
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// A side is made fresh by a function that returns its block routine,
// process(out, n), which writes `outputs` vectors of n samples one after
// another from out.
//
// A baseline must give our output. Before timing, fresh ones of both sides
// run 64 blocks; the benchmark fails when a sample differs by more than
// `tolerance` of its size (where the two round differently), or at all when
// the tolerance is 0.
template <typename MakeOurs, typename MakeBaseline>
bool sameSamples(benchmark::State& state, long n, long outputs, MakeOurs makeOurs,
                 MakeBaseline makeBaseline, double tolerance) {
    constexpr long kBlocks = 64;
    const auto render = [n, outputs](auto process) {
        std::vector<double> out(static_cast<size_t>(n * outputs * kBlocks));
        for (long block = 0; block < kBlocks; ++block) {
            process(out.data() + block * n * outputs, n);
        }
        return out;
    };
    const std::vector<double> ours = render(makeOurs());
    const std::vector<double> baseline = render(makeBaseline());
    for (size_t k = 0; k < ours.size(); ++k) {
        const double a = ours[k];
        const double b = baseline[k];
        const bool same = tolerance == 0.0 ? std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b)
                                           : std::fabs(a - b) <= tolerance * std::max({1.0, std::fabs(a), std::fabs(b)});
        if (!same) {
            bench::fail(state, "the baseline's sample " + std::to_string(k) + " is " + std::to_string(b) +
                                   ", ours " + std::to_string(a));
            return false;
        }
    }
    return true;
}

template <typename Make>
void timeBlocks(benchmark::State& state, long outputs, Make make) {
    const auto n = state.range(0);
    auto process = make();
    std::vector<double> out(static_cast<size_t>(n * outputs));
    for (auto _ : state) {
        process(out.data(), n);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    perSample(state);
}

// One side of a pair: ours, or the baseline (or floor) after the check.
template <typename MakeOurs, typename MakeBaseline>
void pair(benchmark::State& state, bool baselineSide, MakeOurs makeOurs, MakeBaseline makeBaseline,
          long outputs = 1, double tolerance = 0.0) {
    if (!baselineSide) {
        timeBlocks(state, outputs, makeOurs);
    } else if (sameSamples(state, state.range(0), outputs, makeOurs, makeBaseline, tolerance)) {
        timeBlocks(state, outputs, makeBaseline);
    }
}

// ------------------------------------------------------------ sgn~

const std::vector<double>& sgnInput() {
    static const std::vector<double> in = noise(4096, 1.0);
    return in;
}

auto sgnOurs() {
    return [] { return [](double* out, long n) { signBlock(sgnInput().data(), out, n); }; };
}

void plainSign(const double* in, double* out, long n) {
    for (long k = 0; k < n; ++k) {
        out[k] = in[k] < 0.0 ? -1.0 : 1.0;
    }
}

auto sgnPlain() {
    return [] { return [](double* out, long n) { plainSign(sgnInput().data(), out, n); }; };
}

void sgn(benchmark::State& state) { pair(state, false, sgnOurs(), sgnPlain()); }
void sgn_baseline(benchmark::State& state) { pair(state, true, sgnOurs(), sgnPlain()); }

// ------------------------------------------------------------ phasor~

auto phasorOurs() {
    return [] {
        auto ramp = std::make_shared<RestingPhasor>();
        ramp->setSampleRate(44100.0);
        ramp->setFrequency(441.0);
        return [ramp](double* out, long n) { ramp->process(nullptr, out, n); };
    };
}

// The ramp with the resting rule, tested once a block as the frequency only
// changes between blocks.
struct PlainRamp {
    double phase = 0.0;
    double increment = 441.0 / 44100.0;
    double frequency = 441.0;

    void process(double* out, long n) {
        double p = phase;
        double step = increment;
        if (frequency != 0.0) {
            for (long k = 0; k < n; ++k) {
                p += step;
                if (p > 1.0) {
                    p -= 1.0;
                }
                out[k] = p;
            }
        } else {
            for (long k = 0; k < n; ++k) {
                if (p + step > 1.0) {
                    step = 0.0;
                }
                p += step;
                out[k] = p;
            }
        }
        phase = p;
        increment = step;
    }
};

auto phasorPlain() {
    return [] {
        auto ramp = std::make_shared<PlainRamp>();
        return [ramp](double* out, long n) { ramp->process(out, n); };
    };
}

void phasor(benchmark::State& state) { pair(state, false, phasorOurs(), phasorPlain()); }
void phasor_baseline(benchmark::State& state) { pair(state, true, phasorOurs(), phasorPlain()); }

// ------------------------------------------------------------ rand~

// Both sides draw from random() seeded alike; the tables differ in the last
// bit (a cosine against the object's sine), hence the tolerance.
auto randOurs() {
    return [] {
        srandom(1);
        auto generator = std::make_shared<BandLimitedNoise>();
        generator->setSampleRate(44100.0);
        generator->setFrequency(1000.0);
        return [generator](double* out, long n) { generator->process(nullptr, out, n); };
    };
}

struct PlainNoise {
    std::vector<double> table = std::vector<double>(8193);
    uint64_t increment = static_cast<uint64_t>(18446744073709551616.0 / 44100.0 * 1000.0);
    uint64_t phase = 0;
    double start = 0.0;
    double delta = 0.0;

    PlainNoise() {
        for (size_t i = 0; i < table.size(); ++i) {
            table[i] = (1.0 - std::cos(M_PI * static_cast<double>(i) / 8192.0)) / 2.0;
        }
        delta = 2.0 * (static_cast<double>(random()) * (1.0 / 2147483647.0)) - 1.0;
    }

    void process(double* out, long n) {
        const double* t = table.data();
        for (long k = 0; k < n; ++k) {
            phase += increment;
            if (phase < increment) {
                start += delta;
                delta = (2.0 * (static_cast<double>(random()) * (1.0 / 2147483647.0)) - 1.0) - start;
            }
            const uint64_t i = phase >> 51;
            const double f = static_cast<double>(phase & ((uint64_t{1} << 51) - 1)) * 0x1p-51;
            out[k] = (t[i] + (t[i + 1] - t[i]) * f) * delta + start;
        }
    }
};

auto randPlain() {
    return [] {
        srandom(1);
        auto generator = std::make_shared<PlainNoise>();
        return [generator](double* out, long n) { generator->process(out, n); };
    };
}

void rand(benchmark::State& state) { pair(state, false, randOurs(), randPlain(), 1, 1e-9); }
void rand_baseline(benchmark::State& state) { pair(state, true, randOurs(), randPlain(), 1, 1e-9); }

// glibc's random() takes a process-wide lock on every call; random_r with a
// state of its own takes none. Both sides are the C library's: the first is
// the call our noise makes, and its line says so.
void random_draw(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(random());
    }
    state.SetLabel("C library on both sides: random(), which ours calls, against random_r");
}

void random_draw_baseline(benchmark::State& state) {
    static char buffer[128];
    random_data data{};
    initstate_r(1, buffer, sizeof buffer, &data);
    int32_t value = 0;
    for (auto _ : state) {
        random_r(&data, &value);
        benchmark::DoNotOptimize(value);
    }
}

// ------------------------------------------------------------ standardMap~

// The phase, the moment and the velocity.
auto standardMapOurs() {
    return [] {
        auto map = std::make_shared<StandardMap>(1.3, 4410.0, 44100.0);
        map->setInitial(0.1, 0.2);
        return [map](double* out, long n) { map->process(nullptr, out, out + n, out + 2 * n, n); };
    };
}

struct PlainMap {
    double k = 1.3;
    double increment = 0.1;
    double phase0 = 0.1, moment0 = 0.2;
    double x = 0.0, p = 0.0, px = 0.0, pp = 0.0, position = 0.0, v = 0.0;
    bool restart = true;

    void process(double* phase, double* m, double* vel, long n) {
        for (long i = 0; i < n; ++i) {
            position += increment;
            if (position >= 1.0) {
                if (restart) {
                    px = phase0 + 0.5;
                    pp = moment0;
                    restart = false;
                } else {
                    px = x;
                    pp = p;
                }
                const double a = std::remainder(px * 6.283185307179586, 6.283185307179586);
                const double o = (std::fabs(a) * -0.3183098861837907 + 1.0) * (a * 1.2732395447351628);
                const double s = ((std::fabs(o) - 1.0) * 0.225 + 1.0) * o;
                p = k * 0.15915494309189535 * s + pp;
                x = std::fmod(px + p, 2.0);
                if (x > 1.5) {
                    x -= 1.0;
                    px -= 1.0;
                }
                if (x < -0.5) {
                    x += 1.0;
                    px += 1.0;
                }
                v = std::sqrt((x - px) * (x - px) + (p - pp) * (p - pp));
                position -= 1.0;
            }
            m[i] = p * position + pp * (1.0 - position);
            double a = position * x + (1.0 - position) * px - 0.5;
            if (a < -1.0) {
                a += 1.0;
            }
            if (a > 1.0) {
                a -= 1.0;
            }
            phase[i] = a;
            vel[i] = v;
        }
    }
};

auto standardMapPlain() {
    return [] {
        auto map = std::make_shared<PlainMap>();
        return [map](double* out, long n) { map->process(out, out + n, out + 2 * n, n); };
    };
}

void standardMap(benchmark::State& state) {
    pair(state, false, standardMapOurs(), standardMapPlain(), 3);
}
void standardMap_baseline(benchmark::State& state) {
    pair(state, true, standardMapOurs(), standardMapPlain(), 3);
}

// ------------------------------------------------------------ normalize~

// rms mode, level 0.5, window 1000, on noise.
const std::vector<double>& normalizeInput() {
    static const std::vector<double> in = noise(4096, 1.0);
    return in;
}

auto normalizeOurs() {
    return [] {
        auto follower = std::make_shared<GainFollower>(0.5, 1000);
        return [follower](double* out, long n) {
            follower->process(normalizeInput().data(), nullptr, out, n);
        };
    };
}

// A running sum that adds the newest square and subtracts the oldest, with
// Neumaier's compensation so that a large value leaving does not cancel the
// rest, and recounted every 15 blocks against drift.
struct CompensatedFollower {
    static constexpr size_t window = 1000;
    std::vector<double> ring = std::vector<double>(window, 0.0);
    size_t next = 0;
    double sum = 0.0;
    double compensation = 0.0;
    int countdown = 15;

    static void add(double& s, double& c, double v) {
        const double t = s + v;
        c += std::fabs(s) >= std::fabs(v) ? (s - t) + v : (v - t) + s;
        s = t;
    }

    void process(const double* in, double* out, long n) {
        const double target = 1000 * 0.25;
        double s = sum;
        double c = compensation;
        size_t position = next;
        double* const r = ring.data();
        for (long k = 0; k < n; ++k) {
            const double x = in[k];
            double v = x * x;
            if (!std::isfinite(v)) {
                v = 0.0;
            }
            const double oldest = r[position];
            r[position] = v;
            position = position + 1 == window ? 0 : position + 1;
            add(s, c, v);
            add(s, c, -oldest);
            out[k] = std::sqrt(target / std::max(2.220446049250313e-16, s + c)) * x;
        }
        if (--countdown <= 0) {
            s = 0.0;
            c = 0.0;
            for (double value : ring) {
                add(s, c, value);
            }
            countdown = 15;
        }
        sum = s;
        compensation = c;
        next = position;
    }
};

auto normalizeCompensated() {
    return [] {
        auto follower = std::make_shared<CompensatedFollower>();
        return [follower](double* out, long n) { follower->process(normalizeInput().data(), out, n); };
    };
}

// The floor: a plain running sum, recounted every 15 blocks. It gives the
// same output on this input, but not after a large value has left the
// window.
struct RunningFollower {
    static constexpr size_t window = 1000;
    std::vector<double> ring = std::vector<double>(window, 0.0);
    size_t next = 0;
    double sum = 0.0;
    int countdown = 15;

    void process(const double* in, double* out, long n) {
        const double target = 1000 * 0.25;
        double s = sum;
        size_t position = next;
        double* const r = ring.data();
        for (long k = 0; k < n; ++k) {
            const double x = in[k];
            double v = x * x;
            if (!std::isfinite(v)) {
                v = 0.0;
            }
            const double oldest = r[position];
            r[position] = v;
            position = position + 1 == window ? 0 : position + 1;
            s = (v + s) - oldest;
            out[k] = std::sqrt(target / std::max(2.220446049250313e-16, s)) * x;
        }
        if (--countdown <= 0) {
            s = 0.0;
            for (double value : ring) {
                s += value;
            }
            countdown = 15;
        }
        sum = s;
        next = position;
    }
};

auto normalizeRunning() {
    return [] {
        auto follower = std::make_shared<RunningFollower>();
        return [follower](double* out, long n) { follower->process(normalizeInput().data(), out, n); };
    };
}

void normalize(benchmark::State& state) {
    pair(state, false, normalizeOurs(), normalizeCompensated(), 1, 1e-9);
}
void normalize_baseline(benchmark::State& state) {
    pair(state, true, normalizeOurs(), normalizeCompensated(), 1, 1e-9);
}
void normalize_floor(benchmark::State& state) {
    pair(state, true, normalizeOurs(), normalizeRunning(), 1, 1e-9);
}

// The worst of 256 blocks of 64 samples against the deadline of a block at
// 44100 Hz. The blocks cover four chunks of the window sums, each completed
// and each leaving the middle of the window once.
void normalize_worst_block(benchmark::State& state) {
    GainFollower follower(0.5, static_cast<long>(state.range(0)));
    auto in = noise(64, 1.0);
    std::vector<double> out(64);
    double worst = 0.0;
    for (auto _ : state) {
        for (int block = 0; block < 256; ++block) {
            const auto start = std::chrono::steady_clock::now();
            follower.process(in.data(), nullptr, out.data(), 64);
            const std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - start;
            worst = std::max(worst, took.count());
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["worst_block_us"] = worst;
    state.counters["deadline_us"] = 64.0 / 44100.0 * 1e6;
}

// ------------------------------------------------------------ the chain

// Five objects in the host's chain, 100 blocks of 64 per run.
void chain(benchmark::State& state) {
    t_object* objects[] = {
        bench::createOrExit("kovra.rand~ 1000"),
        bench::createOrExit("kovra.phasor~ 441"),
        bench::createOrExit("kovra.sgn~"),
        bench::createOrExit("kovra.standardMap~ 1.3 4410"),
        bench::createOrExit("kovra.normalize~ 0.5 1000"),
    };
    host::connect(objects[0], 0, objects[2], 0);
    host::connect(objects[0], 0, objects[4], 0);
    host::dspStart(44100.0, 64);
    for (auto _ : state) {
        host::dspRun(100);
    }
    host::dspStop();
    for (t_object* x : objects) {
        host::freeObject(x);
    }
    state.SetItemsProcessed(state.iterations() * 100);
}

// The floor: the five routines one after another on the same blocks.
void chain_floor(benchmark::State& state) {
    BandLimitedNoise noiseGenerator;
    noiseGenerator.setSampleRate(44100.0);
    noiseGenerator.setFrequency(1000.0);
    RestingPhasor ramp;
    ramp.setSampleRate(44100.0);
    ramp.setFrequency(441.0);
    StandardMap map(1.3, 4410.0, 44100.0);
    GainFollower follower(0.5, 1000);
    std::vector<double> a(64), b(64), c(64), d(64), e(64), f(64), g(64), zeros(64, 0.0);
    for (auto _ : state) {
        for (int block = 0; block < 100; ++block) {
            noiseGenerator.process(nullptr, a.data(), 64);
            ramp.process(nullptr, b.data(), 64);
            signBlock(a.data(), c.data(), 64);
            map.process(nullptr, d.data(), e.data(), nullptr, 64);
            follower.process(a.data(), nullptr, g.data(), 64);
        }
        benchmark::DoNotOptimize(g.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * 100);
}

}  // namespace

#define KOVRA_PER_BLOCK(name) \
    BENCHMARK(name)->Arg(64)->Arg(512)->Arg(4096)->UseRealTime(); \
    BENCHMARK(name##_baseline)->Arg(64)->Arg(512)->Arg(4096)->UseRealTime()

KOVRA_PER_BLOCK(sgn);
KOVRA_PER_BLOCK(phasor);
KOVRA_PER_BLOCK(rand);
KOVRA_PER_BLOCK(standardMap);
KOVRA_PER_BLOCK(normalize);
BENCHMARK(normalize_floor)->Arg(64)->Arg(512)->Arg(4096)->UseRealTime();
BENCHMARK(random_draw)->UseRealTime();
BENCHMARK(random_draw_baseline)->UseRealTime();
BENCHMARK(normalize_worst_block)
    ->Arg(100)->Arg(1000)->Arg(10000)->Arg(100000)->Arg(1000000)->Arg(GainFollower::kMaxWindow)
    ->UseRealTime()->Iterations(3);
BENCHMARK(chain)->UseRealTime();
BENCHMARK(chain_floor)->UseRealTime();

int main(int argc, char** argv) { return kovra::bench::runBenchmarks(argc, argv); }
