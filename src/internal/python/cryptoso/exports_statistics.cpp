// The statistics export: the platform's encrypted statistics (a CBOR list)
// decrypted under the operator's secret key into a JSON array of results.
// Absent from the 32-bit library (library.cmake leaves this file out there).
#include <memory>
#include <string>
#include <vector>

#include "internal/python/cryptoso/frame.hpp"
#include "internal/python/cryptoso/morvel.h"
#include "internal/python/cryptoso/operators.hpp"
#include "lib/structs/statistics.hpp"
#include "pelorin/core/rlwe/decryptor.hpp"
#include "pelorin/schemes/ckks/encoder.hpp"

namespace cs = internal::python::cryptoso;
namespace ckks = pelorin::schemes::ckks;
namespace rlwe = pelorin::core::rlwe;
using cs::Bytes;
using pelorin::utils::Error;
using pelorin::utils::Result;

extern "C" {

char* DecryptStatistics(char* id, void* statistics, size_t statisticsSize) {
  return cs::ReturnCString([&]() -> Result<std::string> {
    Result<cs::CkksOperator*> found = cs::GetCkksOperator(id);
    if (found.Failed()) return found.Err();
    cs::CkksOperator& op = *found.Value();
    lib::structs::EncryptedStatistics stats = lib::structs::NewEncryptedStatistics();
    if (Error e = cs::Unmarshal(statistics, statisticsSize, stats)) return e;
    for (size_t i = 0; i < stats.Value.size(); ++i) {
      const rlwe::Ciphertext& ct = stats.Value[i].Ciphertext;
      if (ct.Value.empty()) continue;  // an entry without a ciphertext
      if (Error e = cs::CheckCiphertextToDecrypt(ct, op.Params)) return pelorin::utils::Errorf("statistic {}: {}", i, e);
    }
    std::shared_ptr<const rlwe::SecretKey> sk = op.CryptoSystem->Keys->SecretKey;
    if (!sk) return Error::New("cannot decrypt: secret key hasn't been set");
    // A decryptor and an encoder of this call's own: the operator's stay untouched.
    Result<rlwe::Decryptor> decryptor = rlwe::NewDecryptor(op.Params, sk);
    if (decryptor.Failed()) return decryptor.Err();
    ckks::Encoder encoder = ckks::NewEncoder(op.Params);
    Result<std::vector<lib::structs::StatisticResult>> results = stats.Decrypt(encoder, decryptor.Value());
    if (results.Failed()) return results.Err();
    Result<std::string> text = lib::structs::MarshalStatisticResults(results.Value());
    // The only refusal here is a decrypted figure that is not a finite number
    // (Decrypt refused bounds that are not): the log says so without naming
    // it (NaN or an infinity tells about a private value).
    if (text.Failed()) cs::SetFailureLog("a decrypted statistic is not a finite number; it is not logged");
    return text;
  });
}

}  // extern "C"
