// JSON form of BGV parameter sets (also their binary form).
#include <utility>

#include "pelorin/schemes/bgv/parameters.hpp"
#include "pelorin/schemes/literal_json.hpp"

namespace pelorin::schemes::bgv {

namespace lj = literal_json;

Error ParametersLiteral::UnmarshalJSON(std::string_view data) {
  Result<lj::Json> doc = lj::ParseObject(data, "bgv.ParametersLiteral");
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
        // Checked, then ignored: a BGV set is always on the standard ring.
        const std::string raw = v.dump();
        ring::Type ignored = ring::Type::Standard;
        err = ring::UnmarshalJSON(std::span(reinterpret_cast<const uint8_t*>(raw.data()), raw.size()), &ignored);
      } else if (lj::EqualFold(key, "PlaintextModulus")) {
        err = lj::ReadUint64(v, "PlaintextModulus", &lit.PlaintextModulus);
      }
      if (err) return err;
    }
  }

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
  const bgv::ParametersLiteral lit = ParametersLiteral();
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
  s += ",\"PlaintextModulus\":" + std::to_string(lit.PlaintextModulus);
  s.push_back('}');
  return s;
}

Result<std::vector<uint8_t>> Parameters::MarshalBinary() const {
  Result<std::string> s = MarshalJSON();
  if (!s.Ok()) return s.Err();
  return std::vector<uint8_t>(s.Value().begin(), s.Value().end());
}

Error Parameters::UnmarshalJSON(std::string_view data) {
  bgv::ParametersLiteral lit;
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

}  // namespace pelorin::schemes::bgv
