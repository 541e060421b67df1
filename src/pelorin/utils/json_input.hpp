#pragma once
// Decoding one JSON text that comes from outside, with the rules every reader
// of the library shares:
//
// * A text that ends before its value is complete -- a cut-off prefix of a
//   valid text, the empty text included -- fails with the decoder's message
//   wrapping ErrEOF(), so a truncated form reports end of stream as its
//   innermost cause like every byte form does. The decoder reads past the
//   last byte exactly when the text stopped too early.
// * Any other syntax error gives the decoder's message alone.
// * Nesting deeper than kMaxJSONDepth is refused before the decoder runs:
//   copying or printing a decoded value recurses once per level, and no form
//   of the library nests more than four deep.
//
// Header only: the JSON library is linked by the packages that read JSON.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string_view>

#include "pelorin/utils/errors.hpp"

namespace pelorin::utils {

inline constexpr int kMaxJSONDepth = 64;

// True when arrays and objects nest deeper than maxDepth outside strings.
inline bool JSONNestsDeeperThan(std::string_view text, int maxDepth) {
  int depth = 0;
  bool inString = false, escaped = false;
  for (const char c : text) {
    if (inString) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > maxDepth) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

template <class Json = nlohmann::json>
Result<Json> ParseJSON(std::string_view text) {
  if (JSONNestsDeeperThan(text, kMaxJSONDepth)) {
    return Errorf("json: the text nests deeper than {} levels", kMaxJSONDepth);
  }
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const typename Json::parse_error& e) {
    if (e.byte > text.size()) return Errorf("{}: {}", e.what(), ErrEOF());
    return Error::New(e.what());
  } catch (const typename Json::exception& e) {
    return Error::New(e.what());
  }
}

}  // namespace pelorin::utils
