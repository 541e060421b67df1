#pragma once
// Member readers of the JSON parameter literals (the RLWE literal and the
// scheme literals built on it).
//
// They apply the peers' decoding rules to one member of an object, as the
// streaming reader keeps it (utils/json_input.hpp: a scalar, or an array's
// elements or an object's members as scalars):
// integers refuse fractions, exponents and values outside their type (the
// platform integer is 32 bits in the 32-bit flavour), null leaves a member
// (or an array element) as it is, and member names match by the peers' rule
// (utils/member_names.hpp). Errors name the member and the peers' type.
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
#include "pelorin/utils/json_input.hpp"
#include "pelorin/utils/member_names.hpp"

namespace pelorin::core::rlwe::detail {

using Json = nlohmann::json;
using utils::JsonKeep;
using utils::JsonMember;

// The peers' name of a JSON value's kind.
inline std::string_view KindOf(const Json& v) {
  if (v.is_number()) return "number";
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

inline utils::Error TypeError(const Json& v, std::string_view field, std::string_view type) {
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
inline utils::Error ReadInt(const Json& v, std::string_view field, int64_t* out) {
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
inline utils::Error ReadUint64(const Json& v, std::string_view field, uint64_t* out) {
  if (v.is_null()) return {};
  if (!v.is_number_unsigned()) return TypeError(v, field, "uint64");
  *out = v.get<uint64_t>();
  return {};
}

// An array of T read element by element (a null element is T{}); null makes
// it absent. The member is kept with JsonKeep::Array().
template <class T, class F>
utils::Error ReadArray(const JsonMember& v, std::string_view field, std::string_view type,
                       std::optional<std::vector<T>>* out, F readOne) {
  if (v.head.is_null()) {
    out->reset();
    return {};
  }
  if (!v.head.is_array()) return TypeError(v.head, field, type);
  std::vector<T> vals;
  vals.reserve(v.elements.size());
  for (const Json& e : v.elements) {
    T x{};
    if (utils::Error err = readOne(e, field, &x)) return err;
    vals.push_back(x);
  }
  *out = std::move(vals);
  return {};
}

// How a distribution's object is kept: its members that the distribution
// reads.
inline JsonKeep KeepDistribution() { return JsonKeep::Object(ring::IsDistributionMember); }

// A distribution's object (its members that the distribution reads); null
// makes it absent. The member is kept with KeepDistribution().
inline utils::Error ReadObject(JsonMember& v, std::string_view field,
                               std::optional<std::vector<ring::DistributionMember>>* out) {
  if (v.head.is_null()) {
    out->reset();
    return {};
  }
  if (!v.head.is_object()) return TypeError(v.head, field, "map[string]interface {}");
  *out = std::move(v.members);
  return {};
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

}  // namespace pelorin::core::rlwe::detail
