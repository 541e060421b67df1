#pragma once
// An object of each thread, kept on the heap under a POSIX thread-specific
// key and freed by the key's destructor when the thread ends: the form of
// every per-thread object of the library that has a destructor.
//
// A thread_local object does not last long enough. At exit() (or when main
// returns) the C runtime destroys the exiting thread's thread_local objects
// before it runs the exit handlers, and at the end of any thread before the
// destructors of its keys: a host's exit handler or thread-end destructor
// that calls the library would find them destroyed. Here:
//   - at exit nothing is freed: the C runtime runs no key destructor for an
//     exiting process, so the object serves the exit handlers and goes with
//     the process (leak checkers see it through the thread's key);
//   - at the end of a thread the object outlives the thread's thread_local
//     objects and the destructors of the other keys. The runtime calls the
//     destructors of all keys in rounds, again while any destructor puts a
//     value back, up to PTHREAD_DESTRUCTOR_ITERATIONS rounds; the object's
//     own destructor puts it back while it was used since the round before
//     (other keys' destructors may still call in), and frees it once a round
//     passed without use. Only an object still used in the last round, by
//     destructors of other keys that put their values back round after
//     round, is left behind.
//
//   struct Failure { std::string lastError; };
//   if (Failure* f = PerThread<Failure>::Get()) f->lastError = "...";
//
// The key is made on first use (or by MakeKey) and never deleted. A key
// destructor is code of the library, so the first key also keeps the
// library loaded for good (dlclose leaves it mapped): a thread ending after
// the host closed the library would otherwise run a destructor that is no
// longer there.
#include <pthread.h>

#include <climits>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <type_traits>

namespace pelorin::utils {

namespace detail {

// A thread-specific key made once, with its destructor; ok() is false when
// the system had no key left.
class ThreadKey {
 public:
  explicit ThreadKey(void (*destroy)(void*)) noexcept;
  bool ok() const noexcept { return ok_; }
  void* Get() const noexcept { return ok_ ? pthread_getspecific(key_) : nullptr; }
  bool Set(void* p) const noexcept { return ok_ && pthread_setspecific(key_, p) == 0; }

 private:
  pthread_key_t key_{};
  bool ok_ = false;
};

// The rounds in which the C runtime calls the destructors of a thread's
// keys at its end, while any destructor puts a value back.
#ifdef PTHREAD_DESTRUCTOR_ITERATIONS
inline constexpr unsigned kThreadEndRounds = PTHREAD_DESTRUCTOR_ITERATIONS;
#else
inline constexpr unsigned kThreadEndRounds = 4;  // the least POSIX allows
#endif

}  // namespace detail

// T: default-constructible, with a destructor that does not throw.
template <class T>
class PerThread {
  static_assert(std::is_nothrow_default_constructible_v<T> && std::is_nothrow_destructible_v<T>);

 public:
  // The calling thread's object, made on its first use; null when it cannot
  // be made (no memory, no key left). It throws nothing, not even inside:
  // the slot comes from malloc, not from a nothrow new, which the C++
  // runtime implements as the throwing one inside a try block, and a throw
  // reaches the thread's exception globals (thread-local storage that may
  // not be made yet, and cannot be without memory: a thread without room
  // for it keeps its failure here).
  static T* Get() noexcept {
    if (Slot* s = Find_()) return &s->value;
    void* p = std::malloc(sizeof(Slot));
    if (p == nullptr) return nullptr;
    auto* s = ::new (p) Slot;
    if (!Key().Set(s)) {
      Free(s);
      return nullptr;
    }
    return &s->value;
  }

  // The calling thread's object, or null when it has none; never makes one.
  static T* Find() noexcept {
    Slot* s = Find_();
    return s == nullptr ? nullptr : &s->value;
  }

  // Makes the key now rather than on first use: for a process that may fork
  // while another thread makes its first use (a child forked while another
  // thread is making the key would wait for it for good).
  static void MakeKey() noexcept { (void)Key(); }

 private:
  struct Slot {
    T value{};
    bool used = true;     // since the destructor's last call
    unsigned rounds = 0;  // destructor calls
  };
  static_assert(alignof(Slot) <= alignof(std::max_align_t), "malloc's alignment serves the slot");

  static void Free(Slot* s) noexcept {
    s->~Slot();
    std::free(s);
  }

  static Slot* Find_() noexcept {
    auto* s = static_cast<Slot*>(Key().Get());
    if (s != nullptr) s->used = true;
    return s;
  }

  static const detail::ThreadKey& Key() noexcept {
    static const detail::ThreadKey key(&Destroy);
    return key;
  }

  static void Destroy(void* p) noexcept {
    auto* s = static_cast<Slot*>(p);
    if (s->used && ++s->rounds < detail::kThreadEndRounds && Key().Set(s)) {
      s->used = false;
      return;
    }
    Free(s);
  }
};

}  // namespace pelorin::utils
