/*
 * Implements the PIR client context: the byte form of the encrypted answer, building a context
 * from base64 parameters and index, and the key, query and decryption steps. The context is itself
 * the retrieval parameters, so the decoded parameters feed the crypto system's RLWE context, the
 * query generator and the decryptor alike. GetEvaluationKeySet and EncryptQuery both ask the
 * crypto system for its secret key, which draws it on first need. DecryptVectorResult only reads
 * an existing key, so it must come after one of them.
 */
#include "pkg/cryptobackend/morvel/pir_context.hpp"

#include <utility>

#include "lib/schemes/keys.hpp"
#include "lib/schemes/scheme.hpp"
#include "pelorin/utils/buffer/buffer.hpp"
#include "pkg/common/serialization/binarycodec.hpp"
#include "pkg/common/varnexio/varnexio.hpp"
#include "pkg/cryptobackend/morvel/csv_dataset.hpp"

namespace pkg::cryptobackend::morvel {

using pelorin::utils::Errorf;
namespace buffer = pelorin::utils::buffer;

using buffer::VectorSink;
namespace varnexio = pkg::common::varnexio;
namespace serialization = pkg::common::serialization;

// ---- EncryptedPirResult ----

pelorin::utils::Result<std::vector<uint8_t>> EncryptedPirResult::MarshalBinary() const {
  VectorSink sink;
  varnexio::StructWriter w(sink);
  // A missing response is written as the empty optional, so the frame is still produced and
  // UnmarshalBinary later refuses it.
  const serialization::OptionalBytes payload =
      Result ? serialization::OptionalBytes(*Result) : serialization::OptionalBytes();
  const buffer::IOResult r = w.WriteStruct(payload);
  if (r.err) return Errorf("writing encrypted result: {}", r.err);
  return std::move(sink.bytes);
}

Error EncryptedPirResult::UnmarshalBinary(std::span<const uint8_t> data) {
  buffer::Buffer in = buffer::Buffer::NewReadOnly(data);
  varnexio::StructReader r(in);
  serialization::OptionalBytes payload;
  if (Error err = r.ReadStruct(payload)) return Errorf("reading encrypted result: {}", err);
  if (!payload) return Error::New("reading encrypted result: the payload holds no response");
  // Result is assigned only after both checks pass, so a failed decode leaves the previous
  // response in place.
  Result = std::make_shared<pir::Response>(std::move(*payload));
  return {};
}

// ---- construction ----

Result<std::unique_ptr<PIRContext>> NewPIRContextFromB64Metadata(std::string_view params, std::string_view index) {
  auto ctx = std::make_unique<PIRContext>();
  ctx->Crypto = std::make_shared<CryptoSystem>();
  // Binds the context's own parameter base, so decoding fills the context itself; the RLWE
  // parameters below are derived from it and so must come after this decode.
  pir::Parameters& p = *ctx;
  if (Error err = serialization::UnmarshalFromBase64(params, p)) return Errorf("unmarshalling pir parameters: {}", err);
  if (Error err = serialization::UnmarshalFromBase64(index, ctx->Index)) return Errorf("unmarshalling index: {}", err);
  auto rlweParams = std::make_shared<lib::schemes::RLWEParameters>(p.GetRLWEParameters());
  if (Error err = ctx->Crypto->SetContext(std::move(rlweParams))) return Errorf("setting cryptosystem context: {}", err);
  return ctx;
}

// ---- keys and queries ----

Result<std::shared_ptr<rlwe::MemEvaluationKeySet>> PIRContext::GetEvaluationKeySet() {
  if (!evk_) {
    // Query expansion takes one Galois key per bit of the query size; past
    // the ring degree the last element would be even, which has no key.
    if (QuerySize() > static_cast<uint64_t>(N())) {
      return Errorf("cannot generate evaluation keys: query size {} exceeds the ring degree {}", QuerySize(), N());
    }
    // Reached only after the size check, so refused parameters draw no key; this call draws the
    // key when none exists yet.
    Result<std::shared_ptr<const rlwe::SecretKey>> sk = Crypto->GetSecretKey();
    if (!sk.Ok()) return sk.Err();
    // Cached, so later calls and the marshaled bytes all come from one set built for this secret.
    evk_ = GenEvaluationKeySet(*sk.Value());
  }
  return evk_;
}

Result<std::vector<uint8_t>> PIRContext::GetMarshaledEvaluationKeySet() {
  Result<std::shared_ptr<rlwe::MemEvaluationKeySet>> evk = GetEvaluationKeySet();
  if (!evk.Ok()) return Errorf("getting evaluation key set: {}", evk.Err());
  return evk.Value()->MarshalBinary();
}

Result<EncryptedPirSearch> PIRContext::EncryptQuery(std::string_view key) {
  Result<std::shared_ptr<const rlwe::SecretKey>> sk = Crypto->GetSecretKey();
  if (!sk.Ok()) return sk.Err();
  const auto [position, found] = Index.Get(key);
  if (!found) return Error::New("query was not found in index");
  pir::QueryGenerator gen(static_cast<const pir::Parameters&>(*this), sk.Value());
  Result<pir::Query> q = gen.GenQuery(position);
  if (!q.Ok()) return Errorf("generating query: {}", q.Err());
  return EncryptedPirSearch{std::make_shared<pir::Query>(std::move(q).Value())};
}

Result<std::vector<uint8_t>> PIRContext::DecryptVectorResult(const EncryptedPirResult& result) {
  // Reads the key holder directly instead of calling GetSecretKey, so no key is drawn here; before
  // any key exists this fails.
  std::shared_ptr<const rlwe::SecretKey> sk = Crypto->Keys ? Crypto->Keys->SecretKey : nullptr;
  if (!sk) return Error::New("cannot decrypt result: secret key is nil");
  if (!result.Result) return Error::New("decrypting result: the encrypted result holds no response");
  pir::Decryptor dec(sk, *this);
  Result<std::vector<uint16_t>> values = pir::DecryptVector(dec, *result.Result);
  if (!values.Ok()) return Errorf("decrypting result: {}", values.Err());
  VectorSink out;
  // Absent ValueNames become an empty list, which writes no header row.
  const std::vector<std::string> names = ValueNames.value_or(std::vector<std::string>{});
  const std::vector<std::vector<uint16_t>> rows = {std::move(values).Value()};
  if (Error err = WriteCSVDatasetWithCols<uint16_t>(rows, names, out)) return Errorf("writing results to csv: {}", err);
  return std::move(out.bytes);
}

}  // namespace pkg::cryptobackend::morvel
