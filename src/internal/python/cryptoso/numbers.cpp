#include "internal/python/cryptoso/numbers.hpp"

#include <cmath>

#include "internal/python/cryptoso/frame.hpp"
#include "pelorin/config.hpp"
#include "pelorin/utils/gofmt.hpp"
#include "pelorin/utils/goparse.hpp"

namespace internal::python::cryptoso {

pelorin::utils::Result<int64_t> ParseNumber(std::string_view text) {
  const auto fail = [&](std::string_view why) {
    return pelorin::utils::Errorf("strconv.Atoi: parsing {}: {}", pelorin::utils::Quote(text), why);
  };
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return fail("invalid syntax");
  const uint64_t limit = pelorin::kLinux386 ? (uint64_t{1} << 31) : (uint64_t{1} << 63);
  // The magnitude may reach limit for a negative number only.
  const uint64_t most = negative ? limit : limit - 1;
  uint64_t magnitude = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return fail("invalid syntax");
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // The first digit that overflows ends the reading, as the peers' parser does.
    if (magnitude > (most - d) / 10) return fail("value out of range");
    magnitude = magnitude * 10 + d;
  }
  return negative ? static_cast<int64_t>(~magnitude + 1) : static_cast<int64_t>(magnitude);
}

pelorin::utils::Result<uint64_t> NumberBits(double value) {
  const double r = std::round(value);  // halves away from zero
  constexpr double kTwo63 = 9223372036854775808.0;
  // NaN fails both comparisons.
  if (!(r >= -kTwo63 && r < kTwo63)) {
    // The value is the caller's secret: the error names it, the log does not.
    SetFailureLog(
        "the decrypted value does not fit a 64-bit integer (-9223372036854775808 to 9223372036854775807); the value "
        "is not logged");
    return pelorin::utils::Errorf(
        "decrypted value {} does not fit a 64-bit integer (-9223372036854775808 to 9223372036854775807)",
        pelorin::utils::FormatFloatV(value));
  }
  if (r >= 0) return static_cast<uint64_t>(r);
  return ~static_cast<uint64_t>(-r) + 1;
}

pelorin::utils::Error CheckNumberComesBack(double decoded, double noiseReach) {
  const double far = std::round(decoded < 0 ? decoded - noiseReach : decoded + noiseReach);
  constexpr double kTwo63 = 9223372036854775808.0;
  if (far >= -kTwo63 && far < kTwo63) return {};  // as NumberBits takes it
  return pelorin::utils::Error::New(
      "cannot encrypt the number: its round trip would leave the 64-bit range (-9223372036854775808 to "
      "9223372036854775807): the number travels as a double, and at these parameters one this near the end of the "
      "range decrypts beyond it");
}

bool NumberNearTheEnds(double value, int n, double noiseBound, double scale) {
  const double reach = std::fabs(value) + static_cast<double>(n) * (0.5 + noiseBound) / scale;
  return !(reach < 0x1p62);  // NaN: judged too
}

}  // namespace internal::python::cryptoso
