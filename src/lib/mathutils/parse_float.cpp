#include "lib/mathutils/parse_float.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <system_error>

#include <fmt/format.h>

namespace lib::mathutils {

namespace {

using pelorin::utils::Error;
using pelorin::utils::Result;

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHexLetter(char c) { return Lower(c) >= 'a' && Lower(c) <= 'f'; }

size_t CommonPrefixLenIgnoreCase(std::string_view s, std::string_view prefix) {
  size_t n = std::min(s.size(), prefix.size());
  for (size_t i = 0; i < n; ++i) {
    if (Lower(s[i]) != prefix[i]) return i;
  }
  return n;
}

struct Special {
  bool ok = false;
  double value = 0;
  size_t n = 0;
};

// "inf", "infinity" (optionally signed) and "nan", as a prefix of s.
Special ParseSpecial(std::string_view s) {
  if (s.empty()) return {};
  double sign = 1;
  size_t nsign = 0;
  std::string_view t = s;
  if (t[0] == '+' || t[0] == '-') {
    if (t[0] == '-') sign = -1;
    nsign = 1;
    t.remove_prefix(1);
  } else if (Lower(t[0]) == 'n') {
    if (CommonPrefixLenIgnoreCase(t, "nan") == 3) return {true, std::numeric_limits<double>::quiet_NaN(), 3};
    return {};
  }
  if (t.empty() || Lower(t[0]) != 'i') return {};
  size_t n = CommonPrefixLenIgnoreCase(t, "infinity");
  if (n > 3 && n < 8) n = 3;
  if (n == 3 || n == 8) return {true, sign * std::numeric_limits<double>::infinity(), nsign + n};
  return {};
}

// Underscores only between digits, or between the base prefix and a digit.
bool UnderscoreOK(std::string_view s) {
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
    if (IsDigit(s[i]) || (hex && IsHexLetter(s[i]))) {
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

// The grammar of a finite number, with what the conversion needs.
struct Scanned {
  bool ok = false;
  bool neg = false;
  bool hex = false;
  std::string clean;  // mantissa and exponent without sign, prefix and underscores
  // Position of the leading non-zero digit relative to the point (digits
  // before the point minus leading zeros), plus the exponent; in decimal
  // digits, or in bits for hexadecimal. Only its sign matters.
  int64_t magnitude = 0;
  bool zero = true;  // every mantissa digit is 0
  size_t n = 0;      // characters consumed
};

Scanned Scan(std::string_view s) {
  Scanned r;
  size_t i = 0;
  bool underscores = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    r.neg = s[i] == '-';
    ++i;
  }
  char expChar = 'e';
  if (i + 2 < s.size() && s[i] == '0' && Lower(s[i + 1]) == 'x') {
    r.hex = true;
    expChar = 'p';
    i += 2;
  }
  bool sawdot = false, sawdigits = false;
  int64_t nd = 0;      // digits seen
  int64_t dp = -1;     // digits before the point (-1: no point yet)
  int64_t first = -1;  // index of the first non-zero digit
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '_') {
      underscores = true;
      continue;
    }
    if (c == '.') {
      if (sawdot) break;
      sawdot = true;
      dp = nd;
      r.clean.push_back('.');
      continue;
    }
    if (IsDigit(c) || (r.hex && IsHexLetter(c))) {
      sawdigits = true;
      if (c != '0' && first < 0) first = nd;
      ++nd;
      r.clean.push_back(c);
      continue;
    }
    break;
  }
  if (!sawdigits) return r;
  if (!sawdot) dp = nd;
  int64_t e = 0;
  if (i < s.size() && Lower(s[i]) == expChar) {
    ++i;
    if (i >= s.size()) return r;
    int64_t esign = 1;
    r.clean.push_back(expChar);
    if (s[i] == '+' || s[i] == '-') {
      if (s[i] == '-') {
        esign = -1;
        r.clean.push_back('-');
      }
      ++i;
    }
    if (i >= s.size() || !IsDigit(s[i])) return r;
    for (; i < s.size() && (IsDigit(s[i]) || s[i] == '_'); ++i) {
      if (s[i] == '_') {
        underscores = true;
        continue;
      }
      if (e < 100000) e = e * 10 + (s[i] - '0');
      r.clean.push_back(s[i]);
    }
    e *= esign;
  } else if (r.hex) {
    return r;  // a hexadecimal mantissa needs its exponent
  }
  if (underscores && !UnderscoreOK(s.substr(0, i))) return r;
  r.zero = first < 0;
  const int64_t scale = r.hex ? 4 : 1;
  r.magnitude = r.zero ? 0 : (dp - first) * scale + e;
  r.ok = true;
  r.n = i;
  return r;
}

Error NumError(std::string_view s, const Error& cause) {
  return Error::Wrap(fmt::format("strconv.ParseFloat: parsing {}: {}", Quote(s), cause.Message()), cause);
}

// Decodes one UTF-8 sequence at s[i]; returns the code point and its length,
// or -1 and 1 for an invalid byte.
std::pair<int32_t, size_t> DecodeRune(std::string_view s, size_t i) {
  const auto b0 = static_cast<uint8_t>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  auto cont = [&](size_t k) -> int32_t {
    if (i + k >= s.size()) return -1;
    const auto b = static_cast<uint8_t>(s[i + k]);
    return (b & 0xc0) == 0x80 ? (b & 0x3f) : -1;
  };
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    const int32_t c1 = cont(1);
    if (c1 < 0) return {-1, 1};
    return {((b0 & 0x1f) << 6) | c1, 2};
  }
  if (b0 >= 0xe0 && b0 <= 0xef) {
    const int32_t c1 = cont(1), c2 = c1 < 0 ? -1 : cont(2);
    if (c1 < 0 || c2 < 0) return {-1, 1};
    const int32_t r = ((b0 & 0x0f) << 12) | (c1 << 6) | c2;
    if (r < 0x800 || (r >= 0xd800 && r <= 0xdfff)) return {-1, 1};
    return {r, 3};
  }
  if (b0 >= 0xf0 && b0 <= 0xf4) {
    const int32_t c1 = cont(1), c2 = c1 < 0 ? -1 : cont(2), c3 = c2 < 0 ? -1 : cont(3);
    if (c1 < 0 || c2 < 0 || c3 < 0) return {-1, 1};
    const int32_t r = ((b0 & 0x07) << 18) | (c1 << 12) | (c2 << 6) | c3;
    if (r < 0x10000 || r > 0x10ffff) return {-1, 1};
    return {r, 4};
  }
  return {-1, 1};
}

bool IsUnicodeSpace(int32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xa0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202f: case 0x205f: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200a;
  }
}

// Printable outside ASCII: everything but controls, spaces other than the
// ASCII one, format characters and private use.
bool IsPrintNonASCII(int32_t r) {
  if (r < 0xa0) return false;
  if (IsUnicodeSpace(r) || r == 0xad) return false;
  if ((r >= 0x200b && r <= 0x200f) || (r >= 0x202a && r <= 0x202e) || (r >= 0x2060 && r <= 0x206f)) return false;
  if (r == 0xfeff || (r >= 0xfff9 && r <= 0xfffb) || (r >= 0xe000 && r <= 0xf8ff)) return false;
  if ((r & 0xfffe) == 0xfffe || (r >= 0xf0000)) return false;
  return true;
}

}  // namespace

const Error& ErrSyntax() {
  static const Error e = Error::New("invalid syntax");
  return e;
}

const Error& ErrRange() {
  static const Error e = Error::New("value out of range");
  return e;
}

Result<double> ParseFloat(std::string_view s) {
  if (Special sp = ParseSpecial(s); sp.ok) {
    if (sp.n != s.size()) return NumError(s, ErrSyntax());
    return sp.value;
  }
  Scanned sc = Scan(s);
  if (!sc.ok || sc.n != s.size()) return NumError(s, ErrSyntax());
  const char* first = sc.clean.data();
  const char* last = first + sc.clean.size();
  double v = 0;
  const std::from_chars_result r =
      std::from_chars(first, last, v, sc.hex ? std::chars_format::hex : std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) {
    // Out of range either way: above the largest double, or below the
    // smallest subnormal (a signed zero). The magnitude tells which.
    if (!sc.zero && sc.magnitude > 0) return NumError(s, ErrRange());
    v = 0;
  } else if (r.ec != std::errc() || r.ptr != last) {
    return NumError(s, ErrSyntax());
  }
  if (std::isinf(v)) return NumError(s, ErrRange());
  return sc.neg ? -v : v;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    auto [r, n] = DecodeRune(s, 0);
    if (!IsUnicodeSpace(r)) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    // The last rune starts at the last byte that is not a continuation byte.
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<uint8_t>(s[start]) & 0xc0) == 0x80) --start;
    auto [r, n] = DecodeRune(s, start);
    if (start + n != s.size()) {
      r = -1;  // the tail is not one whole rune
    }
    if (!IsUnicodeSpace(r)) break;
    s.remove_suffix(n);
  }
  return s;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = DecodeRune(s, i);
    if (r < 0) {
      out += fmt::format("\\x{:02x}", static_cast<uint8_t>(s[i]));
    } else if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (r >= 0x20 && r < 0x7f) {
      out.push_back(static_cast<char>(r));
    } else if (r >= 0x80 && IsPrintNonASCII(r)) {
      out.append(s.substr(i, n));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < 0x20 || r == 0x7f) out += fmt::format("\\x{:02x}", r);
          else if (r < 0x10000) out += fmt::format("\\u{:04x}", r);
          else out += fmt::format("\\U{:08x}", r);
      }
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

}  // namespace lib::mathutils
