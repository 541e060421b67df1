#include "pelorin/ring/row_storage.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <random>
#include <thread>
#include <vector>

#include "pelorin/ring/poly.hpp"

#if __has_include(<sys/mman.h>)
#include <sys/mman.h>
#endif

namespace pelorin::ring {
namespace {

constexpr size_t KiB = 1024, MiB = 1024 * 1024;

// Fills a block with a pattern derived from its tag, and checks it back.
void Stamp(void* p, size_t bytes, uint64_t tag) {
  auto* w = static_cast<uint64_t*>(p);
  for (size_t i = 0; i < bytes / 8; i += 509) w[i] = tag * 0x9e3779b97f4a7c15ULL + i;
  w[bytes / 8 - 1] = ~tag;
}
bool Stamped(const void* p, size_t bytes, uint64_t tag) {
  const auto* w = static_cast<const uint64_t*>(p);
  for (size_t i = 0; i < bytes / 8; i += 509)
    if (w[i] != tag * 0x9e3779b97f4a7c15ULL + i) return false;
  return w[bytes / 8 - 1] == ~tag;
}

TEST(RowPool, FreedBlocksAreReused) {
  RowPool pool(64 * MiB);
  void* a = pool.Allocate(64 * KiB);
  pool.Free(a, 64 * KiB);
  EXPECT_EQ(pool.Allocate(64 * KiB), a);
  // A 2 MiB slab holds 30 blocks of 64 KiB (about 68 KiB apart); the 31st
  // needs a second slab.
  std::vector<void*> blocks = {a};
  for (int i = 1; i < 30; ++i) blocks.push_back(pool.Allocate(64 * KiB));
  EXPECT_EQ(pool.GetStats().slabs_mapped, 1u);
  blocks.push_back(pool.Allocate(64 * KiB));
  EXPECT_EQ(pool.GetStats().slabs_mapped, 2u);
  EXPECT_EQ(pool.GetStats().in_use_bytes, 31 * 64 * KiB);
  for (void* p : blocks) pool.Free(p, 64 * KiB);

  // Both slabs are idle now; either serves blocks of 128 KiB (same slab size).
  RowPool::Stats s = pool.GetStats();
  EXPECT_EQ(s.in_use_bytes, 0u);
  EXPECT_EQ(s.idle_bytes, 2 * RowPool::kSlabBytes);
  void* b1 = pool.Allocate(128 * KiB);
  void* b2 = pool.Allocate(100 * KiB);
  EXPECT_EQ(pool.GetStats().slabs_mapped, 2u);
  EXPECT_EQ(pool.GetStats().idle_bytes, RowPool::kSlabBytes);
  pool.Free(b1, 128 * KiB);
  pool.Free(b2, 100 * KiB);
}

TEST(RowPool, SizesAndAlignment) {
  struct Case {
    size_t request, block;
  };
  const Case cases[] = {
      {1, 64 * KiB},          {64 * KiB - 8, 64 * KiB},  {64 * KiB, 64 * KiB},         {64 * KiB + 8, 128 * KiB},
      {100000, 128 * KiB},    {96 * KiB, 128 * KiB},     {1536 * KiB, 2 * MiB},        {2 * MiB, 2 * MiB},
      {2 * MiB + 8, 4 * MiB}, {3 * MiB, 4 * MiB},        {5 * MiB + 4 * KiB, 8 * MiB},
  };
  RowPool pool(16 * MiB);
  std::vector<std::pair<void*, size_t>> live;
  uint64_t tag = 1;
  // Two rounds so that the second one carves blocks from recycled slabs.
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      EXPECT_EQ(RowPool::BlockBytes(c.request), c.block) << c.request;
      for (int k = 0; k < 3; ++k) {
        void* p = pool.Allocate(c.request);
        const size_t align = c.block > RowPool::kSlabBytes ? RowPool::kSlabBytes : 64;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % align, 0u) << c.request;
        Stamp(p, c.block, tag++);  // the whole block is usable
        live.emplace_back(p, c.request);
      }
    }
    // No two blocks overlap: every stamp survived the others.
    for (size_t i = 0; i < live.size(); ++i)
      EXPECT_TRUE(Stamped(live[i].first, RowPool::BlockBytes(live[i].second), tag - live.size() + i)) << i;
    EXPECT_EQ(pool.GetStats().in_use_bytes, [&] {
      uint64_t sum = 0;
      for (auto& [p, n] : live) sum += RowPool::BlockBytes(n);
      return sum;
    }());
    for (auto& [p, n] : live) pool.Free(p, n);
    live.clear();
    EXPECT_EQ(pool.GetStats().in_use_bytes, 0u);
  }
}

// Rows touched together must not all start on the same cache sets: a cache
// evicts lines once more rows than it has ways share a start offset modulo its
// set stride (4 KiB for 48 KiB 12-way, 128 KiB for 1 MiB 8-way).
TEST(RowPool, BlocksOfASlabStartOnDifferentCacheSets) {
  RowPool pool(0);
  for (size_t block : {64 * KiB, 128 * KiB, 512 * KiB, 2 * MiB}) {
    std::vector<void*> blocks;
    std::map<uintptr_t, int> perL1Set, perL2Set;
    for (int i = 0; i < 30; ++i) {
      blocks.push_back(pool.Allocate(block));
      const uintptr_t a = reinterpret_cast<uintptr_t>(blocks.back());
      perL1Set[(a % (4 * KiB)) / 64]++;
      perL2Set[(a % (128 * KiB)) / 64]++;
    }
    for (const auto* m : {&perL1Set, &perL2Set})
      for (const auto& [set, n] : *m) EXPECT_LE(n, 2) << block << " set " << set;
    for (void* p : blocks) pool.Free(p, block);
  }
  EXPECT_EQ(pool.GetStats().mapped_bytes, 0u);
}

TEST(RowPool, IdleSlabsAreBounded) {
  // Room for two idle slabs of 2 MiB.
  RowPool pool(4 * MiB);
  std::vector<void*> blocks;
  for (int i = 0; i < 5 * 30; ++i) blocks.push_back(pool.Allocate(64 * KiB));  // five full slabs
  void* huge = pool.Allocate(8 * MiB);
  EXPECT_EQ(pool.GetStats().mapped_bytes, 18 * MiB);
  for (void* p : blocks) pool.Free(p, 64 * KiB);
  pool.Free(huge, 8 * MiB);  // beyond the bound on its own
  RowPool::Stats s = pool.GetStats();
  EXPECT_EQ(s.idle_bytes, 4 * MiB);
  EXPECT_EQ(s.mapped_bytes, 4 * MiB);
  EXPECT_EQ(s.slabs, 2u);
  EXPECT_EQ(s.in_use_bytes, 0u);

  // A partly used slab is not idle and does not count against the bound.
  void* a = pool.Allocate(64 * KiB);
  void* b = pool.Allocate(64 * KiB);
  pool.Free(a, 64 * KiB);
  s = pool.GetStats();
  EXPECT_EQ(s.idle_bytes, 2 * MiB);
  EXPECT_EQ(s.slabs_mapped, 6u);  // no new slab: an idle one was reused
  pool.Free(b, 64 * KiB);
  EXPECT_EQ(pool.GetStats().idle_bytes, 4 * MiB);

  RowPool none(0);  // retains nothing
  none.Free(none.Allocate(64 * KiB), 64 * KiB);
  EXPECT_EQ(none.GetStats().mapped_bytes, 0u);
}

// Idle slabs beyond the first bound are freed lazily up to the second one
// and reused before a new slab is mapped; beyond both they are unmapped. Each
// count is checked on its own over several cycles: a count that went below
// zero would turn the pool away from keeping any slab.
TEST(RowPool, IdleSlabsBeyondTheBoundAreFreedLazily) {
  RowPool pool(2 * MiB, 4 * MiB);
#ifdef MADV_FREE
  const uint64_t lazy = 4 * MiB;
#else
  const uint64_t lazy = 0;  // nothing can be freed lazily: unmapped instead
#endif
  std::vector<void*> blocks;
  for (int cycle = 0; cycle < 3; ++cycle) {
    SCOPED_TRACE(cycle);
    // Four full slabs: after the first cycle, the idle and the lazily freed
    // ones are reused, and writable again.
    for (int i = 0; i < 4 * 30; ++i) {
      blocks.push_back(pool.Allocate(64 * KiB));
      std::memset(blocks.back(), 0x5A, 64 * KiB);
    }
    RowPool::Stats s = pool.GetStats();
    EXPECT_EQ(s.idle_bytes, 0u);
    EXPECT_EQ(s.lazy_bytes, 0u);
    EXPECT_EQ(s.in_use_bytes, 4 * 30 * 64 * KiB);
    EXPECT_EQ(s.mapped_bytes, 8 * MiB);
    // Each cycle maps again only the slabs it unmapped.
    EXPECT_EQ(s.slabs_mapped, 4 + cycle * (4 - 1 - lazy / (2 * MiB)));

    for (void* p : blocks) pool.Free(p, 64 * KiB);
    blocks.clear();
    s = pool.GetStats();
    EXPECT_EQ(s.idle_bytes, 2 * MiB);
    EXPECT_EQ(s.lazy_bytes, lazy);
    EXPECT_EQ(s.in_use_bytes, 0u);
    EXPECT_EQ(s.mapped_bytes, 2 * MiB + lazy);  // the fourth slab unmapped
  }
}

TEST(RowPool, RefusedRequestsThrow) {
  RowPool pool(0);
  EXPECT_THROW(pool.Allocate(RowPool::kMaxBlockBytes + 1), std::bad_alloc);
  if constexpr (sizeof(size_t) == 8) {
    // 2^62 bytes is more than any address space the system can map.
    EXPECT_THROW(pool.Allocate(RowPool::kMaxBlockBytes), std::bad_alloc);
  }
  EXPECT_EQ(pool.GetStats().mapped_bytes, 0u);
  EXPECT_EQ(pool.GetStats().in_use_bytes, 0u);
}

TEST(RowPool, ConcurrentAllocateAndFree) {
  RowPool pool(8 * MiB);
  constexpr int kThreads = 4, kSteps = 300;
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&pool, &failures, t] {
      std::mt19937 rng(static_cast<uint32_t>(t + 1));
      std::vector<std::pair<void*, size_t>> held;
      uint64_t tag = static_cast<uint64_t>(t) << 32;
      auto release = [&](size_t i) {
        const auto [p, n] = held[i];
        if (!Stamped(p, n, tag - held.size() + i)) failures[static_cast<size_t>(t)]++;
      };
      for (int step = 0; step < kSteps; ++step) {
        if (held.size() < 6 && rng() % 3 != 0) {
          const size_t n = (size_t{64} << (rng() % 5)) * KiB - 8 * (rng() % 2);
          void* p = pool.Allocate(n);
          Stamp(p, n, tag++);
          held.emplace_back(p, n);
        } else if (!held.empty()) {
          // Check all, free the last (keeps tags aligned with positions).
          for (size_t i = 0; i < held.size(); ++i) release(i);
          pool.Free(held.back().first, held.back().second);
          held.pop_back();
          tag--;
        }
      }
      for (size_t i = 0; i < held.size(); ++i) release(i);
      for (auto& [p, n] : held) pool.Free(p, n);
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[static_cast<size_t>(t)], 0) << "thread " << t;
  const RowPool::Stats s = pool.GetStats();
  EXPECT_EQ(s.in_use_bytes, 0u);
  EXPECT_EQ(s.mapped_bytes, s.idle_bytes);
  EXPECT_LE(s.idle_bytes, 8 * MiB);
}

// Every misuse of Free is caught before it corrupts the pool's books: the
// process stops with the pool's message (a crash elsewhere does not match).
// The fork-only death-test style: re-executing the binary fails under user-mode emulation.
TEST(RowPoolDeathTest, FreeingWhatThePoolDidNotHandOutAborts) {
  struct Case {
    const char* name;
    void (*misuse)(RowPool& pool, char* live);  // live: a 64 KiB block still in use
  };
  const Case cases[] = {
      {"double free",
       [](RowPool& pool, char* live) {
         void* other = pool.Allocate(64 * KiB);  // the slab stays in use after the first free
         pool.Free(other, 64 * KiB);
         pool.Free(other, 64 * KiB);
         (void)live;
       }},
      {"double free of a one-block slab",
       [](RowPool& pool, char*) {
         void* big = pool.Allocate(4 * MiB);
         void* keep = pool.Allocate(4 * MiB);
         pool.Free(big, 4 * MiB);
         pool.Free(big, 4 * MiB);
         pool.Free(keep, 4 * MiB);
       }},
      {"inside a block", [](RowPool& pool, char* live) { pool.Free(live + 64, 64 * KiB); }},
      {"between blocks", [](RowPool& pool, char* live) { pool.Free(live + 64 * KiB, 64 * KiB); }},
      {"past the slab's last block",
       [](RowPool& pool, char* live) { pool.Free(live + 30 * (64 * KiB + RowPool::kColourBytes), 64 * KiB); }},
      {"below every slab", [](RowPool& pool, char*) { pool.Free(reinterpret_cast<void*>(uintptr_t{4096}), 64 * KiB); }},
      {"general heap",
       [](RowPool& pool, char*) {
         auto heap = std::make_unique<uint64_t[]>(8192);
         pool.Free(heap.get(), 64 * KiB);
       }},
      {"other size class", [](RowPool& pool, char* live) { pool.Free(live, 128 * KiB); }},
      {"oversized", [](RowPool& pool, char* live) { pool.Free(live, RowPool::kMaxBlockBytes + 1); }},
  };
  for (const Case& c : cases) {
    EXPECT_DEATH(
        {
          RowPool pool(0);
          c.misuse(pool, static_cast<char*>(pool.Allocate(64 * KiB)));
        },
        "row pool: free of .* that the pool did not hand out")
        << c.name;
  }
  // The same calls with the right arguments are fine.
  RowPool pool(0);
  void* a = pool.Allocate(64 * KiB);
  void* b = pool.Allocate(64 * KiB);
  pool.Free(b, 64 * KiB - 8);  // any size of the same block class
  pool.Free(a, 64 * KiB);
  pool.Free(nullptr, 64 * KiB);
  EXPECT_EQ(pool.GetStats().in_use_bytes, 0u);
}

TEST(RowStorage, PolyRowsStartAtZeroOnRecycledMemory) {
  const int N = 1 << 14;  // 128 KiB rows
  const RowPool::Stats before = GlobalRowPool().GetStats();
  {
    Poly dirty(N, 3);
    if (detail::RowsUsePool()) {
      EXPECT_EQ(GlobalRowPool().GetStats().in_use_bytes - before.in_use_bytes, 4 * 128 * KiB);
    } else {
      EXPECT_EQ(GlobalRowPool().GetStats().in_use_bytes, before.in_use_bytes);
    }
    for (auto& row : dirty.Coeffs) std::memset(row.data(), 0xa5, row.size() * 8);
  }
  EXPECT_EQ(GlobalRowPool().GetStats().in_use_bytes, before.in_use_bytes);
  Poly fresh(N, 3);
  fresh.Resize(5);
  ASSERT_EQ(fresh.Coeffs.size(), 6u);
  for (const auto& row : fresh.Coeffs) {
    ASSERT_EQ(row.size(), static_cast<size_t>(N));
    for (uint64_t w : row) ASSERT_EQ(w, 0u);
  }
  // Small rows take the general heap, and copies compare with plain vectors.
  Poly small(8, 0);
  small.Coeffs[0][3] = 7;
  EXPECT_EQ(small.CopyNew().Coeffs[0], (std::vector<uint64_t>{0, 0, 0, 7, 0, 0, 0, 0}));
  EXPECT_FALSE(small.Coeffs[0] == (std::vector<uint64_t>{0, 0, 0, 7}));
}

}  // namespace
}  // namespace pelorin::ring
