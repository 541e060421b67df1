// Key generation, encryption and decryption on the shared modulus chains
// (bench_common.hpp) at N = 2^14, 2^15, 2^16.
#include <benchmark/benchmark.h>

#include "bench_common.hpp"
#include "pelorin/core/rlwe/ciphertext.hpp"
#include "pelorin/core/rlwe/decryptor.hpp"
#include "pelorin/core/rlwe/encryptor.hpp"
#include "pelorin/core/rlwe/keygen.hpp"
#include "pelorin/core/rlwe/parameters.hpp"
#include "pelorin/core/rlwe/plaintext.hpp"

namespace {

using namespace pelorin::core::rlwe;

// Both a fresh secret key and its public key are generated and allocated per iteration, so the
// time is their sum.
void KeyPair(benchmark::State& state, int logN) {
  bench::Env& s = bench::EnvFor(logN);
  for (auto _ : state) {
    SecretKey sk = s.kg->GenSecretKeyNew().Value();
    PublicKey pk = s.kg->GenPublicKeyNew(sk);
    benchmark::DoNotOptimize(pk);
  }
}

// Uses the environment's fixed secret key. Only the relinearization key is generated, and
// allocated, per iteration.
void RelinearizationKeyNew(benchmark::State& state, int logN) {
  bench::Env& s = bench::EnvFor(logN);
  for (auto _ : state) {
    RelinearizationKey rlk = s.kg->GenRelinearizationKeyNew(s.sk);
    benchmark::DoNotOptimize(rlk);
  }
}

// The same work into keys allocated once: the difference to the benchmarks
// above is the allocation (and first touch) of the new key's storage.
void PublicKeyInto(benchmark::State& state, int logN) {
  bench::Env& s = bench::EnvFor(logN);
  // Allocated once. GenPublicKey overwrites it in every iteration.
  PublicKey pk = NewPublicKey(s.params);
  for (auto _ : state) {
    s.kg->GenPublicKey(s.sk, pk);
    benchmark::ClobberMemory();
  }
}

void RelinearizationKeyInto(benchmark::State& state, int logN) {
  bench::Env& s = bench::EnvFor(logN);
  // The first key comes from the New variant, so its storage already has the shape that
  // GenRelinearizationKey fills in place.
  RelinearizationKey rlk = s.kg->GenRelinearizationKeyNew(s.sk);
  for (auto _ : state) {
    s.kg->GenRelinearizationKey(s.sk, rlk);
    benchmark::ClobberMemory();
  }
}

// Secret key generation alone: the first half of BM_KeyPair.
void SecretKeyNew(benchmark::State& state, int logN) {
  bench::Env& s = bench::EnvFor(logN);
  for (auto _ : state) {
    SecretKey sk = s.kg->GenSecretKeyNew().Value();
    benchmark::DoNotOptimize(sk);
  }
}

void Encrypt(benchmark::State& state, int logN, bool usePk) {
  bench::Env& s = bench::EnvFor(logN);
  // usePk picks the shared public key or secret key. A construction error stops the benchmark
  // before any timing.
  auto enc = usePk ? NewEncryptor(s.params, s.pk) : NewEncryptor(s.params, s.sk);
  if (bench::Failed(state, enc.Err())) return;
  Plaintext pt = NewPlaintext(s.params);
  // The plaintext and the degree-1 ciphertext are allocated once. Each iteration encrypts into ct
  // again.
  Ciphertext ct = NewCiphertext(s.params, 1);
  for (auto _ : state) {
    if (bench::Failed(state, enc.Value().Encrypt(pt, ct))) break;
    benchmark::ClobberMemory();
  }
}

void Decrypt(benchmark::State& state, int logN) {
  bench::Env& s = bench::EnvFor(logN);
  auto enc = NewEncryptor(s.params, s.pk);
  auto dec = NewDecryptor(s.params, s.sk);
  if (bench::Failed(state, enc.Err()) || bench::Failed(state, dec.Err())) return;
  Plaintext pt = NewPlaintext(s.params);
  // The ciphertext is made once by public-key encryption. Each iteration decrypts it into pt,
  // overwriting the plaintext that produced it.
  auto ct = enc.Value().EncryptNew(pt);
  if (bench::Failed(state, ct.Err())) return;
  for (auto _ : state) {
    if (bench::Failed(state, dec.Value().Decrypt(ct.Value(), pt))) break;
    benchmark::ClobberMemory();
  }
}

// Runs at static initialization. Every benchmark is registered for each degree, in milliseconds.
[[maybe_unused]] const bool kRegistered = [] {
  using benchmark::kMillisecond;
  bench::RegisterPerDegree("BM_KeyPair", KeyPair, kMillisecond);
  bench::RegisterPerDegree("BM_RelinearizationKey", RelinearizationKeyNew, kMillisecond);
  bench::RegisterPerDegree("BM_SecretKey", SecretKeyNew, kMillisecond);
  bench::RegisterPerDegree("BM_PublicKeyInto", PublicKeyInto, kMillisecond);
  bench::RegisterPerDegree("BM_RelinearizationKeyInto", RelinearizationKeyInto, kMillisecond);
  // The lambdas bind usePk, so Encrypt fits the two-argument signature that RegisterPerDegree
  // takes.
  bench::RegisterPerDegree(
      "BM_EncryptPublicKey", [](benchmark::State& st, int logN) { Encrypt(st, logN, true); }, kMillisecond);
  bench::RegisterPerDegree(
      "BM_EncryptSecretKey", [](benchmark::State& st, int logN) { Encrypt(st, logN, false); }, kMillisecond);
  bench::RegisterPerDegree("BM_Decrypt", Decrypt, kMillisecond);
  return true;
}();

}  // namespace
