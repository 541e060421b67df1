#include "pelorin/ring/sampler_ternary.hpp"

#include <bit>
#include <cmath>
#include <tuple>

namespace pelorin::ring {

using utils::Error;
using utils::Result;

namespace {
constexpr int kColumns = 55;

// Binary digits 1..55 of p0 (row 0) and of 1 - p0 (row 1). p0 and 1 - p0
// lie in [0, 1]: the products are at most 2^56 (bit 56 is outside the table).
TernarySampler::ProbaMatrix WalkTable(double p0) {
  TernarySampler::ProbaMatrix m{};
  const uint64_t a = static_cast<uint64_t>(p0 * 72057594037927936.0);  // 2^56
  const uint64_t b = static_cast<uint64_t>((1 - p0) * 72057594037927936.0);
  for (int c = 0; c < kColumns; ++c) {
    m[0][static_cast<size_t>(c)] = static_cast<uint8_t>((a >> (55 - c)) & 1);
    m[1][static_cast<size_t>(c)] = static_cast<uint8_t>((b >> (55 - c)) & 1);
  }
  return m;
}

bool AnyDigit(const std::array<uint8_t, kColumns>& row) {
  for (uint8_t d : row)
    if (d != 0) return true;
  return false;
}
}  // namespace

TernaryTableOutcomes TernaryDensityOutcomes(double P) {
  if (!(P > 0 && P < 1)) return {};
  const double p0 = 1 - P;
  if (p0 == 0.5) return {true, true};  // the fast path reads one fair bit, no table
  const TernarySampler::ProbaMatrix m = WalkTable(p0);
  return {AnyDigit(m[0]), AnyDigit(m[1])};
}

double TernaryNonZeroFraction(double P) {
  if (P >= 1) return 1;
  if (!(P > 0)) return 0;
  const double p0 = 1 - P;
  if (p0 == 0.5) return 0.5;
  const TernarySampler::ProbaMatrix m = WalkTable(p0);
  double zero = 0, nonZero = 0;
  for (int c = 0; c < kColumns; ++c) {
    const double w = std::ldexp(1.0, -(c + 1));
    zero += m[0][static_cast<size_t>(c)] * w;
    nonZero += m[1][static_cast<size_t>(c)] * w;
  }
  return zero + nonZero > 0 ? nonZero / (zero + nonZero) : 0;
}

TernarySampler::TernarySampler(detail::BaseSampler base, int64_t hw, double invDensity)
    : base_(std::move(base)), invDensity_(invDensity), hw_(hw), sparse_(hw > 0) {
  const size_t N = static_cast<size_t>(base_.baseRing.N());
  r_.resize(N);
  if (sparse_) index_.resize(N);
}

Result<std::shared_ptr<TernarySampler>> NewTernarySampler(std::shared_ptr<PRNG> prng, const Ring& ring, int64_t H,
                                                          bool montgomery, double P) {
  detail::BaseSampler base{std::move(prng), ring};
  if (P > 0 && H <= 0) {
    // Zeros need a positive probability, or the walks never end.
    if (!(P < 1)) return Error::New("invalid TernaryDistribution: P must be in (0, 1)");
    // An empty table ends no walk.
    const TernaryTableOutcomes reach = TernaryDensityOutcomes(P);
    if (!reach.zero && !reach.nonZero)
      return utils::Errorf(
          "invalid TernaryDistribution: P={} is too small for the sampler's tables, which round it to 0 and 1 - P "
          "to 1: no draw would end",
          P);
    auto s = std::make_shared<TernarySampler>(std::move(base), 0, 1 - P);
    s->initializeMatrix(montgomery);
    if (s->invDensity_ != 0.5) s->computeMatrixTernary(s->invDensity_);
    return s;
  }
  if (H > 0 && P <= 0) {
    auto s = std::make_shared<TernarySampler>(std::move(base), H, 0);
    s->initializeMatrix(montgomery);
    return s;
  }
  return Error::New("invalid TernaryDistribution: at exactly one of (H, P) should be > 0");
}

void TernarySampler::initializeMatrix(bool montgomery) {
  auto values = std::make_shared<std::vector<std::array<uint64_t, 3>>>();
  for (const auto& s : base_.baseRing.SubRings()) {
    const uint64_t q = s->Modulus;
    if (montgomery)
      values->push_back({0, MForm(1, q, s->BRedConstant), MForm(q - 1, q, s->BRedConstant)});
    else
      values->push_back({0, 1, q - 1});
  }
  matrixValues_ = std::move(values);
}

void TernarySampler::computeMatrixTernary(double p0) {
  matrixProba_ = WalkTable(p0);
  computeWalk8();
}

void TernarySampler::computeWalk8() {
  for (unsigned w = 0; w < 256; ++w) {
    int d = 0, c = 0;
    uint8_t e = 0;
    for (int t = 0; t < 8 && e == 0; ++t) {
      const int row = walkBit(d, c, static_cast<int>((w >> t) & 1));
      if (row >= 0) e = static_cast<uint8_t>((t + 1) | (row << 4));
    }
    walk8_[w] = e;
  }
}

std::shared_ptr<Sampler> TernarySampler::AtLevel(int level) const {
  auto s = std::make_shared<TernarySampler>(base_.AtLevel(level), hw_, invDensity_);
  s->sparse_ = sparse_;
  if (sparse_ && s->index_.empty()) s->index_.resize(s->r_.size());
  s->matrixProba_ = matrixProba_;
  s->walk8_ = walk8_;
  s->matrixValues_ = matrixValues_;
  return s;
}

void TernarySampler::Read(Poly& p) { sample<detail::Store>(p); }
void TernarySampler::ReadAndAdd(Poly& p) { sample<detail::AddCRed>(p); }

Poly TernarySampler::ReadNew() {
  Poly p(base_.baseRing.N(), base_.baseRing.Level());
  Read(p);
  return p;
}

template <class Combine>
void TernarySampler::sample(Poly& p) {
  detail::CheckPolyRows(p, base_.baseRing.Level(), base_.baseRing.N());
  if (sparse_) sampleSparse<Combine>(p);
  else sampleProba<Combine>(p);
}

uint32_t TernarySampler::randInt32(uint32_t mask) {
  uint8_t b[4];
  detail::ReadStream(*base_.prng, b);
  const uint32_t v = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
  return v & mask;
}

int TernarySampler::walkBit(int& d, int& c, int bit) const {
  int e = 2 * d + 1 - bit;
  if (e > 1) {
    // Off the tree: a new walk starts on this same bit.
    c = 0;
    e = 1 - bit;
  }
  e -= matrixProba_[1][static_cast<size_t>(c)];
  if (e == -1) return 1;
  e -= matrixProba_[0][static_cast<size_t>(c)];
  if (e == -1) return 0;
  d = e;
  if (++c == kColumns) {
    // No column left (probability below 2^-54): a new walk on the next bit.
    d = 0;
    c = 0;
  }
  return -1;
}

std::pair<int, int> TernarySampler::kysampling(int* bitPos, int* bytePos) {
  const int n = static_cast<int>(r_.size());
  int b = *bitPos, k = *bytePos;
  auto advance = [&]() {
    if (++b == 8) {
      b = 0;
      if (++k == n) {
        detail::ReadStream(*base_.prng, r_);
        k = 0;
      }
    }
  };
  // One walk down the tree of the two probabilities' binary digits.
  int d = 0, c = 0, row;
  while ((row = walkBit(d, c, (r_[static_cast<size_t>(k)] >> b) & 1)) < 0) advance();
  // Past the walk's last bit, read the sign, and move past it too: the next
  // walk starts on fresh bits.
  advance();
  const int sign = (r_[static_cast<size_t>(k)] >> b) & 1;
  advance();
  *bitPos = b;
  *bytePos = k;
  return {row, sign};
}

template <class Combine>
void TernarySampler::sampleProba(Poly& p) {
  const Ring& r = base_.baseRing;
  const int N = r.N();
  const int L = r.Level();
  const auto& subRings = r.SubRings();
  const auto& values = *matrixValues_;

  auto store = [&](int j, int index) {
    for (int i = 0; i <= L; ++i) {
      uint64_t& dst = p.Coeffs[static_cast<size_t>(i)][static_cast<size_t>(j)];
      dst = Combine::Combine(dst, values[static_cast<size_t>(i)][static_cast<size_t>(index)],
                             subRings[static_cast<size_t>(i)]->Modulus);
    }
  };

  if (invDensity_ == 0.5) {
    // Z then S, N/8 bytes each: bit j of Z says non-zero, bit j of S the sign.
    const size_t half = static_cast<size_t>(N / 8);
    const std::span<uint8_t> zs(r_.data(), 2 * half);
    detail::ReadStream(*base_.prng, zs);
    for (int j = 0; j < N; ++j) {
      const int z = (r_[static_cast<size_t>(j / 8)] >> (j % 8)) & 1;
      const int s = (r_[half + static_cast<size_t>(j / 8)] >> (j % 8)) & 1;
      store(j, z + (z & s));  // 0, 1 (+1) or 2 (-1), without a branch on random bits
    }
    return;
  }

  detail::ReadStream(*base_.prng, r_);
  const int n = static_cast<int>(r_.size());
  int bit = 0, byte = 0;
  for (int j = 0; j < N; ++j) {
    int row, sign;
    // The next 9 bits or more (two bytes from the current bit), when the
    // buffer has them.
    unsigned window = 0;
    uint8_t e = 0;
    if (byte + 1 < n) {
      const auto k = static_cast<size_t>(byte);
      window = (r_[k] | (unsigned{r_[k + 1]} << 8)) >> bit;
      e = walk8_[window & 0xFF];
    }
    if (e != 0) [[likely]] {
      // The walk ends within the next 8 bits and its sign bit follows, all
      // in the window; the buffer is refilled when the walk and sign reach
      // its end, as the bit-by-bit walk does.
      const int t = e & 0xF;
      row = e >> 4;
      sign = static_cast<int>((window >> t) & 1);
      const int pos = bit + t + 1;
      byte += pos >> 3;
      bit = pos & 7;
      if (byte == n) {
        detail::ReadStream(*base_.prng, r_);
        byte = 0;
      }
    } else {
      std::tie(row, sign) = kysampling(&bit, &byte);
    }
    store(j, row * (1 + sign));  // 0, 1 (+1) or 2 (-1), without a branch on random bits
  }
}

template <class Combine>
void TernarySampler::sampleSparse(Poly& p) {
  const Ring& r = base_.baseRing;
  const int N = r.N();
  const int L = r.Level();
  const auto& subRings = r.SubRings();
  const auto& values = *matrixValues_;

  if (hw_ > N) hw_ = N;
  const int hw = static_cast<int>(hw_);

  const std::span<uint8_t> signs(r_.data(), static_cast<size_t>((hw + 7) / 8));
  detail::ReadStream(*base_.prng, signs);

  for (int i = 0; i < N; ++i) index_[static_cast<size_t>(i)] = static_cast<uint32_t>(i);
  int n = N;
  for (int k = 0; k < hw; ++k) {
    const uint32_t range = static_cast<uint32_t>(N - k);
    const uint32_t mask = static_cast<uint32_t>((uint64_t{1} << std::bit_width(range)) - 1);
    uint32_t rnd = randInt32(mask);
    while (rnd >= range) rnd = randInt32(mask);
    const uint32_t t = index_[rnd];
    const int index = 1 + ((signs[static_cast<size_t>(k / 8)] >> (k % 8)) & 1);
    for (int i = 0; i <= L; ++i) {
      uint64_t& dst = p.Coeffs[static_cast<size_t>(i)][t];
      dst = Combine::Combine(dst, values[static_cast<size_t>(i)][static_cast<size_t>(index)],
                             subRings[static_cast<size_t>(i)]->Modulus);
    }
    index_[rnd] = index_[static_cast<size_t>(n - 1)];
    --n;
  }
  // The positions left receive 0.
  for (int k = 0; k < n; ++k) {
    const uint32_t t = index_[static_cast<size_t>(k)];
    for (int i = 0; i <= L; ++i) {
      uint64_t& dst = p.Coeffs[static_cast<size_t>(i)][t];
      dst = Combine::Combine(dst, 0, subRings[static_cast<size_t>(i)]->Modulus);
    }
  }
}

}  // namespace pelorin::ring
