/*
 * Serves every draw from the keyed stream, so byte reads, word draws and the Rand-driven shuffles
 * and sampling consume the same bytes in call order. Integer ranges use masked rejection.
 * NewSource keys a source with operating-system randomness and wipes its local copy of the key.
 */
#include "lib/sampling/source.hpp"

#include <bit>
#include <utility>

#include "pelorin/utils/secure_wipe.hpp"

namespace lib::sampling {

namespace utils = pelorin::utils;
using utils::Error;
using utils::Result;

void Source::Fill(std::span<uint8_t> p) {
  Error err = utils::sampling::ReadFull(prng_, p);
  // A read failure is treated as a programming fault, so callers of the byte draws never see an
  // error.
  if (err) utils::Panicf("keyed source: {}", err.Message());
}

uint64_t Source::Uint64() {
  Fill(buff_);
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | buff_[i];
  return v;
}

int64_t Source::Int63() { return static_cast<int64_t>(Uint64() & ~(uint64_t{1} << 63)); }

Result<uint64_t> Source::Uint64n(uint64_t n, uint64_t mask) {
  if (n == 0) return Error::New("cannot draw below 0");
  // Masking to the bit width of n keeps each try's acceptance chance above one half. For n = 5 the
  // mask is 7, and 5, 6 and 7 are drawn again.
  uint64_t v = Uint64() & mask;
  while (v >= n) v = Uint64() & mask;
  return v;
}

Result<std::vector<uint64_t>> Source::ReadUint64VectorNew(uint64_t min, uint64_t max, size_t count) {
  const uint64_t n = max - min;
  if (n == 0) return Error::New("empty range: min equals max");
  const int len = std::bit_width(n);
  // A shift by 64 would be undefined, so a 64-bit width takes the all-ones mask. Example: min 10,
  // max 3 wraps to n = 2^64 - 7.
  const uint64_t mask = len == 64 ? ~uint64_t{0} : (uint64_t{1} << len) - 1;
  std::vector<uint64_t> out(count);
  // n is nonzero here, so Uint64n cannot fail.
  for (uint64_t& x : out) x = min + Uint64n(n, mask).Value();
  return out;
}

Bytes Source::ReadNew(size_t n) {
  Bytes out(n);
  Fill(out);
  return out;
}

std::vector<Bytes> Source::ReadMatrixNew(size_t rows, size_t cols) {
  std::vector<Bytes> out(rows, Bytes(cols));
  ReadMatrix(out);
  return out;
}

void Source::ReadMatrix(std::vector<Bytes>& rows) {
  for (Bytes& row : rows) Fill(row);
}

void Source::Shuffle(std::vector<Bytes>& values) {
  Rand r = GetRand();
  r.Shuffle(static_cast<int64_t>(values.size()),
            [&](int64_t i, int64_t j) { std::swap(values[static_cast<size_t>(i)], values[static_cast<size_t>(j)]); });
}

Error Source::ShuffleUint64Batch(std::vector<uint64_t>& values, int64_t batch) {
  if (batch <= 0) return utils::Errorf("batch size must be positive (got {})", batch);
  const size_t b = static_cast<size_t>(batch);
  Rand r = GetRand();
  // Only whole blocks move. With 7 values and batch 3, two blocks are shuffled and value 6 stays
  // put.
  r.Shuffle(static_cast<int64_t>(values.size() / b), [&](int64_t i, int64_t j) {
    std::swap_ranges(values.begin() + static_cast<ptrdiff_t>(static_cast<size_t>(i) * b),
                     values.begin() + static_cast<ptrdiff_t>(static_cast<size_t>(i + 1) * b),
                     values.begin() + static_cast<ptrdiff_t>(static_cast<size_t>(j) * b));
  });
  return Error();
}

Result<std::vector<int64_t>> Source::SampleIndices(int64_t k, int64_t n) {
  if (k < 0) return utils::Errorf("sample size must not be negative (got {})", k);
  if (n < k) return Error::New("sample size too large");
  std::vector<int64_t> out(static_cast<size_t>(k));
  // The first k slots start as 0..k-1. At i = k the ratio is 1, so index k always replaces a slot.
  for (int64_t i = 0; i < k; ++i) out[static_cast<size_t>(i)] = i;
  Rand r = GetRand();
  const double kd = static_cast<double>(k);
  for (int64_t i = k; i < n; ++i) {
    // Index k enters with probability 1 (k / k): the rule the platform uses,
    // not the uniform reservoir's k / (i + 1).
    if (r.Float64() < kd / static_cast<double>(i)) out[static_cast<size_t>(r.Intn(k))] = i;
  }
  return out;
}

Result<Source> NewSource() {
  uint8_t key[16];
  Error err = utils::sampling::SystemRandom(key);
  if (err) return utils::Wrap(err, "generating key");
  Result<Source> s = NewSourceFromKey(key);
  // The key is wiped whether or not keying succeeded.
  utils::SecureWipe(key, sizeof key);
  return s;
}

Result<Source> NewSourceFromKey(std::span<const uint8_t> key) {
  Result<utils::sampling::KeyedPRNG> p = utils::sampling::NewKeyedPRNG(key);
  if (p.Failed()) return utils::Wrap(p.Err(), "creating keyed prng");
  return Source(std::move(p).Value());
}

}  // namespace lib::sampling
