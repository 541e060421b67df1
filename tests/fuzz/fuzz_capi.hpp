#pragma once
// What the fuzz targets of the C interface share. Each fuzz_capi_<export>.cpp
// drives one export (or one family of exports that take nothing but an
// identifier) through the C function itself, with the buffer rules a host
// uses: texts as NUL-terminated copies, byte buffers with their sizes,
// results freed with free().
//
// Every call must give either a result or a null whose last error is a plain
// error: never a crash, an escaped exception, a fault ("internal fault: ..."),
// an unknown failure or an allocation failure (inputs are small; a result
// the heap cannot hold means an allocation far beyond the input's size). A
// result block must hold what its kind promises (a C string up to its
// NUL, a length-prefixed block its length; exactly, under AddressSanitizer).
//
// A target includes this header once and defines
//
//   std::vector<fuzz::Bytes> fuzz::capi::Seeds();     // from the library's writers
//   extern "C" int LLVMFuzzerTestOneInput(const uint8_t*, size_t);
//
// Seeds are written by the target itself (its operator and the library's
// writers live in the same process): under libFuzzer, FUZZ_WRITE_SEEDS=<dir>
// makes LLVMFuzzerInitialize write <dir>/<target>/seed-N and exit; the
// replay program of the other builds (fuzz_replay_main.cpp, all targets in
// one program) runs the seeds in memory, then the files it is given. A
// target may know what its own seeds must give (Expected: encryptions are
// under the process's own keys); such checks run where the seeds run in
// memory: in the replay program, and once at the start of a libFuzzer run.
//
// Inputs of several parts: every part but the last is a 4-byte little-endian
// length and that many bytes; Split cuts what is there (a short input gives
// short or empty parts), Join builds the form.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define FUZZ_CAPI_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FUZZ_CAPI_ASAN 1
#endif
#endif
#if defined(FUZZ_CAPI_ASAN)
#include <sanitizer/allocator_interface.h>
#elif defined(__GLIBC__)
#include <malloc.h>
#endif

#include "fuzz_check.hpp"
#include "internal/python/cryptoso/frame.hpp"
#include "internal/python/cryptoso/morvel.h"
#include "internal/python/cryptoso/operators.hpp"

namespace fuzz::capi {

std::vector<Bytes> Seeds();

// ---- the process ---------------------------------------------------------------

// Failures write a log line to standard output; a fuzzing run makes
// millions of them. Done once, before the first call.
inline void Quiet() {
  static const bool done = [] {
    std::fflush(stdout);
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) {
      ::dup2(null, STDOUT_FILENO);
      ::close(null);
    }
    return true;
  }();
  (void)done;
}

// The last error, which must be a plain error after a failed call.
inline std::string CheckedFailure(const char* what) {
  char* e = GetLastGoError();
  FUZZ_REQUIRE(e != nullptr, "{}: GetLastGoError gave null", what);
  std::string msg(e);
  std::free(e);
  FUZZ_REQUIRE(!msg.empty(), "{}: null result without a last error", what);
  for (const char* bad : {"internal fault", "unknown failure", "out of memory"}) {
    FUZZ_REQUIRE(msg.rfind(bad, 0) != 0, "{}: {}", what, msg);
  }
  return msg;
}

// A result block holds (at least) the bytes its kind promises: exactly that
// many under AddressSanitizer, which knows each allocation's size; no fewer
// where the C library tells the usable size.
inline void CheckAllocation(const void* r, size_t size, const char* what) {
  const size_t want = size == 0 ? 1 : size;  // an empty result is one byte, never null
#if defined(FUZZ_CAPI_ASAN)
  const size_t got = __sanitizer_get_allocated_size(r);
  FUZZ_REQUIRE(got == want, "{}: result block of {} bytes where {} are due", what, got, want);
#elif defined(__GLIBC__)
  const size_t got = malloc_usable_size(const_cast<void*>(r));
  FUZZ_REQUIRE(got >= want, "{}: result block of {} bytes where {} are due", what, got, want);
#else
  (void)r, (void)want, (void)what;
#endif
}

// A C-string result: its text, or nothing after a checked failure.
inline std::optional<std::string> CString(char* r, const char* what) {
  if (r == nullptr) {
    CheckedFailure(what);
    return std::nullopt;
  }
  std::string s(r);
  // The host reads up to the first NUL: a text with one inside would reach it cut.
  CheckAllocation(r, s.size() + 1, what);
  std::free(r);
  return s;
}

// A length-prefixed block: its bytes, or nothing after a checked failure.
inline std::optional<Bytes> Block(void* r, const char* what) {
  if (r == nullptr) {
    CheckedFailure(what);
    return std::nullopt;
  }
  const auto* p = static_cast<const uint8_t*>(r);
  uint64_t n = 0;
  for (int i = 7; i >= 0; --i) n = (n << 8) | p[i];
  FUZZ_REQUIRE(n < (uint64_t{1} << 31), "{}: block length {}", what, n);
  CheckAllocation(r, 8 + static_cast<size_t>(n), what);
  Bytes out(p + 8, p + 8 + n);
  std::free(r);
  return out;
}

// A raw block of a known size: its bytes, or nothing after a checked failure.
inline std::optional<Bytes> RawBlock(void* r, size_t size, const char* what) {
  if (r == nullptr) {
    CheckedFailure(what);
    return std::nullopt;
  }
  CheckAllocation(r, size, what);
  Bytes out(static_cast<const uint8_t*>(r), static_cast<const uint8_t*>(r) + size);
  std::free(r);
  return out;
}

// A value a seed writer needs: a failure ends the program.
template <class T>
T Must(std::optional<T> v, const char* what) {
  if (!v) {
    char* e = GetLastGoError();
    std::fprintf(stderr, "fuzz seeds: %s failed: %s\n", what, e ? e : "?");
    std::exit(1);
  }
  return std::move(*v);
}

// ---- inputs ----------------------------------------------------------------------

inline std::vector<std::span<const uint8_t>> Split(const uint8_t* data, size_t size, size_t parts) {
  std::vector<std::span<const uint8_t>> out;
  std::span<const uint8_t> rest(data, size);
  for (size_t i = 0; i + 1 < parts; ++i) {
    size_t n = 0;
    if (rest.size() >= 4) {
      n = static_cast<size_t>(rest[0]) | static_cast<size_t>(rest[1]) << 8 | static_cast<size_t>(rest[2]) << 16 |
          static_cast<size_t>(rest[3]) << 24;
      rest = rest.subspan(4);
    } else {
      rest = {};
    }
    if (n > rest.size()) n = rest.size();
    out.push_back(rest.first(n));
    rest = rest.subspan(n);
  }
  out.push_back(rest);
  return out;
}

inline Bytes Join(std::initializer_list<std::span<const uint8_t>> parts) {
  Bytes out;
  size_t i = 0;
  for (auto p : parts) {
    if (++i < parts.size()) {
      const auto n = static_cast<uint32_t>(p.size());
      for (int k = 0; k < 4; ++k) out.push_back(static_cast<uint8_t>(n >> (8 * k)));
    }
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

inline std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline Bytes ToBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A selector byte, then the rest. (Sized once: g++ 12 misreads an insert
// after a one-byte list as out of bounds.)
inline Bytes WithSelector(uint8_t selector, std::span<const uint8_t> rest) {
  Bytes out(rest.size() + 1);
  out[0] = selector;
  std::copy(rest.begin(), rest.end(), out.begin() + 1);
  return out;
}

// A text argument as the host passes it: a NUL-terminated copy (an embedded
// NUL ends the text, as it would for the host).
inline std::string Text(std::span<const uint8_t> b) {
  const std::string_view t = AsText(b);
  return std::string(t.substr(0, t.find('\0')));
}

// A byte buffer as the host passes it: a copy of its own, so that reading
// past the size is caught; never a null pointer (an empty input passes a
// valid pointer with size 0).
struct Buffer {
  explicit Buffer(std::span<const uint8_t> b) : bytes(b.begin(), b.end()) {}
  void* data() { return bytes.empty() ? static_cast<void*>(&empty) : bytes.data(); }
  size_t size() const { return bytes.size(); }
  Bytes bytes;
  uint8_t empty = 0;
};

// The host's way to decode base64url text: DecodeBase64UrlSize for the
// count, then DecodeBase64Url for the raw block of that many bytes. The two
// agree: both fail (the size 0, a checked failure) or both succeed.
inline std::optional<Bytes> HostDecode(std::string text) {
  const size_t n = DecodeBase64UrlSize(text.data());
  void* r = DecodeBase64Url(text.data());
  if (r == nullptr) {
    FUZZ_REQUIRE(n == 0, "DecodeBase64Url failed where DecodeBase64UrlSize counted {} bytes", n);
    CheckedFailure("DecodeBase64Url");
    return std::nullopt;
  }
  return RawBlock(r, n, "DecodeBase64Url");
}

// Inputs the target skipped without a call (ones whose cost would be that of
// the parameters or of the table they ask for, not of the export's reading).
// Their number is written to standard error at exit ("==fuzz skipped== N"),
// where scripts/fuzz reports it.
inline size_t& SkippedInputs() {
  static size_t n = [] {
    std::atexit([] { std::fprintf(stderr, "==fuzz skipped== %zu\n", SkippedInputs()); });
    return size_t{0};
  }();
  return n;
}
inline int Skip() {
  ++SkippedInputs();
  return 0;
}

// ---- expected results --------------------------------------------------------------

// What a target's own inputs must give: Seeds() files each input it makes
// with its expected value, the run looks its input up. Only the inputs made
// in this process are known (encryptions are under this process's keys):
// the seeds that the replay program and the start of a libFuzzer run (see
// LLVMFuzzerInitialize) pass in memory.
template <class V>
class Expected {
 public:
  Bytes File(Bytes input, V value) {
    map_.insert_or_assign(std::string(AsText(input)), std::move(value));
    return input;
  }
  const V* Find(std::span<const uint8_t> input) const {
    auto it = map_.find(std::string(AsText(input)));
    return it == map_.end() ? nullptr : &it->second;
  }

 private:
  std::unordered_map<std::string, V> map_;  // by the input's bytes
};

// ---- the operator ------------------------------------------------------------------

// Small CKKS parameters (N = 32), deep enough for a polynomial of degree 2.
inline constexpr std::string_view kSmallParams = R"({"LogN":5,"LogQ":[55,45,45,45],"LogP":[61],"LogDefaultScale":45})";

inline std::string B64(std::string_view text) {
  std::string s(text);
  return Must(CString(EncodeBase64Url(s.data(), s.size()), "EncodeBase64Url"), "EncodeBase64Url");
}

// Tiny CKKS parameters (N = 16, one modulus and a special one) for targets
// whose runs make keys or many ciphertexts: values up to 2^29 decrypt.
inline constexpr std::string_view kTinyParams = R"({"LogN":4,"LogQ":[60],"LogP":[60],"LogDefaultScale":30})";

// A new operator of the parameters (JSON), without keys.
inline std::string NewOperator(std::string_view params) {
  Quiet();
  std::string b64 = B64(params);
  return Must(CString(NewCkksOperatorFromB64Parameters(b64.data()), "new operator"), "new operator");
}

// The operator with a key pair, a relinearization key, and encryptor,
// decryptor and evaluator.
inline std::string Readied(std::string op) {
  Must(CString(GenKeyPair(op.data()), "GenKeyPair"), "GenKeyPair");
  Must(CString(GenRelinearizationKey(op.data()), "GenRelinearizationKey"), "GenRelinearizationKey");
  Must(CString(InstantiateScheme(op.data()), "InstantiateScheme"), "InstantiateScheme");
  return op;
}

// Drops an operator the target made, so that memory stays flat over
// millions of runs (the exports never drop one).
inline void DropOperator(const std::string& id) {
  namespace cs = internal::python::cryptoso;
  std::lock_guard<std::mutex> lock(cs::ExportMutex());
  cs::CkksOperators().Erase(id);
}

// The number of operators filed.
inline size_t OperatorCount() {
  namespace cs = internal::python::cryptoso;
  std::lock_guard<std::mutex> lock(cs::ExportMutex());
  return cs::CkksOperators().Size();
}

// Whether an operator is filed under the text.
inline bool OperatorExists(const std::string& id) {
  namespace cs = internal::python::cryptoso;
  std::lock_guard<std::mutex> lock(cs::ExportMutex());
  return cs::CkksOperators().Get(id).Ok();
}

// The ready operators, one of each parameter set, readied: the small one
// serves every target that needs depth; the tiny one the targets whose runs
// make many ciphertexts. Their keys never change: targets that make keys use
// operators of their own.
inline const std::string& ReadyOperator() {
  static const std::string id = Readied(NewOperator(kSmallParams));
  return id;
}
inline const std::string& ReadyTinyOperator() {
  static const std::string id = Readied(NewOperator(kTinyParams));
  return id;
}

// The byte form (no length prefix) of a fresh encryption of an integer.
inline Bytes EncryptedNumber(const char* number) {
  std::string id = ReadyOperator();
  std::string n(number);
  return Must(Block(EncryptNumber(id.data(), n.data()), "EncryptNumber"), "EncryptNumber");
}

// The message of the last DecryptedNumber that failed.
inline std::string& DecryptFailure() {
  static std::string message;
  return message;
}

// The last failure was a value beyond the signed 64-bit range: a result that
// decrypts, just not to a number the export can return.
inline bool DecryptedBeyondTheRange() { return DecryptFailure().rfind("decrypted value ", 0) == 0; }

// The integer that a ciphertext's byte form decrypts to under the ready
// operator, or nothing after a checked failure (kept in DecryptFailure).
inline std::optional<int64_t> DecryptedNumber(std::span<const uint8_t> ct) {
  std::string id = ReadyOperator();
  Buffer in(ct);
  void* raw = DecryptNumber(id.data(), in.data(), in.size());
  if (raw == nullptr) {
    DecryptFailure() = CheckedFailure("DecryptNumber");
    return std::nullopt;
  }
  std::optional<Bytes> b = RawBlock(raw, 8, "DecryptNumber");
  if (!b) return std::nullopt;
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | (*b)[static_cast<size_t>(i)];
  return static_cast<int64_t>(v);
}

}  // namespace fuzz::capi

#if !defined(FUZZ_CAPI_REPLAY)
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

// Under libFuzzer: FUZZ_WRITE_SEEDS=<dir> writes the target's seeds to
// <dir>/<target name>/seed-N and exits. Otherwise the seeds are made and run
// once in memory before fuzzing starts, so that the results a target knows
// (its own encryptions, under this process's keys) are checked here too;
// the seed files the fuzzer reads come from the writing process.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz::capi::Quiet();
  const char* dir = std::getenv("FUZZ_WRITE_SEEDS");
  if (dir == nullptr || *dir == '\0') {
    for (const fuzz::Bytes& seed : fuzz::capi::Seeds()) LLVMFuzzerTestOneInput(seed.data(), seed.size());
    return 0;
  }
  const std::string name = std::filesystem::path((*argv)[0]).filename().string();
  const std::filesystem::path out = std::filesystem::path(dir) / name;
  std::filesystem::create_directories(out);
  size_t i = 0;
  for (const fuzz::Bytes& seed : fuzz::capi::Seeds()) {
    std::ofstream f(out / ("seed-" + std::to_string(i++)), std::ios::binary);
    f.write(reinterpret_cast<const char*>(seed.data()), static_cast<std::streamsize>(seed.size()));
  }
  std::fprintf(stderr, "%s: %zu seeds in %s\n", name.c_str(), i, out.c_str());
  std::exit(0);
  (void)argc;
}
#endif
