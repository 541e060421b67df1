#include "internal/python/cryptoso/frame.hpp"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>

#include <fmt/format.h>

#include "internal/python/cryptoso/made_at_load.hpp"
#include "pelorin/ring/row_storage.hpp"
#include "pelorin/utils/per_thread.hpp"
#include "pelorin/utils/sampling/prng.hpp"

namespace internal::python::cryptoso {

namespace {

// Package state (constant-initialised: made before any code runs).
struct State {
  // Held while a log line is written, so lines stay whole; never taken by
  // a fork, and made anew in a child (below).
  std::mutex log;
  std::mutex forkGate;  // held by a fork from its start to its end (below)
  bool logging = true;  // the log is on from load; nothing turns it off
  // Failure steps of threads that had no memory for their own record: each
  // owes the line "Error: out of memory", which the next runner to return
  // writes.
  std::atomic<unsigned> unloggedOutOfMemory{0};
};

State& PackageState() {
  static State s;
  return s;
}

void WriteAll(int fd, std::string_view s) noexcept {
  while (!s.empty()) {
    const ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere to report a failing log
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::mutex& ExportMutex() noexcept {
  static std::mutex m;
  return m;
}

std::string LogLine(std::string_view message) {
  std::string line = "[VarnexMorvel] ";
  line.reserve(line.size() + message.size() + 1);
  for (size_t i = 0; i < message.size(); ++i) {
    const auto c = static_cast<unsigned char>(message[i]);
    switch (c) {
      case '\n': line += "\\n"; continue;
      case '\r': line += "\\r"; continue;
      case '\t': line += "\\t"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7f) {
      line += fmt::format("\\x{:02x}", c);
      continue;
    }
    // The line breaks of Unicode text: NEL (C2 85), LS and PS (E2 80 A8/A9).
    if (c == 0xc2 && i + 1 < message.size() && static_cast<unsigned char>(message[i + 1]) == 0x85) {
      line += "\\u0085";
      ++i;
      continue;
    }
    if (c == 0xe2 && i + 2 < message.size() && static_cast<unsigned char>(message[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(message[i + 2]) | 1) == 0xa9) {
      line += static_cast<unsigned char>(message[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
      i += 2;
      continue;
    }
    line.push_back(static_cast<char>(c));
  }
  line.push_back('\n');
  return line;
}

namespace {
// Writes lines (whole lines, one or more) in one write where it can. One
// write may be cut short (a pipe takes whole only lines up to its buffer):
// the rest goes before another thread's line.
void WriteLines(std::string_view lines) noexcept {
  std::lock_guard<std::mutex> lock(PackageState().log);
  WriteAll(STDOUT_FILENO, lines);
}
}  // namespace

void Log(std::string_view message) noexcept {
  if (!PackageState().logging) return;
  try {
    WriteLines(LogLine(message));
  } catch (...) {
    // No memory for the line: the log is best effort, the last error is not.
  }
}

namespace {

// What the failure step keeps for each thread. It lives as long as the
// thread can call in: through the host's exit handlers and thread-end
// destructors (utils::PerThread).
struct ThreadFailure {
  std::string failureLog;  // the failure log text of the thread's export (empty: none)
  std::string lastError;   // the message of the thread's last failure; never cleared
  std::string pendingLog;  // log lines not yet written (detail::WritePendingLog)
};
using ThreadFailures = utils::PerThread<ThreadFailure>;

// The mark of a thread whose failure found no memory even for its record:
// the value of a key of its own (null: none), set without allocating, so
// that its last error still reads "out of memory". A record made later
// holds the thread's last error from then on.
const utils::detail::ThreadKey& UnrecordedKey() noexcept {
  static const utils::detail::ThreadKey key(nullptr);
  return key;
}
char unrecordedMark = 1;  // the mark's value: any address not null

void MarkUnrecordedOutOfMemory() noexcept { (void)UnrecordedKey().Set(&unrecordedMark); }
bool UnrecordedOutOfMemory() noexcept { return UnrecordedKey().Get() != nullptr; }

constexpr std::string_view kOutOfMemory = "out of memory";

}  // namespace

void SetFailureLog(std::string text) noexcept {
  if (ThreadFailure* t = ThreadFailures::Get()) t->failureLog = std::move(text);
}

namespace detail {
// A thread that has never failed has nothing to clear: every export starts
// here, and none makes the thread's state before it fails.
void ClearFailureLog() noexcept {
  if (ThreadFailure* t = ThreadFailures::Find()) t->failureLog.clear();
}
}  // namespace detail

void SetError(std::string_view message) noexcept {
  ThreadFailure* t = ThreadFailures::Get();
  if (t == nullptr) {
    // No memory even for the thread's record: the message cannot be kept
    // (the last error reads "out of memory"), and the log names the cause
    // without it (it may quote the caller's data).
    MarkUnrecordedOutOfMemory();
    PackageState().unloggedOutOfMemory.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  try {
    const std::string logged = std::exchange(t->failureLog, std::string());
    if (PackageState().logging) {
      t->pendingLog += LogLine(std::string("Error: ").append(logged.empty() ? message : std::string_view(logged)));
    }
  } catch (...) {
    // No memory for the line: the log is best effort, the last error is not.
  }
  try {
    t->lastError.assign(message);
  } catch (...) {
    // Too short to allocate: the slot still tells a failure happened (the
    // text fits the string's own storage).
    t->lastError = "out of memory";
  }
}

namespace detail {
void WritePendingLog() noexcept {
  if (PackageState().unloggedOutOfMemory.load(std::memory_order_relaxed) != 0) {
    for (unsigned n = PackageState().unloggedOutOfMemory.exchange(0); n > 0; --n) Log("Error: out of memory");
  }
  ThreadFailure* t = ThreadFailures::Find();
  if (t == nullptr || t->pendingLog.empty()) return;
  WriteLines(t->pendingLog);
  t->pendingLog.clear();  // keeps its storage for the thread's next failure
}
}  // namespace detail

std::string LastError() {
  if (const ThreadFailure* t = ThreadFailures::Find()) return t->lastError;
  return std::string(UnrecordedOutOfMemory() ? kOutOfMemory : std::string_view());
}

utils::Result<std::string> NewID() {
  uint8_t b[16];
  if (utils::Error err = utils::sampling::SystemRandom(b)) return utils::Wrap(err, "cannot draw an identifier");
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);  // variant 1
  std::string id;
  id.reserve(36);
  for (size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) id.push_back('-');
    id += fmt::format("{:02x}", b[i]);
  }
  return id;
}

std::string TextIn(const char* text) { return text == nullptr ? std::string() : std::string(text); }

utils::Result<std::span<const uint8_t>> BytesView(const void* bytes, size_t size) {
  if (uint64_t{size} > kMaxBufferSize) {
    return utils::Errorf("buffer of {} bytes refused: buffers must be shorter than 2^31 bytes", size);
  }
  if (size == 0) return std::span<const uint8_t>();
  if (bytes == nullptr) return utils::Error::New("no bytes passed");
  return std::span<const uint8_t>(static_cast<const uint8_t*>(bytes), size);
}

utils::Result<Bytes> BytesRetrieve(const void* bytes, size_t size) {
  utils::Result<std::span<const uint8_t>> in = BytesView(bytes, size);
  if (in.Failed()) return in.Err();
  return Bytes(in.Value().begin(), in.Value().end());
}

namespace {
void PutLength(uint8_t* out, uint64_t n) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(n >> (8 * i));
}
}  // namespace

Bytes BytesEncode(std::span<const uint8_t> bytes) {
  Bytes out(8 + bytes.size());
  PutLength(out.data(), bytes.size());
  if (!bytes.empty()) std::memcpy(out.data() + 8, bytes.data(), bytes.size());
  return out;
}

char* NewCString(std::string_view text) noexcept {
  auto* p = static_cast<char*>(std::malloc(text.size() + 1));
  if (p == nullptr) return nullptr;
  if (!text.empty()) std::memcpy(p, text.data(), text.size());
  p[text.size()] = '\0';
  return p;
}

void* NewBlock(std::span<const uint8_t> bytes) noexcept {
  if (bytes.size() > SIZE_MAX - 8) return nullptr;
  auto* p = static_cast<uint8_t*>(std::malloc(8 + bytes.size()));
  if (p == nullptr) return nullptr;
  PutLength(p, bytes.size());
  if (!bytes.empty()) std::memcpy(p + 8, bytes.data(), bytes.size());
  return p;
}

void* NewRawBlock(std::span<const uint8_t> bytes) noexcept {
  void* p = std::malloc(bytes.empty() ? 1 : bytes.size());
  if (p == nullptr) return nullptr;
  if (!bytes.empty()) std::memcpy(p, bytes.data(), bytes.size());
  return p;
}

namespace detail {

void TakeFailure(const std::exception_ptr& e) noexcept {
  try {
    std::rethrow_exception(e);
  } catch (const std::bad_alloc&) {
    SetError("out of memory");
  } catch (const utils::Fault& f) {
    try {
      SetError(std::string("internal fault: ") + f.what());
    } catch (...) {
      SetError("out of memory");
    }
  } catch (const std::exception& x) {
    SetError(x.what());
  } catch (...) {
    SetError("unknown failure");
  }
}

void TakeOutOfMemory(size_t bytes) noexcept {
  try {
    SetError(fmt::format("out of memory: cannot allocate a result of {} bytes", bytes));
  } catch (...) {
    SetError("out of memory");
  }
}

void TakeOutOfMemoryWithoutState() noexcept {
  // The whole path is free of throws by construction, not by a try block
  // (whose catch would reach the exception globals this thread lacks):
  // PerThread makes the record with malloc, and assigning 13 characters to
  // a string whose capacity is at least 15 allocates nothing.
  if (ThreadFailure* t = ThreadFailures::Get()) {
    t->failureLog.clear();
    t->lastError = kOutOfMemory;
  } else {
    MarkUnrecordedOutOfMemory();
  }
  if (PackageState().logging) WriteLines("[VarnexMorvel] Error: out of memory\n");
}

char* LastErrorWithoutState() noexcept {
  if (const ThreadFailure* t = ThreadFailures::Find()) return NewCString(t->lastError);
  return NewCString(UnrecordedOutOfMemory() ? kOutOfMemory : std::string_view());
}

void Wipe(std::string& s) noexcept { utils::SecureWipe(s.data(), s.size()); }
void Wipe(Bytes& b) noexcept { utils::SecureWipe(b.data(), b.size()); }

}  // namespace detail

// ---- fork -------------------------------------------------------------------
//
// A host may fork while its other threads are inside exports (Python's
// multiprocessing does by default on Linux). The child has only the forking
// thread, and a lock that another thread held at the fork would stay held in
// it for good: its first call that takes the lock would never return. So
// every lock that an export or its workers may hold across the library's
// own code is taken just before a fork, in the order the exports take them,
// and released just after it, in the parent and in the child:
//   1. the export lock (an export holds it while its workers run and while
//      it takes the other);
//   2. the row pool's lock (row allocation and freeing, by exports and their
//      workers, with or without the export lock).
// The log lock is held while a line is written, and a write may wait for
// good: standard output may be a full pipe whose reader is a thread of the
// same process that cannot run while the fork does (Python's os.fork holds
// the interpreter lock). So a fork never takes it, and no line is written
// while 1 or 2 is held (the runners write after they release the export
// lock); the child, whose only thread holds no line, makes the log lock
// anew instead, since another thread's write may have held it at the fork.
// The export lock is not fair: threads that call again at once could take
// it ahead of a waiting fork call after call (seconds, measured). So a fork
// first closes a gate that every registry export passes before it queues for
// the export lock (detail::PassForkGate): exports that come later wait at
// the gate until the fork is done, and the fork waits only for the exports
// running or queued at its start, one call each at most. Exports without
// the export lock hold only 2, briefly. The child handler runs on the
// thread that locked, the child's only one.
namespace {

void BeforeFork() noexcept {
  PackageState().forkGate.lock();
  ExportMutex().lock();
  pelorin::ring::GlobalRowPool().LockForFork();
}

void AfterForkInParent() noexcept {
  pelorin::ring::GlobalRowPool().UnlockAfterFork();
  ExportMutex().unlock();
  PackageState().forkGate.unlock();
}

void AfterForkInChild() noexcept {
  // A new, unlocked mutex in the old one's place: the thread that held it
  // at the fork (if any) does not exist here.
  ::new (static_cast<void*>(&PackageState().log)) std::mutex;
  AfterForkInParent();
}

// Registers the handlers, after making what the runners, the failure step
// and row allocation would otherwise make on their first call, perhaps
// outside the export lock: a child forked while another thread is making a
// function-local static would wait for it for good. The export lock and the
// package state need nothing (constant-initialised).
bool PrepareForForks() noexcept {
  (void)pelorin::ring::GlobalRowPool();
  ThreadFailures::MakeKey();
  (void)UnrecordedKey();
  lib::concurrency::MakeThreadStateKey();
  (void)utils::QuotesValue(utils::Error());  // the failure step's sentinel
  MakeStaticsAtLoad();                      // those of the exports without the export lock
  return pthread_atfork(&BeforeFork, &AfterForkInParent, &AfterForkInChild) == 0;
}

// Runs when the library is loaded: the package archive is linked whole into
// it, and every program that uses this file runs it before main.
[[maybe_unused]] const bool forkHandlersRegistered = PrepareForForks();

}  // namespace

namespace detail {
void PassForkGate() { std::lock_guard<std::mutex> pass(PackageState().forkGate); }
}  // namespace detail

}  // namespace internal::python::cryptoso
