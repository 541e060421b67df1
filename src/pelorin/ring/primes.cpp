// NTT-friendly prime generation.
#include "pelorin/ring/primes.hpp"

#include <cmath>

#include "pelorin/utils/bignum/int.hpp"
#include "pelorin/utils/factorization/factorization.hpp"

namespace pelorin::ring {

using utils::Error;
using utils::Result;

// Primality is tested on the value widened to a bignum integer.
bool IsPrime(uint64_t x) { return utils::factorization::IsPrime(utils::bignum::NewIntU64(x)); }

namespace {

constexpr uint64_t kMax = ~uint64_t{0};

const char* const kDownExhausted =
    "cannot NextDownstreamPrime: prime list for downstream primes is exhausted (overlap with previous bit-size or "
    "prime < NthRoot";
const char* const kBothExhausted =
    "cannot NextAlternatingPrime: prime list for both upstream and downstream primes is exhausted (overlap with "
    "previous/next bit-size or NthRoot > prime > 2^{64} ";

// The candidate must be at least half a bit above Size - 1 in log2 and not below NthRoot. The
// bound on NthRoot also keeps p - NthRoot from wrapping below zero.
bool AdmissibleDown(const NTTFriendlyPrimesGenerator& g, uint64_t p) {
  return g.Size - std::log2(static_cast<double>(p)) < 0.5 && p >= g.NthRoot;
}

// The second test keeps up + NthRoot from overflowing 64 bits.
bool AdmissibleUp(const NTTFriendlyPrimesGenerator& g, uint64_t p) {
  return std::log2(static_cast<double>(p)) - g.Size < 0.5 && p <= kMax - g.NthRoot;
}

}  // namespace

// Candidates start at 2^bitSize + 1 and move by NthRoot. When NthRoot divides 2^bitSize, every
// candidate is 1 mod NthRoot. For example, bitSize 10 and NthRoot 16 start the upward scan at 1025
// and the downward scan at 1009. The downward side is closed when base - NthRoot would wrap.
Result<NTTFriendlyPrimesGenerator> NewNTTFriendlyPrimesGenerator(uint64_t bitSize, uint64_t NthRoot) {
  if (bitSize >= 64) return utils::Errorf("cannot NewNTTFriendlyPrimesGenerator: bit size {} is not below 64", bitSize);
  if (NthRoot < 2 || (NthRoot & (NthRoot - 1)) != 0)
    return utils::Errorf("cannot NewNTTFriendlyPrimesGenerator: NthRoot {} is not a power of two >= 2", NthRoot);
  NTTFriendlyPrimesGenerator g;
  const uint64_t base = (uint64_t{1} << bitSize) + 1;
  g.Size = static_cast<double>(bitSize);
  g.NextPrime = base;
  g.PrevPrime = base - NthRoot;
  g.NthRoot = NthRoot;
  g.CheckNextPrime = base <= kMax - NthRoot;
  g.CheckPrevPrime = base >= NthRoot;
  return g;
}

Result<uint64_t> NTTFriendlyPrimesGenerator::NextDownstreamPrime() {
  // Once the downward side has closed, every later call fails at once.
  if (!CheckPrevPrime) return Error::New(kDownExhausted);
  // A zero step would never leave the candidate (generators made by hand).
  if (NthRoot == 0) return Error::New(kDownExhausted);
  uint64_t p = PrevPrime;
  for (;;) {
    if (!AdmissibleDown(*this, p)) {
      CheckPrevPrime = false;
      return Error::New(kDownExhausted);
    }
    if (IsPrime(p)) {
      // The next call resumes one step below the prime that is returned.
      PrevPrime = p - NthRoot;
      CheckPrevPrime = true;
      return p;
    }
    p -= NthRoot;
  }
}

// One upward candidate and then one downward candidate are tried per round, on local copies. A
// prime found on either side also records how far the other side has got. On exhaustion the fields
// are left as they were, so a later call rescans.
Result<uint64_t> NTTFriendlyPrimesGenerator::NextAlternatingPrime() {
  uint64_t up = NextPrime, down = PrevPrime;
  bool upOpen = CheckNextPrime, downOpen = CheckPrevPrime;
  // A zero step would leave both cursors in place forever.
  if (NthRoot == 0) return Error::New(kBothExhausted);
  for (;;) {
    if (!upOpen && !downOpen) return Error::New(kBothExhausted);
    if (upOpen) {
      if (AdmissibleUp(*this, up)) {
        if (IsPrime(up)) {
          NextPrime = up + NthRoot;
          PrevPrime = down;
          CheckNextPrime = true;
          CheckPrevPrime = downOpen;
          return up;
        }
        up += NthRoot;
      } else {
        upOpen = false;
      }
    }
    if (downOpen) {
      if (AdmissibleDown(*this, down)) {
        if (IsPrime(down)) {
          NextPrime = up;
          PrevPrime = down - NthRoot;
          CheckNextPrime = upOpen;
          CheckPrevPrime = true;
          return down;
        }
        down -= NthRoot;
      } else {
        downOpen = false;
      }
    }
  }
}

namespace {
// A k of zero or below gives an empty vector. The first error is returned, and the primes drawn
// before it are lost, although the generator has already moved past them.
template <class F>
Result<std::vector<uint64_t>> Many(int k, F&& next) {
  std::vector<uint64_t> out(static_cast<size_t>(k < 0 ? 0 : k), 0);
  for (size_t i = 0; i < out.size(); ++i) {
    Result<uint64_t> r = next();
    if (!r.Ok()) return r.Err();
    out[i] = r.Value();
  }
  return out;
}
}  // namespace

Result<std::vector<uint64_t>> NTTFriendlyPrimesGenerator::NextDownstreamPrimes(int k) {
  return Many(k, [this] { return NextDownstreamPrime(); });
}

Result<std::vector<uint64_t>> NTTFriendlyPrimesGenerator::NextAlternatingPrimes(int k) {
  return Many(k, [this] { return NextAlternatingPrime(); });
}

}  // namespace pelorin::ring
