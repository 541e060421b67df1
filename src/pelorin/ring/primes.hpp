#pragma once
// NTT-friendly primes: q = 1 mod NthRoot, of a requested bit size.
#include <cstdint>
#include <vector>

#include "pelorin/utils/errors.hpp"

namespace pelorin::ring {

// Probable-prime test of a word (Baillie-PSW, exact below 2^64).
bool IsPrime(uint64_t x);

// Walks the candidates 2^Size + 1 +- j*NthRoot outwards from 2^Size + 1 and
// returns the primes among them in a fixed order. Candidates stay within half
// a bit of Size. A generator is used by one thread; each call advances it.
struct NTTFriendlyPrimesGenerator {
  double Size = 0;
  uint64_t NextPrime = 0;
  uint64_t PrevPrime = 0;
  uint64_t NthRoot = 0;
  bool CheckNextPrime = false;
  bool CheckPrevPrime = false;

  // The next prime below the previous one (downward only).
  utils::Result<uint64_t> NextDownstreamPrime();
  // The next prime alternating upward and downward (upward first in a pass).
  utils::Result<uint64_t> NextAlternatingPrime();
  // k primes in call order; at the first error, the primes found so far
  // (zeros from the failing position on) together with that error.
  utils::Result<std::vector<uint64_t>> NextDownstreamPrimes(int k);
  utils::Result<std::vector<uint64_t>> NextAlternatingPrimes(int k);
};

// A generator for primes of bitSize bits that are 1 mod NthRoot. bitSize must
// be in [1, 63] and NthRoot a power of two of at least 2 (a step of 0 would
// never advance): other inputs are an error.
utils::Result<NTTFriendlyPrimesGenerator> NewNTTFriendlyPrimesGenerator(uint64_t bitSize, uint64_t NthRoot);

}  // namespace pelorin::ring
