// Galois elements: the automorphisms X -> X^g of the ring, g odd below
// NthRoot. A rotation by k slots is 5^k mod NthRoot; NthRoot - 1 is X -> X^-1.
#include "pelorin/core/rlwe/parameters.hpp"
#include "pelorin/ring/modular.hpp"

namespace pelorin::core::rlwe {

namespace {

uint64_t checkedNthRoot(const Parameters& p) {
  const uint64_t nthRoot = p.NthRoot();
  if (nthRoot == 0) utils::Panic("Galois elements of parameters without a ring");
  return nthRoot;
}

// x^e modulo 2^64 (wrapping), by square-and-multiply.
uint64_t powWrap(uint64_t x, uint64_t e) {
  uint64_t r = 1;
  while (e != 0) {
    if (e & 1) r *= x;
    x *= x;
    e >>= 1;
  }
  return r;
}

}  // namespace

uint64_t Parameters::GaloisElement(int64_t k) const {
  const uint64_t nthRoot = checkedNthRoot(*this);
  return ring::ModExpPow2(5, static_cast<uint64_t>(k) & (nthRoot - 1), nthRoot);
}

std::vector<uint64_t> Parameters::GaloisElements(std::span<const int64_t> ks) const {
  std::vector<uint64_t> out(ks.size());
  for (size_t i = 0; i < ks.size(); ++i) out[i] = GaloisElement(ks[i]);
  return out;
}

uint64_t Parameters::ModInvGaloisElement(uint64_t galEl) const {
  const uint64_t nthRoot = checkedNthRoot(*this);
  return ring::ModExpPow2(galEl, nthRoot - 1, nthRoot);
}

uint64_t Parameters::GaloisElementOrderTwoOrthogonalSubgroup() const {
  if (ringType_ == ring::Type::ConjugateInvariant) {
    utils::Panic("Cannot generate GaloisElementInverse if ringType is ConjugateInvariant");
  }
  return checkedNthRoot(*this) - 1;
}

int64_t Parameters::SolveDiscreteLogGaloisElement(uint64_t galEl) const {
  // Bit by bit from the lowest: 5 has order NthRoot/4, so galEl^(NthRoot/8)
  // tells the lowest bit of k, galEl^(NthRoot/16) the next two, and so on.
  // Each decided bit enters at the top (b) and moves down with the shifts.
  const uint64_t nthRoot = checkedNthRoot(*this);
  const uint64_t mask = nthRoot - 1;
  const uint64_t b = nthRoot >> 3;
  if (b == 0) return 0;  // a group this small has only the element 1
  uint64_t c = b;
  uint64_t k = 0;
  for (;;) {
    const uint64_t f = powWrap(5, k);
    const uint64_t h = powWrap(galEl, c);
    if ((f & mask) != (h & mask)) k |= b;
    if (c == 1) return static_cast<int64_t>(k);
    c >>= 1;
    k >>= 1;
  }
}

}  // namespace pelorin::core::rlwe
