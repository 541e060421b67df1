#pragma once
// What the prediction targets share (included after fuzz_capi.hpp): model
// parameters over the ready operator's CKKS parameters, and encrypted data
// sets under its secret key, written with the library's writers.
#include <memory>
#include <vector>

#include "internal/python/cryptoso/operators.hpp"
#include "pkg/smc/protocols/regression/parameters.hpp"
#include "pkg/smc/protocols/regression/prediction.hpp"

namespace fuzz::capi {

namespace regression = pkg::smc::protocols::regression;

inline pkg::cryptobackend::morvel::CkksOperator& ReadyCkksOperator() {
  auto op = internal::python::cryptoso::GetCkksOperator(ReadyOperator().c_str());
  if (!op.Ok()) std::abort();
  return *op.Value();
}

// A model of `features` features and `classes` classes over the ready
// operator's parameters: sigmoid on [-8, 8] of degree 7 (identity when
// sigmoid is false), standardised by the given means and deviations.
inline regression::ModelParameters SmallModel(int64_t features, int64_t classes, bool sigmoid) {
  regression::ModelParameters model;
  model.CkksParams = ReadyCkksOperator().Params;
  if (sigmoid) model.PredictionParams.ActivationParams = {regression::kSigmoid, -8, 8, 7};
  model.PredictionParams.Features = features;
  model.PredictionParams.Classes = classes;
  model.PredictionParams.Standardization = true;
  model.Mn = std::vector<double>(static_cast<size_t>(features), 0.5);
  model.Std = std::vector<double>(static_cast<size_t>(features), 2);
  return model;
}

inline Bytes ModelBytes(const regression::ModelParameters& model) {
  auto b = model.MarshalBinary();
  if (!b.Ok()) std::abort();
  return b.Value();
}

// The samples encrypted for the model under the ready operator's secret key.
inline regression::EncryptResult EncryptedSamples(const regression::ModelParameters& model,
                                                  const std::vector<regression::Sample>& samples) {
  auto r = regression::EncryptDataset(1, samples, model, ReadyCkksOperator().CryptoSystem->Keys->SecretKey);
  if (!r.Ok()) std::abort();
  return r.Value();
}

}  // namespace fuzz::capi
