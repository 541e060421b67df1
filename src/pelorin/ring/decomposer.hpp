#pragma once
// RNS gadget decomposition for key switching.
//
// A polynomial over the Q chain is cut into digits of nbPi consecutive Q
// moduli (nbPi = levelP + 1, as many as the P moduli in use; the last digit
// may be shorter). Each digit, read as its centred value modulo the product D
// of its moduli, is extended to the other Q moduli and to the P moduli.
//
// A Decomposer is read-only after construction and holds no scratch (the
// per-block scratch lives on the stack of each call): any number of threads
// may share one.
#include <cstdint>
#include <optional>
#include <vector>

#include "pelorin/ring/basis_extension.hpp"
#include "pelorin/ring/poly.hpp"
#include "pelorin/ring/ring.hpp"
#include "pelorin/utils/errors.hpp"

namespace pelorin::ring {

class Decomposer {
 public:
  // p1Q rows 0..levelQ (except the digit's own rows) and p1P rows 0..levelP
  // receive the centred digit d of p0Q, the digit being the Q moduli
  // nbPi*d .. min(nbPi*(d+1), levelQ+1) - 1. p0Q is read in the coefficient
  // domain (canonical residues), digit rows only, and is not modified.
  //
  // One-modulus digit (q): u < floor(q/2) gives +u, otherwise u - q; every
  // row, the digit's own included, receives it reduced into (0, q_j] or
  // [0, q_j). Wider digit: rows outside the digit receive a word congruent
  // to the centred value and below a few times the modulus (not reduced);
  // the digit's own rows of p1Q are left for the caller to fill.
  //
  // Faults: levels out of range ("level cannot be negative", "level cannot
  // be larger than max level"), nbPi outside 1..(number of P moduli), a digit
  // beyond levelQ, a wider digit without ringP or with levelP >= nbPi, a P
  // level without ringP, and polynomials with too few rows.
  void DecomposeAndSplit(int levelQ, int levelP, int nbPi, int d, const Poly& p0Q, Poly& p1Q, Poly& p1P) const;

  const Ring& RingQ() const { return ringQ; }
  // Absent when the decomposer was built without a P ring.
  const Ring* RingP() const { return ringP ? &*ringP : nullptr; }

  // One wider digit's extension constants: toward all Q moduli followed by
  // p_0..p_{b-1}, and floor(D/2) modulo each of those targets.
  struct DigitConstants {
    ModUpConstants constants;
    std::vector<uint64_t> half;
  };
  // [b-2][digit][size-2] for group size b = 2..(number of P moduli), every
  // digit of the full Q chain and every prefix of s = 2..(size of digit)
  // moduli. Empty without ringP or with a single P modulus.
  const std::vector<std::vector<std::vector<DigitConstants>>>& ModUpConstantsTable() const { return *modUpConstants; }

 private:
  friend utils::Result<Decomposer> NewDecomposer(const Ring& ringQ, const Ring* ringP);
  Decomposer() = default;

  Ring ringQ;
  std::optional<Ring> ringP;
  std::shared_ptr<const std::vector<std::vector<std::vector<DigitConstants>>>> modUpConstants;
};

// The constant table above. ringP may be null (absent). Refused with an error
// when a digit would hold more than kMaxModUpSources moduli, when the degrees
// differ, or when a modulus appears in both chains.
utils::Result<Decomposer> NewDecomposer(const Ring& ringQ, const Ring* ringP);

}  // namespace pelorin::ring
