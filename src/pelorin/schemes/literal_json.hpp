#pragma once
// The parts the JSON readers and writers of the scheme parameter literals
// share: the members every scheme literal has in common with the RLWE
// literal, read with the RLWE member readers (pelorin/core/rlwe/detail/
// json_members.hpp). Header-only: each scheme package uses it without linking
// another.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <iterator>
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
using utils::JsonKeep;
using utils::JsonMember;
using utils::Error;

// The distribution's JSON object, "null" when it is empty.
inline utils::Result<std::string> DistributionJSON(const ring::DistributionParameters& d) {
  if (d.Empty()) return std::string("null");
  utils::Result<std::string> j = d.MarshalJSON();
  if (!j.Ok()) return utils::Errorf("json: error calling MarshalJSON for type {}: {}", d.TypeName(), j.Err());
  return j;
}

// The members every scheme literal shares with the RLWE literal (LogN,
// LogNthRoot, Q, P, LogQ, LogP, Pow2Base, Xe, Xs), matched case-insensitively.
enum class Shared { kLogN, kLogNthRoot, kQ, kP, kLogQ, kLogP, kPow2Base, kXe, kXs, kNone };

inline Shared SharedMember(std::string_view key) {
  static constexpr std::string_view kNames[] = {"LogN", "LogNthRoot", "Q",        "P", "LogQ",
                                                "LogP", "Pow2Base",   "Xe",       "Xs"};
  for (size_t f = 0; f < std::size(kNames); ++f) {
    if (KeyEqualFold(key, kNames[f])) return static_cast<Shared>(f);
  }
  return Shared::kNone;
}

// What the reader keeps of a shared member's value.
inline JsonKeep KeepShared(Shared f) {
  switch (f) {
    case Shared::kQ:
    case Shared::kP:
    case Shared::kLogQ:
    case Shared::kLogP:
      return JsonKeep::Array();
    case Shared::kXe:
    case Shared::kXs:
      return core::rlwe::detail::KeepDistribution();
    default:
      return JsonKeep::Head();
  }
}

// Reads a shared member. The distributions are kept as their members in xe
// and xs and rebuilt by ReadDistributions once every member has been seen.
template <class Literal>
utils::Error ReadSharedMember(Shared f, JsonMember& m, Literal& lit,
                              std::optional<std::vector<ring::DistributionMember>>& xe,
                              std::optional<std::vector<ring::DistributionMember>>& xs) {
  const Json& v = m.head;
  switch (f) {
    case Shared::kLogN:
      return ReadInt(v, "LogN", &lit.LogN);
    case Shared::kLogNthRoot:
      return ReadInt(v, "LogNthRoot", &lit.LogNthRoot);
    case Shared::kQ:
      return ReadArray<uint64_t>(m, "Q", "[]uint64", &lit.Q, ReadUint64);
    case Shared::kP:
      return ReadArray<uint64_t>(m, "P", "[]uint64", &lit.P, ReadUint64);
    case Shared::kLogQ:
      return ReadArray<int64_t>(m, "LogQ", "[]int", &lit.LogQ, ReadInt);
    case Shared::kLogP:
      return ReadArray<int64_t>(m, "LogP", "[]int", &lit.LogP, ReadInt);
    case Shared::kPow2Base: {
      int64_t ignored = 0;
      return ReadInt(v, "Pow2Base", &ignored);
    }
    case Shared::kXe:
      return ReadObject(m, "Xe", &xe);
    case Shared::kXs:
      return ReadObject(m, "Xs", &xs);
    case Shared::kNone:
      break;
  }
  return {};
}

// Rebuilds the distributions kept by ReadSharedMember, the secret one first so
// that its error wins.
template <class Literal>
utils::Error ReadDistributions(const std::optional<std::vector<ring::DistributionMember>>& xe,
                               const std::optional<std::vector<ring::DistributionMember>>& xs, Literal& lit) {
  if (xs) {
    utils::Result<ring::DistributionParameters> d = ring::ParametersFromMembers(*xs);
    if (!d.Ok()) return d.Err();
    lit.Xs = d.Value();
  }
  if (xe) {
    utils::Result<ring::DistributionParameters> d = ring::ParametersFromMembers(*xe);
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

// ParametersLiteral::UnmarshalJSON of a scheme: the text streamed
// (utils::ReadJSONMembers), null or an object, else an error naming the
// literal type; the shared members, then readOwn(key, value, literal) ->
// Error for every other member, given its value's head (a scalar, or an empty
// array or object standing for one; it ignores the members it does not
// know); the distributions last. The receiver changes only when everything
// was read.
template <class Literal, class ReadOwn>
utils::Error UnmarshalLiteral(std::string_view data, std::string_view literalType, Literal& out, ReadOwn readOwn) {
  Literal lit;
  std::optional<std::vector<ring::DistributionMember>> xe, xs;
  const auto keep = [](std::string_view key) {
    const Shared f = SharedMember(key);
    return f == Shared::kNone ? JsonKeep::Head() : KeepShared(f);
  };
  const auto take = [&](std::string_view key, JsonMember& m) -> utils::Error {
    const Shared f = SharedMember(key);
    if (f != Shared::kNone) return ReadSharedMember(f, m, lit, xe, xs);
    return readOwn(key, m.head, lit);
  };
  utils::JsonLeaf doc;
  if (utils::Error err = utils::ReadJSONMembers(data, &doc, keep, take)) return err;
  if (!doc.is_null() && !doc.is_object()) {
    return utils::Errorf("json: cannot unmarshal {} into value of type {}", KindOf(doc), literalType);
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
