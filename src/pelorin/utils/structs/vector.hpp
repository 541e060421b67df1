#pragma once
// Vector<T>: the generic serialisable sequence.
//
// Byte form (little-endian): an 8-byte element count n, then the n elements
// back to back: w-byte words for a primitive kind of width w, each element's
// own byte form otherwise (no length or separator between them).
//
// Vector<T> is a std::vector<T> with the codec operations. The same
// operations exist as free functions over any std::vector<T> (WriteVector,
// ReadVector, ...), so types that keep plain vectors share the byte form.
//
// Reading never trusts the stored count for memory: storage is sized from
// the count only when the reader can show that many elements' bytes are at
// hand (a Buffer's Size() is what is left of it); otherwise it grows as the
// elements arrive, so a huge count over a short input ends in the reader's
// end-of-stream error after allocating no more than the input justified.
#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "pelorin/utils/buffer/buffer.hpp"
#include "pelorin/utils/buffer/encoding.hpp"
#include "pelorin/utils/errors.hpp"
#include "pelorin/utils/slices.hpp"
#include "pelorin/utils/structs/element.hpp"
#include "pelorin/utils/type_name.hpp"

namespace pelorin::utils::structs {

// ---- free functions over std::vector<T> ----

// 8 + n·w (primitive) or 8 + the sum of the elements' BinarySize.
template <class T>
  requires Primitive<T> || BinarySizer<T>
int64_t VectorBinarySize(std::span<const T> v) {
  if constexpr (Primitive<T>) {
    return 8 + static_cast<int64_t>(v.size()) * static_cast<int64_t>(sizeof(T));
  } else {
    int64_t n = 8;
    for (const T& e : v) n += static_cast<int64_t>(e.BinarySize());
    return n;
  }
}

// Writes the count and the elements, then flushes w once.
template <class T>
  requires Primitive<T> || WriterTo<T>
IOResult WriteVector(buffer::Writer& w, std::span<const T> v) {
  IOResult res = buffer::WriteAsUint64(w, static_cast<int64_t>(v.size()));
  if (res.err) return res;
  int64_t total = res.n;
  if constexpr (Primitive<T>) {
    // The adapter's own message ("buffer.WriteAsUint64Slice[uint64]: ...")
    // is the whole context: it is not wrapped a second time.
    IOResult r = buffer::WriteAsSlice<sizeof(T)>(w, v);
    total += r.n;
    if (r.err) return {total, r.err};
  } else {
    for (const T& e : v) {
      IOResult r = e.WriteTo(w);
      total += r.n;
      if (r.err) return {total, Errorf("{}.WriteTo: {}", TypeName<T>(), r.err)};
    }
  }
  return {total, w.Flush()};
}

namespace detail {

// Fills v[at, at + count) (already sized) from r, one bulk read.
template <Primitive T, class A>
IOResult ReadPrimitiveRange(buffer::Reader& r, std::vector<T, A>& v, size_t at) {
  return buffer::ReadAsSlice<sizeof(T)>(r, std::span<T>(v.data() + at, v.size() - at));
}

}  // namespace detail

// Reads a vector into v. Storage is reused when it holds the stored count;
// existing elements are read in place (reusing their own storage).
template <class T, class A>
  requires Primitive<T> || ReaderFrom<T>
IOResult ReadVector(buffer::Reader& r, std::vector<T, A>& v) {
  int64_t stored = 0;
  IOResult res = buffer::ReadAsUint64(r, &stored);
  if (res.err) return res;
  // Counts of 2^63 and above arrive negative: as unsigned words they are
  // simply more than any input can back.
  const auto count = static_cast<uint64_t>(stored);
  int64_t total = res.n;

  if constexpr (Primitive<T>) {
    constexpr uint64_t w = sizeof(T);
    const auto avail = static_cast<uint64_t>(std::max<int64_t>(r.Size(), 0));
    if (count <= v.capacity()) {
      v.resize(static_cast<size_t>(count));  // reuse, no allocation
    } else if (count <= avail / w) {
      std::vector<T, A> fresh(static_cast<size_t>(count), v.get_allocator());
      v.swap(fresh);
    } else {
      // The reader cannot show the bytes in advance: take them in chunks
      // of what it holds or of what has arrived so far, whichever is more,
      // so storage at most doubles what the input has delivered.
      v.clear();
      while (v.size() < count) {
        const uint64_t held = static_cast<uint64_t>(std::max<int64_t>(r.Size(), 0)) / w;
        const uint64_t step = std::max<uint64_t>({held, static_cast<uint64_t>(v.size()), 1});
        const uint64_t chunk = std::min<uint64_t>(count - v.size(), step);
        const size_t at = v.size();
        v.resize(at + static_cast<size_t>(chunk));
        IOResult rr = detail::ReadPrimitiveRange(r, v, at);
        total += rr.n;
        if (rr.err) return {total, rr.err};
      }
      return {total, {}};
    }
    IOResult rr = detail::ReadPrimitiveRange(r, v, 0);
    total += rr.n;
    return {total, rr.err};
  } else {
    if (count < v.size()) v.resize(static_cast<size_t>(count));
    for (uint64_t i = 0; i < count; ++i) {
      if (i == v.size()) v.emplace_back();  // grows only as elements arrive
      IOResult rr = v[static_cast<size_t>(i)].ReadFrom(r);
      total += rr.n;
      if (rr.err) return {total, Errorf("{}.ReadFrom: {}", TypeName<T>(), rr.err)};
    }
    return {total, {}};
  }
}

// A deep copy: primitives copied, other elements through their CopyNew.
template <class T, class A>
  requires Primitive<T> || CopyNewer<T>
std::vector<T, A> CopyVector(const std::vector<T, A>& v) {
  if constexpr (Primitive<T>) {
    return v;
  } else {
    std::vector<T, A> out(v.get_allocator());
    out.reserve(v.size());
    for (const T& e : v) out.push_back(detail::CopyElement(e));
    return out;
  }
}

// Equality: primitives bit for bit (a NaN equals the same NaN, +0 differs
// from -0; the same storage is equal without looking), other elements
// through their Equal, in order. Different lengths are unequal.
template <class T>
  requires Primitive<T> || Equatable<T>
bool EqualVector(std::span<const T> a, std::span<const T> b) {
  if (a.size() != b.size()) return false;
  if constexpr (Primitive<T>) {
    if (Alias1D(a, b)) return true;
    return buffer::EqualAsUintSlice(a, b);
  } else {
    for (size_t i = 0; i < a.size(); ++i) {
      if (!detail::EqualElement(a[i], b[i])) return false;
    }
    return true;
  }
}

// ---- Vector<T> ----

template <class T>
class Vector : public std::vector<T> {
 public:
  using Base = std::vector<T>;
  using Base::Base;
  Vector() = default;
  Vector(const Base& v) : Base(v) {}             // NOLINT: any sequence of T is a Vector
  Vector(Base&& v) noexcept : Base(std::move(v)) {}  // NOLINT

  // The name messages give a Vector used as an element ("structs.Vector[uint64]").
  // Made once and never destroyed (see utils/no_destructor.hpp).
  static inline const std::string& kTypeName = *new std::string("structs.Vector[" + TypeName<T>() + "]");

  int64_t BinarySize() const
    requires Primitive<T> || BinarySizer<T>
  {
    return VectorBinarySize(std::span<const T>(*this));
  }

  buffer::IOResult WriteTo(buffer::Writer& w) const
    requires Primitive<T> || WriterTo<T>
  {
    return WriteVector(w, std::span<const T>(*this));
  }
  // Stream convention: a plain sink is wrapped in a 4096-byte buffered writer.
  buffer::IOResult WriteTo(buffer::Sink& s) const
    requires Primitive<T> || WriterTo<T>
  {
    return buffer::WithWriter(s, [this](buffer::Writer& w) { return WriteTo(w); });
  }

  buffer::IOResult ReadFrom(buffer::Reader& r)
    requires Primitive<T> || ReaderFrom<T>
  {
    return ReadVector(r, static_cast<Base&>(*this));
  }
  // Stream convention: a plain source is wrapped in a 4096-byte buffered
  // reader for this call (bytes it read ahead are lost with it).
  buffer::IOResult ReadFrom(buffer::Source& s)
    requires Primitive<T> || ReaderFrom<T>
  {
    return buffer::WithReader(s, [this](buffer::Reader& r) { return ReadFrom(r); });
  }

  // Exactly BinarySize() bytes.
  Result<std::vector<uint8_t>> MarshalBinary() const
    requires(Primitive<T> || (BinarySizer<T> && WriterTo<T>))
  {
    return buffer::MarshalBinary(*this);
  }
  // Bytes after the vector are ignored.
  Error UnmarshalBinary(std::span<const uint8_t> data)
    requires Primitive<T> || ReaderFrom<T>
  {
    return buffer::UnmarshalBinary(*this, data);
  }

  // A deep copy that shares nothing with this vector.
  Vector CopyNew() const
    requires Primitive<T> || CopyNewer<T>
  {
    return Vector(CopyVector(static_cast<const Base&>(*this)));
  }

  bool Equal(const Vector& other) const
    requires Primitive<T> || Equatable<T>
  {
    return EqualVector(std::span<const T>(*this), std::span<const T>(other));
  }
};

}  // namespace pelorin::utils::structs
