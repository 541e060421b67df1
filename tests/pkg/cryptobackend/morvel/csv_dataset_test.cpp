/*
 * Tests the CSV record reader and the dataset read and write functions over byte sources and
 * sinks. Records feeds text through a source that hands out a few bytes per read, so the reader
 * must assemble fields across reads; each case runs with chunks of 1, 2 and unlimited size. The
 * dataset tests check header removal, use of malformed records, errors for empty or unreadable
 * input, and float parsing that depends on the build flavour. They also check the exact bytes
 * written, where write failures surface, and that written rows read back unchanged.
 */
#include "pkg/cryptobackend/morvel/csv_dataset.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "pelorin/config.hpp"
#include "pelorin/utils/buffer/buffer.hpp"
#include "pkg/cryptobackend/morvel/csv_reader.hpp"

namespace pkg::cryptobackend::morvel {
namespace {

using Rows = std::vector<std::vector<double>>;
namespace buffer = pelorin::utils::buffer;

std::vector<uint8_t> AsBytes(std::string_view s) { return {s.begin(), s.end()}; }

// Every record of a text with its complaint ("" for none); the source hands
// out `chunk` bytes per read.
std::vector<std::pair<std::vector<std::string>, std::string>> Records(std::string_view text, size_t chunk = 2) {
  const std::vector<uint8_t> b = AsBytes(text);
  buffer::SpanSource src(b, chunk);
  CSVReader r(src);
  std::vector<std::pair<std::vector<std::string>, std::string>> out;
  // The cap of 100 records makes a reader that never reports the end fail the test instead of
  // looping forever.
  for (int i = 0; i < 100; ++i) {
    CSVRecord rec = r.Read();
    // Only ErrEOF ends the loop, and the EOF record must carry no fields. Any other error is kept
    // together with the fields it came with.
    if (rec.err == utils::ErrEOF()) {
      EXPECT_TRUE(rec.fields.empty());
      return out;
    }
    out.emplace_back(rec.fields, rec.err ? rec.err.Message() : "");
  }
  ADD_FAILURE() << "no end of input";
  return out;
}

Result<Rows> Read(std::string_view text, bool removeHeader) {
  const std::vector<uint8_t> b = AsBytes(text);
  // Five bytes per read, so most numbers and lines are split across reads.
  buffer::SpanSource src(b, 5);
  return ReadCSVDataset(src, removeHeader);
}

TEST(CSVReader, RecordsAndComplaints) {
  using R = std::vector<std::pair<std::vector<std::string>, std::string>>;
  struct Case {
    const char* name;
    std::string text;
    R want;
  };
  const Case cases[] = {
      {"line ends and blank lines", "a,b\r\n\n\r\nc,d\ne,f", R{{{"a", "b"}, ""}, {{"c", "d"}, ""}, {{"e", "f"}, ""}}},
      {"no trimming, CR kept inside", " a , b\rc\n", R{{{" a ", " b\rc"}, ""}}},
      {"CR before the end dropped", "a,b\r", R{{{"a", "b"}, ""}}},
      {"quotes", "\"a,\"\"b\"\"\",\"x\r\ny\"\n", R{{{"a,\"b\"", "x\ny"}, ""}}},
      {"empty fields", ",\n\"\",x\n", R{{{"", ""}, ""}, {{"", "x"}, ""}}},
      {"field count", "a,b\nc\nd,e,f\n",
       R{{{"a", "b"}, ""}, {{"c"}, "record on line 2: wrong number of fields"},
         {{"d", "e", "f"}, "record on line 3: wrong number of fields"}}},
      // The fields returned with the first record fix the count, complaint or not.
      {"bare quote", "a,b\"c,d\ne,f\n",
       R{{{"a"}, "parse error on line 1, column 4: bare \" in non-quoted-field"},
         {{"e", "f"}, "record on line 2: wrong number of fields"}}},
      {"text after a closing quote", "x,y\n\"ab\"c,d\n",
       R{{{"x", "y"}, ""}, {{}, "parse error on line 2, column 4: extraneous or missing \" in quoted-field"}}},
      {"quote open at the end", "a,\"b\nc",
       R{{{"a"}, "record on line 1; parse error on line 2, column 2: extraneous or missing \" in quoted-field"}}},
  };
  for (const Case& c : cases) {
    // SIZE_MAX hands out the whole text in a single read.
    for (size_t chunk : {size_t{1}, size_t{2}, SIZE_MAX}) {
      EXPECT_EQ(Records(c.text, chunk), c.want) << c.name << " (chunk " << chunk << ")";
    }
  }
  // The complaints are recognisable as such.
  const std::vector<uint8_t> b = AsBytes("a\"\n");
  buffer::SpanSource src(b);
  CSVReader r(src);
  // A stray quote produces a complaint that IsMalformedRecord recognises, while the end of input
  // is not counted as one.
  EXPECT_TRUE(IsMalformedRecord(r.Read().err));
  EXPECT_FALSE(IsMalformedRecord(utils::ErrEOF()));
}

TEST(ReadCSVDataset, RowsHeaderAndLeniency) {
  // The header line is dropped. " 2.5" with a leading space still parses, and 1e2 reads as 100.
  Result<Rows> r = Read("x,y\n1, 2.5\n-3,1e2\n", true);
  ASSERT_TRUE(r.Ok()) << r.Err().Message();
  EXPECT_EQ(r.Value(), (Rows{{1, 2.5}, {-3, 100}}));
  r = Read("1,2\n", false);
  ASSERT_TRUE(r.Ok());
  EXPECT_EQ(r.Value(), (Rows{{1, 2}}));

  // Malformed records are used with the fields they came with: an extra
  // field, a missing one, and a stray quote (the fields before it).
  r = Read("a,b\n1,2\n3,4,5\n6\n7,8\"9\n", true);
  ASSERT_TRUE(r.Ok()) << r.Err().Message();
  // "7,8\"9" contributes only the field before the stray quote, giving {7}.
  EXPECT_EQ(r.Value(), (Rows{{1, 2}, {3, 4, 5}, {6}, {7}}));

  // A header alone, or only blank lines, leaves no rows. Input with no bytes at all fails at the
  // first line and still wraps ErrEOF. A malformed first line is fatal, unlike a malformed later
  // line.
  EXPECT_EQ(Read("a,b\n", true).Err().Message(), "dataset is empty");
  EXPECT_EQ(Read("\n\n", false).Err().Message(), "dataset is empty");
  Result<Rows> empty = Read("", true);
  EXPECT_EQ(empty.Err().Message(), "can't read first line: EOF");
  EXPECT_TRUE(utils::Is(empty.Err(), utils::ErrEOF()));
  EXPECT_EQ(Read("a\"b\n1\n", true).Err().Message(),
            "can't read first line: parse error on line 1, column 2: bare \" in non-quoted-field");
}

TEST(ReadCSVDataset, CellsFollowTheFlavour) {
  // The build flavour selects the float parser. The non-386 flavour reads " 3,5 " as 3.5, accepts
  // -INF and hex floats, and refuses NaN and empty cells. The 386 flavour trims spaces, accepts
  // NaN and refuses a comma as the decimal mark.
  if constexpr (!pelorin::kLinux386) {
    Result<Rows> r = Read("\" 3,5 \",-INF,0x1p-2\n", false);
    ASSERT_TRUE(r.Ok()) << r.Err().Message();
    EXPECT_EQ(r.Value(), (Rows{{3.5, -std::numeric_limits<double>::infinity(), 0.25}}));
    EXPECT_EQ(Read("1,NaN\n", false).Err().Message(), "parsing float: invalid float value detected");
    EXPECT_EQ(Read("1,\n", false).Err().Message(), "parsing float: invalid float value detected");
  } else {
    Result<Rows> r = Read(" 3.5 ,NaN\n", false);
    ASSERT_TRUE(r.Ok()) << r.Err().Message();
    EXPECT_EQ(r.Value()[0][0], 3.5);
    EXPECT_TRUE(std::isnan(r.Value()[0][1]));
    EXPECT_EQ(Read("\"3,5\"\n", false).Err().Message(),
              "parsing float: strconv.ParseFloat: parsing \"3,5\": invalid syntax");
    EXPECT_EQ(Read("null\n", false).Err().Message(),
              "parsing float: strconv.ParseFloat: parsing \"null\": invalid syntax");
  }
}

TEST(WriteCSVDataset, BytesAsWritten) {
  buffer::VectorSink out;
  ASSERT_FALSE(WriteCSVDataset<double>(Rows{{1.5, 2}, {1000000}}, out));
  // Numbers use the shortest form, so 1000000 is written as 1e+06 while 1.5 and 2 stay plain.
  EXPECT_EQ(out.bytes, AsBytes("1.5,2\n1e+06\n"));

  out.bytes.clear();
  const double inf = std::numeric_limits<double>::infinity();
  ASSERT_FALSE(WriteCSVDataset<double>(
      Rows{{0.0001, 0.00001, 100000, 123456, -0.5}, {}, {std::nan(""), inf, -inf, 1e21, 0.1 + 0.2}}, out));
  // 100000 and 123456 stay plain while 0.00001 becomes 1e-05. An empty row is written as an empty
  // line, and 0.1 + 0.2 is written with every digit needed to read it back.
  EXPECT_EQ(out.bytes, AsBytes("0.0001,1e-05,100000,123456,-0.5\n\nNaN,+Inf,-Inf,1e+21,0.30000000000000004\n"));

  out.bytes.clear();
  const std::vector<std::string> cols = {"a", "b"};
  ASSERT_FALSE(WriteCSVDatasetWithCols<uint16_t>({{1, 2}, {65535, 0}}, cols, out));
  EXPECT_EQ(out.bytes, AsBytes("a,b\n1,2\n65535,0\n"));
  out.bytes.clear();
  // An empty column list writes no header line.
  ASSERT_FALSE(WriteCSVDatasetWithCols<uint16_t>({{7}}, {}, out));
  EXPECT_EQ(out.bytes, AsBytes("7\n"));

  // Fields that need quotes (column names are the only free texts).
  out.bytes.clear();
  const std::vector<std::string> odd = {"", "x,y", "say \"hi\"", " lead", "\xc2\xa0nbsp", "\\.", "a\r\nb", "tail "};
  // A name is quoted when it holds a comma, a quote or a line break, or starts with a space or one
  // of the other leading characters shown. The empty name and a trailing space stay bare, and
  // inner quotes are doubled.
  ASSERT_FALSE(WriteCSVDatasetWithCols<uint16_t>({}, odd, out));
  EXPECT_EQ(out.bytes,
            AsBytes(",\"x,y\",\"say \"\"hi\"\"\",\" lead\",\"\xc2\xa0nbsp\",\"\\.\",\"a\r\nb\",tail \n"));
  // Negative zero keeps its sign.
  EXPECT_EQ(FormatRecord<double>(std::vector<double>{2, -0.0}), (std::vector<std::string>{"2", "-0"}));
}

// A sink that fails on the first write.
class BrokenSink : public buffer::Sink {
 public:
  buffer::IOResult Write(std::span<const uint8_t>) override { return {0, Error::New("closed")}; }
};

TEST(WriteCSVDataset, Failures) {
  BrokenSink s;
  const std::vector<std::string> cols = {"a"};
  EXPECT_EQ(WriteCSVDatasetWithCols<uint16_t>({{1}}, cols, s).Message(), "writing columns: closed");
  // Rows are buffered: the failure shows at the flush.
  EXPECT_EQ(WriteCSVDataset<double>(Rows{{1}}, s).Message(), "flushing: closed");
  // More than the buffer holds fails at a row.
  Rows big(2000, std::vector<double>{1.25, 2.5});
  // 2000 rows of two values fill the buffer, so the failure shows during the row writes rather
  // than at the flush.
  EXPECT_EQ(WriteCSVDataset<double>(big, s).Message(), "writing row: closed");
}

TEST(CSVRoundTrip, WrittenRowsReadBack) {
  const Rows rows = {{1.5, -2, 1e-7}, {3.25e10, 0.1}};
  buffer::VectorSink out;
  // The writer's output reads back to identical doubles, so EXPECT_EQ can compare the rows
  // exactly, including 1e-7 and 3.25e10.
  ASSERT_FALSE(WriteCSVDataset<double>(rows, out));
  buffer::SpanSource src(out.bytes);
  Result<Rows> back = ReadCSVDataset(src, false);
  ASSERT_TRUE(back.Ok()) << back.Err().Message();
  EXPECT_EQ(back.Value(), rows);
}

}  // namespace
}  // namespace pkg::cryptobackend::morvel
