/*
 * Decrypts PIR answers and rebuilds the object bytes from them. Decrypt first checks the
 * ciphertext count and the total length against bounds it derives from N, ObjectSize and the two
 * quantization flags. It then reads each (b, a) pair through readPoly into two reused buffers and
 * forms b + a*s in the coefficient domain, dividing by the last modulus where a part is still held
 * modulo q0*q1. Row 0 of each result is appended to value_. Encoder::Decode then turns those
 * values into chunks and the bytes of B, and DecryptVector splits the bytes into 16-bit values.
 */
#include "pkg/smc/protocols/pir/response.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "pelorin/utils/buffer/buffer.hpp"
#include "pelorin/utils/buffer/encoding.hpp"

namespace pkg::smc::protocols::pir {

namespace ring = pelorin::ring;
namespace buffer = pelorin::utils::buffer;
using pelorin::utils::Errorf;

namespace {

constexpr std::string_view kSizeMismatch = "decryptor/response: response size does not match number of bytes read";

// Returns nullopt when a*b would pass 2^64 - 1, found by dividing the maximum by a instead of
// multiplying; a == 0 gives 0 and never divides by zero.
std::optional<uint64_t> CheckedMul(uint64_t a, uint64_t b) {
  if (a != 0 && b > std::numeric_limits<uint64_t>::max() / a) return std::nullopt;
  return a * b;
}

}  // namespace

// ---- Encoder ----

Encoder::Encoder(const Parameters& params)
    : q0_(params.Q().empty() ? 0 : params.Q()[0]), halfQ0_(q0_ / 2), chunkSize_(params.ChunkSize()) {
  // The exponent is capped so that ldexp gets an int in range; for q0 = 2^60 and ChunkSize 16,
  // upScale_ = 2^60 / 2^17 = 2^43. An empty modulus chain gives q0_ = 0 and so upScale_ = 0.
  upScale_ = static_cast<double>(q0_) / std::ldexp(1.0, static_cast<int>(std::min<int64_t>(chunkSize_ + 1, 4096)));
}

uint64_t Encoder::Chunk(uint64_t v) const {
  // Values in the upper half of [0, q0) give chunk 0, and with q0_ = 0 every value does.
  if (v >= halfQ0_) return 0;
  // Adding 0.5 before truncating rounds half up; with upScale_ = 2^43, v = 3.5 * 2^43 gives x = 4.
  const double x = static_cast<double>(v) / upScale_ + 0.5;
  // x is NaN only for 0 / 0, which happens when the capped ldexp overflows so that upScale_ is 0
  // and v is 0.
  if (x != x) return 0;
  // Chunks wider than a word do not fit: saturate instead of converting out of range.
  if (!(x < 18446744073709551616.0)) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(x);
}

// The accumulator holds out.size() bytes plus 64 to 127 spare bits; for a 2-byte out, bits = 16,
// words = 2 and width = 128.
void Encoder::Decode(std::span<uint64_t> values, std::span<uint8_t> out) const {
  const uint64_t bits = 8 * static_cast<uint64_t>(out.size());
  const size_t words = static_cast<size_t>(bits / 64 + 2);
  acc_.assign(words, 0);
  const uint64_t width = 64 * static_cast<uint64_t>(words);
  bool beyond = false;  // B >= 2^width

  for (size_t i = 0; i < values.size(); ++i) {
    const uint64_t c = Chunk(values[i]);
    values[i] = c;
    if (c == 0) continue;
    const uint64_t cs = static_cast<uint64_t>(chunkSize_);
    // Testing i against width / cs before multiplying keeps cs * i from wrapping; any i above that
    // quotient would shift past width anyway.
    if (cs != 0 && i > width / cs) {
      beyond = true;
      continue;
    }
    const uint64_t s = cs * i;
    // This catches the exact case s == width, which happens when cs divides width.
    if (s >= width) {
      beyond = true;
      continue;
    }
    const size_t w0 = static_cast<size_t>(s / 64);
    const unsigned off = static_cast<unsigned>(s % 64);
    // The chunk spans at most two words: lo is the part that stays in word w0 and hi is the bits
    // shifted out above it. With off == 0 there are no such bits, and the test also avoids a shift
    // by 64.
    const uint64_t lo = c << off, hi = off ? c >> (64 - off) : 0;
    if (hi != 0 && w0 + 1 == words) beyond = true;
    uint64_t carry = 0;
    // Adds lo, hi and the carry word by word, keeping each add's carry-out. The loop stops once it
    // has passed w0 + 1 with no carry left.
    for (size_t w = w0; w < words; ++w) {
      if (w > w0 + 1 && carry == 0) break;
      const uint64_t x = w == w0 ? lo : (w == w0 + 1 ? hi : 0);
      const uint64_t s1 = acc_[w] + x;
      const uint64_t k1 = s1 < x ? 1 : 0;
      const uint64_t s2 = s1 + carry;
      const uint64_t k2 = s2 < carry ? 1 : 0;
      acc_[w] = s2;
      carry = k1 | k2;
    }
    // A carry out of the top word means B >= 2^width.
    if (carry != 0) beyond = true;
  }

  // Does B reach past the bytes kept?
  bool exceeds = beyond;
  // Any set bit between the kept bytes and the accumulator's width means B has more bytes than out
  // can take.
  for (uint64_t b = bits; b < width && !exceeds; ++b) {
    if ((acc_[static_cast<size_t>(b / 64)] >> (b % 64)) & 1) exceeds = true;
  }
  size_t nb = out.size();
  // When B fits, only its significant bytes are written; acc_[0] = 0x1234 gives top = 13 and nb =
  // 2. B = 0 writes nothing, and the bytes of out in front are left as they were.
  if (!exceeds) {
    uint64_t top = 0;
    for (size_t w = words; w > 0; --w) {
      if (acc_[w - 1] != 0) {
        top = 64 * (w - 1) + (64 - static_cast<uint64_t>(std::countl_zero(acc_[w - 1])));
        break;
      }
    }
    nb = static_cast<size_t>((top + 7) / 8);
  }
  for (size_t k = 0; k < nb; ++k) {
    // Byte k of B counted from the least significant end.
    out[out.size() - 1 - k] = static_cast<uint8_t>(acc_[k / 8] >> (8 * (k % 8)));
  }
}

// ---- Decryptor ----

Decryptor::Decryptor(std::shared_ptr<const rlwe::SecretKey> sk, const Parameters& params)
    : params_(params), sk_(std::move(sk)), ecd_(params), buffA_(params.N(), 1), buffB_(params.N(), 1) {
  // Decrypt needs the secret key, so construction stops at once without one.
  if (!sk_) pelorin::utils::Panic("pir.NewDecryptor: nil secret key");
}

// *read grows even when the read fails. Only the first minRows rows are range-checked; a second
// row beyond minRows passes with any values.
Error Decryptor::readPoly(buffer::Reader& r, ring::Poly& p, int minRows, const char* what, int64_t* read) {
  const buffer::IOResult res = p.ReadFrom(r);
  *read += res.n;
  // Read failures are wrapped with the name of the part ("b" or "a").
  if (res.err) return Errorf("decrypt/{}.ReadFrom: {}", what, res.err.Message());
  const int n = params_.N();
  const int rows = p.Level() + 1;
  bool ok = rows >= minRows && rows <= 2;
  for (int i = 0; ok && i < rows; ++i) ok = static_cast<int>(p.Coeffs[static_cast<size_t>(i)].size()) == n;
  if (!ok) {
    return Errorf("decrypt/{}: polynomial of {} rows does not have the shape {} to 2 rows of {} coefficients", what,
                  rows, minRows, n);
  }
  const std::vector<uint64_t> q = params_.Q();
  for (int i = 0; i < minRows; ++i) {
    const uint64_t qi = q[static_cast<size_t>(i)];
    for (const uint64_t v : p.Row(i)) {
      if (v >= qi) return Errorf("decrypt/{}: coefficient {} of row {} is not below its modulus", what, v, i);
    }
  }
  return {};
}

Error Decryptor::Decrypt(std::span<const uint8_t> response, std::span<uint8_t> out) {
  buffer::Buffer r = buffer::Buffer::NewReadOnly(response);
  uint64_t c = 0;
  // Fewer than 8 bytes fail here, which keeps response.size() - 8 below from wrapping.
  if (buffer::IOResult res = buffer::ReadUint64(r, &c); res.err) {
    return Errorf("buffer.ReadAsUint64[int]: {}", res.err);
  }
  int64_t read = 8;

  const bool c0 = params_.QuantizeAfterEvalc0(), c1 = params_.QuantizeAfterEvalc1();
  const uint64_t n = static_cast<uint64_t>(params_.N());
  const uint64_t objectSize = static_cast<uint64_t>(params_.ObjectSize);
  // The count and the length are checked before anything is sized by them.
  const uint64_t needed = objectSize / n + (objectSize % n != 0 ? 1 : 0);
  // needed = ceil(ObjectSize / N); for ObjectSize 10000 and N 4096 it is 3. Refusing a larger
  // count bounds c * n and every size that follows.
  if (c > needed) {
    return Errorf("decryptor/response: the response holds {} ciphertexts but an object needs at most {}", c, needed);
  }
  // Each row is counted as 8 + 8N bytes and each polynomial adds 8 more. With N = 4096 and both
  // flags set, minPair = 65568 and maxPair = 131120.
  const uint64_t rowBytes = 8 + 8 * n;
  const uint64_t minPair = 8 + (c0 ? 1 : 2) * rowBytes + 8 + (c1 ? 1 : 2) * rowBytes;
  const uint64_t maxPair = 2 * (8 + 2 * rowBytes);
  const std::optional<uint64_t> minLen = CheckedMul(c, minPair);
  const std::optional<uint64_t> maxLen = CheckedMul(c, maxPair);
  const uint64_t len = static_cast<uint64_t>(response.size()) - 8;
  // A minimum that overflows fails the check. A maximum that overflows is not used as a bound.
  if (!minLen || *minLen > len || (maxLen && *maxLen < len)) return Error::New(std::string(kSizeMismatch));

  // The last ciphertext may carry more coefficients than the object has left, so value_ is cut to
  // ObjectSize.
  value_.assign(static_cast<size_t>(std::min(objectSize, c * n)), 0);
  const ring::Ring& rQ = *params_.RingQ();
  const ring::Ring r0 = rQ.AtLevel(0);
  // With QuantizeAfterEvalc1 only row 0 of a is guaranteed, so the product is taken at level 0.
  const ring::Ring ra = c1 ? r0 : rQ;
  const ring::Poly& s = sk_->Value.Q;

  for (uint64_t i = 0; i < c; ++i) {
    if (Error err = readPoly(r, buffB_, c0 ? 1 : 2, "b", &read)) return err;
    if (Error err = readPoly(r, buffA_, c1 ? 1 : 2, "a", &read)) return err;
    ring::Poly& a = buffA_;
    ring::Poly& b = buffB_;

    // a <- a*s in the coefficient domain, over the rows the answer carries.
    ra.MulCoeffsMontgomery(a, s, a);
    // The product is formed in the NTT domain and brought to the coefficient domain so that it can
    // be added to b, which arrives in that domain.
    ra.INTT(a, a);

    // With both parts full, the sum is formed modulo q0*q1 and then rounded down to q0. If only b
    // is quantized, a is rounded down first. If both are quantized, the rows add modulo q0
    // directly.
    if (!c0 && !c1) {
      rQ.Add(b, a, b);
      rQ.DivRoundByLastModulus(b, b);
    } else if (c0 && !c1) {
      rQ.DivRoundByLastModulus(a, a);
      r0.Add(b, a, b);
    } else if (!c0 && c1) {
      // What is still held modulo q0*q1 is divided by q1, then the parts add modulo q0.
      rQ.DivRoundByLastModulus(b, b);
      r0.Add(b, a, b);
    } else {
      r0.Add(b, a, b);
    }

    const uint64_t from = i * n;
    // The copy is cut to what value_ has left, for the same reason value_ is cut to ObjectSize.
    const uint64_t count = std::min<uint64_t>(n, value_.size() - from);
    std::copy_n(b.Coeffs[0].begin(), count, value_.begin() + static_cast<std::ptrdiff_t>(from));
  }
  // The bound checks above only bracket the length; this exact check refuses trailing bytes once
  // every pair has been read.
  if (static_cast<uint64_t>(read) != static_cast<uint64_t>(response.size())) {
    return Error::New(std::string(kSizeMismatch));
  }
  // Decode overwrites value_ with the chunks; only out is the result.
  ecd_.Decode(value_, out);
  return {};
}

Result<std::vector<uint16_t>> DecryptVector(Decryptor& dec, std::span<const uint8_t> response) {
  const size_t v = dec.Params().ValueNames ? dec.Params().ValueNames->size() : 0;
  // out starts zeroed, so bytes that B does not reach stay 0. With no ValueNames, v = 0 and the
  // result is empty.
  std::vector<uint8_t> out(2 * v, 0);
  if (Error err = dec.Decrypt(response, out)) return Errorf("decrypting: {}", err);
  std::vector<uint16_t> values(v);
  // Each value is the big-endian pair of bytes 2k and 2k + 1.
  for (size_t k = 0; k < v; ++k) values[k] = static_cast<uint16_t>(out[2 * k] << 8 | out[2 * k + 1]);
  return values;
}

}  // namespace pkg::smc::protocols::pir
