#pragma once
// Decoding JSON texts that come from outside, with the rules every reader of
// the library shares:
//
// * A text that ends before its value is complete -- a cut-off prefix of a
//   valid text, the empty text included -- fails with the decoder's message
//   wrapping ErrEOF(), so a truncated form reports end of stream as its
//   innermost cause like every byte form does. The decoder reads past the
//   last byte exactly when the text stopped too early.
// * Any other syntax error gives the decoder's message alone, the token it
//   quotes cut by ClipValue (a string or a number may be long), and never
//   inside a UTF-8 character: the decoder stops after the first byte of a
//   character it cannot take, and that byte alone is dropped.
// * Nesting deeper than kMaxJSONDepth is refused before the decoder runs: no
//   form of the library nests more than four deep.
//
// Two ways to read, both safe when memory runs out anywhere in them (the
// allocation fails, std::bad_alloc reaches the export, which reports "out of
// memory"):
//
// * ReadJSONMembers streams a text whose value is null or an object into the
//   record being read: each member is offered to the reader in text order,
//   an unknown one is skipped without being stored, and a known one is kept
//   as a JsonMember, which holds no non-empty container of the JSON library
//   (the library's destructor of a non-empty array or object reserves a
//   vector as long as it, inside a noexcept destructor: an allocation failing
//   there ends the process). Time and memory grow with the text; no value
//   bound applies. The parameter texts, the scheme contexts, the model frame
//   and the PIR parameters are read this way.
// * ParseJSON decodes a whole tree, held by a JsonTree that empties its
//   containers bottom-up before they are destroyed, so destroying it (also a
//   part decoded when memory ran out) never allocates. The tree costs 16 bytes
//   or more for each value (an object member 80 or more) against 2 bytes of
//   text, so a text of more than kMaxJSONValues values is refused before the
//   decoder runs: the bound keeps the tree of these readers (ring
//   descriptions, metadata, scales, which hold a few hundred values at most)
//   within a few MB whatever the text.
//
// Header only: the JSON library is linked by the packages that read JSON.
#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// The token without a UTF-8 character that its last bytes begin but do not
// complete.
inline std::string_view WithoutBrokenTail(std::string_view token) {
  const size_t n = token.size();
  for (size_t back = 1; back <= 4 && back <= n; ++back) {
    const auto c = static_cast<unsigned char>(token[n - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte
    const size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return len > back ? token.substr(0, n - back) : token;
  }
  return token;
}

// A message of the decoder with the token it quotes after marker (then a
// closing quote, and "; expected <what>" or nothing) without a character it
// ends inside, cut as ClipValue cuts it, its note after the closing quote.
inline std::string ClipQuotedToken(std::string message, std::string_view marker) {
  const size_t from = message.find(marker);
  if (from == std::string::npos) return message;
  const size_t tokenAt = from + marker.size();
  // The names the decoder gives an expected token.
  static constexpr std::array<std::string_view, 16> kExpected = {
      "<uninitialized>", "true literal", "false literal", "null literal", "string literal", "number literal",
      "'['", "'{'", "']'", "'}'", "':'", "','", "<parse error>", "end of input", "'[', '{', or a literal",
      "unknown token"};
  if (message.size() <= tokenAt) return message;
  size_t tokenEnd = message.size() - 1;  // the closing quote
  for (const std::string_view name : kExpected) {
    const std::string tail = std::string("'; expected ").append(name);
    if (message.size() >= tokenAt + tail.size() && message.ends_with(tail)) {
      tokenEnd = message.size() - tail.size();
      break;
    }
  }
  if (tokenEnd < tokenAt) return message;
  const std::string_view token = std::string_view(message).substr(tokenAt, tokenEnd - tokenAt);
  const std::string_view whole = WithoutBrokenTail(token);
  if (whole.size() == token.size() && token.size() <= kMaxQuotedBytes) return message;
  return message.substr(0, tokenAt) + std::string(whole.substr(0, ClippedSize(whole))) + message[tokenEnd] +
         ClipNote(whole) + message.substr(tokenEnd + 1);
}

// The error of a decoder exception for a text: a parse error past the last
// byte wraps ErrEOF().
inline Error DecoderError(const nlohmann::json::exception& e, std::string_view text) {
  if (const auto* pe = dynamic_cast<const nlohmann::json::parse_error*>(&e)) {
    std::string message = ClipQuotedToken(pe->what(), "; last read: '");
    if (pe->byte > text.size()) return Errorf("{}: {}", message, ErrEOF());
    return Error::New(std::move(message));
  }
  return Error::New(ClipQuotedToken(e.what(), "number overflow parsing '"));
}

}  // namespace detail

// Empties v's arrays and objects bottom-up, so that destroying v frees its
// memory without asking for more (the JSON library's destructor of a
// non-empty array or object reserves a vector as long as it; of a scalar or
// an empty one it allocates nothing). The recursion follows the nesting, at
// most kMaxJSONDepth deep in a decoded text.
template <class Json>
void DismantleJSON(Json& v) noexcept {
  if (v.is_array()) {
    auto& a = v.template get_ref<typename Json::array_t&>();
    for (Json& e : a) DismantleJSON(e);
    a.clear();
  } else if (v.is_object()) {
    auto& o = v.template get_ref<typename Json::object_t&>();
    for (auto& member : o) DismantleJSON(member.second);
    o.clear();
  }
}

// A decoded value whose destruction never allocates (see DismantleJSON).
template <class Json = nlohmann::json>
class JsonTree {
 public:
  JsonTree() = default;
  JsonTree(JsonTree&& o) noexcept : v_(std::move(o.v_)) {}
  JsonTree& operator=(JsonTree&& o) noexcept {
    DismantleJSON(v_);
    v_ = std::move(o.v_);
    return *this;
  }
  JsonTree(const JsonTree&) = delete;
  JsonTree& operator=(const JsonTree&) = delete;
  ~JsonTree() { DismantleJSON(v_); }

  const Json& Get() const { return v_; }
  Json& Mutable() { return v_; }

 private:
  Json v_;
};

namespace detail {

// Builds a decoded tree in a JsonTree's value. A member named twice keeps
// the last value; the one it replaces is emptied first, so that nothing but
// a scalar or an empty container is ever destroyed while the tree grows.
template <class Json>
class TreeBuilder {
 public:
  TreeBuilder(Json& root, std::string_view text) : text_(text), root_(root) {}

  std::string_view text_;
  Error error_;

  bool null() { return put(nullptr); }
  bool boolean(bool v) { return put(v); }
  bool number_integer(typename Json::number_integer_t v) { return put(v); }
  bool number_unsigned(typename Json::number_unsigned_t v) { return put(v); }
  bool number_float(typename Json::number_float_t v, const typename Json::string_t&) { return put(v); }
  bool string(typename Json::string_t& v) { return put(std::move(v)); }
  bool binary(typename Json::binary_t&) { return true; }  // not in a JSON text
  bool start_object(std::size_t) { return open(nlohmann::json::value_t::object); }
  bool start_array(std::size_t) { return open(nlohmann::json::value_t::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(typename Json::string_t& k) {
    member_ = &stack_.back()->template get_ref<typename Json::object_t&>()[k];
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_ = DecoderError(e, text_);
    return false;
  }

 private:
  template <class V>
  Json* place(V&& v) {
    if (stack_.empty()) {
      root_ = Json(std::forward<V>(v));
      return &root_;
    }
    Json& parent = *stack_.back();
    if (parent.is_array()) {
      auto& a = parent.template get_ref<typename Json::array_t&>();
      a.emplace_back(std::forward<V>(v));
      return &a.back();
    }
    DismantleJSON(*member_);
    *member_ = Json(std::forward<V>(v));
    return member_;
  }
  template <class V>
  bool put(V&& v) {
    place(std::forward<V>(v));
    return true;
  }
  bool open(nlohmann::json::value_t kind) {
    Json* c = place(kind);
    stack_.push_back(c);
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  Json& root_;
  std::vector<Json*> stack_;
  Json* member_ = nullptr;
};

}  // namespace detail

// The whole text decoded as one tree (see the head of this file).
template <class Json = nlohmann::json>
Result<JsonTree<Json>> ParseJSON(std::string_view text) {
  const JSONOutline outline = OutlineJSON(text, kMaxJSONDepth);
  if (outline.tooDeep) {
    return Errorf("json: the text nests deeper than {} levels", kMaxJSONDepth);
  }
  if (outline.values > kMaxJSONValues) {
    return Errorf("json: the text holds more than {} values", kMaxJSONValues);
  }
  JsonTree<Json> tree;
  detail::TreeBuilder<Json> builder(tree.Mutable(), text);
  Json::sax_parse(text.begin(), text.end(), &builder);
  if (builder.error_) return builder.error_;
  return tree;
}

// ---- Streaming an object's members into a record ----

// A scalar, or an empty array or object standing for a value of that kind
// whose content is skipped. Destroying one never allocates.
using JsonLeaf = nlohmann::json;

// One member's value as a reader sees it. head is the value when it is a
// scalar, else an empty array or object standing for its kind; elements are
// an array's elements and members an object's kept members, in text order,
// each a leaf (a nested array or object stands there empty).
struct JsonMember {
  JsonLeaf head;
  std::vector<JsonLeaf> elements;
  std::vector<std::pair<std::string, JsonLeaf>> members;

  // The last kept member named exactly name, or null.
  const JsonLeaf* Find(std::string_view name) const {
    for (auto it = members.rbegin(); it != members.rend(); ++it) {
      if (it->first == name) return &it->second;
    }
    return nullptr;
  }
};

// What a reader keeps of a member's value: nothing (the value is skipped),
// or its head, with an array's elements when elements is set and an object's
// members whose names member accepts when member is set.
struct JsonKeep {
  bool read = false;
  bool elements = false;
  bool (*member)(std::string_view name) = nullptr;

  static JsonKeep Skip() { return {}; }
  static JsonKeep Head() { return {true, false, nullptr}; }
  static JsonKeep Array() { return {true, true, nullptr}; }
  static JsonKeep Object(bool (*member)(std::string_view)) { return {true, false, member}; }
};

namespace detail {

// The events of the decoder, fed to a reader's keep(key) -> JsonKeep and
// take(key, JsonMember&) -> Error for each member of a top-level object.
// After the first error of take, the members left are skipped; the decoder
// still reads to the end, so that a syntax error anywhere wins as it does in
// a decoded tree.
template <class Keep, class Take>
class MemberStream {
 public:
  MemberStream(Keep& keep, Take& take) : keep_(keep), take_(take) {}

  bool null() { return leaf(nullptr); }
  bool boolean(bool v) { return leaf(v); }
  bool number_integer(nlohmann::json::number_integer_t v) { return leaf(v); }
  bool number_unsigned(nlohmann::json::number_unsigned_t v) { return leaf(v); }
  bool number_float(nlohmann::json::number_float_t v, const std::string&) { return leaf(v); }
  bool string(std::string& v) {
    if (wanted()) leaf(std::move(v));
    return true;
  }
  bool binary(nlohmann::json::binary_t&) { return true; }  // not in a JSON text
  bool start_object(std::size_t) { return open(nlohmann::json::value_t::object); }
  bool start_array(std::size_t) { return open(nlohmann::json::value_t::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(std::string& k) {
    if (depth_ == 1 && top_.is_object()) {
      keepNow_ = stopped_ ? JsonKeep::Skip() : keep_(std::string_view(k));
      if (keepNow_.read) key_ = std::move(k);
    } else if (depth_ == 2) {
      keepMember_ = keepNow_.read && keepNow_.member != nullptr && value_.head.is_object() &&
                    keepNow_.member(std::string_view(k));
      if (keepMember_) memberKey_ = std::move(k);
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    syntax_ = DecoderError(e, text_);
    return false;
  }

  std::string_view text_;
  Error syntax_;
  Error member_;
  JsonLeaf top_;

 private:
  // Whether a value that arrives now is kept somewhere.
  bool wanted() const {
    if (depth_ == 0) return true;
    if (depth_ == 1) return top_.is_object() && keepNow_.read;
    if (depth_ == 2 && keepNow_.read) {
      return value_.head.is_array() ? keepNow_.elements : keepMember_;
    }
    return false;
  }
  template <class V>
  bool leaf(V&& v) {
    if (!wanted()) return true;
    if (depth_ == 0) {
      top_ = JsonLeaf(std::forward<V>(v));
    } else if (depth_ == 1) {
      value_.head = JsonLeaf(std::forward<V>(v));
      deliver();
    } else if (value_.head.is_array()) {
      value_.elements.emplace_back(std::forward<V>(v));
    } else {
      value_.members.emplace_back(std::move(memberKey_), JsonLeaf(std::forward<V>(v)));
      keepMember_ = false;
    }
    return true;
  }
  bool open(nlohmann::json::value_t kind) {
    if (depth_ <= 1 || wanted()) {
      if (depth_ == 0) {
        top_ = JsonLeaf(kind);
      } else if (depth_ == 1) {
        if (keepNow_.read) value_.head = JsonLeaf(kind);
      } else {
        leaf(kind);
      }
    }
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    if (depth_ == 1 && top_.is_object() && keepNow_.read) deliver();
    return true;
  }
  void deliver() {
    if (!stopped_) {
      if (Error err = take_(std::string_view(key_), value_)) {
        member_ = std::move(err);
        stopped_ = true;
      }
    }
    value_.head = nullptr;
    keepMember_ = false;
    value_.elements.clear();
    value_.members.clear();
    keepNow_ = JsonKeep::Skip();
  }

  Keep& keep_;
  Take& take_;
  int depth_ = 0;
  bool stopped_ = false;
  JsonKeep keepNow_;
  bool keepMember_ = false;
  std::string key_, memberKey_;
  JsonMember value_;
};

}  // namespace detail

// Reads text as one JSON value, without decoding it into a tree. *top
// receives the value when it is a scalar, else an empty array or object
// standing for its kind. When it is an object, each member is offered in
// text order: keep(key) says what to keep of its value (JsonKeep), and
// take(key, JsonMember&) reads what was kept; a member skipped is not stored.
// Returns the error of the text (as ParseJSON gives it), else the first error
// of take; after that error the members left are not offered.
template <class Keep, class Take>
Error ReadJSONMembers(std::string_view text, JsonLeaf* top, Keep keep, Take take) {
  if (JSONNestsDeeperThan(text, kMaxJSONDepth)) {
    return Errorf("json: the text nests deeper than {} levels", kMaxJSONDepth);
  }
  detail::MemberStream<Keep, Take> stream(keep, take);
  stream.text_ = text;
  nlohmann::json::sax_parse(text.begin(), text.end(), &stream);
  if (stream.syntax_) return stream.syntax_;
  *top = std::move(stream.top_);
  return stream.member_;
}

}  // namespace pelorin::utils
