// kovra.prime through the host, against a sieve for every input up to 10^5
// and against trial division for random inputs of every width.
#include "outlet_sequence.h"
#include "patch.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

using namespace kovra::test;

namespace {

// The largest accepted magnitude, 2^32 - 1. The sign of an input does not count towards it.
constexpr uint64_t kLimit = 4294967295u;
// Repeats the value of kLimit as text, so the two must change together.
const char* const kRangeError = "kovra.prime: error: Can't process inputs bigger than 4294967295";

// A composite n has a divisor no larger than its square root, so the loop can stop there. For the
// values near 2^32 used here d stays around 65536 and d * d is far from overflowing.
bool primeByTrialDivision(uint64_t n) {
    if (n < 2) {
        return false;
    }
    for (uint64_t d = 2; d * d <= n; ++d) {
        if (n % d == 0) {
            return false;
        }
    }
    return true;
}

// Dividing each factor out at once means that only primes can still divide n, and they come out in
// ascending order. For 12 the loop takes 2 and 2, stops at n = 3 because 2 * 2 > 3, and the
// remaining 3 is appended. 0 and 1 give an empty list.
std::vector<uint64_t> factorsByTrialDivision(uint64_t n) {
    std::vector<uint64_t> factors;
    for (uint64_t d = 2; d * d <= n; ++d) {
        while (n % d == 0) {
            factors.push_back(d);
            n /= d;
        }
    }
    if (n > 1) {
        factors.push_back(n);
    }
    return factors;
}

// The four outputs, right to left, for an input with the given properties.
std::vector<std::string> expectedLines(uint64_t n, bool prime, uint64_t smaller, uint64_t bigger,
                                       const std::vector<uint64_t>& factors) {
    std::string list;
    for (uint64_t f : factors) {
        list += (list.empty() ? "" : " ") + std::to_string(f);
    }
    // 0 and 1 have no prime factors, yet the object is expected to send the number itself, as it
    // does for a prime.
    if (n < 2 || prime) {
        list = std::to_string(n);
    }
    // Outlet 3 comes first because the outlets fire right to left; the comparison checks this
    // order too.
    return {"3: " + list, "2: " + std::to_string(bigger), "1: " + std::to_string(smaller),
            std::string("0: ") + (prime ? "1" : "0")};
}

std::vector<std::string> expectedByTrialDivision(uint64_t n) {
    const bool prime = primeByTrialDivision(n);
    uint64_t smaller = n;
    // For n >= 2 the search ends at 2 at the latest. 0 and 1 have no prime below them and stay as
    // they are.
    while (smaller > 1 && !primeByTrialDivision(smaller)) {
        --smaller;
    }
    uint64_t bigger = n;
    // A prime is its own closest bigger prime. The result may lie above kLimit, as 4294967311 does
    // for 4294967295, which is why 64 bits are needed.
    while (!primeByTrialDivision(bigger)) {
        ++bigger;
    }
    return expectedLines(n, prime, smaller, bigger, factorsByTrialDivision(n));
}

// The members depend on their order: the object is created in the patch, and the sequence attaches
// to the object.
class Prime : public ::testing::Test {
protected:
    Patch patch;
    t_object* x = patch.create("kovra.prime");
    OutletSequence out{x};
};

}  // namespace

TEST_F(Prime, AgreesWithASieveForEveryInputUpTo100000) {
    constexpr uint64_t top = 100000;
    // The search for the next bigger prime runs past top. There is a prime between any n > 1 and
    // 2n, so twice the top keeps every lookup inside the table.
    constexpr uint64_t sieveSize = 2 * top;
    // 0 marks a number that no prime has reached yet. A prime ends up holding itself.
    std::vector<uint64_t> smallestFactor(sieveSize + 1, 0);
    for (uint64_t i = 2; i <= sieveSize; ++i) {
        if (smallestFactor[i] == 0) {
            for (uint64_t j = i; j <= sieveSize; j += i) {
                // The first prime to arrive is the smallest, so later ones must not overwrite it:
                // 15 keeps 3 when 5 comes by.
                if (smallestFactor[j] == 0) {
                    smallestFactor[j] = i;
                }
            }
        }
    }
    auto isPrime = [&](uint64_t n) { return n >= 2 && smallestFactor[n] == n; };
    // A lean record of the outputs (outlet and values), as this test sends
    // 10^5 inputs; the object goes before the record does.
    struct Output {
        long outlet;
        std::vector<uint64_t> values;
        bool operator==(const Output&) const = default;
    };
    std::vector<Output> outputs;
    t_object* y = patch.create("kovra.prime");
    for (long outlet = 0; outlet < 4; ++outlet) {
        // The outlet number is captured by value because the loop variable changes, the record by
        // reference because all four taps fill the same one.
        kovra::host::tapOutlet(y, outlet, [&outputs, outlet](t_symbol*, long argc,
                                                            const t_atom* argv) {
            Output o{outlet, {}};
            for (long i = 0; i < argc; ++i) {
                o.values.push_back(static_cast<uint64_t>(atom_getlong(&argv[i])));
            }
            outputs.push_back(std::move(o));
        });
    }
    t_symbol* sInt = gensym("int");
    uint64_t lastPrime = 0;
    for (uint64_t n = 0; n <= top; ++n) {
        if (isPrime(n)) {
            lastPrime = n;
        }
        uint64_t bigger = n;
        while (!isPrime(bigger)) {
            ++bigger;
        }
        std::vector<uint64_t> factors;
        // Following the smallest factors yields them in ascending order: 12 gives 2, 6 gives 2, 3
        // gives 3, and rest = 1 ends the loop.
        for (uint64_t rest = n; rest >= 2; rest /= smallestFactor[rest]) {
            factors.push_back(smallestFactor[rest]);
        }
        if (n < 2) {
            factors = {n};
        }
        const std::vector<Output> expected = {
            {3, factors}, {2, {bigger}}, {1, {n < 2 ? n : lastPrime}}, {0, {isPrime(n) ? 1u : 0u}}};
        outputs.clear();
        t_atom input;
        atom_setlong(&input, static_cast<t_atom_long>(n));
        kovra::host::sendMessage(y, 0, sInt, 1, &input);
        // One report and a stop, since a general error would otherwise fill the log with up to
        // 10^5 failures.
        if (outputs != expected) {
            ADD_FAILURE() << "input " << n << " gives a different output";
            break;
        }
    }
    patch.free(y);
}

TEST_F(Prime, AgreesWithTrialDivisionForRandomInputsOfEveryWidth) {
    // The fixed seed makes each run test the same inputs.
    std::mt19937_64 random(107);
    for (int i = 0; i < 400; ++i) {
        // The random shift spreads the inputs over all bit widths. Unshifted 64-bit numbers would
        // nearly all lie above kLimit and only test the refusal.
        const uint64_t n = random() >> (random() % 64);
        const bool negative = random() % 2 && n <= uint64_t(std::numeric_limits<int64_t>::max());
        // Such a number does not fit the signed 64-bit integer an int message carries.
        if (n > uint64_t(std::numeric_limits<int64_t>::max())) {
            continue;
        }
        const std::string text = (negative ? "-" : "") + std::to_string(n);
        SCOPED_TRACE(text);
        // Otherwise the range error of an earlier input could satisfy the check for this one.
        kovra::host::clearLog();
        patch.send(x, text);
        if (n > kLimit) {
            EXPECT_TRUE(out.take().empty());
            EXPECT_TRUE(patch.windowContains(kRangeError));
        } else {
            // The expectation is built from n without its sign, as a negative input counts by its
            // magnitude.
            EXPECT_EQ(out.take(), expectedByTrialDivision(n));
        }
    }
}

TEST_F(Prime, EdgesOfTheAcceptedRange) {
    struct Case {
        const char* input;
        std::vector<std::string> lines;  // empty: refused with the range error
    };
    // 4294967295 leaves the factor 65537, which is above its square root, after the small ones are
    // divided out. 4294836225 is 65535 squared, so each of its factors appears twice. The last
    // negative input has a magnitude that a signed 64-bit integer cannot hold.
    const Case cases[] = {
        {"0", {"3: 0", "2: 2", "1: 0", "0: 0"}},
        {"1", {"3: 1", "2: 2", "1: 1", "0: 0"}},
        {"2", {"3: 2", "2: 2", "1: 2", "0: 1"}},
        {"9", {"3: 3 3", "2: 11", "1: 7", "0: 0"}},
        {"12", {"3: 2 2 3", "2: 13", "1: 11", "0: 0"}},
        {"-12", {"3: 2 2 3", "2: 13", "1: 11", "0: 0"}},
        {"4294967291", {"3: 4294967291", "2: 4294967291", "1: 4294967291", "0: 1"}},
        {"4294967295", {"3: 3 5 17 257 65537", "2: 4294967311", "1: 4294967291", "0: 0"}},
        {"-4294967295", {"3: 3 5 17 257 65537", "2: 4294967311", "1: 4294967291", "0: 0"}},
        {"4294967296", {}},
        {"-4294967296", {}},
        {"9223372036854775807", {}},
        {"-9223372036854775808", {}},
        {"4294967279", {"3: 4294967279", "2: 4294967279", "1: 4294967279", "0: 1"}},
        {"4294836225", {"3: 3 3 5 5 17 17 257 257", "2: 4294836241", "1: 4294836197", "0: 0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        kovra::host::clearLog();
        patch.send(x, c.input);
        EXPECT_EQ(out.take(), c.lines);
        // Checks both directions: a refused input posts the error, and an accepted one must not.
        EXPECT_EQ(patch.windowContains(kRangeError), c.lines.empty());
    }
}

// After 9 there are results that a bang could repeat. The refused set must leave nothing to send,
// on the second bang as well as the first, until a valid set brings the object back.
TEST_F(Prime, RefusedInputSendsNeitherItsOwnNorThePreviousResults) {
    patch.send(x, "9");
    out.take();
    patch.send(x, "set 4294967296");
    patch.send(x, "bang");
    patch.send(x, "bang");
    EXPECT_TRUE(out.take().empty());
    patch.send(x, "set 5");
    EXPECT_TRUE(out.take().empty());
    patch.send(x, "bang");
    EXPECT_EQ(out.take(), (std::vector<std::string>{"3: 5", "2: 5", "1: 5", "0: 1"}));
}

// Truncation goes towards zero: -12.9 becomes -12 and is tested as 12. Rounding down would give
// 13, a prime.
TEST_F(Prime, AFloatIsTruncatedToAnInt) {
    patch.send(x, "9.7");
    EXPECT_EQ(out.take(), expectedByTrialDivision(9));
    patch.send(x, "-12.9");
    EXPECT_EQ(out.take(), expectedByTrialDivision(12));
}

TEST_F(Prime, SetThenBangGivesWhatIntGives) {
    patch.send(x, "set 360");
    EXPECT_TRUE(out.take().empty());
    patch.send(x, "bang");
    const auto viaSet = out.take();
    patch.send(x, "360");
    EXPECT_EQ(out.take(), viaSet);
    EXPECT_EQ(viaSet, expectedByTrialDivision(360));
}

TEST_F(Prime, ArgumentIsTheFirstInputAndSendsNothing) {
    t_object* y = patch.create("kovra.prime -10");
    OutletSequence yOut(y);
    EXPECT_EQ(yOut.size(), 0u);
    patch.send(y, "bang");
    EXPECT_EQ(yOut.take(), expectedByTrialDivision(10));
    kovra::host::clearLog();
    // A refused argument still yields an object; only the error is posted.
    EXPECT_NE(patch.create("kovra.prime 5000000000"), nullptr);
    EXPECT_TRUE(patch.windowContains(kRangeError));
}

TEST_F(Prime, DumpPostsTheTableInOrder) {
    kovra::host::clearLog();
    patch.send(x, "dump");
    const auto lines = patch.window();
    // One heading plus the 6542 primes below 65536, enough to factor every input up to kLimit. It
    // has to be an ASSERT because the last index is read below.
    ASSERT_EQ(lines.size(), 6543u);
    EXPECT_EQ(lines[0], "kovra.prime: Table of Primes:");
    EXPECT_EQ(lines[1], "kovra.prime: 2");
    EXPECT_EQ(lines[2], "kovra.prime: 3");
    EXPECT_EQ(lines[6542], "kovra.prime: 65521");
    // Starts at 1 because the heading holds no number and stoull would throw on it.
    for (size_t i = 1; i < lines.size(); ++i) {
        const uint64_t p = std::stoull(lines[i].substr(std::string("kovra.prime: ").size()));
        ASSERT_TRUE(primeByTrialDivision(p)) << lines[i];
    }
}

TEST_F(Prime, HelpTexts) {
    EXPECT_EQ(kovra::host::assistText(x, false, 0), "(int) Number to be Tested");
    const char* outlets[] = {"(int) 1 if Prime, 0 if not", "(int) Closest Smaller Prime Number",
                             "(int) Closest Bigger Prime Number",
                             "(list) Prime Factors of the Input"};
    for (long i = 0; i < 4; ++i) {
        EXPECT_EQ(kovra::host::assistText(x, true, i), outlets[i]);
    }
}
