// Sub-rings: construction, transform tables, primitive roots.
#include "pelorin/ring/subring.hpp"

#include <nlohmann/json.hpp>

#include <string_view>

#include "pelorin/ring/primes.hpp"
#include "pelorin/utils/bignum/int.hpp"
#include "pelorin/utils/clip.hpp"
#include "pelorin/utils/factorization/factorization.hpp"
#include "pelorin/utils/json_input.hpp"

namespace pelorin::ring {

using utils::Errorf;
using utils::Result;

// ---- Type ----

std::string_view TypeString(Type t) {
  // Any value outside the two enumerators falls through to "Invalid".
  switch (t) {
    case Type::Standard:
      return "Standard";
    case Type::ConjugateInvariant:
      return "ConjugateInvariant";
  }
  return "Invalid";
}

std::string MarshalJSON(Type t) { return nlohmann::json(std::string(TypeString(t))).dump(); }

Error UnmarshalJSON(std::span<const uint8_t> data, Type* t) {
  Result<utils::JsonTree<>> parsed =
      utils::ParseJSON(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  if (!parsed.Ok()) return parsed.Err();
  return TypeFromJSON(parsed.Value().Get(), t);
}

Error TypeFromJSON(const nlohmann::json& j, Type* t) {
  // Only the exact strings "Standard" and "ConjugateInvariant" are accepted; the match is
  // case-sensitive.
  if (!j.is_string()) return Errorf("json: cannot unmarshal {} into Go value of type string", j.type_name());
  const std::string s = j.get<std::string>();
  if (s == "Standard") {
    *t = Type::Standard;
  } else if (s == "ConjugateInvariant") {
    *t = Type::ConjugateInvariant;
  } else {
    return Errorf("invalid ring type: {}", utils::ClipValue(s));
  }
  return {};
}

// ---- SubRing ----

Type SubRing::Type() const {
  const NumberTheoreticTransformer* t = ntt.get();
  // The variant is recovered from the transformer's dynamic type, so a sub-ring's type is always
  // whatever its factory built.
  if (dynamic_cast<const NumberTheoreticTransformerStandard*>(t)) return ring::Type::Standard;
  if (dynamic_cast<const NumberTheoreticTransformerConjugateInvariant*>(t)) return ring::Type::ConjugateInvariant;
  utils::Panicf("invalid NumberTheoreticTransformer type: {}", t ? typeid(*t).name() : "<nil>");
}

namespace {

bool IsPowerOfTwo(int64_t N) { return N > 0 && (N & (N - 1)) == 0; }

Error DegreeError() { return Errorf("invalid ring degree: must be a power of 2 greater than {}", 8); }

// Bit length of x (0 for 0).
int BitLen(uint64_t x) {
  // Example: BitLen(96) = 7 and BitLen(1) = 1.
  int n = 0;
  while (x != 0) {
    ++n;
    x >>= 1;
  }
  return n;
}

// floor(v * 2^64 / q) for the plain value v of a canonical Montgomery form
// w = v*2^64 mod q: v*2^64 - w is an exact multiple of q, so the quotient is
// (v*2^64 - w) * q^-1 mod 2^64 = -w * q^-1 mod 2^64 (one product; it fits a
// word since v < q).
uint64_t QuotientOfMontgomeryForm(uint64_t w, uint64_t qInv) { return (0 - w) * qInv; }

// The plain values and their quotients, built once per table.
void FillQuotients(const std::vector<uint64_t>& mont, uint64_t q, uint64_t qInv, std::vector<uint64_t>& plain,
                   std::vector<uint64_t>& quot) {
  // Index i of plain and quot corresponds to index i of mont, so the kernels can read all three
  // tables in step.
  plain.resize(mont.size());
  quot.resize(mont.size());
  for (size_t i = 0; i < mont.size(); ++i) {
    plain[i] = ring::IMForm(mont[i], q, qInv);
    quot[i] = QuotientOfMontgomeryForm(mont[i], qInv);
  }
}

}  // namespace

Result<std::shared_ptr<SubRing>> NewSubRingWithCustomNTT(int64_t N, uint64_t q, const NTTFactory& factory,
                                                        uint64_t NthRoot) {
  // Example: N = 4 or N = 12 returns the degree error before any allocation.
  if (N < 8 || !IsPowerOfTwo(N)) return DegreeError();
  auto s = std::make_shared<SubRing>();
  s->N = N;
  s->Modulus = q;
  const int bl = BitLen(q - 1);
  // For q = 97, BitLen(96) = 7, so Mask = 127. The bl >= 64 branch avoids an undefined full-width
  // shift, and q == 0 gets an all-ones mask.
  s->Mask = q == 0 ? ~uint64_t{0} : (bl >= 64 ? ~uint64_t{0} : (uint64_t{1} << bl) - 1);
  if (q != 0) {
    // A modulus below 2 is clamped to 2 before the Barrett constant is generated. Power-of-two
    // moduli keep MRedConstant at 0.
    s->BRedConstant = GenBRedConstant(q < 2 ? 2 : q);
    if ((q & (q - 1)) != 0) s->MRedConstant = GenMRedConstant(q);
  }
  s->Table = std::make_shared<NTTTable>();
  s->Table->NthRoot = NthRoot;
  // The factory runs after the constants are set so the transform can read them. The table still
  // holds only NthRoot until generateNTTConstants fills it.
  s->ntt = factory(*s, N);
  return s;
}

Error SubRing::generateNTTConstants() {
  if (N == 0 || Modulus == 0) return Error::New("invalid t parameters (missing)");
  const uint64_t q = Modulus;
  if (!IsPrime(q)) return Errorf("invalid modulus: {} is not prime)", q);
  NTTTable& t = *Table;
  const uint64_t NthRoot = t.NthRoot;
  // NthRoot must be a power of two of at least 2 for the tables below; the
  // ring constructors always give 2N or 4N.
  if (NthRoot < 2 || (NthRoot & (NthRoot - 1)) != 0 || (q & (NthRoot - 1)) != 1)
    return Errorf("invalid modulus: {} != 1 mod NthRoot)", q);

  // A preset root is only checked when the factor list is known; otherwise a search replaces it
  // and stores the factors it used.
  if (t.PrimitiveRoot != 0 && Factors.has_value()) {
    if (Error err = CheckPrimitiveRoot(t.PrimitiveRoot, q, *Factors)) return err;
  } else {
    Result<PrimitiveRootResult> r = PrimitiveRoot(q, Factors);
    if (!r.Ok()) return r.Err();
    t.PrimitiveRoot = r.Value().Root;
    Factors = std::move(r).Value().Factors;
  }

  const BRedConstantT& u = BRedConstant;
  const uint64_t qInv = MRedConstant;
  const uint64_t g = t.PrimitiveRoot;
  // Because q is prime, x^(q-2) is the inverse of x: with N = 8, (NthRoot/2)^-1 = 8^-1 mod q.
  t.NInv = ring::MForm(ring::ModExp(NthRoot >> 1, q - 2, q), q, u);
  // Because g generates (Z/qZ)*, psi has order exactly NthRoot, and psiInv = g^(q-1) *
  // g^-((q-1)/NthRoot) is psi^-1.
  const uint64_t psi = ring::ModExp(g, (q - 1) / NthRoot, q);
  const uint64_t psiInv = ring::ModExp(g, q - 1 - (q - 1) / NthRoot, q);

  const uint64_t half = NthRoot >> 1;
  int logHalf = 0;
  while ((uint64_t{1} << logHalf) < half) ++logHalf;
  auto bitrev = [logHalf](uint64_t i) {
    uint64_t r = 0;
    for (int b = 0; b < logHalf; ++b) r |= ((i >> b) & 1) << (logHalf - 1 - b);
    return r;
  };
  t.RootsForward.assign(half, 0);
  t.RootsBackward.assign(half, 0);
  const uint64_t psiM = ring::MForm(psi, q, u), psiInvM = ring::MForm(psiInv, q, u);
  t.RootsForward[0] = ring::MForm(1, q, u);
  t.RootsBackward[0] = ring::MForm(1, q, u);
  // Each entry is the previous power times psi in Montgomery form, so bitrev(i) holds psi^i.
  // Indices are visited in increasing i so entry bitrev(i-1) is always written first. Example with
  // logHalf 3: i = 1 writes slot 4 from slot 0.
  for (uint64_t i = 1; i < half; ++i) {
    t.RootsForward[bitrev(i)] = ring::MRed(t.RootsForward[bitrev(i - 1)], psiM, q, qInv);
    t.RootsBackward[bitrev(i)] = ring::MRed(t.RootsBackward[bitrev(i - 1)], psiInvM, q, qInv);
  }
  // The derived tables are built only after all Montgomery entries exist.
  FillQuotients(t.RootsForward, q, qInv, t.RootsForwardPlain, t.RootsForwardQuot);
  FillQuotients(t.RootsBackward, q, qInv, t.RootsBackwardPlain, t.RootsBackwardQuot);
  t.NInvPlain = ring::IMForm(t.NInv, q, qInv);
  t.NInvQuot = QuotientOfMontgomeryForm(t.NInv, qInv);
  return {};
}

// ---- primitive roots ----

Error CheckFactors(uint64_t m, std::span<const uint64_t> factors) {
  // Each factor is divided out completely, so repeating a factor is harmless, and an empty list
  // passes only for m = 1.
  for (const uint64_t f : factors) {
    if (!utils::factorization::IsPrime(utils::bignum::NewIntU64(f))) return Error::New("composite factor");
    while (m % f == 0) m /= f;
  }
  // Any leftover cofactor means a prime of m is absent from the list.
  if (m != 1) return Error::New("incomplete factor list");
  return {};
}

Error CheckPrimitiveRoot(uint64_t g, uint64_t q, std::span<const uint64_t> factors) {
  if (Error err = CheckFactors(q - 1, factors)) return err;
  // g is a generator exactly when no g^((q-1)/f) is 1 for a prime f dividing q-1.
  for (const uint64_t f : factors)
    if (ring::ModExp(g, (q - 1) / f, q) == 1) return Error::New("invalid primitive root");
  return {};
}

Result<PrimitiveRootResult> PrimitiveRoot(uint64_t q, const std::optional<std::vector<uint64_t>>& factors) {
  PrimitiveRootResult out;
  if (factors.has_value()) {
    out.Factors = *factors;
    if (Error err = CheckFactors(q - 1, *factors)) return err;
  } else {
    // Without a given list, the factors of q-1 are computed and each one is truncated to 64 bits.
    for (const mpz_class& f : utils::factorization::GetFactors(utils::bignum::NewIntU64(q - 1)))
      out.Factors.push_back(utils::bignum::LowU64(f));
  }
  // For a prime q the search ends at the smallest generator of (Z/qZ)* (2
  // is never tried); a modulus without a generator from 3 up is an error
  // rather than an endless search.
  for (uint64_t g = 3; g < q; ++g) {
    bool ok = true;
    for (const uint64_t f : out.Factors) {
      if (ring::ModExp(g, (q - 1) / f, q) == 1) {
        ok = false;
        break;
      }
    }
    if (ok) {
      out.Root = g;
      return out;
    }
  }
  // Reached only when no g in [3, q) passes, for example for q <= 3.
  return Errorf("invalid modulus: {} has no primitive root >= 3", q);
}

}  // namespace pelorin::ring
