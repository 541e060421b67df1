/*
 * Turns the three distribution parameter types into JSON text and rebuilds a
 * DistributionParameters from decoded JSON members. FormatJSONFloat writes each double from the
 * shortest round-trip digits of std::to_chars: exponent form for tiny or huge magnitudes, fixed
 * notation otherwise. ParametersFromMap keeps only the five known keys and passes them to
 * ParametersFromMembers. That function picks the type and checks its fields through
 * GetFloatFromMap and GetIntFromMap. The 32-bit flavour (kLinux386) changes error wording, the
 * integer range and the Ternary field check.
 */
#include "pelorin/ring/distribution.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "pelorin/config.hpp"
#include "pelorin/utils/clip.hpp"

namespace pelorin::ring {

using utils::Error;
using utils::Errorf;
using utils::Result;

namespace detail {

Result<std::string> FormatJSONFloat(double v) {
  if (std::isnan(v)) return Error::New("json: unsupported value: NaN");
  if (std::isinf(v)) return Error::New(v > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
  char buf[64];
  const double a = std::fabs(v);
  // Zero never takes exponent form, so it becomes "0e+00" below and comes out as "0".
  const bool expForm = a != 0 && (a < 1e-6 || a >= 1e21);
  auto res = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
  std::string s(buf, res.ptr);
  if (expForm) {
    // "1e-07" -> "1e-7" (a single leading zero of a negative exponent goes).
    const size_t n = s.size();
    // The check only matches a two-digit exponent, e.g. "1e-07" becomes "1e-7". Positive exponents
    // such as "1e+21" keep their sign and zero.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
    return s;
  }
  // Shortest digits and decimal exponent, laid out in fixed notation.
  std::string out;
  size_t i = 0;
  if (s[0] == '-') {
    out.push_back('-');
    i = 1;
  }
  const size_t e = s.find('e');
  std::string digits;
  for (size_t k = i; k < e; ++k)
    if (s[k] != '.') digits.push_back(s[k]);
  // std::stoi accepts the leading '+' of a positive exponent, e.g. "+03" gives 3.
  const int exp10 = std::stoi(s.substr(e + 1));
  const int nd = static_cast<int>(digits.size());
  const int point = exp10 + 1;  // digits before the decimal point
  // For 0.00125, to_chars gives "1.25e-03": digits "125", exp10 -3, point -2, so the result is
  // "0." then two zeros then "125".
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (point >= nd) {
    out += digits;
    out.append(static_cast<size_t>(point - nd), '0');
  } else {
    out += digits.substr(0, static_cast<size_t>(point));
    out.push_back('.');
    out += digits.substr(static_cast<size_t>(point));
  }
  return out;
}

}  // namespace detail

Result<std::string> DiscreteGaussian::MarshalJSON() const {
  std::string out = R"({"Type":"DiscreteGaussian")";
  // Zero-valued fields are left out, so a zero Sigma or Bound does not appear in the output.
  if (Sigma != 0) {
    auto s = detail::FormatJSONFloat(Sigma);
    if (!s.Ok()) return s.Err();
    out += R"(,"Sigma":)" + s.Value();
  }
  if (Bound != 0) {
    auto s = detail::FormatJSONFloat(Bound);
    if (!s.Ok()) return s.Err();
    out += R"(,"Bound":)" + s.Value();
  }
  out += "}";
  return out;
}

Result<std::string> Ternary::MarshalJSON() const {
  std::string out = R"({"Type":"Ternary")";
  if (P != 0) {
    auto s = detail::FormatJSONFloat(P);
    if (!s.Ok()) return s.Err();
    out += R"(,"P":)" + s.Value();
  }
  // H is an integer and is written with std::to_string, not the float formatter.
  if (H != 0) out += R"(,"H":)" + std::to_string(H);
  out += "}";
  return out;
}

Result<std::string> Uniform::MarshalJSON() const { return std::string(R"({"Type":"Uniform"})"); }

std::string_view DistributionParameters::Type() const {
  return std::visit(
      [](const auto& v) -> std::string_view {
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::monostate>) return "";
        else return v.Type();
      },
      v_);
}

std::string DistributionParameters::TypeName() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        // An empty variant is named "<nil>" here, and MarshalJSON refuses it with an error.
        if constexpr (std::is_same_v<T, std::monostate>) return "<nil>";
        else return std::string(T::kTypeName);
      },
      v_);
}

Result<std::string> DistributionParameters::MarshalJSON() const {
  return std::visit(
      [](const auto& v) -> Result<std::string> {
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::monostate>)
          return Error::New("json: unsupported value: <nil>");
        else return v.MarshalJSON();
      },
      v_);
}

Result<double> detail::GetFloatFromMap(const nlohmann::json* v, std::string_view key) {
  if (v == nullptr) return Errorf("map specifies no value for {}", key);
  if (!v->is_number()) return Errorf("value for key {} in map should be of type float", key);
  return v->get<double>();
}

Result<int64_t> detail::GetIntFromMap(const nlohmann::json* v, std::string_view key) {
  if (v == nullptr) return Errorf("map specifies no value for {}", key);
  if (!v->is_number()) return Errorf("value for key {} in map should be an integer", key);
  // The number is read as a double, so integers above 2^53 have already been rounded to a nearby
  // double before the check.
  const double f = v->get<double>();
  // The signed integer is 64 bits wide, 32 bits in the 32-bit flavour; a
  // number outside its range (or with a fractional part) is refused.
  const double lim = kLinux386 ? 2147483648.0 : 9223372036854775808.0;
  // The negated comparisons also refuse NaN. The range is [-lim, lim), so -2^63 passes and 2^63
  // does not.
  if (!(f == std::trunc(f)) || !(f >= -lim && f < lim))
    return Errorf("value for key {} in map should be an integer", key);
  return static_cast<int64_t>(f);
}

bool IsDistributionMember(std::string_view name) {
  return name == "Type" || name == "P" || name == "H" || name == "Sigma" || name == "Bound";
}

Result<DistributionParameters> ParametersFromMembers(std::span<const DistributionMember> members) {
  // The last member of a name wins, as in a decoded map.
  const auto find = [members](std::string_view name) -> const nlohmann::json* {
    // Searching from the back makes a repeated key resolve to its last occurrence.
    for (auto it = members.rbegin(); it != members.rend(); ++it) {
      if (it->first == name) return &it->second;
    }
    return nullptr;
  };
  const nlohmann::json* t = find("Type");
  if (t == nullptr) return Error::New("map specifies no distribution type");
  if (!t->is_string()) return Error::New("value for key Type of map should be of type string");
  const std::string& type = t->get_ref<const std::string&>();

  if (type == "Ternary") {
    const nlohmann::json* pv = find("P");
    const nlohmann::json* hv = find("H");
    double p = 0;
    int64_t h = 0;
    if (pv != nullptr) {
      auto r = detail::GetFloatFromMap(pv, "P");
      if (!r.Ok()) {
        // The 32-bit flavour returns the inner error unwrapped. The other flavour prefixes it with
        // the field name.
        if constexpr (kLinux386) return r.Err();
        return Errorf("unable to parse ternary parameters P: {}", r.Err());
      }
      p = r.Value();
    }
    if (hv != nullptr) {
      auto r = detail::GetIntFromMap(hv, "H");
      if (!r.Ok()) {
        if constexpr (kLinux386) return r.Err();
        return Errorf("unable to parse ternary parameters H: {}", r.Err());
      }
      h = r.Value();
    }
    if constexpr (kLinux386) {
      // The 32-bit flavour counts fields that are present, so {"P":0,"H":3} is refused. The other
      // flavour counts nonzero values, so the same map is accepted as H = 3.
      if ((pv != nullptr) == (hv != nullptr)) return Error::New("exactly one of the field P or H need to be set");
    } else {
      if ((p != 0) == (h != 0)) return Error::New("exactly one of the fields P or H need to be set");
    }
    return DistributionParameters(Ternary{p, h});
  }
  if (type == "Uniform") return DistributionParameters(Uniform{});
  if (type == "DiscreteGaussian") {
    // Both Sigma and Bound are required. A missing key gives the "no value" error.
    auto sigma = detail::GetFloatFromMap(find("Sigma"), "Sigma");
    if (!sigma.Ok()) return sigma.Err();
    auto bound = detail::GetFloatFromMap(find("Bound"), "Bound");
    if (!bound.Ok()) return bound.Err();
    return DistributionParameters(DiscreteGaussian{sigma.Value(), bound.Value()});
  }
  return Errorf("distribution type {} does not exist", utils::ClipValue(type));
}

Result<DistributionParameters> ParametersFromMap(const nlohmann::json& m) {
  // A non-object gets the same message as a map without Type.
  if (!m.is_object()) return Error::New("map specifies no distribution type");
  std::vector<DistributionMember> members;
  for (const auto& [k, v] : m.items()) {
    // Arrays and objects are replaced by an empty value of the same JSON type, which then fails
    // the number or string checks. Keys outside the five known names are dropped.
    if (IsDistributionMember(k)) members.emplace_back(k, v.is_structured() ? nlohmann::json(v.type()) : v);
  }
  return ParametersFromMembers(members);
}

}  // namespace pelorin::ring
