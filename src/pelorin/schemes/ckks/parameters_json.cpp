// JSON form of CKKS parameter sets (also their binary form).
//
// The writer lays the text out by hand so that it matches the peers byte for
// byte. The reader decodes with nlohmann-json and applies the peers' member
// rules (pelorin/schemes/literal_json.hpp); the last match of a member wins
// and unknown members are skipped.
#include <utility>

#include "pelorin/schemes/ckks/parameters.hpp"
#include "pelorin/schemes/literal_json.hpp"

namespace pelorin::schemes::ckks {

namespace lj = literal_json;

Error ParametersLiteral::UnmarshalJSON(std::string_view data) {
  Result<lj::Json> doc = lj::ParseObject(data, "ckks.ParametersLiteral");
  if (!doc.Ok()) return doc.Err();

  ParametersLiteral lit;
  std::optional<nlohmann::json> xe, xs;
  if (doc.Value().is_object()) {
    for (const auto& [key, v] : doc.Value().items()) {
      Error err;
      if (lj::EqualFold(key, "LogN")) {
        err = lj::ReadInt(v, "LogN", &lit.LogN);
      } else if (lj::EqualFold(key, "LogNthRoot")) {
        err = lj::ReadInt(v, "LogNthRoot", &lit.LogNthRoot);
      } else if (lj::EqualFold(key, "Q")) {
        err = lj::ReadArray<uint64_t>(v, "Q", "[]uint64", &lit.Q, lj::ReadUint64);
      } else if (lj::EqualFold(key, "P")) {
        err = lj::ReadArray<uint64_t>(v, "P", "[]uint64", &lit.P, lj::ReadUint64);
      } else if (lj::EqualFold(key, "LogQ")) {
        err = lj::ReadArray<int64_t>(v, "LogQ", "[]int", &lit.LogQ, lj::ReadInt);
      } else if (lj::EqualFold(key, "LogP")) {
        err = lj::ReadArray<int64_t>(v, "LogP", "[]int", &lit.LogP, lj::ReadInt);
      } else if (lj::EqualFold(key, "Pow2Base")) {
        int64_t ignored = 0;
        err = lj::ReadInt(v, "Pow2Base", &ignored);
      } else if (lj::EqualFold(key, "Xe")) {
        err = lj::ReadObject(v, "Xe", &xe);
      } else if (lj::EqualFold(key, "Xs")) {
        err = lj::ReadObject(v, "Xs", &xs);
      } else if (lj::EqualFold(key, "RingType")) {
        const std::string raw = v.dump();
        err = ring::UnmarshalJSON(std::span(reinterpret_cast<const uint8_t*>(raw.data()), raw.size()), &lit.RingType);
      } else if (lj::EqualFold(key, "LogDefaultScale")) {
        err = lj::ReadInt(v, "LogDefaultScale", &lit.LogDefaultScale);
      }
      if (err) return err;
    }
  }

  // The secret distribution first, so that its error wins.
  if (xs) {
    Result<ring::DistributionParameters> d = ring::ParametersFromMap(*xs);
    if (!d.Ok()) return d.Err();
    lit.Xs = d.Value();
  }
  if (xe) {
    Result<ring::DistributionParameters> d = ring::ParametersFromMap(*xe);
    if (!d.Ok()) return d.Err();
    lit.Xe = d.Value();
  }
  *this = std::move(lit);
  return {};
}

Error ParametersLiteral::UnmarshalJSON(std::span<const uint8_t> data) {
  return UnmarshalJSON(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

Result<std::string> Parameters::MarshalJSON() const {
  const ckks::ParametersLiteral lit = ParametersLiteral();
  std::string s = "{\"LogN\":" + std::to_string(lit.LogN);
  s += ",\"LogNthRoot\":" + std::to_string(lit.LogNthRoot);
  s += ",\"Q\":";
  lj::AppendIntArray(s, lit.Q.value_or(std::vector<uint64_t>{}));
  s += ",\"P\":";
  lj::AppendIntArray(s, lit.P.value_or(std::vector<uint64_t>{}));
  Result<std::string> xe = lj::DistributionJSON(lit.Xe);
  if (!xe.Ok()) return xe.Err();
  s += ",\"Xe\":" + xe.Value();
  Result<std::string> xs = lj::DistributionJSON(lit.Xs);
  if (!xs.Ok()) return xs.Err();
  s += ",\"Xs\":" + xs.Value();
  s += ",\"RingType\":" + ring::MarshalJSON(lit.RingType);
  s += ",\"LogDefaultScale\":" + std::to_string(lit.LogDefaultScale);
  s.push_back('}');
  return s;
}

Result<std::vector<uint8_t>> Parameters::MarshalBinary() const {
  Result<std::string> s = MarshalJSON();
  if (!s.Ok()) return s.Err();
  return std::vector<uint8_t>(s.Value().begin(), s.Value().end());
}

Error Parameters::UnmarshalJSON(std::string_view data) {
  ckks::ParametersLiteral lit;
  if (Error err = lit.UnmarshalJSON(data)) return err;
  Result<Parameters> r = NewParametersFromLiteral(lit);
  if (!r.Ok()) {
    *this = Parameters();
    return r.Err();
  }
  *this = std::move(r).Value();
  return {};
}

Error Parameters::UnmarshalJSON(std::span<const uint8_t> data) {
  return UnmarshalJSON(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

}  // namespace pelorin::schemes::ckks
