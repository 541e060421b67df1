// DecryptNumber: the byte form of a ciphertext from the host. A form that
// decrypts gives exactly 8 bytes; the target's own encryptions decrypt to
// their numbers.
#include "fuzz_capi.hpp"

namespace fc = fuzz::capi;

namespace {
fc::Expected<int64_t> known;
}  // namespace

std::vector<fuzz::Bytes> fc::Seeds() {
  std::vector<fuzz::Bytes> seeds;
  for (int64_t n : {int64_t{0}, int64_t{-12345}, int64_t{2147483647}}) {
    seeds.push_back(known.File(EncryptedNumber(std::to_string(n).c_str()), n));
  }
  seeds.push_back({});
  return seeds;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::optional<int64_t> got = fc::DecryptedNumber({data, size});
  if (const int64_t* want = known.Find({data, size})) {
    FUZZ_REQUIRE(got == *want, "the target's own encryption of {} decrypts to {}", *want,
                 got ? fmt::format("{}", *got) : "a failure");
  }
  return 0;
}
