#include "internal/python/cryptoso/host_block.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "testing/result.hpp"

namespace internal::python::cryptoso {
namespace {

constexpr uint64_t MiB = uint64_t{1} << 20;

// Every byte of a block is the caller's, at sizes on both sides of the
// huge-page blocks (two huge pages and up, rounded up to whole ones) and not
// a multiple of them. An AddressSanitizer build sees a write past the end;
// elsewhere the heap's usable size tells.
TEST(HostBlock, EveryByteOfThePayloadIsWritable) {
  // Payload sizes: the blocks are 8 bytes more (4 MiB - 1, 4 MiB, 4 MiB + 1,
  // 6 MiB - 8, 6 MiB + 1).
  for (uint64_t size : {uint64_t{0}, uint64_t{1}, 4 * MiB - 9, 4 * MiB - 8, 4 * MiB - 7, 6 * MiB - 16, 6 * MiB - 7}) {
    SCOPED_TRACE(size);
    ASSERT_OK_AND_ASSIGN(HostBlock block, HostBlock::New(size));
    std::span<uint8_t> payload = block.Payload();
    ASSERT_EQ(payload.size(), size);
    if (size > 0) {
      std::memset(payload.data(), 0xA5, payload.size());
      EXPECT_EQ(payload.back(), 0xA5);
    }
    auto* p = static_cast<uint8_t*>(block.Release());
    uint64_t prefix = 0;
    for (int i = 0; i < 8; ++i) prefix |= uint64_t{p[i]} << (8 * i);
    EXPECT_EQ(prefix, size);  // little-endian length, untouched by the payload
#if defined(__GLIBC__)
    EXPECT_GE(malloc_usable_size(p), size + 8);
#endif
    std::free(p);
  }
}

}  // namespace
}  // namespace internal::python::cryptoso
