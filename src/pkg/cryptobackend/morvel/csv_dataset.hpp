#pragma once
// Data sets of 64-bit floats read from CSV text, and rows of values written
// as CSV text.
#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "pelorin/utils/buffer/buffer.hpp"
#include "pelorin/utils/errors.hpp"
#include "pkg/cryptobackend/morvel/csv_reader.hpp"

namespace pkg::cryptobackend::morvel {

namespace utils = pelorin::utils;
using utils::Error;
using utils::Result;

// Reads every record of the CSV text as a row of floats (every column is a
// value). With removeHeader the first record is dropped ("can't read first
// line: %w", end of input included). Malformed records are used as they
// come: a record with a field count other than the first record's, or with
// a stray quote (then the fields before it), gives a row of that length.
// Cells convert with mathutils::ToFloat ("parsing float: %w"); the 32-bit
// deliverable trims and parses cells with mathutils::ParseFloat instead.
// No row at all: "dataset is empty". The reader's own errors other than end
// of input are returned unchanged. Cells are not checked for finiteness:
// mathutils::CheckFinite does that where the rows are encoded. failedAt, when
// given, receives the failing step and the place of a cell that does not read.
Result<std::vector<std::vector<double>>> ReadCSVDataset(utils::buffer::Source& in, bool removeHeader,
                                                        CSVFailure* failedAt = nullptr);

// The default text of a value: uint16 in decimal; a float with the fewest
// digits that read back, plain for decimal exponents -4 to 5 and else
// d.ddde+XX, "NaN", "+Inf", "-Inf".
std::string FormatValue(uint16_t v);
std::string FormatValue(double v);

template <class T>
concept CSVValue = std::same_as<T, uint16_t> || std::same_as<T, double>;

template <CSVValue T>
std::vector<std::string> FormatRecord(std::span<const T> values) {
  std::vector<std::string> out;
  out.reserve(values.size());
  for (const T& v : values) out.push_back(FormatValue(v));
  return out;
}

// A CSV writer over a sink: "," between fields, "\n" after every record; a
// field is quoted (inner quotes doubled) when it holds a comma, a quote, a CR
// or a LF, starts with white space, or is exactly "\.". Writes are buffered
// (4096 bytes); Flush pushes them to the sink.
class CSVWriter {
 public:
  explicit CSVWriter(utils::buffer::Sink& out) : w_(out) {}
  Error Write(std::span<const std::string> record);
  Error Flush() { return w_.Flush(); }

 private:
  utils::buffer::BufferedWriter w_;
  std::string line_;
};

// Column names (when there are any) as the first row, flushed ("writing
// columns: %w"), then one row per value row ("writing row: %w"); a failure
// of the final flush is reported as "flushing: %w".
template <CSVValue T>
Error WriteCSVDatasetWithCols(const std::vector<std::vector<T>>& rows, std::span<const std::string> columns,
                              utils::buffer::Sink& out) {
  if (!columns.empty()) {
    CSVWriter cw(out);
    if (Error e = cw.Write(columns)) return utils::Errorf("writing columns: {}", e);
    if (Error e = cw.Flush()) return utils::Errorf("writing columns: {}", e);
  }
  CSVWriter w(out);
  for (const std::vector<T>& row : rows) {
    if (Error e = w.Write(FormatRecord<T>(row))) return utils::Errorf("writing row: {}", e);
  }
  if (Error e = w.Flush()) return utils::Errorf("flushing: {}", e);
  return {};
}

template <CSVValue T>
Error WriteCSVDataset(const std::vector<std::vector<T>>& rows, utils::buffer::Sink& out) {
  return WriteCSVDatasetWithCols<T>(rows, {}, out);
}

}  // namespace pkg::cryptobackend::morvel
