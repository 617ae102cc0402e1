// The same input gives the same output whatever the block size, and whether
// or not each input vector is the output vector.
#include "signal_support.h"

#include <gtest/gtest.h>

#include <bit>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>

using namespace kovra;
using namespace kovra::test;

namespace {

constexpr long kFrames = 3 * 4096 + 123;
constexpr long kBlockSizes[] = {1, 17, 64, 4096};

std::vector<double> noise(uint64_t seed, double scale) {
    std::mt19937_64 random(seed);
    std::uniform_real_distribution<double> uniform(-scale, scale);
    std::vector<double> samples(kFrames);
    for (double& s : samples) {
        s = uniform(random);
    }
    return samples;
}

// A generator or processor, its input (none when empty) and the outlet to keep.
struct Setup {
    const char* box;
    std::vector<double> input;
    long inlet = 0;
    long outlet = 0;
    std::vector<const char*> messages;  // sent once, before the chain starts
    std::vector<double> secondInput = {};  // into inlet 1, when not empty
};

// Every object's random draws start from this seed.
constexpr unsigned kSeed = 99;

std::vector<double> render(const Setup& s, long blockSize, bool aliased) {
    Patch patch;
    const std::string box = s.box;
    // A plug-in seeds the generator when it loads: load it first.
    host::loadClass(box.substr(0, box.find(' ')));
    srandom(kSeed);
    t_object* x = patch.create(box);
    t_object* capture = patch.create("capture~ " + std::to_string(kFrames));
    if (!s.input.empty()) {
        t_object* source = patch.create("source~");
        setSamples(source, s.input);
        host::connect(source, 0, x, s.inlet);
    }
    if (!s.secondInput.empty()) {
        t_object* source = patch.create("source~");
        setSamples(source, s.secondInput);
        host::connect(source, 0, x, 1);
    }
    for (const char* m : s.messages) {
        patch.send(x, m);
    }
    host::connect(x, s.outlet, capture, 0);
    host::setAliasedVectors(aliased);
    return renderFrames(capture, kFrames, 44100.0, blockSize);
}

bool identical(const std::vector<double>& a, const std::vector<double>& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::bit_cast<uint64_t>(a[i]) != std::bit_cast<uint64_t>(b[i])) {
            ADD_FAILURE() << "first difference at sample " << i << ": " << a[i] << " vs " << b[i];
            return false;
        }
    }
    return true;
}

// Relative to the larger magnitude of the two samples.
bool close(const std::vector<double>& a, const std::vector<double>& b, double tolerance) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        const double scale = std::max({1.0, std::fabs(a[i]), std::fabs(b[i])});
        if (!(std::fabs(a[i] - b[i]) <= tolerance * scale)) {
            ADD_FAILURE() << "first difference at sample " << i << ": " << a[i] << " vs " << b[i];
            return false;
        }
    }
    return true;
}

// tolerance 0: bit for bit.
void expectInvariant(const Setup& s, double tolerance = 0.0) {
    const std::vector<double> reference = render(s, 64, false);
    ASSERT_EQ(reference.size(), static_cast<size_t>(kFrames));
    for (bool aliased : {false, true}) {
        for (long block : kBlockSizes) {
            SCOPED_TRACE(std::string(s.box) + ", outlet " + std::to_string(s.outlet) + ", block " +
                         std::to_string(block) + (aliased ? ", aliased" : ""));
            const std::vector<double> out = render(s, block, aliased);
            EXPECT_TRUE(tolerance == 0.0 ? identical(out, reference)
                                         : close(out, reference, tolerance));
        }
    }
}

class Invariance : public ::testing::Test {
protected:
    Invariance() { registerTestSignalClasses(); }
};

}  // namespace

TEST_F(Invariance, SgnIsTheSameForEveryBlockSize) {
    expectInvariant({"kovra.sgn~", noise(1, 1.0), 0, 0, {}});
}

TEST_F(Invariance, PhasorIsTheSameForEveryBlockSize) {
    std::vector<double> frequency = noise(2, 3000.0);
    // Stretches of 0 let the ramp rest.
    for (size_t i = 0; i < frequency.size(); i += 700) {
        std::fill(frequency.begin() + static_cast<std::ptrdiff_t>(i),
                  frequency.begin() + static_cast<std::ptrdiff_t>(std::min(i + 200, frequency.size())), 0.0);
    }
    expectInvariant({"kovra.phasor~", frequency, 0, 0, {}});
    expectInvariant({"kovra.phasor~ 441", {}, 0, 0, {}});
}

TEST_F(Invariance, RandIsTheSameForEveryBlockSize) {
    expectInvariant({"kovra.rand~ 1500", {}, 0, 0, {}});
    // A frequency signal, negative and beyond the sample rate in places.
    std::vector<double> frequency = noise(3, 50000.0);
    expectInvariant({"kovra.rand~", frequency, 0, 0, {}});
}

TEST_F(Invariance, StandardMapIsTheSameForEveryBlockSize) {
    for (long outlet : {0, 1, 2}) {
        expectInvariant({"kovra.standardMap~ 1.7 3000", {}, 0, outlet, {"0.12 0.34"}});
    }
    // K from a signal.
    expectInvariant({"kovra.standardMap~ 0 10000", noise(4, 4.0), 0, 1, {"0.2 0.1"}});
}

TEST_F(Invariance, NormalizeIsTheSameForEveryBlockSizeWithinRounding) {
    // The exact recomputation falls on other samples with other block sizes.
    expectInvariant({"kovra.normalize~ 0.5 100", noise(5, 1.0), 0, 0, {}}, 1e-12);
    expectInvariant({"kovra.normalize~ 0.5 333", noise(6, 2.0), 0, 0, {"rms 0"}, noise(7, 0.3)},
                    1e-12);
}
