/*
 * Encodes and decodes the regression parameters. ActivationParams and PredictionParameters travel
 * as JSON objects and give errors in the form "json: cannot unmarshal ...". ModelParameters travel
 * as a binary frame: a length-prefixed CKKS parameter JSON, a length-prefixed prediction JSON,
 * then the means and the standard deviations as a count and big-endian double bit patterns.
 * UnmarshalBinary reads these sections in order with a bounds-checked reader and resets each
 * target before decoding it. It validates the prediction parameters before reading the floats.
 * GenNewParametersLiteralForPrediction sizes the CKKS modulus chain from the activation's degree.
 */
#include "pkg/smc/protocols/regression/parameters.hpp"

#include <bit>
#include <cmath>
#include <cstring>
#include <iterator>
#include <nlohmann/json.hpp>

#include "pelorin/schemes/literal_json.hpp"
#include "pelorin/utils/gofmt.hpp"
#include "pelorin/utils/json_input.hpp"

namespace pkg::smc::protocols::regression {

namespace {

namespace lj = pelorin::schemes::literal_json;
namespace utils = pelorin::utils;
using Json = nlohmann::json;

// A number is shown with its text ("number 1.5"); any other value is shown by its kind.
Error JsonTypeError(const Json& v, std::string_view record, std::string_view field, std::string_view type) {
  return utils::Errorf("json: cannot unmarshal {} into Go struct field {}.{} of type {}",
                       v.is_number() ? "number " + v.dump() : std::string(lj::KindOf(v)), record, field, type);
}

// A JSON null leaves *out unchanged. Any failure of ReadInt is replaced by the typed message, and
// its own detail is dropped.
Error ReadIntField(const Json& v, std::string_view record, std::string_view field, int64_t* out) {
  if (v.is_null()) return {};
  if (Error e = lj::ReadInt(v, field, out)) return JsonTypeError(v, record, field, "int");
  return {};
}

Error ReadFloatField(const Json& v, std::string_view record, std::string_view field, double* out) {
  if (v.is_null()) return {};
  // A number beyond the range of a double is refused, as the peers' JSON
  // reader refuses it.
  if (!v.is_number() || !std::isfinite(v.get<double>())) return JsonTypeError(v, record, field, "float64");
  *out = v.get<double>();
  return {};
}

// A JSON null leaves *out unchanged; any other non-boolean is refused.
Error ReadBoolField(const Json& v, std::string_view record, std::string_view field, bool* out) {
  if (v.is_null()) return {};
  if (!v.is_boolean()) return JsonTypeError(v, record, field, "bool");
  *out = v.get<bool>();
  return {};
}

// Streams the members of a text that is null or an object (utils::
// ReadJSONMembers): keep(key) says what to keep of a member, take(key,
// member) reads it.
template <class Keep, class Take>
Error ReadObject(std::span<const uint8_t> data, std::string_view type, Keep keep, Take take) {
  // The span is viewed as text without a copy, so data must stay valid while it is read.
  const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  utils::JsonLeaf doc;
  if (Error e = utils::ReadJSONMembers(text, &doc, keep, take)) return e;
  // A top-level null is accepted and changes nothing; arrays, strings and numbers give the error.
  if (!doc.is_null() && !doc.is_object()) {
    return utils::Errorf("json: cannot unmarshal {} into Go value of type regression.{}", lj::KindOf(doc), type);
  }
  return {};
}

// The members of ActivationParams.
bool IsActivationMember(std::string_view k) {
  // Keys are compared with KeyEqualFold, not exact equality, and the same comparison drives
  // ApplyActivationMember.
  return lj::KeyEqualFold(k, "ActivationType") || lj::KeyEqualFold(k, "A") || lj::KeyEqualFold(k, "B") ||
         lj::KeyEqualFold(k, "Deg");
}

Error ApplyActivationMember(std::string_view k, const Json& v, ActivationParams& p) {
  if (lj::KeyEqualFold(k, "ActivationType")) return ReadIntField(v, "ActivationParams", "ActivationType", &p.ActivationType);
  if (lj::KeyEqualFold(k, "A")) return ReadFloatField(v, "ActivationParams", "A", &p.A);
  if (lj::KeyEqualFold(k, "B")) return ReadFloatField(v, "ActivationParams", "B", &p.B);
  if (lj::KeyEqualFold(k, "Deg")) return ReadIntField(v, "ActivationParams", "Deg", &p.Deg);
  // Keys other than the four fields are ignored without an error.
  return {};
}

// ActivationParams as a member of the prediction parameters: its members in
// text order.
Error ApplyActivation(const utils::JsonMember& m, ActivationParams& p) {
  // A null member leaves p as it was.
  if (m.head.is_null()) return {};
  if (!m.head.is_object()) {
    return JsonTypeError(m.head, "PredictionParameters", "ActivationParams", "regression.ActivationParams");
  }
  // Members are applied in text order, so when a field is repeated its last value stands.
  for (const auto& [k, v] : m.members) {
    if (Error e = ApplyActivationMember(k, v, p)) return e;
  }
  return {};
}

Result<std::string> ActivationJSON(const ActivationParams& p) {
  // A and B go through FormatJSONFloat, whose error stops the encoding; the integers are printed
  // directly.
  Result<std::string> a = utils::FormatJSONFloat(p.A);
  if (a.Failed()) return a.Err();
  Result<std::string> b = utils::FormatJSONFloat(p.B);
  if (b.Failed()) return b.Err();
  // The doubled braces are fmt's escape for literal braces; the key order is fixed.
  return fmt::format(R"({{"ActivationType":{},"A":{},"B":{},"Deg":{}}})", p.ActivationType, a.Value(), b.Value(),
                     p.Deg);
}

std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

void PutBE(std::vector<uint8_t>& out, uint64_t v) {
  // Most significant byte first, 8 bytes, matching BEReader::Uint64.
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A big-endian reader over a byte span that refuses sizes the bytes left
// cannot hold.
class BEReader {
 public:
  explicit BEReader(std::span<const uint8_t> d) : d_(d) {}
  Result<uint64_t> Uint64(std::string_view what) {
    // at_ never passes d_.size(), so the subtraction cannot wrap.
    if (d_.size() - at_ < 8) return Short(what, 8);
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | d_[at_ + static_cast<size_t>(i)];
    at_ += 8;
    return v;
  }
  Result<std::span<const uint8_t>> Take(std::string_view what, uint64_t n) {
    // A length from the input is compared with the bytes left, not added to at_, so a huge value
    // cannot wrap the check.
    if (n > d_.size() - at_) return Short(what, n);
    std::span<const uint8_t> s = d_.subspan(at_, static_cast<size_t>(n));
    at_ += static_cast<size_t>(n);
    return s;
  }
  Result<std::vector<double>> Floats(std::string_view what, uint64_t count) {
    // The count is checked against the bytes left before anything is allocated, so a huge count
    // fails without allocating. Each Uint64 below therefore succeeds, which is what makes the
    // unchecked Value() call hold.
    if (count > (d_.size() - at_) / 8) {
      return utils::Errorf("model parameters: {} of {} values exceeds the {} bytes left: {}", what, count,
                           d_.size() - at_, utils::ErrEOF());
    }
    std::vector<double> out(static_cast<size_t>(count));
    for (double& x : out) {
      const uint64_t bits = Uint64(what).Value();
      // The 8 bytes are the double's bit pattern, copied so the value is kept bit for bit.
      std::memcpy(&x, &bits, 8);
    }
    return out;
  }

 private:
  Error Short(std::string_view what, uint64_t n) const {
    return utils::Errorf("model parameters: {} of {} bytes exceeds the {} bytes left: {}", what, n, d_.size() - at_,
                         utils::ErrEOF());
  }
  std::span<const uint8_t> d_;
  size_t at_ = 0;
};

void PutFloats(std::vector<uint8_t>& out, const std::vector<double>& v) {
  // Count first, then bit patterns, the layout Floats reads back.
  PutBE(out, v.size());
  for (double x : v) PutBE(out, std::bit_cast<uint64_t>(x));
}

}  // namespace

bignum::Interval ActivationParams::GetInterval() const {
  bignum::Interval iv;
  // Deg is used as the node count of the approximation over [A, B].
  iv.Nodes = Deg;
  iv.A.SetDouble(A);
  iv.B.SetDouble(B);
  return iv;
}

Result<std::vector<uint8_t>> ActivationParams::MarshalBinary() const {
  Result<std::string> s = ActivationJSON(*this);
  if (s.Failed()) return s.Err();
  // The binary form is just the JSON text's bytes.
  return Bytes(s.Value());
}

Error ActivationParams::UnmarshalBinary(std::span<const uint8_t> data) {
  // Only the four fields are kept as heads and the rest are skipped. *this is not reset, so fields
  // absent from the text keep their values.
  return ReadObject(
      data, "ActivationParams",
      [](std::string_view k) { return IsActivationMember(k) ? utils::JsonKeep::Head() : utils::JsonKeep::Skip(); },
      [this](std::string_view k, utils::JsonMember& m) { return ApplyActivationMember(k, m.head, *this); });
}

Result<std::vector<uint8_t>> PredictionParameters::MarshalBinary() const {
  Result<std::string> act = ActivationJSON(ActivationParams);
  if (act.Failed()) return act.Err();
  // Booleans are printed by fmt as true or false, and ActivationParams is nested as its own JSON
  // object.
  return Bytes(fmt::format(
      R"({{"ActivationParams":{},"MinLogSlots":{},"Features":{},"Classes":{},"Compressed":{},"Standardization":{},"Normalization":{}}})",
      act.Value(), MinLogSlots, Features, Classes, Compressed, Standardization, Normalization));
}

Error PredictionParameters::UnmarshalBinary(std::span<const uint8_t> data) {
  constexpr std::string_view R = "PredictionParameters";
  static constexpr std::string_view kNames[] = {"ActivationParams", "MinLogSlots",     "Features",     "Classes",
                                                "Compressed",       "Standardization", "Normalization"};
  // Maps a key to its index in kNames, or -1 when unknown; keep and take use the same indices.
  const auto field = [](std::string_view k) {
    for (size_t f = 0; f < std::size(kNames); ++f) {
      if (lj::KeyEqualFold(k, kNames[f])) return static_cast<int>(f);
    }
    return -1;
  };
  const auto keep = [&field](std::string_view k) {
    const int f = field(k);
    // ActivationParams is kept as an object filtered to its four members, other known fields as a
    // single value, and unknown keys are skipped.
    return f < 0 ? utils::JsonKeep::Skip() : f == 0 ? utils::JsonKeep::Object(IsActivationMember) : utils::JsonKeep::Head();
  };
  const auto take = [&](std::string_view k, utils::JsonMember& m) -> Error {
    const Json& v = m.head;
    switch (field(k)) {
      case 0:
        return ApplyActivation(m, ActivationParams);
      case 1:
        return ReadIntField(v, R, "MinLogSlots", &MinLogSlots);
      case 2:
        return ReadIntField(v, R, "Features", &Features);
      case 3:
        return ReadIntField(v, R, "Classes", &Classes);
      case 4:
        return ReadBoolField(v, R, "Compressed", &Compressed);
      case 5:
        return ReadBoolField(v, R, "Standardization", &Standardization);
      case 6:
        return ReadBoolField(v, R, "Normalization", &Normalization);
      default:
        return {};
    }
  };
  return ReadObject(data, R, keep, take);
}

Error ValidatePredictionParameters(const PredictionParameters& p) {
  // Features must be at least 1 and Deg must lie in [0, kMaxDeg].
  if (p.Features < 1) return utils::Errorf("invalid number of features: {}", p.Features);
  const ActivationParams& a = p.ActivationParams;
  if (a.Deg < 0 || a.Deg > kMaxDeg) return utils::Errorf("invalid approximation degree: {}", a.Deg);
  // Only the approximated types need a finite interval with A < B; identity ignores A and B.
  if ((a.ActivationType == kSigmoid || a.ActivationType == kExpPoisson) &&
      !(std::isfinite(a.A) && std::isfinite(a.B) && a.A < a.B)) {
    return utils::Errorf("invalid approximation interval [{}, {}]", utils::FormatFloatV(a.A),
                         utils::FormatFloatV(a.B));
  }
  return {};
}

ckks::ParametersLiteral GenNewParametersLiteralForPrediction(const PredictionParameters& p) {
  ckks::ParametersLiteral lit;
  lit.RingType = pelorin::ring::Type::ConjugateInvariant;
  // Identity evaluates no polynomial, so it gets a small ring; Compressed adds one level.
  if (p.ActivationParams.ActivationType == kIdentity) {
    if (p.Compressed) {
      lit.LogN = 13;
      lit.LogQ = std::vector<int64_t>{60, 49, 49};
      lit.LogDefaultScale = 49;
    } else {
      lit.LogN = 12;
      lit.LogQ = std::vector<int64_t>{60, 48};
      lit.LogDefaultScale = 48;
    }
    return lit;
  }
  // Deg is bounded by the readers; a negative one counts as 0 here.
  const int64_t deg = std::max<int64_t>(p.ActivationParams.Deg, 0);
  // k levels cover the polynomial; Deg 63 gives k = 7, so the chain is 60 followed by eight 49-bit
  // moduli, or nine when Compressed. Every type other than identity takes this branch.
  const int k = std::bit_width(static_cast<uint64_t>(deg) + 1);
  lit.LogN = 14;
  std::vector<int64_t> logQ{60};
  logQ.insert(logQ.end(), static_cast<size_t>(k + (p.Compressed ? 2 : 1)), 49);
  lit.LogQ = std::move(logQ);
  lit.LogP = std::vector<int64_t>{61, 61};
  lit.LogDefaultScale = 49;
  return lit;
}

// ---- ModelParameters ----

namespace {
Error NoKeys() { return Error::New("evaluation keys are not set"); }
}  // namespace

Result<const rlwe::GaloisKey*> ModelParameters::GetGaloisKey(uint64_t galEl) const {
  // With no key set every getter fails with the same error, except the list getter, which returns
  // an empty list.
  if (!EvaluationKeys) return NoKeys();
  return EvaluationKeys->GetGaloisKey(galEl);
}
std::vector<uint64_t> ModelParameters::GetGaloisKeysList() const {
  return EvaluationKeys ? EvaluationKeys->GetGaloisKeysList() : std::vector<uint64_t>{};
}
Result<const rlwe::RelinearizationKey*> ModelParameters::GetRelinearizationKey() const {
  if (!EvaluationKeys) return NoKeys();
  return EvaluationKeys->GetRelinearizationKey();
}
std::shared_ptr<rlwe::EvaluationKeySet> ModelParameters::ShallowCopy() const {
  // Returns nullptr when no keys are set.
  return EvaluationKeys ? EvaluationKeys->ShallowCopy() : nullptr;
}

Result<std::vector<uint8_t>> ModelParameters::MarshalBinary() const {
  Result<std::vector<uint8_t>> ck = CkksParams.MarshalBinary();
  if (ck.Failed()) return ck.Err();
  Result<std::vector<uint8_t>> pp = PredictionParams.MarshalBinary();
  if (pp.Failed()) return pp.Err();
  std::vector<uint8_t> out;
  // 32 bytes cover the four 8-byte length and count words.
  out.reserve(32 + ck.Value().size() + pp.Value().size() + 8 * (Mn.size() + Std.size()));
  PutBE(out, ck.Value().size());
  out.insert(out.end(), ck.Value().begin(), ck.Value().end());
  PutBE(out, pp.Value().size());
  out.insert(out.end(), pp.Value().begin(), pp.Value().end());
  PutFloats(out, Mn);
  PutFloats(out, Std);
  return out;
}

Error ModelParameters::UnmarshalBinary(std::span<const uint8_t> data) {
  BEReader r(data);
  // Bytes that fail in the first section are most likely something else (the
  // CKKS parameters' JSON alone, say): the error says what was expected.
  auto notAFrame = [&data](const Error& e) {
    return Error::Wrap(fmt::format("{} (expected the binary model-parameter frame: an 8-byte big-endian length and "
                                   "the CKKS parameters' JSON, the same for the prediction parameters, then the "
                                   "means and the standard deviations, each an 8-byte count and 8-byte values{})",
                                   e.Message(), !data.empty() && data[0] == '{' ? "; these bytes are JSON text" : ""),
                       e);
  };
  Result<uint64_t> a = r.Uint64("length of the CKKS parameters");
  if (a.Failed()) return notAFrame(a.Err());
  Result<std::span<const uint8_t>> ck = r.Take("CKKS parameters", a.Value());
  if (ck.Failed()) return notAFrame(ck.Err());
  // Each target is reset before it is decoded, so it starts from defaults rather than earlier
  // values.
  CkksParams = ckks::Parameters();
  if (Error e = CkksParams.UnmarshalBinary(ck.Value())) return e;

  Result<uint64_t> d = r.Uint64("length of the prediction parameters");
  if (d.Failed()) return d.Err();
  Result<std::span<const uint8_t>> pp = r.Take("prediction parameters", d.Value());
  if (pp.Failed()) return pp.Err();
  // PredictionParameters::UnmarshalBinary does not reset its fields itself, so the reset here
  // supplies the defaults for absent keys.
  PredictionParams = regression::PredictionParameters();
  if (Error e = PredictionParams.UnmarshalBinary(pp.Value())) return e;
  // Bad prediction parameters stop decoding before the means are read.
  if (Error e = ValidatePredictionParameters(PredictionParams)) return e;

  Result<uint64_t> m = r.Uint64("number of means");
  if (m.Failed()) return m.Err();
  // The means and standard deviations are read through Floats, so each count is bounded by the
  // bytes left before anything is allocated.
  Result<std::vector<double>> mn = r.Floats("means", m.Value());
  if (mn.Failed()) return mn.Err();
  Mn = std::move(mn).Value();

  Result<uint64_t> s = r.Uint64("number of standard deviations");
  if (s.Failed()) return s.Err();
  Result<std::vector<double>> sd = r.Floats("standard deviations", s.Value());
  if (sd.Failed()) return sd.Err();
  Std = std::move(sd).Value();
  return {};
}

}  // namespace pkg::smc::protocols::regression
