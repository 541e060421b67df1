#pragma once
// The C interface's CSV text: its matrix and vector readers (records read by
// the backend's CSV reader, pkg::cryptobackend::morvel::CSVReader, with the
// platform's record rules) and its own writer.
//
// Writer: shortest round-trip decimals in positional notation (never an
// exponent), "," inside a row, "\n" between rows, nothing after the last
// row, no quoting. (The backend's data-set writer is a different one.)
//
// A cell that does not read fails with the float reader's error, which
// quotes the cell; the log line of that failure names only its place (row
// and column), so that a user's value never reaches standard output.
#include <complex>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/python/cryptoso/host_block.hpp"
#include "pelorin/utils/errors.hpp"

namespace internal::python::cryptoso {

struct CsvMatrix {
  std::vector<std::string> header;        // empty without a header
  std::vector<std::vector<double>> rows;  // rows may differ in length
};

// The rows of a CSV text. With a header, the first record is the header and
// any failure reading it gives "can't read first line". Malformed records
// keep the fields they returned; each field is trimmed of white space and
// read as a float, and the first that does not read (in row order) fails the
// call with the float reader's error. A large text without any double quote
// (every line a record) is read in parts by several threads, with the same
// rows and the same first failure (the calling thread reads the parts of
// threads the system cannot start).
pelorin::utils::Result<CsvMatrix> CsvToMatrix(std::string_view text, bool withHeader);

// The values of the first record as complex numbers with zero imaginary
// parts; any failure of the reader (an empty text gives "EOF") or of a float
// is returned unchanged.
pelorin::utils::Result<std::vector<std::complex<double>>> CsvToVector(std::string_view text);

// The failure log text (SetFailureLog) of a cell that does not read:
// context, then its place and the kind of fault, never its text.
void LogCsvCellFailure(std::string_view context, const pelorin::utils::Error& err, int64_t row, int64_t column);

// The CSV text of the rows: each value as its shortest decimal text in
// positional notation (0.1, 1 followed by 21 zeros for 1e21, 0.0000001, -0;
// "NaN", "+Inf", "-Inf"), joined by "," and "\n". Many rows are written in
// parts by several threads; the calling thread writes the parts of threads
// the system cannot start.
std::string StringToCsv(const std::vector<std::vector<double>>& rows);
// The same text in a block handed to the host as it is (no further copy).
pelorin::utils::Result<HostText> CsvToHostText(const std::vector<std::vector<double>>& rows);

namespace detail {
// From this many bytes a text is read in parts, one per processor.
inline constexpr size_t kParallelCsvBytes = size_t{1} << 20;
// From this many values the rows are written in pieces, one per processor.
inline constexpr size_t kParallelCsvValues = size_t{1} << 16;

// CsvToMatrix reading a text of at least minBytes without double quotes in
// up to `threads` parts.
pelorin::utils::Result<CsvMatrix> CsvToMatrixInParts(std::string_view text, bool withHeader, int threads,
                                                     size_t minBytes);
// StringToCsv and CsvToHostText writing up to `threads` pieces whatever the
// number of values.
std::string StringToCsvInPieces(const std::vector<std::vector<double>>& rows, int threads);
pelorin::utils::Result<HostText> CsvToHostTextInPieces(const std::vector<std::vector<double>>& rows, int threads);
}  // namespace detail

}  // namespace internal::python::cryptoso
