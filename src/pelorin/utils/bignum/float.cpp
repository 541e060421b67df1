/*
 * Implements Float as an MPFR value plus a separate precision field in which 0 marks a fresh float
 * that still sits at MPFR_PREC_MIN. Every setter and arithmetic method first calls Prepare, which
 * gives a fresh receiver the precision chosen by the header's rules and leaves a set one alone.
 * The MPFR call then rounds to nearest, and CheckNaN turns a NaN result into a panic. Text input
 * goes through SplitNumberText and mpfr_strtofr. Text output goes through Digits and
 * LayoutE/LayoutF, or through MPFR's printf for 'f'. The transcendental helpers register a
 * per-thread holder that frees MPFR's caches when the thread ends.
 */
#include "pelorin/utils/bignum/float.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <memory>

#include "pelorin/utils/clip.hpp"
#include "pelorin/utils/per_thread.hpp"

namespace pelorin::utils::bignum {

namespace detail {
extern const char* const kPiText;
extern const char* const kLn2Text;
}  // namespace detail

namespace {

constexpr mpfr_rnd_t kRnd = MPFR_RNDN;

void CheckPrec(uint32_t p) {
  // The comparison is done in 64 bits, so any precision above MPFR's maximum panics before it
  // reaches mpfr_set_prec.
  if (static_cast<uint64_t>(p) > static_cast<uint64_t>(MPFR_PREC_MAX)) Panicf("bignum: precision {} too large", p);
}

// Number of bits of |v|, at least 64: the precision a fresh float takes from an integer.
uint32_t IntPrec(const mpz_class& v) {
  // Zero is given 0 bits explicitly, because mpz_sizeinbase reports 1 for 0. For example, v =
  // 2^100 has 101 bits and gives precision 101, while v = 5 has 3 bits and gives 64.
  const size_t bits = sgn(v) == 0 ? 0 : mpz_sizeinbase(v.get_mpz_t(), 2);
  if (bits > static_cast<size_t>(std::numeric_limits<uint32_t>::max())) Panic("bignum: integer too large for a float");
  return std::max<uint32_t>(64, static_cast<uint32_t>(bits));
}

// Deleter so a string allocated by MPFR is released through mpfr_free_str when its unique_ptr
// leaves scope.
struct FreeStr {
  void operator()(char* s) const { mpfr_free_str(s); }
};

// Only bases 2, 10 and 16 are passed, so every other base is treated as hexadecimal.
bool IsDigitOf(char c, int base) {
  if (base == 2) return c == '0' || c == '1';
  if (base == 10) return c >= '0' && c <= '9';
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Splits a number text into what MPFR reads and an optional binary exponent
// applied to a decimal mantissa. Returns false when the grammar is not met.
struct ParsedText {
  std::string mpfr_text;  // sign, mantissa and (except for a decimal "p" exponent) the exponent
  bool is_inf = false;
  bool negative = false;
  // Kept out of mpfr_text and applied afterwards with mpfr_mul_2si. For example, "1.5p3" gives the
  // text "1.5" and pow2 3, for a value of 12.
  long pow2 = 0;  // extra binary exponent for "1.5p3"
};

// Advances i past the digits and sets any when at least one was read. It always returns true, and
// underscores are not accepted.
bool ParseDigits(std::string_view s, size_t& i, int base, bool& any) {
  while (i < s.size() && IsDigitOf(s[i], base)) {
    ++i;
    any = true;
  }
  return true;
}

bool ParseExponentDigits(std::string_view s, size_t& i, long& value) {
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  const size_t start = i;
  long v = 0;
  // Once v reaches 10^8, further digits are skipped, so v stays below 10^9. For example,
  // "123456789012" yields 123456789.
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    // Saturate: far beyond any exponent MPFR can hold.
    if (v < 100000000L) v = v * 10 + (s[i] - '0');
    ++i;
  }
  // A sign with no digits after it fails.
  if (i == start) return false;
  value = neg ? -v : v;
  return true;
}

// Accepts sign, then "Inf"/"inf" or a mantissa with an optional fraction and exponent. For
// example, "-0x1.8p4" gives negative = true, mpfr_text "-0x1.8" and pow2 = 4.
bool SplitNumberText(std::string_view s, ParsedText& out) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) out.negative = s[i++] == '-';
  const std::string_view body = s.substr(i);
  if (body == "Inf" || body == "inf") {
    out.is_inf = true;
    return true;
  }
  int base = 10;
  if (body.size() >= 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X')) base = 16;
  if (body.size() >= 2 && body[0] == '0' && (body[1] == 'b' || body[1] == 'B')) base = 2;
  if (base != 10) i += 2;
  const size_t mant_start = i;
  bool any = false;
  ParseDigits(s, i, base, any);
  if (i < s.size() && s[i] == '.') {
    ++i;
    ParseDigits(s, i, base, any);
  }
  // Empty text, a lone ".", or "0x" with no digits fails here.
  if (!any) return false;
  const size_t mant_end = i;
  long exp = 0;
  bool pexp = false;
  if (i < s.size()) {
    const char c = s[i];
    // 'e' is an exponent marker only in decimal, because in hexadecimal ParseDigits has already
    // consumed it as a digit.
    if (base == 10 && (c == 'e' || c == 'E')) {
      ++i;
      if (!ParseExponentDigits(s, i, exp)) return false;
    } else if (c == 'p' || c == 'P') {
      ++i;
      if (!ParseExponentDigits(s, i, exp)) return false;
      pexp = true;
    } else {
      return false;
    }
  }
  // Any character left after the exponent makes the text invalid.
  if (i != s.size()) return false;
  out.mpfr_text.assign(out.negative ? "-" : "");
  if (base == 16) out.mpfr_text += "0x";
  if (base == 2) out.mpfr_text += "0b";
  out.mpfr_text.append(s.substr(mant_start, mant_end - mant_start));
  // A 'p' exponent goes to pow2 in every base. An 'e' exponent of 0 is dropped, since it does not
  // change the value.
  if (pexp) {
    out.pow2 = exp;
  } else if (exp != 0) {
    out.mpfr_text += 'e';
    out.mpfr_text += std::to_string(exp);
  }
  return true;
}

// Decimal layouts shared by 'e', 'f' and 'g': `mant` holds significant digits
// (value 0.mant x 10^dexp); missing digits print as zeros.
void LayoutE(std::string& buf, std::string_view mant, long dexp, int frac) {
  // An empty mant stands for zero and prints "0" with exponent +00. For example, mant "123", dexp
  // 3 and frac 2 give "1.23e+02".
  buf += mant.empty() ? '0' : mant[0];
  if (frac > 0) {
    buf += '.';
    size_t i = 1;
    const size_t m = std::min(mant.size(), static_cast<size_t>(frac) + 1);
    if (i < m) {
      buf.append(mant.substr(i, m - i));
      i = m;
    }
    for (; i <= static_cast<size_t>(frac); ++i) buf += '0';
  }
  buf += 'e';
  long e = mant.empty() ? 0 : dexp - 1;
  if (e < 0) {
    buf += '-';
    e = -e;
  } else {
    buf += '+';
  }
  // The exponent is padded to at least two digits.
  if (e < 10) buf += '0';
  buf += std::to_string(e);
}

// Digits before the point come from mant up to dexp, padded with zeros; the fraction reads
// mant[dexp + i - 1]. For example, mant "5", dexp -1 and frac 2 give "0.05".
void LayoutF(std::string& buf, std::string_view mant, long dexp, int frac) {
  if (dexp > 0) {
    const size_t m = std::min(mant.size(), static_cast<size_t>(dexp));
    buf.append(mant.substr(0, m));
    for (size_t k = m; k < static_cast<size_t>(dexp); ++k) buf += '0';
  } else {
    buf += '0';
  }
  if (frac > 0) {
    buf += '.';
    for (long i = 1; i <= frac; ++i) {
      const long j = dexp + i - 1;
      buf += (j >= 0 && static_cast<size_t>(j) < mant.size()) ? mant[static_cast<size_t>(j)] : '0';
    }
  }
}

// n significant decimal digits of |x| (x finite, non-zero), rounded to
// nearest even; dexp such that |x| ~ 0.digits x 10^dexp.
std::string Digits(mpfr_srcptr x, size_t n, long& dexp) {
  mpfr_exp_t e = 0;
  // Asks MPFR for exactly n decimal digits; e receives the decimal exponent of the 0.ddd form.
  std::unique_ptr<char, FreeStr> s(mpfr_get_str(nullptr, &e, 10, n, x, kRnd));
  if (!s) Panic("bignum: decimal conversion failed");
  std::string d(s.get());
  // The sign is dropped, since Text writes it from the sign bit.
  if (!d.empty() && d[0] == '-') d.erase(0, 1);
  dexp = static_cast<long>(e);
  return d;
}

}  // namespace

// --- Construction and assignment.

Float::Float() noexcept {
  // prec_ stays 0 here, so this 1-bit zero counts as fresh.
  mpfr_init2(v_, MPFR_PREC_MIN);
  mpfr_set_zero(v_, 1);
}

void Float::InitPrec(uint32_t p) {
  // A p of 0 keeps the float fresh, so the setter called next picks the precision through Prepare.
  if (p == 0) return;
  CheckPrec(p);
  mpfr_set_prec(v_, static_cast<mpfr_prec_t>(p));
  mpfr_set_zero(v_, 1);
  prec_ = p;
}

Float::Float(double v, uint32_t prec) : Float() {
  InitPrec(prec);
  SetDouble(v);
}

Float::Float(const mpz_class& v, uint32_t prec) : Float() {
  InitPrec(prec);
  SetInt(v);
}

Float::Float(const Float& v, uint32_t prec) : Float() {
  InitPrec(prec);
  Set(v);
}

Float::Float(std::string_view text, uint32_t prec) : Float() {
  InitPrec(prec);
  Error err = SetString(text);
  if (err) Panicf("bignum: {}", err);
}

Float::Float(const Float& o) : Float() {
  // A fresh source keeps the MPFR_PREC_MIN set by the delegated constructor, so fresh stays fresh
  // in the copy.
  if (o.prec_ != 0) mpfr_set_prec(v_, static_cast<mpfr_prec_t>(o.prec_));
  mpfr_set(v_, o.v_, kRnd);
  prec_ = o.prec_;
}

Float::Float(Float&& o) noexcept : Float() {
  // The source is left holding the fresh zero built by the delegated constructor.
  mpfr_swap(v_, o.v_);
  std::swap(prec_, o.prec_);
}

Float& Float::operator=(const Float& o) {
  // The self-check is needed because mpfr_set_prec would destroy the value before it is copied.
  if (this == &o) return *this;
  // Unlike Set, the precision is replaced by the source's before copying, so the copy is exact
  // rather than rounded.
  mpfr_set_prec(v_, o.prec_ != 0 ? static_cast<mpfr_prec_t>(o.prec_) : MPFR_PREC_MIN);
  mpfr_set(v_, o.v_, kRnd);
  prec_ = o.prec_;
  return *this;
}

Float& Float::operator=(Float&& o) noexcept {
  // o receives the receiver's old value and precision, and frees them later.
  mpfr_swap(v_, o.v_);
  std::swap(prec_, o.prec_);
  return *this;
}

Float::~Float() { mpfr_clear(v_); }

void Float::Prepare(uint32_t p) {
  // Only a fresh float with a non-zero p changes; a float whose precision is already set keeps it.
  if (prec_ != 0 || p == 0) return;
  CheckPrec(p);
  // mpfr_set_prec discards the value, so the sign and infinity are saved first and restored
  // afterwards.
  const bool neg = mpfr_signbit(v_) != 0;
  const bool inf = mpfr_inf_p(v_) != 0;
  mpfr_set_prec(v_, static_cast<mpfr_prec_t>(p));
  if (inf) {
    mpfr_set_inf(v_, neg ? -1 : 1);
  } else {
    mpfr_set_zero(v_, neg ? -1 : 1);
  }
  prec_ = p;
}

void Float::CheckNaN(const char* op) {
  if (mpfr_nan_p(v_)) {
    // The value is reset to +0 before panicking, so the NaN is not left behind in the float.
    mpfr_set_zero(v_, 1);
    Panicf("bignum: {} produces NaN", op);
  }
}

// --- Setters.

Float& Float::Set(const Float& x) {
  if (this == &x) return *this;
  // When x is fresh, p is 0 and the receiver stays as it was.
  Prepare(x.prec_);
  mpfr_set(v_, x.v_, kRnd);
  return *this;
}

Float& Float::SetDouble(double v) {
  // Only NaN compares unequal to itself.
  if (v != v) Panic("bignum: SetDouble of NaN");
  Prepare(53);
  mpfr_set_d(v_, v, kRnd);
  return *this;
}

Float& Float::SetInt64(int64_t v) {
  Prepare(64);
  mpfr_set_sj(v_, static_cast<intmax_t>(v), kRnd);
  return *this;
}

Float& Float::SetUint64(uint64_t v) {
  Prepare(64);
  mpfr_set_uj(v_, static_cast<uintmax_t>(v), kRnd);
  return *this;
}

Float& Float::SetInt(const mpz_class& v) {
  Prepare(IntPrec(v));
  mpfr_set_z(v_, v.get_mpz_t(), kRnd);
  return *this;
}

Error Float::SetString(std::string_view text) {
  ParsedText p;
  // Failure returns before Prepare, so the receiver is untouched.
  if (!SplitNumberText(text, p)) return Errorf("cannot parse {} as a number", ClipQuoted(text));
  if (p.is_inf) {
    Prepare(64);
    mpfr_set_inf(v_, p.negative ? -1 : 1);
    return {};
  }
  char* end = nullptr;
  mpfr_t tmp;
  // Parsing into a temporary at the receiver's precision (64 when fresh) keeps the receiver
  // unchanged if MPFR rejects the text. Base 0 lets MPFR read the 0x or 0b prefix.
  mpfr_init2(tmp, static_cast<mpfr_prec_t>(prec_ != 0 ? prec_ : 64));
  mpfr_strtofr(tmp, p.mpfr_text.c_str(), &end, 0, kRnd);
  // The whole text must be consumed.
  const bool ok = end != nullptr && *end == '\0' && !mpfr_nan_p(tmp);
  if (ok) {
    Prepare(64);
    mpfr_mul_2si(v_, tmp, p.pow2, kRnd);
  }
  mpfr_clear(tmp);
  if (!ok) return Errorf("cannot parse {} as a number", ClipQuoted(text));
  return {};
}

Float& Float::SetPrec(uint32_t prec) {
  if (prec == 0) {
    // Going back to fresh keeps only the sign and infinity, as in Prepare.
    const bool neg = mpfr_signbit(v_) != 0;
    const bool inf = mpfr_inf_p(v_) != 0;
    mpfr_set_prec(v_, MPFR_PREC_MIN);
    if (inf) {
      mpfr_set_inf(v_, neg ? -1 : 1);
    } else {
      mpfr_set_zero(v_, neg ? -1 : 1);
    }
    prec_ = 0;
    return *this;
  }
  CheckPrec(prec);
  // A request for the same precision returns without rounding.
  if (prec == prec_) return *this;
  mpfr_prec_round(v_, static_cast<mpfr_prec_t>(prec), kRnd);
  prec_ = prec;
  return *this;
}

Float& Float::SetMantExp(const Float& mant, int64_t exp) {
  Set(mant);
  // Beyond the exponent range any shift overflows or underflows alike.
  const int64_t lim = 1LL << 30;
  const long e = static_cast<long>(std::clamp<int64_t>(exp, -lim, lim));
  mpfr_mul_2si(v_, v_, e, kRnd);
  return *this;
}

Float& Float::Add(const Float& a, const Float& b) {
  // When both operands are fresh, the receiver stays fresh.
  Prepare(std::max(a.prec_, b.prec_));
  mpfr_add(v_, a.v_, b.v_, kRnd);
  CheckNaN("Add");
  return *this;
}

Float& Float::Sub(const Float& a, const Float& b) {
  Prepare(std::max(a.prec_, b.prec_));
  mpfr_sub(v_, a.v_, b.v_, kRnd);
  CheckNaN("Sub");
  return *this;
}

Float& Float::Mul(const Float& a, const Float& b) {
  Prepare(std::max(a.prec_, b.prec_));
  mpfr_mul(v_, a.v_, b.v_, kRnd);
  CheckNaN("Mul");
  return *this;
}

Float& Float::Quo(const Float& a, const Float& b) {
  Prepare(std::max(a.prec_, b.prec_));
  mpfr_div(v_, a.v_, b.v_, kRnd);
  CheckNaN("Quo");
  return *this;
}

Float& Float::Neg(const Float& a) {
  Prepare(a.prec_);
  mpfr_neg(v_, a.v_, kRnd);
  return *this;
}

Float& Float::Abs(const Float& a) {
  Prepare(a.prec_);
  mpfr_abs(v_, a.v_, kRnd);
  return *this;
}

Float& Float::Sqrt(const Float& a) {
  // -0 has sign 0, so the square root of -0 is allowed.
  if (a.Sign() < 0) Panic("bignum: square root of a negative operand");
  Prepare(a.prec_);
  mpfr_sqrt(v_, a.v_, kRnd);
  return *this;
}

// --- Queries.

int Float::Cmp(const Float& o) const noexcept {
  const int c = mpfr_cmp(v_, o.v_);
  // mpfr_cmp may return any magnitude, so the result is reduced to -1, 0 or +1. -0 and +0 compare
  // as 0.
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

double Float::Float64() const noexcept { return mpfr_get_d(v_, kRnd); }

uint64_t Float::Uint64() const noexcept {
  // Zero and every negative value, -Inf included, give 0.
  if (mpfr_sgn(v_) <= 0) return 0;
  if (mpfr_inf_p(v_)) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(mpfr_get_uj(v_, MPFR_RNDZ));  // saturates above the range
}

int64_t Float::Int64() const noexcept {
  if (mpfr_inf_p(v_)) return mpfr_sgn(v_) > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(mpfr_get_sj(v_, MPFR_RNDZ));  // saturates outside the range
}

mpz_class Float::Int() const {
  mpz_class z;
  // Zero is handled here along with infinities, before mpfr_get_z.
  if (mpfr_inf_p(v_) || mpfr_zero_p(v_)) return z;
  mpfr_get_z(z.get_mpz_t(), v_, MPFR_RNDZ);
  return z;
}

std::string Float::Text(char format, int digits) const {
  if (digits < 0) Panicf("bignum: Text: negative digit count {}", digits);
  std::string buf;
  // The sign comes from the sign bit, so -0 prints with a leading "-".
  if (mpfr_signbit(v_)) buf += '-';
  if (mpfr_inf_p(v_)) {
    if (buf.empty()) buf += '+';
    buf += "Inf";
    return buf;
  }
  const bool zero = mpfr_zero_p(v_) != 0;
  switch (format) {
    case 'e': {
      long dexp = 0;
      // digits + 1 significant digits are requested: one before the point and `digits` after it.
      const std::string mant = zero ? std::string() : Digits(v_, static_cast<size_t>(digits) + 1, dexp);
      LayoutE(buf, mant, dexp, digits);
      return buf;
    }
    case 'g': {
      // 'g' with 0 digits behaves as 1.
      const int prec = digits == 0 ? 1 : digits;
      long dexp = 0;
      std::string mant = zero ? std::string() : Digits(v_, static_cast<size_t>(prec), dexp);
      while (!mant.empty() && mant.back() == '0') mant.pop_back();
      long eprec = prec;
      // When fewer significant digits remain and they all fit before the point, the threshold for
      // exponent form drops to their count. For example, 1234.5 with 'g' and 10 digits gives mant
      // "12345", dexp 4 and eprec 5, so it prints as "1234.5".
      if (eprec > static_cast<long>(mant.size()) && static_cast<long>(mant.size()) >= dexp) {
        eprec = static_cast<long>(mant.size());
      }
      const long exp = dexp - 1;
      if (exp < -4 || exp >= eprec) {
        // For example, 1e20 with 10 digits gives mant "1" and exp 20, which is at least eprec 10,
        // so it prints as "1e+20".
        const long p = std::min<long>(prec, static_cast<long>(mant.size()));
        LayoutE(buf, mant, dexp, static_cast<int>(std::max<long>(p - 1, 0)));
        return buf;
      }
      const long p = prec > dexp ? static_cast<long>(mant.size()) : prec;
      LayoutF(buf, mant, dexp, static_cast<int>(std::max<long>(p - dexp, 0)));
      return buf;
    }
    case 'f': {
      char* s = nullptr;
      mpfr_t a;
      // The absolute value is printed because the sign is already in buf.
      mpfr_init2(a, mpfr_get_prec(v_));
      mpfr_abs(a, v_, kRnd);
      const int n = mpfr_asprintf(&s, "%.*RNf", digits, a);
      mpfr_clear(a);
      if (n < 0 || s == nullptr) Panic("bignum: decimal conversion failed");
      buf += s;
      mpfr_free_str(s);
      return buf;
    }
    case 'x': {
      if (zero) {
        buf += "0x0";
        if (digits > 0) buf += '.' + std::string(static_cast<size_t>(digits), '0');
        buf += "p+00";
        return buf;
      }
      // Round to 1 + 4*digits bits; the significand then prints as 1.hhh.
      const uint64_t bits = 1 + 4 * static_cast<uint64_t>(digits);
      // bits is capped at the uint32 range before CheckPrec, so an oversized digit count panics
      // instead of wrapping.
      CheckPrec(static_cast<uint32_t>(std::min<uint64_t>(bits, std::numeric_limits<uint32_t>::max())));
      mpfr_t r;
      mpfr_init2(r, static_cast<mpfr_prec_t>(bits));
      mpfr_abs(r, v_, kRnd);
      mpz_class m;
      // The rounding may carry into the next power of two, but r still has `bits` bits, so the
      // carry lands in e.
      const mpfr_exp_t e = mpfr_get_z_2exp(m.get_mpz_t(), r);
      mpfr_clear(r);
      // r = m * 2^e with m of exactly `bits` bits: leading bit at 2^(e + bits - 1).
      long exp2 = static_cast<long>(e) + static_cast<long>(bits) - 1;
      buf += "0x1";
      if (digits > 0) {
        mpz_class frac;
        mpz_tdiv_r_2exp(frac.get_mpz_t(), m.get_mpz_t(), 4 * static_cast<mp_bitcnt_t>(digits));
        std::string hex = frac.get_str(16);
        buf += '.';
        // The hexadecimal fraction is padded with leading zeros to exactly `digits` places.
        buf.append(static_cast<size_t>(digits) - hex.size(), '0');
        buf += hex;
      }
      buf += 'p';
      if (exp2 < 0) {
        buf += '-';
        exp2 = -exp2;
      } else {
        buf += '+';
      }
      if (exp2 < 10) buf += '0';
      buf += std::to_string(exp2);
      return buf;
    }
    default:
      Panicf("bignum: Text: unsupported format '{}'", format);
  }
}

// --- Free functions.

Result<Float> ParseFloat(std::string_view text, uint32_t prec) {
  Float f;
  // A prec of 0 leaves the float fresh, so SetString gives it 64 bits.
  if (prec != 0) f.SetPrec(prec);
  Error err = f.SetString(text);
  if (err) return err;
  return f;
}

// With prec 0 the result takes SetString's 64 bits.
Float Pi(uint32_t prec) { return Float(std::string_view(detail::kPiText), prec); }

Float Log2(uint32_t prec) { return Float(std::string_view(detail::kLn2Text), prec); }

Float Cos(const Float& x) {
  const uint32_t p = x.Prec();
  if (p < 4) Panicf("bignum: Cos: precision {} below 4 bits", p);
  // p is at least 4, so k is at least 1. For example, p = 64 gives k = 31, and s becomes 0.5^31.
  const uint32_t k = p / 2 - 1;

  // s = 2^-k as 0.5 multiplied by 0.5 k-1 times (exact).
  const Float half(0.5, p);
  Float s(0.5, p);
  for (uint32_t i = 1; i < k; ++i) s.Mul(s, half);

  // c = (x s) x s = (x 2^-k)^2 ~ 4 sin^2(x 2^-k / 2).
  Float c(0.0, p);
  // c already has precision p, so each of the three products is rounded to p. Using c as both
  // operand and destination is allowed by MPFR.
  c.Mul(x, s).Mul(c, x).Mul(c, s);

  // Each step maps 4 sin^2(t) to 4 sin^2(2t).
  const Float four(4, p);
  Float t(0.0, p);
  // With c = 4 sin^2 t, the product c(4 - c) equals 4 sin^2 2t. After k steps the angle has grown
  // from x 2^-k / 2 to x/2.
  for (uint32_t i = 0; i < k; ++i) {
    t.Sub(four, c);
    c.Mul(c, t);
  }

  // cos = 1 - 2 sin^2(t) = 1 - c/2.
  const Float two(2, p);
  c.Quo(c, two);
  Float r(1, p);
  r.Sub(r, c);
  return r;
}

Float Log(const Float& x) {
  if (x.Sign() < 0) Panic("bignum: Log of a negative operand");
  // The thread is registered before MPFR builds any cache for the log.
  FreeMpfrCachesAtThreadEnd();
  Float r(0.0, x.Prec());
  mpfr_log(r.get_raw(), x.get(), kRnd);
  return r;
}

Float Exp(const Float& x) {
  FreeMpfrCachesAtThreadEnd();
  Float r(0.0, x.Prec());
  mpfr_exp(r.get_raw(), x.get(), kRnd);
  return r;
}

namespace {
// Made on a thread's first call; destroyed when the thread ends, after its
// thread_local objects and whatever other thread-end destructors use MPFR.
struct ReleaseMpfrCaches {
  // Frees only the calling thread's MPFR caches.
  ~ReleaseMpfrCaches() { mpfr_free_cache2(MPFR_FREE_LOCAL_CACHE); }
};
}  // namespace

void FreeMpfrCachesAtThreadEnd() noexcept {
  // Without memory for the holder the caches stay behind: a leak, not a fault.
  (void)PerThread<ReleaseMpfrCaches>::Get();
}

void MakeMpfrCacheReleaseKey() noexcept { PerThread<ReleaseMpfrCaches>::MakeKey(); }

}  // namespace pelorin::utils::bignum
