// A short tour of what the library holds so far.
#include <fmt/format.h>

#include "pelorin/config.hpp"
#include "pelorin/utils/buffer/buffer.hpp"
#include "pelorin/utils/buffer/encoding.hpp"
#include "pelorin/utils/wide.hpp"

using namespace pelorin::utils;

int main() {
  fmt::print("flavour: {}\n", pelorin::kLinux386 ? "linux_386" : "darwin_arm64");
  const U128 p = Mul64(0xffffffffffffffffULL, 0xffffffffffffffffULL);
  fmt::print("(2^64-1)^2 = 0x{:016x}{:016x} ({} product)\n", p.hi, p.lo, kWideIsNative ? "native" : "portable");
  auto b = buffer::Buffer::NewSize(12);
  (void)buffer::WriteUint32(b, 0x01020304);
  (void)buffer::WriteUint64(b, 0x0102030405060708ULL);
  fmt::print("little-endian words: {:02x}\n", fmt::join(b.Bytes(), " "));
  return 0;
}
