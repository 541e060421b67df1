#pragma once
// Uniform residues in [0, q_i) for every modulus of a ring, from a PRNG
// stream. The way this sampler consumes its stream is a wire contract: a
// party that knows the stream's key rebuilds the same polynomials by
// replaying the same calls (compressed evaluation keys, seeded queries).
//
// Stream use (main flavour):
//   * the stream is taken in whole 1024-byte blocks into the sampler's buffer;
//     a call that finds the buffer at position 0 or exhausted refills it
//     first, and any candidate that finds it exhausted refills it;
//   * a candidate is 8 bytes read big-endian, ANDed with the sub-ring's Mask,
//     rejected while >= q_i; rows 0..level in order, coefficients in order;
//   * the unread rest of the buffer waits for the next call, whatever level
//     it uses: level views share the buffer object, position included;
//   * except in a forked child whose stream is keyed anew (see
//     utils/sampling/prng.hpp): its first call drops that rest unread and
//     refills the buffer from the new key. Streams of a given key are never
//     keyed anew, so the replayed order above holds in every process.
// 32-bit flavour: the buffer holds max(N, 1024) bytes and counts as exhausted
// at N bytes, and level views share the bytes but copy the position.
#include <memory>

#include "pelorin/ring/sampler.hpp"

namespace pelorin::ring {

class UniformSampler final : public Sampler {
 public:
  UniformSampler(detail::BaseSampler base, std::shared_ptr<detail::RandomBuffer> buffer)
      : base_(std::move(base)), buf_(std::move(buffer)) {}

  std::shared_ptr<Sampler> AtLevel(int level) const override;
  // AtLevel with the concrete type.
  std::shared_ptr<UniformSampler> AtLevelUniform(int level) const;
  void Read(Poly& p) override { read<detail::Store>(p); }
  void ReadAndAdd(Poly& p) override { read<detail::AddCRed>(p); }
  Poly ReadNew() override;

  // A new sampler on the same ring view (same level) with the given stream and
  // a buffer of its own at position 0.
  std::shared_ptr<UniformSampler> WithPRNG(std::shared_ptr<PRNG> prng) const;

  const Ring& BaseRing() const { return base_.baseRing; }
  // The buffer (shared with level views); exposed for tests of the stream use.
  const detail::RandomBuffer& Buffer() const { return *buf_; }

 private:
  template <class Combine>
  void read(Poly& p);

  detail::BaseSampler base_;
  std::shared_ptr<detail::RandomBuffer> buf_;
};

// A sampler over the ring (at its level) reading prng, with a fresh buffer.
std::shared_ptr<UniformSampler> NewUniformSampler(std::shared_ptr<PRNG> prng, const Ring& ring);

}  // namespace pelorin::ring
