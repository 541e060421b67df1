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
      if (lj::ReadSharedMember(key, v, lit, xe, xs, err)) {
        // read: a member every literal has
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

  if (Error err = lj::ReadDistributions(xe, xs, lit)) return err;
  *this = std::move(lit);
  return {};
}

Error ParametersLiteral::UnmarshalJSON(std::span<const uint8_t> data) {
  return UnmarshalJSON(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

Result<std::string> Parameters::MarshalJSON() const {
  const bgv::ParametersLiteral lit = ParametersLiteral();
  Result<std::string> shared = lj::WriteSharedMembers(lit);
  if (!shared.Ok()) return shared.Err();
  std::string s = std::move(shared).Value();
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
  return lj::UnmarshalParameters<Parameters, bgv::ParametersLiteral>(
      data, *this, [](const bgv::ParametersLiteral& lit) { return NewParametersFromLiteral(lit); });
}

Error Parameters::UnmarshalJSON(std::span<const uint8_t> data) {
  return UnmarshalJSON(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

}  // namespace pelorin::schemes::bgv
