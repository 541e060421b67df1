// DecodeBase64Url with DecodeBase64UrlSize: text from the host, which asks
// for the size first and then for the raw block of that many bytes. Both
// succeed or both fail ("illegal base64 data at input byte N", N within the
// text); what decodes encodes again to the text's canonical form: the text
// without its line breaks, with the bits below the last whole byte cleared.
#include "fuzz_capi.hpp"

namespace fc = fuzz::capi;

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The canonical form of a text that decodes: line breaks dropped, and in the
// last group a character that carries fewer than 6 bits of a byte has the
// bits below them cleared.
std::string Canonical(std::string_view text) {
  std::string s;
  for (char c : text) {
    if (c != '\r' && c != '\n') s.push_back(c);
  }
  if (s.size() >= 4 && s.back() == '=') {
    const bool one = s[s.size() - 2] == '=';  // "xx==": one byte, 4 spare bits; "xxx=": two, 2 spare
    const size_t at = s.size() - (one ? 3 : 2);
    const size_t v = kAlphabet.find(s[at]);
    if (v != std::string_view::npos) s[at] = kAlphabet[v & (one ? 0x30 : 0x3c)];
  }
  return s;
}

}  // namespace

std::vector<fuzz::Bytes> fc::Seeds() {
  std::vector<fuzz::Bytes> seeds;
  for (std::string_view raw :
       {std::string_view(""), std::string_view("a"), std::string_view("ab"), std::string_view("abc"), kSmallParams}) {
    seeds.push_back(ToBytes(B64(raw)));
  }
  // Line breaks anywhere, spare bits set, bad characters, bad padding, a
  // standard-alphabet text, and a NUL that ends the host's text early.
  for (std::string_view text : {"YW\r\nJj\n", "YR==", "YWJ=", "YW*j", "YQ=", "YQ==YQ==", "+/8="}) {
    seeds.push_back(ToBytes(text));
  }
  seeds.push_back(ToBytes(std::string_view("YW\0Jj", 5)));
  return seeds;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fc::Quiet();
  const std::string text = fc::Text({data, size});
  const std::optional<fuzz::Bytes> bytes = fc::HostDecode(text);
  if (!bytes) {
    const std::string msg = fc::CheckedFailure("DecodeBase64Url");
    const std::string prefix = "illegal base64 data at input byte ";
    FUZZ_REQUIRE(msg.rfind(prefix, 0) == 0, "message {}", msg);
    FUZZ_REQUIRE(std::strtoull(msg.c_str() + prefix.size(), nullptr, 10) <= text.size(), "offset beyond {}: {}",
                 text.size(), msg);
    return 0;
  }
  fc::Buffer raw(*bytes);
  const std::optional<std::string> again = fc::CString(EncodeBase64Url(raw.data(), raw.size()), "EncodeBase64Url");
  FUZZ_REQUIRE(again.has_value(), "EncodeBase64Url failed on {} decoded bytes", bytes->size());
  FUZZ_REQUIRE(*again == Canonical(text), "{:?} decodes to bytes that encode to {:?}", text, *again);
  return 0;
}
