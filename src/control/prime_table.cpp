/*
 * Builds an ascending table of primes once, then answers each query by trial division against it.
 * primeResults walks outward from the input with isPrime to find its neighbours, then divides a
 * composite input by the table's primes. The callers must pass the complete table, since both
 * searches stop early by relying on its order.
 */
#include "prime_table.h"

#include <cmath>

namespace kovra::prime {

std::vector<t_atom_long> buildPrimeTable() {
    std::vector<t_atom_long> table = {2, 3, 5};
    const auto root = static_cast<t_atom_long>(std::floor(std::sqrt(double(PrimeInputLimit))));
    for (t_atom_long c = 7; c - 2 < root; c += 2) {
        const auto bound = static_cast<t_atom_long>(std::floor(std::sqrt(double(c))));
        for (t_atom_long p : table) {
            if (c % p == 0) {
                break;
            }
            if (p > bound) {
                // Growing the table invalidates the loop's iterators, so the break must follow at
                // once.
                table.push_back(c);
                break;
            }
        }
    }
    return table;
}

bool isPrime(const std::vector<t_atom_long>& table, uint64_t x) {
    if (x <= 22) {
        // Bit x - 2 of the mask answers for x: 7 reads bit 5, which is set; 9 reads bit 7, which
        // is clear.
        return x >= 2 && x <= 19 && ((0x28A2Bu >> (x - 2)) & 1u) != 0;
    }
    const auto root = static_cast<uint64_t>(std::floor(std::sqrt(double(x))));
    for (t_atom_long entry : table) {
        const auto p = static_cast<uint64_t>(entry);
        if (p > root) {
            return x % p != 0;
        }
        if (x % p == 0) {
            return false;
        }
    }
    return true;
}

PrimeResults primeResults(const std::vector<t_atom_long>& table, uint64_t input) {
    PrimeResults r;
    r.smaller = r.bigger = input;
    if (input < 2) {
        r.bigger = 2;
    } else if (input % 2 == 0 && input != 2) {
        r.smaller = input - 1;
        r.bigger = input + 1;
    }
    while (r.smaller > 1 && !isPrime(table, r.smaller)) {
        // Steps of two stay on odd numbers, and 3 stops the descent at the latest.
        r.smaller -= 2;
    }
    while (!isPrime(table, r.bigger)) {
        r.bigger += 2;
    }
    if (input < 2 || r.smaller == r.bigger) {
        r.factors.push_back(static_cast<t_atom_long>(input));
        return r;
    }
    // 60 yields 2, 2 and 3, leaving 5; 5 * 5 exceeds 5, so it is appended below.
    uint64_t rest = input;
    for (t_atom_long entry : table) {
        const auto p = static_cast<uint64_t>(entry);
        // What is left has no factor up to its square root: it is prime.
        if (p * p > rest) {
            break;
        }
        while (rest % p == 0) {
            r.factors.push_back(entry);
            rest /= p;
        }
    }
    if (rest >= 2) {
        r.factors.push_back(static_cast<t_atom_long>(rest));
    }
    return r;
}

}  // namespace kovra::prime
