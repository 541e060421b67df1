// EncryptNumber: integer text from the host. Accepted when it is an
// optional sign and ASCII digits within the platform integer (64 bits, 32 in
// the 32-bit library), unless it lies so near an end of the 64-bit range
// (2^62 or more in magnitude) that its round trip would leave it; any other
// refusal is a conversion error. Every accepted number decrypts, and one of
// at most 2^20 in magnitude back to itself.
#include "fuzz_capi.hpp"
#include "pelorin/config.hpp"

namespace fc = fuzz::capi;

namespace {

// The number the text denotes, if it is one the library must accept.
std::optional<int64_t> Reference(std::string_view t) {
  const uint64_t max = pelorin::kLinux386 ? uint64_t{INT32_MAX} : uint64_t{INT64_MAX};
  size_t i = 0;
  const bool negative = !t.empty() && t[0] == '-';
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) i = 1;
  if (i == t.size()) return std::nullopt;
  uint64_t mag = 0;
  for (; i < t.size(); ++i) {
    if (t[i] < '0' || t[i] > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(t[i] - '0');
    if (mag > (max + 1 - d) / 10) return std::nullopt;  // beyond max + 1 either way
    mag = mag * 10 + d;
  }
  if (mag > max + (negative ? 1 : 0)) return std::nullopt;
  return negative ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag);
}

}  // namespace

std::vector<fuzz::Bytes> fc::Seeds() {
  std::vector<fuzz::Bytes> seeds;
  for (std::string_view n : {"0",
                             "-1",
                             "+42",
                             "1048576",
                             "-1048576",
                             "000000000000000000000000042",
                             "9223372036854775807",
                             "-9223372036854775808",
                             "9223372036854775808",
                             "2147483647",
                             "-2147483648",
                             "2147483648",
                             "",
                             "+",
                             "-",
                             " 1",
                             "1 ",
                             "0x10",
                             "1e3",
                             "1_000",
                             "\xd9\xa1"}) {
    seeds.push_back(ToBytes(n));
  }
  return seeds;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string id = fc::ReadyOperator();
  std::string text = fc::Text({data, size});
  const std::optional<fuzz::Bytes> ct = fc::Block(EncryptNumber(id.data(), text.data()), "EncryptNumber");
  const std::optional<int64_t> want = Reference(text);
  if (!ct) {
    const std::string msg = fc::CheckedFailure("EncryptNumber");
    if (msg.rfind("cannot encrypt the number: its round trip would leave the 64-bit range", 0) == 0) {
      FUZZ_REQUIRE(want && (*want >= (int64_t{1} << 62) || *want <= -(int64_t{1} << 62)), "{:?} refused: {}", text,
                   msg);
      return 0;
    }
    FUZZ_REQUIRE(!want, "{:?} refused: {}", text, msg);
    FUZZ_REQUIRE(msg.rfind("error during conversion: strconv.Atoi: parsing ", 0) == 0, "{:?} refused: {}", text, msg);
    return 0;
  }
  FUZZ_REQUIRE(want.has_value(), "{:?} accepted", text);
  const std::optional<int64_t> back = fc::DecryptedNumber(*ct);
  FUZZ_REQUIRE(back.has_value(), "{} is taken and does not decrypt", *want);
  if (*want >= -(int64_t{1} << 20) && *want <= (int64_t{1} << 20)) {
    FUZZ_REQUIRE(back == want, "{} decrypts to {}", *want, *back);
  }
  return 0;
}
