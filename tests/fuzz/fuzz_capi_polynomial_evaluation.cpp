// PolynomialEvaluation: the coefficient text (one CSV line, constant term
// first) and a ciphertext from the host, as two parts (Split/Join). The value
// at a ciphertext that decrypts decrypts; the target's own pairs (fresh
// encryptions) decrypt to the polynomial's value.
#include "fuzz_capi.hpp"

namespace fc = fuzz::capi;

namespace {

// Holds the expected values of the target's own seed inputs: File records an input with its value,
// and Find gives that value back, or null for any input that was never filed.
fc::Expected<int64_t>& Known() {
  static fc::Expected<int64_t> known;
  return known;
}

}  // namespace

std::vector<fuzz::Bytes> fc::Seeds() {
  std::vector<fuzz::Bytes> seeds;
  struct Case {
    std::string_view coefficients;
    const char* x;
    int64_t value;
  };
  // Each case is evaluated with the constant term first, e.g. "1,2,3" at 2 gives 1 + 2·2 + 3·4 =
  // 17, and "-1,0,0,1" at -3 gives -1 + (-27) = -28.
  for (const Case& c : {Case{"1,2,3", "2", 17}, Case{"1,1", "3", 4}, Case{"0.25,1", "4", 4},
                        Case{"-1,0,0,1", "-3", -28}, Case{" 2 , -1 ", "5", -3}}) {
    seeds.push_back(Known().File(Join({AsBytes(c.coefficients), EncryptedNumber(c.x)}), c.value));
  }
  const fuzz::Bytes one = EncryptedNumber("1");
  // These are paired with an encryption of 1 but not filed, so only the decryption check applies
  // to them.
  for (std::string_view c : {"1,0,0,0,0,0,0,0,1", "5", "", "1,x", "1,2\n3,4", "1e308,1e308"}) {
    seeds.push_back(Join({AsBytes(c), one}));
  }
  seeds.push_back(Join({AsBytes("1,1"), {}}));
  seeds.push_back({});
  return seeds;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string id = fc::ReadyOperator();
  const auto parts = fc::Split(data, size, 2);
  std::string coefficients = fc::Text(parts[0]);
  fc::Buffer ct(parts[1]);
  const std::optional<fuzz::Bytes> r =
      fc::Block(PolynomialEvaluation(id.data(), coefficients.data(), coefficients.size(), ct.data(), ct.size()),
                "PolynomialEvaluation");
  // Null for host input, so refusal and mismatch are only checked for filed pairs.
  const int64_t* want = Known().Find({data, size});
  if (!r) {
    FUZZ_REQUIRE(want == nullptr, "PolynomialEvaluation refused the target's own pair");
    return 0;
  }
  const std::optional<int64_t> got = fc::DecryptedNumber(*r);
  // The failure text is taken before the input ciphertext is decrypted below.
  const std::string failure = got ? "" : fc::DecryptFailure();
  // A result that does not decrypt is a finding only when the input ciphertext decrypts and the
  // result is not beyond the range.
  if (!got && !fc::DecryptedBeyondTheRange() && fc::DecryptedNumber(ct.bytes)) {
    fuzz::Fail(__FILE__, __LINE__,
               fmt::format("PolynomialEvaluation at a ciphertext that decrypts does not decrypt: {}", failure));
  }
  if (want != nullptr) {
    FUZZ_REQUIRE(got.has_value(), "PolynomialEvaluation of the target's own pair does not decrypt");
    FUZZ_REQUIRE(*got == *want, "PolynomialEvaluation gave {}, not {}", *got, *want);
  }
  return 0;
}
