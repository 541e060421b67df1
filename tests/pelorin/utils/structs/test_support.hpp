#pragma once
// Shared fixtures of the container tests: a small element type that carries
// a Vector (so nested forms exercise every layer), an allocator that records
// the largest request, and byte helpers.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "pelorin/utils/buffer/buffer.hpp"
#include "pelorin/utils/buffer/encoding.hpp"
#include "pelorin/utils/structs/structs.hpp"

namespace pelorin::utils::structs::testing {

using buffer::IOResult;
using Bytes = std::vector<uint8_t>;

// Byte form: a 1-byte tag, then the words as a Vector of uint64.
struct Elem {
  static constexpr std::string_view kTypeName = "*structs.testElem";
  uint8_t tag = 0;
  Vector<uint64_t> words;

  int64_t BinarySize() const { return 1 + words.BinarySize(); }
  IOResult WriteTo(buffer::Writer& w) const {
    IOResult r = buffer::WriteUint8(w, tag);
    if (r.err) return r;
    IOResult r2 = words.WriteTo(w);
    return {r.n + r2.n, r2.err};
  }
  IOResult ReadFrom(buffer::Reader& rd) {
    IOResult r = buffer::ReadUint8(rd, &tag);
    if (r.err) return r;
    IOResult r2 = words.ReadFrom(rd);
    return {r.n + r2.n, r2.err};
  }
  Elem CopyNew() const { return Elem{tag, words.CopyNew()}; }
  bool Equal(const Elem& o) const { return tag == o.tag && words.Equal(o.words); }
};

// Codec operations only: no CopyNew, no Equal.
struct Bare {
  static constexpr std::string_view kTypeName = "*structs.testBare";
  uint64_t v = 0;
  int64_t BinarySize() const { return 8; }
  IOResult WriteTo(buffer::Writer& w) const { return buffer::WriteUint64(w, v); }
  IOResult ReadFrom(buffer::Reader& r) { return buffer::ReadUint64(r, &v); }
};

// CopyNew returning a handle, Equal taking a pointer.
struct Handle {
  static constexpr std::string_view kTypeName = "*structs.testHandle";
  std::vector<int> data;
  std::unique_ptr<Handle> CopyNew() const { return std::make_unique<Handle>(Handle{data}); }
  bool Equal(const Handle* o) const { return data == o->data; }
};

// Records the largest single allocation made through it.
inline size_t g_largest_alloc = 0;
template <class T>
struct CountingAlloc {
  using value_type = T;
  CountingAlloc() = default;
  template <class U>
  CountingAlloc(const CountingAlloc<U>&) {}  // NOLINT
  T* allocate(size_t n) {
    g_largest_alloc = std::max(g_largest_alloc, n * sizeof(T));
    return std::allocator<T>{}.allocate(n);
  }
  void deallocate(T* p, size_t n) { std::allocator<T>{}.deallocate(p, n); }
  template <class U>
  bool operator==(const CountingAlloc<U>&) const {
    return true;
  }
};

inline Bytes Le64(uint64_t v) {
  Bytes b(8);
  for (int i = 0; i < 8; ++i) b[static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
  return b;
}

inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A plain sink that fails every write.
class FailingSink final : public buffer::Sink {
 public:
  IOResult Write(std::span<const uint8_t>) override { return {0, Error::New("sink closed")}; }
};

}  // namespace pelorin::utils::structs::testing
