/*
 * Each non-empty Error shares an immutable node holding its message and the error it wraps, so
 * copies are cheap and identity is the node's address. Sentinels such as ErrEOF are single static
 * errors that Is matches by identity. QuotingValue builds a chain that TextWithoutValues later
 * searches.
 */
#include "pelorin/utils/errors.hpp"
#include "pelorin/utils/clip.hpp"
#include "pelorin/utils/no_destructor.hpp"

namespace pelorin::utils {

struct Error::Node {
  std::string message;
  Error cause;
};

Error::Error(std::string message, Error cause)
    : node_(std::make_shared<const Node>(Node{std::move(message), std::move(cause)})) {}

namespace {
const std::string& EmptyString() {
  static const NoDestructor<std::string> s;
  return *s;
}
const Error& EmptyError() {
  static const NoDestructor<Error> e;
  return *e;
}
}  // namespace

const std::string& Error::Message() const noexcept { return node_ ? node_->message : EmptyString(); }

const Error& Error::Unwrap() const noexcept {
  return node_ ? node_->cause : EmptyError();
}

const Error& Error::Innermost() const noexcept {
  const Error* e = this;
  while (e->Unwrap()) e = &e->Unwrap();
  return *e;
}

bool Error::Is(const Error& target) const noexcept {
  // An empty target matches only an empty error; otherwise node addresses are compared along the
  // chain, so equal text alone never matches.
  if (!target) return !node_;
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.node_.get()) {
    if (n == target.node_.get()) return true;
  }
  return false;
}

const Error& ErrEOF() noexcept {
  static const NoDestructor<Error> eof(Error::New("EOF"));
  return *eof;
}

namespace {

// The last error in the chain of a failure that quotes a value.
const Error& ErrQuotesValue() noexcept {
  static const NoDestructor<Error> e(Error::New("the message quotes a value"));
  return *e;
}

}  // namespace

size_t ClippedSize(std::string_view value) noexcept {
  if (value.size() <= kMaxQuotedBytes) return value.size();
  size_t keep = kMaxQuotedBytes;
  // Back to the first byte of a character (at most three continuation bytes).
  for (int i = 0; i < 3 && keep > 0 && (static_cast<unsigned char>(value[keep]) & 0xC0) == 0x80; ++i) --keep;
  return keep;
}

std::string ClipNote(std::string_view value) {
  if (ClippedSize(value) == value.size()) return {};
  return fmt::format("... ({} bytes in all)", value.size());
}

std::string ClipValue(std::string_view value) {
  return std::string(value.substr(0, ClippedSize(value))) + ClipNote(value);
}

std::string ClipQuoted(std::string_view value) {
  return fmt::format("\"{}\"{}", value.substr(0, ClippedSize(value)), ClipNote(value));
}

Error QuotingValue(std::string message, std::string withoutValue) {
  return Error::Wrap(std::move(message), Error::Wrap(std::move(withoutValue), ErrQuotesValue()));
}

bool QuotesValue(const Error& err) noexcept { return err.Is(ErrQuotesValue()); }

std::string TextWithoutValues(const Error& err) {
  for (const Error* e = &err; *e; e = &e->Unwrap()) {
    const Error& plain = e->Unwrap();
    // Only the link that QuotingValue made qualifies: its cause plain is the value-free text,
    // whose own cause is the marker.
    if (!plain || plain.Unwrap() != ErrQuotesValue()) continue;
    // The contexts wrapped around the quoting error stand before its words.
    const std::string& full = err.Message();
    const std::string& quoting = e->Message();
    if (!full.ends_with(quoting)) return plain.Message();
    // Wrap writes "context: cause", so the outer message ends with the quoting text; swapping that
    // tail for plain's text keeps the contexts.
    return full.substr(0, full.size() - quoting.size()) + plain.Message();
  }
  return err.Message();
}

}  // namespace pelorin::utils
