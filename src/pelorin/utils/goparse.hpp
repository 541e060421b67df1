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

// Which code points beyond ASCII Quote writes as \uHHHH or \UHHHHHHHH:
//   kControls: C1 controls, soft hyphen, line and paragraph separators, byte
//     order mark, private use, non-characters (U+FDD0..FDEF, U+xFFFE/xFFFF);
//   kSpacesAndFormats: C1 controls, every white space but U+0020, soft
//     hyphen, format characters (U+200B..200F, 202A..202E, 2060..206F,
//     FFF9..FFFB, byte order mark), private use, U+xFFFE/xFFFF.
enum class QuoteEscapes { kControls, kSpacesAndFormats };

// A 64-bit float from its text:
//   [+-] digits [. digits] [(e|E) [+-] digits]     decimal (a point alone is no number)
//   [+-] 0x hexdigits [. hexdigits] (p|P) [+-] digits   hexadecimal, exponent required
//   [+-] inf | infinity | nan                       any case; no sign on nan
// with "_" allowed between digits (and after a base prefix). The nearest
// double is returned; an underflow gives a signed zero. Failures:
//   strconv.ParseFloat: parsing "<text>": invalid syntax
//   strconv.ParseFloat: parsing "<text>": value out of range   (beyond the largest double)
// with the text in Quote form.
// The errors wrap ErrSyntax() or ErrRange(), so Is() tells them apart.
// `quoting` picks the Quote escapes used for the text in the message.
Result<double> ParseFloat64(std::string_view text, QuoteEscapes quoting);
Result<double> ParseFloat64(std::string_view text);

const Error& ErrSyntax();  // "invalid syntax"
const Error& ErrRange();   // "value out of range"

// The text in double quotes with Go-style escapes: \" \\ \a \b \f \n \r \t \v,
// other control bytes and invalid UTF-8 as \xHH, non-printing code points
// as chosen by `escapes`. A text of more than kMaxQuotedBytes bytes is
// quoted in part: its first bytes, then "... (<size> bytes in all)" after
// the closing quote.
std::string Quote(std::string_view text, QuoteEscapes escapes = QuoteEscapes::kControls);

// The text without leading and trailing white space (ASCII and Unicode).
std::string_view TrimSpace(std::string_view text);

}  // namespace pelorin::utils
