#pragma once
// Ternary polynomials: coefficients -1, 0, +1 written into every row as
// q_i - 1, 0, 1 (or their Montgomery forms). Two modes fixed at construction:
//   * density P: each coefficient non-zero with probability P, sign fair;
//     drawn by Knuth-Yao walks over the binary digits of 1 - P and P (a fast
//     path for P = 1/2 reads one zero bit and one sign bit per coefficient);
//   * Hamming weight H: exactly H non-zero coefficients at uniformly random
//     positions (partial Fisher-Yates shuffle), signs fair.
// Every call reads fresh bytes from the stream; no buffer outlives a call.
#include <array>
#include <memory>
#include <vector>

#include "pelorin/ring/sampler.hpp"

namespace pelorin::ring {

class TernarySampler final : public Sampler {
 public:
  std::shared_ptr<Sampler> AtLevel(int level) const override;
  void Read(Poly& p) override;
  void ReadAndAdd(Poly& p) override;
  Poly ReadNew() override;

  // Density mode: 1 - P; weight mode: 0.
  double InvDensity() const { return invDensity_; }
  // Weight mode: the Hamming weight (capped at N after the first draw).
  int64_t HammingWeight() const { return hw_; }

  // The walk table: row 0 holds binary digits 1..55 of the probability of a
  // zero, row 1 those of a non-zero coefficient.
  using ProbaMatrix = std::array<std::array<uint8_t, 55>, 2>;
  const ProbaMatrix& MatrixProba() const { return matrixProba_; }
  // Per sub-ring (all moduli): the words stored for 0, +1 and -1.
  const std::vector<std::array<uint64_t, 3>>& MatrixValues() const { return *matrixValues_; }

  TernarySampler(detail::BaseSampler base, int64_t hw, double invDensity);

 private:
  friend utils::Result<std::shared_ptr<TernarySampler>> NewTernarySampler(std::shared_ptr<PRNG>, const Ring&,
                                                                           int64_t, bool, double);
  void initializeMatrix(bool montgomery);
  void computeMatrixTernary(double p0);

  template <class Combine>
  void sample(Poly& p);
  template <class Combine>
  void sampleProba(Poly& p);
  template <class Combine>
  void sampleSparse(Poly& p);

  // One Knuth-Yao walk over the random string R (refilled from the stream when
  // exhausted), from bit *bit of byte *byte. Returns the row (0: zero,
  // 1: non-zero) and the sign bit; the position moves past both, so every
  // walk starts on bits no earlier walk has read.
  std::pair<int, int> kysampling(int* bit, int* byte);
  // One bit of a walk at (d, c): -1 to go on to the next bit (d, c updated),
  // or the row the walk ends in on this bit.
  int walkBit(int& d, int& c, int bit) const;
  // walk8_[w]: the walk from its start over the 8 bits of w (first bit
  // lowest): t | row << 4 when it ends on bit t - 1, 0 when it goes on.
  void computeWalk8();
  // 4 fresh stream bytes read big-endian, ANDed with mask.
  uint32_t randInt32(uint32_t mask);

  detail::BaseSampler base_;
  ProbaMatrix matrixProba_{};
  std::array<uint8_t, 256> walk8_{};
  std::shared_ptr<const std::vector<std::array<uint64_t, 3>>> matrixValues_;
  double invDensity_ = 0;
  int64_t hw_ = 0;
  bool sparse_ = false;
  // Scratch: the random string of the walks, the sign bytes and the index
  // list of the weight mode (sized once).
  std::vector<uint8_t> r_;
  std::vector<uint32_t> index_;
};

// Which outcomes the walk table of a density P in (0, 1) holds a non-zero
// digit for. The table keeps the binary digits 1..55 of 1 - P and of
// 1 - (1 - P) as 64-bit floats compute them: a P at which 1 - P rounds to 1
// (P <= 2^-54, about 5.55e-17) leaves both rows empty, and then no walk ever
// ends. A row without a digit is an outcome the sampler never draws.
struct TernaryTableOutcomes {
  bool zero = false;
  bool nonZero = false;
};
TernaryTableOutcomes TernaryDensityOutcomes(double P);

// The fraction of coefficients a density P draws non-zero: the walk ends
// in the non-zero row with the weight of that row's digits over both rows'
// (P itself, up to the 55 digits the table keeps); 1/2 on the fast path of
// P = 1/2. 0 for a P at or below 0 or whose table is empty, 1 for P >= 1
// (which the sampler refuses).
double TernaryNonZeroFraction(double P);

// A ternary sampler over the ring. Density mode when P > 0 and H <= 0 (P must
// be below 1), weight mode when H > 0 and P <= 0. Errors: "invalid
// TernaryDistribution: at exactly one of (H, P) should be > 0"; a density of 1
// or more (or NaN): "invalid TernaryDistribution: P must be in (0, 1)"; a
// density whose walk table is empty (TernaryDensityOutcomes): "invalid
// TernaryDistribution: P=<P> is too small for the sampler's tables, ...".
utils::Result<std::shared_ptr<TernarySampler>> NewTernarySampler(std::shared_ptr<PRNG> prng, const Ring& ring,
                                                                 int64_t H, bool montgomery, double P);

}  // namespace pelorin::ring
