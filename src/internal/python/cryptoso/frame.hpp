#pragma once
// What every export of the C interface shares: the export lock, the failure
// step with the last error of each thread, the log, identifiers, and the
// conversions between C values and the library's values.
//
// An export is a thin extern "C" function whose body runs inside one of the
// runners below (ReturnCString, ReturnBlock, ReturnRawBlock, ReturnCount):
//
//   char* GetSomething(const char* id) {
//     return ReturnCString([&]() -> Result<std::string> { ... });
//   }
//
// A runner catches everything the body throws, takes the failure step for a
// failed Result or an exception, and copies a value into a new C-heap block
// that the caller owns and frees with free(). Its own temporary copy of the
// value is wiped once it is handed over: results may be secret keys.
//
// A host may call from several threads (ctypes drops the interpreter lock
// around foreign calls). An export that uses a registry (operators, PIR
// contexts, and everything they own) holds the process-wide export lock for
// its whole call: the runner's default, Lock::kExport. An export that uses
// no registry and no other shared state (text and bytes in, text or bytes
// out) runs with Lock::kNone, so a long post-processing call does not hold
// up the others. The failure step needs no lock: the last error is kept per
// thread (a thread reads back its own failure, never another's), and only
// the writing of a log line is serialised, so that lines stay whole.
//
// A log line is written by the runner after it has released the export
// lock, never under it: standard output may be a pipe that is full (a
// reader that drains it late), and a write blocked there must hold up
// neither the other exports nor a fork (whose handlers take the export
// lock; frame.cpp).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/python/cryptoso/base64url.hpp"
#include "lib/concurrency/concurrency.hpp"
#include "pelorin/utils/errors.hpp"
#include "pelorin/utils/secure_wipe.hpp"

namespace internal::python::cryptoso {

namespace utils = pelorin::utils;
using Bytes = std::vector<uint8_t>;

// ---- lock, log, failure step -----------------------------------------------

// The lock every export that uses a registry holds while it runs, taken
// after the fork gate (detail::PassForkGate). The library's fork handlers
// close the gate, then take this lock and the others (frame.cpp), so a fork
// waits for the exports holding it or queued for it at the fork's start.
std::mutex& ExportMutex() noexcept;

// What a runner locks around its body.
enum class Lock {
  kExport,  // the export lock, for the whole call
  kNone,    // nothing: the body uses no registry and no other shared state
};

// The log line of a message: "[VarnexMorvel] " and the message, in which line
// breaks and other control characters are escaped ("\n", "\r", "\t",
// "\xHH", "\u2028"), so that each message is one line; then "\n".
std::string LogLine(std::string_view message);

// Writes LogLine(message) to standard output in one write, unbuffered.
// Callers hold no lock that a fork takes.
void Log(std::string_view message) noexcept;

// The failure step: stores the message (unchanged) as the calling thread's
// last error, and its log line ("Error: " and the message) as the thread's
// pending log, which the runner writes once it holds no lock
// (detail::WritePendingLog). Callers return their failure value.
void SetError(std::string_view message) noexcept;

// The log text for the failure the calling thread's export is about to
// take, when its message holds the caller's data (a value that does not
// read): the failure step then logs "Error: " and this text, naming where
// the fault is without the data, and keeps the full message as the last
// error, which only the caller reads. Every runner starts without one.
void SetFailureLog(std::string text) noexcept;

// The failure log text of err when its message quotes a value the caller
// gave (utils::QuotingValue): the same words naming the value's place. Every
// runner takes it for a failed result; an export need not.
inline void SetFailureLogOf(const utils::Error& err) noexcept {
  if (!utils::QuotesValue(err)) return;
  try {
    SetFailureLog(utils::TextWithoutValues(err));
  } catch (...) {
    // Without memory for the text: a line without the message, or none (the
    // failure step cannot make one either).
    try {
      SetFailureLog("the message quotes a value; it is not logged");
    } catch (...) {
    }
  }
}

// A copy of the calling thread's last error ("" before its first failure).
// Success never clears it; other threads' failures do not touch it. A
// failure whose record could not be made reads as "out of memory".
std::string LastError();

// ---- identifiers --------------------------------------------------------------

// A random version-4 UUID in its 36-character lower-case text form, from the
// operating system's secure random source.
utils::Result<std::string> NewID();

// ---- values in -------------------------------------------------------------

// Byte buffers must be shorter than 2^31 bytes.
inline constexpr uint64_t kMaxBufferSize = (uint64_t{1} << 31) - 1;

// A copy of a text argument; a null pointer reads as "".
std::string TextIn(const char* text);

// A copy of a byte buffer: a size of 2^31 or more is refused (never cut to
// its low bits), a size of 0 gives no bytes whatever the pointer, a null
// pointer with a non-zero size fails with "no bytes passed".
utils::Result<Bytes> BytesRetrieve(const void* bytes, size_t size);
// The same checks without the copy: the caller's bytes in place, for a
// reader that copies what it keeps (a whole table need not be copied twice).
utils::Result<std::span<const uint8_t>> BytesView(const void* bytes, size_t size);

// ---- values out ------------------------------------------------------------

// The length-prefixed block of the bytes: their count as 8 bytes,
// little-endian, then the bytes.
Bytes BytesEncode(std::span<const uint8_t> bytes);

// New C-heap blocks (null when the heap cannot serve them; a zero-length
// request is served as one byte, so an empty result is never null).
char* NewCString(std::string_view text) noexcept;
void* NewBlock(std::span<const uint8_t> bytes) noexcept;     // length-prefixed
void* NewRawBlock(std::span<const uint8_t> bytes) noexcept;  // the bytes alone

// ---- marshalling helpers ---------------------------------------------------

// The byte form of a value (its MarshalBinary; the error returned unchanged);
// a runner's ReturnBlock turns it into a length-prefixed block.
template <class V>
utils::Result<Bytes> Marshal(const V& value) {
  return value.MarshalBinary();
}

// A byte buffer read into target by its UnmarshalBinary (the error returned
// unchanged). The copy is wiped after use.
template <class T>
utils::Error Unmarshal(const void* bytes, size_t size, T& target) {
  utils::Result<Bytes> in = BytesRetrieve(bytes, size);
  if (in.Failed()) return in.Err();
  Bytes& b = in.Value();
  utils::Error err = target.UnmarshalBinary(std::span<const uint8_t>(b));
  utils::SecureWipe(b.data(), b.size());
  return err;
}

// Base64url text read into target: "converting base64 to bytes: %w" for bad
// text, "unmarshal: %w" for a failure of target's UnmarshalBinary.
template <class T>
utils::Error UnmarshalB64(const char* text, T& target);

// ---- runners ---------------------------------------------------------------

namespace detail {

// Waits while a fork is being made; every export that takes the export
// lock passes here first, so that it cannot keep a fork waiting (frame.cpp).
void PassForkGate();

// Drops a failure log text left by an earlier call on this thread.
void ClearFailureLog() noexcept;
// Writes the log lines that the calling thread's failure steps left
// pending, in order, each whole; nothing when there are none. The runners
// call it on every return, with no lock held.
void WritePendingLog() noexcept;
// The failure step for an exception that reached a runner.
void TakeFailure(const std::exception_ptr& e) noexcept;
// The failure step for a result the heap could not hold.
void TakeOutOfMemory(size_t bytes) noexcept;
// The failure step of a call on a thread without room for its own state
// (lib::concurrency::MakeThreadStateWhereItFits): the last error "out of
// memory" and its log line. It throws nothing and touches no thread-local
// block made on first use, not even inside: the thread's record comes from
// malloc, the message fits the string's own storage, and the line is
// written as it stands (no export lock is held).
void TakeOutOfMemoryWithoutState() noexcept;
// GetLastGoError on such a thread: a new C string of the last error
// (LastError), made the same way; null when the heap cannot serve it.
char* LastErrorWithoutState() noexcept;

void Wipe(std::string& s) noexcept;
void Wipe(Bytes& b) noexcept;
inline void Wipe(size_t&) noexcept {}

// Runs body, under the export lock for Lock::kExport. A failed Result or an
// exception takes the failure step and gives `failed`; a value goes to
// deliver, which makes the C result, and is wiped afterwards. The log line
// of a failure is left pending (Run writes it).
template <Lock L, class R, class F, class D>
R RunLocked(F&& body, D&& deliver, R failed) noexcept {
  std::unique_lock<std::mutex> lock(ExportMutex(), std::defer_lock);
  try {
    if constexpr (L == Lock::kExport) {
      PassForkGate();
      lock.lock();
    }
    ClearFailureLog();
    auto result = body();
    if (!result.HasValue()) {
      SetFailureLogOf(result.Err());
      SetError(result.Err().Message());
      return failed;
    }
    auto& value = result.Value();
    R out = deliver(value);
    Wipe(value);
    return out;
  } catch (...) {
    TakeFailure(std::current_exception());
  }
  return failed;
}

// RunLocked, then the log line of its failure, written with the export
// lock released.
template <Lock L, class R, class F, class D>
R Run(F&& body, D&& deliver, R failed) noexcept {
  // The calling thread's exception state, made where it fits. Where it does
  // not, nothing that may throw runs: the thread's first throw would make
  // it, and the C library would end the process.
  if (!lib::concurrency::MakeThreadStateWhereItFits()) {
    TakeOutOfMemoryWithoutState();
    return failed;
  }
  R out = RunLocked<L, R>(std::forward<F>(body), std::forward<D>(deliver), failed);
  WritePendingLog();
  return out;
}

}  // namespace detail

// body: () -> Result<std::string>; a new C string.
template <Lock L = Lock::kExport, class F>
char* ReturnCString(F&& body) noexcept {
  return detail::Run<L, char*>(
      std::forward<F>(body),
      [](const std::string& s) {
        char* p = NewCString(s);
        if (p == nullptr) detail::TakeOutOfMemory(s.size() + 1);
        return p;
      },
      nullptr);
}

// body: () -> Result<Bytes>; a new length-prefixed block.
template <Lock L = Lock::kExport, class F>
void* ReturnBlock(F&& body) noexcept {
  return detail::Run<L, void*>(
      std::forward<F>(body),
      [](const Bytes& b) {
        void* p = NewBlock(b);
        if (p == nullptr) detail::TakeOutOfMemory(b.size() + 8);
        return p;
      },
      nullptr);
}

// body: () -> Result<Bytes>; a new block of the bytes alone.
template <Lock L = Lock::kExport, class F>
void* ReturnRawBlock(F&& body) noexcept {
  return detail::Run<L, void*>(
      std::forward<F>(body),
      [](const Bytes& b) {
        void* p = NewRawBlock(b);
        if (p == nullptr) detail::TakeOutOfMemory(b.size());
        return p;
      },
      nullptr);
}

// body: () -> Result<size_t>; the count, 0 on failure.
template <Lock L = Lock::kExport, class F>
size_t ReturnCount(F&& body) noexcept {
  return detail::Run<L, size_t>(std::forward<F>(body), [](size_t n) { return n; }, size_t{0});
}

template <class T>
utils::Error UnmarshalB64(const char* text, T& target) {
  utils::Result<Bytes> in = DecodeBase64Url(TextIn(text));
  if (in.Failed()) return utils::Wrap(in.Err(), "converting base64 to bytes");
  Bytes& b = in.Value();
  utils::Error err = utils::Wrap(target.UnmarshalBinary(std::span<const uint8_t>(b)), "unmarshal");
  utils::SecureWipe(b.data(), b.size());
  return err;
}

}  // namespace internal::python::cryptoso
