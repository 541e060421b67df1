#pragma once
// Uniform polynomials over Q and P from one stream: the Q part is drawn
// completely (rows 0..levelQ), then the P part, each by a ring::UniformSampler
// with a 1024-byte buffer of its own. Blocks of the stream go to the buffer of
// the part that is refilling at that moment; bytes left in a part's buffer
// stay for that part's next read (also through level views, which share the
// buffer). This order is a wire contract: a peer that replays the same
// (AtLevel, Read) sequence on a stream with the same key rebuilds the same
// polynomials.
#include <memory>

#include "pelorin/ring/ringqp/ringqp.hpp"
#include "pelorin/ring/sampler_uniform.hpp"

namespace pelorin::ring::ringqp {

class UniformSampler {
 public:
  UniformSampler() = default;
  UniformSampler(std::shared_ptr<ring::UniformSampler> samplerQ, std::shared_ptr<ring::UniformSampler> samplerP)
      : samplerQ_(std::move(samplerQ)), samplerP_(std::move(samplerP)) {}

  // Level views sharing the stream and each part's buffer. A negative level
  // drops the part; a level above a ring's maximum is the fault "level cannot
  // be larger than max level"; a part asked for at a level >= 0 that this
  // sampler lacks is a programming fault.
  UniformSampler AtLevel(int levelQ, int levelP) const;

  // Overwrites rows 0..levelQ of p.Q, then rows 0..levelP of p.P, with fresh
  // uniform residues; an absent part leaves its target untouched.
  void Read(Poly& p);

  const std::shared_ptr<ring::UniformSampler>& SamplerQ() const { return samplerQ_; }
  const std::shared_ptr<ring::UniformSampler>& SamplerP() const { return samplerP_; }

 private:
  std::shared_ptr<ring::UniformSampler> samplerQ_;
  std::shared_ptr<ring::UniformSampler> samplerP_;
};

// One ring::UniformSampler per present ring (at the ring's level), all on prng,
// each with a fresh buffer.
UniformSampler NewUniformSampler(std::shared_ptr<ring::PRNG> prng, const Ring& ring);

}  // namespace pelorin::ring::ringqp
