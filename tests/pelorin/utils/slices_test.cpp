/*
 * Tests the slice helpers: Min and Max, rotation into another sequence and in place, bit reversal
 * of an index and of a whole sequence, storage aliasing, distinctness, null checks across
 * pointer-like types, sorted map keys and GCD. Each result is compared with values written out or
 * with a direct definition computed in the loop. Several cases check that mismatched lengths,
 * overlapping views or indices out of range throw Fault instead of writing.
 */
#include "pelorin/utils/slices.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

namespace pelorin::utils {
namespace {

using V = std::vector<int>;

TEST(Slices, MinMaxReturnAnArgument) {
  EXPECT_EQ(Min(3, -2), -2);
  EXPECT_EQ(Max(3, -2), 3);
  // A 2^63 operand checks that Max compares as unsigned, with no signed conversion that would make
  // it the smaller value.
  EXPECT_EQ(Max(uint64_t{1} << 63, uint64_t{1}), uint64_t{1} << 63);
  EXPECT_EQ(Min(7, 7), 7);
}

struct RotateCase {
  int64_t k;
  V want;
};

TEST(Slices, RotateSliceAllocFree) {
  const V s = {1, 2, 3, 4, 5};
  // Rotation is to the left, out[i] = s[(i + k) mod 5], so k = 2 gives {3, 4, 5, 1, 2}. A k of 7
  // reduces to 2 and -6 to 4. INT64_MIN is -2^63, and since 2^63 mod 5 = 3, it reduces to 2 as
  // well.
  const RotateCase cases[] = {
      {2, {3, 4, 5, 1, 2}}, {-1, {5, 1, 2, 3, 4}}, {7, {3, 4, 5, 1, 2}},  {0, s},
      {5, s},               {-6, {5, 1, 2, 3, 4}}, {INT64_MIN, {3, 4, 5, 1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.k);
    V out(5, 0);
    RotateSliceAllocFree(s, c.k, out);
    EXPECT_EQ(out, c.want);
    // Same sequence in and out: rotated in place with the same result.
    V in = s;
    RotateSliceAllocFree(in, c.k, in);
    EXPECT_EQ(in, c.want);
  }
  // Empty input with empty output is accepted and nothing is written.
  V empty, empty_out;
  RotateSliceAllocFree(empty, 3, empty_out);
  EXPECT_TRUE(empty_out.empty());
}

TEST(Slices, RotateSliceAllocFreeRejectsBadOutputs) {
  V s = {1, 2, 3}, out(2);
  try {
    RotateSliceAllocFree(s, 1, out);
    FAIL() << "no fault";
  } catch (const Fault& f) {
    // The text of the Fault depends on kLinux386; only the name of the function it reports
    // differs.
    if constexpr (kLinux386) {
      EXPECT_STREQ(f.what(), "cannot RotateUint64SliceAllocFree: s and sout of different lengths");
    } else {
      EXPECT_STREQ(f.what(), "cannot RotateSliceAllocFree: s and sout of different lengths");
    }
  }
  // Partly overlapping views would read elements already overwritten.
  V buf = {1, 2, 3, 4, 5, 6};
  // a covers elements 0 to 3 and b covers 2 to 5, so the two views share elements 2 and 3.
  std::span<int> a(buf.data(), 4), b(buf.data() + 2, 4);
  EXPECT_THROW(RotateSliceAllocFree(a, 1, b), Fault);
}

TEST(Slices, RotateSliceInPlaceMatchesCopyingRotation) {
  // n = 6 with k = 4 walks two cycles of three; the other shifts cover one
  // cycle (k coprime to n) and gcd 2, 3.
  for (int64_t n : {1, 2, 6, 7, 12}) {
    V s(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) s[static_cast<size_t>(i)] = static_cast<int>(i * 10);
    // k runs from -n - 1 to 2n, so it covers negative shifts past n, zero, n and 2n.
    for (int64_t k = -n - 1; k <= 2 * n; ++k) {
      V want(s.size());
      for (int64_t i = 0; i < n; ++i) {
        // C++ % truncates toward zero, so adding n before the second % makes the index
        // non-negative. For example, n = 6, i = 0, k = -7 gives -1, then 5.
        want[static_cast<size_t>(i)] = s[static_cast<size_t>(((i + k) % n + n) % n)];
      }
      V got = s;
      RotateSliceInPlace(got, k);
      EXPECT_EQ(got, want) << "n=" << n << " k=" << k;
    }
  }
  V empty;
  RotateSliceInPlace(empty, 3);  // no division by zero
  // Move-only elements rotate too.
  std::vector<std::unique_ptr<int>> ptrs;
  for (int i = 0; i < 6; ++i) ptrs.push_back(std::make_unique<int>(i));
  // A rotation by 4 of six elements moves element 4 to the front and element (5 + 4) mod 6 = 3 to
  // the back.
  RotateSliceInPlace(ptrs, 4);
  EXPECT_EQ(*ptrs[0], 4);
  EXPECT_EQ(*ptrs[5], 3);
}

TEST(Slices, BitReverse64) {
  // Only the low len bits are reversed: 1 (001) becomes 100 = 4, 6 (110) becomes 011 = 3, and 13
  // (1101) keeps its low 101, which reads the same reversed.
  EXPECT_EQ(BitReverse64<uint64_t>(1, 3), 4u);
  EXPECT_EQ(BitReverse64<uint64_t>(6, 3), 3u);
  EXPECT_EQ(BitReverse64<uint64_t>(13, 3), 5u);  // bit 3 is dropped
  EXPECT_EQ(BitReverse64<uint64_t>(~uint64_t{0}, 0), 0u);
  EXPECT_EQ(BitReverse64<int64_t>(1, 1), 1);
  EXPECT_EQ(BitReverse64<uint64_t>(1, 64), uint64_t{1} << 63);
  EXPECT_EQ(BitReverse64<uint64_t>(0x0123456789ABCDEFULL, 64), 0xF7B3D591E6A2C480ULL);
  // Bits 0 and 1 of 3 move to bits 63 and 62, which as int64_t is INT64_MIN plus 2^62.
  EXPECT_EQ(BitReverse64<int64_t>(3, 64), INT64_MIN + (int64_t{1} << 62));
  // Against a bit-by-bit definition.
  for (int len = 1; len <= 16; ++len) {
    for (uint64_t i = 0; i < 300; ++i) {
      uint64_t want = 0;
      for (int b = 0; b < len; ++b) want |= ((i >> b) & 1) << (len - 1 - b);
      ASSERT_EQ(BitReverse64<uint64_t>(i, len), want) << i << " " << len;
    }
  }
  // Being usable in a static_assert shows that BitReverse64 can be evaluated at compile time.
  static_assert(BitReverse64<uint64_t>(1, 3) == 4);
}

TEST(Slices, BitReverseInPlaceSlice) {
  V s = {0, 1, 2, 3, 4, 5, 6, 7};
  // With N = 8 each index swaps with its 3-bit reverse (1 with 4, 3 with 6), so a second call
  // restores the order. With N = 4 only 1 and 2 swap.
  BitReverseInPlaceSlice(s, 8);
  EXPECT_EQ(s, (V{0, 4, 2, 6, 1, 5, 3, 7}));
  BitReverseInPlaceSlice(s, 8);
  EXPECT_EQ(s, (V{0, 1, 2, 3, 4, 5, 6, 7}));
  BitReverseInPlaceSlice(s, 4);
  EXPECT_EQ(s, (V{0, 2, 1, 3, 4, 5, 6, 7}));
  // N beyond the sequence or not a power of two would index outside it.
  EXPECT_THROW(BitReverseInPlaceSlice(s, 16), Fault);
  EXPECT_THROW(BitReverseInPlaceSlice(s, 6), Fault);
  // N of 0 and 1 leave the sequence as it was.
  BitReverseInPlaceSlice(s, 0);
  BitReverseInPlaceSlice(s, 1);
  EXPECT_EQ(s, (V{0, 2, 1, 3, 4, 5, 6, 7}));
  // Larger sizes against BitReverse64.
  for (int logN = 0; logN <= 10; ++logN) {
    const int64_t N = int64_t{1} << logN;
    // Three extra elements past N must keep their own index, which shows that only the first N are
    // permuted.
    std::vector<uint64_t> t(static_cast<size_t>(N) + 3);
    for (size_t i = 0; i < t.size(); ++i) t[i] = i;
    BitReverseInPlaceSlice(std::span<uint64_t>(t), N);
    for (int64_t i = 0; i < N; ++i) {
      ASSERT_EQ(t[static_cast<size_t>(i)], BitReverse64<uint64_t>(static_cast<uint64_t>(i), logN));
    }
    for (size_t i = static_cast<size_t>(N); i < t.size(); ++i) ASSERT_EQ(t[i], i);
  }
}

TEST(Slices, Alias) {
  V a = {1, 2, 3};
  V b = a;
  EXPECT_TRUE(Alias1D(a, a));
  EXPECT_FALSE(Alias1D(a, b));  // equal contents, separate storage
  V e1, e2;
  EXPECT_FALSE(Alias1D(e1, e2));
  EXPECT_FALSE(Alias1D(e1, e1));
  // Views: the same view aliases, a view of another part does not.
  std::span<int> s1(a), s2(a);
  // Two spans over one vector count as aliases.
  EXPECT_TRUE(Alias1D(s1, s2));
  // first(2) and last(2) of three elements share element 1, yet they are expected not to alias, so
  // sharing an element is not enough for Alias1D to return true.
  EXPECT_FALSE(Alias1D(s1.first(2), s1.last(2)));
  // A reserved but unused vector still has storage.
  V r;
  r.reserve(4);
  EXPECT_TRUE(Alias1D(r, r));
  std::vector<V> m = {{1}, {2}};
  std::vector<V> m2 = m;
  EXPECT_TRUE(Alias2D(m, m));
  // m2 is a deep copy, so each row has its own storage and the two do not alias.
  EXPECT_FALSE(Alias2D(m, m2));
}

TEST(Slices, AllDistinct) {
  EXPECT_FALSE(AllDistinct(V{3, 5, 3}));
  EXPECT_TRUE(AllDistinct(V{3, 5, 7}));
  EXPECT_TRUE(AllDistinct(V{}));
  EXPECT_FALSE(AllDistinct(std::vector<uint64_t>{0xFFFFFFFF00000001ULL, 2, 0xFFFFFFFF00000001ULL}));
  // P defines only ==, which shows AllDistinct needs nothing beyond equality.
  struct P {
    int x;
    bool operator==(const P&) const = default;
  };
  EXPECT_FALSE(AllDistinct(std::vector<P>{{1}, {2}, {1}}));
  EXPECT_TRUE(AllDistinct(std::vector<P>{{1}, {2}}));
}

struct Base {
  virtual ~Base() = default;
};
struct Derived : Base {};

// True when IsNil(t) compiles for T. This lets the static_asserts below check that plain values
// are refused at compile time.
template <class T>
concept HasIsNil = requires(const T& t) { IsNil(t); };

TEST(Slices, IsNil) {
  EXPECT_TRUE(IsNil(nullptr));
  Derived* dnull = nullptr;
  Base* as_base = dnull;  // a typed null behind the base type
  // The null comes from a Derived* converted to Base*, and it still counts as nil.
  EXPECT_TRUE(IsNil(as_base));
  Derived d;
  EXPECT_FALSE(IsNil(static_cast<Base*>(&d)));
  EXPECT_TRUE(IsNil(std::shared_ptr<Base>()));
  EXPECT_FALSE(IsNil(std::make_shared<Derived>()));
  EXPECT_TRUE(IsNil(std::function<void()>()));
  EXPECT_TRUE(IsNil(std::optional<int>()));
  EXPECT_FALSE(IsNil(std::optional<int>(0)));
  // An optional that holds a null pointer counts as nil, while an optional that holds 0 does not.
  EXPECT_TRUE(IsNil(std::optional<Base*>(nullptr)));
  // Plain values have no absent state: asking is rejected when built.
  static_assert(!HasIsNil<int>);
  static_assert(!HasIsNil<Derived>);
}

TEST(Slices, GetSortedKeys) {
  std::unordered_map<int64_t, int> si = {{3, 0}, {-1, 0}, {0, 0}};
  EXPECT_EQ(GetSortedKeys(si), (std::vector<int64_t>{-1, 0, 3}));
  std::unordered_map<uint64_t, int> su = {{5, 0}, {2, 0}, {uint64_t{1} << 63, 0}};
  // As unsigned, 2^63 sorts last; as signed it would have sorted first.
  EXPECT_EQ(GetSortedKeys(su), (std::vector<uint64_t>{2, 5, uint64_t{1} << 63}));
  const std::map<uint64_t, int>* absent = nullptr;
  // A null map pointer gives an empty key list.
  EXPECT_TRUE(GetSortedKeys(absent).empty());
}

TEST(Slices, GCD) {
  EXPECT_EQ(GCD<int64_t>(12, 18), 6);
  // With one argument zero, the result is the other argument.
  EXPECT_EQ(GCD<int64_t>(7, 0), 7);
  EXPECT_EQ(GCD<uint64_t>(0, 5), 5u);
}

}  // namespace
}  // namespace pelorin::utils
