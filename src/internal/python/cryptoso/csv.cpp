#include "internal/python/cryptoso/csv.hpp"

#include "pelorin/utils/gofmt.hpp"
#include "pelorin/utils/goparse.hpp"

namespace internal::python::cryptoso {

namespace utils = pelorin::utils;

namespace {

size_t LengthNL(std::string_view b) { return !b.empty() && b.back() == '\n' ? 1 : 0; }

utils::Error ParseError(int startLine, int line, int column, const char* what) {
  if (startLine != line) {
    return utils::Errorf("record on line {}; parse error on line {}, column {}: {}", startLine, line, column, what);
  }
  return utils::Errorf("parse error on line {}, column {}: {}", line, column, what);
}

constexpr const char* kBareQuote = "bare \" in non-quoted-field";
constexpr const char* kQuote = "extraneous or missing \" in quoted-field";

}  // namespace

// One line with its "\n" (none on a last line without one); CR LF becomes
// LF, and a CR right before the end of the text is dropped. False at the end.
bool CsvReader::ReadLine(std::string& line) {
  if (pos_ >= text_.size()) {
    line.clear();
    ++numLine_;
    return false;
  }
  const size_t nl = text_.find('\n', pos_);
  const size_t end = nl == std::string_view::npos ? text_.size() : nl + 1;
  line.assign(text_.substr(pos_, end - pos_));
  pos_ = end;
  if (nl == std::string_view::npos && !line.empty() && line.back() == '\r') line.pop_back();
  ++numLine_;
  const size_t n = line.size();
  if (n >= 2 && line[n - 2] == '\r' && line[n - 1] == '\n') {
    line[n - 2] = '\n';
    line.pop_back();
  }
  return true;
}

utils::Result<CsvRecord> CsvReader::Read() {
  std::string line;
  bool more = false;
  // Skip empty lines.
  for (;;) {
    more = ReadLine(line);
    if (more && line.size() == LengthNL(line)) continue;
    break;
  }
  if (!more) return utils::ErrEOF();

  CsvRecord rec;
  std::string field;
  utils::Error err;
  const int recLine = numLine_;
  int posLine = numLine_, posCol = 1;
  std::string_view rest = line;
  for (bool done = false; !done;) {
    if (rest.empty() || rest[0] != '"') {
      // A plain field: up to the next comma or the line end.
      const size_t i = rest.find(',');
      std::string_view f = i == std::string_view::npos ? rest.substr(0, rest.size() - LengthNL(rest)) : rest.substr(0, i);
      if (const size_t j = f.find('"'); j != std::string_view::npos) {
        err = ParseError(recLine, numLine_, posCol + static_cast<int>(j), kBareQuote);
        break;
      }
      rec.fields.emplace_back(f);
      if (i == std::string_view::npos) break;
      rest.remove_prefix(i + 1);
      posCol += static_cast<int>(i + 1);
      continue;
    }
    // A quoted field, possibly over several lines.
    rest.remove_prefix(1);
    posCol += 1;
    field.clear();
    for (;;) {
      const size_t i = rest.find('"');
      if (i != std::string_view::npos) {
        field.append(rest.substr(0, i));
        rest.remove_prefix(i + 1);
        posCol += static_cast<int>(i + 1);
        if (!rest.empty() && rest[0] == '"') {  // "" is a quote
          field.push_back('"');
          rest.remove_prefix(1);
          posCol += 1;
        } else if (!rest.empty() && rest[0] == ',') {  // end of field
          rest.remove_prefix(1);
          posCol += 1;
          rec.fields.push_back(field);
          break;
        } else if (LengthNL(rest) == rest.size()) {  // end of line
          rec.fields.push_back(field);
          done = true;
          break;
        } else {
          err = ParseError(recLine, numLine_, posCol - 1, kQuote);
          done = true;
          break;
        }
      } else if (!rest.empty()) {
        // The line ends inside the quotes: the field goes on.
        field.append(rest);
        posCol += static_cast<int>(rest.size());
        std::string next;
        const bool got = ReadLine(next);
        if (got && !next.empty()) {
          ++posLine;
          posCol = 1;
        }
        line = std::move(next);
        rest = line;
      } else {
        // The text ends inside the quotes.
        err = ParseError(recLine, posLine, posCol, kQuote);
        done = true;
        break;
      }
    }
  }

  if (!err) {
    if (fieldsPerRecord_ == 0) {
      fieldsPerRecord_ = static_cast<int>(rec.fields.size());
    } else if (static_cast<int>(rec.fields.size()) != fieldsPerRecord_) {
      err = utils::Errorf("record on line {}: wrong number of fields", recLine);
    }
  } else if (fieldsPerRecord_ == 0) {
    fieldsPerRecord_ = static_cast<int>(rec.fields.size());
  }
  if (err) return utils::Result<CsvRecord>::WithWarning(std::move(rec), err);
  return rec;
}

utils::Result<CsvMatrix> CsvToMatrix(std::string_view text, bool withHeader) {
  CsvReader reader(text);
  CsvMatrix out;
  if (withHeader) {
    utils::Result<CsvRecord> h = reader.Read();
    if (!h.Ok()) return utils::Error::New("can't read first line");
    out.header = std::move(h.Value().fields);
  }
  for (;;) {
    utils::Result<CsvRecord> rec = reader.Read();
    if (rec.Failed()) {
      if (utils::Is(rec.Err(), utils::ErrEOF())) break;
      return rec.Err();
    }
    // A malformed record's complaint is dropped; its fields count.
    std::vector<double> row;
    row.reserve(rec.Value().fields.size());
    for (const std::string& f : rec.Value().fields) {
      utils::Result<double> v = utils::ParseFloat64(utils::TrimSpace(f));
      if (v.Failed()) return v.Err();
      row.push_back(v.Value());
    }
    out.rows.push_back(std::move(row));
  }
  return out;
}

utils::Result<std::vector<std::complex<double>>> CsvToVector(std::string_view text) {
  CsvReader reader(text);
  utils::Result<CsvRecord> rec = reader.Read();
  if (!rec.Ok()) return rec.Err();
  std::vector<std::complex<double>> out;
  out.reserve(rec.Value().fields.size());
  for (const std::string& f : rec.Value().fields) {
    utils::Result<double> v = utils::ParseFloat64(utils::TrimSpace(f));
    if (v.Failed()) return v.Err();
    out.emplace_back(v.Value(), 0.0);
  }
  return out;
}

std::vector<std::vector<std::string>> FloatsToStrings(const std::vector<std::vector<double>>& rows) {
  std::vector<std::vector<std::string>> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    std::vector<std::string> texts;
    texts.reserve(row.size());
    for (double v : row) texts.push_back(utils::FormatFloat(v, 'f', -1));
    out.push_back(std::move(texts));
  }
  return out;
}

std::string StringToCsv(const std::vector<std::vector<double>>& rows) {
  std::string out;
  const auto texts = FloatsToStrings(rows);
  for (size_t r = 0; r < texts.size(); ++r) {
    if (r > 0) out.push_back('\n');
    for (size_t c = 0; c < texts[r].size(); ++c) {
      if (c > 0) out.push_back(',');
      out += texts[r][c];
    }
  }
  return out;
}

}  // namespace internal::python::cryptoso
