#pragma once
// Text forms of 64-bit floats exactly as the platform's peers write them.
//
// The peers format floats with shortest round-trip digits laid out by fixed
// rules that differ from printf and std::to_chars in several places (large
// integers in fixed form are padded with zeros after the shortest digits,
// the 'g' form switches to an exponent at 10^6 or at the precision, JSON drops
// the leading zero of a negative exponent). These helpers take the digits from
// std::to_chars and do the layout themselves.
#include <string>

#include "pelorin/utils/errors.hpp"

namespace pelorin::utils {

// v formatted with `fmt` and `prec`:
//   'e'/'E': d.ddde+XX, prec digits after the point (exponent has at least two digits);
//   'f':     ddd.ddd, prec digits after the point;
//   'g'/'G': exponent form when the decimal exponent is below -4 or at least
//            the precision (6 for the shortest form), else fixed form; no
//            trailing zeros.
// prec = -1 asks for the fewest digits that read back to the same double.
// Infinities are "+Inf" and "-Inf", NaN is "NaN". Another fmt is a fault.
std::string FormatFloat(double v, char fmt, int prec);

// Appends FormatFloat(v, 'f', -1) to out without any other allocation (the
// writer of long CSV texts).
void AppendFloatF(std::string& out, double v);

// The default text of a float ("%v"): FormatFloat(v, 'g', -1), e.g. 1e+06,
// 1e-05, 100000, 3.2.
inline std::string FormatFloatV(double v) { return FormatFloat(v, 'g', -1); }

// A power of two by its exponent x, rounded to at most two decimals: "2^90",
// "2^89.5", "2^-27" (a scale or a bound in messages).
std::string PowerOfTwoText(double x);

// A float as a JSON number: shortest digits, fixed form for
// 1e-6 <= |v| < 1e21 (3.0 is "3"), else exponent form "1e-7" / "1e+21".
// NaN and infinities are an error ("json: unsupported value: NaN").
Result<std::string> FormatJSONFloat(double v);

}  // namespace pelorin::utils
