// The same input gives the same output whatever the block size, and whether
// or not each input vector is the output vector.
#include "signal_support.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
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
};

std::vector<double> render(const Setup& s, long blockSize, bool aliased) {
    Patch patch;
    t_object* x = patch.create(s.box);
    t_object* capture = patch.create("capture~ " + std::to_string(kFrames));
    if (!s.input.empty()) {
        t_object* source = patch.create("source~");
        setSamples(source, s.input);
        host::connect(source, 0, x, s.inlet);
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

void expectInvariant(const Setup& s) {
    const std::vector<double> reference = render(s, 64, false);
    ASSERT_EQ(reference.size(), static_cast<size_t>(kFrames));
    for (bool aliased : {false, true}) {
        for (long block : kBlockSizes) {
            SCOPED_TRACE(std::string(s.box) + ", block " + std::to_string(block) +
                         (aliased ? ", aliased" : ""));
            EXPECT_TRUE(identical(render(s, block, aliased), reference));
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
