#pragma once
// Streams and rings shared by the sampler tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "pelorin/ring/ring.hpp"
#include "pelorin/utils/sampling/prng.hpp"

namespace pelorin::ring::testing {

using utils::sampling::KeyedPRNG;
using utils::sampling::PRNG;
using utils::sampling::ReadResult;

inline std::shared_ptr<KeyedPRNG> KeyedStream(std::span<const uint8_t> key) {
  auto r = utils::sampling::NewKeyedPRNG(key);
  EXPECT_TRUE(r.Ok());
  return std::make_shared<KeyedPRNG>(std::move(r).Value());
}

// The stream of the key 0, 1, ..., n - 1.
inline std::shared_ptr<KeyedPRNG> CountingKeyStream(int n = 32) {
  std::vector<uint8_t> key(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) key[static_cast<size_t>(i)] = static_cast<uint8_t>(i);
  return KeyedStream(key);
}

// A stream that delivers the given bytes, then zeros; it records every read.
class ScriptedPRNG final : public PRNG {
 public:
  explicit ScriptedPRNG(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  ReadResult Read(std::span<uint8_t> p) override {
    for (auto& b : p) b = pos_ < bytes_.size() ? bytes_[pos_++] : (++pos_, uint8_t{0});
    reads.push_back(p.size());
    return {static_cast<int64_t>(p.size()), {}};
  }
  uint64_t Position() const { return pos_; }
  std::vector<size_t> reads;

 private:
  std::vector<uint8_t> bytes_;
  uint64_t pos_ = 0;
};

// Counts the bytes another stream delivers.
class CountingPRNG final : public PRNG {
 public:
  explicit CountingPRNG(std::shared_ptr<PRNG> inner) : inner_(std::move(inner)) {}
  ReadResult Read(std::span<uint8_t> p) override {
    auto r = inner_->Read(p);
    total += static_cast<uint64_t>(r.n);
    reads.push_back(p.size());
    return r;
  }
  uint64_t total = 0;
  std::vector<size_t> reads;

 private:
  std::shared_ptr<PRNG> inner_;
};

// A stream that stops delivering after `limit` bytes (a short read, no error).
class ShortPRNG final : public PRNG {
 public:
  explicit ShortPRNG(uint64_t limit) : limit_(limit) {}
  ReadResult Read(std::span<uint8_t> p) override {
    const uint64_t n = std::min<uint64_t>(p.size(), limit_ - pos_);
    for (uint64_t i = 0; i < n; ++i) p[i] = 0x5A;
    pos_ += n;
    if (n == 0 && !p.empty()) return {0, utils::ErrEOF()};
    return {static_cast<int64_t>(n), {}};
  }

 private:
  uint64_t limit_;
  uint64_t pos_ = 0;
};

inline Ring MakeRing(int N, std::vector<uint64_t> moduli) {
  auto r = NewRing(N, std::move(moduli));
  if (!r.Ok()) ADD_FAILURE() << r.Err().Message();
  return std::move(r).Value();
}

// NTT-friendly primes (1 mod 2^16).
inline constexpr uint64_t kQ14 = 12289;  // 1 mod 2^12 only
inline constexpr uint64_t kQ60a = 1152921504606584833ULL;
inline constexpr uint64_t kQ60b = 1152921504598720513ULL;
inline constexpr uint64_t kQ55a = 36028797017456641ULL;
inline constexpr uint64_t kQ55b = 36028797014704129ULL;

// Signed value of a residue taken as centred (q itself counts as 0).
inline int64_t Centered(uint64_t v, uint64_t q) {
  if (v == q) return 0;
  return v > q / 2 ? -static_cast<int64_t>(q - v) : static_cast<int64_t>(v);
}

}  // namespace pelorin::ring::testing
