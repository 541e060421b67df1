// Key generation, encryption and decryption at the library's CKKS sizes:
// N = 2^14 with Q = 60 + 6 x 45 bits and P = 2 x 61 bits (the default set),
// and N = 2^15 and 2^16 with proportionally longer chains.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <vector>

#include "pelorin/core/rlwe/ciphertext.hpp"
#include "pelorin/core/rlwe/decryptor.hpp"
#include "pelorin/core/rlwe/encryptor.hpp"
#include "pelorin/core/rlwe/keygen.hpp"
#include "pelorin/core/rlwe/parameters.hpp"
#include "pelorin/core/rlwe/plaintext.hpp"

namespace {

using namespace pelorin::core::rlwe;

struct Setup {
  Parameters params;
  std::unique_ptr<KeyGenerator> kg;
  SecretKey sk;
  PublicKey pk;
};

// Built once per ring degree (prime generation and tables are not measured).
Setup& Get(int logN) {
  static std::map<int, std::unique_ptr<Setup>> cache;
  auto& s = cache[logN];
  if (s) return *s;
  const int scale = 1 << (logN - 14);
  ParametersLiteral lit;
  lit.LogN = logN;
  std::vector<int64_t> logQ = {60};
  for (int i = 0; i < 6 * scale + (scale - 1); ++i) logQ.push_back(45);
  lit.LogQ = logQ;
  lit.LogP = std::vector<int64_t>(static_cast<size_t>(logN == 14 ? 2 : logN == 15 ? 3 : 5), 61);
  lit.NTTFlag = true;
  s = std::make_unique<Setup>();
  s->params = std::move(NewParametersFromLiteral(lit)).Value();
  s->kg = std::make_unique<KeyGenerator>(NewKeyGenerator(s->params));
  s->sk = s->kg->GenSecretKeyNew();
  s->pk = s->kg->GenPublicKeyNew(s->sk);
  return *s;
}

void Label(benchmark::State& state, const Setup& s) {
  state.SetLabel("N=2^" + std::to_string(s.params.LogN()) + " Q=" + std::to_string(s.params.QCount()) +
                 " P=" + std::to_string(s.params.PCount()));
}

void BM_KeyPair(benchmark::State& state) {
  Setup& s = Get(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    SecretKey sk = s.kg->GenSecretKeyNew();
    PublicKey pk = s.kg->GenPublicKeyNew(sk);
    benchmark::DoNotOptimize(pk);
  }
  Label(state, s);
}

void BM_RelinearizationKey(benchmark::State& state) {
  Setup& s = Get(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    RelinearizationKey rlk = s.kg->GenRelinearizationKeyNew(s.sk);
    benchmark::DoNotOptimize(rlk);
  }
  Label(state, s);
}

// The same work into keys allocated once: the difference to the benchmarks
// above is the allocation (and first touch) of the new key's storage.
void BM_PublicKeyInto(benchmark::State& state) {
  Setup& s = Get(static_cast<int>(state.range(0)));
  PublicKey pk = NewPublicKey(s.params);
  for (auto _ : state) {
    s.kg->GenPublicKey(s.sk, pk);
    benchmark::ClobberMemory();
  }
  Label(state, s);
}

void BM_RelinearizationKeyInto(benchmark::State& state) {
  Setup& s = Get(static_cast<int>(state.range(0)));
  RelinearizationKey rlk = s.kg->GenRelinearizationKeyNew(s.sk);
  for (auto _ : state) {
    s.kg->GenRelinearizationKey(s.sk, rlk);
    benchmark::ClobberMemory();
  }
  Label(state, s);
}

void BM_SecretKey(benchmark::State& state) {
  Setup& s = Get(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    SecretKey sk = s.kg->GenSecretKeyNew();
    benchmark::DoNotOptimize(sk);
  }
  Label(state, s);
}

void encryptBench(benchmark::State& state, bool usePk) {
  Setup& s = Get(static_cast<int>(state.range(0)));
  Encryptor enc = std::move(usePk ? NewEncryptor(s.params, s.pk) : NewEncryptor(s.params, s.sk)).Value();
  Plaintext pt = NewPlaintext(s.params);
  Ciphertext ct = NewCiphertext(s.params, 1);
  for (auto _ : state) {
    if (enc.Encrypt(pt, ct)) state.SkipWithError("encryption failed");
    benchmark::ClobberMemory();
  }
  Label(state, s);
}

void BM_EncryptPublicKey(benchmark::State& state) { encryptBench(state, true); }
void BM_EncryptSecretKey(benchmark::State& state) { encryptBench(state, false); }

void BM_Decrypt(benchmark::State& state) {
  Setup& s = Get(static_cast<int>(state.range(0)));
  Encryptor enc = std::move(NewEncryptor(s.params, s.pk)).Value();
  Decryptor dec = std::move(NewDecryptor(s.params, s.sk)).Value();
  Plaintext pt = NewPlaintext(s.params);
  Ciphertext ct = std::move(enc.EncryptNew(pt)).Value();
  for (auto _ : state) {
    if (dec.Decrypt(ct, pt)) state.SkipWithError("decryption failed");
    benchmark::ClobberMemory();
  }
  Label(state, s);
}

BENCHMARK(BM_KeyPair)->DenseRange(14, 16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RelinearizationKey)->DenseRange(14, 16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SecretKey)->DenseRange(14, 16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PublicKeyInto)->DenseRange(14, 16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RelinearizationKeyInto)->DenseRange(14, 16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncryptPublicKey)->DenseRange(14, 16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncryptSecretKey)->DenseRange(14, 16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decrypt)->DenseRange(14, 16)->Unit(benchmark::kMillisecond);

}  // namespace
