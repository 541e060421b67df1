#pragma once
// What the retrieval targets share (included after fuzz_capi.hpp): small
// retrieval parameters (N = 32, the N11Q54 scheme otherwise), an index of
// three keys, contexts made through NewPIRContext with their secret key
// drawn, and answers written as the platform writes them.
#include <memory>
#include <string>
#include <vector>

#include "internal/python/cryptoso/pir_contexts.hpp"
#include "pelorin/core/rlwe/ciphertext.hpp"
#include "pelorin/core/rlwe/encryptor.hpp"
#include "pkg/cryptobackend/morvel/pir_context.hpp"
#include "pkg/smc/protocols/pir/database_index.hpp"
#include "pkg/smc/protocols/pir/parameters.hpp"
#include "pkg/smc/protocols/pir/quantize_answer.hpp"

namespace fuzz::capi {

namespace pir = pkg::smc::protocols::pir;

// N11Q54 at N = 32 (Hamming weight 16): 2 x 2 entries, objects of 16 chunks
// carrying the values a and b. quantize sets both quantisation flags, which
// decide the shape of an answer.
inline std::string SmallPirParamsJson(bool quantize) {
  pir::ParametersLiteral lit;
  static_cast<pir::SchemeParametersLiteral&>(lit) = pir::N11Q54;
  lit.LogN = 5;
  lit.H = 16;
  lit.QuantizeAfterEvalc0 = quantize;
  lit.QuantizeAfterEvalc1 = quantize;
  lit.L = 2;
  lit.D = 2;
  lit.K = 1;
  lit.ObjectSize = 16;
  lit.ValueNames = std::vector<std::string>{"a", "b"};
  return lit.MarshalJSON();
}

// The byte form of an index of alice, bob and carol.
inline Bytes SmallPirIndex() {
  pir::DatabaseIndex idx;
  for (const char* k : {"alice", "bob", "carol"}) idx.AddKey(k);
  auto b = idx.MarshalBinary();
  if (!b.Ok()) std::abort();
  return b.Value();
}

// A context of the small parameters (quantize as above) made through the C
// interface, its secret key drawn by GetPIREvaluationKeyBytes; made once.
inline const std::string& ReadyPirContext(bool quantize) {
  static const auto make = [](bool q) {
    Quiet();
    const Bytes index = SmallPirIndex();
    std::string params = B64(SmallPirParamsJson(q));
    std::string idx = B64(AsText(index));
    std::string id = Must(CString(NewPIRContext(params.data(), idx.data()), "NewPIRContext"), "NewPIRContext");
    Must(Block(GetPIREvaluationKeyBytes(id.data()), "GetPIREvaluationKeyBytes"), "GetPIREvaluationKeyBytes");
    return id;
  };
  static const std::string plain = make(false), quantized = make(true);
  return quantize ? quantized : plain;
}

// The answer of cts ciphertexts, each an encryption of zero under sk,
// reduced to q0 as the parameters' flags say (b in the coefficient domain,
// a in the NTT domain), framed as the platform frames it; nothing when the
// parameters admit no encryption.
inline std::optional<Bytes> FramedZeroAnswer(const pir::Parameters& p, const pelorin::core::rlwe::SecretKey& sk, size_t cts) {
  namespace rlwe = pelorin::core::rlwe;
  const pelorin::ring::Ring& rQ = *p.RingQ();
  auto enc = rlwe::NewEncryptor(p, sk);
  if (!enc.Ok()) return std::nullopt;
  Bytes response;
  for (int k = 0; k < 8; ++k) response.push_back(static_cast<uint8_t>(static_cast<uint64_t>(cts) >> (8 * k)));
  auto put = [&](const pelorin::ring::Poly& poly) {
    auto bytes = poly.MarshalBinary();
    if (!bytes.Ok()) std::abort();
    response.insert(response.end(), bytes.Value().begin(), bytes.Value().end());
  };
  for (size_t i = 0; i < cts; ++i) {
    rlwe::Ciphertext ct = rlwe::NewCiphertext(p, 1, 1);
    if (enc.Value().EncryptZero(ct)) return std::nullopt;
    pelorin::ring::Poly b = ct.Value[0]->CopyNew();
    pelorin::ring::Poly a = ct.Value[1]->CopyNew();
    rQ.INTT(b, b);
    pkg::smc::protocols::pir::testserver::QuantizeAnswer(p, b, a);
    put(b);
    put(a);
  }
  pkg::cryptobackend::morvel::EncryptedPirResult framed;
  framed.Result = std::make_shared<pir::Response>(std::move(response));
  auto out = framed.MarshalBinary();
  if (!out.Ok()) std::abort();
  return out.Value();
}

// The context behind an identifier the target made.
inline pkg::cryptobackend::morvel::PIRContext& PirContext(const std::string& id) {
  auto ctx = internal::python::cryptoso::GetPIRContext(id.c_str());
  if (!ctx.Ok()) std::abort();
  return *ctx.Value();
}

}  // namespace fuzz::capi
