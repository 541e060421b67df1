/*
 * Fills every residue row of a polynomial with uniform values below each modulus, drawn from a
 * PRNG stream held in a RandomBuffer. The buffer, with its read position and key generation,
 * outlives each call, so successive calls and level views keep consuming one stream in order. Read
 * stores each value and ReadAndAdd adds it with a reduction; both run the same read template and
 * differ only in the Combine policy.
 */
#include "pelorin/ring/sampler_uniform.hpp"

#include <algorithm>

#include "pelorin/config.hpp"

namespace pelorin::ring {

namespace {

// Buffer length for a ring of degree N.
int BufferSize(int N) {
  // The 32-bit flavour treats the buffer as exhausted at N bytes, so it must hold at least N.
  if constexpr (kLinux386) return std::max(N, detail::RandomBuffer::kSize);
  return detail::RandomBuffer::kSize;
}

// The 8 bytes at b as a big-endian word.
inline uint64_t LoadBE64(const uint8_t* b) {
  return (uint64_t{b[0]} << 56) | (uint64_t{b[1]} << 48) | (uint64_t{b[2]} << 40) | (uint64_t{b[3]} << 32) |
         (uint64_t{b[4]} << 24) | (uint64_t{b[5]} << 16) | (uint64_t{b[6]} << 8) | uint64_t{b[7]};
}

}  // namespace

std::shared_ptr<UniformSampler> NewUniformSampler(std::shared_ptr<PRNG> prng, const Ring& ring) {
  return std::make_shared<UniformSampler>(detail::BaseSampler{std::move(prng), ring}, detail::NewRandomBuffer(BufferSize(ring.N())));
}

std::shared_ptr<UniformSampler> UniformSampler::AtLevelUniform(int level) const {
  detail::BaseSampler b = base_.AtLevel(level);
  if constexpr (kLinux386) {
    // Same bytes, a copy of the position.
    auto view = std::make_shared<detail::RandomBuffer>(*buf_);
    return std::make_shared<UniformSampler>(std::move(b), std::move(view));
  }
  return std::make_shared<UniformSampler>(std::move(b), buf_);
}

std::shared_ptr<Sampler> UniformSampler::AtLevel(int level) const { return AtLevelUniform(level); }

std::shared_ptr<UniformSampler> UniformSampler::WithPRNG(std::shared_ptr<PRNG> prng) const {
  // The new buffer matches the old one's length and starts at position 0, so its first read
  // refills it from the new stream.
  return std::make_shared<UniformSampler>(detail::BaseSampler{std::move(prng), base_.baseRing},
                                          detail::NewRandomBuffer(static_cast<int>(buf_->bytes->size())));
}

Poly UniformSampler::ReadNew() {
  Poly p(base_.baseRing.N(), base_.baseRing.Level());
  Read(p);
  return p;
}

template <class Combine>
void UniformSampler::read(Poly& p) {
  const Ring& r = base_.baseRing;
  const int N = r.N();
  const int L = r.Level();
  detail::CheckPolyRows(p, L, N);

  PRNG& prng = *base_.prng;
  std::vector<uint8_t>& bytes = *buf_->bytes;
  const std::span<uint8_t> block(bytes);
  const uint8_t* data = bytes.data();
  // The position at which the buffer counts as exhausted.
  const int end = kLinux386 ? N : detail::RandomBuffer::kSize;
  int ptr = buf_->ptr;

  // Bytes left from a call before a fork are the parent's too: dropped.
  const uint32_t generation = prng.KeyGeneration();
  // ptr == 0 marks a buffer that has never been filled; a generation mismatch means the stream was
  // keyed anew since the last fill.
  if (ptr == 0 || ptr == end || buf_->generation != generation) {
    detail::ReadStream(prng, block);
    ptr = 0;
    buf_->generation = generation;
  }
  const auto& subRings = r.SubRings();
  for (int i = 0; i <= L; ++i) {
    const uint64_t q = subRings[static_cast<size_t>(i)]->Modulus;
    const uint64_t mask = subRings[static_cast<size_t>(i)]->Mask;
    uint64_t* row = p.Coeffs[static_cast<size_t>(i)].data();
    for (int j = 0; j < N; ++j) {
      uint64_t v;
      // Rejection sampling: for q = 97, Mask is 127, so a candidate is kept with probability
      // 97/128. Since end is a multiple of 8, the check before each load keeps all 8 bytes inside
      // the buffer.
      do {
        if (ptr == end) {
          detail::ReadStream(prng, block);
          ptr = 0;
        }
        v = LoadBE64(data + ptr) & mask;
        ptr += 8;
      } while (v >= q);
      row[j] = Combine::Combine(row[j], v, q);
    }
  }
  // Saving the position lets the next call, or a level view that shares buf_, continue from the
  // first unread byte.
  buf_->ptr = ptr;
}

// The template is defined only in this file, so these two instantiations back the header's Read
// and ReadAndAdd.
template void UniformSampler::read<detail::Store>(Poly&);
template void UniformSampler::read<detail::AddCRed>(Poly&);

}  // namespace pelorin::ring
