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
#include <chrono>
#include <cmath>
#include <cstdlib>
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

// ------------------------------------------------------------ sgn~

void sgn(benchmark::State& state) {
    const auto n = state.range(0);
    auto in = noise(static_cast<size_t>(n), 1.0);
    std::vector<double> out(in.size());
    for (auto _ : state) {
        signBlock(in.data(), out.data(), n);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    perSample(state);
}

void sgn_baseline(benchmark::State& state) {
    const auto n = state.range(0);
    auto in = noise(static_cast<size_t>(n), 1.0);
    std::vector<double> out(in.size());
    for (auto _ : state) {
        for (long k = 0; k < n; ++k) {
            out[static_cast<size_t>(k)] = in[static_cast<size_t>(k)] < 0.0 ? -1.0 : 1.0;
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    perSample(state);
}

// ------------------------------------------------------------ phasor~

void phasor(benchmark::State& state) {
    const auto n = state.range(0);
    RestingPhasor ramp;
    ramp.setSampleRate(44100.0);
    ramp.setFrequency(441.0);
    std::vector<double> out(static_cast<size_t>(n));
    for (auto _ : state) {
        ramp.process(nullptr, out.data(), n);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    perSample(state);
}

void phasor_baseline(benchmark::State& state) {
    const auto n = state.range(0);
    double phase = 0.0;
    // Read at run time, as the object reads its frequency, so the check for
    // a resting ramp is not folded away.
    double frequency = 441.0;
    benchmark::DoNotOptimize(frequency);
    double increment = frequency / 44100.0;
    std::vector<double> out(static_cast<size_t>(n));
    for (auto _ : state) {
        for (long k = 0; k < n; ++k) {
            if (frequency == 0.0 && phase + increment > 1.0) {
                increment = 0.0;
            }
            phase += increment;
            if (phase > 1.0) {
                phase -= 1.0;
            }
            out[static_cast<size_t>(k)] = phase;
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    perSample(state);
}

// ------------------------------------------------------------ rand~

void rand(benchmark::State& state) {
    const auto n = state.range(0);
    BandLimitedNoise generator;
    generator.setSampleRate(44100.0);
    generator.setFrequency(1000.0);
    std::vector<double> out(static_cast<size_t>(n));
    for (auto _ : state) {
        generator.process(nullptr, out.data(), n);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    perSample(state);
}

void rand_baseline(benchmark::State& state) {
    const auto n = state.range(0);
    std::vector<double> table(8193);
    for (size_t i = 0; i < table.size(); ++i) {
        table[i] = (1.0 - std::cos(M_PI * static_cast<double>(i) / 8192.0)) / 2.0;
    }
    const uint64_t increment = static_cast<uint64_t>(18446744073709551616.0 / 44100.0 * 1000.0);
    uint64_t phase = 0;
    double start = 0.0;
    double delta = 0.5;
    std::vector<double> out(static_cast<size_t>(n));
    for (auto _ : state) {
        for (long k = 0; k < n; ++k) {
            phase += increment;
            if (phase < increment) {
                start += delta;
                delta = (2.0 * (static_cast<double>(random()) * (1.0 / 2147483647.0)) - 1.0) - start;
            }
            const uint64_t i = phase >> 51;
            const double f = static_cast<double>(phase & ((uint64_t{1} << 51) - 1)) * 0x1p-51;
            out[static_cast<size_t>(k)] = (table[i] + (table[i + 1] - table[i]) * f) * delta + start;
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    perSample(state);
}

// glibc's random() takes a process-wide lock on every call; random_r with a
// state of our own takes none.
void random_draw(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(random());
    }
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

void standardMap(benchmark::State& state) {
    const auto n = state.range(0);
    StandardMap map(1.3, 4410.0, 44100.0);
    map.setInitial(0.1, 0.2);
    std::vector<double> phase(static_cast<size_t>(n)), moment(phase.size()), velocity(phase.size());
    for (auto _ : state) {
        map.process(nullptr, phase.data(), moment.data(), velocity.data(), n);
        benchmark::DoNotOptimize(phase.data());
        benchmark::ClobberMemory();
    }
    perSample(state);
}

void standardMap_baseline(benchmark::State& state) {
    const auto n = state.range(0);
    const double k = 1.3;
    const double increment = 0.1;
    double x = 0.6, p = 0.2, px = 0.6, pp = 0.2, position = 0.0;
    double v = 0.0;
    std::vector<double> phase(static_cast<size_t>(n)), moment(phase.size()), velocity(phase.size());
    for (auto _ : state) {
        for (long i = 0; i < n; ++i) {
            position += increment;
            if (position >= 1.0) {
                px = x;
                pp = p;
                const double m = std::remainder(px * 6.283185307179586, 6.283185307179586);
                const double o = (std::fabs(m) * -0.3183098861837907 + 1.0) * (m * 1.2732395447351628);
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
            const auto u = static_cast<size_t>(i);
            moment[u] = p * position + pp * (1.0 - position);
            double a = position * x + (1.0 - position) * px - 0.5;
            if (a < -1.0) {
                a += 1.0;
            }
            if (a > 1.0) {
                a -= 1.0;
            }
            phase[u] = a;
            velocity[u] = v;
        }
        benchmark::DoNotOptimize(phase.data());
        benchmark::ClobberMemory();
    }
    perSample(state);
}

// ------------------------------------------------------------ normalize~

void normalize(benchmark::State& state) {
    const auto n = state.range(0);
    GainFollower follower(0.5, 1000);
    auto in = noise(static_cast<size_t>(n), 1.0);
    std::vector<double> out(in.size());
    for (auto _ : state) {
        follower.process(in.data(), nullptr, out.data(), n);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    perSample(state);
}

void normalize_baseline(benchmark::State& state) {
    const auto n = state.range(0);
    const size_t window = 1000;
    const double target = 1000 * 0.25;
    std::vector<double> ring(window, 0.0);
    size_t next = 0;
    double sum = 0.0;
    int countdown = 15;
    auto in = noise(static_cast<size_t>(n), 1.0);
    std::vector<double> out(in.size());
    for (auto _ : state) {
        for (long k = 0; k < n; ++k) {
            const double x = in[static_cast<size_t>(k)];
            double v = x * x;
            if (!std::isfinite(v)) {
                v = 0.0;
            }
            const double oldest = ring[next];
            ring[next] = v;
            next = next + 1 == window ? 0 : next + 1;
            sum = (v + sum) - oldest;
            out[static_cast<size_t>(k)] = std::sqrt(target / std::max(2.220446049250313e-16, sum)) * x;
        }
        if (--countdown <= 0) {
            sum = 0.0;
            for (double v : ring) {
                sum += v;
            }
            countdown = 15;
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    perSample(state);
}

// The worst of 60 blocks of 64 samples (four exact recomputations) against the
// deadline of a block at 44100 Hz.
void normalize_worst_block(benchmark::State& state) {
    GainFollower follower(0.5, static_cast<long>(state.range(0)));
    auto in = noise(64, 1.0);
    std::vector<double> out(64);
    double worst = 0.0;
    for (auto _ : state) {
        for (int block = 0; block < 60; ++block) {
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
BENCHMARK(random_draw)->UseRealTime();
BENCHMARK(random_draw_baseline)->UseRealTime();
BENCHMARK(normalize_worst_block)->RangeMultiplier(10)->Range(100, 1000000)->UseRealTime()->Iterations(3);
BENCHMARK(chain)->UseRealTime();
BENCHMARK(chain_floor)->UseRealTime();

int main(int argc, char** argv) { return kovra::bench::runBenchmarks(argc, argv); }
