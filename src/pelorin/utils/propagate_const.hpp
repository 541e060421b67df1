#pragma once
// A shared pointer whose pointee is const whenever the holder is: an object
// reached through a const path cannot change what its members point at.
#include <memory>
#include <utility>

namespace pelorin::utils {

template <class T>
class PropagateConstPtr {
 public:
  PropagateConstPtr() = default;
  PropagateConstPtr(std::shared_ptr<T> p) : p_(std::move(p)) {}  // NOLINT(google-explicit-constructor)

  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }
  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // A read-only share of the pointee.
  operator std::shared_ptr<const T>() const { return p_; }  // NOLINT(google-explicit-constructor)

 private:
  std::shared_ptr<T> p_;
};

}  // namespace pelorin::utils
