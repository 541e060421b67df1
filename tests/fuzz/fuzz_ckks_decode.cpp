// Decoding of plaintexts read from bytes: the shape, metadata (slot count,
// scale, flags) and words are all attacker-chosen. Decoding must return an
// error or values, never fault or touch memory outside the plaintext.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "pelorin/core/rlwe/plaintext.hpp"
#include "pelorin/schemes/ckks/encoder.hpp"

namespace {

using namespace pelorin::schemes::ckks;

struct Fixture {
  Parameters params;
  Encoder enc;
  Encoder encArbitrary;
  static Parameters Make() {
    ParametersLiteral lit;
    lit.LogN = 5;
    lit.LogQ = std::vector<int64_t>{55, 45, 45};
    lit.LogP = std::vector<int64_t>{60};
    lit.LogDefaultScale = 45;
    return std::move(NewParametersFromLiteral(lit)).Value();
  }
  Fixture() : params(Make()), enc(params), encArbitrary(params, 80) {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture f;
  if (size < 1) return 0;
  pelorin::core::rlwe::Plaintext pt;
  if (pt.UnmarshalBinary(std::span(data + 1, size - 1))) return 0;
  Encoder& enc = (data[0] & 1) ? f.encArbitrary : f.enc;
  const double logprec = static_cast<double>(data[0] >> 1) - 16;
  std::vector<Complex128> c(40);
  std::vector<double> d(40);
  std::vector<Complex> bc(3);
  std::vector<Float> bf(3);
  (void)enc.DecodePublic(pt, std::span<Complex128>(c), logprec);
  (void)enc.DecodePublic(pt, std::span<double>(d), logprec);
  (void)enc.DecodePublic(pt, std::span<Complex>(bc), logprec);
  (void)enc.DecodePublic(pt, std::span<Float>(bf), logprec);
  return 0;
}
