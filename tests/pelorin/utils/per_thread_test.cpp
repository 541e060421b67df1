#include "pelorin/utils/per_thread.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <thread>
#include <vector>

namespace pelorin::utils {
namespace {

// Each test holds a type of its own, so that each has its own key.
template <int Tag>
struct Counted {
  static inline std::atomic<int> made{0}, freed{0};
  int value = 0;
  Counted() noexcept { ++made; }
  ~Counted() { ++freed; }
};

TEST(PerThread, EachThreadOwnsOneObjectMadeOnFirstUseAndFreedAtItsEnd) {
  using C = Counted<1>;
  C* mine = PerThread<C>::Get();
  ASSERT_NE(mine, nullptr);
  mine->value = -1;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([i, mine] {
      EXPECT_EQ(PerThread<C>::Find(), nullptr);
      C* c = PerThread<C>::Get();
      ASSERT_NE(c, nullptr);
      EXPECT_NE(c, mine);
      c->value = i;
      EXPECT_EQ(PerThread<C>::Get(), c);
      EXPECT_EQ(PerThread<C>::Find(), c);
      std::this_thread::yield();
      EXPECT_EQ(c->value, i);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(C::made, 9);
  EXPECT_EQ(C::freed, 8);
  EXPECT_EQ(PerThread<C>::Find(), mine);
  EXPECT_EQ(mine->value, -1);
}

// What a thread's other thread-end code finds: the value of the thread's
// object, 0 for none.
using Seen = Counted<2>;
std::atomic<int> seenByThreadLocal, seenByEarlierKey, seenByLaterKey;

int SeenValue() {
  const Seen* s = PerThread<Seen>::Find();
  return s == nullptr ? 0 : s->value;
}

struct Probe {
  ~Probe() { seenByThreadLocal = SeenValue(); }
};

TEST(PerThread, OutlivesTheThreadsThreadLocalsAndOtherKeys) {
  // Keys made before and after the holder's, whose destructors glibc calls
  // before and after the holder's in each round.
  pthread_key_t earlier, later;
  ASSERT_EQ(pthread_key_create(&earlier, [](void*) { seenByEarlierKey = SeenValue(); }), 0);
  (void)PerThread<Seen>::Find();
  ASSERT_EQ(pthread_key_create(&later, [](void*) { seenByLaterKey = SeenValue(); }), 0);
  std::thread([&] {
    static thread_local Probe probe;
    (void)&probe;
    pthread_setspecific(earlier, &probe);
    pthread_setspecific(later, &probe);
    PerThread<Seen>::Get()->value = 42;
  }).join();
  EXPECT_EQ(seenByThreadLocal, 42);
  EXPECT_EQ(seenByEarlierKey, 42);
  EXPECT_EQ(seenByLaterKey, 42);
  EXPECT_EQ(Seen::freed, Seen::made);
  pthread_key_delete(earlier);
  pthread_key_delete(later);
}

// First used by a thread's own thread-end code: freed all the same.
using Late = Counted<3>;

struct MakesLate {
  ~MakesLate() { PerThread<Late>::Get()->value = 1; }
};

TEST(PerThread, MadeWhileTheThreadEndsIsFreed) {
  (void)PerThread<Late>::Find();  // the holder's key comes before the later one
  pthread_key_t later;
  ASSERT_EQ(pthread_key_create(&later, [](void*) { PerThread<Late>::Get()->value = 2; }), 0);
  std::thread([] {
    static thread_local MakesLate m;
    (void)&m;
  }).join();
  std::thread([&] { pthread_setspecific(later, &later); }).join();
  EXPECT_EQ(Late::made, 2);
  EXPECT_EQ(Late::freed, 2);
  pthread_key_delete(later);
}

// What a host key's destructor finds round by round as a thread ends (the
// object's value, 0 for none) when it reads with Find alone and puts its own
// value back after each of its first `putBack` rounds. The holder's key is
// made first, so in every round the holder's destructor runs before the
// host's: what the host reads in a round was kept by the round before.
template <class C>
std::vector<int> SeenRoundByRound(int putBack) {
  static std::vector<int> seen;
  static int limit;
  static pthread_key_t host;
  seen.clear();
  limit = putBack;
  (void)PerThread<C>::Find();
  EXPECT_EQ(pthread_key_create(&host,
                               [](void*) {
                                 const C* c = PerThread<C>::Find();
                                 seen.push_back(c == nullptr ? 0 : c->value);
                                 if (static_cast<int>(seen.size()) <= limit) pthread_setspecific(host, &host);
                               }),
            0);
  std::thread([] {
    PerThread<C>::Get()->value = 42;
    pthread_setspecific(host, &host);
  }).join();
  pthread_key_delete(host);
  return seen;
}

// A read in one round keeps the object for the next: the host's second read
// finds it alive, and it is freed once, in a later round.
TEST(PerThread, AFindInOneRoundKeepsItForTheNext) {
  using C = Counted<4>;
  EXPECT_EQ(SeenRoundByRound<C>(1), (std::vector<int>{42, 42}));
  EXPECT_EQ(C::made, 1);
  EXPECT_EQ(C::freed, 1);
}

// A host that reads and puts its value back in every round cannot keep the
// object past the runtime's last round: it is freed there, and the host's
// read in that round finds none.
TEST(PerThread, FreedByTheLastRoundWhateverOtherKeysDo) {
  using C = Counted<5>;
  std::vector<int> want(detail::kThreadEndRounds, 42);
  want.back() = 0;
  EXPECT_EQ(SeenRoundByRound<C>(INT_MAX), want);
  EXPECT_EQ(C::made, 1);
  EXPECT_EQ(C::freed, 1);
}

}  // namespace
}  // namespace pelorin::utils
