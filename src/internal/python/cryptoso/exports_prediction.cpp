// Exports of the regression prediction: the parameter set of a small test
// model, the encryption of a prediction data set given as CSV text, and the
// decryption of the predictions the platform computed.
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "internal/python/cryptoso/csv.hpp"
#include "internal/python/cryptoso/frame.hpp"
#include "internal/python/cryptoso/host_block.hpp"
#include "internal/python/cryptoso/morvel.h"
#include "internal/python/cryptoso/operators.hpp"
#include "pelorin/schemes/ckks/parameters.hpp"
#include "pelorin/utils/buffer/buffer.hpp"
#include "pkg/cryptobackend/morvel/csv_dataset.hpp"
#include "pkg/cryptobackend/morvel/prediction_records.hpp"
#include "pkg/smc/protocols/regression/parameters.hpp"

namespace cs = internal::python::cryptoso;
namespace ckks = pelorin::schemes::ckks;
namespace backend = pkg::cryptobackend::morvel;
namespace regression = pkg::smc::protocols::regression;
namespace buffer = pelorin::utils::buffer;
using cs::Bytes;
using pelorin::utils::Error;
using pelorin::utils::Errorf;
using pelorin::utils::Result;
using pelorin::utils::Wrap;

extern "C" {

// This uses no operator and no registry, so it runs without the export lock. The fixed model has 4
// features and 3 classes, and every other field keeps its default. The CKKS parameters made for it
// are returned in binary form as URL-safe base64.
char* NewTestPredictionParams(void) {
  return cs::ReturnCString<cs::Lock::kNone>([]() -> Result<std::string> {
    regression::PredictionParameters p;  // identity activation, A = B = Deg = MinLogSlots = 0
    p.Features = 4;
    p.Classes = 3;
    Result<ckks::Parameters> params = ckks::NewParametersFromLiteral(regression::GenNewParametersLiteralForPrediction(p));
    if (params.Failed()) return params.Err();
    Result<Bytes> json = params.Value().MarshalBinary();
    if (json.Failed()) return json.Err();
    return cs::EncodeBase64Url(json.Value());
  });
}

// The CSV bytes are read in place. BytesView gives an empty view for size 0 and refuses null with
// a nonzero size or an oversized buffer. The model comes from base64 text, and removeHeader is
// true for any nonzero value.
void* EncryptPredictionDataset(char* id, void* csv, size_t csvSize, char* b64PredParams, int removeHeader) {
  return cs::ReturnHostBlock([&]() -> Result<cs::HostBlock> {
    Result<cs::CkksOperator*> found = cs::GetCkksOperator(id);
    if (found.Failed()) return found.Err();
    cs::CkksOperator& op = *found.Value();
    regression::ModelParameters model;
    if (Error e = cs::UnmarshalB64(b64PredParams, model)) return Wrap(e, "unmarshal prediction parameters");
    Result<std::span<const uint8_t>> text = cs::BytesView(csv, csvSize);
    if (text.Failed()) return text.Err();
    buffer::Buffer src = buffer::Buffer::NewReadOnly(text.Value());
    // The operator's secret key when it has one; otherwise none is passed and
    // the crypto system's own (absent) key is looked for.
    std::shared_ptr<const pelorin::core::rlwe::EncryptionKey> key = op.CryptoSystem->Keys->SecretKey;
    // This is filled in by EncryptDataSet and tells at which step the CSV reading failed.
    backend::CSVFailure failed;
    Result<regression::EncryptedDataset> ds =
        backend::EncryptDataSet(*op.CryptoSystem, src, model, removeHeader != 0, key, &failed);
    if (ds.Failed()) {
      // Only a failure at a cell carries a row and column. Its place is logged through
      // LogCsvCellFailure, while every other step is only wrapped.
      if (failed.step == backend::CSVFailure::Step::Cell) {
        cs::LogCsvCellFailure("encrypting dataset: ", ds.Err(), failed.Row, failed.Column);
      }
      return Wrap(ds.Err(), "encrypting dataset");
    }
    // Written straight into the block handed to the host.
    return cs::MarshalToBlock(ds.Value(), "marshaling encrypted dataset");
  });
}

// The encrypted prediction is unmarshaled from the host's bytes and decrypted under the operator
// named by id. It is returned as CSV bytes.
void* DecryptPredictionResult(char* id, void* ciphertext, size_t ctSize) {
  return cs::ReturnBlock([&]() -> Result<Bytes> {
    Result<cs::CkksOperator*> found = cs::GetCkksOperator(id);
    if (found.Failed()) return found.Err();
    backend::EncryptedPrediction ep;
    if (Error e = cs::Unmarshal(ciphertext, ctSize, ep)) return Wrap(e, "unmarshal encrypted prediction");
    const std::vector<pelorin::core::rlwe::Ciphertext> cts = ep.GetRLWECiphertexts();
    for (size_t i = 0; i < cts.size(); ++i) {
      // Every ciphertext is checked against the operator's parameters before any decryption. A
      // mismatch names its index, for example "ciphertext 2: ...".
      if (Error e = cs::CheckCiphertextToDecrypt(cts[i], found.Value()->Params)) {
        return Errorf("unmarshal encrypted prediction: ciphertext {}: {}", i, e);
      }
    }
    Result<backend::DecryptedPrediction> dp = backend::DecryptPrediction(*found.Value(), ep);
    if (dp.Failed()) return Wrap(dp.Err(), "decrypting prediction");
    // The predictions are written as doubles into an in-memory sink, whose bytes are moved out as
    // the result.
    buffer::VectorSink out;
    if (Error e = backend::WriteCSVDataset<double>(dp.Value().Predictions, out)) {
      return Wrap(e, "writing prediction to csv");
    }
    return std::move(out.bytes);
  });
}

}  // extern "C"
