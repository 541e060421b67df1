// Cell texts through the platform float grammar and the lenient cell
// conversion. Accepted finite values must read back from their shortest text.
#include <cmath>
#include <cstring>

#include "fuzz_check.hpp"
#include "lib/mathutils/parse_float.hpp"
#include "lib/mathutils/to_float.hpp"
#include "pelorin/utils/gofmt.hpp"

using namespace lib::mathutils;

namespace {
void RoundTrip(double v) {
  // Infinities and NaN are returned before formatting, so only finite values must survive the
  // shortest-text round trip.
  if (!std::isfinite(v)) return;
  const std::string text = pelorin::utils::FormatFloat(v, 'e', -1);
  auto back = ParseFloat(text);
  FUZZ_REQUIRE(back.Ok(), "{} does not read back: {}", text, back.Err());
  // Comparing bytes rather than with == also separates 0 from -0, so a lost sign fails too.
  FUZZ_REQUIRE(std::memcmp(&back.Value(), &v, sizeof v) == 0, "{} reads back as another value", text);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::AsText({data, size});
  auto p = ParseFloat(text);
  // A parse failure must be a syntax or range error, matched with Is, not by message text.
  if (p.Ok()) RoundTrip(p.Value());
  else FUZZ_REQUIRE(pelorin::utils::Is(p.Err(), ErrSyntax()) || pelorin::utils::Is(p.Err(), ErrRange()), "{}", p.Err());
  // The lenient conversion may fail only with the message below, and an accepted value must never
  // be NaN.
  auto t = ToFloat(text);
  if (t.Ok()) {
    FUZZ_REQUIRE(!std::isnan(t.Value()), "NaN accepted from {}", fuzz::Hex({data, size}));
    RoundTrip(t.Value());
  } else {
    FUZZ_REQUIRE(t.Err().Message() == "invalid float value detected", "{}", t.Err());
  }
  (void)TrimSpace(text);
  (void)Quote(text);
  return 0;
}
