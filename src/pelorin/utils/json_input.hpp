#pragma once
// Decoding one JSON text that comes from outside, with the rules every reader
// of the library shares:
//
// * A text that ends before its value is complete -- a cut-off prefix of a
//   valid text, the empty text included -- fails with the decoder's message
//   wrapping ErrEOF(), so a truncated form reports end of stream as its
//   innermost cause like every byte form does. The decoder reads past the
//   last byte exactly when the text stopped too early.
// * Any other syntax error gives the decoder's message alone, the token it
//   quotes cut by ClipValue (a string or a number may be long).
// * Nesting deeper than kMaxJSONDepth is refused before the decoder runs:
//   copying or printing a decoded value recurses once per level, and no form
//   of the library nests more than four deep.
// * A text of more than kMaxJSONValues values is refused before the decoder
//   runs. The decoder takes about 50 bytes per value, and when memory runs
//   out the decoded part is freed by a destructor that itself allocates 16
//   bytes per value it frees: an allocation failing there cannot be reported
//   and ends the process. Below the bound the decoded values take a few MB
//   and their destructor asks for at most 1 MB, so running out of memory
//   while a text is decoded is an allocation failure like any other, which
//   the exports report as "out of memory". No text the library reads holds
//   more than a few thousand values: a parameter set has at most 256 moduli,
//   so its Q, P, LogQ and LogP arrays hold at most 1,024 numbers, a ring
//   description has one entry per modulus, and the ValueNames of PIR
//   parameters name the values of one object (a handful in practice).
//
// Header only: the JSON library is linked by the packages that read JSON.
#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "pelorin/utils/clip.hpp"
#include "pelorin/utils/errors.hpp"

namespace pelorin::utils {

inline constexpr int kMaxJSONDepth = 64;
inline constexpr uint64_t kMaxJSONValues = 65536;

// What a text holds outside its strings, read without decoding it: whether
// arrays and objects nest deeper than maxDepth (the count stops there), and
// the number of values (every element of an array or object, and the text's
// own value) when the text is valid JSON -- 1 + the commas + the arrays and
// objects that are not empty.
struct JSONOutline {
  bool tooDeep = false;
  uint64_t values = 0;
};

inline JSONOutline OutlineJSON(std::string_view text, int maxDepth) {
  JSONOutline o;
  int depth = 0;
  bool inString = false, escaped = false, opened = false;
  uint64_t values = 1;
  for (const char c : text) {
    if (inString) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (opened && c != ']' && c != '}') ++values;  // a container's first element
    opened = false;
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > maxDepth) {
        o.tooDeep = true;
        break;
      }
      opened = true;
    } else if (c == ']' || c == '}') {
      --depth;
    } else if (c == ',') {
      ++values;
    }
  }
  o.values = values;
  return o;
}

// True when arrays and objects nest deeper than maxDepth outside strings.
inline bool JSONNestsDeeperThan(std::string_view text, int maxDepth) { return OutlineJSON(text, maxDepth).tooDeep; }

namespace detail {

// A message of the decoder with the token it quotes after marker (then a
// closing quote, and "; expected <what>" or nothing) cut as ClipValue cuts
// it, its note after the closing quote.
inline std::string ClipQuotedToken(std::string message, std::string_view marker) {
  const size_t from = message.find(marker);
  if (from == std::string::npos || message.size() - from <= kMaxQuotedBytes) return message;
  const size_t tokenAt = from + marker.size();
  // The names the decoder gives an expected token.
  static constexpr std::array<std::string_view, 16> kExpected = {
      "<uninitialized>", "true literal", "false literal", "null literal", "string literal", "number literal",
      "'['", "'{'", "']'", "'}'", "':'", "','", "<parse error>", "end of input", "'[', '{', or a literal",
      "unknown token"};
  size_t tokenEnd = message.size() - 1;  // the closing quote
  for (const std::string_view name : kExpected) {
    const std::string tail = std::string("'; expected ").append(name);
    if (message.size() >= tokenAt + tail.size() && message.ends_with(tail)) {
      tokenEnd = message.size() - tail.size();
      break;
    }
  }
  if (tokenEnd < tokenAt) return message;
  const std::string token = message.substr(tokenAt, tokenEnd - tokenAt);
  return message.substr(0, tokenAt) + token.substr(0, ClippedSize(token)) + message[tokenEnd] + ClipNote(token) +
         message.substr(tokenEnd + 1);
}

}  // namespace detail

template <class Json = nlohmann::json>
Result<Json> ParseJSON(std::string_view text) {
  const JSONOutline outline = OutlineJSON(text, kMaxJSONDepth);
  if (outline.tooDeep) {
    return Errorf("json: the text nests deeper than {} levels", kMaxJSONDepth);
  }
  if (outline.values > kMaxJSONValues) {
    return Errorf("json: the text holds more than {} values", kMaxJSONValues);
  }
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const typename Json::parse_error& e) {
    std::string message = detail::ClipQuotedToken(e.what(), "; last read: '");
    if (e.byte > text.size()) return Errorf("{}: {}", message, ErrEOF());
    return Error::New(std::move(message));
  } catch (const typename Json::exception& e) {
    return Error::New(detail::ClipQuotedToken(e.what(), "number overflow parsing '"));
  }
}

}  // namespace pelorin::utils
