// Integer texts of EncryptNumber and the 8 bytes of DecryptNumber. A text
// that reads gives back its own decimal form (without a "+"); a failure is
// one of the two parser messages; a double whose rounded value lies in the
// signed 64-bit range gives that value's bytes, any other double an error.
#include <cmath>
#include <cstring>
#include <string>

#include "fuzz_check.hpp"
#include "internal/python/cryptoso/numbers.hpp"

namespace cs = internal::python::cryptoso;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto n = cs::ParseNumber(text);
  if (n.Ok()) {
    std::string want = text;
    if (!want.empty() && want[0] == '+') want.erase(0, 1);
    const bool negative = !want.empty() && want[0] == '-';
    const size_t lead = want.find_first_not_of('0', negative ? 1 : 0);
    want = lead == std::string::npos ? "0" : (negative ? "-" : "") + want.substr(lead);
    if (want == "-0") want = "0";
    FUZZ_REQUIRE(std::to_string(n.Value()) == want, "{} read as {}", text, n.Value());
  } else {
    const std::string& m = n.Err().Message();
    FUZZ_REQUIRE(m.rfind("strconv.Atoi: parsing \"", 0) == 0 &&
                     (m.ends_with(": invalid syntax") || m.ends_with(": value out of range")),
                 "message {}", m);
  }
  if (size >= 8) {
    double v;
    std::memcpy(&v, data, 8);
    auto bits = cs::NumberBits(v);
    const bool fits = std::round(v) >= -9223372036854775808.0 && std::round(v) < 9223372036854775808.0;
    FUZZ_REQUIRE(bits.Ok() == fits, "{} fits: {}", v, fits);
    if (fits) {
      FUZZ_REQUIRE(static_cast<int64_t>(bits.Value()) == static_cast<int64_t>(std::round(v)), "{} gave {}", v,
                   bits.Value());
    }
  }
  return 0;
}
