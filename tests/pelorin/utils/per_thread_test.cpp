#include "pelorin/utils/per_thread.hpp"

#include <gtest/gtest.h>

#include <atomic>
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

}  // namespace
}  // namespace pelorin::utils
