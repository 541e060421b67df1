/*
 * Turns the private-information-retrieval parameter literal into JSON and back, checks it, and
 * builds the full Parameters from it. NewParametersFromLiteral rejects bad fields before it
 * searches for anything. It then takes two NTT-friendly primes, builds the RLWE base, and fills
 * every derived size once. The byte form goes through ParametersToLiteral, which rebuilds only the
 * two presets chosen by LogN, so reading those bytes runs the whole construction again. Key
 * generation uses DecompExtract as the base-two decomposition and LogQuerySize to pick the
 * expansion Galois elements.
 */
#include "pkg/smc/protocols/pir/parameters.hpp"

#include <algorithm>
#include <bit>
#include <limits>
#include <utility>

#include "pelorin/core/rlwe/keygen.hpp"
#include "pelorin/ring/primes.hpp"
#include "pelorin/schemes/literal_json.hpp"
#include "pelorin/utils/json_input.hpp"
#include "pelorin/utils/json_text.hpp"
#include "pelorin/utils/member_names.hpp"

namespace pkg::smc::protocols::pir {

namespace lj = pelorin::schemes::literal_json;
using pelorin::utils::Errorf;

namespace {

// Returned when L alone exceeds N, when D*K overflows, or when D*K does not fit in the N - L
// coefficients left after the first dimension.
constexpr std::string_view kRingTooSmall =
    "invalid ParametersLiteral: L + D * K > N: ring degree is too small to store the query";

// a * b, or nullopt when the product leaves 64 bits.
std::optional<uint64_t> CheckedMul(uint64_t a, uint64_t b) {
  // Overflow is tested by division, not by multiplying: a=2, b=2^63 gives max/2 = 2^63-1 < b, so
  // nullopt. A zero a always passes and yields 0.
  if (a != 0 && b > std::numeric_limits<uint64_t>::max() / a) return std::nullopt;
  return a * b;
}

// Number of significant bits, 0 for 0: BitLen(5) = 3, BitLen(2^56 - 1) = 56.
int BitLen(uint64_t x) { return 64 - std::countl_zero(x); }

// ceil(a / b) for a >= 0, b > 0, without forming a + b - 1 (b may be as wide
// as any int64 a literal holds).
int64_t CeilDiv(int64_t a, int64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

// The widest extraction decomposition: it becomes the evaluation keys'
// base-two decomposition, a 32-bit integer that key generation adds to the
// modulus sizes.
constexpr int64_t kMaxDecompExtract = int64_t{1} << 30;

// A null member leaves *out untouched, so the zero default of a fresh literal stands. Unsigned
// values above INT64_MAX and non-integers such as floats or strings are type errors.
Error ReadInt64(const lj::Json& v, std::string_view field, int64_t* out) {
  if (v.is_null()) return {};
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return lj::TypeError(v, field, "int64");
    *out = static_cast<int64_t>(u);
    return {};
  }
  if (v.is_number_integer()) {
    *out = v.get<int64_t>();
    return {};
  }
  return lj::TypeError(v, field, "int64");
}

// Like ReadInt64: null keeps the default, and anything but a JSON boolean is a type error.
Error ReadBool(const lj::Json& v, std::string_view field, bool* out) {
  if (v.is_null()) return {};
  if (!v.is_boolean()) return lj::TypeError(v, field, "bool");
  *out = v.get<bool>();
  return {};
}

// m.elements holds the array items only because keep asks Array() for ValueNames. A null member
// resets the names to absent, which is written back as null, and a null item becomes an empty
// string.
Error ReadNames(const lj::JsonMember& m, std::optional<std::vector<std::string>>* out) {
  const lj::Json& v = m.head;
  if (v.is_null()) {
    out->reset();
    return {};
  }
  if (!v.is_array()) return lj::TypeError(v, "ValueNames", "[]string");
  std::vector<std::string> names;
  names.reserve(m.elements.size());
  for (const lj::Json& e : m.elements) {
    if (e.is_null()) {
      names.emplace_back();
    } else if (e.is_string()) {
      names.push_back(e.get<std::string>());
    } else {
      return lj::TypeError(e, "ValueNames", "string");
    }
  }
  *out = std::move(names);
  return {};
}

}  // namespace

// Example: a 56-bit prime gives 0, a 30-bit one 1, a 22-bit one 2.
int VarSize(int bits) {
  if (bits > 32) return 0;
  if (bits >= 29) return 1;
  return 2;
}

// ---- JSON ----

std::string ParametersLiteral::MarshalJSON() const {
  // Compact output with no whitespace, members in struct order and integers by std::to_string.
  std::string s = "{\"LogN\":" + std::to_string(LogN);
  s += ",\"LogQ0\":" + std::to_string(LogQ0);
  s += ",\"LogQ1\":" + std::to_string(LogQ1);
  s += ",\"H\":" + std::to_string(H);
  s += ",\"ChunkSize\":" + std::to_string(ChunkSize);
  s += ",\"DecompL\":" + std::to_string(DecompL);
  s += ",\"DecompDK\":" + std::to_string(DecompDK);
  s += ",\"DecompExtract\":" + std::to_string(DecompExtract);
  s += std::string(",\"QuantizeAfterEvalc0\":") + (QuantizeAfterEvalc0 ? "true" : "false");
  s += std::string(",\"QuantizeAfterEvalc1\":") + (QuantizeAfterEvalc1 ? "true" : "false");
  s += ",\"L\":" + std::to_string(L);
  s += ",\"D\":" + std::to_string(D);
  s += ",\"K\":" + std::to_string(K);
  s += ",\"ObjectSize\":" + std::to_string(ObjectSize);
  s += ",\"ValueNames\":";
  if (!ValueNames) {
    s += "null";
  } else {
    s.push_back('[');
    for (size_t i = 0; i < ValueNames->size(); ++i) {
      if (i > 0) s.push_back(',');
      pelorin::utils::AppendJSONString(s, (*ValueNames)[i]);
    }
    s.push_back(']');
  }
  s.push_back('}');
  return s;
}

// Parsing fills a local default literal, so missing members read as zero and *this changes only
// after the whole text is accepted.
Error ParametersLiteral::UnmarshalJSON(std::string_view data) {
  static constexpr std::string_view kNames[] = {
      "LogN", "LogQ0", "LogQ1", "H", "ChunkSize", "DecompL", "DecompDK", "DecompExtract", "L", "D", "K",
      "ObjectSize", "QuantizeAfterEvalc0", "QuantizeAfterEvalc1", "ValueNames"};
  pir::ParametersLiteral lit;
  // The pointers line up with kNames indices 0 to 11, so the two lists must be reordered together.
  int64_t* const ints[] = {&lit.LogN,    &lit.LogQ0,         &lit.LogQ1, &lit.H, &lit.ChunkSize, &lit.DecompL,
                           &lit.DecompDK, &lit.DecompExtract, &lit.L,     &lit.D, &lit.K,         &lit.ObjectSize};
  // Members stream into the literal; unknown ones are skipped unstored.
  const auto keep = [](std::string_view key) {
    const int f = pelorin::utils::FieldIndex(key, kNames);
    // Unknown members are skipped. ValueNames (index 14) keeps its array elements, and every other
    // known member keeps only its head value.
    return f < 0 ? lj::JsonKeep::Skip() : f == 14 ? lj::JsonKeep::Array() : lj::JsonKeep::Head();
  };
  const auto take = [&](std::string_view key, lj::JsonMember& m) -> Error {
    const int f = pelorin::utils::FieldIndex(key, kNames);
    if (f >= 0 && f < 12) return ReadInt64(m.head, kNames[f], ints[f]);
    if (f == 12) return ReadBool(m.head, kNames[f], &lit.QuantizeAfterEvalc0);
    if (f == 13) return ReadBool(m.head, kNames[f], &lit.QuantizeAfterEvalc1);
    if (f == 14) return ReadNames(m, &lit.ValueNames);
    return {};
  };
  pelorin::utils::JsonLeaf j;
  if (Error err = pelorin::utils::ReadJSONMembers(data, &j, keep, take)) return err;
  // A top-level JSON null is accepted and yields an all-zero literal; any other non-object kind is
  // refused.
  if (!j.is_null() && !j.is_object()) {
    return Errorf("json: cannot unmarshal {} into value of type pir.ParametersLiteral", lj::KindOf(j));
  }
  *this = std::move(lit);
  return {};
}

// ---- construction ----

Result<Parameters> NewParametersFromLiteral(const ParametersLiteral& lit) {
  const int64_t fields[] = {lit.LogN, lit.LogQ0, lit.LogQ1, lit.H, lit.ChunkSize, lit.DecompL, lit.DecompDK,
                            lit.DecompExtract, lit.L, lit.D, lit.K, lit.ObjectSize};
  for (const int64_t f : fields) {
    if (f < 0) return Error::New("invalid ParametersLiteral: fields cannot be negative");
  }
  if (lit.DecompL == 0 || lit.DecompDK == 0 || lit.DecompExtract == 0) {
    return Error::New("invalid ParametersLiteral: DecompL, DecompDK and DecompExtract must be positive");
  }
  // The cap keeps DecompExtract within the int that GenEvaluationKeySet casts it to.
  if (lit.DecompExtract > kMaxDecompExtract) {
    return Errorf("invalid ParametersLiteral: DecompExtract {} exceeds 2^30", lit.DecompExtract);
  }
  if (lit.ObjectSize == 0) return Error::New("invalid ParametersLiteral: ObjectSize must be positive");
  if (lit.LogN < rlwe::MinLogN || lit.LogN > rlwe::MaxLogN) {
    return Errorf("invalid ParametersLiteral: LogN must be between {} and {} but is {}", rlwe::MinLogN,
                  rlwe::MaxLogN, lit.LogN);
  }
  const uint64_t n = uint64_t{1} << lit.LogN;
  // The secret's Hamming weight: as many non-zero coefficients as every
  // secret needs (rlwe::MinNonZeroCoefficients); a peer would find a
  // sparser one from the evaluation keys by trying its few positions and
  // signs, and with it the index of every query.
  const double least = rlwe::MinNonZeroCoefficients(static_cast<int64_t>(n));
  // H = 0 passes here and is refused later by the RLWE construction. H is capped at N before the
  // comparison; at N = 4096 the message's rule gives 64, so H=2 fails and H=256 passes.
  if (lit.H != 0 && static_cast<double>(std::min<uint64_t>(static_cast<uint64_t>(lit.H), n)) < least) {
    return Errorf("invalid ParametersLiteral: H={} gives the secret too few non-zero coefficients: below the {:g} "
                  "that a secret needs at N = {} (N / 4, at most 64)",
                  lit.H, least, n);
  }

  // L + D*K <= N, with D*K checked: a product that wraps must not pass.
  const std::optional<uint64_t> dk = CheckedMul(static_cast<uint64_t>(lit.D), static_cast<uint64_t>(lit.K));
  // L > n is tested first so that n - L cannot wrap. Example: n = 2048, L = 100 leaves at most
  // 1948 for D*K.
  if (!dk || static_cast<uint64_t>(lit.L) > n || *dk > n - static_cast<uint64_t>(lit.L)) {
    return Error::New(std::string(kRingTooSmall));
  }
  // L * D^K and the object count.
  std::optional<uint64_t> entries = static_cast<uint64_t>(lit.L);
  // Stops once the product overflows or becomes 0 (L or D zero). Since D*K <= N was checked, D >=
  // 1 bounds K by N, so the loop is short even when D = 1.
  for (int64_t k = 0; k < lit.K && entries && *entries != 0; ++k) {
    entries = CheckedMul(*entries, static_cast<uint64_t>(lit.D));
  }
  // Same rule as NbObjectsPerEntry; an object wider than N still counts as one per entry.
  const uint64_t objs = n >= static_cast<uint64_t>(lit.ObjectSize) ? n / static_cast<uint64_t>(lit.ObjectSize) : 1;
  const std::optional<uint64_t> size = entries ? CheckedMul(*entries, objs) : std::nullopt;
  if (!size) return Error::New("invalid ParametersLiteral: L * D^K objects do not fit 64 bits");

  // The two primes, 1 mod 2N, downwards from 2^LogQ.
  uint64_t q0 = 0, q1 = 0;
  {
    Result<pelorin::ring::NTTFriendlyPrimesGenerator> g0 =
        pelorin::ring::NewNTTFriendlyPrimesGenerator(static_cast<uint64_t>(lit.LogQ0), 2 * n);
    if (!g0.Ok()) return g0.Err();
    Result<uint64_t> p0 = g0.Value().NextDownstreamPrime();
    if (!p0.Ok()) return p0.Err();
    q0 = p0.Value();
    // With equal sizes the second prime comes from the same generator, so q1 is the next prime
    // below q0 and differs from it.
    if (lit.LogQ0 == lit.LogQ1) {
      Result<uint64_t> p1 = g0.Value().NextDownstreamPrime();
      if (!p1.Ok()) return p1.Err();
      q1 = p1.Value();
    } else {
      Result<pelorin::ring::NTTFriendlyPrimesGenerator> g1 =
          pelorin::ring::NewNTTFriendlyPrimesGenerator(static_cast<uint64_t>(lit.LogQ1), 2 * n);
      if (!g1.Ok()) return g1.Err();
      Result<uint64_t> p1 = g1.Value().NextDownstreamPrime();
      if (!p1.Ok()) return p1.Err();
      q1 = p1.Value();
    }
  }

  rlwe::ParametersLiteral rl;
  rl.LogN = lit.LogN;
  rl.Q = std::vector<uint64_t>{q0, q1};
  // The Hamming weight is clamped to int; H <= INT_MAX passes through unchanged.
  rl.Xs = pelorin::ring::Ternary{0, static_cast<int>(std::min<int64_t>(lit.H, std::numeric_limits<int>::max()))};
  rl.RingType = pelorin::ring::Type::Standard;
  rl.NTTFlag = true;
  // A warning of the RLWE construction (zero Hamming weight) refuses the set too.
  Result<rlwe::Parameters> base = rlwe::NewParametersFromLiteral(rl);
  if (!base.Ok()) return base.Err();

  Parameters p;
  // Copies the RLWE part into the base subobject; the PIR fields are set one by one below.
  static_cast<rlwe::Parameters&>(p) = base.Value();
  p.L = lit.L;
  p.D = lit.D;
  p.K = lit.K;
  p.ObjectSize = lit.ObjectSize;
  p.ValueNames = lit.ValueNames;
  p.nbEntries_ = *entries;
  p.size_ = *size;
  p.chunkSize_ = lit.ChunkSize;
  p.decompL_ = lit.DecompL;
  // The low DecompL bits as a mask. A width of 64 or more gives all ones, so an out-of-range shift
  // is never formed.
  p.maskL_ = lit.DecompL >= 64 ? ~uint64_t{0} : (uint64_t{1} << lit.DecompL) - 1;
  p.decompDK_ = lit.DecompDK;
  p.decompExtract_ = lit.DecompExtract;
  p.quantizeAfterEvalc0_ = lit.QuantizeAfterEvalc0;
  p.quantizeAfterEvalc1_ = lit.QuantizeAfterEvalc1;
  // Digit counts use the larger prime's width: b = 56 with DecompL = 19 gives ceil(56/19) = 3
  // digits.
  const int b = BitLen(std::max(q0, q1));
  p.decompBITL_ = CeilDiv(b, lit.DecompL);
  p.decompBITDK_ = CeilDiv(b, lit.DecompDK);
  p.decompBITExtract_ = CeilDiv(b, lit.DecompExtract);
  p.q0VarSize_ = VarSize(BitLen(q0));
  p.q1VarSize_ = VarSize(BitLen(q1));
  // Example: n = 4096 gives 8 + 2 * (8 + 32768) = 65560 bytes.
  p.polySize_ = 8 + 2 * (8 + 8 * static_cast<int64_t>(n));
  return p;
}

Result<ParametersLiteral> ParametersToLiteral(const Parameters& params) {
  pir::ParametersLiteral lit;
  // Only LogN 12 and 11 are accepted, and all scheme fields (LogQ, H, ChunkSize, the
  // decompositions) are taken from the preset, not from params.
  if (params.LogN() == 12) {
    static_cast<SchemeParametersLiteral&>(lit) = N12Q112;
  } else if (params.LogN() == 11) {
    static_cast<SchemeParametersLiteral&>(lit) = N11Q54;
  } else {
    return Error::New("cannot determine ParametersLiteral from Parameters (should be N12Q112 or N11Q54)");
  }
  lit.L = params.L;
  lit.D = params.D;
  lit.K = params.K;
  lit.ObjectSize = params.ObjectSize;
  lit.ValueNames = params.ValueNames;
  return lit;
}

// ---- derived quantities ----

int64_t Parameters::NbObjectsPerEntry() const {
  const int64_t n = N();
  // Example: N = 4096, ObjectSize = 100 gives 40 objects per entry.
  return n >= ObjectSize ? n / ObjectSize : 1;
}

int64_t Parameters::NbPlaintextPerObject() const {
  const int64_t n = N();
  // Example: N = 2048, ObjectSize = 5000 gives ceil(5000/2048) = 3 plaintexts.
  return n >= ObjectSize ? 1 : CeilDiv(ObjectSize, n);
}

double Parameters::ObjectByteLen() const {
  // Computed in double: ChunkSize 48 and ObjectSize 100 give 600 bytes.
  return static_cast<double>(chunkSize_) * static_cast<double>(ObjectSize) / 8.0;
}

double Parameters::DatabaseByteLen() const {
  return static_cast<double>(nbEntries_) * static_cast<double>(NbObjectsPerEntry()) * ObjectByteLen();
}

// Exact: L <= N, D*K <= N and the digit counts are below 64.
uint64_t Parameters::QuerySize() const {
  return static_cast<uint64_t>(L) * static_cast<uint64_t>(decompBITL_) +
         2 * static_cast<uint64_t>(D) * static_cast<uint64_t>(K) * static_cast<uint64_t>(decompBITDK_);
}

int Parameters::LogQuerySize() const {
  const uint64_t qs = QuerySize();
  // Bits needed to index QuerySize slots: 1 gives 0, 5 gives BitLen(4) = 3, 8 gives BitLen(7) = 3.
  return qs == 0 ? 0 : BitLen(qs - 1);
}

bool Parameters::Equal(const Parameters& o) const {
  // The derived fields are compared too, even though matching literals produce matching values for
  // them.
  return rlwe::Parameters::Equal(o) && L == o.L && D == o.D && K == o.K && ObjectSize == o.ObjectSize &&
         chunkSize_ == o.chunkSize_ && decompL_ == o.decompL_ && decompDK_ == o.decompDK_ &&
         decompExtract_ == o.decompExtract_ && maskL_ == o.maskL_ &&
         quantizeAfterEvalc0_ == o.quantizeAfterEvalc0_ && quantizeAfterEvalc1_ == o.quantizeAfterEvalc1_ &&
         decompBITL_ == o.decompBITL_ && decompBITDK_ == o.decompBITDK_ &&
         decompBITExtract_ == o.decompBITExtract_ && q0VarSize_ == o.q0VarSize_ && q1VarSize_ == o.q1VarSize_ &&
         polySize_ == o.polySize_;
}

// ---- keys ----

// The weight mode draws H >= 1 non-zero coefficients (a zero weight is
// refused with the set), so the all-zero error cannot occur.
rlwe::SecretKey Parameters::GenSecretKey() const { return rlwe::NewKeyGenerator(*this).GenSecretKeyNew().Value(); }

std::shared_ptr<rlwe::MemEvaluationKeySet> Parameters::GenEvaluationKeySet(const rlwe::SecretKey& sk) const {
  rlwe::KeyGenerator kgen = rlwe::NewKeyGenerator(*this);
  rlwe::EvaluationKeyParameters evkParams;
  // The cast is exact because construction bounds decompExtract_ by 2^30.
  evkParams.BaseTwoDecomposition = static_cast<int>(decompExtract_);
  const std::span<const rlwe::EvaluationKeyParameters> evk(&evkParams, 1);
  auto rlk = std::make_shared<rlwe::RelinearizationKey>(kgen.GenRelinearizationKeyNew(sk, evk));
  // The number of Galois elements follows LogQuerySize, so a larger query needs more keys.
  const std::vector<uint64_t> galEls = rlwe::GaloisElementsForExpand(*this, LogQuerySize());
  std::vector<rlwe::GaloisKey> gks = kgen.GenGaloisKeysNew(galEls, sk, evk);
  return rlwe::NewMemEvaluationKeySet(std::move(rlk), std::move(gks));
}

Parameters::Keys Parameters::GenKeys() const {
  // The evaluation keys are derived from this secret, so the pair must stay together.
  rlwe::SecretKey sk = GenSecretKey();
  auto evk = GenEvaluationKeySet(sk);
  return Keys{std::move(sk), std::move(evk)};
}

// ---- byte form ----

Result<std::vector<uint8_t>> Parameters::MarshalBinary() const {
  // Fails for any LogN other than 11 or 12, because the literal comes from a preset.
  Result<pir::ParametersLiteral> lit = ParametersToLiteral(*this);
  if (!lit.Ok()) return lit.Err();
  const std::string s = lit.Value().MarshalJSON();
  return std::vector<uint8_t>(s.begin(), s.end());
}

Error Parameters::UnmarshalBinary(std::span<const uint8_t> data) {
  pir::ParametersLiteral lit;
  // The bytes are read as JSON text. Fields are checked and primes searched again in
  // NewParametersFromLiteral, and *this is assigned only after that succeeds.
  if (Error err = lit.UnmarshalJSON(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()))) {
    return err;
  }
  Result<Parameters> p = NewParametersFromLiteral(lit);
  if (p.Failed()) return p.Err();
  *this = std::move(p).Value();
  return {};
}

}  // namespace pkg::smc::protocols::pir
