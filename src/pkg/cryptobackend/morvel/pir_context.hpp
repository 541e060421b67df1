#pragma once
// The client state of private information retrieval: the retrieval
// parameters and database index the platform sent, a crypto system whose
// key holder draws the secret key when it is first needed, and the cached
// evaluation keys the platform uses to expand queries.
//
// Lifecycle: made with parameters and index and no key. The first of
// GetEvaluationKeySet, GetMarshaledEvaluationKeySet or EncryptQuery draws
// the secret key (ternary, Hamming weight H), which then stays; the
// evaluation-key set is built once and cached, so queries and evaluation
// keys always share one secret. DecryptVectorResult before any key was
// drawn fails. A context serves one thread at a time.
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "pelorin/core/rlwe/evaluation_key.hpp"
#include "pelorin/utils/errors.hpp"
#include "pkg/cryptobackend/morvel/crypto_system.hpp"
#include "pkg/smc/protocols/pir/database_index.hpp"
#include "pkg/smc/protocols/pir/parameters.hpp"
#include "pkg/smc/protocols/pir/query.hpp"
#include "pkg/smc/protocols/pir/response.hpp"

namespace pkg::cryptobackend::morvel {

namespace pir = pkg::smc::protocols::pir;

struct EncryptedPirSearch {
  std::shared_ptr<pir::Query> Query;
};

// Byte form: one length frame whose payload is the CBOR byte string of the
// answer (a CBOR null when there is none).
struct EncryptedPirResult {
  static constexpr std::string_view kTypeName = "*morvel.EncryptedPirResult";

  std::shared_ptr<pir::Response> Result;

  // "writing encrypted result: ..." on failure.
  pelorin::utils::Result<std::vector<uint8_t>> MarshalBinary() const;
  // "reading encrypted result: ..." for a bad frame and for a payload that
  // holds no answer (CBOR null); the receiver is replaced only on success.
  Error UnmarshalBinary(std::span<const uint8_t> data);
};

class PIRContext : public pir::Parameters {
 public:
  PIRContext() = default;

  std::shared_ptr<morvel::CryptoSystem> Crypto;
  pir::DatabaseIndex Index;

  // The cached set, built for the secret key (drawn first when absent) on
  // the first call. Parameters whose query size exceeds the ring degree
  // (they cannot carry a query either) have no set: "cannot generate
  // evaluation keys: query size %d exceeds the ring degree %d", and no key
  // is drawn.
  Result<std::shared_ptr<rlwe::MemEvaluationKeySet>> GetEvaluationKeySet();
  // The set's byte form ("getting evaluation key set: ..." when the set
  // cannot be had); every call returns the same bytes.
  Result<std::vector<uint8_t>> GetMarshaledEvaluationKeySet();
  // The query for the key text's position. Draws the secret key first when
  // absent. Errors: "query was not found in index", "generating query: ...".
  Result<EncryptedPirSearch> EncryptQuery(std::string_view key);
  // The answer's values as CSV text: a header of ValueNames (when there is
  // at least one), then the values in decimal, a line feed after each line.
  // Errors: "cannot decrypt result: secret key is nil", "decrypting result:
  // ...", "writing results to csv: ...".
  Result<std::vector<uint8_t>> DecryptVectorResult(const EncryptedPirResult& result);

 private:
  std::shared_ptr<rlwe::MemEvaluationKeySet> evk_;
};

// A context from the base64url texts of the parameters' byte form and of
// the index. Errors: "unmarshalling pir parameters: ...", "unmarshalling
// index: ...", "setting cryptosystem context: ...".
Result<std::unique_ptr<PIRContext>> NewPIRContextFromB64Metadata(std::string_view params, std::string_view index);

}  // namespace pkg::cryptobackend::morvel
