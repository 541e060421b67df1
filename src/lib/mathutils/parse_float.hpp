#pragma once
// The platform's text rules for 64-bit floats and white space.
//
// ParseFloat accepts exactly: an optional sign; decimal digits with an
// optional point and an optional exponent (e or E, optional sign, digits);
// or "0x"/"0X", hexadecimal digits with an optional point and a mandatory
// binary exponent (p or P); "_" between digits (or after the base prefix);
// "inf"/"infinity" with an optional sign and "nan", in any letter case. The
// value is the correctly rounded double; magnitudes below the smallest
// subnormal read as a signed zero, above the largest double fail.
#include <string>
#include <string_view>

#include "pelorin/utils/errors.hpp"

namespace lib::mathutils {

// Failures: `strconv.ParseFloat: parsing "<text>": invalid syntax` or
// `...: value out of range`, the text quoted with escapes. The causes are
// ErrSyntax() and ErrRange().
pelorin::utils::Result<double> ParseFloat(std::string_view s);

const pelorin::utils::Error& ErrSyntax();
const pelorin::utils::Error& ErrRange();

// s without leading and trailing Unicode white space (UTF-8).
std::string_view TrimSpace(std::string_view s);

// s as a double-quoted text: printable characters as they are, \" and \\,
// the usual escapes for control characters, \x.. for invalid UTF-8 bytes.
std::string Quote(std::string_view s);

}  // namespace lib::mathutils
