#include "internal/python/cryptoso/csv.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <random>
#include <string_view>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "internal/python/cryptoso/frame.hpp"
#include "internal/python/cryptoso/morvel.h"
#include "pelorin/utils/buffer/buffer.hpp"
#include "pelorin/utils/gofmt.hpp"
#include "pkg/cryptobackend/morvel/csv_reader.hpp"
#include "testing/result.hpp"
#include "testing/worker_starts.hpp"

namespace internal::python::cryptoso {
namespace {

using Fields = std::vector<std::string>;
using Rows = std::vector<std::vector<double>>;

// What a caller of CsvToMatrix sees: the matrix or the error, and the log
// line of the failure.
struct Reading {
  Fields header;
  Rows rows;
  std::string error;
  std::string log;
  bool operator==(const Reading&) const = default;
};
void PrintTo(const Reading& r, std::ostream* os) {
  *os << "header " << testing::PrintToString(r.header) << ", " << r.rows.size() << " rows "
      << testing::PrintToString(r.rows) << ", error \"" << r.error << "\", log \"" << r.log << "\"";
}
Reading ReadInParts(std::string_view text, bool header, int threads, size_t minBytes) {
  detail::ClearFailureLog();
  auto r = detail::CsvToMatrixInParts(text, header, threads, minBytes);
  Reading out;
  if (r.Ok()) {
    out.header = std::move(r.Value().header);
    out.rows = std::move(r.Value().rows);
    return out;
  }
  out.error = r.Err().Message();
  testing::internal::CaptureStdout();
  SetError(out.error);  // logs the failure as an export does
  detail::WritePendingLog();
  out.log = testing::internal::GetCapturedStdout();
  return out;
}

std::string CellLog(int row, int column) {
  return fmt::format(
      "[VarnexMorvel] Error: the CSV cell at row {}, column {} is not a number (invalid syntax); its text is not logged\n",
      row, column);
}

// Every record of a text as the interface's readers see it (the backend's
// reader), with whether the reader complained about it.
std::vector<std::pair<Fields, bool>> ReadAll(std::string_view text) {
  auto src = pelorin::utils::buffer::Buffer::NewReadOnly({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
  pkg::cryptobackend::morvel::CSVReader r(src);
  std::vector<std::pair<Fields, bool>> out;
  for (;;) {
    auto rec = r.Read();
    if (rec.err && !pkg::cryptobackend::morvel::IsMalformedRecord(rec.err)) {
      EXPECT_EQ(rec.err.Message(), "EOF");
      return out;
    }
    out.emplace_back(rec.fields, static_cast<bool>(rec.err));
  }
}

TEST(CsvRecords, Records) {
  const struct {
    const char* text;
    std::vector<std::pair<Fields, bool>> want;
  } cases[] = {
      {"", {}},
      {"\n\r\n\n", {}},  // blank lines are skipped
      {"a,b\nc,d", {{{"a", "b"}, false}, {{"c", "d"}, false}}},
      {"a,b\r\nc,d\r\n", {{{"a", "b"}, false}, {{"c", "d"}, false}}},
      {"a,b\r", {{{"a", "b"}, false}}},  // a CR before the end is dropped
      {" a , b ", {{{" a ", " b "}, false}}},  // no trimming by the reader
      {"a,,", {{{"a", "", ""}, false}}},
      {"\"x,y\",\"say \"\"hi\"\"\"", {{{"x,y", "say \"hi\""}, false}}},
      {"\"two\nlines\",z\n", {{{"two\nlines", "z"}, false}}},
      {"\"a\r\nb\"", {{{"a\nb"}, false}}},
      // Malformed records keep the fields read before the fault.
      {"1,2\n3\n4,5,6", {{{"1", "2"}, false}, {{"3"}, true}, {{"4", "5", "6"}, true}}},
      // The first record fixes the field count, complaint or not.
      {"1,a\"b,3\n4", {{{"1"}, true}, {{"4"}, false}}},
      {"1,\"2\"x,3", {{{"1"}, true}}},
      {"1,\"2", {{{"1"}, true}}},
      {"\"", {{{}, true}}},
  };
  for (const auto& c : cases) EXPECT_EQ(ReadAll(c.text), c.want) << c.text;
}

TEST(CsvRecords, ComplaintsNamePositions) {
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"1,a\"b", "parse error on line 1, column 4: bare \" in non-quoted-field"},
      {"1,\"2\"x", "parse error on line 1, column 5: extraneous or missing \" in quoted-field"},
      {"1,\"2", "parse error on line 1, column 5: extraneous or missing \" in quoted-field"},
      {"1\n2,3", "record on line 2: wrong number of fields"},
      {"\"a\nb\"c", "record on line 1; parse error on line 2, column 2: extraneous or missing \" in quoted-field"},
  };
  for (const auto& c : cases) {
    auto src = pelorin::utils::buffer::Buffer::NewReadOnly(
        {reinterpret_cast<const uint8_t*>(c.text), std::char_traits<char>::length(c.text)});
    pkg::cryptobackend::morvel::CSVReader r(src);
    std::string last;
    for (auto rec = r.Read(); !rec.err || pkg::cryptobackend::morvel::IsMalformedRecord(rec.err); rec = r.Read()) {
      if (rec.err) last = rec.err.Message();
    }
    EXPECT_EQ(last, c.message) << c.text;
  }
}

TEST(CsvToMatrix, Cases) {
  const struct {
    const char* text;
    bool header;
    Fields wantHeader;
    Rows want;
  } cases[] = {
      {"", false, {}, {}},
      {"1,2\n3", false, {}, {{1, 2}, {3}}},
      {" 1 , 2 ", false, {}, {{1, 2}}},
      {"x,y\n1.5,-2\n0.25", true, {"x", "y"}, {{1.5, -2}, {0.25}}},
      {"anything at all\n", true, {"anything at all"}, {}},
      {"h\n1,\"2\"x,3\n4", true, {"h"}, {{1}, {4}}},  // a malformed record's fields still count
      {"\"1\",\" 2\"\n", false, {}, {{1, 2}}},
      {"+Inf,-inf,1e3,0x1p1", false, {}, {{INFINITY, -INFINITY, 1000, 2}}},
      {"1\n\n2", false, {}, {{1}, {2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_OK_AND_ASSIGN(CsvMatrix m, CsvToMatrix(c.text, c.header));
    EXPECT_EQ(m.header, c.wantHeader);
    EXPECT_EQ(m.rows, c.want);
  }
}

TEST(CsvToMatrix, Failures) {
  const struct {
    const char* text;
    bool header;
    const char* message;
  } cases[] = {
      {"", true, "can't read first line"},
      {"\n\n", true, "can't read first line"},
      {"a\"b\n1", true, "can't read first line"},  // a complaint about the header is a failure
      {"1,x", false, "strconv.ParseFloat: parsing \"x\": invalid syntax"},
      {"h\n1,2\n3,", true, "strconv.ParseFloat: parsing \"\": invalid syntax"},
      {"1e999", false, "strconv.ParseFloat: parsing \"1e999\": value out of range"},
  };
  for (const auto& c : cases) {
    auto r = CsvToMatrix(c.text, c.header);
    ASSERT_TRUE(r.Failed()) << c.text;
    EXPECT_EQ(r.Err().Message(), c.message) << c.text;
  }
}

// A large text without double quotes is read in parts by several threads:
// the same header, rows and first failing cell as one reader over the whole
// text, blank lines, CR LF and ragged rows at any place included.
TEST(CsvToMatrix, PartsReadAsOneText) {
  std::mt19937_64 rng(3);
  std::string text = "\n\r\nx,y,z\r\n";
  std::vector<std::vector<double>> want;
  while (text.size() < (size_t{3} << 20)) {
    std::vector<double> row(1 + rng() % 9);
    for (double& v : row) v = static_cast<double>(static_cast<int64_t>(rng() % 200001) - 100000) / 64;
    for (size_t c = 0; c < row.size(); ++c) {
      if (c > 0) text += ',';
      if (c % 3 != 0) text += ' ';
      pelorin::utils::AppendFloatF(text, row[c]);
    }
    text += rng() % 5 == 0 ? "\r\n" : "\n";
    if (rng() % 50 == 0) text += "\n";
    want.push_back(std::move(row));
  }
  ASSERT_OK_AND_ASSIGN(CsvMatrix m, CsvToMatrix(text, true));
  EXPECT_EQ(m.header, (Fields{"x", "y", "z"}));
  EXPECT_EQ(m.rows, want);
  // Four threads whatever the machine's processors.
  const Reading noHeader = ReadInParts(std::string_view(text).substr(text.find("x,y,z") + 7), false, 4,
                                       detail::kParallelCsvBytes);
  EXPECT_EQ(noHeader.error, "");
  EXPECT_EQ(noHeader.rows, want);

  // Two bad cells in different parts (four threads again): the first in row
  // order fails the call, and the log names its row in the whole text, not
  // in its part.
  std::string bad = text;
  const size_t late = bad.rfind('\n', bad.size() - 10);
  bad.insert(late + 1, "7,late\n");
  const size_t early = bad.find('\n', bad.size() / 3);
  bad.insert(early + 1, "1,2,early\n");
  int earlyRow = 0;  // records before the bad one, the header included
  for (size_t at = 0; at <= early;) {
    const size_t nl = bad.find('\n', at);
    if (nl > at && !(nl == at + 1 && bad[at] == '\r')) earlyRow++;
    at = nl + 1;
  }
  const Reading r = ReadInParts(bad, true, 4, detail::kParallelCsvBytes);
  EXPECT_EQ(r.error, "strconv.ParseFloat: parsing \"early\": invalid syntax");
  EXPECT_EQ(r.log, CellLog(earlyRow, 3));
}

// The first record may come after more blank lines than a part holds: the
// first part then reaches past it, and a text of 1 MiB and more reads on four
// threads as on one, with its header or with that record as its first row.
TEST(CsvToMatrix, FirstRecordAfterBlankLinesFillingParts) {
  std::string text;
  while (text.size() < (size_t{3} << 19)) text += text.size() % 3 == 0 ? "\r\n" : "\n";
  text += "x,y\n";
  for (int r = 0; text.size() < (size_t{2} << 20); ++r) text += fmt::format("{},{}\n", r, -r);
  for (bool header : {true, false}) {
    SCOPED_TRACE(header);
    const Reading whole = ReadInParts(text, header, 1, detail::kParallelCsvBytes);
    EXPECT_EQ(whole.header, header ? (Fields{"x", "y"}) : Fields());
    EXPECT_EQ(whole.error, header ? "" : "strconv.ParseFloat: parsing \"x\": invalid syntax");
    EXPECT_EQ(ReadInParts(text, header, 4, detail::kParallelCsvBytes), whole);
  }
}

// Numbered rows for the split at a lowered threshold: ragged, CR LF, blank
// lines, no line end after the last; each row in bad reads "<row>, x".
std::string SmallText(bool header, std::initializer_list<int> bad) {
  std::string text = header ? "\n\r\nx,y,z\r\n" : "\n";
  for (int r = 1; r <= 40; ++r) {
    if (std::find(bad.begin(), bad.end(), r) != bad.end()) {
      text += fmt::format("{}, x\n", r);
      continue;
    }
    for (int c = 0; c <= r % 4; ++c) text += fmt::format("{}{}", c > 0 ? "," : "", r * 10 + c);
    text += r % 5 == 0 ? "\r\n" : r % 7 == 0 ? "\n\n" : "\n";
  }
  text.pop_back();
  return text;
}

// Small texts split into many parts (more threads than the machine may have)
// read as one reader reads them, the place of a bad cell in a later part
// included; a text with a double quote is never cut, since a quoted cell may
// hold line breaks.
TEST(CsvToMatrix, PartsOfSmallTexts) {
  std::string quoted;
  Rows quotedRows;
  for (int r = 1; r <= 30; ++r) {
    quoted += fmt::format("\"\n{}\r\n\",{}\n", r, -r);
    quotedRows.push_back({static_cast<double>(r), static_cast<double>(-r)});
  }
  const struct {
    const char* name;
    std::string text;
    bool header;
  } cases[] = {
      {"rows", SmallText(false, {}), false},
      {"header", SmallText(true, {}), true},
      {"bad cell", SmallText(false, {33}), false},
      {"bad cell after a header", SmallText(true, {33}), true},
      {"two bad cells", SmallText(true, {12, 33}), true},
      {"first record longer than a part", std::string(300, 'h') + "\n1\n2\n3\n", true},
      {"blank lines only", "\n\r\n\n\n", true},
      {"header after blank lines filling parts", std::string(200, '\n') + "x,y\n1,2\n3,4\n", true},
      {"quoted line breaks", quoted, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Reading whole = ReadInParts(c.text, c.header, 1, 0);
    for (int threads : {2, 3, 4, 8}) EXPECT_EQ(ReadInParts(c.text, c.header, threads, 1), whole) << threads;
    // Without a thread left (none, or one of three), the calling thread
    // reads the other parts.
    for (int started : {0, 1}) {
      pelorin::testhelp::RefuseWorkerStarts refuse(started);
      EXPECT_EQ(ReadInParts(c.text, c.header, 4, 1), whole) << started << " threads started";
    }
  }
  EXPECT_EQ(ReadInParts(SmallText(false, {33}), false, 4, 1).log, CellLog(33, 2));
  EXPECT_EQ(ReadInParts(SmallText(true, {12, 33}), true, 4, 1).log, CellLog(12, 2));
  EXPECT_EQ(ReadInParts(quoted, false, 4, 1).rows, quotedRows);
}

TEST(CsvToVector, ReadsTheFirstRecordOnly) {
  ASSERT_OK_AND_ASSIGN(auto v, CsvToVector("1, 2 ,3\nnot read"));
  EXPECT_EQ(v, (std::vector<std::complex<double>>{1, 2, 3}));
  const struct {
    const char* text;
    const char* message;
  } failures[] = {
      {"", "EOF"},
      {"1,a", "strconv.ParseFloat: parsing \"a\": invalid syntax"},
      {"1,\"2", "parse error on line 1, column 5: extraneous or missing \" in quoted-field"},
  };
  for (const auto& c : failures) {
    auto r = CsvToVector(c.text);
    ASSERT_TRUE(r.Failed()) << c.text;
    EXPECT_EQ(r.Err().Message(), c.message);
  }
}

// The text form the peers read back: shortest digits, never an exponent.
TEST(StringToCsv, KnownAnswers) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    Rows rows;
    const char* want;
  } cases[] = {
      {{}, ""},
      {{{1.5, -2}, {0.1}}, "1.5,-2\n0.1"},
      {{{1e21, 1e-7, -0.0}}, "1000000000000000000000,0.0000001,-0"},
      {{{nan, INFINITY, -INFINITY}}, "NaN,+Inf,-Inf"},
      {{{1}, {}, {2}}, "1\n\n2"},
      {{{1.2345678901234568e20}}, "123456789012345680000"},
  };
  for (const auto& c : cases) EXPECT_EQ(StringToCsv(c.rows), c.want);
}

// The text of rows as one writer makes it.
std::string Joined(const Rows& rows) {
  std::string out;
  for (size_t r = 0; r < rows.size(); ++r) {
    if (r > 0) out += '\n';
    for (size_t c = 0; c < rows[r].size(); ++c) {
      if (c > 0) out += ',';
      pelorin::utils::AppendFloatF(out, rows[r][c]);
    }
  }
  return out;
}

std::string_view Text(HostText& t) { return {t.Chars().data(), t.Chars().size()}; }

// Rows written in pieces by several threads (more than the machine may have,
// more than there are rows) join into one writer's text: no row lost,
// repeated or run into the next. So they do when the system has no thread
// left for some pieces (started: the threads that start, -1 for all): the
// calling thread writes those.
TEST(StringToCsv, PiecesJoinIntoOneText) {
  for (int count : {0, 1, 3, 9, 37}) {
    Rows rows;
    for (int r = 0; r < count; ++r) {
      rows.emplace_back();
      for (int c = 0; c < r % 4; ++c) rows.back().push_back(r + c / 8.0);  // every fourth row empty
    }
    const std::string want = Joined(rows);
    for (int threads : {1, 2, 3, 4, 16}) {
      for (int started : {-1, 0, 2}) {
        SCOPED_TRACE(testing::Message() << count << " rows, " << threads << " threads, " << started << " started");
        std::optional<pelorin::testhelp::RefuseWorkerStarts> refuse;
        if (started >= 0) refuse.emplace(started);
        EXPECT_EQ(detail::StringToCsvInPieces(rows, threads), want);
        ASSERT_OK_AND_ASSIGN(HostText t, detail::CsvToHostTextInPieces(rows, threads));
        EXPECT_EQ(Text(t), want);
        EXPECT_EQ(t.Chars().data()[t.Chars().size()], '\0');
      }
    }
  }
}

// From the threshold on, the rows are written by the machine's threads.
TEST(StringToCsv, ManyValuesAsOneText) {
  Rows rows(detail::kParallelCsvValues / 8, std::vector<double>(8));
  for (size_t r = 0; r < rows.size(); ++r)
    for (size_t c = 0; c < 8; ++c) rows[r][c] = static_cast<double>(r) + static_cast<double>(c) / 16;
  const std::string want = Joined(rows);
  // Where the texts first differ (a failure prints no megabytes of text).
  const auto difference = [&want](std::string_view got) -> std::string {
    if (got == want) return "";
    const auto at = std::mismatch(got.begin(), got.end(), want.begin(), want.end()).first - got.begin();
    return fmt::format("{} bytes for {}, from byte {}: \"{}\"", got.size(), want.size(), at,
                       got.substr(static_cast<size_t>(at), 40));
  };
  EXPECT_EQ(difference(StringToCsv(rows)), "");
  ASSERT_OK_AND_ASSIGN(HostText t, CsvToHostText(rows));
  EXPECT_EQ(difference(Text(t)), "");
}

TEST(StringToCsv, ReadsBackExactly) {
  const Rows rows = {{0.1, 1.0 / 3, -2.5e-300, 6.02214076e23}, {5e-324, 1.7976931348623157e308}};
  ASSERT_OK_AND_ASSIGN(CsvMatrix back, CsvToMatrix(StringToCsv(rows), false));
  EXPECT_EQ(back.rows, rows);
}

// A cell that does not read is a user's value: the log line (standard
// output) names its place, the last error (the caller's) keeps the text.
TEST(CsvCellFailure, LogsThePlaceNotTheText) {
  const struct {
    const char* name;
    std::function<void*()> call;
    const char* log;
    const char* last;
  } cases[] = {
      {"matrix", [] { return EncryptFloatMatrix(nullptr, const_cast<char*>("a,b\n1,2\n3,\"12,5\"")); },
       "the CSV cell at row 2, column 2 is not a number (invalid syntax); its text is not logged",
       "strconv.ParseFloat: parsing \"12,5\": invalid syntax"},
      {"out of range", [] { return EncryptFloatMatrix(nullptr, const_cast<char*>("a\n\n1e999")); },
       "the CSV cell at row 1, column 1 is not a number (value out of range); its text is not logged",
       "strconv.ParseFloat: parsing \"1e999\": value out of range"},
      {"number", [] { return EncryptNumber(nullptr, const_cast<char*>("12,5")); },
       "error during conversion: the number argument is not an integer; its text is not logged",
       "error during conversion: strconv.Atoi: parsing \"12,5\": invalid syntax"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStdout();
    EXPECT_EQ(c.call(), nullptr);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, std::string("[VarnexMorvel] Error: ") + c.log + "\n");
    char* last = GetLastGoError();
    if (c.last != nullptr) {
      EXPECT_STREQ(last, c.last);
    }
    EXPECT_EQ(out.find("12"), std::string::npos);
    std::free(last);
  }
  // The next failure logs its own message again.
  testing::internal::CaptureStdout();
  EXPECT_EQ(EncryptFloatMatrix(nullptr, const_cast<char*>("")), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[VarnexMorvel] Error: can't read first line\n");
}

}  // namespace
}  // namespace internal::python::cryptoso
