#include "pelorin/utils/sampling/prng.hpp"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>

#if defined(__linux__)
#include <sys/random.h>
#else
#include <unistd.h>  // getentropy
#endif

namespace pelorin::utils::sampling {

namespace {

constexpr size_t kNewPRNGKeySize = 64;

void SecureZero(void* p, size_t n) noexcept {
  volatile uint8_t* b = static_cast<volatile uint8_t*>(p);
  for (size_t i = 0; i < n; ++i) b[i] = 0;
}

// Forks seen by this process's lineage since the library was loaded.
// Constant-initialised, so it is ready before any stream is keyed.
constinit std::atomic<uint32_t> forkGeneration{0};

// Runs in the child of every fork, before fork() returns there: one atomic
// increment, no lock and no allocation.
void CountFork() noexcept { forkGeneration.fetch_add(1, std::memory_order_relaxed); }

// Registered when the library is loaded, before any stream can exist.
[[maybe_unused]] const bool forkCounterRegistered = pthread_atfork(nullptr, nullptr, &CountFork) == 0;

}  // namespace

uint32_t ForkGeneration() noexcept { return forkGeneration.load(std::memory_order_relaxed); }

Error SystemRandom(std::span<uint8_t> p) {
  size_t done = 0;
  while (done < p.size()) {
#if defined(__linux__)
    const ssize_t r = getrandom(p.data() + done, p.size() - done, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Errorf("getrandom: {}", std::strerror(errno));
    }
    done += static_cast<size_t>(r);
#else
    const size_t chunk = std::min<size_t>(p.size() - done, 256);
    if (getentropy(p.data() + done, chunk) != 0) return Errorf("getentropy: {}", std::strerror(errno));
    done += chunk;
#endif
  }
  return {};
}

Error ReadFull(PRNG& prng, std::span<uint8_t> p) {
  ReadResult r = prng.Read(p);
  if (r.n == static_cast<int64_t>(p.size()) && !r.err) return {};
  return Errorf("random stream: short read ({} of {} bytes): {}", r.n, p.size(), r.err ? r.err : ErrEOF());
}

KeyedPRNG::~KeyedPRNG() { SecureZero(key_.data(), key_.size()); }

ReadResult KeyedPRNG::Read(std::span<uint8_t> p) {
  if (stale()) [[unlikely]] {
    if (Error err = renew()) return {0, err};
  }
  if (xof_.Remaining() == 0) return {0, ErrEOF()};
  return {static_cast<int64_t>(xof_.Read(p)), Error()};
}

uint32_t KeyedPRNG::KeyGeneration() const { return entropy_ ? ForkGeneration() : 0; }

// A stale stream starts from the first byte of its new key anyway; rewinding
// the old one would replay the parent's bytes should the new key fail.
void KeyedPRNG::Reset() {
  if (!stale()) xof_.Reset();
}

Error KeyedPRNG::renew() {
  const uint32_t forks = ForkGeneration();
  std::array<uint8_t, kNewPRNGKeySize> key{};
  const std::span<uint8_t> k = std::span<uint8_t>(key).first(key_.size());
  Error err = entropy_(k);
  if (!err) err = xof_.Init(k, Blake2Xb::kUnknownLength);
  if (!err) {
    std::copy(k.begin(), k.end(), key_.begin());
    forks_ = forks;
  }
  SecureZero(key.data(), key.size());
  if (err) return Errorf("crypto rand error: {}", err);
  return {};
}

Result<KeyedPRNG> NewKeyedPRNG(std::span<const uint8_t> key) {
  KeyedPRNG prng;
  if (Error err = prng.xof_.Init(key, Blake2Xb::kUnknownLength)) return err;
  return prng;
}

Result<KeyedPRNG> NewPRNGFrom(const std::function<Error(std::span<uint8_t>)>& entropy) {
  KeyedPRNG prng;
  prng.key_.assign(kNewPRNGKeySize, 0);
  // Never key a stream with a partly filled or zero key: any failure ends here.
  if (Error err = entropy(prng.key_)) return Errorf("crypto rand error: {}", err);
  if (Error err = prng.xof_.Init(prng.key_, Blake2Xb::kUnknownLength)) return err;
  prng.entropy_ = entropy;
  prng.forks_ = ForkGeneration();
  return prng;
}

Result<KeyedPRNG> NewPRNG() { return NewPRNGFrom(&SystemRandom); }

}  // namespace pelorin::utils::sampling
