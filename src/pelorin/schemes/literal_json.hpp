#pragma once
// Member readers shared by the JSON readers of the scheme parameter literals.
//
// They apply the peers' decoding rules to one member of a decoded object:
// integers refuse fractions, exponents and values outside their type (the
// platform integer is 32 bits in the 32-bit flavour), null leaves a member
// absent, and member names match exactly or ignoring ASCII letter case.
// Header-only: each scheme package uses it without linking another.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pelorin/config.hpp"
#include "pelorin/ring/distribution.hpp"
#include "pelorin/utils/errors.hpp"

namespace pelorin::schemes::literal_json {

using Json = nlohmann::ordered_json;
using utils::Error;

inline bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

inline std::string_view KindOf(const Json& v) {
  if (v.is_number()) return "number";
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

inline Error TypeError(const Json& v, std::string_view field, std::string_view type) {
  if (v.is_number()) {
    return utils::Errorf("json: cannot unmarshal number {} into field ParametersLiteral.{} of type {}", v.dump(), field,
                         type);
  }
  return utils::Errorf("json: cannot unmarshal {} into field ParametersLiteral.{} of type {}", KindOf(v), field, type);
}

// The platform integer: 64 bits, 32 in the 32-bit flavour.
inline constexpr int64_t kIntMin =
    kLinux386 ? std::numeric_limits<int32_t>::min() : std::numeric_limits<int64_t>::min();
inline constexpr int64_t kIntMax =
    kLinux386 ? std::numeric_limits<int32_t>::max() : std::numeric_limits<int64_t>::max();

// An integral number within the platform integer; null leaves *out as it is.
inline Error ReadInt(const Json& v, std::string_view field, int64_t* out) {
  if (v.is_null()) return {};
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(kIntMax)) return TypeError(v, field, "int");
    *out = static_cast<int64_t>(u);
    return {};
  }
  if (v.is_number_integer()) {
    const int64_t i = v.get<int64_t>();
    if (i < kIntMin || i > kIntMax) return TypeError(v, field, "int");
    *out = i;
    return {};
  }
  return TypeError(v, field, "int");
}

// An unsigned integral number below 2^64; null leaves *out as it is.
inline Error ReadUint64(const Json& v, std::string_view field, uint64_t* out) {
  if (v.is_null()) return {};
  if (!v.is_number_unsigned()) return TypeError(v, field, "uint64");
  *out = v.get<uint64_t>();
  return {};
}

// An array of T read element by element; null makes it absent.
template <class T, class F>
Error ReadArray(const Json& v, std::string_view field, std::string_view type, std::optional<std::vector<T>>* out,
                F readOne) {
  if (v.is_null()) {
    out->reset();
    return {};
  }
  if (!v.is_array()) return TypeError(v, field, type);
  std::vector<T> vals;
  vals.reserve(v.size());
  for (const Json& e : v) {
    T x{};
    if (Error err = readOne(e, field, &x)) return err;
    vals.push_back(x);
  }
  *out = std::move(vals);
  return {};
}

// A generic object (a distribution's members); null makes it absent.
inline Error ReadObject(const Json& v, std::string_view field, std::optional<nlohmann::json>* out) {
  if (v.is_null()) {
    out->reset();
    return {};
  }
  if (!v.is_object()) return TypeError(v, field, "map[string]interface {}");
  *out = nlohmann::json(v);
  return {};
}

// Parses the text as one JSON value: null or an object, else an error
// naming the literal type.
inline utils::Result<Json> ParseObject(std::string_view data, std::string_view literalType) {
  Json doc;
  try {
    doc = Json::parse(data.begin(), data.end());
  } catch (const Json::exception& e) {
    return Error::New(e.what());
  }
  if (!doc.is_null() && !doc.is_object()) {
    return utils::Errorf("json: cannot unmarshal {} into value of type {}", KindOf(doc), literalType);
  }
  return doc;
}

// "[a,b,...]" appended to s.
template <class T>
void AppendIntArray(std::string& s, const std::vector<T>& v) {
  s.push_back('[');
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) s.push_back(',');
    s += std::to_string(v[i]);
  }
  s.push_back(']');
}

// The distribution's JSON object, "null" when it is empty.
inline utils::Result<std::string> DistributionJSON(const ring::DistributionParameters& d) {
  if (d.Empty()) return std::string("null");
  utils::Result<std::string> j = d.MarshalJSON();
  if (!j.Ok()) return utils::Errorf("json: error calling MarshalJSON for type {}: {}", d.TypeName(), j.Err());
  return j;
}

// The members every scheme literal shares with the RLWE literal (LogN,
// LogNthRoot, Q, P, LogQ, LogP, Pow2Base, Xe, Xs), matched case-insensitively.
// The distributions are kept as raw objects in xe and xs and rebuilt by
// ReadDistributions once every member has been seen. Returns false when key
// is none of them; err receives a member's error.
template <class Literal>
bool ReadSharedMember(std::string_view key, const Json& v, Literal& lit, std::optional<nlohmann::json>& xe,
                      std::optional<nlohmann::json>& xs, utils::Error& err) {
  if (EqualFold(key, "LogN")) {
    err = ReadInt(v, "LogN", &lit.LogN);
  } else if (EqualFold(key, "LogNthRoot")) {
    err = ReadInt(v, "LogNthRoot", &lit.LogNthRoot);
  } else if (EqualFold(key, "Q")) {
    err = ReadArray<uint64_t>(v, "Q", "[]uint64", &lit.Q, ReadUint64);
  } else if (EqualFold(key, "P")) {
    err = ReadArray<uint64_t>(v, "P", "[]uint64", &lit.P, ReadUint64);
  } else if (EqualFold(key, "LogQ")) {
    err = ReadArray<int64_t>(v, "LogQ", "[]int", &lit.LogQ, ReadInt);
  } else if (EqualFold(key, "LogP")) {
    err = ReadArray<int64_t>(v, "LogP", "[]int", &lit.LogP, ReadInt);
  } else if (EqualFold(key, "Pow2Base")) {
    int64_t ignored = 0;
    err = ReadInt(v, "Pow2Base", &ignored);
  } else if (EqualFold(key, "Xe")) {
    err = ReadObject(v, "Xe", &xe);
  } else if (EqualFold(key, "Xs")) {
    err = ReadObject(v, "Xs", &xs);
  } else {
    return false;
  }
  return true;
}

// Rebuilds the distributions kept by ReadSharedMember, the secret one first so
// that its error wins.
template <class Literal>
utils::Error ReadDistributions(const std::optional<nlohmann::json>& xe, const std::optional<nlohmann::json>& xs,
                               Literal& lit) {
  if (xs) {
    utils::Result<ring::DistributionParameters> d = ring::ParametersFromMap(*xs);
    if (!d.Ok()) return d.Err();
    lit.Xs = d.Value();
  }
  if (xe) {
    utils::Result<ring::DistributionParameters> d = ring::ParametersFromMap(*xe);
    if (!d.Ok()) return d.Err();
    lit.Xe = d.Value();
  }
  return {};
}

// The shared members as the peers write them, from the opening brace up to
// and including Xs ("{"LogN":..,"LogNthRoot":..,"Q":[..],"P":[..],"Xe":..,
// "Xs":..); the scheme appends its own members and the closing brace.
template <class Literal>
utils::Result<std::string> WriteSharedMembers(const Literal& lit) {
  std::string s = "{\"LogN\":" + std::to_string(lit.LogN);
  s += ",\"LogNthRoot\":" + std::to_string(lit.LogNthRoot);
  s += ",\"Q\":";
  AppendIntArray(s, lit.Q.value_or(std::vector<uint64_t>{}));
  s += ",\"P\":";
  AppendIntArray(s, lit.P.value_or(std::vector<uint64_t>{}));
  utils::Result<std::string> xe = DistributionJSON(lit.Xe);
  if (!xe.Ok()) return xe.Err();
  s += ",\"Xe\":" + xe.Value();
  utils::Result<std::string> xs = DistributionJSON(lit.Xs);
  if (!xs.Ok()) return xs.Err();
  s += ",\"Xs\":" + xs.Value();
  return s;
}

// Parameters::UnmarshalJSON of a scheme: the literal, then the set built from
// it; on any error the receiver becomes the empty set.
template <class Parameters, class Literal, class Build>
utils::Error UnmarshalParameters(std::string_view data, Parameters& out, Build build) {
  Literal lit;
  if (utils::Error err = lit.UnmarshalJSON(data)) return err;
  utils::Result<Parameters> r = build(lit);
  if (!r.Ok()) {
    out = Parameters();
    return r.Err();
  }
  out = std::move(r).Value();
  return {};
}

}  // namespace pelorin::schemes::literal_json
