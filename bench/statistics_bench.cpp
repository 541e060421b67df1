// Decryption of encrypted statistics at N = 2^14: a CBOR list of 100
// entries (names cycling through mean, variance and quantiles with k = 4),
// read, decrypted and written as JSON, as the statistics export does it.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "bench_common.hpp"
#include "lib/structs/statistics.hpp"
#include "pelorin/core/rlwe/encryptor.hpp"
#include "pelorin/core/rlwe/keygen.hpp"
#include "pelorin/schemes/ckks/encoder.hpp"
#include "pelorin/schemes/ckks/parameters.hpp"

namespace {

namespace ckks = pelorin::schemes::ckks;
namespace rlwe = pelorin::core::rlwe;
using Bytes = std::vector<uint8_t>;

constexpr int kLogN = 14;
constexpr int kEntries = 100;

struct Setup {
  ckks::Parameters params;
  std::shared_ptr<const rlwe::SecretKey> sk;
  Bytes cbor;
};

// Writes a CBOR head: the major type goes in the top three bits. A value below 24 fits in the low
// five bits, for example Head(b, 3, 4) gives 0x64. Any larger value uses additional info 27 and
// eight big-endian bytes, so Head(b, 0, 100) gives 0x1B followed by seven zero bytes and 0x64.
void Head(Bytes& b, uint8_t major, uint64_t v) {
  const auto m = static_cast<uint8_t>(major << 5);
  if (v < 24) {
    b.push_back(static_cast<uint8_t>(m | v));
    return;
  }
  b.push_back(static_cast<uint8_t>(m | 27));
  for (int i = 7; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// A text string: a major-type-3 head carrying the byte length, followed by the raw bytes.
void Text(Bytes& b, std::string_view t) {
  Head(b, 3, t.size());
  b.insert(b.end(), t.begin(), t.end());
}

Setup& Get() {
  static std::unique_ptr<Setup> s;
  if (s) return *s;
  s = std::make_unique<Setup>();
  // Parameters come from the shared chain for N = 2^14, with a default scale of 2^45.
  const bench::Chain chain = bench::ChainFor(kLogN);
  ckks::ParametersLiteral lit;
  lit.LogN = kLogN;
  lit.LogQ = chain.logQ;
  lit.LogP = chain.logP;
  lit.LogDefaultScale = 45;
  s->params = std::move(ckks::NewParametersFromLiteral(lit)).Value();
  s->sk = std::make_shared<const rlwe::SecretKey>(rlwe::NewKeyGenerator(s->params).GenSecretKeyNew().Value());
  ckks::Encoder enc = ckks::NewEncoder(s->params);
  auto encryptor = std::move(rlwe::NewEncryptor(s->params, *s->sk)).Value();
  // 33 values: i = 0 gives 0.25 and i = 32 gives 0.75, in steps of 1/64.
  std::vector<double> values(33);
  // Every slot well above the encryption noise: a variance that decodes
  // negative fails the JSON writer, as the export does.
  for (size_t i = 0; i < values.size(); ++i) values[i] = 0.25 + static_cast<double>(i) / 64;
  rlwe::Plaintext pt = ckks::NewPlaintext(s->params, s->params.MaxLevel());
  // The setup has no benchmark state to report to, so an encoding error aborts the process.
  if (enc.Encode(std::span<const double>(values), pt)) std::abort();
  // One encryption, marshalled once. All 100 entries carry the same ciphertext bytes.
  const Bytes ct = std::move(std::move(encryptor.EncryptNew(pt)).Value().MarshalBinary()).Value();

  const char* quantities[] = {"mean", "variance", "quantiles"};
  // An array head (major 4) of kEntries. Each entry is a map (major 5) of seven text-keyed pairs,
  // holding the ciphertext as a byte string (major 2) and the bounds and k as unsigned integers
  // (major 0).
  Head(s->cbor, 4, kEntries);
  for (int i = 0; i < kEntries; ++i) {
    Head(s->cbor, 5, 7);
    Text(s->cbor, "Name");
    // Three consecutive entries share a name: entries 0 to 2 are stat0 with mean, variance and
    // quantiles, and entry 99 is stat33 with mean.
    Text(s->cbor, "stat" + std::to_string(i / 3));
    Text(s->cbor, "Variable");
    Text(s->cbor, "v");
    Text(s->cbor, "Quantity");
    Text(s->cbor, quantities[i % 3]);
    Text(s->cbor, "Ciphertext");
    Head(s->cbor, 2, ct.size());
    s->cbor.insert(s->cbor.end(), ct.begin(), ct.end());
    Text(s->cbor, "MaxBound");
    Head(s->cbor, 0, 100);
    Text(s->cbor, "MinBound");
    Head(s->cbor, 0, 1);
    Text(s->cbor, "QuantilesKValue");
    Head(s->cbor, 0, 4);
  }
  return *s;
}

// Every iteration covers the whole export path: parse, build the decryptor and encoder, decrypt
// all entries and write JSON. Construction costs are therefore inside the timing. TimePer adds a
// per_entry figure over kEntries.
void BM_DecryptStatistics100(benchmark::State& state) {
  Setup& s = Get();
  for (auto _ : state) {
    lib::structs::EncryptedStatistics stats;
    if (bench::Failed(state, stats.UnmarshalBinary(s.cbor))) break;
    auto dec = rlwe::NewDecryptor(s.params, s.sk);
    if (bench::Failed(state, dec.Err())) break;
    ckks::Encoder enc = ckks::NewEncoder(s.params);
    auto results = stats.Decrypt(enc, dec.Value());
    if (bench::Failed(state, results.Err())) break;
    auto json = lib::structs::MarshalStatisticResults(results.Value());
    if (bench::Failed(state, json.Err())) break;
    benchmark::DoNotOptimize(json.Value());
  }
  bench::TimePer(state, "per_entry", kEntries);
}

// Parsing alone. The difference from the decrypt benchmark is decryption plus JSON writing.
void BM_ReadStatistics100(benchmark::State& state) {
  Setup& s = Get();
  for (auto _ : state) {
    lib::structs::EncryptedStatistics stats;
    if (bench::Failed(state, stats.UnmarshalBinary(s.cbor))) break;
    benchmark::DoNotOptimize(stats.Value.data());
  }
}

}  // namespace

// Names carry the degree tag of kLogN, in milliseconds.
BENCHMARK(BM_DecryptStatistics100)->Name("statistics/decrypt_100_entries/" + bench::Tag(kLogN))->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadStatistics100)->Name("statistics/read_100_entries/" + bench::Tag(kLogN))->Unit(benchmark::kMillisecond);
