/*
 * Decodes padded base64 text in the URL-safe alphabet into bytes, and reads a CBOR byte string or
 * null, skipping line feeds and carriage returns. DecodeBase64URL sizes an output buffer, then
 * calls DecodeQuantum repeatedly, each call consuming up to four characters from its own input
 * position and writing up to three bytes at the caller's offset. A Quantum result carries the next
 * position, the byte count, any error and whether decoding must stop. Padding ends decoding, and
 * only newlines may follow it.
 */
#include "pkg/common/serialization/base64.hpp"

#include <array>

namespace pkg::common::serialization {

namespace {

using pelorin::utils::Error;
using pelorin::utils::Result;

constexpr uint8_t kInvalid = 0xff;

// Each alphabet character maps to its index 0..63; every other byte value maps to kInvalid.
constexpr std::array<uint8_t, 256> MakeDecodeMap() {
  std::array<uint8_t, 256> m{};
  for (auto& x : m) x = kInvalid;
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  for (size_t i = 0; i < alphabet.size(); ++i) m[static_cast<uint8_t>(alphabet[i])] = static_cast<uint8_t>(i);
  return m;
}
constexpr std::array<uint8_t, 256> kDecodeMap = MakeDecodeMap();

Error Corrupt(size_t at) { return pelorin::utils::Errorf("illegal base64 data at input byte {}", at); }

bool IsNewline(char c) { return c == '\n' || c == '\r'; }

struct Quantum {
  size_t si = 0;     // next input position
  int n = 0;         // bytes produced
  Error err;
  // Set on padding or when the input ends at a quantum boundary; the caller stops after adding
  // this quantum's bytes.
  bool done = false;  // padding seen or input ended: stop after this quantum
};

// One quantum of up to four characters from src[si:], newlines skipped.
Quantum DecodeQuantum(std::string_view src, size_t si, uint8_t* dst) {
  uint8_t dbuf[4] = {0, 0, 0, 0};
  int dlen = 4;
  Quantum q;
  for (int j = 0; j < 4; ++j) {
    // Ending before the first character is a clean finish with no bytes; ending after one to three
    // characters means unpadded or cut text, reported at si - j.
    if (si == src.size()) {
      if (j == 0) return {si, 0, {}, true};
      // With padding, a quantum cut short is corrupt at its start.
      return {si, 0, Corrupt(si - static_cast<size_t>(j)), true};
    }
    const char in = src[si];
    ++si;
    const uint8_t out = kDecodeMap[static_cast<uint8_t>(in)];
    if (out != kInvalid) {
      dbuf[j] = out;
      continue;
    }
    if (IsNewline(in)) {
      // A newline does not count as one of the four characters, so j is stepped back.
      --j;
      continue;
    }
    if (in != '=') return {si, 0, Corrupt(si - 1), true};
    // Padding.
    switch (j) {
      // Padding as the first or second character leaves too few bits for a byte.
      case 0:
      case 1:
        return {si, 0, Corrupt(si - 1), true};
      // A first "=" in third place needs a second "=", possibly after newlines. For "QQ==", dlen
      // becomes 2, giving one byte.
      case 2:
        while (si < src.size() && IsNewline(src[si])) ++si;
        if (si == src.size()) return {si, 0, Corrupt(src.size()), true};
        if (src[si] != '=') return {si, 0, Corrupt(si - 1), true};
        ++si;
        break;
      default:
        break;
    }
    while (si < src.size() && IsNewline(src[si])) ++si;
    // Anything but newlines after the padding is an error at that byte.
    if (si < src.size()) q.err = Corrupt(si);
    dlen = j;
    q.done = true;
    break;
  }
  // Packs the four 6-bit values into 24 bits; only the first dlen - 1 bytes are kept, so leftover
  // bits of a padded quantum are dropped.
  const uint32_t val = (uint32_t{dbuf[0]} << 18) | (uint32_t{dbuf[1]} << 12) | (uint32_t{dbuf[2]} << 6) | dbuf[3];
  const uint8_t b[3] = {static_cast<uint8_t>(val >> 16), static_cast<uint8_t>(val >> 8), static_cast<uint8_t>(val)};
  for (int k = 0; k < dlen - 1; ++k) dst[k] = b[k];
  q.si = si;
  q.n = dlen - 1;
  return q;
}

}  // namespace

Result<std::vector<uint8_t>> DecodeBase64URL(std::string_view text) {
  // At most three bytes per four characters, plus three spare. For 5 characters that is 3 + 3 = 6
  // bytes. out is shrunk to n at the end.
  std::vector<uint8_t> out(text.size() / 4 * 3 + 3);
  size_t n = 0;
  size_t si = 0;
  while (si < text.size()) {
    Quantum q = DecodeQuantum(text, si, out.data() + n);
    n += static_cast<size_t>(q.n);
    if (q.err) return q.err;
    si = q.si;
    if (q.done) break;
  }
  out.resize(n);
  return out;
}

}  // namespace pkg::common::serialization
