// Fuzz target: scheme-context bytes from the platform (a type byte, then the
// parameters of that scheme). Whatever reads must name its scheme by the
// type byte, and its parameters must write and read back as an equal
// context; nothing may escape as an exception.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "lib/schemes/scheme.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using lib::schemes::Context;
  using lib::schemes::Type;
  try {
    const std::span<const uint8_t> in(data, size);
    Context ctx;
    if (ctx.UnmarshalBinary(in)) return 0;
    const Type t = ctx.SchemeType();
    if (in[0] == 4) {
      if (ctx.Parameters || t != Type::Invalid) std::abort();
      return 0;
    }
    if (static_cast<uint8_t>(t) != in[0] || !ctx.Parameters) std::abort();
    const pelorin::utils::Result<std::vector<uint8_t>> out = ctx.Parameters->MarshalBinary();
    if (!out.Ok()) std::abort();
    std::vector<uint8_t> again{in[0]};
    again.insert(again.end(), out.Value().begin(), out.Value().end());
    Context back;
    if (back.UnmarshalBinary(again)) std::abort();
    if (back.SchemeType() != t) std::abort();
    if (!back.GetRLWEParameters().Equal(ctx.GetRLWEParameters())) std::abort();
  } catch (...) {
    std::abort();
  }
  return 0;
}
