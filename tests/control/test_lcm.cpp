// kovra.lcm through the host: A at the left inlet, B at the right one (and as
// the argument), against the exact product over the gcd in 128-bit integers.
#include "outlet_sequence.h"
#include "patch.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>

using namespace kovra::test;

namespace {

// The two ends of the host integer range. The lower one has no positive twin in 64 bits, so its
// lcm with 1 would be 2^63 and counts as an error, while its lcm with 0 is plainly 0.
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// The outlet's line, or "error" when the lcm does not fit a host integer.
std::string referenceLcm(int64_t a, int64_t b) {
    // Widening comes before the negation, because negating kMin in 64 bits overflows; in 128 bits
    // it gives 2^63 exactly.
    const __int128 u = a < 0 ? -static_cast<__int128>(a) : a;
    const __int128 v = b < 0 ? -static_cast<__int128>(b) : b;
    // This also keeps the division below away from a zero gcd, which two zero operands would give.
    if (u == 0 || v == 0) {
        return "0: 0";
    }
    // Euclid's algorithm: for 4 and 6 the pair (g, h) runs (4, 6), (6, 4), (4, 2), (2, 0), so g
    // ends at 2 and the lcm is 4 / 2 * 6 = 12.
    __int128 g = u;
    __int128 h = v;
    while (h != 0) {
        const __int128 r = g % h;
        g = h;
        h = r;
    }
    const __int128 lcm = u / g * v;
    if (lcm > kMax) {
        return "error";
    }
    return "0: " + std::to_string(static_cast<int64_t>(lcm));
}

struct Pair {
    int64_t b;  // the argument
    int64_t a;  // sent to the left inlet
};

class Lcm : public ::testing::Test {
protected:
    Patch patch;

    // Each call makes its own object, so no operand carries over from the pair before. The log is
    // cleared after creation, so a refusal counts only if this send caused it. Any number of lines
    // other than one gives text that referenceLcm never returns, which fails the comparison.
    std::string result(int64_t b, int64_t a) {
        t_object* x = patch.create("kovra.lcm " + std::to_string(b));
        OutletSequence out(x);
        kovra::host::clearLog();
        patch.send(x, std::to_string(a));
        std::vector<std::string> lines = out.take();
        const bool refused =
            patch.windowContains("kovra.lcm: error: Result does not fit in an int");
        patch.free(x);
        if (refused && lines.empty()) {
            return "error";
        }
        return lines.size() == 1 ? lines[0] : "unexpected " + std::to_string(lines.size());
    }
};

}  // namespace

TEST_F(Lcm, MatchesTheExactProductOverATableOfEdges) {
    // Several rows straddle the limit: 3037000493 * 3037000453 stays just under 2^63 and fits,
    // while 4294967291 * 4294967279 comes near 2^64 and is an error.
    const Pair cases[] = {
        {6, 4},           {6, -4},          {6, 0},           {0, 6},          {0, 0},
        {-6, -4},         {17, 5},          {1, kMax},        {kMax, kMax},    {kMax, kMax - 1},
        {kMin, 0},        {0, kMin},        {kMin, 1},        {kMin, kMin},    {kMin, 2},
        {kMin / 2, 2},    {kMin / 2, 3},    {kMax, 1},        {kMax, -1},
        {4294967291, 4294967279},           {2147483647, 2147483629},
        {3037000493, 3037000453},           {3037000453, 3037000451},
        {4294967296, 4294967295},           {1LL << 31, 1LL << 32},
    };
    for (const Pair& c : cases) {
        SCOPED_TRACE("B " + std::to_string(c.b) + ", A " + std::to_string(c.a));
        EXPECT_EQ(result(c.b, c.a), referenceLcm(c.a, c.b));
    }
}

TEST_F(Lcm, MatchesTheExactProductForRandomOperands) {
    std::mt19937_64 random(12);
    for (int i = 0; i < 300; ++i) {
        // A shift of 1 to 63 clears at least the top bit, so the cast stays non-negative, and it
        // spreads the operands over many sizes.
        const int64_t a = static_cast<int64_t>(random() >> (1 + random() % 63)) *
                          (random() % 2 ? 1 : -1);
        const int64_t b = static_cast<int64_t>(random() >> (1 + random() % 63));
        SCOPED_TRACE("B " + std::to_string(b) + ", A " + std::to_string(a));
        EXPECT_EQ(result(b, a), referenceLcm(a, b));
    }
}

// Follows the stored operands: B is 6 and A becomes 4, giving 12; B then becomes 10 in silence,
// giving 20 on bang; -3 at the left inlet replaces A and gives 30 at once.
TEST_F(Lcm, SetAndTheRightInletSendNothingUntilBang) {
    t_object* x = patch.create("kovra.lcm 6");
    OutletSequence out(x);
    patch.send(x, "bang");
    EXPECT_EQ(out.take(), (std::vector<std::string>{"0: 0"}));
    patch.send(x, "set 4");
    EXPECT_TRUE(out.take().empty());
    patch.send(x, "bang");
    patch.send(x, "10", 1);
    EXPECT_EQ(out.take(), (std::vector<std::string>{"0: 12"}));
    patch.send(x, "bang");
    patch.send(x, "-3");
    EXPECT_EQ(out.take(), (std::vector<std::string>{"0: 20", "0: 30"}));
}

TEST_F(Lcm, HelpTexts) {
    t_object* x = patch.create("kovra.lcm");
    EXPECT_EQ(kovra::host::assistText(x, false, 0), "(int) A");
    EXPECT_EQ(kovra::host::assistText(x, false, 1), "(int) B");
    EXPECT_EQ(kovra::host::assistText(x, true, 0), "(int) Lowest Common Multiple of A and B");
}
