/*
 * Turns data-cell text into doubles. ToFloat ORs its option records together, lower-cases and
 * trims, rewrites commas, maps the special texts to NaN when allowed, and parses with ParseFloat;
 * any failure becomes a generic error unless the parser's own is kept. CheckFinite scans the rows
 * in order and reports the first NaN or infinity by its 1-based position, in one message with the
 * value and one without it.
 */
#include "lib/mathutils/to_float.hpp"

#include <cmath>

#include "lib/mathutils/parse_float.hpp"
#include "pelorin/utils/gofmt.hpp"

namespace lib::mathutils {

namespace {

using pelorin::utils::Error;
using pelorin::utils::Result;

// Unicode lower-casing changes no character that the float syntax uses
// except ASCII letters, so ASCII suffices for what parses.
std::string LowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

bool IsSpecialNumber(std::string_view s) { return s.empty() || s == "null"; }

std::string NormalizeNumericalString(std::string_view s) {
  // The comma rule is chosen once for the whole text: "1,000,5" has no point, so it becomes
  // "1.000.5" and then fails to parse.
  const bool point = s.find('.') != std::string_view::npos;
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c != ',') out.push_back(c);
    else if (!point) out.push_back('.');
  }
  return out;
}

Result<double> ToFloat(std::string_view text, std::span<const ToFloatOptions> options) {
  ToFloatOptions o;
  for (const ToFloatOptions& x : options) {
    o.SkipCleanup |= x.SkipCleanup;
    o.SkipNormalization |= x.SkipNormalization;
    o.AllowNaN |= x.AllowNaN;
    o.KeepParseError |= x.KeepParseError;
  }
  std::string s(text);
  if (!o.SkipCleanup) s = std::string(TrimSpace(LowerASCII(s)));
  if (!o.SkipNormalization) s = NormalizeNumericalString(s);
  // Checked after cleanup and normalisation, so " NULL " also reads as NaN; these texts never
  // reach the parser.
  if (o.AllowNaN && IsSpecialNumber(s)) return std::nan("");
  Result<double> v = ParseFloat(s);
  Error err;
  if (v.Failed()) err = v.Err();
  else if (std::isnan(v.Value()) && !o.AllowNaN) err = Error::New("invalid nan value detected");
  if (err) return o.KeepParseError ? err : Error::New("invalid float value detected");
  return v;
}

Error CheckFinite(std::span<const std::vector<double>> rows) {
  for (size_t i = 0; i < rows.size(); ++i) {
    for (size_t j = 0; j < rows[i].size(); ++j) {
      const double v = rows[i][j];
      if (!std::isfinite(v))
        return pelorin::utils::QuotingValue(
            fmt::format("non-finite value {} at row {}, column {}", pelorin::utils::FormatFloatV(v), i + 1, j + 1),
            fmt::format("non-finite value at row {}, column {}; it is not logged", i + 1, j + 1));
    }
  }
  return {};
}

}  // namespace lib::mathutils
