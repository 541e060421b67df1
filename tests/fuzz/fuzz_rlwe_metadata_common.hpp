#pragma once
// The three metadata records share one shape of checks: the byte form (a
// fixed-width JSON text) through CheckBinaryCodec, and the JSON reader on the
// input itself, whose accepted values must write a JSON text that reads back
// equal.
#include "fuzz_check.hpp"
#include "pelorin/core/rlwe/metadata.hpp"

namespace fuzz {

template <class M>
void CheckMetaDataJSON(const M& m, const char* what) {
  auto text = m.MarshalJSON();
  FUZZ_REQUIRE(text.Ok(), "{}: accepted value has no JSON text: {}", what, text.Err());
  M back;
  const Error e = back.UnmarshalJSON(text.Value());
  FUZZ_REQUIRE(e.Ok(), "{}: its own JSON text does not read back: [{}] on {}", what, e, text.Value());
  FUZZ_REQUIRE(back.Equal(m), "{}: JSON text reads back a different value: {}", what, text.Value());
}

template <class M>
void CheckMetaData(std::span<const uint8_t> data, const char* what) {
  CheckBinaryCodec<M>(data, what, Fresh<M>, ByEqual{});
  M m;
  if (m.UnmarshalJSON(AsText(data)).Ok()) CheckMetaDataJSON(m, what);
}

}  // namespace fuzz
