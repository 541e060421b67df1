// Byte form of regression.Prediction; an accepted prediction is also decoded
// with a small parameter set, which must refuse what does not fit rather
// than fault.
#include "fuzz_check.hpp"
#include "pkg/smc/protocols/regression/prediction.hpp"

namespace {
namespace ckks = pelorin::schemes::ckks;
const ckks::Parameters& Params() {
  static const ckks::Parameters p = [] {
    ckks::ParametersLiteral lit;
    lit.LogN = 5;
    lit.LogQ = std::vector<int64_t>{55, 45};
    lit.LogDefaultScale = 45;
    lit.RingType = pelorin::ring::Type::ConjugateInvariant;
    return ckks::NewParametersFromLiteral(lit).Value();
  }();
  return p;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using T = pkg::smc::protocols::regression::Prediction;
  fuzz::CheckBinaryCodec<T>({data, size}, "regression.Prediction", fuzz::Fresh<T>, fuzz::ByBytes{});
  T p;
  if (p.UnmarshalBinary({data, size}).Ok()) {
    auto rows = p.Decode(Params());
    if (rows.Ok()) {
      FUZZ_REQUIRE(static_cast<int64_t>(rows.Value().size()) == p.Size, "decoded {} rows of {}", rows.Value().size(),
                   p.Size);
    }
  }
  return 0;
}
