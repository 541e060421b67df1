#pragma once
// Reading numbers and quoting texts exactly as the platform's peers do.
//
// The peers accept float texts that std::from_chars does not (a leading "+",
// "Inf"/"NaN" in any case, hexadecimal mantissas with a "p" exponent, "_"
// between digits), reject some it takes partly ("1e", "0x1"), read an
// underflow as zero, and name the text in their errors in quoted form.
#include <string>
#include <string_view>

#include "pelorin/utils/errors.hpp"

namespace pelorin::utils {

// A 64-bit float from its text:
//   [+-] digits [. digits] [(e|E) [+-] digits]     decimal (a point alone is no number)
//   [+-] 0x hexdigits [. hexdigits] (p|P) [+-] digits   hexadecimal, exponent required
//   [+-] inf | infinity | nan                       any case; no sign on nan
// with "_" allowed between digits (and after a base prefix). The nearest
// double is returned; an underflow gives a signed zero. Failures:
//   strconv.ParseFloat: parsing "<text>": invalid syntax
//   strconv.ParseFloat: parsing "<text>": value out of range   (beyond the largest double)
// with the text in Quote form.
Result<double> ParseFloat64(std::string_view text);

// The text in double quotes with Go-style escapes: \" \\ \a \b \f \n \r \t \v,
// other control bytes and invalid UTF-8 as \xHH, non-printing code points
// (C1 controls, soft hyphen, line and paragraph separators, byte order mark,
// private use, non-characters) as \uHHHH or \UHHHHHHHH.
std::string Quote(std::string_view text);

// The text without leading and trailing white space (ASCII and Unicode).
std::string_view TrimSpace(std::string_view text);

}  // namespace pelorin::utils
