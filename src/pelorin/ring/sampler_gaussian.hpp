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

// The fraction of standard normal draws x that Sigma * x <= Bound keeps:
// erf(Bound / (Sigma * sqrt 2)), 1 for Sigma 0 (NaN for a negative or NaN
// member). A sample takes 1 / fraction draws on average; the ratio is formed
// first, so no product overflows and a ratio that underflows gives 0.
double GaussianKeptFraction(const DiscreteGaussian& xe);

// The smallest kept fraction a sampler takes: at most 16 draws per sample on
// average. The default (3.2, 19.2) keeps all but 2e-9 of them; a bound below
// 0.078 Sigma, where this refuses, has cut the Gaussian down to its flat top
// and only multiplies the cost of every error and key.
inline constexpr double kMinGaussianKeptFraction = 1.0 / 16;

// Above every finite magnitude a standard normal draw takes. The layers end
// at r = 3.4426; the tail gives r + ln(1/u1) / r, at most
// r + ln(2^53 - 1) / r = 14.11372 for a non-zero uniform variate u1 (a zero
// one gives infinity, which every bound rejects). kMaxFiniteNormal is the
// round bound of the 64-bit conversion check, kLargestFiniteNormal the
// largest value rounded up.
inline constexpr double kMaxFiniteNormal = 15.0;
inline constexpr double kLargestFiniteNormal = 14.114;

// True when every sample the parameters keep rounds to 0: Sigma * x + 0.5
// stays below 1 for every kept draw x, as Bound or Sigma * 14.114 is below
// 0.5. A Gaussian just above draws a non-zero value, however rarely.
bool GaussianDrawsOnlyZero(const DiscreteGaussian& xe);

// The fraction of samples that are not 0: of the kept draws (Sigma * x <=
// Bound), those with Sigma * x >= 0.5, which round away from 0; draws
// beyond kLargestFiniteNormal do not occur. 0 for parameters that draw only
// 0, and for negative or NaN members.
double GaussianNonZeroFraction(const DiscreteGaussian& xe);

// A sampler of the parameters over the ring. Refused with an error: Sigma or
// Bound negative, NaN or infinite; parameters whose rounded samples could
// reach 2^64 on the 64-bit path; a kept fraction below
// kMinGaussianKeptFraction (draws that may never end).
utils::Result<std::shared_ptr<GaussianSampler>> NewGaussianSampler(std::shared_ptr<PRNG> prng, const Ring& ring,
                                                                   DiscreteGaussian xe, bool montgomery);

}  // namespace pelorin::ring
