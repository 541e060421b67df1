#pragma once
// The polynomial samplers' common interface, their shared level-view base,
// and the factory that turns distribution parameters into a sampler.
//
// A sampler reads its randomness from a PRNG stream that it shares with the
// caller (and possibly other samplers), and writes into rows 0..level of a
// polynomial of its ring, one integer per coefficient (Gaussian, ternary) or
// one residue per coefficient and row (uniform). Samplers are not
// synchronised: a sampler, its level views and every other reader of its
// stream serve one thread at a time.
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "pelorin/ring/distribution.hpp"
#include "pelorin/ring/poly.hpp"
#include "pelorin/ring/ring.hpp"
#include "pelorin/utils/errors.hpp"
#include "pelorin/utils/sampling/prng.hpp"

namespace pelorin::ring {

using PRNG = utils::sampling::PRNG;

class Sampler {
 public:
  virtual ~Sampler() = default;
  // A sampler of the same kind at another level of the ring (what it shares
  // with this one is told by each kind). Level out of range: programming
  // faults "level cannot be negative" / "level cannot be larger than max level".
  virtual std::shared_ptr<Sampler> AtLevel(int level) const = 0;
  // Overwrites rows 0..level, coefficients 0..N-1, of p with fresh samples.
  // p needs at least level + 1 rows of at least N words (fault otherwise).
  virtual void Read(Poly& p) = 0;
  // The same positions receive old + sample, minus q_i when that reaches q_i
  // (old values are taken in [0, q_i)).
  virtual void ReadAndAdd(Poly& p) = 0;
  // A new polynomial of level + 1 rows of N words filled as by Read.
  virtual Poly ReadNew() = 0;
};

namespace detail {

// The stream and the ring view (with its level) a sampler draws with. The
// stream is shared, not owned; the ring is read-only.
struct BaseSampler {
  std::shared_ptr<PRNG> prng;
  Ring baseRing;

  // Same stream, level view of the ring (the ring's level faults).
  BaseSampler AtLevel(int level) const { return BaseSampler{prng, baseRing.AtLevel(level)}; }
};

// A block of the stream and the read position in it. Level views of the
// uniform and Gaussian samplers share the block; in the main flavour they
// share this object (position included), in the 32-bit flavour they share
// only the bytes and start from a copy of the position.
struct RandomBuffer {
  static constexpr int kSize = 1024;
  std::shared_ptr<std::vector<uint8_t>> bytes;
  // 0: not filled yet or just refilled; the end: exhausted.
  int ptr = 0;
  // The stream's KeyGeneration() when the bytes were read: when it has
  // changed since (a forked child), the bytes are the parent's and are
  // dropped unread.
  uint32_t generation = 0;
};

// A fresh buffer of `size` zero bytes at position 0.
std::shared_ptr<RandomBuffer> NewRandomBuffer(int size = RandomBuffer::kSize);

}  // namespace detail

// Makes the sampler for the parameters' type: DiscreteGaussian, Ternary or
// Uniform (montgomery ignored). The stream and the ring are shared with the
// caller. An absent or unknown value gives the error "invalid distribution:
// want ring.DiscreteGaussianDistribution, ring.TernaryDistribution or
// ring.UniformDistribution but have <type>"; invalid Gaussian or ternary
// parameters give their constructor's error.
utils::Result<std::shared_ptr<Sampler>> NewSampler(std::shared_ptr<PRNG> prng, const Ring& ring,
                                                   const DistributionParameters& parameters, bool montgomery);

namespace detail {
// Fills buf with the next bytes of the stream. A failing or short read is a
// programming fault (the keyed stream does not fail within its length), so a
// sampler never goes on with stale bytes.
void ReadStream(PRNG& prng, std::span<uint8_t> buf);

// Shape check shared by the samplers: p has at least level + 1 rows of at
// least N words (programming fault otherwise).
void CheckPolyRows(const Poly& p, int level, int N);

// Combining rules: Read stores the new value, ReadAndAdd old + new reduced by
// one conditional subtraction.
struct Store {
  static uint64_t Combine(uint64_t /*old*/, uint64_t v, uint64_t /*q*/) { return v; }
};
struct AddCRed {
  static uint64_t Combine(uint64_t old, uint64_t v, uint64_t q) { return CRed(old + v, q); }
};
}  // namespace detail

}  // namespace pelorin::ring
