#include "internal/python/cryptoso/csv.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>

#include <fmt/format.h>

#include "internal/python/cryptoso/frame.hpp"
#include "lib/concurrency/concurrency.hpp"
#include "pelorin/utils/buffer/buffer.hpp"
#include "pelorin/utils/gofmt.hpp"
#include "pelorin/utils/goparse.hpp"
#include "pelorin/utils/secure_wipe.hpp"
#include "pkg/cryptobackend/morvel/crypto_system.hpp"
#include "pkg/cryptobackend/morvel/csv_reader.hpp"

namespace internal::python::cryptoso {

namespace utils = pelorin::utils;
namespace backend = pkg::cryptobackend::morvel;

namespace {

// The rows of one part of a text (its records until the end of the part);
// with header, its first record is the header instead. A cell that does not
// read stops the part: failedRow/failedColumn (1-based, rows counted in the
// part) say where.
struct Part {
  std::vector<std::string> header;
  std::vector<std::vector<double>> rows;
  utils::Error err;
  int64_t failedRow = 0;
  int64_t failedColumn = 0;
};

utils::Result<double> Cell(const std::string& f) { return utils::ParseFloat64(utils::TrimSpace(f)); }

utils::Error ReadPart(std::string_view text, bool header, Part& out) {
  utils::buffer::Buffer src =
      utils::buffer::Buffer::NewReadOnly({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
  backend::CSVFailure failed;
  utils::Error err = backend::ReadCSVRows(src, header ? &out.header : nullptr, Cell, out.rows, failed);
  if (failed.step == backend::CSVFailure::Step::Header) return utils::Error::New("can't read first line");
  if (failed.step == backend::CSVFailure::Step::Cell) {
    out.failedRow = failed.Row;
    out.failedColumn = failed.Column;
  }
  return err;
}

// The end of the first record of a text without double quotes: past the
// first line that is not blank (blank: nothing but a line end), or 0 when
// there is none.
size_t FirstRecordEnd(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t nl = text.find('\n', pos);
    const size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    std::string_view line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r' && (nl != std::string_view::npos || line.size() == 1)) line.remove_suffix(1);
    if (!line.empty()) return end;
    pos = end;
  }
  return 0;
}

}  // namespace

void LogCsvCellFailure(std::string_view context, const utils::Error& err, int64_t row, int64_t column) {
  std::string why;
  if (utils::Is(err, utils::ErrRange())) why = " (value out of range)";
  if (utils::Is(err, utils::ErrSyntax())) why = " (invalid syntax)";
  SetFailureLog(fmt::format("{}the CSV cell at row {}, column {} is not a number{}; its text is not logged", context, row,
                            column, why));
}

utils::Result<CsvMatrix> CsvToMatrix(std::string_view text, bool withHeader) {
  return detail::CsvToMatrixInParts(text, withHeader, backend::ProcessorThreads(), detail::kParallelCsvBytes);
}

utils::Result<CsvMatrix> detail::CsvToMatrixInParts(std::string_view text, bool withHeader, int threads,
                                                    size_t minBytes) {
  // Without double quotes every line is a record, so a text cut after line
  // ends reads in parts that give the same records. The first part holds the
  // first record (the header, when there is one).
  std::vector<std::string_view> parts;
  if (threads > 1 && text.size() >= minBytes && text.find('"') == std::string_view::npos) {
    const size_t first = FirstRecordEnd(text);
    const size_t step = text.size() / static_cast<size_t>(threads) + 1;
    size_t start = 0;
    while (start < text.size()) {
      size_t cut = std::max(first, start + step);
      if (cut < text.size()) {
        const size_t nl = text.find('\n', cut - 1);
        cut = nl == std::string_view::npos ? text.size() : nl + 1;
      } else {
        cut = text.size();
      }
      parts.push_back(text.substr(start, cut - start));
      start = cut;
    }
  }
  if (parts.size() <= 1) parts.assign(1, text);

  std::vector<Part> read(parts.size());
  utils::Error err = lib::concurrency::DivideFailableTasks(
      static_cast<int64_t>(parts.size()), static_cast<int64_t>(parts.size()),
      [&](int64_t, int64_t i) {
        Part& p = read[static_cast<size_t>(i)];
        p.err = ReadPart(parts[static_cast<size_t>(i)], withHeader && i == 0, p);
        return p.err;
      },
      lib::concurrency::Unstarted::kRunHere);
  if (err) {
    // The first failed part; the parts before it were read whole.
    int64_t before = 0;
    for (const Part& p : read) {
      if (p.err) {
        if (p.failedRow > 0) LogCsvCellFailure("", err, before + p.failedRow, p.failedColumn);
        break;
      }
      before += static_cast<int64_t>(p.rows.size());
    }
    return err;
  }
  CsvMatrix out;
  out.header = std::move(read[0].header);
  if (read.size() == 1) {
    out.rows = std::move(read[0].rows);
    return out;
  }
  size_t total = 0;
  for (const Part& p : read) total += p.rows.size();
  out.rows.reserve(total);
  for (Part& p : read) std::move(p.rows.begin(), p.rows.end(), std::back_inserter(out.rows));
  return out;
}

utils::Result<std::vector<std::complex<double>>> CsvToVector(std::string_view text) {
  utils::buffer::Buffer src =
      utils::buffer::Buffer::NewReadOnly({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
  backend::CSVReader reader(src);
  backend::CSVRecord rec = reader.Read();
  if (rec.err) return rec.err;
  std::vector<std::complex<double>> out;
  out.reserve(rec.fields.size());
  for (const std::string& f : rec.fields) {
    utils::Result<double> v = Cell(f);
    if (v.Failed()) {
      LogCsvCellFailure("", v.Err(), 1, static_cast<int64_t>(out.size()) + 1);
      return v.Err();
    }
    out.emplace_back(v.Value(), 0.0);
  }
  return out;
}

namespace {

// The CSV text of rows in consecutive pieces, formatted in parallel for large
// matrices: piece w holds rows [w·count/workers, (w+1)·count/workers) with the
// line break before each row but the first of the whole text. The calling
// thread writes the pieces of workers whose threads cannot start, so a
// system without a thread left gives the same text.
std::vector<std::string> CsvPieces(const std::vector<std::vector<double>>& rows, int threads) {
  const auto count = static_cast<int64_t>(rows.size());
  const int64_t workers = std::clamp<int64_t>(count, 1, std::max(threads, 1));
  std::vector<std::string> texts(static_cast<size_t>(workers));
  const utils::Error err = lib::concurrency::DivideFailableTasks(workers, workers, [&](int64_t, int64_t w) {
    const int64_t begin = w * count / workers;
    const int64_t end = (w + 1) * count / workers;
    std::string& out = texts[static_cast<size_t>(w)];
    size_t n = 0;
    for (int64_t r = begin; r < end; ++r) n += rows[static_cast<size_t>(r)].size();
    out.reserve(n * 24);
    for (int64_t r = begin; r < end; ++r) {
      if (r > 0) out.push_back('\n');
      const std::vector<double>& row = rows[static_cast<size_t>(r)];
      for (size_t c = 0; c < row.size(); ++c) {
        if (c > 0) out.push_back(',');
        utils::AppendFloatF(out, row[c]);
      }
    }
    return utils::Error();
  }, lib::concurrency::Unstarted::kRunHere);
  if (err) utils::Panicf("StringToCsv: a writer failed: {}", err.Message());
  return texts;
}

// The writers' thread count: one below kParallelCsvValues values.
int WriterThreads(const std::vector<std::vector<double>>& rows) {
  size_t values = 0;
  for (const auto& row : rows) values += row.size();
  return values >= detail::kParallelCsvValues ? backend::ProcessorThreads() : 1;
}

}  // namespace

std::string StringToCsv(const std::vector<std::vector<double>>& rows) {
  return detail::StringToCsvInPieces(rows, WriterThreads(rows));
}

utils::Result<HostText> CsvToHostText(const std::vector<std::vector<double>>& rows) {
  return detail::CsvToHostTextInPieces(rows, WriterThreads(rows));
}

std::string detail::StringToCsvInPieces(const std::vector<std::vector<double>>& rows, int threads) {
  std::vector<std::string> texts = CsvPieces(rows, threads);
  if (texts.size() == 1) return std::move(texts[0]);
  size_t total = 0;
  for (const std::string& t : texts) total += t.size();
  std::string out;
  out.reserve(total);
  for (const std::string& t : texts) out += t;
  return out;
}

utils::Result<HostText> detail::CsvToHostTextInPieces(const std::vector<std::vector<double>>& rows, int threads) {
  std::vector<std::string> texts = CsvPieces(rows, threads);
  std::vector<size_t> at(texts.size() + 1, 0);
  for (size_t w = 0; w < texts.size(); ++w) at[w + 1] = at[w] + texts[w].size();
  utils::Result<HostText> text = HostText::New(at.back());
  if (text.Failed()) {
    for (std::string& t : texts) utils::SecureWipe(t.data(), t.size());
    return text.Err();
  }
  std::span<char> chars = text.Value().Chars();
  // Each piece goes to its range of the block, in parallel: the block's pages
  // are first touched by the worker that fills them.
  const auto pieces = static_cast<int64_t>(texts.size());
  const utils::Error err = lib::concurrency::DivideFailableTasks(pieces, pieces, [&](int64_t, int64_t w) {
    std::string& t = texts[static_cast<size_t>(w)];
    if (!t.empty()) std::memcpy(chars.data() + at[static_cast<size_t>(w)], t.data(), t.size());
    utils::SecureWipe(t.data(), t.size());
    return utils::Error();
  }, lib::concurrency::Unstarted::kRunHere);
  if (err) utils::Panicf("CsvToHostText: a copy failed: {}", err.Message());
  return text;
}

}  // namespace internal::python::cryptoso
