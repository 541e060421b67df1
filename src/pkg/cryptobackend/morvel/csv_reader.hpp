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

}  // namespace pkg::cryptobackend::morvel
