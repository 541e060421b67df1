// Regression prediction on the client: a 1,000 x 16 CSV data set encrypted
// for the default sigmoid model (degree 63: LogN 14, nine Q moduli), on 1 to
// 8 workers; the decryption of its prediction; and the dense float matrix
// product of 512 x 512 against a straightforward triple loop.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>

#include "bench_common.hpp"
#include "lib/mat/mat.hpp"
#include "pelorin/core/rlwe/keygen.hpp"
#include "pelorin/utils/buffer/buffer.hpp"
#include "pkg/cryptobackend/morvel/csv_dataset.hpp"
#include "pkg/cryptobackend/morvel/prediction_records.hpp"
#include "pkg/smc/protocols/regression/prediction.hpp"

namespace {

namespace regression = pkg::smc::protocols::regression;
namespace ckks = pelorin::schemes::ckks;
namespace rlwe = pelorin::core::rlwe;

struct Setting {
  regression::ModelParameters model;
  std::shared_ptr<rlwe::SecretKey> sk;
  std::string csv;
  std::vector<regression::Sample> samples;
};

// Builds the shared setting once, through a static initialised by a lambda. Every benchmark in
// this file reuses the same parameters, key, CSV text and samples, so none of that setup is timed.
Setting& Get() {
  static Setting s = [] {
    Setting st;
    regression::PredictionParameters pp;
    pp.ActivationParams = {regression::kSigmoid, -8, 8, 63};
    pp.Features = 16;
    pp.Classes = 1;
    pp.Standardization = true;
    pp.Normalization = true;
    st.model.PredictionParams = pp;
    // The CKKS parameters are derived from the prediction parameters, so changing the activation
    // degree or the feature count changes the ring the benchmarks run on.
    st.model.CkksParams = ckks::NewParametersFromLiteral(regression::GenNewParametersLiteralForPrediction(pp)).Value();
    // Mn and Std get 16 entries each, one per feature: all 0.5 and all 2.
    st.model.Mn.assign(16, 0.5);
    st.model.Std.assign(16, 2);
    rlwe::KeyGenerator kg = rlwe::NewKeyGenerator(st.model.CkksParams);
    st.sk = std::make_shared<rlwe::SecretKey>(kg.GenSecretKeyNew().Value());
    for (int r = 0; r < 1000; ++r) {
      std::vector<double> row(16);
      for (int f = 0; f < 16; ++f) {
        // Feature f of row r is 0.001*r - 0.03*f; for example, row 2, feature 1 gives 0.002 - 0.03
        // = -0.028. std::to_string writes this with six decimals, as -0.028000. The same value
        // also goes into samples.
        row[static_cast<size_t>(f)] = 0.001 * r - 0.03 * f;
        // A comma goes before every value except the first, so each CSV line has exactly 16
        // fields.
        if (f > 0) st.csv += ",";
        st.csv += std::to_string(row[static_cast<size_t>(f)]);
      }
      st.csv += "\n";
      st.samples.push_back({row});
    }
    return st;
  }();
  return s;
}

// The CSV path of the backend: read, prepare, encrypt on one worker.
void BM_EncryptDataSetCSV(benchmark::State& state) {
  Setting& s = Get();
  auto cs = pkg::cryptobackend::morvel::NewCryptoSystem();
  (void)cs->SetContext(std::make_shared<lib::schemes::CKKSParameters>(s.model.CkksParams));
  for (auto _ : state) {
    // A new source over the same CSV bytes is made each iteration, so every read starts from the
    // first row.
    pelorin::utils::buffer::SpanSource src(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.csv.data()), s.csv.size()));
    auto r = pkg::cryptobackend::morvel::EncryptDataSet(*cs, src, s.model, false, s.sk);
    // Returning instead of breaking leaves the benchmark right away on the first error.
    if (bench::Failed(state, r.Err())) return;
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_EncryptDataSetCSV)->Name("regression/EncryptDataSetCSV/rows:1000/features:16/logN:14")->Unit(benchmark::kMillisecond);

void BM_EncryptDataset(benchmark::State& state) {
  Setting& s = Get();
  for (auto _ : state) {
    // range(0) is the worker count: 1, 2, 4 or 8.
    auto r = regression::EncryptDataset(static_cast<int>(state.range(0)), s.samples, s.model, s.sk);
    if (bench::Failed(state, r.Err())) return;
    benchmark::DoNotOptimize(r);
  }
}
// UseRealTime reports wall-clock time, since CPU time in the benchmark library counts the main
// thread only and would hide the work spread over several workers.
BENCHMARK(BM_EncryptDataset)
    ->Name("regression/EncryptDataset/rows:1000/features:16/logN:14")
    ->ArgName("threads")
    ->Arg(1)->Arg(2)->Arg(4)->Arg(8)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_DecryptPrediction(benchmark::State& state) {
  Setting& s = Get();
  // The data set is encrypted once, with one worker, outside the loop. The first ciphertext of its
  // first entry serves as the single prediction to decode, covering 1000 rows and one class.
  auto r = regression::EncryptDataset(1, s.samples, s.model, s.sk);
  if (bench::Failed(state, r.Err())) return;
  regression::Prediction p;
  p.Value.push_back(r.Value().Value[0][0]);
  p.Size = 1000;
  p.Classes = 1;
  rlwe::Decryptor dec = rlwe::NewDecryptor(s.model.CkksParams, *s.sk).Value();
  ckks::Encoder enc(s.model.CkksParams);
  for (auto _ : state) {
    auto rows = p.DecryptAndDecode(s.model.CkksParams, dec, enc);
    if (bench::Failed(state, rows.Err())) return;
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_DecryptPrediction)->Name("regression/DecryptAndDecode/rows:1000/logN:14")->Unit(benchmark::kMillisecond);

void BM_MatMul(benchmark::State& state) {
  const auto a = lib::mat::NewRandomFloatMatrix(1, -1, 1, 512, 512), b = lib::mat::NewRandomFloatMatrix(2, -1, 1, 512, 512);
  auto m = lib::mat::NewFloatMatrix(512, 512);
  for (auto _ : state) {
    // The first argument is the thread count, 1 or 4; m is overwritten on each iteration.
    m.Mul(static_cast<int>(state.range(0)), a, b);
    benchmark::DoNotOptimize(m.M.data());
  }
  // The product does not depend on the thread count, bit for bit.
  auto one = lib::mat::NewFloatMatrix(512, 512);
  one.Mul(1, a, b);
  // memcmp compares raw bytes, so any rounding difference between the multi-thread and one-thread
  // products fails the run, even a difference only in the last bit.
  if (std::memcmp(one.M.data(), m.M.data(), m.M.size() * sizeof(double)) != 0) {
    (void)bench::Failed(state, pelorin::utils::Error::New("the product differs from the one-thread product"));
  }
}
BENCHMARK(BM_MatMul)->Name("mat/Mul/512x512")->ArgName("threads")->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);

// The reference: element by element, k innermost (column stride through B).
void BM_MatMulTripleLoop(benchmark::State& state) {
  const auto a = lib::mat::NewRandomFloatMatrix(1, -1, 1, 512, 512), b = lib::mat::NewRandomFloatMatrix(2, -1, 1, 512, 512);
  auto m = lib::mat::NewFloatMatrix(512, 512);
  for (auto _ : state) {
    for (size_t i = 0; i < 512; ++i) {
      for (size_t j = 0; j < 512; ++j) {
        double s = 0;
        // Row-major layout: element (i, j) is M[i * 512 + j], so b is read down a column with a
        // stride of 512.
        for (size_t k = 0; k < 512; ++k) s += a.M[i * 512 + k] * b.M[k * 512 + j];
        m.M[i * 512 + j] = s;
      }
    }
    benchmark::DoNotOptimize(m.M.data());
  }
}
BENCHMARK(BM_MatMulTripleLoop)->Name("mat/MulTripleLoop/512x512")->Unit(benchmark::kMillisecond);

}  // namespace
