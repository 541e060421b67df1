// The benchmark program's entry point and the helpers of bench_common.hpp.
// Exits non-zero when a timed call failed or when no benchmark matched the
// filter, so a smoke run catches both.
#include <fmt/format.h>

#include <cstdio>
#include <map>
#include <stdexcept>

#include "bench_common.hpp"

namespace bench {

namespace rlwe = pelorin::core::rlwe;

namespace {
// Set by Failed from whichever benchmark hits an error and read once by main after every benchmark
// has run; being atomic, writes from benchmark threads do not race with each other.
std::atomic<bool> gFailed{false};
}  // namespace

Chain ChainFor(int logN) {
  // Only degrees 2^14 to 2^16 have a chain; any other degree throws, so Tag and EnvFor throw for
  // it too.
  if (logN < 14 || logN > 16) throw std::invalid_argument("no modulus chain for this degree");
  const int scale = 1 << (logN - 14);
  Chain c;
  c.logQ = {60};
  // scale is 1, 2 or 4, so Q gets 7, 14 or 28 moduli: one 60-bit modulus followed by 45-bit ones.
  // For example, logN 15 gives scale 2 and resize(14, 45), which is 60 then thirteen 45s.
  c.logQ.resize(static_cast<size_t>(7 * scale), 45);
  c.logP.assign(logN == 14 ? 2 : logN == 15 ? 3 : 5, 61);
  return c;
}

// fmt rather than string concatenation: g++ 12 reports a false overlap in
// the inlined concatenations under -O2 (-Wrestrict).
std::string Chain::Name() const { return fmt::format("Q{}P{}", logQ.size(), logP.size()); }

// Builds the chain to count its moduli, so Tag(15) gives "logN:15/Q14P3".
std::string Tag(int logN) { return fmt::format("logN:{}/{}", logN, ChainFor(logN).Name()); }

Env& EnvFor(int logN) {
  static std::map<int, std::unique_ptr<Env>> cache;
  // operator[] inserts an empty pointer on first lookup. If the parameters fail below, the throw
  // leaves that entry empty and a later call tries again.
  auto& e = cache[logN];
  if (e) return *e;
  const Chain chain = ChainFor(logN);
  rlwe::ParametersLiteral lit;
  lit.LogN = logN;
  lit.LogQ = chain.logQ;
  lit.LogP = chain.logP;
  lit.NTTFlag = true;
  auto params = rlwe::NewParametersFromLiteral(lit);
  if (!params.Ok()) throw std::runtime_error(fmt::format("parameters {}: {}", Tag(logN), params.Err().Message()));
  e = std::make_unique<Env>();
  e->params = std::move(params).Value();
  // The key generator is kept in Env, not dropped, so other benchmark files can derive further
  // keys (relinearization, Galois) for the same secret key.
  e->kg = std::make_unique<rlwe::KeyGenerator>(rlwe::NewKeyGenerator(e->params));
  e->sk = e->kg->GenSecretKeyNew().Value();
  e->pk = e->kg->GenPublicKeyNew(e->sk);
  return *e;
}

void RegisterPerDegree(const std::string& name, std::function<void(benchmark::State&, int)> fn,
                       benchmark::TimeUnit unit) {
  for (const int logN : kLogNs) {
    benchmark::RegisterBenchmark(fmt::format("{}/{}", name, Tag(logN)).c_str(),
                                 [fn, logN](benchmark::State& st) { fn(st, logN); })
        ->Unit(unit);
  }
}

bool Failed(benchmark::State& state, const pelorin::utils::Error& err) {
  // An unset error returns false and leaves the state untouched.
  if (!err) return false;
  gFailed = true;
  // SkipWithError only marks the run; the caller still has to break out of its timing loop, as the
  // returned true tells it to.
  state.SkipWithError(err.Message().c_str());
  return true;
}

bool AnyFailed() noexcept { return gFailed; }

}  // namespace bench

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const size_t ran = benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // RunSpecifiedBenchmarks reports how many benchmarks ran; zero means the filter matched none.
  if (ran == 0) {
    std::fprintf(stderr, "morvel_bench: no benchmark matches the filter\n");
    return 1;
  }
  if (bench::AnyFailed()) {
    std::fprintf(stderr, "morvel_bench: a timed call failed (see the errors above)\n");
    return 1;
  }
  return 0;
}
