/*
 * Produces the text of doubles from the digits std::to_chars gives, laid out by hand. DigitsOf
 * turns to_chars' scientific form into a Decimal, a digit string plus a point position. LayoutE
 * and LayoutF turn that Decimal into exponent or fixed text. FormatFloat picks the digits
 * (shortest or rounded) and the layout, and its 'g' form chooses between the two layouts by the
 * decimal exponent. AppendFloatF repeats the shortest fixed path on stack buffers, and
 * FormatJSONFloat and PowerOfTwoText build on FormatFloat and fmt.
 */
#include "pelorin/utils/gofmt.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

namespace pelorin::utils {

namespace {

// A decimal 0.d[0]d[1]...d[nd-1] * 10^dp of a non-negative value; no
// trailing zeros; zero has no digits and dp = 0.
struct Decimal {
  // Significant decimal digits as characters, most significant first.
  std::string d;
  // Point position: 1234.5 has d = "12345", dp = 4; 0.005 has d = "5", dp = -2.
  int dp = 0;
};

// Digits of |v| from to_chars' scientific form: shortest (precision < 0) or
// rounded to `sig` significant digits (to nearest, ties to even on the exact
// binary value).
Decimal DigitsOf(double v, int sig) {
  Decimal out;
  v = std::fabs(v);
  if (v == 0) return out;
  char buf[64];
  // to_chars' precision counts digits after the point, so sig - 1 yields sig significant digits.
  std::to_chars_result r = sig < 0 ? std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific)
                                   : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific, sig - 1);
  const std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
  const size_t e = s.find('e');
  for (size_t i = 0; i < e; ++i) {
    if (s[i] != '.') out.d.push_back(s[i]);
  }
  int exp = 0;
  std::string_view es = s.substr(e + 1);
  const bool eneg = es[0] == '-';
  es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exp);
  if (eneg) exp = -exp;
  while (!out.d.empty() && out.d.back() == '0') out.d.pop_back();
  // d.ddd times 10^exp equals 0.dddd times 10^(exp+1), so 1.2345e+03 gives dp = 4.
  out.dp = out.d.empty() ? 0 : exp + 1;
  return out;
}

// d.ddde+XX with prec digits after the point (zeros padded).
std::string LayoutE(bool neg, const Decimal& d, int prec, char fmt) {
  std::string s;
  if (neg) s.push_back('-');
  s.push_back(d.d.empty() ? '0' : d.d[0]);
  if (prec > 0) {
    s.push_back('.');
    int i = 1;
    // Copies the stored digits 1..m-1 after the point; the places left up to prec are filled with
    // zeros.
    const int m = std::min(static_cast<int>(d.d.size()), prec + 1);
    if (i < m) {
      s.append(d.d, 1, static_cast<size_t>(m - 1));
      i = m;
    }
    for (; i <= prec; ++i) s.push_back('0');
  }
  s.push_back(fmt);
  int exp = d.d.empty() ? 0 : d.dp - 1;
  if (exp < 0) {
    s.push_back('-');
    exp = -exp;
  } else {
    s.push_back('+');
  }
  if (exp < 10) {
    s.push_back('0');
    s.push_back(static_cast<char>('0' + exp));
  } else {
    s += std::to_string(exp);
  }
  return s;
}

// ddd.ddd with prec digits after the point; digits beyond the stored ones are zeros.
std::string LayoutF(bool neg, const Decimal& d, int prec) {
  std::string s;
  if (neg) s.push_back('-');
  const int nd = static_cast<int>(d.d.size());
  if (d.dp > 0) {
    const int m = std::min(nd, d.dp);
    s.append(d.d, 0, static_cast<size_t>(m));
    for (int i = m; i < d.dp; ++i) s.push_back('0');
  } else {
    s.push_back('0');
  }
  if (prec > 0) {
    s.push_back('.');
    for (int i = 1; i <= prec; ++i) {
      // Digit i after the point is d[dp + i - 1]. With d = "125", dp = -1 and prec 3, this reads
      // indexes -1, 0, 1 and gives 0.012.
      const int j = d.dp + i - 1;
      s.push_back(j >= 0 && j < nd ? d.d[static_cast<size_t>(j)] : '0');
    }
  }
  return s;
}

}  // namespace

void AppendFloatF(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  // Negative zero prints as -0.
  if (std::signbit(v)) out.push_back('-');
  const double a = std::fabs(v);
  if (a == 0) {
    out.push_back('0');
    return;
  }
  // The shortest digits d.ddd and the exponent from to_chars' scientific
  // form, then the fixed layout: the digits, zeros up to the point, and the
  // digits after it.
  char buf[40];
  const std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::scientific);
  char digits[24];
  int nd = 0;
  const char* p = buf;
  for (; *p != 'e'; ++p) {
    if (*p != '.') digits[nd++] = *p;
  }
  ++p;
  const bool eneg = *p == '-';
  int exp = 0;
  for (++p; p < r.ptr; ++p) exp = exp * 10 + (*p - '0');
  if (eneg) exp = -exp;
  while (nd > 0 && digits[nd - 1] == '0') --nd;
  const int dp = exp + 1;
  if (dp > 0) {
    const int m = std::min(nd, dp);
    out.append(digits, static_cast<size_t>(m));
    out.append(static_cast<size_t>(dp - m), '0');
  } else {
    out.push_back('0');
  }
  // Fraction digits are those past the point. 0.001 has digits "1" and dp = -2, so prec = 3 and
  // indexes -2, -1, 0 give 0.001. 1e21 has prec 0 and prints 1 followed by 21 zeros.
  const int prec = std::max(nd - dp, 0);
  if (prec > 0) {
    out.push_back('.');
    for (int i = 0; i < prec; ++i) {
      const int j = dp + i;
      out.push_back(j >= 0 && j < nd ? digits[j] : '0');
    }
  }
}

std::string FormatFloat(double v, char fmt, int prec) {
  // The shortest fixed form goes through AppendFloatF, which handles NaN and infinities itself, so
  // both functions give the same text.
  if (fmt == 'f' && prec < 0) {
    std::string s;
    AppendFloatF(s, v);
    return s;
  }
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (fmt != 'e' && fmt != 'E' && fmt != 'f' && fmt != 'g' && fmt != 'G') {
    Panicf("FormatFloat: unsupported format '{}'", fmt);
  }
  const bool neg = std::signbit(v);
  const bool shortest = prec < 0;

  if (!shortest && fmt == 'f') {
    // Exact rounding at a fixed number of decimals: to_chars lays it out the same way.
    std::string buf(static_cast<size_t>(prec) + 400, '\0');
    // prec + 400 leaves room for the at most 309 integer digits of a finite double, plus sign and
    // point.
    const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed, prec);
    buf.resize(static_cast<size_t>(r.ptr - buf.data()));
    return buf;
  }

  Decimal d;
  if (shortest) {
    d = DigitsOf(v, -1);
  } else {
    switch (fmt) {
      case 'e':
      case 'E':
        d = DigitsOf(v, prec + 1);
        break;
      default:
        // 'g' rounds to prec significant digits, with 0 taken as 1.
        d = DigitsOf(v, prec == 0 ? 1 : prec);
        break;
    }
  }

  const int nd = static_cast<int>(d.d.size());
  switch (fmt) {
    case 'e':
    case 'E':
      return LayoutE(neg, d, shortest ? std::max(nd - 1, 0) : prec, fmt);
    case 'f':
      return LayoutF(neg, d, shortest ? std::max(nd - d.dp, 0) : prec);
    default: {
      if (shortest) prec = nd;
      if (prec == 0) prec = 1;
      int eprec = prec;
      if (eprec > nd && nd >= d.dp) eprec = nd;
      if (shortest) eprec = 6;
      // In the shortest form, 1e6 has d = "1" and dp = 7, so exp 6 reaches eprec 6 and gives
      // 1e+06, while 100000 (exp 5) stays fixed. With prec 3, 1234.5 rounds to "123" with dp 4,
      // and exp 3 >= 3 gives 1.23e+03.
      const int exp = d.dp - 1;
      if (exp < -4 || exp >= eprec) {
        if (prec > nd) prec = nd;
        return LayoutE(neg, d, prec - 1, fmt == 'g' ? 'e' : 'E');
      }
      // Shows only the digits that exist after the point, so no trailing zeros appear.
      if (prec > d.dp) prec = nd;
      return LayoutF(neg, d, std::max(prec - d.dp, 0));
    }
  }
}

Result<std::string> FormatJSONFloat(double v) {
  if (std::isnan(v) || std::isinf(v)) {
    return Errorf("json: unsupported value: {}", FormatFloatV(v));
  }
  const double a = std::fabs(v);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    std::string s = FormatFloat(v, 'e', -1);
    // e-07 -> e-7
    const size_t n = s.size();
    // Only a negative two-digit exponent with a leading zero is shortened; positive ones such as
    // 1e+21 stay as they are.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') {
      s[n - 2] = s[n - 1];
      s.pop_back();
    }
    return s;
  }
  return FormatFloat(v, 'f', -1);
}

std::string PowerOfTwoText(double x) {
  std::string t = fmt::format("{:.2f}", x);
  // Strips trailing zeros and then a bare point: 89.50 becomes 89.5 and 90.00 becomes 90. The
  // point stops the strip before integer zeros such as those of 100.
  t.erase(t.find_last_not_of('0') + 1);
  if (t.back() == '.') t.pop_back();
  // A small negative exponent such as -0.001 rounds to -0.00, shown as 0.
  if (t == "-0") t = "0";
  return "2^" + t;
}

}  // namespace pelorin::utils
