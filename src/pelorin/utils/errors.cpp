#include "pelorin/utils/errors.hpp"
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

}  // namespace pelorin::utils
