#pragma once
// The C interface's own CSV reader and writer.
//
// Reader: "," separated records, double-quoted fields with "" for a quote,
// CR LF or LF line ends, blank lines skipped, no comments, fields not
// trimmed by the reader. A malformed record (a stray quote, a field count
// other than the first record's) is returned as a value with a warning:
// the fields read before the fault, and the complaint.
//
// Writer: shortest round-trip decimals in positional notation (never an
// exponent), "," inside a row, "\n" between rows, nothing after the last
// row, no quoting. (The backend's data-set writer is a different one.)
#include <complex>
#include <string>
#include <string_view>
#include <vector>

#include "pelorin/utils/errors.hpp"

namespace internal::python::cryptoso {

struct CsvRecord {
  std::vector<std::string> fields;
};

class CsvReader {
 public:
  explicit CsvReader(std::string_view text) : text_(text) {}

  // The next record: a value; a value with a warning for a malformed record;
  // a failure with the end-of-stream error ("EOF") at the end of the text.
  pelorin::utils::Result<CsvRecord> Read();

 private:
  bool ReadLine(std::string& line);

  std::string_view text_;
  size_t pos_ = 0;
  int numLine_ = 0;
  int fieldsPerRecord_ = 0;
};

struct CsvMatrix {
  std::vector<std::string> header;        // empty without a header
  std::vector<std::vector<double>> rows;  // rows may differ in length
};

// The rows of a CSV text. With a header, the first record is the header and
// any failure reading it gives "can't read first line". Malformed records
// keep the fields they returned; each field is trimmed of white space and
// read as a float, and the first that does not read fails the call with the
// float reader's error.
pelorin::utils::Result<CsvMatrix> CsvToMatrix(std::string_view text, bool withHeader);

// The values of the first record as complex numbers with zero imaginary
// parts; any failure of the reader (an empty text gives "EOF") or of a float
// is returned unchanged.
pelorin::utils::Result<std::vector<std::complex<double>>> CsvToVector(std::string_view text);

// Shortest decimal texts in positional notation: 0.1, 1 followed by 21
// zeros for 1e21, 0.0000001, -0; "NaN", "+Inf", "-Inf".
std::vector<std::vector<std::string>> FloatsToStrings(const std::vector<std::vector<double>>& rows);

// The CSV text of the rows: FloatsToStrings joined by "," and "\n".
std::string StringToCsv(const std::vector<std::vector<double>>& rows);

}  // namespace internal::python::cryptoso
