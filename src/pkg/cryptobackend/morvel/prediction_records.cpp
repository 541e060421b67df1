#include "pkg/cryptobackend/morvel/prediction_records.hpp"

#include <vector>

#include "pelorin/core/rlwe/decryptor.hpp"
#include "pelorin/ring/subring.hpp"
#include "pelorin/utils/buffer/buffer.hpp"
#include "pkg/common/varnexio/varnexio.hpp"
#include "pkg/cryptobackend/morvel/csv_dataset.hpp"

namespace pkg::cryptobackend::morvel {

namespace {

namespace varnexio = pkg::common::varnexio;
namespace buffer = pelorin::utils::buffer;
using pelorin::utils::Errorf;
using buffer::IOResult;

// The model's CKKS parameters must be the ones the key was made for: what
// the encryption computes with (ring degree and type, Q moduli) and the P
// moduli the platform evaluates with (the key has their rows, so a model
// without them is no lighter). Data encrypted under the key for other ones
// would decrypt to noise, or be refused by the encryptor in the key's terms;
// the refusal here names what differs. The scale and the noise
// distributions may differ (the data set is encrypted under the operator's
// distributions).
Error CheckModelParameters(const ckks::Parameters& model, const ckks::Parameters& own) {
  if (model.N() != own.N()) {
    return Errorf("the model has ring degree {} but the operator's parameters have {}", model.N(), own.N());
  }
  if (model.RingType() != own.RingType()) {
    return Errorf("the model has the {} ring but the operator's parameters have the {} ring",
                  pelorin::ring::TypeString(model.RingType()), pelorin::ring::TypeString(own.RingType()));
  }
  const std::vector<uint64_t> mq = model.Q(), oq = own.Q();
  if (mq.size() != oq.size()) {
    return Errorf("the model has {} Q moduli but the operator's parameters have {}", mq.size(), oq.size());
  }
  for (size_t i = 0; i < mq.size(); ++i) {
    if (mq[i] != oq[i]) {
      return Errorf("the model has Q modulus {} = {} but the operator's parameters have {}", i, mq[i], oq[i]);
    }
  }
  const std::vector<uint64_t> mp = model.P(), op = own.P();
  if (mp.size() != op.size()) {
    return Errorf("the model has {} P moduli but the operator's parameters have {}", mp.size(), op.size());
  }
  for (size_t i = 0; i < mp.size(); ++i) {
    if (mp[i] != op[i]) {
      return Errorf("the model has P modulus {} = {} but the operator's parameters have {}", i, mp[i], op[i]);
    }
  }
  return {};
}

// The model with its CKKS parameters rebuilt on the operator's Xs and Xe
// (the same moduli, ring and scale otherwise); the model as it is when they
// are the operator's already.
Result<regression::ModelParameters> WithOperatorDistributions(const regression::ModelParameters& model,
                                                              const ckks::Parameters& own) {
  regression::ModelParameters out = model;
  if (model.CkksParams.Xe() == own.Xe() && model.CkksParams.Xs() == own.Xs()) return out;
  ckks::ParametersLiteral lit = model.CkksParams.ParametersLiteral();
  lit.Xe = own.Xe();
  lit.Xs = own.Xs();
  Result<ckks::Parameters> p = ckks::NewParametersFromLiteral(lit);
  if (p.Failed()) return Errorf("the model's parameters with the operator's distributions: {}", p.Err());
  out.CkksParams = std::move(p).Value();
  return out;
}

}  // namespace

// ---- EncryptedLabels ----

Result<std::vector<uint8_t>> EncryptedLabels::MarshalBinary() const {
  buffer::VectorSink sink;
  varnexio::NumberWriter nw(sink);
  if (IOResult r = nw.WriteInt(Classes); r.err) return Errorf("writing classes: {}", r.err);
  varnexio::StructWriter sw(sink);
  const CipherVector empty;
  if (IOResult r = sw.WriteStruct(Value ? *Value : empty); r.err) return Errorf("writing ciphervector: {}", r.err);
  return std::move(sink.bytes);
}

Error EncryptedLabels::UnmarshalBinary(std::span<const uint8_t> data) {
  buffer::SpanSource src(data);
  varnexio::NumberReader nr(src);
  Result<int64_t> classes = nr.ReadInt();
  if (classes.Failed()) {
    Classes = 0;
    return Errorf("reading classes: {}", classes.Err());
  }
  Classes = classes.Value();
  varnexio::StructReader sr(src);
  CipherVector cv;
  if (Error e = sr.ReadStruct(cv)) return Errorf("reading ciphervector: {}", e);
  Value = std::move(cv);
  return {};
}

// ---- EncryptedPrediction ----

void EncryptedPrediction::AddPrediction(const regression::Prediction* prediction, const EncryptedLabels* labels) {
  if (prediction != nullptr) Predictions.push_back(*prediction);
  if (labels != nullptr) Labels.push_back(*labels);
}

std::vector<rlwe::Ciphertext> EncryptedPrediction::GetRLWECiphertexts() const {
  std::vector<rlwe::Ciphertext> out;
  for (const regression::Prediction& p : Predictions) out.insert(out.end(), p.Value.begin(), p.Value.end());
  for (const EncryptedLabels& l : Labels) {
    if (l.Value) out.insert(out.end(), l.Value->Value.begin(), l.Value->Value.end());
  }
  return out;
}

Result<std::vector<uint8_t>> EncryptedPrediction::MarshalBinary() const {
  buffer::VectorSink sink;
  varnexio::NumberWriter nw(sink);
  varnexio::StructWriter sw(sink);
  if (IOResult r = nw.WriteUint64(Predictions.size()); r.err) return Errorf("writing prediction: {}", r.err);
  if (IOResult r = nw.WriteUint64(Labels.size()); r.err) return Errorf("writing labels: {}", r.err);
  for (const regression::Prediction& p : Predictions) {
    if (IOResult r = sw.WriteStruct(p); r.err) return Errorf("writing prediction: {}", r.err);
  }
  for (const EncryptedLabels& l : Labels) {
    if (IOResult r = sw.WriteStruct(l); r.err) return Errorf("writing labels: {}", r.err);
  }
  return std::move(sink.bytes);
}

Error EncryptedPrediction::UnmarshalBinary(std::span<const uint8_t> data) {
  buffer::SpanSource src(data);
  varnexio::NumberReader nr(src);
  Result<uint64_t> p = nr.ReadUint64();
  if (p.Failed()) return Errorf("reading number of prediction cts: {}", p.Err());
  Result<uint64_t> l = nr.ReadUint64();
  if (l.Failed()) return Errorf("reading number of labels cts: {}", l.Err());
  varnexio::StructReader sr(src);
  for (uint64_t i = 0; i < p.Value(); ++i) {
    regression::Prediction pred;
    if (Error e = sr.ReadStruct(pred)) return Errorf("reading prediction: {}", e);
    Predictions.push_back(std::move(pred));
  }
  for (uint64_t i = 0; i < l.Value(); ++i) {
    EncryptedLabels lab;
    if (Error e = sr.ReadStruct(lab)) return Errorf("reading labels: {}", e);
    Labels.push_back(std::move(lab));
  }
  return {};
}

// ---- encryption and decryption ----

Result<regression::EncryptedDataset> EncryptDataSet(CryptoSystem& cs, buffer::Source& datasetData,
                                                    const regression::ModelParameters& modelParams, bool removeHeader,
                                                    std::shared_ptr<const rlwe::EncryptionKey> key,
                                                    CSVFailure* failedAt) {
  if (!cs.Context) return Error::New("parameters must be loaded");
  Result<const ckks::Parameters*> own = cs.CKKSParameters();
  if (own.Failed()) return own.Err();
  if (Error e = CheckModelParameters(modelParams.CkksParams, *own.Value())) return e;
  // The noise is the client's: the data set is encrypted under the
  // operator's own secret and error distributions, whatever the model's
  // parameters name (a platform would otherwise choose how much noise hides
  // the key), and the noise margin of the encoding follows them.
  Result<regression::ModelParameters> ownNoise = WithOperatorDistributions(modelParams, *own.Value());
  if (ownNoise.Failed()) return ownNoise.Err();
  if (const auto* sk = dynamic_cast<const rlwe::SecretKey*>(key.get()); sk != nullptr && sk->Value.Q.Coeffs.empty()) {
    key = nullptr;
  }
  if (!key && cs.Keys) key = cs.Keys->SecretKey;
  if (!key) return Error::New("cannot EncryptDataSet: both provided key and underlying keys are nil");

  Result<Rows> rows = ReadCSVDataset(datasetData, removeHeader, failedAt);
  if (rows.Failed()) return Errorf("reading dataset: {}", rows.Err());
  std::vector<regression::Sample> samples;
  samples.reserve(rows.Value().size());
  for (std::vector<double>& row : rows.Value()) samples.push_back(regression::Sample{std::move(row)});

  Result<regression::EncryptResult> enc = regression::EncryptDataset(1, samples, ownNoise.Value(), std::move(key));
  if (enc.Failed()) return enc.Err();
  regression::EncryptedDataset out;
  out.Value = std::move(enc.Value().Value);
  out.Size = enc.Value().Size;
  return out;
}

Result<Rows> DecryptLabels(CkksOperator& op, const EncryptedLabels& labels) {
  if (!labels.Value) return Rows{};
  Result<std::vector<double>> vals = op.DecryptCiphervector(*labels.Value);
  if (vals.Failed()) return Errorf("decrypting ciphervector: {}", vals.Err());
  const std::vector<double>& v = vals.Value();
  if (v.empty()) return Rows{};
  if (labels.Classes < 1) return Errorf("invalid number of classes: {}", labels.Classes);
  // More classes than values make no row; compared before the count is
  // narrowed, which in the 32-bit flavour would keep only its low bits.
  if (static_cast<uint64_t>(labels.Classes) > v.size()) return Rows{};
  const auto c = static_cast<size_t>(labels.Classes);
  Rows out(v.size() / c);
  for (size_t i = 0; i < out.size(); ++i) out[i].assign(v.begin() + static_cast<std::ptrdiff_t>(i * c),
                                                         v.begin() + static_cast<std::ptrdiff_t>((i + 1) * c));
  return out;
}

Result<DecryptedPrediction> DecryptPrediction(CkksOperator& op, const EncryptedPrediction& ep) {
  CryptoSystem& cs = *op.CryptoSystem;
  if (!cs.Decryptor) {
    std::shared_ptr<const rlwe::SecretKey> sk = cs.Keys ? cs.Keys->SecretKey : nullptr;
    if (!sk) return Error::New("cannot Decrypt: decryptor and secret-key are both nil");
    Result<rlwe::Decryptor> dec = rlwe::NewDecryptor(op.Params, sk);
    if (dec.Failed()) return dec.Err();
    cs.Decryptor = std::make_unique<rlwe::Decryptor>(std::move(dec).Value());
  }
  DecryptedPrediction out;
  for (const regression::Prediction& p : ep.Predictions) {
    Result<Rows> rows = p.DecryptAndDecode(op.Params, *cs.Decryptor, *op.Encoder);
    if (rows.Failed()) return rows.Err();
    for (auto& r : rows.Value()) out.Predictions.push_back(std::move(r));
  }
  for (const EncryptedLabels& l : ep.Labels) {
    Result<Rows> rows = DecryptLabels(op, l);
    if (rows.Failed()) return Errorf("decrypting labels: {}", rows.Err());
    for (auto& r : rows.Value()) out.Labels.push_back(std::move(r));
  }
  return out;
}

}  // namespace pkg::cryptobackend::morvel
