#pragma once
// Which field a member key of a JSON or CBOR object names, by the peers'
// decoding rule: a key selects the field whose name it equals exactly; when
// there is none, the first field whose name it equals under Unicode simple
// case folding. Field names are ASCII; the only non-ASCII characters that
// fold to ASCII letters are U+212A KELVIN SIGN (k) and U+017F LATIN SMALL
// LETTER LONG S (s), so "\u212Aey" names the field "Key", while a lookalike
// such as U+0130 (dotted capital I) or a full-width letter names nothing.
//
// A reader that tests a key against its names one after another with
// KeyEqualFold matches by the same rule when no two of its names fold alike
// (the exact match is then the only folded one).
#include <cstddef>
#include <span>
#include <string_view>

namespace pelorin::utils {

// True when key (UTF-8) equals the ASCII name under simple case folding.
constexpr bool KeyEqualFold(std::string_view key, std::string_view name) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  size_t i = 0;
  for (const char n : name) {
    if (i >= key.size()) return false;
    const char want = lower(n);
    if (static_cast<unsigned char>(key[i]) < 0x80) {
      if (lower(key[i]) != want) return false;
      ++i;
    } else if (want == 'k' && key.substr(i, 3) == "\xe2\x84\xaa") {  // KELVIN SIGN
      i += 3;
    } else if (want == 's' && key.substr(i, 2) == "\xc5\xbf") {  // LONG S
      i += 2;
    } else {
      return false;
    }
  }
  return i == key.size();
}

// The index of the field key names among names (exact match first, then the
// first folded one); -1 for none.
constexpr int FieldIndex(std::string_view key, std::span<const std::string_view> names) {
  for (size_t i = 0; i < names.size(); ++i) {
    if (key == names[i]) return static_cast<int>(i);
  }
  for (size_t i = 0; i < names.size(); ++i) {
    if (KeyEqualFold(key, names[i])) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace pelorin::utils
