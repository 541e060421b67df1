#pragma once
// Truncated discrete Gaussian: one integer per coefficient, from a standard
// normal draw (ziggurat method of Marsaglia and Tsang, 2000, 128 layers)
// scaled by Sigma, rounded, redrawn while beyond Bound, and written into every
// row as its residue modulo that row's prime.
//
// Randomness comes through a 1024-byte buffer shared with the sampler's level
// views; every call refills the buffer once at its start (the position is
// kept) and again whenever it runs out. No one replays these draws.
#include <memory>
#include <utility>

#include "pelorin/ring/sampler.hpp"

namespace pelorin::ring {

class GaussianSampler final : public Sampler {
 public:
  GaussianSampler(detail::BaseSampler base, std::shared_ptr<detail::RandomBuffer> buffer, DiscreteGaussian xe, bool montgomery)
      : base_(std::move(base)), buf_(std::move(buffer)), xe_(xe), montgomery_(montgomery) {}

  std::shared_ptr<Sampler> AtLevel(int level) const override;
  void Read(Poly& p) override { read<detail::Store>(p); }
  void ReadAndAdd(Poly& p) override { read<detail::AddCRed>(p); }
  Poly ReadNew() override;

  const DiscreteGaussian& Parameters() const { return xe_; }
  // The buffer (shared with level views); exposed for tests of the stream use.
  const detail::RandomBuffer& Buffer() const { return *buf_; }

 private:
  // One standard normal draw from the buffer: the magnitude x >= 0 and the
  // sign bit (1: positive, 0: negative).
  std::pair<double, bool> normFloat64();

  template <class Combine>
  void read(Poly& p);
  template <class Combine>
  void readWide(Poly& p);

  detail::BaseSampler base_;
  std::shared_ptr<detail::RandomBuffer> buf_;
  DiscreteGaussian xe_;
  bool montgomery_ = false;
};

// A sampler of the parameters over the ring. Refused with an error: Sigma or
// Bound negative, NaN or infinite; parameters whose rounded samples could
// reach 2^64 on the 64-bit path.
utils::Result<std::shared_ptr<GaussianSampler>> NewGaussianSampler(std::shared_ptr<PRNG> prng, const Ring& ring,
                                                                   DiscreteGaussian xe, bool montgomery);

}  // namespace pelorin::ring
