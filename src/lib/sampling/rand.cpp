/*
 * Implements Rand's draws on top of a Source64. Bounded integers reject the top partial range of
 * 31- or 63-bit words, Perm and Shuffle are Fisher-Yates passes over those draws, and ExpFloat64
 * is a ziggurat sampler whose tables a function-local static builds once, on first use, and then
 * shares read-only.
 */
#include "lib/sampling/rand.hpp"

#include <array>
#include <cmath>

#include "pelorin/utils/errors.hpp"

namespace lib::sampling {

namespace {

// Ziggurat tables of the standard exponential distribution, 256 layers:
// r = 7.69711747013104972 (start of the tail), layer area
// v = 3.949659822581572e-3, thresholds scaled by 2^32. ke: layer
// thresholds; we: layer widths / 2^32; fe: exp(-x) at the layer edges.
// Nothing is exchanged in these draws, so the tables are computed here.
struct ExpTables {
  std::array<uint32_t, 256> ke{};
  std::array<float, 256> we{};
  std::array<float, 256> fe{};
};

constexpr double kExpR = 7.69711747013104972;

const ExpTables& Tables() {
  // Walks from the outer layer inward. Each new edge de solves de_old * (exp(-de) - exp(-de_old))
  // = ve, so every strip has area ve.
  static const ExpTables t = [] {
    ExpTables x;
    const double m2 = 4294967296.0;
    const double ve = 3.949659822581572e-3;
    double de = kExpR, te = kExpR;
    // q is the width a strip of height exp(-r) needs to have area ve, so the base layer also
    // accounts for the tail.
    const double q = ve / std::exp(-de);
    x.ke[0] = static_cast<uint32_t>((de / q) * m2);
    // Stays 0 because the loop fills only ke[2..255]. Layer 1 therefore never takes the fast path.
    x.ke[1] = 0;
    x.we[0] = static_cast<float>(q / m2);
    x.we[255] = static_cast<float>(de / m2);
    x.fe[0] = 1.0f;
    x.fe[255] = static_cast<float>(std::exp(-de));
    for (int i = 254; i >= 1; --i) {
      de = -std::log(ve / de + std::exp(-de));
      x.ke[i + 1] = static_cast<uint32_t>((de / te) * m2);
      te = de;
      x.fe[i] = static_cast<float>(std::exp(-de));
      x.we[i] = static_cast<float>(de / m2);
    }
    return x;
  }();
  return t;
}

}  // namespace

int64_t Rand::Int63n(int64_t n) {
  if (n <= 0) pelorin::utils::Panicf("invalid argument to Int63n: {}", n);
  if ((n & (n - 1)) == 0) return Int63() & (n - 1);
  const uint64_t un = static_cast<uint64_t>(n);
  // Accepted draws 0..max number 2^63 - (2^63 mod n), a multiple of n. For n = 3, 2^63 mod 3 = 2,
  // so the two top values are drawn again.
  const int64_t max = static_cast<int64_t>((uint64_t{1} << 63) - 1 - (uint64_t{1} << 63) % un);
  int64_t v = Int63();
  while (v > max) v = Int63();
  return v % n;
}

int32_t Rand::Int31n(int32_t n) {
  if (n <= 0) pelorin::utils::Panicf("invalid argument to Int31n: {}", n);
  if ((n & (n - 1)) == 0) return Int31() & (n - 1);
  const uint32_t un = static_cast<uint32_t>(n);
  const int32_t max = static_cast<int32_t>((uint32_t{1} << 31) - 1 - (uint32_t{1} << 31) % un);
  int32_t v = Int31();
  while (v > max) v = Int31();
  return v % n;
}

int64_t Rand::Intn(int64_t n) {
  if (n <= 0) pelorin::utils::Panicf("invalid argument to Intn: {}", n);
  if (n <= int64_t{0x7FFFFFFF}) return Int31n(static_cast<int32_t>(n));
  return Int63n(n);
}

double Rand::Float64() {
  for (;;) {
    // Int63 values near 2^63 round to exactly 1.0 as a double. The loop draws again to keep the
    // result below 1.
    const double f = static_cast<double>(Int63()) / 9223372036854775808.0;
    if (f != 1.0) return f;
  }
}

std::vector<int64_t> Rand::Perm(int64_t n) {
  if (n < 0) pelorin::utils::Panicf("invalid argument to Perm: {}", n);
  std::vector<int64_t> m(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    const int64_t j = Intn(i + 1);
    m[static_cast<size_t>(i)] = m[static_cast<size_t>(j)];
    m[static_cast<size_t>(j)] = i;
  }
  return m;
}

// Lemire's multiply-shift draw: the high word of v * n, redrawing while the
// low word falls in the biased first 2^32 mod n values.
int32_t Rand::Int31nShuffle(int32_t n) {
  const uint32_t un = static_cast<uint32_t>(n);
  uint64_t prod = uint64_t{Uint32()} * un;
  uint32_t low = static_cast<uint32_t>(prod);
  if (low < un) {
    // -un wraps to 2^32 - un, so thresh = 2^32 mod n. For n = 3 it is 1, and only low = 0 is drawn
    // again.
    const uint32_t thresh = static_cast<uint32_t>(-un) % un;
    while (low < thresh) {
      prod = uint64_t{Uint32()} * un;
      low = static_cast<uint32_t>(prod);
    }
  }
  return static_cast<int32_t>(prod >> 32);
}

void Rand::Shuffle(int64_t n, const std::function<void(int64_t, int64_t)>& swap) {
  if (n < 0) pelorin::utils::Panicf("invalid argument to Shuffle: {}", n);
  int64_t i = n - 1;
  // From index 2^31 - 1 upward the bound i + 1 no longer fits 31 bits, so those indices use
  // Int63n.
  for (; i > int64_t{0x7FFFFFFF} - 1; --i) swap(i, Int63n(i + 1));
  for (; i > 0; --i) swap(i, Int31nShuffle(static_cast<int32_t>(i + 1)));
}

double Rand::ExpFloat64() {
  const ExpTables& t = Tables();
  for (;;) {
    const uint32_t j = Uint32();
    const uint32_t i = j & 0xFF;
    const double x = static_cast<double>(j) * static_cast<double>(t.we[i]);
    // Below ke[i], x lies where the whole layer is under the curve, so it is accepted with no exp
    // call.
    if (j < t.ke[i]) return x;
    // The tail past r is r plus a fresh exponential, here -log(U).
    if (i == 0) return kExpR - std::log(Float64());
    // Wedge test: a uniform height between the layer's curve values, accepted when it is under
    // exp(-x). Otherwise the whole draw restarts.
    if (t.fe[i] + static_cast<float>(Float64()) * (t.fe[i - 1] - t.fe[i]) < static_cast<float>(std::exp(-x))) return x;
  }
}

}  // namespace lib::sampling
