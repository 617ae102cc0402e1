// kovra.gcd through the host: A at the left inlet, B at the right one (and as
// the argument), against Euclid's algorithm on 128-bit integers.
#include "outlet_sequence.h"
#include "patch.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>

using namespace kovra::test;

namespace {

// Its magnitude is 2^63, one more than kMax, which makes it the operand whose gcd may not fit.
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// The outlet's line, or "error" when the gcd does not fit a host integer.
std::string referenceGcd(int64_t a, int64_t b) {
    // Widened before the sign changes, since negating kMin in 64 bits would overflow.
    __int128 u = a < 0 ? -static_cast<__int128>(a) : a;
    __int128 v = b < 0 ? -static_cast<__int128>(b) : b;
    // For 12 and 18 the pair goes (12, 18), (18, 12), (12, 6), (6, 0) and gives 6. With b zero the
    // loop is skipped and the result is |a|, so two zeros give 0.
    while (v != 0) {
        const __int128 r = u % v;
        u = v;
        v = r;
    }
    // This needs a gcd of 2^63, reached when one operand is kMin and the other is 0 or kMin.
    if (u > kMax) {
        return "error";
    }
    return "0: " + std::to_string(static_cast<int64_t>(u));
}

struct Pair {
    // B stands first in the table, the reverse of the argument order of referenceGcd.
    int64_t b;  // the argument
    int64_t a;  // sent to the left inlet
};

class Gcd : public ::testing::Test {
protected:
    Patch patch;

    // What the object sends (or "error") for B as its argument and A as an int.
    std::string result(int64_t b, int64_t a) {
        t_object* x = patch.create("kovra.gcd " + std::to_string(b));
        OutletSequence out(x);
        // A refusal found below must come from this send and not from an earlier object.
        kovra::host::clearLog();
        patch.send(x, std::to_string(a));
        std::vector<std::string> lines = out.take();
        const bool refused = patch.windowContains(
            "kovra.gcd: error: Result does not fit in an int");
        patch.free(x);
        // A refusal counts just when nothing was sent; an error together with output falls through
        // and fails the comparison.
        if (refused && lines.empty()) {
            return "error";
        }
        // Zero or several lines become a text that no reference value equals.
        return lines.size() == 1 ? lines[0] : "unexpected " + std::to_string(lines.size());
    }
};

}  // namespace

TEST_F(Gcd, MatchesEuclidOverATableOfEdges) {
    // 4294967311 lies above 2^32 and is multiplied by the coprime 3 and 7, so the gcd itself needs
    // more than 32 bits. kMin with kMin / 2 gives 2^62, which still fits, whereas kMin with 0 does
    // not.
    const Pair cases[] = {
        {18, 12},        {18, -12},        {18, 0},          {0, 0},          {17, 5},
        {5, 17},         {-18, -12},       {1, kMax},        {kMax, kMax},    {kMax, kMax - 1},
        {0, kMax},       {kMin, 1},        {kMin, 2},        {kMin, -6},      {kMin, kMax},
        {kMin, 0},       {0, kMin},        {kMin, kMin},     {kMin, kMin / 2}, {kMin / 2, kMin},
        {4294967291, 4294967279},           {4294967296, 4294967295},          {1LL << 40, 1LL << 62},
        {4294967311LL * 3, 4294967311LL * 7}, {-(1LL << 62), 1LL << 62},
    };
    for (const Pair& c : cases) {
        SCOPED_TRACE("B " + std::to_string(c.b) + ", A " + std::to_string(c.a));
        EXPECT_EQ(result(c.b, c.a), referenceGcd(c.a, c.b));
    }
}

TEST_F(Gcd, MatchesEuclidForRandomOperands) {
    // The fixed seed repeats the same operands on every run.
    std::mt19937_64 random(11);
    for (int i = 0; i < 300; ++i) {
        // Shared factors are common only among small numbers: scale both by one.
        const int64_t common = static_cast<int64_t>(random() % 1000) + 1;
        // The shift of 1 to 63 bits clears the sign bit and spreads the sizes from huge down to 0
        // or 1. Dividing and multiplying back rounds down to a multiple of common, so it cannot
        // overflow: 1007 with common 10 becomes 1000.
        const int64_t a = static_cast<int64_t>(random() >> (1 + random() % 63)) / common * common;
        const int64_t b = static_cast<int64_t>(random() >> (1 + random() % 63)) / common * common;
        SCOPED_TRACE("B " + std::to_string(b) + ", A " + std::to_string(a));
        EXPECT_EQ(result(b, a), referenceGcd(a, b));
    }
}

TEST_F(Gcd, SetAndTheRightInletSendNothingUntilBang) {
    t_object* x = patch.create("kovra.gcd 18");
    OutletSequence out(x);
    patch.send(x, "bang");
    // A is still 0, and gcd(0, 18) is 18.
    EXPECT_EQ(out.take(), (std::vector<std::string>{"0: 18"}));
    patch.send(x, "set 12");
    patch.send(x, "-30", 1);
    // Replaces the -30 and is truncated to 4, so the outputs below are gcd(12, 4) = 4, then
    // gcd(10, 4) = 2, repeated by the last bang.
    patch.send(x, "4.9", 1);
    EXPECT_TRUE(out.take().empty());
    patch.send(x, "bang");
    patch.send(x, "int 10");
    patch.send(x, "bang");
    EXPECT_EQ(out.take(), (std::vector<std::string>{"0: 4", "0: 2", "0: 2"}));
}

TEST_F(Gcd, AFloatAtTheLeftInletIsTruncated) {
    t_object* x = patch.create("kovra.gcd 18");
    OutletSequence out(x);
    patch.send(x, "12.9");
    // 12 and 18 give 6; rounding up to 13 would give 1.
    EXPECT_EQ(out.take(), (std::vector<std::string>{"0: 6"}));
}

TEST_F(Gcd, HelpTexts) {
    t_object* x = patch.create("kovra.gcd");
    EXPECT_EQ(kovra::host::assistText(x, false, 0), "(int) A");
    EXPECT_EQ(kovra::host::assistText(x, false, 1), "(int) B");
    EXPECT_EQ(kovra::host::assistText(x, true, 0), "(int) Greatest Common Divisor of A and B");
    EXPECT_EQ(kovra::host::inletCount(x), 2);
    EXPECT_EQ(kovra::host::outletCount(x), 1);
}
