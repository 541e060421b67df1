#pragma once
// Distribution parameters of random polynomials: a truncated discrete
// Gaussian (errors), a ternary distribution over {-1, 0, 1} (secrets and
// masks) and the uniform distribution modulo each prime (random halves of
// ciphertexts and keys), with their JSON form.
//
// The three parameter types are small plain records. `DistributionParameters`
// holds one of them, or nothing (an absent value).
#include <nlohmann/json.hpp>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "pelorin/utils/errors.hpp"

namespace pelorin::ring {

// A discrete Gaussian of standard deviation Sigma, truncated to magnitude Bound.
struct DiscreteGaussian {
  static constexpr std::string_view kTypeName = "ring.DiscreteGaussian";
  double Sigma = 0;
  double Bound = 0;

  std::string_view Type() const { return "DiscreteGaussian"; }
  // {"Type":"DiscreteGaussian","Sigma":s,"Bound":b}; zero members are left out.
  utils::Result<std::string> MarshalJSON() const;
  bool operator==(const DiscreteGaussian&) const = default;
};

// Ternary coefficients: with density P (each coefficient non-zero with
// probability P, sign fair), or with exact Hamming weight H. Exactly one of
// the two is in use.
struct Ternary {
  static constexpr std::string_view kTypeName = "ring.Ternary";
  double P = 0;
  int64_t H = 0;

  std::string_view Type() const { return "Ternary"; }
  // {"Type":"Ternary","P":p,"H":h}; zero members are left out.
  utils::Result<std::string> MarshalJSON() const;
  bool operator==(const Ternary&) const = default;
};

// Each residue uniform in [0, q_i).
struct Uniform {
  static constexpr std::string_view kTypeName = "ring.Uniform";

  std::string_view Type() const { return "Uniform"; }
  // {"Type":"Uniform"}.
  utils::Result<std::string> MarshalJSON() const;
  bool operator==(const Uniform&) const = default;
};

// One of the three parameter types, or an absent value.
class DistributionParameters {
 public:
  using Variant = std::variant<std::monostate, DiscreteGaussian, Ternary, Uniform>;

  DistributionParameters() = default;
  DistributionParameters(DiscreteGaussian v) : v_(v) {}  // NOLINT: implicit on purpose
  DistributionParameters(Ternary v) : v_(v) {}           // NOLINT
  DistributionParameters(Uniform v) : v_(v) {}           // NOLINT

  // True when no parameters are held.
  bool Empty() const { return std::holds_alternative<std::monostate>(v_); }
  // "DiscreteGaussian", "Ternary" or "Uniform"; "" when empty.
  std::string_view Type() const;
  // The held type's name as "%T" prints it ("ring.Ternary"), "<nil>" when empty.
  std::string TypeName() const;
  // The JSON object of the held type; an error when empty.
  utils::Result<std::string> MarshalJSON() const;

  // The held value of type T, or null.
  template <class T>
  const T* As() const {
    return std::get_if<T>(&v_);
  }
  const Variant& Value() const { return v_; }

  bool operator==(const DistributionParameters&) const = default;

 private:
  Variant v_;
};

// The members of a distribution's JSON object that a reader keeps, in text
// order: name and value, the value a scalar, or an empty array or object
// standing for one. A name given twice takes its last value.
using DistributionMember = std::pair<std::string, nlohmann::json>;

// Whether a distribution's JSON object member of this name is read (Type, P,
// H, Sigma, Bound; names match exactly).
bool IsDistributionMember(std::string_view name);

// Rebuilds parameters from the members of a distribution's JSON object
// (every number is taken as a 64-bit float).
utils::Result<DistributionParameters> ParametersFromMembers(std::span<const DistributionMember> members);

// Rebuilds parameters from a decoded JSON object (a map from member names to
// values).
utils::Result<DistributionParameters> ParametersFromMap(const nlohmann::json& m);

namespace detail {

// The member's number (null when the member is absent). Errors: "map
// specifies no value for <key>", "value for key <key> in map should be of
// type float".
utils::Result<double> GetFloatFromMap(const nlohmann::json* v, std::string_view key);
// The member's integral number (null when the member is absent). Errors:
// "map specifies no value for <key>", "value for key <key> in map should be
// an integer" (also for a number outside the range of the signed integer: 64
// bits, 32 bits in the 32-bit flavour).
utils::Result<int64_t> GetIntFromMap(const nlohmann::json* v, std::string_view key);

}  // namespace detail

namespace detail {
// A 64-bit float as a JSON number in the shortest decimal form that reads
// back to the same value: fixed notation for 1e-6 <= |x| < 1e21, otherwise
// "1e-7" / "1e+21" style. NaN and infinities are an error.
utils::Result<std::string> FormatJSONFloat(double v);
}  // namespace detail

}  // namespace pelorin::ring
