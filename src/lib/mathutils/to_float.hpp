#pragma once
// Lenient conversion of data cells to 64-bit floats: lower-cased and trimmed,
// "," and "." normalised, then parsed with ParseFloat.
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pelorin/utils/errors.hpp"

namespace lib::mathutils {

// A flag counts as set when any of the option records given sets it.
struct ToFloatOptions {
  bool SkipCleanup = false;        // neither lower-case nor trim
  bool SkipNormalization = false;  // leave commas and points as they are
  bool AllowNaN = false;           // specialNumbers texts and a parsed NaN give NaN
  bool KeepParseError = false;     // a failure returns the parser's own error
};

// Texts that read as not-a-number when NaN is allowed: "" and "null".
bool IsSpecialNumber(std::string_view s);

// Both a comma and a point: every comma goes (1,2.5 -> 12.5); otherwise every
// comma becomes a point (3,14 -> 3.14).
std::string NormalizeNumericalString(std::string_view s);

// "invalid float value detected" on any failure (without KeepParseError);
// a parsed NaN without AllowNaN is the failure "invalid nan value detected".
pelorin::utils::Result<double> ToFloat(std::string_view text, std::span<const ToFloatOptions> options = {});
inline pelorin::utils::Result<double> ToFloat(std::string_view text, std::initializer_list<ToFloatOptions> options) {
  return ToFloat(text, std::span<const ToFloatOptions>(options.begin(), options.size()));
}

// Values about to be encoded must be finite: the first NaN or infinity gives
// "non-finite value %v at row %d, column %d", rows and columns counted from 1
// in the order given.
pelorin::utils::Error CheckFinite(std::span<const std::vector<double>> rows);

}  // namespace lib::mathutils
