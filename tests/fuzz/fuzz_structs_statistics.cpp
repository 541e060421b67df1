// The CBOR list of encrypted statistics (EncryptedStatistics::UnmarshalBinary).
// A failed read leaves the list as it was; an accepted list is decrypted
// under a fixed small parameter set and its results written as JSON, which
// must fail with an error, never a fault.
#include <memory>

#include "fuzz_check.hpp"
#include "lib/structs/statistics.hpp"
#include "pelorin/core/rlwe/keygen.hpp"

namespace {

namespace ckks = pelorin::schemes::ckks;
namespace rlwe = pelorin::core::rlwe;

struct Fixture {
  ckks::Parameters params;
  std::shared_ptr<const rlwe::SecretKey> sk;
};

// The parameters of the statistics seeds (fuzz_seeds): LogN 5, LogQ {55, 45}.
const Fixture& Fix() {
  static const Fixture f = [] {
    ckks::ParametersLiteral lit;
    lit.LogN = 5;
    lit.LogQ = std::vector<int64_t>{55, 45};
    lit.LogDefaultScale = 45;
    auto p = ckks::NewParametersFromLiteral(lit);
    if (!p.Ok()) std::abort();
    Fixture out{p.Value(), nullptr};
    out.sk = std::make_shared<const rlwe::SecretKey>(rlwe::NewKeyGenerator(out.params).GenSecretKeyNew().Value());
    return out;
  }();
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in(data, size);
  lib::structs::EncryptedStatistics stats;
  stats.Value.resize(1);
  stats.Value[0].Name = "kept";
  if (pelorin::utils::Error e = stats.UnmarshalBinary(in)) {
    FUZZ_REQUIRE(stats.Value.size() == 1 && stats.Value[0].Name == "kept", "a failed read changed the list: {}", e);
    return 0;
  }
  const Fixture& f = Fix();
  ckks::Encoder enc = ckks::NewEncoder(f.params);
  auto dec = rlwe::NewDecryptor(f.params, f.sk);
  FUZZ_REQUIRE(dec.Ok(), "decryptor: {}", dec.Err());
  auto results = stats.Decrypt(enc, dec.Value());
  if (results.Failed()) return 0;
  FUZZ_REQUIRE(results.Value().size() <= stats.Value.size(), "more results than entries");
  for (const auto& r : results.Value()) {
    if (r.Quantiles) {
      FUZZ_REQUIRE(r.Quantiles->size() == (size_t{1} << (r.QuantilesKValue + 1)) + 1, "quantile list of {} for k = {}",
                   r.Quantiles->size(), r.QuantilesKValue);
    }
  }
  (void)lib::structs::MarshalStatisticResults(results.Value());
  return 0;
}
