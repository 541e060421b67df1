/*
 * Parses text into a double and quotes text for error messages. ParseFloat64 first tries the
 * special words. Otherwise Scan checks the syntax (sign, 0x prefix, one point, exponent,
 * underscores) and rebuilds a clean text for std::from_chars. When that read is out of range,
 * Overflows tells a range error apart from an underflow to signed zero. Each error wraps ErrSyntax
 * or ErrRange with the input quoted by Quote, which escapes according to QuoteEscapes and clips
 * long texts. TrimSpace uses the same UTF-8 decoder to strip Unicode spaces from both ends.
 */
#include "pelorin/utils/goparse.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "pelorin/utils/clip.hpp"
#include "pelorin/utils/no_destructor.hpp"

namespace pelorin::utils {

namespace {

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(char c) { return IsDigit(c) || (Lower(c) >= 'a' && Lower(c) <= 'f'); }

// Builds text such as 'strconv.ParseFloat: parsing "x": invalid syntax' and passes cause on to
// Error::Wrap.
Error NumError(std::string_view s, QuoteEscapes quoting, const Error& cause) {
  return Error::Wrap(fmt::format("strconv.ParseFloat: parsing {}: {}", Quote(s, quoting), cause.Message()), cause);
}

// Length of the common prefix of s and the lower-case word, ignoring case.
size_t CommonPrefixIgnoreCase(std::string_view s, std::string_view word) {
  // Only s is lowered, so word must be lower-case.
  size_t n = 0;
  while (n < s.size() && n < word.size() && Lower(s[n]) == word[n]) ++n;
  return n;
}

// "inf", "infinity" (signed) and "nan" (unsigned); the bytes consumed.
bool Special(std::string_view s, double& v, size_t& n) {
  if (s.empty()) return false;
  double sign = 1;
  size_t nsign = 0;
  if (s[0] == '+' || s[0] == '-') {
    sign = s[0] == '-' ? -1 : 1;
    nsign = 1;
    s.remove_prefix(1);
  } else if (Lower(s[0]) == 'n') {
    if (CommonPrefixIgnoreCase(s, "nan") == 3) {
      v = std::numeric_limits<double>::quiet_NaN();
      n = 3;
      return true;
    }
    return false;
  }
  // After a sign only an infinity may follow, so "-nan" is not special and fails later as syntax.
  if (s.empty() || Lower(s[0]) != 'i') return false;
  size_t k = CommonPrefixIgnoreCase(s, "infinity");
  // A partial "infinity" such as "infin" counts as "inf" with three bytes used, so the caller sees
  // leftover text and reports a syntax error.
  if (k > 3 && k < 8) k = 3;
  if (k == 3 || k == 8) {
    v = sign * std::numeric_limits<double>::infinity();
    n = nsign + k;
    return true;
  }
  return false;
}

// Underscores only between digits, or between a base prefix and a digit.
bool UnderscoreOK(std::string_view s) {
  // saw records the last class: '^' start, '0' digit or base prefix, '_' underscore, '!' anything
  // else. "1_000" passes, while "_1", "1__0", "1_.5" and "1_" fail.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    if (IsDigit(s[i]) || (hex && IsHexDigit(s[i]))) {
      saw = '0';
      continue;
    }
    if (s[i] == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

struct Scanned {
  bool ok = false;
  bool neg = false;
  bool hex = false;
  std::string mantissa;  // digits and at most one point, no underscores
  std::string exponent;  // sign and digits, no underscores ("" for none)
};

Scanned Scan(std::string_view s) {
  Scanned out;
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    out.neg = s[i] == '-';
    ++i;
  }
  char expChar = 'e';
  // The prefix counts only with at least one character after "0x". It is not copied, since
  // from_chars in hex format reads digits without it.
  if (i + 2 < s.size() && s[i] == '0' && Lower(s[i + 1]) == 'x') {
    out.hex = true;
    expChar = 'p';
    i += 2;
  }
  bool underscores = false, sawdot = false, sawdigits = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '_') {
      underscores = true;
      continue;
    }
    if (c == '.') {
      // A second point ends the scan, and the full-length check below then fails.
      if (sawdot) break;
      sawdot = true;
      out.mantissa.push_back('.');
      continue;
    }
    // In hex, 'e' is a digit, so the exponent marker there is 'p'.
    if (IsDigit(c) || (out.hex && IsHexDigit(c))) {
      sawdigits = true;
      out.mantissa.push_back(c);
      continue;
    }
    break;
  }
  if (!sawdigits) return out;
  if (i < s.size() && Lower(s[i]) == expChar) {
    ++i;
    if (i >= s.size()) return out;
    if (s[i] == '+' || s[i] == '-') out.exponent.push_back(s[i++]);
    if (i >= s.size() || !IsDigit(s[i])) return out;
    // Underscores may follow the first exponent digit. All underscores are dropped here and
    // checked on the raw text by UnderscoreOK.
    for (; i < s.size() && (IsDigit(s[i]) || s[i] == '_'); ++i) {
      if (s[i] == '_') {
        underscores = true;
        continue;
      }
      out.exponent.push_back(s[i]);
    }
  } else if (out.hex) {
    return out;  // a hexadecimal mantissa needs its exponent
  }
  if (i != s.size()) return out;
  if (underscores && !UnderscoreOK(s)) return out;
  out.ok = true;
  return out;
}

// Position of the leading non-zero digit relative to the point, in digits
// of the mantissa's base, plus the exponent in those digits: above zero
// only for magnitudes of at least 1, which is where an out-of-range read
// means overflow rather than underflow.
bool Overflows(const Scanned& sc) {
  int64_t order = 0;
  const size_t point = sc.mantissa.find('.');
  const size_t intLen = point == std::string::npos ? sc.mantissa.size() : point;
  size_t first = sc.mantissa.find_first_not_of("0.");
  // An all-zero mantissa never overflows.
  if (first == std::string::npos) return false;
  // Writing the value as 0.xyz times base^order, "123.4" has order 3, and "0.005" has order -2
  // (first nonzero digit at index 4, intLen 1).
  order = first < intLen ? static_cast<int64_t>(intLen - first) : -static_cast<int64_t>(first - intLen - 1);
  int64_t exp = 0;
  for (char c : sc.exponent) {
    // Accumulation stops once exp reaches 10^8, which keeps the sum within int64; such an exponent
    // is already far outside the double range.
    if (IsDigit(c) && exp < 100000000) exp = exp * 10 + (c - '0');
  }
  if (!sc.exponent.empty() && sc.exponent[0] == '-') exp = -exp;
  // A hex digit is four bits and a 'p' exponent counts bits, so order is scaled by 4.
  if (sc.hex) return order * 4 + exp > 0;
  return order + exp > 0;
}

// Appends the UTF-8 code point starting at s[i] to out when it is valid
// (setting len), else returns false.
bool DecodeRune(std::string_view s, size_t i, uint32_t& r, size_t& len) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  auto cont = [&](size_t k) {
    return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xc0) == 0x80;
  };
  auto at = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(s[i + k]) & 0x3f); };
  if (b0 < 0x80) {
    r = b0;
    len = 1;
    return true;
  }
  // 0xc0 and 0xc1 only start overlong forms, so two-byte leads begin at 0xc2. Three-byte values
  // below 0x800, surrogates, and four-byte values outside 0x10000..0x10ffff are rejected. On
  // false, callers advance one byte and ignore len.
  if (b0 >= 0xc2 && b0 <= 0xdf && cont(1)) {
    r = (b0 & 0x1fu) << 6 | at(1);
    len = 2;
    return true;
  }
  if (b0 >= 0xe0 && b0 <= 0xef && cont(1) && cont(2)) {
    r = (b0 & 0x0fu) << 12 | at(1) << 6 | at(2);
    len = 3;
    return r >= 0x800 && (r < 0xd800 || r > 0xdfff);
  }
  if (b0 >= 0xf0 && b0 <= 0xf4 && cont(1) && cont(2) && cont(3)) {
    r = (b0 & 0x07u) << 18 | at(1) << 12 | at(2) << 6 | at(3);
    len = 4;
    return r >= 0x10000 && r <= 0x10ffff;
  }
  return false;
}

// The Unicode White_Space code points.
bool IsUnicodeSpace(uint32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xa0: case 0x1680: case 0x2028: case 0x2029: case 0x202f: case 0x205f: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200a;
  }
}

// For code points of 0x80 and above.
bool NonPrinting(uint32_t r, QuoteEscapes escapes) {
  // kControls escapes C1 controls, the soft hyphen, the line and paragraph separators, the
  // byte-order mark, private-use ranges and noncharacters. (r & 0xfffe) == 0xfffe catches the last
  // two code points of every plane.
  if (escapes == QuoteEscapes::kControls) {
    return (r >= 0x80 && r <= 0x9f) || r == 0xad || r == 0x2028 || r == 0x2029 || r == 0xfeff ||
           (r >= 0xe000 && r <= 0xf8ff) || (r & 0xfffe) == 0xfffe || (r >= 0xfdd0 && r <= 0xfdef) ||
           r >= 0xf0000;
  }
  // Any other value also escapes non-ASCII spaces and invisible format characters. Here r < 0xa0
  // means 0x80..0x9f.
  return r < 0xa0 || IsUnicodeSpace(r) || r == 0xad || (r >= 0x200b && r <= 0x200f) ||
         (r >= 0x202a && r <= 0x202e) || (r >= 0x2060 && r <= 0x206f) || r == 0xfeff ||
         (r >= 0xfff9 && r <= 0xfffb) || (r >= 0xe000 && r <= 0xf8ff) || (r & 0xfffe) == 0xfffe ||
         r >= 0xf0000;
}

}  // namespace

const Error& ErrSyntax() {
  // Built once on first use as a function-local static, so every call returns the same object.
  static const NoDestructor<Error> e(Error::New("invalid syntax"));
  return *e;
}

const Error& ErrRange() {
  static const NoDestructor<Error> e(Error::New("value out of range"));
  return *e;
}

Result<double> ParseFloat64(std::string_view s) { return ParseFloat64(s, QuoteEscapes::kControls); }

Result<double> ParseFloat64(std::string_view s, QuoteEscapes quoting) {
  double v = 0;
  size_t n = 0;
  if (Special(s, v, n)) {
    // Special text must fill the whole input: "infx" or "nan1" is a syntax error and is not handed
    // on to Scan.
    if (n == s.size()) return v;
    return NumError(s, quoting, ErrSyntax());
  }
  const Scanned sc = Scan(s);
  if (!sc.ok) return NumError(s, quoting, ErrSyntax());
  std::string text;
  // Only '-' is written back, because from_chars accepts no leading '+'.
  if (sc.neg) text.push_back('-');
  text += sc.mantissa;
  if (!sc.exponent.empty()) {
    text.push_back(sc.hex ? 'p' : 'e');
    text += sc.exponent;
  }
  const std::chars_format fmt = sc.hex ? std::chars_format::hex : std::chars_format::general;
  const std::from_chars_result r = std::from_chars(text.data(), text.data() + text.size(), v, fmt);
  if (r.ec == std::errc::result_out_of_range) {
    // An out-of-range value of magnitude below 1 has underflowed and becomes a zero with the
    // input's sign; at 1 or above it is a range error.
    if (Overflows(sc)) return NumError(s, quoting, ErrRange());
    return sc.neg ? -0.0 : 0.0;
  }
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return NumError(s, quoting, ErrSyntax());
  // An infinite result is also a range error.
  if (std::isinf(v)) return NumError(s, quoting, ErrRange());
  return v;
}

std::string Quote(std::string_view text, QuoteEscapes escapes) {
  // A long text is quoted in part, as ClipValue cuts it: the marker stands
  // after the closing quote.
  const std::string_view s = text.substr(0, ClippedSize(text));
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    uint32_t r = 0;
    size_t len = 1;
    if (!DecodeRune(s, i, r, len)) {
      // A byte that starts no valid code point is shown as \xNN and skipped alone.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    switch (r) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        // ASCII controls without a short escape, and DEL.
        if (r < 0x20 || r == 0x7f) {
          out += fmt::format("\\x{:02x}", r);
        } else if (r >= 0x80 && NonPrinting(r, escapes)) {
          out += r < 0x10000 ? fmt::format("\\u{:04x}", r) : fmt::format("\\U{:08x}", r);
        } else {
          // Printable code points are copied as their original bytes.
          out.append(s.substr(i, len));
        }
    }
    i += len;
  }
  out.push_back('"');
  // The count is of the whole input, not the quoted part.
  if (s.size() < text.size()) out += fmt::format("... ({} bytes in all)", text.size());
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  // Leading: decode forward.
  size_t b = 0;
  while (b < s.size()) {
    uint32_t r = 0;
    size_t len = 1;
    if (!DecodeRune(s, b, r, len) || !IsUnicodeSpace(r)) break;
    b += len;
  }
  s.remove_prefix(b);
  // Trailing: find the start of the last code point each time.
  while (!s.empty()) {
    // Backs over at most three continuation bytes to the lead byte of the last code point. The
    // loop stops at a code point that is invalid, does not end exactly at the end, or is not a
    // space, and those bytes stay.
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xc0) == 0x80) --start;
    uint32_t r = 0;
    size_t len = 1;
    if (!DecodeRune(s, start, r, len) || start + len != s.size() || !IsUnicodeSpace(r)) break;
    s.remove_suffix(len);
  }
  return s;
}

}  // namespace pelorin::utils
