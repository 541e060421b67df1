// Keyed stream throughput (bytes per second) in the uniform sampler's
// 1024-byte reads, through each output-block kernel and through the default.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench_common.hpp"
#include "pelorin/utils/sampling/prng.hpp"
#include "pelorin/utils/sampling/xof_kernels.hpp"

namespace {

using namespace pelorin::utils::sampling;

// The read size comes from the argument (1024, 64 or 8 bytes), using a fixed 64-byte key. Bytes
// per second are iterations times the read size, and the label names the kernel the registry chose
// as default.
void BM_KeyedPRNGRead(benchmark::State& state) {
  std::vector<uint8_t> key(64, 7);
  KeyedPRNG prng = NewKeyedPRNG(key).Value();
  std::vector<uint8_t> buf(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    ReadResult r = prng.Read(buf);
    if (bench::Failed(state, r.err)) break;
    benchmark::DoNotOptimize(r.n);
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
  state.SetLabel(std::string(XofKernelRegistry().Chosen().name));
}
BENCHMARK(BM_KeyedPRNGRead)->Arg(1024)->Arg(64)->Arg(8);

// Forces one given kernel after Init with an unknown output length. Each iteration reads 1024
// bytes.
void BM_XofKernel(benchmark::State& state, const XofKernel* kernel) {
  Blake2Xb xof;
  std::vector<uint8_t> key(64, 7);
  if (bench::Failed(state, xof.Init(key, Blake2Xb::kUnknownLength))) return;
  xof.UseKernel(*kernel);
  std::vector<uint8_t> buf(1024);
  for (auto _ : state) {
    benchmark::DoNotOptimize(xof.Read(buf));
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1024);
}

const bool kRegistered = [] {
  // One benchmark per registered kernel, named BM_XofKernel/<kernel name>/1024, with the kernel
  // pointer passed as the extra argument.
  for (const XofKernel* k : XofKernelRegistry().All())
    benchmark::RegisterBenchmark(("BM_XofKernel/" + std::string(k->name) + "/1024").c_str(), BM_XofKernel, k);
  return true;
}();

}  // namespace
