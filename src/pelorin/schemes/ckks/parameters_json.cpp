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
      if (lj::ReadSharedMember(key, v, lit, xe, xs, err)) {
        // read: a member every literal has
      } else if (lj::EqualFold(key, "RingType")) {
        const std::string raw = v.dump();
        err = ring::UnmarshalJSON(std::span(reinterpret_cast<const uint8_t*>(raw.data()), raw.size()), &lit.RingType);
      } else if (lj::EqualFold(key, "LogDefaultScale")) {
        err = lj::ReadInt(v, "LogDefaultScale", &lit.LogDefaultScale);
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
  const ckks::ParametersLiteral lit = ParametersLiteral();
  Result<std::string> shared = lj::WriteSharedMembers(lit);
  if (!shared.Ok()) return shared.Err();
  std::string s = std::move(shared).Value();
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
  return lj::UnmarshalParameters<Parameters, ckks::ParametersLiteral>(
      data, *this, [](const ckks::ParametersLiteral& lit) { return NewParametersFromLiteral(lit); });
}

Error Parameters::UnmarshalJSON(std::span<const uint8_t> data) {
  return UnmarshalJSON(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

}  // namespace pelorin::schemes::ckks
