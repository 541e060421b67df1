/*
 * Times the binary encoding of a 10-row Matrix<uint64_t> of 2^14 coefficients per row in three
 * ways: marshalling to a fresh byte vector, unmarshalling into a matrix that already has the same
 * shape, and a write-then-read round trip through a VectorSink and a SpanSource. Throughput is
 * counted from the matrix's BinarySize.
 */
#include <benchmark/benchmark.h>

#include "bench_common.hpp"
#include "pelorin/utils/structs/structs.hpp"

namespace {

using pelorin::utils::buffer::Sink;
using pelorin::utils::buffer::Source;
using pelorin::utils::buffer::SpanSource;
using pelorin::utils::buffer::VectorSink;
using pelorin::utils::structs::Matrix;

// The coefficient store of a polynomial with `rows` moduli and N = 2^14.
Matrix<uint64_t> Coefficients(int rows) {
  // Each row holds i times a fixed 64-bit constant, wrapping modulo 2^64. Every row gets the same
  // values, and only index 0 is zero.
  Matrix<uint64_t> m(static_cast<size_t>(rows));
  for (auto& r : m) {
    r.resize(1 << 14);
    for (size_t i = 0; i < r.size(); ++i) r[i] = i * 0x9E3779B97F4A7C15ULL;
  }
  return m;
}

void BM_MatrixMarshal(benchmark::State& state) {
  const Matrix<uint64_t> m = Coefficients(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto b = m.MarshalBinary();
    if (bench::Failed(state, b.Err())) break;
    benchmark::DoNotOptimize(b.Value().data());
  }
  state.SetBytesProcessed(state.iterations() * m.BinarySize());
}
BENCHMARK(BM_MatrixMarshal)->Arg(10);

// Decoding into a matrix of the same shape: no allocation.
void BM_MatrixUnmarshalReuse(benchmark::State& state) {
  const Matrix<uint64_t> m = Coefficients(static_cast<int>(state.range(0)));
  const auto bytes = m.MarshalBinary().Value();
  // The target is built with the same row count and length, so UnmarshalBinary can decode in
  // place.
  Matrix<uint64_t> into = Coefficients(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    if (bench::Failed(state, into.UnmarshalBinary(bytes))) break;
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * m.BinarySize());
}
BENCHMARK(BM_MatrixUnmarshalReuse)->Arg(10);

// Through the 4096-byte buffered writer and reader of plain streams.
void BM_MatrixPlainStreams(benchmark::State& state) {
  const Matrix<uint64_t> m = Coefficients(static_cast<int>(state.range(0)));
  Matrix<uint64_t> into = Coefficients(static_cast<int>(state.range(0)));
  VectorSink sink;
  // The full size is reserved once, and clear() keeps that capacity, so writes inside the loop
  // never grow the vector.
  sink.bytes.reserve(static_cast<size_t>(m.BinarySize()));
  for (auto _ : state) {
    sink.bytes.clear();
    auto w = m.WriteTo(static_cast<Sink&>(sink));
    // The source reads exactly the bytes just written, so ReadFrom decodes this iteration's output
    // into the preallocated matrix.
    SpanSource src(sink.bytes);
    if (bench::Failed(state, w.err)) break;
    auto r = into.ReadFrom(static_cast<Source&>(src));
    if (bench::Failed(state, r.err)) break;
    benchmark::DoNotOptimize(w.n + r.n);
  }
  // Both directions are counted: each iteration writes BinarySize bytes and reads them back.
  state.SetBytesProcessed(state.iterations() * 2 * m.BinarySize());
}
BENCHMARK(BM_MatrixPlainStreams)->Arg(10);

}  // namespace
