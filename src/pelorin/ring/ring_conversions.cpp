// Ring operations that leave the residue representation: monomials,
// big-integer coefficients (Chinese remainder theorem), text, the spread of
// the coefficients, the canonical equality test, and the JSON description of
// a ring from which the ring can be rebuilt.
#include <mpfr.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "pelorin/ring/modular.hpp"
#include "pelorin/ring/ntt.hpp"
#include "pelorin/ring/primes.hpp"
#include "pelorin/ring/ring.hpp"
#include "pelorin/utils/bignum/int.hpp"
#include "pelorin/utils/json_input.hpp"
#include "pelorin/utils/errors.hpp"
#include "pelorin/utils/member_names.hpp"

namespace pelorin::ring {

using utils::Errorf;
using utils::Panicf;

namespace {

// Level() is the last row index, so a polynomial with Level() = 2 has three rows.
inline void NeedRows(const char* op, const Poly& p, int level) {
  if (p.Level() < level) Panicf("cannot {}: polynomial has {} rows but the level needs {}", op, p.Level() + 1, level + 1);
}

}  // namespace

// Builds X^k in the coefficient domain with exactly one nonzero word per row, using X^(2N) = 1 to
// reduce k.
Poly Ring::NewMonomialXi(int64_t k) const {
  const int64_t N = this->N();
  Poly p(static_cast<int>(N), Level());
  // Two's complement masking: negative k wrap into [0, 2N).
  int64_t e = static_cast<int64_t>(static_cast<uint64_t>(k) & static_cast<uint64_t>(2 * N - 1));
  // Exponents in [N, 2N) are written as -X^(e - N). Example N = 8, k = -3: -3 & 15 = 13, e becomes
  // -3, row[5] = q - 1, that is -X^5 = X^-3; k = 11 likewise gives -X^3.
  if (e >= N) e -= 2 * N;
  for (int i = 0; i <= Level(); ++i) {
    auto row = p.Row(i);
    if (e >= 0) {
      row[static_cast<size_t>(e)] = 1;
    } else {
      row[static_cast<size_t>(e + N)] = SubRings()[static_cast<size_t>(i)]->Modulus - 1;  // X^N = -1
    }
  }
  return p;
}

// Only the first coeffs.size() words of each row are written; later words keep their old values.
void Ring::SetCoefficientsBigint(std::span<const mpz_class> coeffs, Poly& p) const {
  NeedRows("SetCoefficientsBigint", p, Level());
  mpz_class r;
  for (int i = 0; i <= Level(); ++i) {
    const mpz_class q = utils::bignum::NewIntU64(SubRings()[static_cast<size_t>(i)]->Modulus);
    auto row = p.Row(i);
    if (row.size() < coeffs.size())
      Panicf("cannot SetCoefficientsBigint: row of length {} is shorter than the {} coefficients", row.size(),
             coeffs.size());
    for (size_t j = 0; j < coeffs.size(); ++j) {
      // mpz_fdiv_r rounds toward minus infinity, so the remainder lies in [0, q) even for negative
      // inputs: -1 becomes q - 1.
      mpz_fdiv_r(r.get_mpz_t(), coeffs[j].get_mpz_t(), q.get_mpz_t());
      row[j] = utils::bignum::LowU64(r);
    }
  }
}

namespace {

// c_i = (Q/q_i) * ((Q/q_i)^-1 mod q_i) for i = 0..level.
std::vector<mpz_class> CRTCoefficients(const Ring& r) {
  const int level = r.Level();
  const mpz_class& Q = r.ModulusAtLevel()[static_cast<size_t>(level)];
  std::vector<mpz_class> c(static_cast<size_t>(level) + 1);
  for (int i = 0; i <= level; ++i) {
    const mpz_class qi = utils::bignum::NewIntU64(r.SubRings()[static_cast<size_t>(i)]->Modulus);
    mpz_class Qi = Q / qi;
    mpz_class inv;
    // The inverse exists because the moduli are distinct primes, which
    // newRingFromparametersLiteral enforces.
    mpz_invert(inv.get_mpz_t(), Qi.get_mpz_t(), qi.get_mpz_t());
    c[static_cast<size_t>(i)] = Qi * inv;
  }
  return c;
}

void Reconstruct(const Ring& r, const Poly& p, int gap, std::vector<mpz_class>& out, bool centered, const char* op) {
  if (gap < 1) Panicf("cannot {}: gap must be at least 1 but is {}", op, gap);
  const int level = r.Level();
  NeedRows(op, p, level);
  const auto N = static_cast<size_t>(r.N());
  for (int i = 0; i <= level; ++i)
    if (p.Row(i).size() < N) Panicf("cannot {}: row of length {} is shorter than N = {}", op, p.Row(i).size(), N);
  // Reads every gap-th coefficient, ceil(N / gap) of them. Example N = 8, gap = 3: positions 0, 3
  // and 6.
  const size_t count = (N + static_cast<size_t>(gap) - 1) / static_cast<size_t>(gap);
  // out is grown when short but never shrunk, so entries past count keep their earlier values.
  if (out.size() < count) out.resize(count);
  const std::vector<mpz_class> c = CRTCoefficients(r);
  const mpz_class& Q = r.ModulusAtLevel()[static_cast<size_t>(level)];
  mpz_class half;
  mpz_fdiv_q_2exp(half.get_mpz_t(), Q.get_mpz_t(), 1);
  mpz_class acc, w;
  for (size_t m = 0; m < count; ++m) {
    const size_t j = m * static_cast<size_t>(gap);
    acc = 0;
    for (int i = 0; i <= level; ++i) {
      w = utils::bignum::NewIntU64(p.Row(i)[j]);
      acc += w * c[static_cast<size_t>(i)];
    }
    mpz_fdiv_r(out[m].get_mpz_t(), acc.get_mpz_t(), Q.get_mpz_t());
    // Residues from floor(Q/2) up are moved to negative values. Example Q = 15: half = 7, so 7..14
    // become -8..-1.
    if (centered && out[m] >= half) out[m] -= Q;
  }
}

}  // namespace

void Ring::PolyToBigint(const Poly& p, int gap, std::vector<mpz_class>& out) const {
  Reconstruct(*this, p, gap, out, false, "PolyToBigint");
}

void Ring::PolyToBigintCentered(const Poly& p, int gap, std::vector<mpz_class>& out) const {
  Reconstruct(*this, p, gap, out, true, "PolyToBigintCentered");
}

std::vector<std::string> Ring::PolyToString(const Poly& p) const {
  std::vector<mpz_class> v;
  // Uncentered: each string is a residue in [0, Q) written in base 10.
  PolyToBigint(p, 1, v);
  std::vector<std::string> s;
  s.reserve(v.size());
  for (const mpz_class& x : v) s.push_back(x.get_str(10));
  return s;
}

double Ring::Log2OfStandardDeviation(const Poly& p) const {
  std::vector<mpz_class> v;
  PolyToBigintCentered(p, 1, v);
  const auto n = static_cast<long>(v.size());  // N <= 2^20 fits a long in both flavours
  constexpr mpfr_prec_t kPrec = 128;
  mpfr_t mean, x, var, tmp;
  // mpfr_inits2 and mpfr_clears take a variable number of arguments and stop at the null pointer.
  mpfr_inits2(kPrec, mean, x, var, tmp, static_cast<mpfr_ptr>(nullptr));
  // The mean is computed first and the squared deviations are summed in a second pass, all at 128
  // bits before rounding to double.
  mpfr_set_zero(mean, 1);
  for (const mpz_class& c : v) {
    mpfr_set_z(x, c.get_mpz_t(), MPFR_RNDN);
    mpfr_add(mean, mean, x, MPFR_RNDN);
  }
  mpfr_div_si(mean, mean, n, MPFR_RNDN);
  mpfr_set_zero(var, 1);
  for (const mpz_class& c : v) {
    mpfr_set_z(x, c.get_mpz_t(), MPFR_RNDN);
    mpfr_sub(tmp, x, mean, MPFR_RNDN);
    mpfr_mul(tmp, tmp, tmp, MPFR_RNDN);
    mpfr_add(var, var, tmp, MPFR_RNDN);
  }
  // Divides by n - 1, giving the sample variance rather than the population variance.
  mpfr_div_si(var, var, n - 1, MPFR_RNDN);
  mpfr_sqrt(var, var, MPFR_RNDN);
  const double sigma = mpfr_get_d(var, MPFR_RNDN);
  mpfr_clears(mean, x, var, tmp, static_cast<mpfr_ptr>(nullptr));
  return std::log2(sigma);  // -inf for sigma = 0
}

bool Ring::Equal(const Poly& p1, const Poly& p2) const {
  if (p1.Coeffs.size() != p2.Coeffs.size()) return false;
  // rows is the last row compared as residues; rows past the ring level are compared word for word
  // further down.
  const int rows = std::min(Level(), p1.Level());
  for (int i = 0; i <= rows; ++i)
    if (p1.Row(i).size() != p2.Row(i).size()) return false;
  // Rows 0..level: canonical residues, computed on the fly (the inputs are
  // shared read-only and must not be reduced in place).
  for (int i = 0; i <= rows; ++i) {
    const SubRing& s = *SubRings()[static_cast<size_t>(i)];
    const auto a = p1.Row(i), b = p2.Row(i);
    // Both sides are reduced before comparing, so two words that differ by a multiple of the
    // modulus count as equal.
    for (size_t j = 0; j < a.size(); ++j)
      if (BRedAdd(a[j], s.Modulus, s.BRedConstant) != BRedAdd(b[j], s.Modulus, s.BRedConstant)) return false;
  }
  for (int i = rows + 1; i <= p1.Level(); ++i)
    if (!std::ranges::equal(p1.Row(i), p2.Row(i))) return false;
  return true;
}

// ---------------------------------------------------------------------------
// Ring description
// ---------------------------------------------------------------------------

namespace {

int BitLen(uint64_t x) { return x == 0 ? 0 : 64 - __builtin_clzll(x); }

// Largest table the description may ask for: NthRoot <= 2^22 (NthRoot/2 roots
// per table), that is 4N at the largest degree accepted.
constexpr uint64_t kMaxNthRoot = uint64_t{1} << 22;
// Bounds on LogN accepted from a description: degrees 8 through 2^20.
constexpr int kMinLogN = 3;
constexpr int kMaxLogN = 20;

}  // namespace

// NthRoot is stored as the ratio NthRoot / N, so it fits in a byte: 2 for a standard table with
// NthRoot = 2N, 4 for 4N. The Type codes 0 and 1 are the ones decoding accepts.
Ring::subRingParametersLiteral Ring::parametersLiteral(const SubRing& s) {
  subRingParametersLiteral p;
  switch (s.Type()) {  // faults on a transform of another kind
    case ring::Type::Standard:
      p.Type = 0;
      break;
    case ring::Type::ConjugateInvariant:
      p.Type = 1;
      break;
  }
  // For a power-of-two N, BitLen(N - 1) is log2 N: N = 8 gives BitLen(7) = 3.
  p.LogN = static_cast<uint8_t>(BitLen(static_cast<uint64_t>(s.N) - 1));
  p.NthRoot = static_cast<uint8_t>(s.Table->NthRoot / static_cast<uint64_t>(s.N));
  p.Modulus = s.Modulus;
  if (s.Factors) p.Factors = *s.Factors;
  p.PrimitiveRoot = s.Table->PrimitiveRoot;
  return p;
}

Ring::ringParametersLiteral Ring::parametersLiteral() const {
  ringParametersLiteral out;
  out.reserve(SubRings().size());
  for (const auto& s : SubRings()) out.push_back(parametersLiteral(*s));
  return out;
}

Result<std::string> Ring::MarshalJSON() const {
  // Written by hand so that the bytes are fixed: keys in field order, numbers
  // in decimal, no blanks.
  std::string out = "[";
  bool first = true;
  for (const subRingParametersLiteral& p : parametersLiteral()) {
    if (!first) out += ',';
    first = false;
    // The doubled braces are fmt's escape for literal braces. One entry looks like
    // {"Type":0,"LogN":3,"NthRoot":2,"Modulus":17,"Factors":[2],"PrimitiveRoot":3}.
    out += fmt::format(R"({{"Type":{},"LogN":{},"NthRoot":{},"Modulus":{},"Factors":[)", p.Type, p.LogN, p.NthRoot,
                       p.Modulus);
    for (size_t i = 0; i < p.Factors.size(); ++i) {
      if (i) out += ',';
      out += fmt::format("{}", p.Factors[i]);
    }
    out += fmt::format(R"(],"PrimitiveRoot":{}}})", p.PrimitiveRoot);
  }
  out += ']';
  return out;
}

// The binary form is the JSON text byte for byte, and UnmarshalBinary reads it back through
// UnmarshalJSON.
Result<std::vector<uint8_t>> Ring::MarshalBinary() const {
  Result<std::string> s = MarshalJSON();
  if (!s.Ok()) return s.Err();
  const std::string& t = s.Value();
  return std::vector<uint8_t>(t.begin(), t.end());
}

Result<Ring> Ring::newRingFromparametersLiteral(const ringParametersLiteral& lits) {
  if (lits.empty()) return Error::New("invalid ring description: it holds no sub-ring");
  if (static_cast<int64_t>(lits.size()) > kMaxModuliCount)
    return Errorf("invalid ring description: {} sub-rings exceed the bound of {} moduli", lits.size(), kMaxModuliCount);

  // Everything is checked before any table is built.
  for (size_t i = 0; i < lits.size(); ++i) {
    const subRingParametersLiteral& p = lits[i];
    if (p.Type > 1) return Error::New("invalid ring type");
    if (p.Modulus == 0) return Error::New("invalid t parameters (missing)");
    if (p.LogN < kMinLogN || p.LogN > kMaxLogN)
      return Errorf("invalid ring degree: LogN must be between {} and {} but is {}", kMinLogN, kMaxLogN, p.LogN);
    // A standard table needs NthRoot of at least 2N and a conjugate-invariant one at least 4N.
    const uint64_t minRatio = p.Type == 0 ? 2 : 4;
    if (p.NthRoot < minRatio)
      return Errorf("invalid ring type: NthRoot must be at least {}N but is {}N", minRatio, p.NthRoot);
    if ((p.NthRoot & (p.NthRoot - 1)) != 0)
      return Errorf("invalid ring type: NthRoot must be a power of two times N but is {}N", p.NthRoot);
    // The ratio is at most 255 and LogN at most 20, so this shift cannot overflow before the 2^22
    // bound below is checked.
    const uint64_t nthRoot = uint64_t{p.NthRoot} << p.LogN;
    if (nthRoot > kMaxNthRoot) return Errorf("invalid ring type: NthRoot = {} is larger than 2^22", nthRoot);
    if (i > 0 && (p.LogN != lits[i - 1].LogN || nthRoot != (uint64_t{lits[i - 1].NthRoot} << lits[i - 1].LogN)))
      return Error::New("invalid SubRings: all SubRings must have the same ring degree and NthRoot");
    for (size_t j = 0; j < i; ++j)
      if (lits[j].Modulus == p.Modulus) return Error::New("invalid ModuliChain (moduli are not distinct)");
    if (!IsPrime(p.Modulus)) return Errorf("invalid modulus: {} is not prime)", p.Modulus);
    // Since nthRoot is a power of two, masking gives Modulus mod nthRoot. Example nthRoot = 16: 17
    // and 97 pass.
    if ((p.Modulus & (nthRoot - 1)) != 1) return Errorf("invalid modulus: {} != 1 mod NthRoot)", p.Modulus);
  }

  const auto N = int64_t{1} << lits[0].LogN;
  if (N * static_cast<int64_t>(lits.size()) > kMaxTableCoefficients)
    return Errorf("invalid ring description: N={} with {} moduli exceeds the bound of 2^24 table coefficients", N,
                  lits.size());
  auto subRings = std::make_shared<std::vector<std::shared_ptr<SubRing>>>();
  for (const subRingParametersLiteral& p : lits) {
    const NTTFactory factory = p.Type == 0 ? NTTFactory(NewNumberTheoreticTransformerStandard)
                                           : NTTFactory(NewNumberTheoreticTransformerConjugateInvariant);
    Result<std::shared_ptr<SubRing>> s = NewSubRingWithCustomNTT(N, p.Modulus, factory, uint64_t{p.NthRoot} << p.LogN);
    if (!s.Ok()) return s.Err();
    std::shared_ptr<SubRing> sub = std::move(s).Value();
    // Factors and PrimitiveRoot are set before generateNTTConstants so the tables are derived from
    // the described root rather than a freshly searched one.
    sub->Factors = p.Factors;  // always present, possibly empty
    sub->Table->PrimitiveRoot = p.PrimitiveRoot;
    if (Error err = sub->generateNTTConstants()) return err;
    subRings->push_back(std::move(sub));
  }

  auto products = std::make_shared<std::vector<mpz_class>>();
  for (size_t i = 0; i < lits.size(); ++i) {
    const mpz_class qi = utils::bignum::NewIntU64(lits[i].Modulus);
    // products[l] = q_0 * ... * q_l, the modulus at level l.
    products->push_back(i == 0 ? qi : mpz_class((*products)[i - 1] * qi));
  }
  const size_t L = lits.size() - 1;
  auto rescale = std::make_shared<std::vector<std::vector<uint64_t>>>(L);
  // Row l - 1 holds, for each j < l, -(q_l^-1) mod q_j passed through MForm. The inverse comes
  // from Fermat's little theorem since q_j is prime. With a single modulus L = 0, so the loop
  // never runs and the table is empty.
  for (size_t l = L; l >= 1; --l) {
    std::vector<uint64_t>& row = (*rescale)[l - 1];
    row.resize(l);
    for (size_t j = 0; j < l; ++j) {
      const uint64_t qj = lits[j].Modulus;
      const uint64_t b = ModExp(lits[l].Modulus, qj - 2, qj);  // q_l^-1 mod q_j
      row[j] = ring::MForm(qj - b, qj, (*subRings)[j]->BRedConstant);
    }
  }

  Ring r;
  r.subRings_ = std::make_shared<const SubRingList>(subRings->begin(), subRings->end());
  r.modulusAtLevel_ = std::move(products);
  r.rescaleConstants_ = std::move(rescale);
  r.level_ = static_cast<int>(L);
  return r;
}

namespace {

using nlohmann::json;

// The reader's type errors, worded as the platform's JSON decoder words them.
std::string JSONKind(const json& v) {
  // A JSON null falls through to "number" here.
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "number";
}

std::string NumberText(const json& v) {
  // Floats are printed through fmt, so 1.5 shows as 1.5; integers keep their exact digits through
  // dump().
  if (v.is_number_float()) return fmt::format("{}", v.get<double>());
  return v.dump();
}

Error FieldError(const json& v, const char* field, const char* type) {
  if (v.is_number())
    return Errorf("json: cannot unmarshal number {} into Go struct field subRingParametersLiteral.{} of type {}",
                  NumberText(v), field, type);
  return Errorf("json: cannot unmarshal {} into Go struct field subRingParametersLiteral.{} of type {}", JSONKind(v),
                field, type);
}

// An unsigned integer JSON number no larger than max (null keeps the zero value).
Error ReadUnsigned(const json& v, const char* field, const char* type, uint64_t max, uint64_t* out) {
  // A null leaves *out unchanged, so a field set to null keeps its earlier value.
  if (v.is_null()) return {};
  if (v.is_number_unsigned()) {
    const auto x = v.get<uint64_t>();
    // Example: "Type": 256 fails the uint8 bound of 255 and reports "cannot unmarshal number 256".
    if (x > max) return FieldError(v, field, type);
    *out = x;
    return {};
  }
  // Only a signed integer equal to zero is accepted; every other negative number, any float such
  // as 1.0, and any string, bool, array or object is refused.
  if (v.is_number_integer() && v.get<int64_t>() == 0) {
    *out = 0;
    return {};
  }
  return FieldError(v, field, type);
}

// Member lookup: the exact key, else the first key equal to it under the
// peers' case folding (utils/member_names.hpp).
const json* Member(const json& obj, std::string_view key) {
  // The exact key wins; otherwise the first key met in the object's iteration order that matches
  // under KeyEqualFold is used.
  if (auto it = obj.find(std::string(key)); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (utils::KeyEqualFold(it.key(), key)) return &*it;
  }
  return nullptr;
}

// The JSON reader recurses once per nesting level without a cap of its own; a
// description nests three deep, so anything past kMaxDepth is refused first.
constexpr int kMaxDepth = 16;

bool NestsTooDeep(std::span<const uint8_t> data) {
  int depth = 0;
  bool inString = false, escaped = false;
  for (const uint8_t c : data) {
    // A backslash marks the next byte as escaped, so \" inside a string does not end it and
    // brackets inside strings are never counted.
    if (inString) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
      continue;
    }
    if (c == '"') inString = true;
    else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return true;
    } else if (c == ']' || c == '}') {
      // Depth may go below zero on stray closers; the parser then reports the malformed text.
      --depth;
    }
  }
  return false;
}

Result<Ring::ringParametersLiteral> DecodeDescription(std::span<const uint8_t> data) {
  if (NestsTooDeep(data)) return Errorf("invalid ring description: nested deeper than {} levels", kMaxDepth);
  Result<utils::JsonTree<>> parsed =
      utils::ParseJSON(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  if (!parsed.Ok()) return parsed.Err();  // a cut-off text ends in EOF
  const json& doc = parsed.Value().Get();
  Ring::ringParametersLiteral lits;
  // A top-level null decodes to an empty list, which newRingFromparametersLiteral then refuses as
  // holding no sub-ring.
  if (doc.is_null()) return lits;
  if (!doc.is_array())
    return Errorf("json: cannot unmarshal {} into Go value of type ring.ringParametersLiteral", JSONKind(doc));
  for (const json& e : doc) {
    Ring::subRingParametersLiteral p;
    // A null element becomes an all-zero literal; its Modulus of 0 is refused later as missing.
    if (e.is_null()) {
      lits.push_back(p);
      continue;
    }
    if (!e.is_object())
      return Errorf("json: cannot unmarshal {} into Go value of type ring.subRingParametersLiteral", JSONKind(e));
    uint64_t v = 0;
    struct Small {
      const char* key;
      uint8_t* dst;
    };
    for (const Small& f : {Small{"Type", &p.Type}, Small{"LogN", &p.LogN}, Small{"NthRoot", &p.NthRoot}}) {
      if (const json* m = Member(e, f.key)) {
        // v starts from the field's current value so that a null member leaves the field
        // unchanged.
        v = *f.dst;
        if (Error err = ReadUnsigned(*m, f.key, "uint8", 255, &v)) return err;
        *f.dst = static_cast<uint8_t>(v);
      }
    }
    if (const json* m = Member(e, "Modulus"))
      if (Error err = ReadUnsigned(*m, "Modulus", "uint64", ~uint64_t{0}, &p.Modulus)) return err;
    if (const json* m = Member(e, "PrimitiveRoot"))
      if (Error err = ReadUnsigned(*m, "PrimitiveRoot", "uint64", ~uint64_t{0}, &p.PrimitiveRoot)) return err;
    if (const json* m = Member(e, "Factors")) {
      if (!m->is_null()) {
        if (!m->is_array()) return FieldError(*m, "Factors", "[]uint64");
        // Each factor must be an unsigned integer; one bad entry fails the whole description.
        for (const json& f : *m) {
          uint64_t x = 0;
          if (Error err = ReadUnsigned(f, "Factors", "uint64", ~uint64_t{0}, &x)) return err;
          p.Factors.push_back(x);
        }
      }
    }
    lits.push_back(std::move(p));
  }
  return lits;
}

}  // namespace

Error Ring::UnmarshalJSON(std::span<const uint8_t> data) {
  Result<ringParametersLiteral> lits = DecodeDescription(data);
  if (!lits.Ok()) return lits.Err();
  // *this is replaced only after both decoding and validation succeed; on any error the ring keeps
  // its previous state.
  Result<Ring> r = newRingFromparametersLiteral(lits.Value());
  if (!r.Ok()) return r.Err();
  *this = std::move(r).Value();
  return {};
}

Error Ring::UnmarshalBinary(std::span<const uint8_t> data) { return UnmarshalJSON(data); }

}  // namespace pelorin::ring
