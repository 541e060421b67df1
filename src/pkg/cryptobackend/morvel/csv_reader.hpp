#pragma once
// A CSV reader with the platform's rules: "," between fields; fields may be
// enclosed in double quotes, with "" for a quote inside and line ends kept;
// CR LF and LF end a line (a CR before the end of input is dropped); blank
// lines are skipped; fields are not trimmed. The first record fixes the
// field count (fields per record); a later record with another count is
// returned with ErrFieldCount(). A stray quote stops the record: the fields
// completed before it are returned with ErrQuote() or ErrBareQuote().
// Errors name the line and the 1-based byte column:
//   "parse error on line 3, column 2: bare \" in non-quoted-field"
//   "record on line 1; parse error on line 2, column 4: extraneous or missing \" in quoted-field"
//   "record on line 4: wrong number of fields"
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "pelorin/utils/buffer/io.hpp"
#include "pelorin/utils/errors.hpp"

namespace pkg::cryptobackend::morvel {

namespace utils = pelorin::utils;
using utils::Error;

const Error& ErrFieldCount();
const Error& ErrQuote();
const Error& ErrBareQuote();

// True for the three complaints above (a malformed record), false for the
// stream's own errors.
bool IsMalformedRecord(const Error& err);

struct CSVRecord {
  std::vector<std::string> fields;
  // Empty, a malformed-record complaint (fields hold what was read), the
  // stream's error, or end of stream (no fields) after the last record.
  Error err;
};

class CSVReader {
 public:
  explicit CSVReader(pelorin::utils::buffer::Source& src) : src_(src) {}
  CSVRecord Read();

 private:
  struct Line {
    std::string text;
    Error err;
  };
  Line ReadLine();
  pelorin::utils::buffer::Source& src_;
  std::vector<uint8_t> buf_ = std::vector<uint8_t>(4096);
  size_t r_ = 0, w_ = 0;
  Error srcErr_;
  int numLine_ = 0;
  int fieldsPerRecord_ = 0;
};

// Which step of ReadCSVRows failed, and for a cell where it is: its 1-based
// row among the rows read (records after the header; blank lines do not
// count) and its 1-based column.
struct CSVFailure {
  enum class Step { None, Header, Record, Cell };
  Step step = Step::None;
  int64_t Row = 0;
  int64_t Column = 0;
};

// The record loop of the CSV readers built on CSVReader: with header, the
// first record goes to *header (Step::Header with the reader's error when it
// cannot be read, end of input included); then every record until the end
// of input becomes a row, a malformed record with the fields it came with
// (its complaint dropped), each field through cell. The first failure ends
// the call and is returned unchanged, with its step and place in failed.
Error ReadCSVRows(pelorin::utils::buffer::Source& in, std::vector<std::string>* header,
                  const std::function<utils::Result<double>(const std::string&)>& cell,
                  std::vector<std::vector<double>>& rows, CSVFailure& failed);

}  // namespace pkg::cryptobackend::morvel
