// The scale's fixed-width JSON text (also its byte form).
#include "fuzz_check.hpp"
#include "pelorin/core/rlwe/scale.hpp"

namespace {
using pelorin::core::rlwe::Scale;

// Scales match when their values compare equal and their Mod fields are equal.
bool Same(const Scale& a, const Scale& b) { return a.Cmp(b) == 0 && a.Mod == b.Mod; }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A nonzero value, 2^40, with modulus 65537, so a refused read that changes either part is
  // caught.
  static const Scale base = pelorin::core::rlwe::NewScaleModT(uint64_t{1} << 40, 65537);
  Scale s = base;
  const fuzz::Error e = s.UnmarshalJSON(fuzz::AsText({data, size}));
  Scale sb = base;
  // The byte form is the same text, so the byte reader must agree with the JSON reader.
  const fuzz::Error eb = sb.UnmarshalBinary({data, size});
  FUZZ_REQUIRE(e.Ok() == eb.Ok(), "rlwe.Scale: JSON reader says [{}], byte reader says [{}]", e, eb);
  if (!e.Ok()) {
    FUZZ_REQUIRE(Same(s, base), "rlwe.Scale: a failed read changed the scale");
    return 0;
  }
  FUZZ_REQUIRE(Same(s, sb), "rlwe.Scale: the two readers read different scales");
  auto text = s.MarshalJSON();
  FUZZ_REQUIRE(text.Ok(), "rlwe.Scale: accepted scale does not write back: {} (input {})", text.Err(),
               fuzz::AsText({data, size}));
  // The text is fixed-width: its length must be exactly kBinarySize.
  FUZZ_REQUIRE(static_cast<int64_t>(text.Value().size()) == Scale::kBinarySize, "rlwe.Scale: text of {} bytes: {}",
               text.Value().size(), text.Value());
  // A default scale reads the text, so nothing carries over from s.
  Scale back;
  const fuzz::Error ebk = back.UnmarshalJSON(text.Value());
  FUZZ_REQUIRE(ebk.Ok(), "rlwe.Scale: own text does not read back: [{}] on {}", ebk, text.Value());
  FUZZ_REQUIRE(Same(back, s), "rlwe.Scale: text reads back another scale: {}", text.Value());
  auto again = back.MarshalJSON();
  // Writing the read-back scale must give the same bytes again.
  FUZZ_REQUIRE(again.Ok() && again.Value() == text.Value(), "rlwe.Scale: second write differs: {}", text.Value());
  return 0;
}
