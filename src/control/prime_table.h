// Primality, closest primes and factors for inputs up to PrimeInputLimit, by
// trial division with the primes up to its square root.
#pragma once

#include "host.h"

#include <cstdint>
#include <vector>

namespace kovra::prime {

inline constexpr uint64_t PrimeInputLimit = 4294967295u;

// The primes from 2 up to floor(sqrt(PrimeInputLimit)), ascending.
std::vector<t_atom_long> buildPrimeTable();

bool isPrime(const std::vector<t_atom_long>& table, uint64_t x);

struct PrimeResults {
    uint64_t smaller = 0;  // closest prime at or below the input (the input itself below 2)
    uint64_t bigger = 0;   // closest prime at or above the input
    std::vector<t_atom_long> factors;  // ascending with repetitions; [input] below 2 or when prime
};

// input must not exceed PrimeInputLimit.
PrimeResults primeResults(const std::vector<t_atom_long>& table, uint64_t input);

}  // namespace kovra::prime
