#pragma once
// A holder whose object is never destroyed: the form of every static object
// of the library that has a destructor.
//
// The C runtime destroys static objects at exit while other threads of the
// host may still be inside the library (a daemon thread in the middle of a
// call, or queued for the export lock); whatever those calls may touch has
// to live until the process is gone. Nothing a static holds needs a
// destructor at exit (memory and the like go with the process), and leak
// checkers see what a holder owns as reachable.
//
//   const Error& ErrEOF() {
//     static const NoDestructor<Error> e(Error::New("EOF"));
//     return *e;
//   }
//
// The holder itself is trivially destructible, so a function-local one keeps
// the thread-safe initialisation on first use and registers nothing at
// exit. Objects without a destructor of their own (a mutex in libstdc++, a
// table of numbers, function pointers) need no holder. A static data member
// that is a class type is held the same way, or spelt as a reference to an
// object made with new.
#include <new>
#include <type_traits>
#include <utility>

namespace pelorin::utils {

template <class T>
class NoDestructor {
 public:
  template <class... Args>
  explicit NoDestructor(Args&&... args) {
    ::new (static_cast<void*>(storage_)) T(std::forward<Args>(args)...);
  }
  NoDestructor(const NoDestructor&) = delete;
  NoDestructor& operator=(const NoDestructor&) = delete;

  T& operator*() noexcept { return *get(); }
  const T& operator*() const noexcept { return *get(); }
  T* operator->() noexcept { return get(); }
  const T* operator->() const noexcept { return get(); }
  T* get() noexcept { return std::launder(reinterpret_cast<T*>(storage_)); }
  const T* get() const noexcept { return std::launder(reinterpret_cast<const T*>(storage_)); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

namespace detail {
struct WithDestructor {
  ~WithDestructor();
};
static_assert(std::is_trivially_destructible_v<NoDestructor<WithDestructor>>);
}  // namespace detail

}  // namespace pelorin::utils
