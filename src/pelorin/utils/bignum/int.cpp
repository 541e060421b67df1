/*
 * Parses integer text and draws random integers. ParseInt accepts a sign, a 0x/0b/0o prefix or a
 * leading 0 for octal, and underscores between digits; it then passes the bare digits to
 * mpz_set_str. NewInt panics where ParseInt returns an error. RandInt draws a uniform value in [0,
 * m) by rejection: it reads bytes masked to the bit length of m - 1 until one falls below m.
 */
#include "pelorin/utils/bignum/int.hpp"

#include <array>
#include <string>
#include <vector>

#include "pelorin/utils/clip.hpp"

namespace pelorin::utils::bignum {

namespace {

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  // 99 is at least every base used, so any other character is rejected.
  return 99;
}

}  // namespace

Result<mpz_class> ParseInt(std::string_view text) {
  const auto fail = [&] { return Errorf("cannot parse {} as an integer", ClipQuoted(text)); };
  size_t i = 0;
  bool neg = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) neg = text[i++] == '-';
  int base = 10;
  bool prefixed = false;
  // At least two characters are needed, so "0" alone is decimal zero. "07" is octal 7, while "08"
  // fails because 8 is not below base 8.
  if (i + 1 < text.size() && text[i] == '0') {
    const char c = text[i + 1];
    if (c == 'x' || c == 'X') base = 16, i += 2, prefixed = true;
    else if (c == 'b' || c == 'B') base = 2, i += 2, prefixed = true;
    else if (c == 'o' || c == 'O') base = 8, i += 2, prefixed = true;
    else base = 8, i += 1, prefixed = true;  // leading 0: octal
  }
  std::string digits;
  // After a prefix an underscore may come first; otherwise it must follow a digit.
  bool prev_digit = prefixed;
  bool prev_underscore = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '_') {
      if (!prev_digit) return fail();
      prev_digit = false;
      prev_underscore = true;
      continue;
    }
    if (DigitValue(c) >= base) return fail();
    digits += c;
    prev_digit = true;
    prev_underscore = false;
  }
  if (prev_underscore) return fail();
  // A prefix with no digits after it, such as "0x", fails here.
  if (digits.empty()) return fail();
  mpz_class z;
  if (mpz_set_str(z.get_mpz_t(), digits.c_str(), base) != 0) return fail();
  if (neg) z = -z;
  return z;
}

mpz_class NewInt(std::string_view text) {
  Result<mpz_class> r = ParseInt(text);
  if (!r.Ok()) Panicf("cannot NewInt: {}", r.Err());
  return std::move(r).Value();
}

void RandInt(const ByteSource& source, const mpz_class& m, mpz_class& out) {
  if (sgn(m) <= 0) Panic("cannot RandInt: bound must be positive");
  mpz_class max1 = m - 1;
  // For example, m = 1000 gives max1 999, bit_len 10, k = 2 and b = 2, so candidates span 0 to
  // 1023 and each try succeeds with probability above one half.
  const size_t bit_len = sgn(max1) == 0 ? 0 : mpz_sizeinbase(max1.get_mpz_t(), 2);
  // When m is 1, the only value is 0 and no bytes are read.
  if (bit_len == 0) {
    out = 0;
    return;
  }
  const size_t k = (bit_len + 7) / 8;
  unsigned b = static_cast<unsigned>(bit_len % 8);
  if (b == 0) b = 8;
  // Bounds up to 1024 bits use the stack buffer; longer ones use the vector.
  std::array<uint8_t, 128> small{};
  std::vector<uint8_t> large;
  std::span<uint8_t> bytes;
  if (k <= small.size()) {
    bytes = std::span<uint8_t>(small.data(), k);
  } else {
    large.resize(k);
    bytes = large;
  }
  for (;;) {
    if (Error err = source(bytes)) Panic("error: crypto/rand/bigint");
    // Masks the leading byte so the candidate has at most bit_len bits.
    bytes[0] &= static_cast<uint8_t>((1u << b) - 1);
    // The bytes are read big-endian, most significant first.
    mpz_import(out.get_mpz_t(), k, 1, 1, 0, 0, bytes.data());
    if (out < m) return;
  }
}

mpz_class RandInt(const ByteSource& source, const mpz_class& m) {
  mpz_class out;
  RandInt(source, m, out);
  return out;
}

}  // namespace pelorin::utils::bignum
