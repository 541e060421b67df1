#pragma once
// The polynomial ring Z_Q[X]/(X^N+1), Q = q_0*q_1*...*q_L a product of
// distinct word-sized primes (the residue number system), as a chain of
// sub-rings, plus the running products of the moduli, the constants for
// dividing by the last modulus and a current level (an object at level l uses
// the first l + 1 moduli).
//
// A Ring value is small: shared references to the immutable chain, products
// and constants, and the level. Copies and level views (AtLevel) share them;
// everything a Ring references is read-only after construction and may be
// used from any number of threads.
#include <gmpxx.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "pelorin/ring/modular.hpp"
#include "pelorin/ring/ntt.hpp"
#include "pelorin/ring/poly.hpp"
#include "pelorin/ring/subring.hpp"
#include "pelorin/utils/errors.hpp"

namespace pelorin::ring {

using utils::Error;
using utils::Result;

class Ring {
 public:
  // An empty ring (no sub-rings); only useful as a placeholder to assign to.
  Ring() = default;

  // ---- structure ----
  // One sub-ring per modulus, in chain order (all of them, whatever the level).
  const std::vector<std::shared_ptr<SubRing>>& SubRings() const { return *subRings_; }
  // Entry i = q_0*...*q_i.
  const std::vector<mpz_class>& ModulusAtLevel() const { return *modulusAtLevel_; }
  // Row l-1 (l = 1..L) holds, for j < l, the Montgomery form of -q_l^-1 mod q_j.
  const std::vector<std::vector<uint64_t>>& RescaleConstants() const { return *rescaleConstants_; }

  // ---- queries ----
  int N() const;                  // N of the first sub-ring
  int LogN() const;               // bit length of N - 1
  uint64_t NthRoot() const;       // NthRoot of the first sub-ring's table
  int ModuliChainLength() const;  // number of sub-rings
  int Level() const { return level_; }
  int MaxLevel() const { return ModuliChainLength() - 1; }
  std::vector<uint64_t> ModuliChain() const;
  std::vector<uint64_t> MRedConstants() const;
  std::vector<BRedConstantT> BRedConstants() const;
  // ModulusAtLevel at the current level (shared, not copied).
  const mpz_class& Modulus() const;
  // Sum of log2(q_i) over the whole chain (the level is not taken into account).
  double LogModuli() const;
  ring::Type Type() const;
  // A zero polynomial with Level() + 1 rows of N coefficients.
  Poly NewPoly() const;

  // A view at another level sharing everything. Negative level: fault "level
  // cannot be negative"; above MaxLevel: fault "level cannot be larger than max level".
  Ring AtLevel(int level) const;

  // The other ring type over the same moduli (degree N/2 or 2N, same NthRoot).
  Result<Ring> ConjugateInvariantRing() const;
  Result<Ring> StandardRing() const;

  // Validation of a polynomial that comes from outside before an operation at
  // `level`: 0 <= level <= MaxLevel, level + 1 <= rows <= MaxLevel + 1, and
  // every row exactly N words. Later entry points call this on foreign input;
  // the kernels themselves never check.
  Error CheckPolyShape(const Poly& p, int level) const;

  // ---- number-theoretic transform (rows 0..Level()) ----
  // p2 may be p1. p1 and p2 must have at least Level() + 1 rows of N words.
  void NTT(const Poly& p1, Poly& p2) const;
  void NTTLazy(const Poly& p1, Poly& p2) const;
  void INTT(const Poly& p1, Poly& p2) const;
  void INTTLazy(const Poly& p1, Poly& p2) const;

  // Fills the tables of every sub-ring. With both lists given (one entry per
  // modulus), the primitive roots and factor lists are stored first and
  // checked; otherwise every sub-ring finds its own.
  Error generateNTTConstants(const std::optional<std::vector<uint64_t>>& primitiveRoots,
                             const std::optional<std::vector<std::vector<uint64_t>>>& factors);

  // ---- coefficient-wise arithmetic, RNS scalars, automorphisms, conversions (ring_arith*.cpp, ring_automorphism.cpp, ring_conversions.cpp) ----
  // ---- end coefficient-wise arithmetic, RNS scalars, automorphisms, conversions ----

  // ---- division by the last modulus (ring_rescale.cpp) ----
  // ---- end division by the last modulus ----

 private:
  friend Result<Ring> NewRingWithCustomNTT(int64_t N, std::vector<uint64_t> moduli, const NTTFactory& factory,
                                           uint64_t NthRoot);
  Result<Ring> rebuild(int64_t N, const NTTFactory& factory) const;

  std::shared_ptr<std::vector<std::shared_ptr<SubRing>>> subRings_ =
      std::make_shared<std::vector<std::shared_ptr<SubRing>>>();
  std::shared_ptr<std::vector<mpz_class>> modulusAtLevel_ = std::make_shared<std::vector<mpz_class>>();
  std::shared_ptr<std::vector<std::vector<uint64_t>>> rescaleConstants_ =
      std::make_shared<std::vector<std::vector<uint64_t>>>();
  int level_ = -1;
};

// The standard ring of degree N (NthRoot 2N) over the moduli.
Result<Ring> NewRing(int64_t N, std::vector<uint64_t> moduli);
// Standard (NthRoot 2N) or ConjugateInvariant (NthRoot 4N); other values:
// error "invalid ring type".
Result<Ring> NewRingFromType(int64_t N, std::vector<uint64_t> moduli, ring::Type ringType);
// The ring at its top level. N must be a power of two, at least 8; the moduli
// non-empty, pairwise distinct primes, each 1 mod NthRoot.
Result<Ring> NewRingWithCustomNTT(int64_t N, std::vector<uint64_t> moduli, const NTTFactory& factory,
                                  uint64_t NthRoot);

}  // namespace pelorin::ring
