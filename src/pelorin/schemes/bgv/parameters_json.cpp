// JSON form of BGV parameter sets (also their binary form).
#include <utility>

#include "pelorin/schemes/bgv/parameters.hpp"
#include "pelorin/schemes/literal_json.hpp"

namespace pelorin::schemes::bgv {

namespace lj = literal_json;

// The callback decodes only RingType and PlaintextModulus. For any other key it returns an empty
// error, and the shared decoder fills the common fields.
Error ParametersLiteral::UnmarshalJSON(std::string_view data) {
  return lj::UnmarshalLiteral(data, "bgv.ParametersLiteral", *this,
                              [](std::string_view key, const lj::Json& v, ParametersLiteral& lit) -> Error {
                                if (lj::KeyEqualFold(key, "RingType")) {
                                  // Checked, then ignored: a BGV set is always on the standard ring.
                                  ring::Type ignored = ring::Type::Standard;
                                  // An invalid ring-type text is returned as the error; a valid
                                  // one is dropped.
                                  return ring::TypeFromJSON(v, &ignored);
                                }
                                if (lj::KeyEqualFold(key, "PlaintextModulus"))
                                  return lj::ReadUint64(v, "PlaintextModulus", &lit.PlaintextModulus);
                                return {};
                              });
}

Error ParametersLiteral::UnmarshalJSON(std::span<const uint8_t> data) {
  // Views the bytes as characters without copying them and decodes them as text.
  return UnmarshalJSON(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

Result<std::string> Parameters::MarshalJSON() const {
  const bgv::ParametersLiteral lit = ParametersLiteral();
  // The plaintext modulus is appended after the common members, so it comes last, in field order.
  return lj::MarshalLiteral(
      lit, [&](std::string& s) { s += ",\"PlaintextModulus\":" + std::to_string(lit.PlaintextModulus); });
}

// The binary form is the JSON text as bytes.
Result<std::vector<uint8_t>> Parameters::MarshalBinary() const { return lj::MarshalJSONBytes(*this); }

Error Parameters::UnmarshalJSON(std::string_view data) {
  // The literal is decoded first and then built through NewParametersFromLiteral, so the BGV
  // checks run on every read.
  return lj::UnmarshalParameters<Parameters, bgv::ParametersLiteral>(
      data, *this, [](const bgv::ParametersLiteral& lit) { return NewParametersFromLiteral(lit); });
}

Error Parameters::UnmarshalJSON(std::span<const uint8_t> data) {
  return UnmarshalJSON(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

}  // namespace pelorin::schemes::bgv
