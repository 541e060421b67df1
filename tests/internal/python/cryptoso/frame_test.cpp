#include "internal/python/cryptoso/frame.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "internal/python/cryptoso/morvel.h"
#include "internal/python/cryptoso/registry.hpp"
#include "testing/result.hpp"

namespace internal::python::cryptoso {
namespace {

using pelorin::utils::Error;
using pelorin::utils::Result;

std::string TakeLastError() {
  char* e = GetLastGoError();
  std::string s = e == nullptr ? "<null>" : e;
  std::free(e);
  return s;
}

TEST(BytesRetrieve, BufferRules) {
  const uint8_t abc[] = {'a', 'b', 'c'};
  const struct {
    const void* p;
    uint64_t size;
    const char* error;  // nullptr: success
    size_t want;
  } cases[] = {
      {nullptr, 0, nullptr, 0},  // size 0 is empty input whatever the pointer
      {abc, 0, nullptr, 0},
      {abc, 3, nullptr, 3},
      {nullptr, 3, "no bytes passed", 0},
      // 2^31 or more is refused before anything is read, never cut to its low bits
      {abc, uint64_t{1} << 31, "buffer of 2147483648 bytes refused: buffers must be shorter than 2^31 bytes", 0},
      {nullptr, uint64_t{1} << 31, "buffer of 2147483648 bytes refused: buffers must be shorter than 2^31 bytes", 0},
      {abc, SIZE_MAX, nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    Result<Bytes> r = BytesRetrieve(c.p, static_cast<size_t>(c.size));
    if (c.size == SIZE_MAX) {
      EXPECT_TRUE(r.Failed());
      continue;
    }
    if (c.error != nullptr) {
      ASSERT_TRUE(r.Failed());
      EXPECT_EQ(r.Err().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(r.Ok());
    EXPECT_EQ(r.Value(), Bytes(abc, abc + c.want));
  }
  if constexpr (sizeof(size_t) > 4) {
    // Its low 32 bits read 3: a truncating reader would copy "abc".
    EXPECT_TRUE(BytesRetrieve(abc, static_cast<size_t>((uint64_t{1} << 32) + 3)).Failed());
  }
}

TEST(Blocks, LengthPrefixedAndRawForms) {
  const uint8_t abc[] = {'a', 'b', 'c'};
  const Bytes want = {3, 0, 0, 0, 0, 0, 0, 0, 'a', 'b', 'c'};
  EXPECT_EQ(BytesEncode(abc), want);
  EXPECT_EQ(BytesEncode({}), Bytes(8, 0));

  void* block = NewBlock(abc);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(std::memcmp(block, want.data(), want.size()), 0);
  std::free(block);
  // Empty results are valid non-null blocks.
  void* raw = NewRawBlock({});
  EXPECT_NE(raw, nullptr);
  std::free(raw);
  char* s = NewCString("");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s[0], '\0');
  std::free(s);
}

TEST(Log, EachMessageIsOneLine) {
  const struct {
    std::string message, line;
  } cases[] = {
      {"plain", "[VarnexMorvel] plain\n"},
      {"a\nb", "[VarnexMorvel] a\\nb\n"},
      {"\r\t\x01\x7f", "[VarnexMorvel] \\r\\t\\x01\\x7f\n"},
      {std::string("nul\0x", 5), "[VarnexMorvel] nul\\x00x\n"},
      {"ls\u2028ps\u2029nel\u0085", "[VarnexMorvel] ls\\u2028ps\\u2029nel\\u0085\n"},
      {"caf\u00e9 \"q\" \\", "[VarnexMorvel] caf\u00e9 \"q\" \\\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(LogLine(c.message), c.line);
}

// The log escapes; the last error keeps the message as it is.
TEST(FailureStep, LogsOneLineAndKeepsTheMessage) {
  testing::internal::CaptureStdout();
  SetError("line one\nline two");
  detail::WritePendingLog();  // what every runner does once it holds no lock
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[VarnexMorvel] Error: line one\\nline two\n");
  EXPECT_EQ(LastError(), "line one\nline two");
}

TEST(Runners, EveryFailureTakesTheFailureStep) {
  const struct {
    const char* name;
    std::function<Result<std::string>()> body;
    const char* message;
  } cases[] = {
      {"error", [] { return Result<std::string>(Error::New("plain failure")); }, "plain failure"},
      {"fault", []() -> Result<std::string> { pelorin::utils::Panic("invariant broken"); }, "internal fault: invariant broken"},
      {"bad_alloc", []() -> Result<std::string> { throw std::bad_alloc(); }, "out of memory"},
      {"exception", []() -> Result<std::string> { throw std::runtime_error("boom"); }, "boom"},
      {"anything", []() -> Result<std::string> { throw 42; }, "unknown failure"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStdout();
    EXPECT_EQ(ReturnCString(c.body), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), std::string("[VarnexMorvel] Error: ") + c.message + "\n");
    EXPECT_EQ(LastError(), c.message);
    // A success afterwards leaves the slot as it was.
    char* ok = ReturnCString([] { return Result<std::string>(std::string("fine")); });
    ASSERT_NE(ok, nullptr);
    EXPECT_STREQ(ok, "fine");
    std::free(ok);
    EXPECT_EQ(LastError(), c.message);
  }
  testing::internal::CaptureStdout();
  EXPECT_EQ(ReturnCount([] { return Result<size_t>(Error::New("no count")); }), 0u);
  EXPECT_EQ(ReturnBlock([] { return Result<Bytes>(Error::New("no block")); }), nullptr);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(LastError(), "no block");
}

// A failure's log line is written once the export lock is released: a
// write that waits on a full pipe (its reader drains it late) holds up no
// other export and no fork, whose handler takes the export lock.
TEST(Runners, WriteTheLogLineWithTheExportLockReleased) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  ASSERT_EQ(dup2(fds[1], STDOUT_FILENO), STDOUT_FILENO);
  // Standard output is the pipe, filled to the last byte. Nothing is
  // checked (a failed check writes to standard output) until it is back.
  const int flags = fcntl(fds[1], F_GETFL);
  const bool filled = fcntl(fds[1], F_SETFL, flags | O_NONBLOCK) == 0;
  const std::string fill(4096, '\n');
  while (filled && write(fds[1], fill.data(), fill.size()) > 0) {
  }
  while (filled && write(fds[1], fill.data(), 1) > 0) {
  }
  fcntl(fds[1], F_SETFL, flags);

  std::atomic<bool> failed{false}, returned{false};
  char* result = nullptr;
  std::string last;
  std::thread writer([&] {
    result = ReturnCString([&]() -> Result<std::string> {
      failed = true;
      return Error::New("blocked line");
    });
    last = LastError();
    returned = true;
  });
  while (!failed) std::this_thread::yield();
  // The writer waits in its write until the pipe is drained; the export
  // lock must be free meanwhile.
  bool lockFree = false;
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
       !lockFree && std::chrono::steady_clock::now() < until;) {
    if (ExportMutex().try_lock()) {
      ExportMutex().unlock();
      lockFree = true;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  const bool returnedEarly = returned;

  // Drains the pipe up to the line (5 s at most between reads).
  const std::string line = "[VarnexMorvel] Error: blocked line\n";
  std::string drained;
  char buf[65536];
  pollfd in{fds[0], POLLIN, 0};
  while (!drained.ends_with(line) && poll(&in, 1, 5000) == 1) {
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    drained.append(buf, static_cast<size_t>(n));
  }
  dup2(saved, STDOUT_FILENO);
  close(saved);
  close(fds[1]);
  writer.join();
  close(fds[0]);
  EXPECT_TRUE(filled);
  EXPECT_TRUE(lockFree) << "the export lock was held while the log line waited";
  EXPECT_FALSE(returnedEarly) << "the line was written into a full pipe";
  EXPECT_EQ(result, nullptr);
  EXPECT_EQ(last, "blocked line");
  const size_t text = drained.find_first_not_of('\n');
  EXPECT_EQ(text == std::string::npos ? "" : drained.substr(text), line);
}

TEST(Identifiers, AreVersion4UuidsInCanonicalText) {
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    ASSERT_OK_AND_ASSIGN(std::string id, NewID());
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 64u);
}

struct Widget {
  int n = 0;
};

TEST(Registry, LooksUpExactlyAndNeverReplaces) {
  Registry<Widget> reg("Widget");
  ASSERT_OK_AND_ASSIGN(std::string id, NewID());
  ASSERT_TRUE(reg.Insert(id, Widget{7}).Ok());
  ASSERT_OK_AND_ASSIGN(Widget * w, reg.Get(id));
  EXPECT_EQ(w->n, 7);

  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& other : {std::string(), id + " ", " " + id, upper}) {
    auto r = reg.Get(other);
    ASSERT_TRUE(r.Failed()) << other;
    EXPECT_EQ(r.Err().Message(), "Widget with id " + other + " does not exist");
  }
  // A long identifier is quoted in part.
  EXPECT_EQ(reg.Get(std::string(1 << 20, 'x')).Err().Message(),
            "Widget with id " + std::string(200, 'x') + "... (1048576 bytes in all) does not exist");
  EXPECT_FALSE(reg.Insert(id, Widget{8}).Ok());
  ASSERT_OK_AND_ASSIGN(Widget * again, reg.Get(id));
  EXPECT_EQ(again, w);
  EXPECT_EQ(again->n, 7);
  EXPECT_EQ(reg.Size(), 1u);
  // An object made on the heap by its maker is filed as it is.
  auto made = std::make_unique<Widget>(Widget{9});
  const Widget* address = made.get();
  ASSERT_OK_AND_ASSIGN(std::string id2, NewID());
  ASSERT_TRUE(reg.Insert(id2, std::move(made)).Ok());
  ASSERT_OK_AND_ASSIGN(Widget * filed, reg.Get(id2));
  EXPECT_EQ(filed, address);
  EXPECT_FALSE(reg.Insert(id, std::make_unique<Widget>()).Ok());
}

// Exports that use no registry run while another thread holds the export
// lock (as a long registry export would), and still fail as every export
// does. A runner that took the lock would wait out the holder's 10 s.
TEST(Exports, WithoutRegistryRunBesideTheExportLock) {
  std::promise<void> held, done;
  std::thread holder([&] {
    std::lock_guard<std::mutex> lock(ExportMutex());
    held.set_value();
    (void)done.get_future().wait_for(std::chrono::seconds(10));
  });
  held.get_future().wait();
  const auto start = std::chrono::steady_clock::now();
  testing::internal::CaptureStdout();
  char* text = ReturnCString<Lock::kNone>([]() -> utils::Result<std::string> { return std::string("free"); });
  char* failed = ReturnCString<Lock::kNone>([]() -> utils::Result<std::string> { return utils::Error::New("boom"); });
  const std::string boom = TakeLastError();
  char* encoded = ::EncodeBase64Url(const_cast<char*>("ab"), 2);
  const size_t decoded = ::DecodeBase64UrlSize(const_cast<char*>("YWI="));
  void* raw = ::DecodeBase64Url(const_cast<char*>("Q"));
  const std::string bad = TakeLastError();
  char* params = ::NewPolynomialCkksParams();
  const std::string log = testing::internal::GetCapturedStdout();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  done.set_value();
  holder.join();
  EXPECT_LT(seconds, 5);
  EXPECT_STREQ(text, "free");
  EXPECT_EQ(failed, nullptr);
  EXPECT_EQ(boom, "boom");
  EXPECT_STREQ(encoded, "YWI=");
  EXPECT_EQ(decoded, 2u);
  EXPECT_EQ(raw, nullptr);
  EXPECT_EQ(bad, "illegal base64 data at input byte 0");
  EXPECT_NE(params, nullptr);
  EXPECT_EQ(log, "[VarnexMorvel] Error: boom\n[VarnexMorvel] Error: illegal base64 data at input byte 0\n");
  for (void* p : {static_cast<void*>(text), static_cast<void*>(encoded), static_cast<void*>(params)}) std::free(p);
}

// Exports called from several threads at once (a host without an
// interpreter lock): every result is right and each thread reads back its
// own last failure, whatever the others fail with.
TEST(Exports, SerialisedAcrossThreads) {
  testing::internal::CaptureStdout();
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      const uint8_t data[] = {0xfb, 0xff, static_cast<uint8_t>(t)};
      for (int i = 0; i < 300; ++i) {
        char* s = ::EncodeBase64Url(const_cast<uint8_t*>(data), 3);
        if (s == nullptr) {
          ++wrong;
        } else {
          if (DecodeBase64UrlSize(s) != 3) ++wrong;
          std::free(s);
        }
        if (DecodeBase64UrlSize(const_cast<char*>(t % 2 ? "Q" : "QQ")) != 0) ++wrong;
        if (::EncodeBase64Url(nullptr, 1) != nullptr) ++wrong;
        if (TakeLastError() != "no bytes passed") ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace internal::python::cryptoso
