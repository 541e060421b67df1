// The ring description (JSON; the byte form is the same text).
#include "fuzz_check.hpp"
#include "pelorin/ring/ring.hpp"

namespace {
using pelorin::ring::Ring;

// Gets the ring's JSON text or fails the run, naming the stage in the message.
std::string TextOf(const Ring& r, const char* when) {
  auto t = r.MarshalJSON();
  FUZZ_REQUIRE(t.Ok(), "ring.Ring: {}: no description: {}", when, t.Err());
  return t.Value();
}

const Ring& Base() {
  // Built once: degree 16 over moduli 193 and 257, the same ring fuzz_seeds writes as the first
  // seed of this target.
  static const Ring base = pelorin::ring::NewRing(16, {193, 257}).Value();
  return base;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string baseText = TextOf(Base(), "base ring");
  const std::span<const uint8_t> in(data, size);

  // Both readers start from a copy of the base ring, so a refused read can be compared with
  // baseText.
  Ring a = Base();
  const fuzz::Error ea = a.UnmarshalJSON(in);
  Ring b = Base();
  const fuzz::Error eb = b.UnmarshalBinary(in);
  // The byte form is the same text, so the two readers must accept and refuse alike.
  FUZZ_REQUIRE(ea.Ok() == eb.Ok(), "ring.Ring: JSON reader says [{}], byte reader says [{}]", ea, eb);
  if (!ea.Ok()) {
    FUZZ_REQUIRE(TextOf(a, "after a failed read") == baseText, "ring.Ring: a failed read changed the receiver");
    return 0;
  }
  const std::string text = TextOf(a, "accepted");
  FUZZ_REQUIRE(TextOf(b, "accepted") == text, "ring.Ring: the two readers built different rings");
  auto bin = a.MarshalBinary();
  FUZZ_REQUIRE(bin.Ok() && fuzz::AsText(bin.Value()) == text, "ring.Ring: byte form differs from the JSON text");

  // A default ring reading the written text must describe the same ring and keep its degree and
  // level.
  Ring again;
  const fuzz::Error e = again.UnmarshalJSON(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  FUZZ_REQUIRE(e.Ok(), "ring.Ring: own description does not read back: [{}] on {}", e, text);
  FUZZ_REQUIRE(TextOf(again, "read back") == text, "ring.Ring: description read back describes another ring");
  FUZZ_REQUIRE(again.N() == a.N() && again.Level() == a.Level(), "ring.Ring: shape differs after reading back");
  return 0;
}
