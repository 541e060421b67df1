#include "pkg/cryptobackend/morvel/csv_dataset.hpp"

#include "lib/mathutils/parse_float.hpp"
#include "lib/mathutils/to_float.hpp"
#include "pelorin/config.hpp"
#include "pelorin/utils/buffer/buffer.hpp"
#include "pelorin/utils/gofmt.hpp"
#include "pkg/cryptobackend/morvel/csv_reader.hpp"

namespace pkg::cryptobackend::morvel {

namespace {

Result<double> CellValue(const std::string& cell) {
  if constexpr (pelorin::kLinux386) {
    return lib::mathutils::ParseFloat(lib::mathutils::TrimSpace(cell));
  } else {
    return lib::mathutils::ToFloat(cell);
  }
}

// The first character is (Unicode) white space: trimming then moves the start.
bool StartsWithSpace(std::string_view f) { return lib::mathutils::TrimSpace(f).data() != f.data(); }

bool NeedsQuotes(std::string_view f) {
  if (f.empty()) return false;
  if (f == "\\.") return true;
  if (f.find_first_of(",\"\r\n") != std::string_view::npos) return true;
  return StartsWithSpace(f);
}

}  // namespace

Result<std::vector<std::vector<double>>> ReadCSVDataset(utils::buffer::Source& in, bool removeHeader) {
  CSVReader r(in);
  if (removeHeader) {
    CSVRecord header = r.Read();
    if (header.err) return utils::Errorf("can't read first line: {}", header.err);
  }
  std::vector<std::vector<double>> rows;
  for (;;) {
    CSVRecord rec = r.Read();
    if (rec.err) {
      if (rec.err == utils::ErrEOF()) break;
      // A malformed record is used with the fields it came with.
      if (!IsMalformedRecord(rec.err)) return rec.err;
    }
    std::vector<double> row;
    row.reserve(rec.fields.size());
    for (const std::string& cell : rec.fields) {
      Result<double> v = CellValue(cell);
      if (v.Failed()) return utils::Errorf("parsing float: {}", v.Err());
      row.push_back(v.Value());
    }
    rows.push_back(std::move(row));
  }
  if (rows.empty()) return Error::New("dataset is empty");
  return rows;
}

std::string FormatValue(uint16_t v) { return std::to_string(v); }
std::string FormatValue(double v) { return utils::FormatFloatV(v); }

Error CSVWriter::Write(std::span<const std::string> record) {
  line_.clear();
  for (size_t n = 0; n < record.size(); ++n) {
    if (n > 0) line_.push_back(',');
    const std::string& f = record[n];
    if (!NeedsQuotes(f)) {
      line_.append(f);
      continue;
    }
    line_.push_back('"');
    for (char c : f) {
      if (c == '"') line_.append("\"\"");
      else line_.push_back(c);
    }
    line_.push_back('"');
  }
  line_.push_back('\n');
  const auto* p = reinterpret_cast<const uint8_t*>(line_.data());
  return w_.Write(std::span<const uint8_t>(p, line_.size())).err;
}

}  // namespace pkg::cryptobackend::morvel
