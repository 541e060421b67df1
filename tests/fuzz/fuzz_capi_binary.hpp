#pragma once
// What the targets of Add and Multiply share. Input: two ciphertext byte
// forms (Split/Join). An accepted pair of ciphertexts that decrypt gives a
// ciphertext that decrypts; the target's own pairs of fresh encryptions
// decrypt to the sum or the product of their numbers.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_capi.hpp"

namespace fuzz::capi {

using BinaryExport = void* (*)(char*, void*, void*, size_t, size_t);

// Pairs of fresh encryptions with their expected results, a pair with an
// empty or cut member, and one with the members swapped in size.
template <class Op>
std::vector<Bytes> BinarySeeds(Op op, Expected<int64_t>& known) {
  std::vector<Bytes> seeds;
  for (auto [a, b] : {std::pair<int64_t, int64_t>{3, -7}, {0, 1000}, {-12, -12}, {1, 1}}) {
    const Bytes x = EncryptedNumber(std::to_string(a).c_str());
    const Bytes y = EncryptedNumber(std::to_string(b).c_str());
    seeds.push_back(known.File(Join({x, y}), op(a, b)));
  }
  const Bytes five = EncryptedNumber("5");
  seeds.push_back(Join({five, {}}));
  seeds.push_back(Join({std::span<const uint8_t>(five).first(five.size() - 1), five}));
  seeds.push_back({});
  return seeds;
}

inline int RunBinary(BinaryExport fn, const char* name, const Expected<int64_t>& known, const uint8_t* data,
                     size_t size) {
  std::string id = ReadyOperator();
  const auto parts = Split(data, size, 2);
  Buffer a(parts[0]), b(parts[1]);
  const std::optional<Bytes> r = Block(fn(id.data(), a.data(), b.data(), a.size(), b.size()), name);
  const int64_t* want = known.Find({data, size});
  if (!r) {
    FUZZ_REQUIRE(want == nullptr, "{} refused the target's own pair", name);
    return 0;
  }
  // Inputs that decrypt give a result that does (metadata the decoder
  // refuses, such as a slot count beyond the ring's, passes through Add).
  const std::optional<int64_t> got = DecryptedNumber(*r);
  const std::string failure = got ? "" : DecryptFailure();
  if (!got && !DecryptedBeyondTheRange() && DecryptedNumber(a.bytes) && DecryptedNumber(b.bytes)) {
    Fail(__FILE__, __LINE__, fmt::format("{} of ciphertexts that decrypt does not decrypt: {}", name, failure));
  }
  if (want != nullptr) {
    FUZZ_REQUIRE(got.has_value(), "{} of the target's own pair does not decrypt", name);
    FUZZ_REQUIRE(*got == *want, "{} gave {}, not {}", name, *got, *want);
  }
  return 0;
}

}  // namespace fuzz::capi
