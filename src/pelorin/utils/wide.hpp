#pragma once
// Double-word arithmetic on 64-bit words.
//
// Two implementations of the 64x64->128 product: the compiler's 128-bit
// integer where it has one, and a portable four-product version (the one the
// 32-bit build runs). Mul64 is the single dispatch point; both are tested
// against each other (MORVEL_FORCE_PORTABLE_WIDE selects the portable one).
#include <cstdint>

namespace pelorin::utils {

struct U128 {
  uint64_t hi;
  uint64_t lo;
  friend bool operator==(const U128&, const U128&) = default;
};

// Schoolbook product on 32-bit halves: a*b = (ah*2^32+al)(bh*2^32+bl).
constexpr U128 Mul64Portable(uint64_t a, uint64_t b) noexcept {
  const uint64_t al = a & 0xffffffffu, ah = a >> 32;
  const uint64_t bl = b & 0xffffffffu, bh = b >> 32;
  const uint64_t ll = al * bl;
  const uint64_t lh = al * bh;
  const uint64_t hl = ah * bl;
  const uint64_t hh = ah * bh;
  // Middle column: carries from ll's high half and the low halves of the cross terms.
  const uint64_t mid = (ll >> 32) + (lh & 0xffffffffu) + (hl & 0xffffffffu);
  return U128{hh + (lh >> 32) + (hl >> 32) + (mid >> 32), (mid << 32) | (ll & 0xffffffffu)};
}

#if defined(__SIZEOF_INT128__) && !defined(MORVEL_FORCE_PORTABLE_WIDE)
inline constexpr bool kWideIsNative = true;
__extension__ typedef unsigned __int128 NativeU128;
constexpr U128 Mul64(uint64_t a, uint64_t b) noexcept {
  const NativeU128 p = static_cast<NativeU128>(a) * b;
  return U128{static_cast<uint64_t>(p >> 64), static_cast<uint64_t>(p)};
}
#else
inline constexpr bool kWideIsNative = false;
constexpr U128 Mul64(uint64_t a, uint64_t b) noexcept { return Mul64Portable(a, b); }
#endif

// High word of a*b.
constexpr uint64_t MulHi64(uint64_t a, uint64_t b) noexcept { return Mul64(a, b).hi; }

// a + b + carry (carry in {0,1}); the carry out is stored in *carry_out.
constexpr uint64_t Add64(uint64_t a, uint64_t b, uint64_t carry, uint64_t* carry_out) noexcept {
  const uint64_t s = a + b + carry;
  *carry_out = ((a & b) | ((a | b) & ~s)) >> 63;
  return s;
}

// a - b - borrow (borrow in {0,1}); the borrow out is stored in *borrow_out.
constexpr uint64_t Sub64(uint64_t a, uint64_t b, uint64_t borrow, uint64_t* borrow_out) noexcept {
  const uint64_t d = a - b - borrow;
  *borrow_out = ((~a & b) | (~(a ^ b) & d)) >> 63;
  return d;
}

}  // namespace pelorin::utils
