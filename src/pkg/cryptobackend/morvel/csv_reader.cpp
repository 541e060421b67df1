/*
 * Splits CSV text into records and records into rows of floats. ReadLine fills a buffer from the
 * source, joins reads until a newline and turns CR LF into LF. It holds a source error in srcErr_
 * until the buffered text is used up. Read skips blank lines, collects fields into one buffer with
 * end offsets and follows quoted fields across lines. When fieldsPerRecord_ is zero it takes the
 * first record's field count. ReadCSVRows reads an optional header, keeps malformed records with
 * the fields they have and converts every cell through the given function.
 */
#include "pkg/cryptobackend/morvel/csv_reader.hpp"

#include <cstring>

#include "pelorin/utils/no_destructor.hpp"

namespace pkg::cryptobackend::morvel {

namespace {

Error ParseError(int startLine, int line, int column, const Error& kind) {
  if (kind == ErrFieldCount()) return utils::Errorf("record on line {}: {}", line, kind);
  if (startLine != line)
    return utils::Errorf("record on line {}; parse error on line {}, column {}: {}", startLine, line, column, kind);
  return utils::Errorf("parse error on line {}, column {}: {}", line, column, kind);
}

size_t LengthNL(std::string_view s) { return !s.empty() && s.back() == '\n' ? 1 : 0; }

}  // namespace

const Error& ErrFieldCount() {
  static const utils::NoDestructor<Error> e(Error::New("wrong number of fields"));
  return *e;
}
const Error& ErrQuote() {
  static const utils::NoDestructor<Error> e(Error::New("extraneous or missing \" in quoted-field"));
  return *e;
}
const Error& ErrBareQuote() {
  static const utils::NoDestructor<Error> e(Error::New("bare \" in non-quoted-field"));
  return *e;
}

bool IsMalformedRecord(const Error& err) {
  return utils::Is(err, ErrFieldCount()) || utils::Is(err, ErrQuote()) || utils::Is(err, ErrBareQuote());
}

// The next line with its "\n" (CR LF turned into LF); at the end of input a
// last line without "\n" loses a trailing CR. The stream's end comes back
// only with an empty line.
CSVReader::Line CSVReader::ReadLine() {
  Line out;
  for (;;) {
    const uint8_t* begin = buf_.data() + r_;
    const void* nl = std::memchr(begin, '\n', w_ - r_);
    if (nl != nullptr) {
      const size_t k = static_cast<size_t>(static_cast<const uint8_t*>(nl) - begin) + 1;
      out.text.append(reinterpret_cast<const char*>(begin), k);
      r_ += k;
      break;
    }
    out.text.append(reinterpret_cast<const char*>(begin), w_ - r_);
    r_ = w_ = 0;
    // A stored source error is returned only once the buffered text is consumed, and every later
    // call returns it again with an empty line.
    if (srcErr_) {
      out.err = srcErr_;
      break;
    }
    pelorin::utils::buffer::IOResult res = src_.Read(buf_);
    if (res.n > 0) w_ = static_cast<size_t>(res.n);
    if (res.err) srcErr_ = res.err;
    else if (res.n <= 0) srcErr_ = Error::New("csv: source made no progress");
  }
  // A last line without a newline comes back with no error so its text is used; the end of input
  // is reported by the next call.
  if (!out.text.empty() && out.err == utils::ErrEOF()) {
    out.err = {};
    if (out.text.back() == '\r') out.text.pop_back();
  }
  ++numLine_;
  const size_t n = out.text.size();
  if (n >= 2 && out.text[n - 2] == '\r' && out.text[n - 1] == '\n') {
    out.text[n - 2] = '\n';
    out.text.pop_back();
  }
  return out;
}

CSVRecord CSVReader::Read() {
  Line l;
  for (;;) {
    l = ReadLine();
    // A line that is only a newline (CR LF included, after ReadLine's rewrite) is skipped; a line
    // carrying an error is kept so the error surfaces.
    if (!l.err && l.text.size() == LengthNL(l.text)) continue;  // blank line
    break;
  }
  if (l.err && l.err == utils::ErrEOF()) return {{}, l.err};
  Error errRead = l.err;

  std::string_view line = l.text;
  std::string lineStore;  // the current line of a quoted field spanning lines
  const int recLine = numLine_;
  int posLine = numLine_;
  int posCol = 1;
  std::string recordBuffer;
  std::vector<size_t> fieldIndexes;
  Error err;
  for (bool more = true; more;) {
    if (line.empty() || line[0] != '"') {
      // Unquoted field.
      const size_t i = line.find(',');
      std::string_view field = i != std::string_view::npos ? line.substr(0, i) : line.substr(0, line.size() - LengthNL(line));
      // Example: in ab,c"d the second field starts at column 4 and its quote is at j 1, reported
      // as column 5; the record keeps only the fields before it.
      if (const size_t j = field.find('"'); j != std::string_view::npos) {
        err = ParseError(recLine, numLine_, posCol + static_cast<int>(j), ErrBareQuote());
        break;
      }
      recordBuffer.append(field);
      // fieldIndexes holds one end offset into recordBuffer per field; the fields are cut out
      // after the loop.
      fieldIndexes.push_back(recordBuffer.size());
      if (i != std::string_view::npos) {
        line.remove_prefix(i + 1);
        posCol += static_cast<int>(i) + 1;
        continue;
      }
      break;
    }
    // Quoted field.
    line.remove_prefix(1);
    posCol += 1;
    for (;;) {
      const size_t i = line.find('"');
      if (i != std::string_view::npos) {
        recordBuffer.append(line.substr(0, i));
        line.remove_prefix(i + 1);
        posCol += static_cast<int>(i) + 1;
        if (!line.empty() && line[0] == '"') {
          recordBuffer.push_back('"');
          line.remove_prefix(1);
          posCol += 1;
        } else if (!line.empty() && line[0] == ',') {
          line.remove_prefix(1);
          posCol += 1;
          fieldIndexes.push_back(recordBuffer.size());
          break;  // next field
        } else if (LengthNL(line) == line.size()) {
          fieldIndexes.push_back(recordBuffer.size());
          more = false;
          break;
        } else {
          // posCol - 1 is the closing quote's column: "a"x reports column 3.
          err = ParseError(recLine, numLine_, posCol - 1, ErrQuote());
          more = false;
          break;
        }
      } else if (!line.empty()) {
        // The field goes on past the end of the line.
        recordBuffer.append(line);
        if (errRead) {
          more = false;
          break;
        }
        posCol += static_cast<int>(line.size());
        Line next = ReadLine();
        lineStore = std::move(next.text);
        line = lineStore;
        errRead = next.err;
        if (!line.empty()) {
          posLine++;
          posCol = 1;
        }
        // End of input is cleared here so the next pass reaches the branch below and reports the
        // unclosed quote.
        if (errRead && errRead == utils::ErrEOF()) errRead = {};
      } else {
        // The input ended inside the quotes.
        if (!errRead) {
          err = ParseError(recLine, posLine, posCol, ErrQuote());
          more = false;
          break;
        }
        fieldIndexes.push_back(recordBuffer.size());
        more = false;
        break;
      }
    }
  }
  if (!err) err = errRead;

  CSVRecord rec;
  rec.fields.reserve(fieldIndexes.size());
  size_t prev = 0;
  for (size_t idx : fieldIndexes) {
    // Example: recordBuffer abc with end offsets {1, 3} gives fields a and bc.
    rec.fields.emplace_back(recordBuffer, prev, idx - prev);
    prev = idx;
  }
  if (fieldsPerRecord_ > 0) {
    // The count check yields to an error already set and always cites the record's first line at
    // column 1; a negative fieldsPerRecord_ checks nothing.
    if (static_cast<int>(rec.fields.size()) != fieldsPerRecord_ && !err)
      err = ParseError(recLine, recLine, 1, ErrFieldCount());
  } else if (fieldsPerRecord_ == 0) {
    fieldsPerRecord_ = static_cast<int>(rec.fields.size());
  }
  rec.err = err;
  return rec;
}

Error ReadCSVRows(pelorin::utils::buffer::Source& in, std::vector<std::string>* header,
                  const std::function<utils::Result<double>(const std::string&)>& cell,
                  std::vector<std::vector<double>>& rows, CSVFailure& failed) {
  failed = CSVFailure{};
  CSVReader r(in);
  if (header != nullptr) {
    CSVRecord h = r.Read();
    // End of input before any header is reported as a header failure.
    if (h.err) {
      failed.step = CSVFailure::Step::Header;
      return h.err;
    }
    *header = std::move(h.fields);
  }
  for (;;) {
    CSVRecord rec = r.Read();
    if (rec.err) {
      if (rec.err == utils::ErrEOF()) break;
      // A malformed record is used with the fields it came with.
      if (!IsMalformedRecord(rec.err)) {
        failed.step = CSVFailure::Step::Record;
        return rec.err;
      }
    }
    std::vector<double> row;
    row.reserve(rec.fields.size());
    for (const std::string& f : rec.fields) {
      utils::Result<double> v = cell(f);
      if (v.Failed()) {
        // Row and column are 1-based and count data rows and cells only: the second cell of the
        // third data row gives (3, 2), whatever header or blank lines came before.
        failed = CSVFailure{CSVFailure::Step::Cell, static_cast<int64_t>(rows.size()) + 1,
                            static_cast<int64_t>(row.size()) + 1};
        return v.Err();
      }
      row.push_back(v.Value());
    }
    rows.push_back(std::move(row));
  }
  return {};
}

}  // namespace pkg::cryptobackend::morvel
