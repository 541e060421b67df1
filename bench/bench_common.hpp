#pragma once
// What the benchmark files share: the one modulus chain per ring degree, its
// parameters and keys (built once per degree, never timed), the failure
// record that makes the program exit non-zero, and per-item time counters.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "pelorin/core/rlwe/ciphertext.hpp"
#include "pelorin/core/rlwe/keygen.hpp"
#include "pelorin/core/rlwe/parameters.hpp"
#include "pelorin/utils/errors.hpp"

namespace bench {

// The ring degrees (log2 N) of the parameter-level benchmarks, smallest first.
inline const std::vector<int> kLogNs = {14, 15, 16};

// The modulus chain at 2^logN: at 2^14 Q = 60 + 6 x 45 bits and P = 2 x 61
// bits (the default set); 2^15 and 2^16 grow the chain with the degree
// (Q 14 and 28 moduli, P 3 and 5).
struct Chain {
  std::vector<int64_t> logQ, logP;
  // "Q7P2"
  std::string Name() const;
};
Chain ChainFor(int logN);

// "logN:14/Q7P2": every benchmark name carries the chain it ran on.
std::string Tag(int logN);

// Parameters, a key generator and a key pair of the chain at 2^logN.
struct Env {
  pelorin::core::rlwe::Parameters params;
  std::unique_ptr<pelorin::core::rlwe::KeyGenerator> kg;
  pelorin::core::rlwe::SecretKey sk;
  pelorin::core::rlwe::PublicKey pk;
};
Env& EnvFor(int logN);

// Registers name + "/" + Tag(logN) for every degree of kLogNs.
void RegisterPerDegree(const std::string& name, std::function<void(benchmark::State&, int)> fn,
                       benchmark::TimeUnit unit);

// When err is set: marks the running benchmark as failed (the program exits
// non-zero at the end) and returns true; the caller leaves its loop.
bool Failed(benchmark::State& state, const pelorin::utils::Error& err);
bool AnyFailed() noexcept;

// Sets counter `name` to the time per item, `items` items per iteration
// (printed as a time, "1.53ns").
inline void TimePer(benchmark::State& state, const char* name, double items) {
  state.counters[name] =
      benchmark::Counter(items, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Fills levels 0..level of every polynomial of ct with rng() reduced modulo
// the level's modulus in q: operands of the right shape with no structure.
inline void FillRandom(pelorin::core::rlwe::Ciphertext& ct, const std::vector<uint64_t>& q, int level,
                       std::mt19937_64& rng) {
  for (auto& poly : ct.Value)
    for (int i = 0; i <= level; ++i) {
      const uint64_t qi = q[static_cast<size_t>(i)];
      for (auto& v : poly->Row(i)) v = rng() % qi;
    }
}

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM"), -1 when absent.
inline long StatusKiB(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  const std::string k = std::string(key) + ":";
  while (std::getline(f, line))
    if (line.rfind(k, 0) == 0) return std::stol(line.substr(k.size()));
  return -1;
}

}  // namespace bench
