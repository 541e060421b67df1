/*
 * Builds the Q/P pair of uniform samplers on one PRNG and forwards level views and reads to
 * whichever parts are present, the Q part always before the P part, so the order in which the
 * shared stream is consumed follows the order of the calls.
 */
#include "pelorin/ring/ringqp/sampler.hpp"

namespace pelorin::ring::ringqp {

UniformSampler NewUniformSampler(std::shared_ptr<ring::PRNG> prng, const Ring& ring) {
  UniformSampler s;
  std::shared_ptr<ring::UniformSampler> q, p;
  // Both samplers are made on the same prng, so the Q and P parts consume one shared stream.
  if (ring.RingQ) q = ring::NewUniformSampler(prng, *ring.RingQ);
  if (ring.RingP) p = ring::NewUniformSampler(prng, *ring.RingP);
  return UniformSampler(std::move(q), std::move(p));
}

UniformSampler UniformSampler::AtLevel(int levelQ, int levelP) const {
  auto view = [](const std::shared_ptr<ring::UniformSampler>& s, int level) -> std::shared_ptr<ring::UniformSampler> {
    // A negative level is checked first, so a part can be dropped even when this sampler never had
    // it.
    if (level < 0) return nullptr;
    if (!s) utils::Panic("runtime error: invalid memory address or nil pointer dereference");
    return s->AtLevelUniform(level);
  };
  return UniformSampler(view(samplerQ_, levelQ), view(samplerP_, levelP));
}

void UniformSampler::Read(Poly& p) {
  if (samplerQ_) samplerQ_->Read(p.Q);
  if (samplerP_) samplerP_->Read(p.P);
}

}  // namespace pelorin::ring::ringqp
