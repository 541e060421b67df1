#pragma once
// Polynomials of the residue number system: one row of N 64-bit residues per
// modulus of the polynomial's level, row i holding the residues modulo q_i.
//
// A Poly carries no ring, level field or flags; ring operations take it as an
// argument. Every row is its own contiguous allocation, so the transforms and
// kernels work on one row (a span of N words) at a time.
//
// Byte form (the matrix form of 64-bit words, little-endian):
//   8 bytes row count R, then per row: 8 bytes word count n, n words.
// A polynomial read from bytes may have any row count and any row lengths;
// Ring::CheckPolyShape validates one against a ring before use.
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "pelorin/ring/row_storage.hpp"
#include "pelorin/utils/buffer/buffer.hpp"
#include "pelorin/utils/errors.hpp"

namespace pelorin::ring {

class Poly {
 public:
  static constexpr std::string_view kTypeName = "*ring.Poly";

  // Rows of coefficients; Coeffs.size() == Level() + 1.
  std::vector<ring::Row> Coeffs;

  // A polynomial with no rows (Level() == -1, N() == 0).
  Poly() = default;
  // A zero polynomial with level + 1 rows of N words (NewPoly).
  Poly(int N, int level);

  // Length of row 0; 0 when there is no row.
  int N() const { return Coeffs.empty() ? 0 : static_cast<int>(Coeffs[0].size()); }
  // Number of rows - 1.
  int Level() const { return static_cast<int>(Coeffs.size()) - 1; }

  // Row views.
  std::span<uint64_t> Row(int i) { return Coeffs[static_cast<size_t>(i)]; }
  std::span<const uint64_t> Row(int i) const { return Coeffs[static_cast<size_t>(i)]; }

  // Makes the polynomial have level + 1 rows: cuts rows above, or appends
  // fresh zero rows of N() words.
  void Resize(int level);
  // Sets every coefficient of every row to 0.
  void Zero();
  // A deep copy.
  Poly CopyNew() const;
  // Resize to the source's level, then copy every row (the first
  // min(lengths) words of each; rows that are the same storage are skipped).
  void Copy(const Poly& src);
  // Copies rows 0..level (no resize). Both polynomials must have at least
  // level + 1 rows (programming fault otherwise).
  void CopyLvl(int level, const Poly& src);
  // Exact equality of the coefficient matrices (row count, row lengths, words).
  bool Equal(const Poly& other) const;

  // 8 + sum over rows of (8 + 8 * row length).
  int64_t BinarySize() const;
  // Writes the byte form; a Writer is flushed once at the end.
  utils::buffer::IOResult WriteTo(utils::buffer::Writer& w) const;
  // Stream convention: a plain sink is wrapped in a 4096-byte buffered writer.
  utils::buffer::IOResult WriteTo(utils::buffer::Sink& w) const;
  // Reads the byte form into this polynomial, reusing row storage where it is
  // large enough. Storage never grows faster than the input delivers words.
  utils::buffer::IOResult ReadFrom(utils::buffer::Reader& r);
  // Stream convention: a plain source is wrapped in a 4096-byte buffered reader.
  utils::buffer::IOResult ReadFrom(utils::buffer::Source& r);
  // Exactly BinarySize() bytes.
  utils::Result<std::vector<uint8_t>> MarshalBinary() const;
  // Bytes after the polynomial are ignored.
  utils::Error UnmarshalBinary(std::span<const uint8_t> data);
};

// NewPoly(N, level): a zero polynomial with level + 1 rows of N words.
inline Poly NewPoly(int N, int level) { return Poly(N, level); }

}  // namespace pelorin::ring
