/*
 * Builds samplers from distribution parameters and holds the helpers they share: the zero-filled
 * random buffer, the stream read that panics on failure and the polynomial shape check. NewSampler
 * tries each parameter type in turn and hands the shared stream to the matching constructor.
 */
#include "pelorin/ring/sampler.hpp"

#include "pelorin/ring/sampler_gaussian.hpp"
#include "pelorin/ring/sampler_ternary.hpp"
#include "pelorin/ring/sampler_uniform.hpp"

namespace pelorin::ring {

using utils::Errorf;
using utils::Result;

// The bytes start zeroed with the position at 0, which marks the buffer as not yet filled.
std::shared_ptr<detail::RandomBuffer> detail::NewRandomBuffer(int size) {
  auto b = std::make_shared<detail::RandomBuffer>();
  b->bytes = std::make_shared<std::vector<uint8_t>>(static_cast<size_t>(size), uint8_t{0});
  b->ptr = 0;
  return b;
}

namespace detail {

void ReadStream(PRNG& prng, std::span<uint8_t> buf) {
  // A failed or short read panics with the read error's message instead of returning.
  if (Error err = utils::sampling::ReadFull(prng, buf)) utils::Panic(err.Message());
}

void CheckPolyRows(const Poly& p, int level, int N) {
  // The level is checked before the loop, so the loop's row indexing stays in range. For example,
  // level 3 against a Poly of Level() 1 reports "[3] with length 2".
  if (p.Level() < level)
    utils::Panicf("runtime error: index out of range [{}] with length {}", level, p.Level() + 1);
  for (int i = 0; i <= level; ++i) {
    const auto n = p.Coeffs[static_cast<size_t>(i)].size();
    if (n < static_cast<size_t>(N)) utils::Panicf("runtime error: index out of range [{}] with length {}", N - 1, n);
  }
}

}  // namespace detail

Result<std::shared_ptr<Sampler>> NewSampler(std::shared_ptr<PRNG> prng, const Ring& ring,
                                            const DistributionParameters& parameters, bool montgomery) {
  if (const auto* g = parameters.As<DiscreteGaussian>()) {
    auto s = NewGaussianSampler(std::move(prng), ring, *g, montgomery);
    if (!s.Ok()) return s.Err();
    return std::shared_ptr<Sampler>(std::move(s).Value());
  }
  if (const auto* t = parameters.As<Ternary>()) {
    // The ternary constructor decides between the H and P modes and rejects parameters where both
    // or neither are positive.
    auto s = NewTernarySampler(std::move(prng), ring, t->H, montgomery, t->P);
    if (!s.Ok()) return s.Err();
    return std::shared_ptr<Sampler>(std::move(s).Value());
  }
  // The uniform constructor returns no Result, and montgomery is not passed to it.
  if (parameters.As<Uniform>() != nullptr) return std::shared_ptr<Sampler>(NewUniformSampler(std::move(prng), ring));
  return Errorf(
      "invalid distribution: want ring.DiscreteGaussianDistribution, ring.TernaryDistribution or "
      "ring.UniformDistribution but have {}",
      parameters.TypeName());
}

}  // namespace pelorin::ring
