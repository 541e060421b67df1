#include "pkg/smc/protocols/pir/response.hpp"

#include <gmpxx.h>
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "pelorin/core/rlwe/ciphertext.hpp"
#include "pelorin/core/rlwe/encryptor.hpp"
#include "pelorin/utils/buffer/buffer.hpp"
#include "pkg/smc/protocols/pir/test_params.hpp"
#include "pkg/smc/protocols/pir/test_server.hpp"
#include "testing/result.hpp"

namespace pkg::smc::protocols::pir {
namespace {

namespace ring = pelorin::ring;

// The big-endian bytes of B = sum chunk_i * 2^(chunkSize * i), cut or
// left-padded (with the pad bytes of `out` kept) to out.size() bytes.
void ModelDecode(std::span<const uint64_t> chunks, int64_t chunkSize, std::vector<uint8_t>& out) {
  mpz_class b = 0;
  for (size_t i = chunks.size(); i > 0; --i) {
    b <<= static_cast<mp_bitcnt_t>(chunkSize);
    mpz_class c;
    mpz_import(c.get_mpz_t(), 1, -1, sizeof(uint64_t), 0, 0, &chunks[i - 1]);
    b += c;
  }
  const size_t nb = (mpz_sizeinbase(b.get_mpz_t(), 2) + 7) / 8;
  std::vector<uint8_t> be(b == 0 ? 0 : nb);
  if (!be.empty()) mpz_export(be.data(), nullptr, 1, 1, 1, 0, b.get_mpz_t());
  const size_t keep = std::min(be.size(), out.size());
  std::copy(be.end() - static_cast<std::ptrdiff_t>(keep), be.end(), out.end() - static_cast<std::ptrdiff_t>(keep));
}

struct ModeCase {
  const char* name;
  bool c0, c1;
};
const ModeCase kModes[] = {{"both rows", false, false}, {"b reduced", true, false}, {"both reduced", true, true},
                           {"a reduced", false, true}};

TEST(Response, SyntheticAnswersDecodeLikeTheBigIntegerModel) {
  std::mt19937_64 rng(7);
  for (const ModeCase& mode : kModes) {
    SCOPED_TRACE(mode.name);
    // N = 32, ObjectSize 40: two ciphertexts, the second partly used.
    ParametersLiteral lit = testparams::Small(5, 2, 2, 1, 40, mode.c0, mode.c1);
    lit.ValueNames = std::vector<std::string>(7, "v");
    const Parameters p = testparams::Build(lit);
    auto sk = std::make_shared<rlwe::SecretKey>(p.GenSecretKey());
    std::vector<uint64_t> chunks(40);
    for (uint64_t& c : chunks) c = rng() % 256;
    chunks.back() = 0;  // B shorter than its slot count
    const Response resp = testserver::Serve(p, *sk, chunks, 2);

    Decryptor dec(sk, p);
    for (const size_t outLen : {size_t{14}, size_t{45}, size_t{3}}) {
      std::vector<uint8_t> got(outLen, 0xEE), want(outLen, 0xEE);
      ASSERT_FALSE(dec.Decrypt(resp, got));
      ModelDecode(chunks, 8, want);
      EXPECT_EQ(got, want) << outLen;
    }
    ASSERT_OK_AND_ASSIGN(std::vector<uint16_t> vals, DecryptVector(dec, resp));
    ASSERT_EQ(vals.size(), 7u);
    // Value 6 is the lowest 16 bits: chunks 0 and 1.
    EXPECT_EQ(vals[6], chunks[1] << 8 | chunks[0]);
    EXPECT_EQ(vals[0], chunks[13] << 8 | chunks[12]);
  }
}

TEST(Response, ShorterAnswerAfterLongerKeepsNoOldChunks) {
  // A decryptor reused for an answer of fewer ciphertexts: the coefficients
  // the new answer does not carry are zero, not those of the last answer.
  const Parameters p = testparams::Build(testparams::Small(5, 2, 2, 1, 40));
  auto sk = std::make_shared<rlwe::SecretKey>(p.GenSecretKey());
  std::vector<uint64_t> full(40, 0);
  full[35] = 200;  // carried by the second ciphertext
  Decryptor dec(sk, p);
  std::vector<uint8_t> out(40, 0);
  const Error e1 = dec.Decrypt(testserver::Serve(p, *sk, full, 2), out);
  ASSERT_FALSE(e1) << e1.Message();
  EXPECT_EQ(out[40 - 36], 200);
  std::vector<uint64_t> low(40, 0);
  low[0] = 5;
  std::vector<uint8_t> out2(40, 0);
  ASSERT_FALSE(dec.Decrypt(testserver::Serve(p, *sk, low, 1), out2));
  std::vector<uint8_t> want(40, 0);
  want[39] = 5;
  EXPECT_EQ(out2, want);
}

TEST(Response, EncoderExamples) {
  // N12Q112: UpScale = q0 / 2^49; round(3 * UpScale) decodes to 3.
  ParametersLiteral lit;
  static_cast<SchemeParametersLiteral&>(lit) = N12Q112;
  lit.L = 1;
  lit.ObjectSize = 1;
  const Parameters p = testparams::Build(lit);
  const Encoder ecd(p);
  EXPECT_DOUBLE_EQ(ecd.UpScale(), static_cast<double>(p.Q()[0]) / std::ldexp(1.0, 49));
  std::vector<uint64_t> v = {static_cast<uint64_t>(3 * ecd.UpScale() + 0.5)};
  std::vector<uint8_t> out(6, 0);
  ecd.Decode(v, out);
  EXPECT_EQ(out, (std::vector<uint8_t>{0, 0, 0, 0, 0, 3}));
  // The upper half decodes to 0.
  EXPECT_EQ(ecd.Chunk(p.Q()[0] / 2), 0u);
  EXPECT_EQ(ecd.Chunk(p.Q()[0] - 1), 0u);

  // ChunkSize 8: chunks (1, 2) give 513 = 02 01; with one slot of two bytes
  // and with two slots (leading bytes untouched).
  const Parameters s = testparams::Build(testparams::Small(5, 2, 2, 1, 2));
  const Encoder e8(s);
  auto enc = [&](uint64_t c) { return static_cast<uint64_t>(static_cast<double>(c) * e8.UpScale() + 0.5); };
  std::vector<uint64_t> two = {enc(1), enc(2)};
  std::vector<uint8_t> o2(2, 0xAA), o4(4, 0xAA), o1(1, 0xAA);
  std::vector<uint64_t> t = two;
  e8.Decode(t, o2);
  EXPECT_EQ(o2, (std::vector<uint8_t>{2, 1}));
  t = two;
  e8.Decode(t, o4);
  EXPECT_EQ(o4, (std::vector<uint8_t>{0xAA, 0xAA, 2, 1}));
  // Longer than the slots: the lowest bytes stay.
  t = two;
  e8.Decode(t, o1);
  EXPECT_EQ(o1, (std::vector<uint8_t>{1}));
}

TEST(Response, AccumulatorMatchesBigIntegersForOddChunkWidths) {
  // Chunk widths that straddle bytes and words, with carries into kept bytes
  // and terms far beyond them.
  std::mt19937_64 rng(11);
  for (const int64_t cs : {int64_t{13}, int64_t{48}, int64_t{3}}) {
    ParametersLiteral lit = testparams::Small(5, 2, 2, 1, 64);
    lit.LogQ0 = 61;
    lit.ChunkSize = cs;
    const Parameters p = testparams::Build(lit);
    const Encoder e(p);
    for (int trial = 0; trial < 20; ++trial) {
      std::vector<uint64_t> vals(64);
      for (uint64_t& v : vals) v = rng() % (p.Q()[0] / 2);
      std::vector<uint64_t> chunks(vals.size());
      for (size_t i = 0; i < vals.size(); ++i) chunks[i] = e.Chunk(vals[i]);
      for (const size_t len : {size_t{1}, size_t{7}, size_t{16}, size_t{200}}) {
        std::vector<uint8_t> got(len, 0x55), want(len, 0x55);
        std::vector<uint64_t> v = vals;
        if (trial % 3 == 0) std::fill(v.begin() + 3, v.end(), 0);  // short B
        std::vector<uint64_t> c = chunks;
        if (trial % 3 == 0) std::fill(c.begin() + 3, c.end(), 0);
        e.Decode(v, got);
        ModelDecode(c, cs, want);
        ASSERT_EQ(got, want) << "chunk size " << cs << " length " << len << " trial " << trial;
      }
    }
  }
}

TEST(Response, RefusesMalformedAnswers) {
  const Parameters p = testparams::Build(testparams::Small(5, 2, 2, 1, 40));  // two ciphertexts at most
  auto sk = std::make_shared<rlwe::SecretKey>(p.GenSecretKey());
  std::vector<uint64_t> chunks(40, 9);
  const Response good = testserver::Serve(p, *sk, chunks, 2);
  Decryptor dec(sk, p);
  std::vector<uint8_t> out(4);
  ASSERT_FALSE(dec.Decrypt(good, out));
  const std::string mismatch = "decryptor/response: response size does not match number of bytes read";

  Response extra = good;
  extra.push_back(0);
  EXPECT_EQ(dec.Decrypt(extra, out).Message(), mismatch);

  // A count beyond what the object needs, with or without the bytes behind it.
  Response three = testserver::Serve(p, *sk, chunks, 3);
  EXPECT_TRUE(static_cast<bool>(dec.Decrypt(three, out)));
  Response huge = good;
  huge[7] = 0x7F;
  EXPECT_TRUE(static_cast<bool>(dec.Decrypt(huge, out)));
  // A count the bytes cannot hold, refused before reading.
  Response one = good;
  one[0] = 1;
  EXPECT_EQ(dec.Decrypt(one, out).Message(), mismatch);

  // Short input: the count itself, and a cut polynomial.
  EXPECT_TRUE(pelorin::utils::Is(dec.Decrypt(std::vector<uint8_t>(5), out), pelorin::utils::ErrEOF()));
  Response cut(good.begin(), good.end() - 9);
  EXPECT_TRUE(static_cast<bool>(dec.Decrypt(cut, out)));

  // Shapes: a one-row b without the flag, rows of another length, an unreduced word.
  const Parameters pq = testparams::Build(testparams::Small(5, 2, 2, 1, 40, true, false));
  const Response oneRowB = testserver::Serve(pq, *sk, chunks, 2);
  EXPECT_TRUE(static_cast<bool>(dec.Decrypt(oneRowB, out)));
  Response wrongLen = good;
  wrongLen[8 + 8] = 31;  // first row of the first b claims 31 words
  EXPECT_TRUE(static_cast<bool>(dec.Decrypt(wrongLen, out)));
  Response unreduced = good;
  for (int k = 0; k < 8; ++k) unreduced[8 + 16 + static_cast<size_t>(k)] = 0xFF;
  EXPECT_TRUE(static_cast<bool>(dec.Decrypt(unreduced, out)));

  // An empty answer decodes to nothing.
  std::vector<uint8_t> zero(8, 0), o(2, 0x11);
  ASSERT_FALSE(dec.Decrypt(zero, o));
  EXPECT_EQ(o, (std::vector<uint8_t>{0x11, 0x11}));
}

}  // namespace
}  // namespace pkg::smc::protocols::pir
