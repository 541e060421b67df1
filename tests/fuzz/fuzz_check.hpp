#pragma once
// Shared checks of the fuzz targets.
//
// Every reader of outside input is driven two ways: the whole-buffer reader
// (UnmarshalBinary over the input) and the streaming reader (ReadFrom over a
// plain source, so that it runs through a buffered reader, with short reads).
// The two must agree on acceptance and on the value read. Whatever is
// accepted must write back, read back equal and write back to the same
// bytes; a truncated valid form must fail with end of stream innermost.
//
// A violated check prints what it saw and aborts, so that libFuzzer keeps
// the input. Nothing here catches exceptions: a Fault that escapes a reader
// is a finding of its own.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "pelorin/utils/buffer/buffer.hpp"
#include "pelorin/utils/errors.hpp"

namespace fuzz {

using Bytes = std::vector<uint8_t>;
using pelorin::utils::Error;
using pelorin::utils::buffer::IOResult;

[[noreturn]] inline void Fail(const char* file, int line, const std::string& what) {
  std::fprintf(stderr, "\n==fuzz check failed== %s:%d: %s\n", file, line, what.c_str());
  std::fflush(stderr);
  std::abort();
}

#define FUZZ_REQUIRE(cond, ...)                                                       \
  do {                                                                                \
    if (!(cond)) ::fuzz::Fail(__FILE__, __LINE__, "(" #cond ") " + fmt::format(__VA_ARGS__)); \
  } while (0)

inline std::string_view AsText(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

inline bool IsEOF(const Error& e) { return pelorin::utils::Is(e, pelorin::utils::ErrEOF()); }

// A short hex dump for messages (the first 64 bytes).
inline std::string Hex(std::span<const uint8_t> b) {
  std::string s;
  for (size_t i = 0; i < b.size() && i < 64; ++i) s += fmt::format("{:02x}", b[i]);
  if (b.size() > 64) s += fmt::format("...({} bytes)", b.size());
  return s;
}

// FNV-1a of the input: picks the read chunk and a truncation point, so that
// one input always runs the same way.
inline uint64_t Digest(std::span<const uint8_t> b) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (uint8_t x : b) h = (h ^ x) * 0x100000001b3ULL;
  return h;
}

// Reads through a plain source that hands out at most `chunk` bytes per call;
// the codec's Source overload wraps it in a buffered reader.
template <class T>
IOResult ReadStream(T& obj, std::span<const uint8_t> data, size_t chunk) {
  pelorin::utils::buffer::SpanSource src(data, chunk);
  return obj.ReadFrom(static_cast<pelorin::utils::buffer::Source&>(src));
}

// The chunk of the streaming read: every size from one byte up, then "all".
inline size_t ChunkFor(std::span<const uint8_t> data) {
  const uint64_t k = Digest(data) % 67;
  return k == 66 ? SIZE_MAX : static_cast<size_t>(k + 1);
}

// The bytes of the value through MarshalBinary, which must succeed for a
// value that was accepted.
template <class T>
Bytes MustMarshal(const T& obj, const char* what) {
  auto r = obj.MarshalBinary();
  FUZZ_REQUIRE(r.Ok(), "{}: accepted value does not write back: {}", what, r.Err());
  return std::move(r).Value();
}

// The same bytes through WriteTo on a plain sink (a buffered writer).
template <class T>
Bytes StreamBytes(const T& obj, const char* what) {
  pelorin::utils::buffer::VectorSink sink;
  IOResult w = obj.WriteTo(static_cast<pelorin::utils::buffer::Sink&>(sink));
  FUZZ_REQUIRE(!w.err, "{}: WriteTo failed where MarshalBinary succeeded: {}", what, w.err);
  FUZZ_REQUIRE(w.n == static_cast<int64_t>(sink.bytes.size()), "{}: WriteTo counted {} bytes, wrote {}", what, w.n,
               sink.bytes.size());
  return std::move(sink.bytes);
}

struct BinaryOptions {
  // A truncated valid form must fail with end of stream.
  bool truncation = true;
  // BinarySize() must be the length of the written form.
  bool binary_size = true;
  // WriteTo on a plain sink must give the MarshalBinary bytes.
  bool write_to = true;
};

// The checks of a binary codec T. make() gives a fresh value to read into;
// equal(a, b) is the value equality (the written bytes are compared besides).
template <class T, class Make, class Equal>
void CheckBinaryCodec(std::span<const uint8_t> data, const char* what, Make make, Equal equal,
                      BinaryOptions opt = {}) {
  T whole = make();
  const Error ew = whole.UnmarshalBinary(data);
  T stream = make();
  const IOResult rs = ReadStream(stream, data, ChunkFor(data));

  FUZZ_REQUIRE(ew.Ok() == rs.err.Ok(), "{}: whole-buffer reader says [{}], streaming reader says [{}] on {}", what, ew,
               rs.err, Hex(data));
  if (!ew.Ok()) {
    FUZZ_REQUIRE(IsEOF(ew) == IsEOF(rs.err),
                 "{}: readers disagree on end of stream: whole-buffer [{}], streaming [{}] on {}", what, ew, rs.err,
                 Hex(data));
    return;
  }
  FUZZ_REQUIRE(rs.n >= 0 && static_cast<size_t>(rs.n) <= data.size(), "{}: streaming reader counted {} of {} bytes",
               what, rs.n, data.size());
  FUZZ_REQUIRE(equal(whole, stream), "{}: whole-buffer and streaming readers read different values from {}", what,
               Hex(data));

  const Bytes out = MustMarshal(whole, what);
  FUZZ_REQUIRE(MustMarshal(stream, what) == out, "{}: the two values read write different bytes", what);
  if constexpr (requires { whole.BinarySize(); }) {
    if (opt.binary_size) {
      FUZZ_REQUIRE(whole.BinarySize() == static_cast<int64_t>(out.size()), "{}: BinarySize {} but {} bytes written",
                   what, whole.BinarySize(), out.size());
    }
  }
  if (opt.write_to) {
    FUZZ_REQUIRE(StreamBytes(whole, what) == out, "{}: WriteTo and MarshalBinary write different bytes", what);
  }

  T again = make();
  const Error ea = again.UnmarshalBinary(out);
  FUZZ_REQUIRE(ea.Ok(), "{}: written form does not read back: [{}] on {}", what, ea, Hex(out));
  FUZZ_REQUIRE(equal(whole, again), "{}: value read back differs", what);
  FUZZ_REQUIRE(MustMarshal(again, what) == out, "{}: second write gives different bytes", what);

  if (opt.truncation && !out.empty()) {
    const size_t cuts[] = {0, out.size() - 1, static_cast<size_t>(Digest(data) % out.size())};
    for (size_t cut : cuts) {
      const std::span<const uint8_t> part(out.data(), cut);
      T t = make();
      const Error et = t.UnmarshalBinary(part);
      FUZZ_REQUIRE(IsEOF(et), "{}: form cut to {} of {} bytes gives [{}], not end of stream", what, cut, out.size(),
                   et);
      T ts = make();
      const IOResult rt = ReadStream(ts, part, ChunkFor(data));
      FUZZ_REQUIRE(IsEOF(rt.err), "{}: streamed form cut to {} of {} bytes gives [{}], not end of stream", what, cut,
                   out.size(), rt.err);
    }
  }
}

// Value equality through Equal().
struct ByEqual {
  template <class T>
  bool operator()(const T& a, const T& b) const {
    return a.Equal(b);
  }
};

// Value equality through the written bytes (for types without Equal).
struct ByBytes {
  template <class T>
  bool operator()(const T& a, const T& b) const {
    auto x = a.MarshalBinary();
    auto y = b.MarshalBinary();
    if (!x.Ok() || !y.Ok()) return x.Ok() == y.Ok();
    return x.Value() == y.Value();
  }
};

template <class T>
T Fresh() {
  return T();
}

}  // namespace fuzz
