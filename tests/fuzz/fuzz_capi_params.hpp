#pragma once
// What the targets of the two operator constructors share: the host's text
// from an input, the bound on the rings they may build, and seed parameters.
//
// Input: a selector byte, then the rest. An even selector makes the rest
// the parameter (or scheme-context) bytes, which the target encodes with
// EncodeBase64Url as the host does; an odd one passes the rest as the text
// itself (bad base64 included).
//
// The targets measure the readers, not the building of large rings: an
// input whose literal asks for a ring degree above 2^12 or more than 10
// moduli is skipped (parameters up to the library's own bounds are
// legitimate and cost what they ask for).
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fuzz_capi.hpp"
#include "internal/python/cryptoso/base64url.hpp"
#include "lib/schemes/scheme.hpp"
#include "pelorin/config.hpp"
#include "pelorin/core/rlwe/parameters.hpp"
#include "pelorin/schemes/bgv/parameters.hpp"
#include "pelorin/schemes/ckks/parameters.hpp"

namespace fuzz::capi {

inline constexpr int64_t kMaxFuzzLogN = 12;
inline constexpr size_t kMaxFuzzModuli = 10;

// The text the host passes, and the bytes it decodes to (none when it does not).
struct ParameterInput {
  std::string text;
  std::optional<Bytes> bytes;
};

inline ParameterInput ReadParameterInput(std::span<const uint8_t> in) {
  ParameterInput p;
  if (in.empty()) return p;
  const std::span<const uint8_t> rest = in.subspan(1);
  if (in[0] % 2 == 0) {
    p.text = internal::python::cryptoso::EncodeBase64Url(rest);
    p.bytes = Bytes(rest.begin(), rest.end());
    return p;
  }
  p.text = Text(rest);
  auto decoded = internal::python::cryptoso::DecodeBase64Url(p.text);
  if (decoded.Ok()) p.bytes = std::move(decoded).Value();
  return p;
}

// An input made of the selector and the bytes (encoded by the target) or the text.
inline Bytes ParameterBytesInput(std::span<const uint8_t> bytes) { return WithSelector(0, bytes); }
inline Bytes ParameterTextInput(std::string_view text) { return WithSelector(1, AsBytes(text)); }

// Whether a literal asks for a ring the fuzzer builds (see above). A
// literal that does not read is small: the library refuses it too.
template <class Literal>
bool SmallLiteral(std::span<const uint8_t> json) {
  Literal lit;
  if (lit.UnmarshalJSON(json)) return true;
  auto count = [](const auto& a, const auto& b) {
    return std::max(a ? a->size() : size_t{0}, b ? b->size() : size_t{0});
  };
  return lit.LogN <= kMaxFuzzLogN && count(lit.Q, lit.LogQ) + count(lit.P, lit.LogP) <= kMaxFuzzModuli;
}

// The same for scheme-context bytes, read by their type byte as the library
// reads them: 1 RLWE (a 4-byte length and the JSON; the bare JSON in the
// 32-bit library), 2 CKKS, 3 BGV (JSON); every other type builds no ring.
inline bool SmallSchemeContext(std::span<const uint8_t> ctx) {
  if (ctx.empty()) return true;
  std::span<const uint8_t> rest = ctx.subspan(1);
  switch (ctx[0]) {
    case 1:
      if constexpr (!pelorin::kLinux386) {
        if (rest.size() < 4) return true;
        const size_t n = static_cast<size_t>(rest[0]) | static_cast<size_t>(rest[1]) << 8 |
                         static_cast<size_t>(rest[2]) << 16 | static_cast<size_t>(rest[3]) << 24;
        rest = rest.subspan(4);
        rest = rest.first(std::min(n, rest.size()));
      }
      return SmallLiteral<pelorin::core::rlwe::ParametersLiteral>(rest);
    case 2:
      return SmallLiteral<pelorin::schemes::ckks::ParametersLiteral>(rest);
    case 3:
      return SmallLiteral<pelorin::schemes::bgv::ParametersLiteral>(rest);
    default:
      return true;
  }
}

// ---- seed parameters --------------------------------------------------------------

template <class T>
T MustOk(pelorin::utils::Result<T> r, const char* what) {
  if (!r.Ok()) {
    std::fprintf(stderr, "fuzz seeds: %s: %s\n", what, r.Err().Message().c_str());
    std::exit(1);
  }
  return std::move(r).Value();
}

// Small CKKS literals as the library writes them (explicit moduli): the
// standard ring, the conjugate-invariant ring, and distributions of each kind.
inline std::vector<pelorin::schemes::ckks::Parameters> SeedCkksParameters() {
  namespace ckks = pelorin::schemes::ckks;
  namespace ring = pelorin::ring;
  std::vector<ckks::Parameters> out;
  ckks::ParametersLiteral lit;
  lit.LogN = 5;
  lit.LogQ = std::vector<int64_t>{55, 45};
  lit.LogP = std::vector<int64_t>{61};
  lit.LogDefaultScale = 45;
  out.push_back(MustOk(ckks::NewParametersFromLiteral(lit), "ckks parameters"));
  lit.RingType = ring::Type::ConjugateInvariant;
  lit.LogP.reset();
  out.push_back(MustOk(ckks::NewParametersFromLiteral(lit), "ckks parameters, conjugate-invariant"));
  lit.RingType = ring::Type::Standard;
  lit.LogN = 6;
  lit.Xs = ring::Ternary{0, 16};
  lit.Xe = ring::DiscreteGaussian{3.2, 19.2};
  lit.LogDefaultScale = 40;
  out.push_back(MustOk(ckks::NewParametersFromLiteral(lit), "ckks parameters, distributions"));
  return out;
}

inline pelorin::schemes::bgv::Parameters SeedBgvParameters() {
  namespace bgv = pelorin::schemes::bgv;
  bgv::ParametersLiteral lit;
  lit.LogN = 5;
  lit.LogQ = std::vector<int64_t>{55, 45};
  lit.LogP = std::vector<int64_t>{60};
  lit.PlaintextModulus = 65537;
  return MustOk(bgv::NewParametersFromLiteral(lit), "bgv parameters");
}

}  // namespace fuzz::capi
