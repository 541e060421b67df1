#include "internal/python/cryptoso/base64url.hpp"

#include <array>

#include "pelorin/utils/secure_wipe.hpp"

namespace internal::python::cryptoso {

namespace utils = pelorin::utils;

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr uint8_t kInvalid = 0xff;

constexpr std::array<uint8_t, 256> DecodeMap() {
  std::array<uint8_t, 256> m{};
  for (auto& v : m) v = kInvalid;
  for (uint8_t i = 0; i < 64; ++i) m[static_cast<uint8_t>(kAlphabet[i])] = i;
  return m;
}
constexpr std::array<uint8_t, 256> kDecode = DecodeMap();

bool IsLineBreak(char c) { return c == '\n' || c == '\r'; }

utils::Error Corrupt(size_t offset) { return utils::Errorf("illegal base64 data at input byte {}", offset); }

// A failure after part of the output was written: the decoded bytes may be
// secret, so they are wiped before the vector is freed.
utils::Error Fail(std::vector<uint8_t>& out, size_t offset) {
  utils::SecureWipe(out.data(), out.size());
  return Corrupt(offset);
}

}  // namespace

std::string EncodeBase64Url(std::span<const uint8_t> bytes) {
  std::string out;
  // The exact length up front: no reallocation leaves copies of the bytes behind.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = uint32_t{bytes[i]} << 16 | uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
    out.push_back(kAlphabet[v >> 18 & 63]);
    out.push_back(kAlphabet[v >> 12 & 63]);
    out.push_back(kAlphabet[v >> 6 & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t v = uint32_t{bytes[i]} << 16;
    if (rest == 2) v |= uint32_t{bytes[i + 1]} << 8;
    out.push_back(kAlphabet[v >> 18 & 63]);
    out.push_back(kAlphabet[v >> 12 & 63]);
    out.push_back(rest == 2 ? kAlphabet[v >> 6 & 63] : '=');
    out.push_back('=');
  }
  return out;
}

utils::Result<std::vector<uint8_t>> DecodeBase64Url(std::string_view src) {
  std::vector<uint8_t> out;
  out.reserve(src.size() / 4 * 3 + 3);
  size_t si = 0;
  // One quantum of up to four symbols per round, as the peers' decoder reads it.
  while (si < src.size()) {
    uint8_t d[4] = {0, 0, 0, 0};
    size_t dlen = 4;
    size_t trailing = 0;  // offset of bytes after the padding, when there are any
    for (size_t j = 0; j < 4; ++j) {
      if (si == src.size()) {
        if (j == 0) return out;
        // Padding is required: a short final quantum is corrupt.
        return Fail(out, si - j);
      }
      const char in = src[si++];
      const uint8_t v = kDecode[static_cast<uint8_t>(in)];
      if (v != kInvalid) {
        d[j] = v;
        continue;
      }
      if (IsLineBreak(in)) {
        --j;
        continue;
      }
      if (in != '=') return Fail(out, si - 1);
      // Padding: allowed after two symbols ("==") or three ("=").
      if (j < 2) return Fail(out, si - 1);
      if (j == 2) {
        while (si < src.size() && IsLineBreak(src[si])) ++si;
        if (si == src.size()) return Fail(out, src.size());
        if (src[si] != '=') return Fail(out, si - 1);
        ++si;
      }
      while (si < src.size() && IsLineBreak(src[si])) ++si;
      if (si < src.size()) trailing = si;
      dlen = j;
      break;
    }
    const uint32_t v = uint32_t{d[0]} << 18 | uint32_t{d[1]} << 12 | uint32_t{d[2]} << 6 | d[3];
    out.push_back(static_cast<uint8_t>(v >> 16));
    if (dlen >= 3) out.push_back(static_cast<uint8_t>(v >> 8));
    if (dlen == 4) out.push_back(static_cast<uint8_t>(v));
    if (trailing != 0) return Fail(out, trailing);
  }
  return out;
}

}  // namespace internal::python::cryptoso
