#pragma once
// Checks shared by the parameter targets. A parameter read can end in an
// error with the empty set, or in valid parameters alone or with a warning;
// "has a value" below means the rings are in place.
#include <string>

#include "fuzz_check.hpp"
#include "pelorin/core/rlwe/parameters.hpp"

namespace fuzz {

using pelorin::core::rlwe::Parameters;

inline bool HasValue(const Parameters& p) { return p.RingQ() != nullptr; }

inline std::string JSONOf(const Parameters& p, const char* what) {
  auto t = p.MarshalJSON();
  FUZZ_REQUIRE(t.Ok(), "{}: valid parameters have no JSON text: {}", what, t.Err());
  return t.Value();
}

// Two reads of the same thing ended the same way.
inline void RequireSameOutcome(const Parameters& a, const Error& ea, const Parameters& b, const Error& eb,
                               const char* what) {
  FUZZ_REQUIRE(ea.Ok() == eb.Ok() && HasValue(a) == HasValue(b),
               "{}: outcomes differ: [{}] (value: {}) vs [{}] (value: {})", what, ea, HasValue(a), eb, HasValue(b));
  if (HasValue(a)) {
    FUZZ_REQUIRE(a.Equal(b), "{}: different parameters: {} vs {}", what, JSONOf(a, what), JSONOf(b, what));
    FUZZ_REQUIRE(ea.Message() == eb.Message(), "{}: different warnings: [{}] vs [{}]", what, ea, eb);
  }
}

// Valid parameters write a JSON text that reads back to the same parameters
// (with the same warning, if any) and writes the same text again.
inline void CheckJSONRoundTrip(const Parameters& p, const Error& warning, const char* what) {
  const std::string text = JSONOf(p, what);
  Parameters back;
  const Error e = back.UnmarshalJSON(text);
  FUZZ_REQUIRE(HasValue(back), "{}: own JSON text does not read back: [{}] on {}", what, e, text);
  RequireSameOutcome(p, warning, back, e, what);
  FUZZ_REQUIRE(JSONOf(back, what) == text, "{}: second JSON text differs from {}", what, text);
}

}  // namespace fuzz
