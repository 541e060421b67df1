// The C interface against the backend calls it wraps, at the fixed CKKS
// parameter set (N = 2^14): an Add export (two ciphertexts read, the sum
// written into a block) beside the evaluator's AddNew alone; and
// EncryptFloatMatrix on a 64 x 8192 CSV matrix (the export, reading the CSV,
// the base64url text a host would send the table as) and DecryptCipherTable
// of its table (the export, writing the CSV). The exports use as many
// workers as the processors the process may run on: pin with taskset to
// measure fewer.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench_common.hpp"
#include "internal/python/cryptoso/base64url.hpp"
#include "internal/python/cryptoso/csv.hpp"
#include "internal/python/cryptoso/morvel.h"
#include "pelorin/schemes/ckks/evaluator.hpp"
#include "pelorin/schemes/ckks/parameters.hpp"

namespace {

namespace cs = internal::python::cryptoso;
using Bytes = std::vector<uint8_t>;

struct Fixture {
  std::string id;
  Bytes a, b;          // two ciphertexts without the length prefix
  std::string csv;     // 64 rows of 8192 values after a header
};

// The length prefix of a block (the block is freed by the caller).
uint64_t BlockLength(const void* block) {
  uint64_t n = 0;
  const auto* p = static_cast<const uint8_t*>(block);
  for (int i = 7; i >= 0; --i) n = (n << 8) | p[i];
  return n;
}

Bytes Payload(void* block) {
  const uint64_t n = BlockLength(block);
  const auto* p = static_cast<const uint8_t*>(block);
  Bytes out(p + 8, p + 8 + n);
  std::free(block);
  return out;
}

Fixture* Get() {
  static Fixture* f = [] {
    auto* fx = new Fixture;
    char* params = NewPolynomialCkksParams();
    char* id = NewCkksOperatorFromB64Parameters(params);
    std::free(params);
    fx->id = id;
    std::free(id);
    std::free(GenKeyPair(fx->id.data()));
    std::free(GenRelinearizationKey(fx->id.data()));
    std::free(InstantiateScheme(fx->id.data()));
    fx->a = Payload(EncryptNumber(fx->id.data(), const_cast<char*>("2")));
    fx->b = Payload(EncryptNumber(fx->id.data(), const_cast<char*>("3")));
    std::mt19937_64 rng(1);
    std::uniform_real_distribution<double> u(-1000, 1000);
    fx->csv = "header\n";
    char buf[32];
    for (int r = 0; r < 64; ++r) {
      for (int c = 0; c < 8192; ++c) {
        std::snprintf(buf, sizeof buf, "%s%.6f", c ? "," : "", u(rng));
        fx->csv += buf;
      }
      fx->csv += '\n';
    }
    return fx;
  }();
  return f;
}

void BM_CapiAdd(benchmark::State& state) {
  Fixture* f = Get();
  for (auto _ : state) {
    void* r = Add(f->id.data(), f->a.data(), f->b.data(), f->a.size(), f->b.size());
    if (r == nullptr) {
      state.SkipWithError("Add failed");
      break;
    }
    std::free(r);
  }
}
BENCHMARK(BM_CapiAdd)->Name("capi/Add/export/logN:14")->Unit(benchmark::kMicrosecond);

// The backend part of the export: the evaluator's AddNew on ciphertexts
// already read (the export's reading and writing are the difference).
void BM_CapiAddParts(benchmark::State& state) {
  Fixture* f = Get();
  pelorin::core::rlwe::Ciphertext a, b;
  (void)a.UnmarshalBinary(f->a);
  (void)b.UnmarshalBinary(f->b);
  char* params = NewPolynomialCkksParams();
  Bytes json = cs::DecodeBase64Url(params).Value();
  std::free(params);
  pelorin::schemes::ckks::Parameters p;
  (void)p.UnmarshalBinary(json);
  pelorin::schemes::ckks::Evaluator eval = pelorin::schemes::ckks::NewEvaluator(p, nullptr);
  const int part = static_cast<int>(state.range(0));
  for (auto _ : state) {
    if (part == 0) {
      auto r = eval.AddNew(a, b);
      benchmark::DoNotOptimize(r);
    } else if (part == 1) {
      pelorin::core::rlwe::Ciphertext c;
      benchmark::DoNotOptimize(c.UnmarshalBinary(f->a));
    } else {
      auto bytes = a.MarshalBinary();
      benchmark::DoNotOptimize(bytes);
    }
  }
}
BENCHMARK(BM_CapiAddParts)->Name("capi/Add/backend_AddNew/logN:14")->Arg(0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CapiAddParts)->Name("capi/Add/read_one_ciphertext/logN:14")->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CapiAddParts)->Name("capi/Add/write_one_ciphertext/logN:14")->Arg(2)->Unit(benchmark::kMicrosecond);

void BM_MatrixCsv(benchmark::State& state) {
  Fixture* f = Get();
  for (auto _ : state) {
    auto m = cs::CsvToMatrix(f->csv, true);
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_MatrixCsv)->Name("capi/EncryptFloatMatrix_64x8192/read_csv")->Unit(benchmark::kMillisecond)->UseRealTime();

// The whole export, CSV reading included; the host's block is freed unread.
// peak_over_table: growth of the peak resident set during the first call
// over the table's byte size (what the export needs beyond its result).
void BM_MatrixExport(benchmark::State& state) {
  Fixture* f = Get();
  size_t bytes = 0;
  double peak = 0;
  bool first = true;
  for (auto _ : state) {
    long before = 0;
    if (first) {
      std::ofstream("/proc/self/clear_refs") << "5";  // the peak resident set restarts here
      before = bench::StatusKiB("VmRSS");
    }
    void* r = EncryptFloatMatrix(f->id.data(), f->csv.data());
    if (r == nullptr) {
      state.SkipWithError("EncryptFloatMatrix failed");
      break;
    }
    bytes = BlockLength(r);
    if (first) peak = static_cast<double>(bench::StatusKiB("VmHWM") - before) * 1024.0;
    std::free(r);
    first = false;
  }
  state.counters["table_bytes"] = static_cast<double>(bytes);
  state.counters["peak_over_table"] = bytes ? peak / static_cast<double>(bytes) : 0;
  state.counters["rows/s"] = benchmark::Counter(64, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_MatrixExport)->Name("capi/EncryptFloatMatrix_64x8192/export")->Unit(benchmark::kMillisecond)->UseRealTime();

// The table of the export back to CSV text, CSV writing included.
void BM_TableDecryptExport(benchmark::State& state) {
  Fixture* f = Get();
  Bytes table = Payload(EncryptFloatMatrix(f->id.data(), f->csv.data()));
  for (auto _ : state) {
    char* text = DecryptCipherTable(f->id.data(), table.data(), table.size());
    if (text == nullptr) {
      state.SkipWithError("DecryptCipherTable failed");
      break;
    }
    std::free(text);
  }
  state.counters["rows/s"] = benchmark::Counter(64, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_TableDecryptExport)->Name("capi/DecryptCipherTable_64x8192/export")->Unit(benchmark::kMillisecond)->UseRealTime();

// The CSV writing of the decrypted rows alone.
void BM_TableCsvWrite(benchmark::State& state) {
  Fixture* f = Get();
  auto m = cs::CsvToMatrix(f->csv, true);
  if (m.Failed()) {
    state.SkipWithError("CSV");
    return;
  }
  for (auto _ : state) {
    std::string text = cs::StringToCsv(m.Value().rows);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_TableCsvWrite)->Name("capi/DecryptCipherTable_64x8192/write_csv")->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MatrixBase64(benchmark::State& state) {
  Fixture* f = Get();
  Bytes table = Payload(EncryptFloatMatrix(f->id.data(), f->csv.data()));
  for (auto _ : state) {
    std::string text = cs::EncodeBase64Url(table);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_MatrixBase64)->Name("capi/EncryptFloatMatrix_64x8192/base64url_of_table")->Unit(benchmark::kMillisecond);

}  // namespace
