/*
 * Builds, compares and serializes Scale values. Every constructor and arithmetic result is a
 * 128-bit Float, and a modulus, when present, switches Mul and Div to integer arithmetic modulo
 * it. ScaleText produces the fixed-width number text that MarshalJSON writes into both the Value
 * and Mod fields. UnmarshalJSON parses the bytes into a JSON tree and hands the two members to
 * UnmarshalJSONMember. That method applies the same fixed-width test to each number before
 * assigning anything, so a read text can always be written back.
 */
#include "pelorin/core/rlwe/scale.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

#include "pelorin/utils/clip.hpp"
#include "pelorin/utils/json_input.hpp"

namespace pelorin::core::rlwe {

using utils::Errorf;
using utils::Panicf;
using utils::bignum::NewIntU64;

namespace {

// Length of a scale text while its exponent has two digits.
constexpr size_t kTextLen = kLinux386 ? kScalePrecisionLog10 + 8 : kScalePrecisionLog10 + 6;

Float To128(const Float& x) { return Float(x, kScalePrecision); }

// Zero is written from a fixed pattern instead of being formatted, which keeps it at kTextLen
// characters: "0." plus 39 zeros plus "e+00" is 2 + 39 + 4 = 45 = 39 + 6 (47 with the "0x" form).
std::string ZeroText() {
  if constexpr (kLinux386) {
    return "0x0." + std::string(kScalePrecisionLog10, '0') + "p+00";
  } else {
    return "0." + std::string(kScalePrecisionLog10, '0') + "e+00";
  }
}

// Negative integers panic; any other integer becomes a Float at the scale precision.
Float ScaleToBigFloat(const mpz_class& x) {
  if (sgn(x) < 0) Panicf("scale cannot be negative, but is {}", x.get_str());
  return Float(x, kScalePrecision);
}

}  // namespace

// Only the length is checked: a formatted text longer or shorter than kTextLen, as when the
// exponent needs three digits (1e100 gives "e+100", 46 characters), becomes an error. A successful
// result therefore always has exactly kTextLen characters.
Result<std::string> ScaleText(const Float& x) {
  if (x.IsZero()) return ZeroText();
  std::string t = kLinux386 ? x.Text('x', kScalePrecisionLog10) : x.Text('e', kScalePrecisionLog10);
  if (t.size() != kTextLen) {
    // In the 32-bit flavour the message tells which side was overrun: a positive value with a
    // positive binary exponent is too large, anything else too small.
    if constexpr (kLinux386) {
      // The exponent has three digits: 2^100 or more, or below 2^-99.
      return Errorf("cannot write scale {}: the 32-bit library holds scales {} (its scale text has a fixed width of "
                    "{} characters)",
                    t, x.Sign() > 0 && mpfr_get_exp(x.get()) > 0 ? "below 2^100" : "from 2^-99 on", kTextLen);
    }
    return Errorf("cannot write scale {}: its text does not fit the fixed width of {} characters", t, kTextLen);
  }
  return t;
}

Scale::Scale() : Value(Float(0.0, kScalePrecision)) {}

Scale NewScale(int64_t x) { return NewScale(utils::bignum::NewIntI64(x)); }
Scale NewScale(uint64_t x) { return NewScale(NewIntU64(x)); }
Scale NewScale(const mpz_class& x) {
  Scale s;
  s.Value = ScaleToBigFloat(x);
  return s;
}
// NaN is tested explicitly because it would pass the x < 0 comparison.
Scale NewScale(double x) {
  if (std::isnan(x) || std::isinf(x) || x < 0) {
    Panicf("scale cannot be negative, NaN or Inf, but is {:f}", x);
  }
  Scale s;
  s.Value = Float(x, kScalePrecision);
  return s;
}
Scale NewScale(const Float& x) {
  if (x.Sign() < 0 || x.IsInf()) Panicf("scale cannot be negative, but is {}", x.Text('f', 6));
  Scale s;
  s.Value = To128(x);
  return s;
}
// Only the value is taken, re-rounded to 128 bits; the result carries no modulus even when x has
// one.
Scale NewScale(const Scale& x) {
  Scale s;
  s.Value = To128(x.Value);
  return s;
}

mpz_class Scale::BigInt() const {
  Float half(0.5, Value.Prec());
  Float v(Value, Value.Prec());
  v.Add(v, half);
  return v.Int();
}

double Scale::Float64() const { return Value.Float64(); }

uint64_t Scale::Uint64() const { return Value.Uint64(); }

// Zero is answered before Log sees it; otherwise the natural logarithm is divided by the value
// returned by utils::bignum::Log2 at the same precision.
double Scale::Log2() const {
  if (Value.IsZero()) return -std::numeric_limits<double>::infinity();
  const uint32_t p = Value.Prec();
  Float ln = utils::bignum::Log(Value);
  ln.Quo(ln, utils::bignum::Log2(p));
  return ln.Float64();
}

// Only this scale's modulus is used; other's is ignored. With a modulus both values are cut to
// integers by Int before the product is reduced, so with Mod 5, a value of 7 times 3 gives 21 and
// then 1.
Scale Scale::Mul(const Scale& other) const {
  Scale s;
  s.Mod = Mod;
  if (!Mod) {
    s.Value = Value * other.Value;
    return s;
  }
  mpz_class a = Value.Int(), b = other.Value.Int(), r;
  r = a * b;
  mpz_mod(r.get_mpz_t(), r.get_mpz_t(), Mod->get_mpz_t());
  s.Value = Float(r, kScalePrecision);
  return s;
}

// With a modulus, the result multiplies by the modular inverse of other's integer part. For
// example, 3 / 2 mod 5 uses the inverse 3 and gives 9, reduced to 4. A divisor sharing a factor
// with Mod, zero included, has no inverse and panics.
Scale Scale::Div(const Scale& other) const {
  Scale s;
  s.Mod = Mod;
  if (!Mod) {
    s.Value = Value / other.Value;
    return s;
  }
  mpz_class a = Value.Int(), b = other.Value.Int(), inv, r;
  if (mpz_invert(inv.get_mpz_t(), b.get_mpz_t(), Mod->get_mpz_t()) == 0) {
    Panicf("cannot Div: {} has no inverse modulo {}", b.get_str(), Mod->get_str());
  }
  r = a * inv;
  mpz_mod(r.get_mpz_t(), r.get_mpz_t(), Mod->get_mpz_t());
  s.Value = Float(r, kScalePrecision);
  return s;
}

int Scale::Cmp(const Scale& other) const { return Value.Cmp(other.Value); }

// On equal values both Max and Min return *this, modulus included.
Scale Scale::Max(const Scale& other) const { return Cmp(other) < 0 ? other : *this; }
Scale Scale::Min(const Scale& other) const { return Cmp(other) <= 0 ? *this : other; }

double Scale::Log2Delta(const Scale& other) const {
  // Equal values (two zeros included) agree in every bit.
  if (Cmp(other) == 0) return std::numeric_limits<double>::infinity();
  // The relative gap |a - b| / max(a, b) is turned into -log2. For example, 1024 and 1023 give
  // 1/1024 and so 10 bits, while a zero against a non-zero value gives a gap of 1 and so 0 bits.
  Float d = Value - other.Value;
  d.Abs(d);
  d.Quo(d, Max(other).Value);
  // A value of zero precision falls back to the scale precision for the logarithm.
  const uint32_t p = Value.Prec() ? Value.Prec() : kScalePrecision;
  Float l = utils::bignum::Log(Float(d, p));
  l.Quo(l, utils::bignum::Log2(p));
  return -l.Float64();
}

// An absent modulus is written as the zero text, which the reader turns back into no modulus. The
// total is 10 + 45 + 9 + 45 + 2 = 111 bytes, matching kBinarySize. A modulus outside the
// fixed-width range fails the whole text.
Result<std::string> Scale::MarshalJSON() const {
  Result<std::string> v = ScaleText(Value);
  if (!v.Ok()) return v.Err();
  std::string mod;
  if (Mod) {
    Result<std::string> m = ScaleText(Float(*Mod, kScalePrecision));
    if (!m.Ok()) return m.Err();
    mod = std::move(m).Value();
  } else {
    mod = ZeroText();
  }
  return R"({"Value":")" + std::move(v).Value() + R"(","Mod":")" + mod + R"("})";
}

// The bytes are those of the JSON text, which is why UnmarshalBinary simply reads them as JSON.
Result<std::vector<uint8_t>> Scale::MarshalBinary() const {
  Result<std::string> j = MarshalJSON();
  if (!j.Ok()) return j.Err();
  const std::string& s = j.Value();
  return std::vector<uint8_t>(s.begin(), s.end());
}

Error Scale::UnmarshalJSON(std::span<const uint8_t> data) {
  return UnmarshalJSON(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

namespace {
// Reads the string member `name` of a decoded object ("" when absent or null).
Error StringMember(const nlohmann::json* it, const char* name, std::string& out) {
  // Absent and null members leave out untouched; any non-string kind is an error naming the
  // member.
  if (it == nullptr || it->is_null()) return {};
  if (!it->is_string()) {
    return Errorf("json: cannot unmarshal {} into Go struct field .{} of type string", it->type_name(), name);
  }
  out = it->get<std::string>();
  return {};
}

// The range in which a non-zero scale text keeps its fixed width, for the
// messages of the reader.
constexpr const char* kFixedRange =
    kLinux386 ? "[2^-99, 2^100) (the 32-bit library holds scales below 2^100)" : "[1e-99, 1e100)";

// Refuses a non-zero number that the writer could not put in the fixed
// width. Numbers far outside the range are refused on their binary exponent
// alone, before any text (or big integer) is made of them: 2^-340 < 1e-99 and
// 2^340 > 1e100.
Error checkFixedWidth(const Float& x, std::string_view member, std::string_view text) {
  // Zero always passes. The final ScaleText call re-rounds to 128 bits, so a modulus parsed at 64
  // bits is measured exactly as MarshalJSON would write it.
  if (x.IsZero()) return {};
  const mpfr_exp_t e = mpfr_get_exp(x.get());
  if (e < -340 || e > 340 || !ScaleText(Float(x, kScalePrecision)).Ok()) {
    return Errorf(
        "Scale: UnmarshalJSON: s.{}={} does not fit the fixed width of the scale text: a non-zero value must lie in {}",
        member, utils::ClipValue(text), kFixedRange);
  }
  return {};
}

}  // namespace

// The reader accepts exactly what the writer can write back: a value (and a
// modulus) of zero or inside the fixed-width range.
Error Scale::UnmarshalJSON(std::string_view data) {
  Result<utils::JsonTree<>> parsed = utils::ParseJSON(data);
  if (!parsed.Ok()) {
    // Parse failures collapse to one message; only a text cut short keeps the parser's error, so
    // EOF stays the innermost cause.
    if (utils::Is(parsed.Err(), utils::ErrEOF())) return Errorf("json: invalid scale text: {}", parsed.Err());
    return Error::New("json: invalid scale text");
  }
  const nlohmann::json& obj = parsed.Value().Get();
  // A non-object yields null members, so UnmarshalJSONMember reports the type error itself.
  const auto member = [&obj](const char* name) -> const nlohmann::json* {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(name);
    return it == obj.end() ? nullptr : &*it;
  };
  return UnmarshalJSONMember(obj, member("Value"), member("Mod"));
}

Error Scale::UnmarshalJSONMember(const nlohmann::json& obj, const nlohmann::json* valueMember,
                                  const nlohmann::json* modMember) {
  if (!obj.is_object()) return Errorf("json: cannot unmarshal {} into Go value of type rlwe.Scale", obj.type_name());
  std::string vtext, mtext;
  if (Error e = StringMember(valueMember, "Value", vtext)) return e;
  if (Error e = StringMember(modMember, "Mod", mtext)) return e;

  Result<Float> v = utils::bignum::ParseFloat(vtext, kScalePrecision);
  if (!v.Ok()) return v.Err();
  if (v.Value().Sign() < 0 || v.Value().IsInf()) {
    return Errorf("Scale: UnmarshalJSON: s.Value must be a finite non-negative number, but is {}",
                  utils::ClipValue(vtext));
  }
  if (Error e = checkFixedWidth(v.Value(), "Value", vtext)) return e;
  // Mod is parsed at 64 bits and must then be a finite, non-negative integer.
  Result<Float> m = utils::bignum::ParseFloat(mtext, 64);
  if (!m.Ok()) return Error::New("Scale: UnmarshalJSON: s.Mod != exact");
  const Float& mod = m.Value();
  if (mod.Sign() < 0 || mod.IsInf() || !mod.IsInt()) {
    return Errorf("Scale: UnmarshalJSON: s.Mod must be a non-negative integer, but is {}",
                  utils::ClipValue(mtext));
  }
  if (Error e = checkFixedWidth(mod, "Mod", mtext)) return e;
  // Fields are assigned only after every check has passed, so a refused text leaves the scale
  // unchanged.
  Value = Float(v.Value(), kScalePrecision);
  if (!mod.IsZero()) Mod = mod.Int();
  return {};
}

}  // namespace pelorin::core::rlwe
