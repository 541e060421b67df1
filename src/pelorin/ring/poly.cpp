// Polynomials: shape operations and the byte form (the matrix form of 64-bit
// words: row count, then per row its word count and words).
#include "pelorin/ring/poly.hpp"

#include <algorithm>

#include "pelorin/utils/buffer/encoding.hpp"

namespace pelorin::ring {

namespace buffer = utils::buffer;
using buffer::IOResult;
using utils::Error;
using utils::Errorf;

// Rows are separate Row objects of N zeros each; level -1 gives no rows at all. For example, N=8
// and level=2 give 3 rows of 8 zeros.
Poly::Poly(int N, int level) {
  if (N < 0 || level < -1) utils::Panicf("invalid polynomial shape: N={}, level={}", N, level);
  Coeffs.assign(static_cast<size_t>(level + 1), ring::Row(static_cast<size_t>(N), 0));
}

// Existing rows keep their contents and lengths. Appended rows take the length of row 0, so a
// polynomial with no rows grows only empty rows.
void Poly::Resize(int level) {
  if (level < -1) utils::Panicf("invalid polynomial level: {}", level);
  const size_t want = static_cast<size_t>(level + 1);
  if (want < Coeffs.size()) {
    Coeffs.resize(want);
  } else if (want > Coeffs.size()) {
    // Read before the loop, because N() depends on Coeffs[0], which emplace_back may create.
    const size_t n = static_cast<size_t>(N());
    while (Coeffs.size() < want) Coeffs.emplace_back(n, 0);
  }
}

void Poly::Zero() {
  for (auto& row : Coeffs) std::fill(row.begin(), row.end(), 0);
}

// Builds a fresh Poly and copies the row vectors, so it shares no storage with this one.
Poly Poly::CopyNew() const {
  Poly p;
  p.Coeffs = Coeffs;
  return p;
}

namespace {
// Copies only the common prefix, so a longer destination keeps its old tail words. The identity
// checks skip copying a row onto itself.
void CopyRow(Row& dst, const Row& src) {
  if (&dst == &src || dst.data() == src.data()) return;
  const size_t n = std::min(dst.size(), src.size());
  std::copy_n(src.begin(), n, dst.begin());
}
}  // namespace

// Resize only fixes the row count. A kept row keeps its own length, and an appended row gets this
// polynomial's N(), not the source's, so CopyRow may copy just a prefix.
void Poly::Copy(const Poly& src) {
  if (&src == this) return;
  Resize(src.Level());
  for (size_t i = 0; i < Coeffs.size(); ++i) CopyRow(Coeffs[i], src.Coeffs[i]);
}

void Poly::CopyLvl(int level, const Poly& src) {
  const size_t need = static_cast<size_t>(level + 1);
  // The panic reports the shorter of the two row counts as the length.
  if (level < 0 || Coeffs.size() < need || src.Coeffs.size() < need)
    utils::Panicf("runtime error: index out of range [{}] with length {}", level,
                  std::min(Coeffs.size(), src.Coeffs.size()));
  for (size_t i = 0; i < need; ++i) CopyRow(Coeffs[i], src.Coeffs[i]);
}

bool Poly::Equal(const Poly& other) const { return Coeffs == other.Coeffs; }

// Each count takes one 8-byte word. For example, 2 rows of 4 words give 8 + 2*(8+32) = 88 bytes.
int64_t Poly::BinarySize() const {
  int64_t size = 8;
  for (const auto& row : Coeffs) size += 8 + 8 * static_cast<int64_t>(row.size());
  return size;
}

// total.n adds up the bytes reported by each write, including those of a failed row. A row failure
// stops the output and wraps the error with the row-vector prefix; the top-level row-count failure
// is returned unwrapped.
IOResult Poly::WriteTo(buffer::Writer& w) const {
  IOResult total = buffer::WriteAsUint64(w, static_cast<int64_t>(Coeffs.size()));
  if (total.err) return total;
  for (const auto& row : Coeffs) {
    IOResult r = buffer::WriteAsUint64(w, static_cast<int64_t>(row.size()));
    total.n += r.n;
    if (!r.err) {
      r = buffer::WriteAsUint64Slice<uint64_t>(w, row);
      total.n += r.n;
    }
    // The writer is flushed after each row as well as after the loop.
    if (!r.err) r.err = w.Flush();
    if (r.err) {
      total.err = Errorf("structs.Vector[uint64].WriteTo: {}", r.err);
      return total;
    }
  }
  total.err = w.Flush();
  return total;
}

IOResult Poly::WriteTo(buffer::Sink& w) const {
  return buffer::WithWriter(w, [this](buffer::Writer& bw) { return WriteTo(bw); });
}

namespace {

// Reads one row of stored length n into row, reusing its storage when it is
// large enough, and otherwise growing it only as fast as words arrive.
IOResult ReadRow(buffer::Reader& r, Row& row) {
  // The stored count is read as a signed 64-bit value, so negatives are mapped just below.
  int64_t n = 0;
  IOResult total = buffer::ReadAsUint64(r, &n);
  if (total.err) return total;
  // A count of 2^63 or more reads as negative: no input can back it, so it
  // fails like a read that runs out of data.
  const uint64_t want = n < 0 ? ~uint64_t{0} : static_cast<uint64_t>(n);
  // In the reuse path the whole row is read in one call into storage that is already allocated.
  if (want <= row.capacity()) {
    row.resize(static_cast<size_t>(want));
    IOResult x = buffer::ReadAsUint64Slice<uint64_t>(r, std::span<uint64_t>(row));
    total.n += x.n;
    total.err = x.err;
    return total;
  }
  // Without clear(), the following resize calls would keep the old words as a prefix. Clearing
  // keeps growth tied to data that was actually read.
  row.clear();
  constexpr uint64_t kChunk = 4096;
  uint64_t done = 0;
  while (done < want) {
    // The chunk is at least 4096 words and then doubles with what is already read. For want=10000,
    // the steps are 4096, 4096, then 1808.
    const uint64_t step = std::min<uint64_t>(want - done, std::max<uint64_t>(kChunk, done));
    row.resize(static_cast<size_t>(done + step));
    IOResult x = buffer::ReadAsUint64Slice<uint64_t>(
        r, std::span<uint64_t>(row.data() + done, static_cast<size_t>(step)));
    total.n += x.n;
    if (x.err) {
      total.err = x.err;
      return total;
    }
    done += step;
  }
  return total;
}

}  // namespace

// Rows are trimmed at once when the count is not larger. Otherwise they are appended one at a
// time, each only after the previous row was read in full.
IOResult Poly::ReadFrom(buffer::Reader& r) {
  int64_t rows = 0;
  IOResult total = buffer::ReadAsUint64(r, &rows);
  if (total.err) return total;
  const uint64_t want = rows < 0 ? ~uint64_t{0} : static_cast<uint64_t>(rows);
  if (want <= Coeffs.size()) Coeffs.resize(static_cast<size_t>(want));
  for (uint64_t i = 0; i < want; ++i) {
    if (i == Coeffs.size()) Coeffs.emplace_back();  // grows only as rows arrive
    IOResult x = ReadRow(r, Coeffs[static_cast<size_t>(i)]);
    total.n += x.n;
    // On failure, the rows read so far and the partly filled row stay in Coeffs.
    if (x.err) {
      total.err = Errorf("structs.Vector[uint64].ReadFrom: {}", x.err);
      return total;
    }
  }
  return total;
}

IOResult Poly::ReadFrom(buffer::Source& r) {
  return buffer::WithReader(r, [this](buffer::Reader& br) { return ReadFrom(br); });
}

utils::Result<std::vector<uint8_t>> Poly::MarshalBinary() const { return buffer::MarshalBinary(*this); }

Error Poly::UnmarshalBinary(std::span<const uint8_t> data) { return buffer::UnmarshalBinary(*this, data); }

}  // namespace pelorin::ring
