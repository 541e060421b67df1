#pragma once
// The parts the JSON readers and writers of the scheme parameter literals
// share: the members every scheme literal has in common with the RLWE
// literal, read with the RLWE member readers (pelorin/core/rlwe/detail/
// json_members.hpp). Header-only: each scheme package uses it without linking
// another.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pelorin/core/rlwe/detail/json_members.hpp"
#include "pelorin/ring/distribution.hpp"
#include "pelorin/utils/errors.hpp"
#include "pelorin/utils/json_input.hpp"

namespace pelorin::schemes::literal_json {

using core::rlwe::detail::AppendIntArray;
using utils::KeyEqualFold;
using core::rlwe::detail::Json;
using core::rlwe::detail::KindOf;
using core::rlwe::detail::ReadArray;
using core::rlwe::detail::ReadInt;
using core::rlwe::detail::ReadObject;
using core::rlwe::detail::ReadUint64;
using core::rlwe::detail::TypeError;
using utils::Error;

// Parses the text as one JSON value: null or an object, else an error
// naming the literal type. The shared reader refuses nesting deeper than
// utils::kMaxJSONDepth before decoding: the members are copied and printed
// recursively, and a deep enough text would overflow the stack.
inline utils::Result<Json> ParseObject(std::string_view data, std::string_view literalType) {
  utils::Result<Json> parsed = utils::ParseJSON<Json>(data);
  if (!parsed.Ok()) return parsed.Err();
  Json doc = std::move(parsed).Value();
  if (!doc.is_null() && !doc.is_object()) {
    return utils::Errorf("json: cannot unmarshal {} into value of type {}", KindOf(doc), literalType);
  }
  return doc;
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
  if (KeyEqualFold(key, "LogN")) {
    err = ReadInt(v, "LogN", &lit.LogN);
  } else if (KeyEqualFold(key, "LogNthRoot")) {
    err = ReadInt(v, "LogNthRoot", &lit.LogNthRoot);
  } else if (KeyEqualFold(key, "Q")) {
    err = ReadArray<uint64_t>(v, "Q", "[]uint64", &lit.Q, ReadUint64);
  } else if (KeyEqualFold(key, "P")) {
    err = ReadArray<uint64_t>(v, "P", "[]uint64", &lit.P, ReadUint64);
  } else if (KeyEqualFold(key, "LogQ")) {
    err = ReadArray<int64_t>(v, "LogQ", "[]int", &lit.LogQ, ReadInt);
  } else if (KeyEqualFold(key, "LogP")) {
    err = ReadArray<int64_t>(v, "LogP", "[]int", &lit.LogP, ReadInt);
  } else if (KeyEqualFold(key, "Pow2Base")) {
    int64_t ignored = 0;
    err = ReadInt(v, "Pow2Base", &ignored);
  } else if (KeyEqualFold(key, "Xe")) {
    err = ReadObject(v, "Xe", &xe);
  } else if (KeyEqualFold(key, "Xs")) {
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

// ParametersLiteral::UnmarshalJSON of a scheme: the shared members, then
// readOwn(key, value, literal) -> Error for every other member (it ignores
// the members it does not know); the distributions last. The receiver
// changes only when everything was read.
template <class Literal, class ReadOwn>
utils::Error UnmarshalLiteral(std::string_view data, std::string_view literalType, Literal& out, ReadOwn readOwn) {
  utils::Result<Json> doc = ParseObject(data, literalType);
  if (!doc.Ok()) return doc.Err();
  Literal lit;
  std::optional<nlohmann::json> xe, xs;
  if (doc.Value().is_object()) {
    for (const auto& [key, v] : doc.Value().items()) {
      utils::Error err;
      if (!ReadSharedMember(key, v, lit, xe, xs, err)) err = readOwn(key, v, lit);
      if (err) return err;
    }
  }
  if (utils::Error err = ReadDistributions(xe, xs, lit)) return err;
  out = std::move(lit);
  return {};
}

// Parameters::MarshalJSON of a scheme: the shared members, then what
// writeOwn(text) appends, then the closing brace.
template <class Literal, class WriteOwn>
utils::Result<std::string> MarshalLiteral(const Literal& lit, WriteOwn writeOwn) {
  utils::Result<std::string> shared = WriteSharedMembers(lit);
  if (!shared.Ok()) return shared.Err();
  std::string s = std::move(shared).Value();
  writeOwn(s);
  s.push_back('}');
  return s;
}

// Parameters::MarshalBinary of a scheme: the JSON text as bytes.
template <class Parameters>
utils::Result<std::vector<uint8_t>> MarshalJSONBytes(const Parameters& params) {
  utils::Result<std::string> s = params.MarshalJSON();
  if (!s.Ok()) return s.Err();
  return std::vector<uint8_t>(s.Value().begin(), s.Value().end());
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
