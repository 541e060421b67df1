// Private information retrieval on the client: query generation with the
// N12Q112 preset and its parts, decryption of a full answer, BLAKE3 and
// resolving a large database index.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "bench_common.hpp"
#include "lib/hashtables/blake3.hpp"
#include "pelorin/core/rlwe/ciphertext.hpp"
#include "pelorin/core/rlwe/encryptor.hpp"
#include "pelorin/ring/ringqp/sampler.hpp"
#include "pelorin/utils/sampling/prng.hpp"
#include "pkg/smc/protocols/pir/database_index.hpp"
#include "pkg/smc/protocols/pir/query.hpp"
#include "pkg/smc/protocols/pir/response.hpp"

namespace {

namespace pir = pkg::smc::protocols::pir;
namespace rlwe = pelorin::core::rlwe;
namespace ring = pelorin::ring;
namespace sampling = pelorin::utils::sampling;

// N12Q112 with 256 x 128^2 entries; ObjectSize 1024 gives four objects per
// entry (seed + 7 polynomials), 4096 one (seed + 1 polynomial), 8192 an
// answer of two ciphertexts.
struct PirEnv {
  pir::Parameters params;
  std::shared_ptr<rlwe::SecretKey> sk;
};

// Builds one parameter set and one secret key per object size, then caches them in a
// function-local static map. Repeated runs with the same argument therefore skip key generation.
// The returned reference stays valid, because std::map does not move its elements on later
// inserts.
PirEnv& EnvFor(int64_t objectSize) {
  static std::map<int64_t, PirEnv> envs;
  auto it = envs.find(objectSize);
  if (it != envs.end()) return it->second;
  pir::ParametersLiteral lit;
  // Assigns the preset into the scheme-parameter base of the literal only, so the database-shape
  // fields below are set on top of it.
  static_cast<pir::SchemeParametersLiteral&>(lit) = pir::N12Q112;
  lit.L = 256;
  lit.D = 128;
  lit.K = 2;
  lit.ObjectSize = objectSize;
  lit.ValueNames = std::vector<std::string>(8, "v");
  PirEnv e;
  e.params = pir::NewParametersFromLiteral(lit).Value();
  e.sk = std::make_shared<rlwe::SecretKey>(e.params.GenSecretKey());
  // The environment is moved into the map, and the reference returned points to the stored entry,
  // not to the local.
  return envs[objectSize] = std::move(e);
}

void BM_PirQuery(benchmark::State& state) {
  PirEnv& env = EnvFor(state.range(0));
  // The generator is built once, so the loop times only query generation.
  pir::QueryGenerator gen(env.params, env.sk);
  uint64_t pos = 0;
  size_t bytes = 0;
  for (auto _ : state) {
    // Successive iterations ask for positions 0, 7919, 15838 and so on, so no two queries repeat
    // the same index.
    auto q = gen.GenQuery(pos++ * 7919);
    if (bench::Failed(state, q.Err())) break;
    bytes = q.Value().size();
    benchmark::DoNotOptimize(q.Value().data());
  }
  // The counter keeps the size of the last query only, and it stays 0 if the first query failed.
  state.counters["bytes_per_query"] = static_cast<double>(bytes);
}
BENCHMARK(BM_PirQuery)->ArgName("ObjectSize")->Arg(1024)->Arg(4096)->Unit(benchmark::kMillisecond);

// The parts of one compressed ciphertext (two rows of 4096): the seeded
// stream's bytes, the uniform a, the NTT of the plaintext, the whole
// encryption of zero (a, e, a*s).
void BM_PirQueryPart(benchmark::State& state) {
  PirEnv& env = EnvFor(4096);
  const pir::Parameters& p = env.params;
  const ring::Ring& rQ = *p.RingQ();
  // A fixed 64-byte seed makes the keyed stream, and so every case below, deterministic across
  // runs.
  std::vector<uint8_t> seed(64, 7);
  auto prng = std::make_shared<sampling::KeyedPRNG>(sampling::NewKeyedPRNG(seed).Value());
  // A two-row polynomial used only by case 2, where it is transformed in place on every iteration.
  ring::Poly poly(p.N(), 1);
  switch (state.range(0)) {
    case 0: {  // 2 rows x 4096 words, no rejections counted
      // 2 rows times 4096 words times 8 bytes gives 65536 bytes per read.
      std::vector<uint8_t> buf(2 * 4096 * 8);
      for (auto _ : state) benchmark::DoNotOptimize(prng->Read(buf).n);
      state.SetLabel("stream 64KiB");
      break;
    }
    case 1: {
      ring::ringqp::Ring rqp = p.RingQP();
      // The level pair is used with qp below, whose Q part has two rows and whose P part is an
      // empty polynomial.
      ring::ringqp::UniformSampler us = ring::ringqp::NewUniformSampler(prng, rqp).AtLevel(1, -1);
      ring::ringqp::Poly qp(ring::Poly(p.N(), 1), ring::Poly());
      for (auto _ : state) us.Read(qp);
      state.SetLabel("uniform a");
      break;
    }
    case 2:
      for (auto _ : state) rQ.NTT(poly, poly);
      state.SetLabel("NTT 2 rows");
      break;
    case 3: {
      rlwe::Encryptor enc = rlwe::NewEncryptor(p, env.sk).Value().WithPRNG(prng);
      // A degree-1 ciphertext at level 1; each EncryptZero call overwrites it, so no allocation is
      // timed.
      rlwe::Ciphertext ct = rlwe::NewCiphertext(p, 1, 1);
      for (auto _ : state) {
        if (bench::Failed(state, enc.EncryptZero(ct))) break;
      }
      state.SetLabel("encrypt zero");
      break;
    }
    case 4:
      // This case times constructing the encryptor and attaching the stream; the result is
      // discarded each iteration.
      for (auto _ : state) benchmark::DoNotOptimize(rlwe::NewEncryptor(p, env.sk).Value().WithPRNG(prng));
      state.SetLabel("encryptor setup");
      break;
  }
}
// DenseRange(0, 4) runs each of the five switch cases as its own benchmark.
BENCHMARK(BM_PirQueryPart)->DenseRange(0, 4)->Unit(benchmark::kMicrosecond);

void BM_PirDecrypt(benchmark::State& state) {
  PirEnv& env = EnvFor(state.range(0));
  const pir::Parameters& p = env.params;
  const uint64_t cts = static_cast<uint64_t>(p.NbPlaintextPerObject());
  // A full answer of random reduced words (the work does not depend on them).
  std::mt19937_64 rng(1);
  ring::Poly poly(p.N(), 1);
  // The response starts with an 8-byte header whose first byte holds the ciphertext count. Then
  // come 2 * cts marshalled polynomials, two per ciphertext. For ObjectSize 8192, that is a count
  // of 2 and 4 polynomials.
  std::vector<uint8_t> resp(8, 0);
  resp[0] = static_cast<uint8_t>(cts);
  for (uint64_t i = 0; i < 2 * cts; ++i) {
    for (int r = 0; r < 2; ++r) {
      // Each row is filled with words reduced by its own Q modulus, so every word is a valid
      // residue for that row.
      for (uint64_t& v : poly.Coeffs[static_cast<size_t>(r)]) v = rng() % p.Q()[static_cast<size_t>(r)];
    }
    const std::vector<uint8_t> b = poly.MarshalBinary().Value();
    resp.insert(resp.end(), b.begin(), b.end());
  }
  // The decryptor is built once, outside the loop, so only DecryptVector is timed.
  pir::Decryptor dec(env.sk, p);
  for (auto _ : state) {
    auto v = pir::DecryptVector(dec, resp);
    if (bench::Failed(state, v.Err())) break;
    benchmark::DoNotOptimize(v.Value().data());
  }
  state.counters["ciphertexts"] = static_cast<double>(cts);
}
BENCHMARK(BM_PirDecrypt)->ArgName("ObjectSize")->Arg(4096)->Arg(8192)->Unit(benchmark::kMicrosecond);

void BM_Blake3(benchmark::State& state) {
  std::vector<uint8_t> in(static_cast<size_t>(state.range(0)), 0x61);
  uint8_t out[8];
  for (auto _ : state) {
    lib::hashtables::Blake3Hash(in, out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
// Sizes 8, 32 and 63 each fit within a single 64-byte BLAKE3 block, while 1 << 20 hashes one MiB.
BENCHMARK(BM_Blake3)->Arg(8)->Arg(32)->Arg(63)->Arg(1 << 20);

// 1,000,000 hashes: reading the index bytes (sort and positions), and
// hashing as many key texts.
void BM_PirIndex(benchmark::State& state) {
  constexpr size_t kKeys = 1000000;
  std::mt19937_64 rng(3);
  // One million random 64-bit words from a fixed seed are marshalled once, so case 0 times only
  // the unmarshalling.
  std::vector<uint64_t> hashes(kKeys);
  for (uint64_t& h : hashes) h = rng();
  const std::vector<uint8_t> bytes = pir::MarshalUint64Slice(hashes);
  for (auto _ : state) {
    // A fresh index each iteration keeps both paths from inheriting the previous iteration's
    // contents.
    pir::DatabaseIndex idx;
    if (state.range(0) == 0) {
      if (bench::Failed(state, idx.UnmarshalBinary(bytes))) break;
    } else {
      char key[32];
      for (size_t i = 0; i < kKeys; ++i) {
        // This produces keys user-0000000 through user-0999999. n is the written length, 12, which
        // fits well within key[32].
        const int n = std::snprintf(key, sizeof key, "user-%07zu", i);
        idx.AddKey(std::string_view(key, static_cast<size_t>(n)));
      }
      // Resolution runs once, after all one million keys have been added.
      idx.ResolveIndex();
    }
    benchmark::DoNotOptimize(idx.Size());
  }
  state.SetLabel(state.range(0) == 0 ? "read 1M hashes" : "hash 1M keys + resolve");
}
BENCHMARK(BM_PirIndex)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
