// Ring construction, queries, level views and the ring-level transforms.
#include "pelorin/ring/ring.hpp"

#include <cmath>

#include "pelorin/utils/bignum/int.hpp"

namespace pelorin::ring {

using utils::Errorf;

namespace {

// True only for positive values with exactly one set bit: 8 & 7 is 0, while 12 & 11 is 8. Zero and
// negative values fail the first test.
bool IsPowerOfTwo(int64_t N) { return N > 0 && (N & (N - 1)) == 0; }

}  // namespace

Result<Ring> NewRing(int64_t N, std::vector<uint64_t> moduli) {
  // A standard ring uses NthRoot 2N, so for N = 16 every modulus must be 1 mod 32 for the
  // transformer tables to be built.
  return NewRingWithCustomNTT(N, std::move(moduli), NewNumberTheoreticTransformerStandard,
                              2 * static_cast<uint64_t>(N));
}

Result<Ring> NewRingFromType(int64_t N, std::vector<uint64_t> moduli, ring::Type ringType) {
  switch (ringType) {
    case Type::Standard:
      return NewRingWithCustomNTT(N, std::move(moduli), NewNumberTheoreticTransformerStandard,
                                  2 * static_cast<uint64_t>(N));
    case Type::ConjugateInvariant:
      // A conjugate-invariant ring uses NthRoot 4N, so a degree-8 ring needs moduli that are 1 mod
      // 32.
      return NewRingWithCustomNTT(N, std::move(moduli), NewNumberTheoreticTransformerConjugateInvariant,
                                  4 * static_cast<uint64_t>(N));
  }
  // Both cases return, so this line is reached only for a value outside the two listed
  // enumerators.
  return Error::New("invalid ring type");
}

Result<Ring> NewRingWithCustomNTT(int64_t N, std::vector<uint64_t> moduli, const NTTFactory& factory,
                                  uint64_t NthRoot) {
  if (N < 8 || !IsPowerOfTwo(N)) return Errorf("invalid ring degree: must be a power of 2 greater than {}", 8);
  if (moduli.empty()) return Error::New("invalid ModuliChain (must be a non-empty []uint64)");
  // Pairwise scan for duplicates. It rejects the chain before any big-number or table work starts.
  for (size_t i = 0; i < moduli.size(); ++i)
    for (size_t j = i + 1; j < moduli.size(); ++j)
      if (moduli[i] == moduli[j]) return Error::New("invalid ModuliChain (moduli are not distinct)");

  Ring r;
  std::vector<std::shared_ptr<SubRing>> subRings;
  auto products = std::make_shared<std::vector<mpz_class>>();
  auto rescale = std::make_shared<std::vector<std::vector<uint64_t>>>();

  products->reserve(moduli.size());
  for (size_t i = 0; i < moduli.size(); ++i) {
    mpz_class qi = utils::bignum::NewIntU64(moduli[i]);
    // Running products: entry i is entry i-1 times q_i. For moduli 3, 5, 7 the entries are 3, 15,
    // 105.
    products->push_back(i == 0 ? qi : mpz_class((*products)[i - 1] * qi));
  }
  for (const uint64_t q : moduli) {
    // The first sub-ring that fails ends construction with its error. Nothing has been stored in r
    // yet.
    Result<std::shared_ptr<SubRing>> s = NewSubRingWithCustomNTT(N, q, factory, NthRoot);
    if (!s.Ok()) return s.Err();
    subRings.push_back(std::move(s).Value());
  }

  // A zero modulus is refused by the table generation below before any
  // constant derived from it is used; the rescale constants of such a chain
  // are therefore left empty here.
  bool anyZero = false;
  for (const uint64_t q : moduli) anyZero |= q < 2;
  // L is the top level. A chain of three moduli gives L = 2 and levels 0..2.
  const size_t L = moduli.size() - 1;
  // There is one row per level that can be divided away, so a single-modulus chain gets no rows.
  rescale->assign(L, {});
  if (!anyZero) {
    // Row l-1 serves division by q_l at level l. The loop counts down from L and stops after l =
    // 1, so it does not run at all when L = 0.
    for (size_t l = L; l >= 1; --l) {
      std::vector<uint64_t>& row = (*rescale)[l - 1];
      row.resize(l);
      for (size_t j = 0; j < l; ++j) {
        const uint64_t qj = moduli[j];
        const BRedConstantT& u = subRings[j]->BRedConstant;
        // Fermat inverse of q_l modulo the prime q_j, computed as q_l^(q_j-2). For q_j = 7 and q_l
        // = 3: 3^5 mod 7 = 5, and 3*5 = 15, which is 1 mod 7.
        const uint64_t b = ModExp(moduli[l], qj - 2, qj);
        // The inverse is negated and stored in Montgomery form using q_j's Barrett constant.
        // Continuing the example, 7 - 5 = 2, which is -3^-1 mod 7.
        row[j] = MForm(qj - b, qj, u);
      }
    }
  }

  r.modulusAtLevel_ = std::move(products);
  r.rescaleConstants_ = std::move(rescale);
  r.level_ = static_cast<int>(L);
  // Tables are generated last. An error from table generation is returned in place of the ring.
  if (Error err = r.setSubRings(std::move(subRings))) return err;
  return r;
}

Error Ring::setSubRings(std::vector<std::shared_ptr<SubRing>> subs) {
  // A table is built once: the sub-rings read from a description arrive
  // with theirs.
  for (const std::shared_ptr<SubRing>& s : subs) {
    // A non-empty RootsForward marks a table that is already filled, and that table is not
    // regenerated.
    if (!s->Table->RootsForward.empty()) continue;
    if (Error err = s->generateNTTConstants()) return err;
  }
  // The chain is copied into a list of pointers to const, so after this point the sub-rings can
  // only be read.
  subRings_ = std::make_shared<const SubRingList>(subs.begin(), subs.end());
  return {};
}

// ---- queries ----

namespace {
const SubRing& First(const Ring& r) {
  // Every query for N, NthRoot or the type reads sub-ring 0, so a default-constructed ring faults
  // here.
  if (r.SubRings().empty()) utils::Panic("ring has no moduli");
  return *r.SubRings().front();
}
}  // namespace

int Ring::N() const { return static_cast<int>(First(*this).N); }

int Ring::LogN() const {
  int n = 0;
  // Counts the bits of N - 1. For a power of two this equals log2 N: N = 1024 gives 1023, which
  // has ten bits, so LogN is 10.
  for (uint64_t x = static_cast<uint64_t>(N()) - 1; x != 0; x >>= 1) ++n;
  return n;
}

uint64_t Ring::NthRoot() const { return First(*this).Table->NthRoot; }

int Ring::ModuliChainLength() const { return static_cast<int>(SubRings().size()); }

std::vector<uint64_t> Ring::ModuliChain() const {
  std::vector<uint64_t> out;
  out.reserve(SubRings().size());
  for (const auto& s : SubRings()) out.push_back(s->Modulus);
  return out;
}

std::vector<uint64_t> Ring::MRedConstants() const {
  std::vector<uint64_t> out;
  for (const auto& s : SubRings()) out.push_back(s->MRedConstant);
  return out;
}

std::vector<BRedConstantT> Ring::BRedConstants() const {
  std::vector<BRedConstantT> out;
  for (const auto& s : SubRings()) out.push_back(s->BRedConstant);
  return out;
}

// The reference points into the shared products. at() throws when level_ is out of range, for
// example the -1 of a default ring.
const mpz_class& Ring::Modulus() const { return ModulusAtLevel().at(static_cast<size_t>(level_)); }

double Ring::LogModuli() const {
  double sum = 0;
  for (const auto& s : SubRings()) sum += std::log2(static_cast<double>(s->Modulus));
  return sum;
}

Type Ring::Type() const { return First(*this).Type(); }

Poly Ring::NewPoly() const { return Poly(N(), level_); }

Ring Ring::AtLevel(int level) const {
  if (level < 0) utils::Panic("level cannot be negative");
  if (level > MaxLevel()) utils::Panic("level cannot be larger than max level");
  // The copy shares every pointer and changes only level_.
  Ring r = *this;
  r.level_ = level;
  return r;
}

// ---- conversions between ring types ----

Result<Ring> Ring::rebuild(int64_t N, const NTTFactory& factory) const {
  // Starting from a copy keeps the products, rescale constants and level, which depend only on the
  // moduli. Only the sub-rings are replaced.
  Ring r = *this;
  std::vector<std::shared_ptr<SubRing>> subs;
  // NthRoot stays fixed while N changes. A standard ring with N = 16 and NthRoot 32 becomes a
  // conjugate-invariant ring with N = 8, and 32 is still 4*8.
  const uint64_t nthRoot = NthRoot();
  for (const auto& s : SubRings()) {
    Result<std::shared_ptr<SubRing>> ns = NewSubRingWithCustomNTT(N, s->Modulus, factory, nthRoot);
    if (!ns.Ok()) return ns.Err();
    subs.push_back(std::move(ns).Value());
  }
  if (Error err = r.setSubRings(std::move(subs))) return err;
  return r;
}

Result<Ring> Ring::ConjugateInvariantRing() const {
  if (Type() == ring::Type::ConjugateInvariant) return *this;
  return rebuild(static_cast<int64_t>(N()) >> 1, NewNumberTheoreticTransformerConjugateInvariant);
}

Result<Ring> Ring::StandardRing() const {
  if (Type() == ring::Type::Standard) return *this;
  return rebuild(static_cast<int64_t>(N()) << 1, NewNumberTheoreticTransformerStandard);
}

// ---- validation ----

Error Ring::CheckPolyShape(const Poly& p, int level) const {
  if (level < 0 || level > MaxLevel())
    return Errorf("invalid polynomial level: {} is not in [0, {}]", level, MaxLevel());
  const size_t rows = p.Coeffs.size();
  if (rows < static_cast<size_t>(level) + 1)
    return Errorf("invalid polynomial: {} rows, level {} needs at least {}", rows, level, level + 1);
  if (rows > static_cast<size_t>(MaxLevel()) + 1)
    return Errorf("invalid polynomial: {} rows, the ring has {} moduli", rows, MaxLevel() + 1);
  const size_t n = static_cast<size_t>(N());
  // Every row must hold exactly N words, including the rows above level.
  for (size_t i = 0; i < rows; ++i)
    if (p.Coeffs[i].size() != n)
      return Errorf("invalid polynomial: row {} has {} coefficients, the ring degree is {}", i, p.Coeffs[i].size(), n);
  return {};
}

// ---- transforms ----

namespace {

template <class F>
void EachRow(const Ring& r, const Poly& p1, Poly& p2, F&& f) {
  // Only rows 0..Level() are transformed. Rows above are left as they were.
  const size_t need = static_cast<size_t>(r.Level()) + 1;
  if (p1.Coeffs.size() < need || p2.Coeffs.size() < need)
    utils::Panicf("runtime error: index out of range [{}] with length {}", r.Level(),
                  std::min(p1.Coeffs.size(), p2.Coeffs.size()));
  const auto& subs = r.SubRings();
  // Sub-ring i transforms row i. p1 and p2 may be the same polynomial, because each call receives
  // both rows.
  for (size_t i = 0; i < need; ++i) f(*subs[i], p1.Coeffs[i], p2.Coeffs[i]);
}

}  // namespace

void Ring::NTT(const Poly& p1, Poly& p2) const {
  EachRow(*this, p1, p2, [](const SubRing& s, const auto& a, auto& b) { s.NTT(a, b); });
}
void Ring::NTTLazy(const Poly& p1, Poly& p2) const {
  EachRow(*this, p1, p2, [](const SubRing& s, const auto& a, auto& b) { s.NTTLazy(a, b); });
}
void Ring::INTT(const Poly& p1, Poly& p2) const {
  EachRow(*this, p1, p2, [](const SubRing& s, const auto& a, auto& b) { s.INTT(a, b); });
}
void Ring::INTTLazy(const Poly& p1, Poly& p2) const {
  EachRow(*this, p1, p2, [](const SubRing& s, const auto& a, auto& b) { s.INTTLazy(a, b); });
}

}  // namespace pelorin::ring
