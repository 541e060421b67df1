/*
 * Tests Matrix, whose byte form is a 64-bit little-endian row count followed by each row in the
 * Vector form. Fixed byte images pin the output for a primitive type and for a nested element
 * type, and the free functions must give plain nested vectors the same bytes. Further tests check
 * writing to plain sinks, in-place reads, the layer names that failures carry, EOF at every cut
 * point, and that a huge stated row count never sizes storage before its rows are read.
 */
#include "pelorin/utils/structs/matrix.hpp"

#include <gtest/gtest.h>

#include "pelorin/config.hpp"
#include "pelorin/utils/structs/test_support.hpp"

namespace pelorin::utils::structs {
namespace {

using namespace testing;  // NOLINT

// Python struct: pack('<Q', 2) + vec('Q', [1]) + vec('Q', [2, 3]).
const Bytes kMatU64 = {0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                       0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                       0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

// Rows [Elem{1,[5]}], [], [Elem{2,[]}, Elem{3,[6,7]}], an element being a
// 1-byte tag and a Vector of uint64.
const Bytes kMatElem = {
    0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01,
    0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x06,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

// Three rows with an empty middle row, so the nested form covers a zero-length row between
// non-empty ones; tests call it again whenever they need a fresh, independent matrix.
Matrix<Elem> SampleElemMatrix() {
  Matrix<Elem> m(3);
  m[0].push_back(Elem{1, {5}});
  m[2].push_back(Elem{2, {}});
  m[2].push_back(Elem{3, {6, 7}});
  return m;
}

TEST(Matrix, KnownAnswers) {
  // 48 bytes come from 8 for the row count, 16 for the first row (its count plus one word) and 24
  // for the second (its count plus two words).
  Matrix<uint64_t> m = std::vector<std::vector<uint64_t>>{{1}, {2, 3}};
  EXPECT_EQ(m.BinarySize(), 48);
  EXPECT_EQ(m.MarshalBinary().Value(), kMatU64);
  Matrix<uint64_t> back;
  ASSERT_TRUE(back.UnmarshalBinary(kMatU64).Ok());
  EXPECT_TRUE(back.Equal(m));

  Matrix<Elem> me = SampleElemMatrix();
  // The size is 83 bytes: 8 for the row count, 25 for the first row (count, then tag, word count
  // and one word), 8 for the empty row, and 42 for the last (count, 9 for the wordless element, 25
  // for the two-word one).
  EXPECT_EQ(me.BinarySize(), static_cast<int64_t>(kMatElem.size()));
  EXPECT_EQ(me.MarshalBinary().Value(), kMatElem);
  Matrix<Elem> me2;
  ASSERT_TRUE(me2.UnmarshalBinary(kMatElem).Ok());
  EXPECT_TRUE(me2.Equal(me));

  // An empty matrix is only its zero row count.
  EXPECT_EQ(Matrix<uint64_t>{}.MarshalBinary().Value(), Bytes(8, 0));

  // The free functions give plain nested vectors the same form.
  std::vector<std::vector<uint64_t>> plain = {{1}, {2, 3}};
  // The buffer holds exactly MatrixBinarySize bytes, and its contents must equal the image, so the
  // free size and write functions are checked together.
  buffer::Buffer b = buffer::Buffer::NewSize(MatrixBinarySize(plain));
  // The cast selects the Writer overload.
  ASSERT_TRUE(WriteMatrix(static_cast<buffer::Writer&>(b), plain).err.Ok());
  EXPECT_EQ(Bytes(b.Bytes().begin(), b.Bytes().end()), kMatU64);
}

TEST(Matrix, PlainStreamsAndReuse) {
  Matrix<uint64_t> m(5);
  // Row i holds 1000 + i copies of 3i + 1, so the rows differ in both length and value.
  for (size_t i = 0; i < m.size(); ++i) m[i].assign(1000 + i, i * 3 + 1);
  buffer::VectorSink sink;
  IOResult w = m.WriteTo(static_cast<buffer::Sink&>(sink));
  ASSERT_TRUE(w.err.Ok());
  // n counts every byte handed to the sink and must match the computed size.
  EXPECT_EQ(w.n, m.BinarySize());
  EXPECT_EQ(static_cast<int64_t>(sink.bytes.size()), m.BinarySize());

  // Reading into a matrix of the same shape reuses every row's storage.
  Matrix<uint64_t> into(5);
  // Each row is resized to exactly the length it will read, so no row has to grow.
  for (size_t i = 0; i < into.size(); ++i) into[i].resize(1000 + i);
  std::vector<const uint64_t*> rows;
  for (const auto& r : into) rows.push_back(r.data());
  // The source hands out 333 bytes at a time, so pieces end in the middle of words and rows.
  buffer::SpanSource src(sink.bytes, 333);
  IOResult r = into.ReadFrom(static_cast<buffer::Source&>(src));
  ASSERT_TRUE(r.err.Ok()) << r.err.Message();
  EXPECT_TRUE(into.Equal(m));
  // Unchanged pointers show that every row was filled in place rather than replaced.
  for (size_t i = 0; i < into.size(); ++i) EXPECT_EQ(into[i].data(), rows[i]);
}

TEST(Matrix, Errors) {
  Matrix<uint64_t> m;
  // Two bytes cannot hold the 8-byte row count, so the failure is the bare count read with no
  // Matrix or Vector prefix.
  EXPECT_EQ(m.UnmarshalBinary(Bytes{1, 0}).Message(), "buffer.ReadAsUint64[int]: EOF");
  // Row count 2 with a complete first row; the second row announces 2 words but carries 1, so its
  // slice read fails and the row layer adds its name.
  EXPECT_EQ(m.UnmarshalBinary(Cat({Le64(2), Le64(1), Le64(4), Le64(2), Le64(5)})).Message(),
            "structs.Vector[uint64].ReadFrom: buffer.ReadAsUint64Slice[uint64]: EOF");
  Matrix<Elem> me;
  // One row with one element whose tag is present but whose word count is missing: the EOF gains
  // the element name, then the row name.
  EXPECT_EQ(me.UnmarshalBinary(Cat({Le64(1), Le64(1), {4}})).Message(),
            "structs.Vector[*structs.testElem].ReadFrom: *structs.testElem.ReadFrom: buffer.ReadAsUint64[int]: EOF");

  Matrix<uint64_t> w = std::vector<std::vector<uint64_t>>{{1}, {2, 3}};
  // 40 bytes fit the row count (8), the first row (16), the second row's count (8) and one of its
  // two words (8), leaving no room for the last word.
  buffer::Buffer b = buffer::Buffer::NewSize(40);
  IOResult r = w.WriteTo(static_cast<buffer::Writer&>(b));
  EXPECT_EQ(r.err.Message(),
            "structs.Vector[uint64].WriteTo: buffer.WriteAsUint64Slice[uint64]: cannot WriteUint64Slice: available "
            "buffer/8 is zero even after flush");
  // n reports the 40 bytes that went out before the failure.
  EXPECT_EQ(r.n, 40);
  // Three bytes cannot hold even the row count, so the error is the bare count write.
  buffer::Buffer tiny = buffer::Buffer::NewSize(3);
  EXPECT_EQ(w.WriteTo(static_cast<buffer::Writer&>(tiny)).err.Message(),
            "buffer.WriteAsUint64[int]: cannot WriteUint64: available buffer/8 is zero even after flush");
}

TEST(Matrix, EveryProperPrefixOfANestedFormFailsWithEOF) {
  // k covers every length shorter than the 83-byte image, zero included.
  for (size_t k = 0; k < kMatElem.size(); ++k) {
    SCOPED_TRACE(k);
    std::span<const uint8_t> prefix(kMatElem.data(), k);
    Matrix<Elem> fresh;
    Error err = fresh.UnmarshalBinary(prefix);
    ASSERT_TRUE(err);
    // Innermost strips the layer prefixes, so every cut point is checked against the same EOF.
    EXPECT_EQ(err.Innermost(), ErrEOF()) << err.Message();

    // Reading one byte at a time over an existing three-row matrix checks that the in-place path
    // fails the same way a fresh read does.
    Matrix<Elem> reused = SampleElemMatrix();
    buffer::SpanSource src(prefix, 1);
    IOResult r = reused.ReadFrom(static_cast<buffer::Source&>(src));
    EXPECT_EQ(r.err.Innermost(), ErrEOF()) << r.err.Message();
  }
}

TEST(Matrix, HugeRowCountsFailWithoutAllocating) {
  using Row = std::vector<uint64_t, CountingAlloc<uint64_t>>;
  // The counts 2^62, 2^63 and the largest uint64, each followed by one row that holds the single
  // word 9.
  for (uint64_t count : {uint64_t{1} << 62, uint64_t{1} << 63, ~uint64_t{0}}) {
    SCOPED_TRACE(count);
    const Bytes b = Cat({Le64(count), Le64(1), Le64(9)});
    // g_largest_alloc is global, so it is cleared before each read it measures.
    g_largest_alloc = 0;
    std::vector<Row, CountingAlloc<Row>> m;
    buffer::Buffer buf = buffer::Buffer::NewReadOnly(b);
    IOResult r = ReadMatrix(static_cast<buffer::Reader&>(buf), m);
    EXPECT_EQ(r.err.Innermost(), ErrEOF()) << r.err.Message();
    // Whatever the stated count, row storage never grows past four rows.
    EXPECT_LE(g_largest_alloc, 4 * sizeof(Row));
    if constexpr (!kLinux386) {
      EXPECT_EQ(r.err.Message(), "structs.Vector[uint64].ReadFrom: buffer.ReadAsUint64[int]: EOF");
      // Two rows exist: the complete first row, and the second, whose count read hit EOF.
      ASSERT_EQ(m.size(), 2u);
      EXPECT_EQ(m[0], (Row{9}));
    }
    g_largest_alloc = 0;
    buffer::SpanSource src(b);
    buffer::BufferedReader br(src);
    std::vector<Row, CountingAlloc<Row>> m2;
    r = ReadMatrix(static_cast<buffer::Reader&>(br), m2);
    EXPECT_EQ(r.err.Innermost(), ErrEOF()) << r.err.Message();
    // A buffered reader reports no input size, so the bound is looser, 1024 rows, but it still
    // does not follow the stated count.
    EXPECT_LE(g_largest_alloc, 1024 * sizeof(Row));
  }
}

TEST(Matrix, Equal) {
  using M = Matrix<uint64_t>;
  using P = std::vector<std::vector<uint64_t>>;
  M a = P{{1}, {2, 3}};
  M shorter = P{{1}};
  // A length mismatch is checked in both directions.
  EXPECT_FALSE(a.Equal(shorter));
  EXPECT_FALSE(shorter.Equal(a));
  EXPECT_TRUE(a.Equal(a));
  EXPECT_TRUE(a.Equal(M(P{{1}, {2, 3}})));
  EXPECT_FALSE(a.Equal(M(P{{1}, {2, 3, 0}})));  // one row longer
  EXPECT_FALSE(a.Equal(M(P{{1}, {2, 4}})));
  // Two empty matrices are equal.
  EXPECT_TRUE(M{}.Equal(M{}));

  Matrix<Elem> e = SampleElemMatrix();
  Matrix<Elem> f = SampleElemMatrix();
  EXPECT_TRUE(e.Equal(f));
  // The row count stays the same, but f's middle row is now one element long while e's is empty.
  f[1].push_back(Elem{});
  EXPECT_FALSE(e.Equal(f));
  EXPECT_FALSE(f.Equal(e));
}

TEST(Matrix, CopyNewSharesNothing) {
  Matrix<Elem> src = SampleElemMatrix();
  Matrix<Elem> cp = src.CopyNew();
  EXPECT_TRUE(cp.Equal(src));
  // Changing a word in the copy must leave the source's word at 6, so element Vectors are copied
  // rather than shared.
  cp[2][1].words[0] = 100;
  EXPECT_EQ(src[2][1].words[0], 6u);

  Matrix<uint64_t> p = std::vector<std::vector<uint64_t>>{{1, 2}};
  Matrix<uint64_t> pc = p.CopyNew();
  // Plain rows of the copy have storage of their own.
  EXPECT_NE(pc[0].data(), p[0].data());
  EXPECT_TRUE(pc.Equal(p));
}

// HasEqual holds only when a.Equal(a) compiles, which lets the static_asserts check which matrices
// offer Equal.
template <class V>
concept HasEqual = requires(const V& a) { a.Equal(a); };
// Bare defines no Equal, so Matrix<Bare> must not offer one, while Elem and double do.
static_assert(!HasEqual<Matrix<Bare>>);
static_assert(HasEqual<Matrix<Elem>> && HasEqual<Matrix<double>>);

}  // namespace
}  // namespace pelorin::utils::structs
