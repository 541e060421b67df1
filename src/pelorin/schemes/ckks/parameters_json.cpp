// JSON form of CKKS parameter sets (also their binary form).
//
// The writer lays the text out by hand so that it matches the peers byte for
// byte. The reader decodes with nlohmann-json and applies the peers' member
// rules: names match exactly or ignoring ASCII case (the last match wins),
// integers refuse fractions, exponents and values outside their type, null
// leaves a member absent, unknown members are skipped.
#include <nlohmann/json.hpp>

#include <limits>
#include <utility>

#include "pelorin/schemes/ckks/parameters.hpp"

namespace pelorin::schemes::ckks {

using nlohmann::ordered_json;

namespace {

template <class T>
void appendIntArray(std::string& s, const std::vector<T>& v) {
  s.push_back('[');
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) s.push_back(',');
    s += std::to_string(v[i]);
  }
  s.push_back(']');
}

Result<std::string> distributionJSON(const ring::DistributionParameters& d) {
  if (d.Empty()) return std::string("null");
  Result<std::string> j = d.MarshalJSON();
  if (!j.Ok()) return utils::Errorf("json: error calling MarshalJSON for type {}: {}", d.TypeName(), j.Err());
  return j;
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view kindOf(const ordered_json& v) {
  if (v.is_number()) return "number";
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

Error typeError(const ordered_json& v, std::string_view field, std::string_view type) {
  if (v.is_number()) {
    return utils::Errorf("json: cannot unmarshal number {} into field ParametersLiteral.{} of type {}", v.dump(), field,
                         type);
  }
  return utils::Errorf("json: cannot unmarshal {} into field ParametersLiteral.{} of type {}", kindOf(v), field, type);
}

// The platform integer: 64 bits, 32 in the 32-bit flavour.
constexpr int64_t kIntMin = kLinux386 ? std::numeric_limits<int32_t>::min() : std::numeric_limits<int64_t>::min();
constexpr int64_t kIntMax = kLinux386 ? std::numeric_limits<int32_t>::max() : std::numeric_limits<int64_t>::max();

// An integral JSON number within the platform integer; null leaves *out.
Error readInt(const ordered_json& v, std::string_view field, int64_t* out) {
  if (v.is_null()) return {};
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(kIntMax)) return typeError(v, field, "int");
    *out = static_cast<int64_t>(u);
    return {};
  }
  if (v.is_number_integer()) {
    const int64_t i = v.get<int64_t>();
    if (i < kIntMin || i > kIntMax) return typeError(v, field, "int");
    *out = i;
    return {};
  }
  return typeError(v, field, "int");
}

Error readUint64(const ordered_json& v, std::string_view field, uint64_t* out) {
  if (v.is_null()) return {};
  if (!v.is_number_unsigned()) return typeError(v, field, "uint64");
  *out = v.get<uint64_t>();
  return {};
}

template <class T, class F>
Error readArray(const ordered_json& v, std::string_view field, std::string_view type,
                std::optional<std::vector<T>>* out, F readOne) {
  if (v.is_null()) {
    out->reset();
    return {};
  }
  if (!v.is_array()) return typeError(v, field, type);
  std::vector<T> vals;
  vals.reserve(v.size());
  for (const ordered_json& e : v) {
    T x{};
    if (Error err = readOne(e, field, &x)) return err;
    vals.push_back(x);
  }
  *out = std::move(vals);
  return {};
}

Error readObject(const ordered_json& v, std::string_view field, std::optional<nlohmann::json>* out) {
  if (v.is_null()) {
    out->reset();
    return {};
  }
  if (!v.is_object()) return typeError(v, field, "map[string]interface {}");
  *out = nlohmann::json(v);
  return {};
}

}  // namespace

Error ParametersLiteral::UnmarshalJSON(std::string_view data) {
  ordered_json doc;
  try {
    doc = ordered_json::parse(data.begin(), data.end());
  } catch (const ordered_json::exception& e) {
    return Error::New(e.what());
  }
  if (!doc.is_null() && !doc.is_object()) {
    return utils::Errorf("json: cannot unmarshal {} into value of type ckks.ParametersLiteral", kindOf(doc));
  }

  ParametersLiteral lit;
  std::optional<nlohmann::json> xe, xs;
  if (doc.is_object()) {
    for (const auto& [key, v] : doc.items()) {
      Error err;
      if (equalFold(key, "LogN")) {
        err = readInt(v, "LogN", &lit.LogN);
      } else if (equalFold(key, "LogNthRoot")) {
        err = readInt(v, "LogNthRoot", &lit.LogNthRoot);
      } else if (equalFold(key, "Q")) {
        err = readArray<uint64_t>(v, "Q", "[]uint64", &lit.Q, readUint64);
      } else if (equalFold(key, "P")) {
        err = readArray<uint64_t>(v, "P", "[]uint64", &lit.P, readUint64);
      } else if (equalFold(key, "LogQ")) {
        err = readArray<int64_t>(v, "LogQ", "[]int", &lit.LogQ, readInt);
      } else if (equalFold(key, "LogP")) {
        err = readArray<int64_t>(v, "LogP", "[]int", &lit.LogP, readInt);
      } else if (equalFold(key, "Pow2Base")) {
        int64_t ignored = 0;
        err = readInt(v, "Pow2Base", &ignored);
      } else if (equalFold(key, "Xe")) {
        err = readObject(v, "Xe", &xe);
      } else if (equalFold(key, "Xs")) {
        err = readObject(v, "Xs", &xs);
      } else if (equalFold(key, "RingType")) {
        const std::string raw = v.dump();
        err = ring::UnmarshalJSON(std::span(reinterpret_cast<const uint8_t*>(raw.data()), raw.size()), &lit.RingType);
      } else if (equalFold(key, "LogDefaultScale")) {
        err = readInt(v, "LogDefaultScale", &lit.LogDefaultScale);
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
  appendIntArray(s, lit.Q.value_or(std::vector<uint64_t>{}));
  s += ",\"P\":";
  appendIntArray(s, lit.P.value_or(std::vector<uint64_t>{}));
  Result<std::string> xe = distributionJSON(lit.Xe);
  if (!xe.Ok()) return xe.Err();
  s += ",\"Xe\":" + xe.Value();
  Result<std::string> xs = distributionJSON(lit.Xs);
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
