/*
 * Reads CSV text into rows of doubles through ReadCSVRows and writes records as CSV lines. Reading
 * picks its cell converter at compile time and wraps errors by the step that failed. Writing
 * assembles each record in a reused line buffer, quoting only the fields NeedsQuotes selects, and
 * passes the whole line to a buffered writer.
 */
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
  // if constexpr compiles only one branch per build; the ToFloat branch gets the untrimmed cell.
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
  // Only a leading space forces quotes: " 5" is quoted, "5 " is written bare.
  if (f == "\\.") return true;
  if (f.find_first_of(",\"\r\n") != std::string_view::npos) return true;
  return StartsWithSpace(f);
}

}  // namespace

Result<std::vector<std::vector<double>>> ReadCSVDataset(utils::buffer::Source& in, bool removeHeader,
                                                        CSVFailure* failedAt) {
  std::vector<std::string> header;
  std::vector<std::vector<double>> rows;
  CSVFailure failed;
  if (Error e = ReadCSVRows(in, removeHeader ? &header : nullptr, CellValue, rows, failed)) {
    if (failedAt != nullptr) *failedAt = failed;
    // A record error that is not a malformed record reaches the default case and is returned
    // unchanged.
    switch (failed.step) {
      case CSVFailure::Step::Header:
        return utils::Errorf("can't read first line: {}", e);
      case CSVFailure::Step::Cell:
        return utils::Errorf("parsing float: {}", e);
      default:
        return e;
    }
  }
  // A file holding only a header, or only blank lines, ends here.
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
      // Inner quotes are doubled: a"b is written as "a""b".
      if (c == '"') line_.append("\"\"");
      else line_.push_back(c);
    }
    line_.push_back('"');
  }
  line_.push_back('\n');
  const auto* p = reinterpret_cast<const uint8_t*>(line_.data());
  // Only the write's error is returned; its byte count is not checked.
  return w_.Write(std::span<const uint8_t>(p, line_.size())).err;
}

}  // namespace pkg::cryptobackend::morvel
