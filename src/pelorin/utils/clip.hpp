#pragma once
// How much of a value from outside an error message quotes: a message about
// a 10 MB text must not be a 10 MB message (and log line).
#include <cstddef>
#include <string>
#include <string_view>

namespace pelorin::utils {

// The most bytes of an outside value that a message quotes.
inline constexpr size_t kMaxQuotedBytes = 200;

// An outside value as a message quotes it: the value itself when it has at
// most kMaxQuotedBytes bytes, else its first bytes, cut where a UTF-8
// character begins, then "... (<size> bytes in all)".
std::string ClipValue(std::string_view value);
// The number of bytes of value that ClipValue keeps.
size_t ClippedSize(std::string_view value) noexcept;
// What ClipValue writes after the bytes it keeps: "... (<size> bytes in
// all)", or nothing for a value quoted whole.
std::string ClipNote(std::string_view value);
// An outside value in double quotes as a message quotes it: the bytes
// ClipValue keeps within the quotes and its note after the closing one, so
// that the note does not read as part of the value ("abc", or "abc..."...
// (<size> bytes in all)). Nothing is escaped.
std::string ClipQuoted(std::string_view value);

}  // namespace pelorin::utils
