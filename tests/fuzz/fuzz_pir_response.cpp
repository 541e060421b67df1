// Fuzz target: retrieval answers from the platform. Byte 0 chooses which of
// the two components arrive reduced to q0 (bits 0 and 1) and the output
// length (bits 2..7); the rest is the answer, decrypted under a fixed key of
// a small parameter set (N = 16, at most two ciphertexts). Nothing may
// escape or overrun; an accepted answer must have consumed every byte.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "fuzz_check.hpp"
#include "pelorin/core/rlwe/keygen.hpp"
#include "pkg/smc/protocols/pir/response.hpp"

namespace {

namespace pir = pkg::smc::protocols::pir;

struct Fixture {
  pir::Parameters params[4];
  std::shared_ptr<pelorin::core::rlwe::SecretKey> sk;
};

const Fixture& Get() {
  static const Fixture f = [] {
    Fixture x;
    for (int mode = 0; mode < 4; ++mode) {
      pir::ParametersLiteral lit;
      lit.LogN = 4;
      lit.LogQ0 = 30;
      lit.LogQ1 = 20;
      lit.H = 4;
      lit.ChunkSize = 8;
      lit.DecompL = lit.DecompDK = 8;
      lit.DecompExtract = 4;
      lit.QuantizeAfterEvalc0 = (mode & 1) != 0;
      lit.QuantizeAfterEvalc1 = (mode & 2) != 0;
      lit.L = 2;
      lit.D = 2;
      lit.K = 1;
      lit.ObjectSize = 20;
      lit.ValueNames = std::vector<std::string>{"a", "b", "c"};
      pelorin::utils::Result<pir::Parameters> p = pir::NewParametersFromLiteral(lit);
      if (!p.Ok()) std::abort();
      x.params[mode] = std::move(p).Value();
    }
    uint8_t counter = 1;
    auto entropy = [&counter](std::span<uint8_t> b) -> pelorin::utils::Error {
      for (uint8_t& v : b) v = counter++;
      return {};
    };
    auto kg = pelorin::core::rlwe::detail::NewKeyGeneratorFromEntropy(x.params[0], entropy);
    if (!kg.Ok()) std::abort();
    x.sk = std::make_shared<pelorin::core::rlwe::SecretKey>(kg.Value().GenSecretKeyNew().Value());
    return x;
  }();
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const Fixture& f = Get();
  const int mode = data[0] & 3;
  pir::Decryptor dec(f.sk, f.params[mode]);
  std::vector<uint8_t> out(static_cast<size_t>(data[0] >> 2), 0);
  const std::span<const uint8_t> resp(data + 1, size - 1);
  const pelorin::utils::Error err = dec.Decrypt(resp, out);
  (void)err;
  const pelorin::utils::Result<std::vector<uint16_t>> vals = pir::DecryptVector(dec, resp);
  FUZZ_REQUIRE(vals.Ok() == !err, "DecryptVector and Decrypt disagree: {}", err.Message());
  if (vals.Ok()) FUZZ_REQUIRE(vals.Value().size() == 3, "three values");
  return 0;
}
