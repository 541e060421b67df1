// The parameters literal's JSON reader, then the construction from the
// literal read.
#include "fuzz_rlwe_parameters_common.hpp"

namespace {
using pelorin::core::rlwe::ParametersLiteral;

// Equality over the compared literal fields; the scale counts as equal when Cmp gives 0 and Mod
// matches.
bool SameLiteral(const ParametersLiteral& a, const ParametersLiteral& b) {
  return a.LogN == b.LogN && a.LogNthRoot == b.LogNthRoot && a.Q == b.Q && a.P == b.P && a.LogQ == b.LogQ &&
         a.LogP == b.LogP && a.Xe == b.Xe && a.Xs == b.Xs && a.RingType == b.RingType &&
         a.DefaultScale.Cmp(b.DefaultScale) == 0 && a.DefaultScale.Mod == b.DefaultScale.Mod &&
         a.NTTFlag == b.NTTFlag;
}

// A starting literal with many fields set, so a refused read that touches any of them shows up in
// SameLiteral.
ParametersLiteral Base() {
  ParametersLiteral lit;
  lit.LogN = 4;
  lit.Q = std::vector<uint64_t>{193, 257};
  lit.P = std::vector<uint64_t>{449};
  lit.LogQ = std::vector<int64_t>{30};
  lit.Xs = pelorin::ring::Ternary{0, 4};
  lit.RingType = pelorin::ring::Type::ConjugateInvariant;
  lit.DefaultScale = pelorin::core::rlwe::NewScale(1024);
  lit.NTTFlag = true;
  return lit;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* what = "rlwe.ParametersLiteral";
  // Built once and copied for each input, so every read starts from the same literal.
  static const ParametersLiteral base = Base();
  ParametersLiteral lit = base;
  const fuzz::Error e = lit.UnmarshalJSON(fuzz::AsText({data, size}));
  if (!e.Ok()) {
    FUZZ_REQUIRE(SameLiteral(lit, base), "{}: a failed read changed the literal ([{}])", what, e);
    return 0;
  }
  // Whatever was read builds parameters or fails with an error; built
  // parameters give back a literal that builds the same parameters.
  auto r = pelorin::core::rlwe::NewParametersFromLiteral(lit);
  // A literal that does not build is no finding; a built one may still carry an error, which is
  // used below as its warning.
  if (!r.HasValue()) return 0;
  const fuzz::Parameters& p = r.Value();
  // The literal that the built parameters report must build again, to equal parameters with the
  // same warning.
  auto again = pelorin::core::rlwe::NewParametersFromLiteral(p.ParametersLiteral());
  FUZZ_REQUIRE(again.HasValue(), "{}: the literal of built parameters does not build: {}", what, again.Err());
  fuzz::RequireSameOutcome(p, r.Err(), again.Value(), again.Err(), what);
  return 0;
}
