#pragma once
// What the targets of the cipher-table exports share: matrices encrypted by
// the tiny ready operator, and the check of a decrypted table against them.
// (A table costs a ciphertext per row begun and per 8 values, the slots of
// the tiny parameters: each is cheap there.)
#include <cmath>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_capi.hpp"

namespace fuzz::capi {

using Matrix = std::vector<std::vector<double>>;

// Values of a fresh encryption come back within this distance when no value
// of their row is larger than kTableCheckedMagnitude (the error grows with
// the largest value a ciphertext carries); other rows are checked for their
// shape only.
inline constexpr double kTableTolerance = 1e-4;
inline constexpr double kTableCheckedMagnitude = 1 << 20;

// The slots of a ciphertext at the tiny parameters (N / 2).
inline constexpr size_t kTinySlots = 8;

// The ciphertexts of the tiny ready operator's table of the rows.
inline size_t Ciphertexts(const Matrix& rows) {
  size_t n = 0;
  for (const auto& row : rows) n += (row.size() + kTinySlots - 1) / kTinySlots;
  return n;
}

// The CSV text of a matrix as EncryptFloatMatrix reads it (a header first).
inline std::string MatrixCsv(const Matrix& m) {
  std::string s = "header\n";
  for (const auto& row : m) {
    for (size_t j = 0; j < row.size(); ++j) s += fmt::format("{}{}", j ? "," : "", row[j]);
    s += "\n";
  }
  return s;
}

// The byte form (no length prefix) of the tiny ready operator's cipher table of m.
inline Bytes EncryptedMatrix(const Matrix& m) {
  std::string id = ReadyTinyOperator();
  std::string csv = MatrixCsv(m);
  return Must(Block(EncryptFloatMatrix(id.data(), csv.data()), "EncryptFloatMatrix"), "EncryptFloatMatrix");
}

// DecryptCipherTable's text ("," inside a row, "\n" between rows) holds the
// rows: the same shape, and the values within kTableTolerance.
inline void CheckDecryptedTable(std::string_view csv, const Matrix& want, const char* what) {
  if (want.empty()) {
    FUZZ_REQUIRE(csv.empty(), "{}: {:?} for no rows", what, csv);
    return;
  }
  size_t line_start = 0;
  for (size_t r = 0; r < want.size(); ++r) {
    FUZZ_REQUIRE(line_start <= csv.size(), "{}: {} rows decrypted, {} encrypted", what, r, want.size());
    size_t line_end = csv.find('\n', line_start);
    if (line_end == std::string_view::npos) line_end = csv.size();
    const std::string line(csv.substr(line_start, line_end - line_start));
    line_start = line_end + 1;
    const auto& row = want[r];
    bool checked = true;
    for (double v : row) checked = checked && std::fabs(v) <= kTableCheckedMagnitude;
    size_t field = 0;
    const char* p = line.c_str();
    while (!line.empty()) {
      char* end = nullptr;
      const double got = std::strtod(p, &end);
      FUZZ_REQUIRE(end != p && field < row.size(), "{}: row {} is {:?}, {} values encrypted", what, r, line,
                   row.size());
      const double w = row[field++];
      if (checked) {
        FUZZ_REQUIRE(std::fabs(got - w) <= kTableTolerance, "{}: row {} value {} decrypts to {}", what, r, w, got);
      }
      if (*end == '\0') break;
      FUZZ_REQUIRE(*end == ',', "{}: row {} is {:?}", what, r, line);
      p = end + 1;
    }
    FUZZ_REQUIRE(field == row.size(), "{}: row {} has {} values, {} encrypted", what, r, field, row.size());
  }
  FUZZ_REQUIRE(line_start == csv.size() + 1, "{}: more rows decrypted than {} encrypted: {:?}", what, want.size(), csv);
}

}  // namespace fuzz::capi
