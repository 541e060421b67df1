// The ring type's JSON text.
#include "fuzz_check.hpp"
#include "pelorin/ring/subring.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using pelorin::ring::Type;
  // A known start value lets a refused read be checked for leaving the output alone.
  Type t = Type::ConjugateInvariant;
  const fuzz::Error e = pelorin::ring::UnmarshalJSON({data, size}, &t);
  if (!e.Ok()) {
    FUZZ_REQUIRE(t == Type::ConjugateInvariant, "ring.Type: a failed read changed the value");
    return 0;
  }
  const std::string text = pelorin::ring::MarshalJSON(t);
  // Starting from the opposite type means an accepted read that wrote nothing would fail the
  // equality below.
  Type back = t == Type::Standard ? Type::ConjugateInvariant : Type::Standard;
  const fuzz::Error eb =
      pelorin::ring::UnmarshalJSON(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), &back);
  FUZZ_REQUIRE(eb.Ok() && back == t, "ring.Type: {} does not read back: [{}]", text, eb);
  return 0;
}
