#pragma once
// A test-only server computation: answers that hold given object chunks,
// encrypted under a client's secret key as the platform would return them.
#include <gmpxx.h>
#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "pelorin/core/rlwe/ciphertext.hpp"
#include "pelorin/core/rlwe/encryptor.hpp"
#include "pkg/smc/protocols/pir/quantize_answer.hpp"
#include "pkg/smc/protocols/pir/response.hpp"
#include "testing/result.hpp"

namespace pkg::smc::protocols::pir::testserver {

namespace ring = pelorin::ring;

// A test-only server: the answer holding the given chunks, each ciphertext
// b + a*s = q1 * round(chunk * UpScale) + e modulo q0*q1, then reduced to q0
// as the flags say (b in the coefficient domain, a in the NTT domain).
inline Response Serve(const Parameters& p, const rlwe::SecretKey& sk, std::span<const uint64_t> chunks, size_t cts) {
  const ring::Ring& rQ = *p.RingQ();
  const uint64_t q0 = p.Q()[0], q1 = p.Q()[1];
  const Encoder ecd(p);
  rlwe::Encryptor enc = pelorin::testhelp::ValueOrStop(rlwe::NewEncryptor(p, sk));
  const size_t n = static_cast<size_t>(p.N());

  std::vector<uint8_t> bytes;
  auto put = [&](const ring::Poly& poly) {
    std::vector<uint8_t> b = pelorin::testhelp::ValueOrStop(poly.MarshalBinary());
    bytes.insert(bytes.end(), b.begin(), b.end());
  };
  for (int k = 0; k < 8; ++k) bytes.push_back(static_cast<uint8_t>(static_cast<uint64_t>(cts) >> (8 * k)));
  for (size_t i = 0; i < cts; ++i) {
    rlwe::Ciphertext ct = rlwe::NewCiphertext(p, 1, 1);
    EXPECT_FALSE(enc.EncryptZero(ct));
    ring::Poly b = ct.Value[0]->CopyNew();
    ring::Poly a = ct.Value[1]->CopyNew();
    rQ.INTT(b, b);
    for (size_t j = 0; j < n && i * n + j < chunks.size(); ++j) {
      const double x = static_cast<double>(chunks[i * n + j]) * ecd.UpScale() + 0.5;
      const mpz_class m = mpz_class(std::to_string(static_cast<uint64_t>(x))) * mpz_class(std::to_string(q1));
      const uint64_t r = mpz_class(m % mpz_class(std::to_string(q0))).get_ui();
      b.Row(0)[j] = (b.Row(0)[j] + r) % q0;
    }
    QuantizeAnswer(p, b, a);
    put(b);
    put(a);
  }
  return bytes;
}

}  // namespace pkg::smc::protocols::pir::testserver
