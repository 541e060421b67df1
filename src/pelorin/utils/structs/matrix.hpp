#pragma once
// Matrix<T>: a sequence of rows, each a Vector<T>; rows may differ in length.
//
// Byte form (little-endian): an 8-byte row count r, then each row's Vector
// byte form (its own 8-byte count, then its elements).
//
// The free functions (WriteMatrix, ReadMatrix, ...) take any std::vector of
// rows whose rows are std::vector<T> or Vector<T>, so a plain
// std::vector<std::vector<uint64_t>> has the same byte form.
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
#include "pelorin/utils/structs/vector.hpp"
#include "pelorin/utils/type_name.hpp"

namespace pelorin::utils::structs {

namespace detail {
template <class Row>
using RowElem = typename Row::value_type;
}  // namespace detail

// 8 + the sum of the rows' Vector BinarySize.
template <class Row, class A>
  requires Primitive<detail::RowElem<Row>> || BinarySizer<detail::RowElem<Row>>
int64_t MatrixBinarySize(const std::vector<Row, A>& m) {
  using T = detail::RowElem<Row>;
  int64_t n = 8;
  for (const Row& row : m) n += VectorBinarySize(std::span<const T>(row));
  return n;
}

// Writes the row count and every row (each row's write flushes w), then
// flushes once more.
template <class Row, class A>
  requires Primitive<detail::RowElem<Row>> || WriterTo<detail::RowElem<Row>>
IOResult WriteMatrix(buffer::Writer& w, const std::vector<Row, A>& m) {
  using T = detail::RowElem<Row>;
  IOResult res = buffer::WriteAsUint64(w, static_cast<int64_t>(m.size()));
  if (res.err) return res;
  int64_t total = res.n;
  for (const Row& row : m) {
    IOResult r = WriteVector(w, std::span<const T>(row));
    total += r.n;
    if (r.err) return {total, Errorf("structs.Vector[{}].WriteTo: {}", TypeName<T>(), r.err)};
  }
  return {total, w.Flush()};
}

// Reads a matrix into m, reusing row storage where it suffices. Every row
// takes at least its 8-byte count, so rows are created up front only when
// the reader holds 8 bytes per row; otherwise they are added as they arrive.
template <class Row, class A>
  requires Primitive<detail::RowElem<Row>> || ReaderFrom<detail::RowElem<Row>>
IOResult ReadMatrix(buffer::Reader& r, std::vector<Row, A>& m) {
  using T = detail::RowElem<Row>;
  int64_t stored = 0;
  IOResult res = buffer::ReadAsUint64(r, &stored);
  if (res.err) return res;
  const auto rows = static_cast<uint64_t>(stored);
  int64_t total = res.n;
  const auto avail = static_cast<uint64_t>(std::max<int64_t>(r.Size(), 0));
  if (rows <= m.size() || rows <= m.capacity() || rows <= avail / 8) {
    m.resize(static_cast<size_t>(rows));
  }
  for (uint64_t i = 0; i < rows; ++i) {
    if (i == m.size()) m.emplace_back();
    IOResult rr = ReadVector(r, m[static_cast<size_t>(i)]);
    total += rr.n;
    if (rr.err) return {total, Errorf("structs.Vector[{}].ReadFrom: {}", TypeName<T>(), rr.err)};
  }
  return {total, {}};
}

// A deep copy: every row gets storage of its own.
template <class Row, class A>
  requires Primitive<detail::RowElem<Row>> || CopyNewer<detail::RowElem<Row>>
std::vector<Row, A> CopyMatrix(const std::vector<Row, A>& m) {
  std::vector<Row, A> out(m.get_allocator());
  out.reserve(m.size());
  for (const Row& row : m) out.push_back(Row(CopyVector(row)));
  return out;
}

// Equal row counts and each row equal under EqualVector (so rows of
// different lengths make the matrices unequal). The same outer storage is
// equal without looking at the rows (primitive kinds).
template <class Row, class A>
  requires Primitive<detail::RowElem<Row>> || Equatable<detail::RowElem<Row>>
bool EqualMatrix(const std::vector<Row, A>& a, const std::vector<Row, A>& b) {
  using T = detail::RowElem<Row>;
  if (a.size() != b.size()) return false;
  if constexpr (Primitive<T>) {
    if (Alias2D(a, b)) return true;
  }
  for (size_t i = 0; i < a.size(); ++i) {
    if (!EqualVector(std::span<const T>(a[i]), std::span<const T>(b[i]))) return false;
  }
  return true;
}

// ---- Matrix<T> ----

template <class T>
class Matrix : public std::vector<Vector<T>> {
 public:
  using Base = std::vector<Vector<T>>;
  using Base::Base;
  Matrix() = default;
  Matrix(const Base& m) : Base(m) {}             // NOLINT: any sequence of rows is a Matrix
  Matrix(Base&& m) noexcept : Base(std::move(m)) {}  // NOLINT

  // The name messages give a Matrix used as an element ("structs.Matrix[uint64]").
  // Made once and never destroyed (see utils/no_destructor.hpp).
  static inline const std::string& kTypeName = *new std::string("structs.Matrix[" + TypeName<T>() + "]");
  // From plain rows.
  Matrix(const std::vector<std::vector<T>>& rows) {  // NOLINT
    this->reserve(rows.size());
    for (const auto& row : rows) this->emplace_back(row);
  }

  int64_t BinarySize() const
    requires Primitive<T> || BinarySizer<T>
  {
    return MatrixBinarySize(static_cast<const Base&>(*this));
  }

  buffer::IOResult WriteTo(buffer::Writer& w) const
    requires Primitive<T> || WriterTo<T>
  {
    return WriteMatrix(w, static_cast<const Base&>(*this));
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
    return ReadMatrix(r, static_cast<Base&>(*this));
  }
  // Stream convention: a plain source is wrapped in a 4096-byte buffered reader.
  buffer::IOResult ReadFrom(buffer::Source& s)
    requires Primitive<T> || ReaderFrom<T>
  {
    return buffer::WithReader(s, [this](buffer::Reader& r) { return ReadFrom(r); });
  }

  Result<std::vector<uint8_t>> MarshalBinary() const
    requires(Primitive<T> || (BinarySizer<T> && WriterTo<T>))
  {
    return buffer::MarshalBinary(*this);
  }
  // Bytes after the matrix are ignored.
  Error UnmarshalBinary(std::span<const uint8_t> data)
    requires Primitive<T> || ReaderFrom<T>
  {
    return buffer::UnmarshalBinary(*this, data);
  }

  Matrix CopyNew() const
    requires Primitive<T> || CopyNewer<T>
  {
    return Matrix(CopyMatrix(static_cast<const Base&>(*this)));
  }

  bool Equal(const Matrix& other) const
    requires Primitive<T> || Equatable<T>
  {
    return EqualMatrix(static_cast<const Base&>(*this), static_cast<const Base&>(other));
  }
};

}  // namespace pelorin::utils::structs
