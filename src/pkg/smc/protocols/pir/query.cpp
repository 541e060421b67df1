#include "pkg/smc/protocols/pir/query.hpp"

#include <limits>

#include "pelorin/core/rlwe/ciphertext.hpp"
#include "pelorin/core/rlwe/encryptor.hpp"
#include <gmpxx.h>
#include "pelorin/utils/buffer/buffer.hpp"
#include "pelorin/utils/sampling/prng.hpp"
#include "pelorin/utils/secure_wipe.hpp"

namespace pkg::smc::protocols::pir {

namespace ring = pelorin::ring;
namespace sampling = pelorin::utils::sampling;
using pelorin::utils::Errorf;

namespace {

uint64_t Pow2OrZero(uint64_t e) { return e >= 64 ? 0 : uint64_t{1} << e; }

// Writes b into out; the error names the caller.
Error WritePoly(const ring::Poly& b, std::span<uint8_t> out, const char* op) {
  pelorin::utils::buffer::Buffer buf = pelorin::utils::buffer::Buffer::New(out);
  pelorin::utils::buffer::IOResult r = b.WriteTo(buf);
  if (r.err) return Errorf("{}/WriteTo: {}", op, r.err.Message());
  return {};
}

void WipePoly(ring::Poly& p) {
  for (auto& row : p.Coeffs) pelorin::utils::SecureWipe(std::span<uint64_t>(row));
}

}  // namespace

QueryGenerator::QueryGenerator(Parameters params, std::shared_ptr<const rlwe::SecretKey> sk)
    : params_(std::move(params)), sk_(std::move(sk)), seed_(sampling::SystemRandom) {}

uint64_t QueryGenerator::QueryByteLen() const {
  const uint64_t ps = static_cast<uint64_t>(params_.PolySize());
  const uint64_t rows = params_.NbObjectsPerEntry() > 1 ? 1 + 2 * static_cast<uint64_t>(params_.DecompBITDK()) : 1;
  return kQuerySeedSize + ps * rows;
}

void QueryGenerator::GenQueryPolynomial(uint64_t position, ring::Poly& p) const {
  const uint64_t objs = static_cast<uint64_t>(params_.NbObjectsPerEntry());
  const uint64_t e = objs > 1 ? position / objs : position;
  const uint64_t L = static_cast<uint64_t>(params_.L), D = static_cast<uint64_t>(params_.D);
  const uint64_t K = static_cast<uint64_t>(params_.K);
  const uint64_t BL = static_cast<uint64_t>(params_.DecompBITL());
  const uint64_t BDK = static_cast<uint64_t>(params_.DecompBITDK());
  const uint64_t dL = static_cast<uint64_t>(params_.DecompL()), dDK = static_cast<uint64_t>(params_.DecompDK());

  // First dimension.
  const uint64_t x = e % L;
  for (uint64_t i = 0; i < BL; ++i) p.Coeffs[0][i * L + x] = Pow2OrZero(i * dL);

  // Further dimensions: the K base-D digits of e / L, least significant first.
  const uint64_t base = L * BL, half = D * K * BDK;
  uint64_t rest = e / L;
  for (uint64_t t = 0; t < K; ++t) {
    const uint64_t h = rest % D;
    rest /= D;
    for (uint64_t j = 0; j < BDK; ++j) {
      const uint64_t v = Pow2OrZero(j * dDK);
      const uint64_t at = j * D * K + t * D + h;
      p.Coeffs[0][base + at] = v;
      p.Coeffs[1][base + half + at] = v;
    }
  }
}

void QueryGenerator::GenXiPolynomial(uint64_t position, ring::Poly& p) const {
  const uint64_t objs = static_cast<uint64_t>(params_.NbObjectsPerEntry());
  const uint64_t offset = (position % objs) * static_cast<uint64_t>(params_.ObjectSize);
  const std::vector<uint64_t> q = params_.Q();
  if (offset == 0) {
    p.Coeffs[0][0] = 1;
    p.Coeffs[1][0] = 1;
    return;
  }
  const uint64_t at = static_cast<uint64_t>(params_.N()) - offset;
  p.Coeffs[0][at] = q[0] - 1;
  p.Coeffs[1][at] = q[1] - 1;
}

Result<Query> QueryGenerator::GenQuery(uint64_t position) {
  const uint64_t n = static_cast<uint64_t>(params_.N());
  if (params_.QuerySize() > n) {
    return Errorf("cannot generate query: query size {} exceeds the ring degree {}", params_.QuerySize(), n);
  }
  if (params_.NbEntries() == 0) return Error::New("cannot generate query: the database has no entries");
  if (!sk_) return Error::New("cannot generate query: no secret key");
  const uint64_t total = QueryByteLen();
  if (total > std::numeric_limits<size_t>::max() / 2) return Error::New("cannot generate query: query too large");

  // 1-2. The seed and the stream of the a components.
  std::vector<uint8_t> seed(kQuerySeedSize);
  if (Error err = seed_(seed)) return Errorf("crypto rand error: {}", err);
  Result<sampling::KeyedPRNG> prng = sampling::NewKeyedPRNG(seed);
  if (!prng.Ok()) return Errorf("sampling.NewKeyedPRNG: {}", prng.Err());

  // 3. An encryptor whose uniform draws come from the seeded stream; its
  // errors keep coming from its own stream.
  Result<rlwe::Encryptor> base = rlwe::NewEncryptor(params_, sk_);
  if (!base.Ok()) return base.Err();
  rlwe::Encryptor enc = base.Value().WithPRNG(std::make_shared<sampling::KeyedPRNG>(std::move(prng).Value()));

  // 4.
  Query out(static_cast<size_t>(total));
  std::copy(seed.begin(), seed.end(), out.begin());

  const ring::Ring& rQ = *params_.RingQ();
  const size_t ps = static_cast<size_t>(params_.PolySize());
  rlwe::Ciphertext ct = rlwe::NewCiphertext(params_, 1, 1);
  ring::Poly& b = ct.Value[0];
  ring::Poly m(static_cast<int>(n), 1);

  // One compressed row: b = Enc(0) + (row `row` of m, or both rows when row < 0).
  auto encryptRow = [&](size_t at, int row, const char* op) -> Error {
    if (Error err = enc.EncryptZero(ct)) return err;
    const std::vector<uint64_t> q = params_.Q();
    for (int r = 0; r < 2; ++r) {
      if (row >= 0 && r != row) continue;
      std::span<uint64_t> dst = b.Row(r);
      std::span<const uint64_t> src = m.Row(r);
      const uint64_t qi = q[static_cast<size_t>(r)];
      for (size_t k = 0; k < dst.size(); ++k) {
        const uint64_t s = dst[k] + src[k];
        dst[k] = s >= qi ? s - qi : s;
      }
    }
    return WritePoly(b, std::span(out).subspan(at, ps), op);
  };

  Error err;
  // 5-6. The gadget ciphertext of the entry.
  GenQueryPolynomial(position, m);
  // Its words are powers of two up to 2^63, above the range the forward
  // transform takes: reduced first.
  rQ.Reduce(m, m);
  rQ.NTT(m, m);
  err = encryptRow(kQuerySeedSize, -1, "encryptGadgetcompressed");

  // 7. The object-selection rows.
  if (!err && params_.NbObjectsPerEntry() > 1) {
    m.Zero();
    GenXiPolynomial(position, m);
    rQ.NTT(m, m);
    const uint64_t dDK = static_cast<uint64_t>(params_.DecompDK());
    size_t at = kQuerySeedSize + ps;
    for (int64_t i = 0; i < params_.DecompBITDK() && !err; ++i) {
      for (int j = 0; j < 2 && !err; ++j, at += ps) err = encryptRow(at, j, "encryptRGSWcompressed");
      // m <- m * 2^DecompDK for the next digit. There is none after the
      // last, and a single digit is all a width of 64 bits or more gives, so
      // 2^DecompDK is never formed for such a width.
      if (i + 1 == params_.DecompBITDK()) break;
      if (dDK < 64) {
        rQ.MulScalar(m, uint64_t{1} << dDK, m);
      } else {
        mpz_class f;
        mpz_ui_pow_ui(f.get_mpz_t(), 2, static_cast<unsigned long>(dDK));
        rQ.MulScalarBigint(m, f, m);
      }
    }
  }
  WipePoly(m);
  if (err) return err;
  return out;
}

}  // namespace pkg::smc::protocols::pir
