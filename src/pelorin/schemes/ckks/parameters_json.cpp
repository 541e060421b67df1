// JSON form of CKKS parameter sets (also their binary form).
//
// The writer lays the text out by hand so that it matches the peers byte for
// byte. The reader streams the text's members and applies the peers' member
// rules (pelorin/schemes/literal_json.hpp); the last match of a member wins
// and unknown members are skipped.
#include <utility>

#include "pelorin/schemes/ckks/parameters.hpp"
#include "pelorin/schemes/literal_json.hpp"

namespace pelorin::schemes::ckks {

namespace lj = literal_json;

Error ParametersLiteral::UnmarshalJSON(std::string_view data) {
  return lj::UnmarshalLiteral(data, "ckks.ParametersLiteral", *this,
                              [](std::string_view key, const lj::Json& v, ParametersLiteral& lit) -> Error {
                                if (lj::KeyEqualFold(key, "RingType")) return ring::TypeFromJSON(v, &lit.RingType);
                                if (lj::KeyEqualFold(key, "LogDefaultScale"))
                                  return lj::ReadInt(v, "LogDefaultScale", &lit.LogDefaultScale);
                                return {};
                              });
}

Error ParametersLiteral::UnmarshalJSON(std::span<const uint8_t> data) {
  return UnmarshalJSON(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

Result<std::string> Parameters::MarshalJSON() const {
  const ckks::ParametersLiteral lit = ParametersLiteral();
  return lj::MarshalLiteral(lit, [&](std::string& s) {
    s += ",\"RingType\":" + ring::MarshalJSON(lit.RingType);
    s += ",\"LogDefaultScale\":" + std::to_string(lit.LogDefaultScale);
  });
}

Result<std::vector<uint8_t>> Parameters::MarshalBinary() const { return lj::MarshalJSONBytes(*this); }

Error Parameters::UnmarshalJSON(std::string_view data) {
  return lj::UnmarshalParameters<Parameters, ckks::ParametersLiteral>(
      data, *this, [](const ckks::ParametersLiteral& lit) { return NewParametersFromLiteral(lit); });
}

Error Parameters::UnmarshalJSON(std::span<const uint8_t> data) {
  return UnmarshalJSON(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

}  // namespace pelorin::schemes::ckks
