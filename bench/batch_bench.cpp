// Batch encryption and decryption of a float matrix as a cipher table: 512
// rows of 8192 values at N = 2^14 on the default set (one ciphertext per
// row), on 1, 2, 4 and 8 workers, with a new batch object per call as the
// crypto system makes it; and the per-call cost on a 1 x 10 matrix.
//
// BM_BatchEncryptPeakMemory runs one encryption and reports the growth of
// the peak resident set over the size of the table it made; run it alone in
// its own process (--benchmark_filter=PeakMemory), since memory that earlier
// benchmarks left in the allocator's pools hides growth.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_common.hpp"
#include "lib/structs/ckks/batch.hpp"
#include "pelorin/core/rlwe/keygen.hpp"
#include "pkg/cryptobackend/morvel/crypto_system.hpp"

namespace {

namespace ckks = pelorin::schemes::ckks;
namespace rlwe = pelorin::core::rlwe;
namespace batch = lib::structs::ckks;
using pkg::cryptobackend::morvel::MatrixMetaData;

constexpr int kLogN = 14;
constexpr size_t kRows = 512;

struct Setup {
  ckks::Parameters params;
  std::shared_ptr<const rlwe::SecretKey> sk;
  std::shared_ptr<const rlwe::PublicKey> pk;
  batch::Matrix values;
  lib::structs::CipherTable table;  // for decryption
};

Setup& Get() {
  static std::unique_ptr<Setup> s;
  if (s) return *s;
  s = std::make_unique<Setup>();
  const bench::Chain chain = bench::ChainFor(kLogN);
  ckks::ParametersLiteral lit;
  lit.LogN = kLogN;
  lit.LogQ = chain.logQ;
  lit.LogP = chain.logP;
  lit.LogDefaultScale = 45;
  s->params = std::move(ckks::NewParametersFromLiteral(lit)).Value();
  auto kg = rlwe::NewKeyGenerator(s->params);
  s->sk = std::make_shared<const rlwe::SecretKey>(kg.GenSecretKeyNew().Value());
  s->pk = std::make_shared<const rlwe::PublicKey>(kg.GenPublicKeyNew(*s->sk));
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> d(-1000, 1000);
  s->values.assign(kRows, std::vector<double>(static_cast<size_t>(s->params.MaxSlots())));
  for (auto& row : s->values)
    for (double& x : row) x = d(rng);
  return *s;
}

lib::structs::CipherTable& Table(benchmark::State& state) {
  Setup& s = Get();
  if (s.table.Value.empty()) {
    auto enc = batch::NewEncryptor(8, s.pk, s.params);
    if (bench::Failed(state, enc.Err())) return s.table;
    auto t = enc.Value().EncryptMatrixNew(s.values, s.params.MaxLevel(), MatrixMetaData(s.params));
    if (bench::Failed(state, t.Err())) return s.table;
    s.table = std::move(t).Value();
  }
  return s.table;
}

void BM_BatchEncryptMatrix(benchmark::State& state) {
  Setup& s = Get();
  const int threads = static_cast<int>(state.range(0));
  for (auto _ : state) {
    auto enc = batch::NewEncryptor(threads, s.pk, s.params);
    if (bench::Failed(state, enc.Err())) break;
    auto t = enc.Value().EncryptMatrixNew(s.values, s.params.MaxLevel(), MatrixMetaData(s.params));
    if (bench::Failed(state, t.Err())) break;
    benchmark::DoNotOptimize(t);
  }
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(kRows), benchmark::Counter::kIsIterationInvariantRate);
  state.SetLabel("512x8192");
}

// The same encryption into a table that already exists: the compute alone,
// without the memory of a new table (whose first touch the system may make
// costly).
void BM_BatchEncryptMatrixInto(benchmark::State& state) {
  Setup& s = Get();
  lib::structs::CipherTable& table = Table(state);
  const int threads = static_cast<int>(state.range(0));
  for (auto _ : state) {
    auto enc = batch::NewEncryptor(threads, s.pk, s.params);
    if (bench::Failed(state, enc.Err())) break;
    if (bench::Failed(state, enc.Value().EncryptMatrix(s.values, table))) break;
  }
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(kRows), benchmark::Counter::kIsIterationInvariantRate);
  state.SetLabel("512x8192");
}

void BM_BatchDecryptMatrix(benchmark::State& state) {
  Setup& s = Get();
  lib::structs::CipherTable& table = Table(state);
  const int threads = static_cast<int>(state.range(0));
  for (auto _ : state) {
    auto dec = batch::NewDecryptor(threads, s.sk, s.params);
    if (bench::Failed(state, dec.Err())) break;
    auto m = dec.Value().DecryptMatrix(table);
    if (bench::Failed(state, m.Err())) break;
    benchmark::DoNotOptimize(m);
  }
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(kRows), benchmark::Counter::kIsIterationInvariantRate);
  state.SetLabel("512x8192");
}

// 1 x 10 through the crypto system: the per-call set-up of the batch
// encryptor (as many workers as the machine has threads, one of them used).
void BM_BatchEncryptSmall(benchmark::State& state) {
  Setup& s = Get();
  const batch::Matrix small = {std::vector<double>(s.values[0].begin(), s.values[0].begin() + 10)};
  auto cs = pkg::cryptobackend::morvel::NewCryptoSystem();
  if (bench::Failed(state, cs->SetContext(std::make_shared<lib::schemes::CKKSParameters>(s.params)))) return;
  if (bench::Failed(state, cs->GenKeyPair())) return;
  for (auto _ : state) {
    auto t = cs->EncryptFloatMatrix(small);
    if (bench::Failed(state, t.Err())) break;
    benchmark::DoNotOptimize(t);
  }
  state.SetLabel("1x10");
}

void BM_BatchEncryptPeakMemory(benchmark::State& state) {
  Setup& s = Get();
  const int threads = static_cast<int>(state.range(0));
  double ratio = 0;
  for (auto _ : state) {
    {
      std::ofstream clear("/proc/self/clear_refs");
      clear << "5";  // resets the peak resident set to the current one
    }
    const long before = bench::StatusKiB("VmRSS");
    auto enc = batch::NewEncryptor(threads, s.pk, s.params);
    if (bench::Failed(state, enc.Err())) break;
    auto t = enc.Value().EncryptMatrixNew(s.values, s.params.MaxLevel(), MatrixMetaData(s.params));
    if (bench::Failed(state, t.Err())) break;
    const long peak = bench::StatusKiB("VmHWM");
    const double tableBytes = static_cast<double>(t.Value().Value.BinarySize());
    ratio = static_cast<double>(peak - before) * 1024.0 / tableBytes;
    state.counters["table_MiB"] = tableBytes / (1 << 20);
    state.counters["peak_growth_MiB"] = static_cast<double>(peak - before) / 1024.0;
  }
  state.counters["peak_over_table"] = ratio;
  state.SetLabel("512x8192");
}

// The names carry the chain and the worker count:
// BM_BatchEncryptMatrix/logN:14/Q7P2/threads:1/real_time.
std::string Named(const char* fn) { return fmt::format("{}/{}", fn, bench::Tag(kLogN)); }

BENCHMARK(BM_BatchEncryptMatrix)
    ->Name(Named("BM_BatchEncryptMatrix"))
    ->ArgName("threads")->Arg(1)->Arg(2)->Arg(4)->Arg(8)
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BatchEncryptMatrixInto)
    ->Name(Named("BM_BatchEncryptMatrixInto"))
    ->ArgName("threads")->Arg(1)->Arg(2)->Arg(4)->Arg(8)
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BatchDecryptMatrix)
    ->Name(Named("BM_BatchDecryptMatrix"))
    ->ArgName("threads")->Arg(1)->Arg(2)->Arg(4)->Arg(8)
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BatchEncryptSmall)->Name(Named("BM_BatchEncryptSmall"))->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_BatchEncryptPeakMemory)
    ->Name(Named("BM_BatchEncryptPeakMemory"))
    ->ArgName("threads")->Arg(8)->Iterations(1)
    ->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
