/*
 * Packs the first row of each sample into CKKS ciphertexts and turns encrypted predictions back
 * into one row of values per sample. EncryptDataset checks its inputs and builds a feature-major
 * copy of the data. It then standardises, normalises and scales that copy, and encrypts one
 * ciphertext per batch and feature. Each feature value is repeated once per class block. decode
 * serves both DecryptAndDecode and Decode; a null decryptor means the ciphertexts' first
 * polynomial is read as the plaintext. The byte readers bound Size by how many ciphertexts were
 * read times their ring degree.
 */
#include "pkg/smc/protocols/regression/prediction.hpp"

#include <algorithm>
#include <cmath>

#include "lib/concurrency/concurrency.hpp"
#include "pelorin/core/rlwe/encryptor.hpp"
#include "pelorin/utils/buffer/encoding.hpp"
#include "pelorin/utils/gofmt.hpp"
#include "pkg/smc/protocols/regression/activation.hpp"

namespace pkg::smc::protocols::regression {

namespace {

namespace utils = pelorin::utils;

Error InvalidClasses(int64_t classes) { return utils::Errorf("invalid number of classes: {}", classes); }

// Size in [0, count * N(first)], or the reader's refusal.
template <class Cts>
Error CheckReadSize(int64_t size, uint64_t count, const Cts& first) {
  // The cap stays 0 when nothing was read or the first ciphertext has no polynomials, so only Size
  // 0 passes then. For example, 3 ciphertexts of degree 4096 allow up to 12288.
  uint64_t cap = 0;
  if (count > 0 && first != nullptr && !first->Value.empty()) {
    cap = count * static_cast<uint64_t>(first->N());
  }
  // Size comes in as an unsigned 64-bit value, so a large one can read back negative and is
  // refused here.
  if (size < 0 || static_cast<uint64_t>(size) > cap) {
    return utils::Errorf("size {} exceeds the {} samples that {} ciphertexts can hold", size, cap, count);
  }
  return {};
}

}  // namespace

// ---- byte forms ----

IOResult EncryptedDataset::WriteTo(buffer::Writer& w) const {
  IOResult r = buffer::WriteAsUint64(w, Size);
  if (r.err) return r;
  IOResult m = Value.WriteTo(w);
  return {r.n + m.n, m.err};
}

IOResult EncryptedDataset::ReadFrom(buffer::Reader& r) {
  IOResult s = buffer::ReadAsUint64(r, &Size);
  if (s.err) return s;
  IOResult m = Value.ReadFrom(r);
  const int64_t n = s.n + m.n;
  if (m.err) return {n, m.err};
  // The bound uses the row count of the matrix and the degree of the first ciphertext found in any
  // row.
  const rlwe::Ciphertext* first = nullptr;
  for (const auto& row : Value) {
    if (!row.empty()) {
      first = &row[0];
      break;
    }
  }
  return {n, CheckReadSize(Size, Value.size(), first)};
}

IOResult Prediction::WriteTo(buffer::Writer& w) const {
  IOResult a = buffer::WriteAsUint64(w, Size);
  if (a.err) return a;
  IOResult b = buffer::WriteAsUint64(w, Classes);
  if (b.err) return {a.n + b.n, b.err};
  IOResult v = Value.WriteTo(w);
  return {a.n + b.n + v.n, v.err};
}

IOResult Prediction::ReadFrom(buffer::Reader& r) {
  IOResult a = buffer::ReadAsUint64(r, &Size);
  if (a.err) return a;
  IOResult b = buffer::ReadAsUint64(r, &Classes);
  if (b.err) return {a.n + b.n, b.err};
  IOResult v = Value.ReadFrom(r);
  const int64_t n = a.n + b.n + v.n;
  if (v.err) return {n, v.err};
  // An empty vector passes nullptr, which makes the cap 0.
  return {n, CheckReadSize(Size, Value.size(), Value.empty() ? nullptr : &Value[0])};
}

// ---- decoding ----

Result<Rows> Prediction::DecryptAndDecode(const ckks::Parameters& params, rlwe::Decryptor& dec,
                                          ckks::Encoder& enc) const {
  return decode(params, &dec, enc);
}

// Decode builds its own encoder from the parameters; no decryption takes place.
Result<Rows> Prediction::Decode(const ckks::Parameters& params) const {
  ckks::Encoder enc(params);
  return decode(params, nullptr, enc);
}

Result<Rows> Prediction::decode(const ckks::Parameters& params, rlwe::Decryptor* dec, ckks::Encoder& enc) const {
  const int64_t slots = params.MaxSlots();
  if (Classes < 1 || Classes > slots) return InvalidClasses(Classes);
  // With 8192 slots and 3 classes, gap is 2730; the 2 leftover slots go unused.
  const int64_t gap = slots / Classes;
  const auto count = static_cast<int64_t>(Value.size());
  // With 2 ciphertexts at gap 2730, at most 5460 samples pass. With no ciphertexts, only Size 0
  // passes.
  if (Size < 0 || (count > 0 && Size > count * gap) || (count == 0 && Size > 0)) {
    return utils::Errorf("prediction of {} samples exceeds the {} that {} ciphertexts hold", Size, count * gap, count);
  }
  // All checks run before any decryption. Every polynomial must match the ring degree, lie within
  // the parameters' levels and share the first polynomial's level.
  for (int64_t i = 0; i < count; ++i) {
    const rlwe::Ciphertext& ct = Value[static_cast<size_t>(i)];
    bool fits = !ct.Value.empty() && ct.MetaData != nullptr;
    for (const auto& p : ct.Value) {
      fits = fits && p->N() == params.N() && p->Level() >= 0 && p->Level() <= params.MaxLevel() &&
             p->Level() == ct.Value[0]->Level();
    }
    // Decryption needs a ciphertext of degree at least 1. A plain decode reads Value[0] alone.
    if (fits && dec != nullptr) fits = ct.Degree() >= 1;
    if (!fits) return utils::Errorf("prediction ciphertext {} does not fit the parameters", i);
  }
  Rows rows(static_cast<size_t>(Size));
  if (count == 0) return rows;
  // A single plaintext at the first ciphertext's level is reused for every decryption.
  rlwe::Plaintext pt = ckks::NewPlaintext(params, Value[0].Level());
  std::vector<double> v(static_cast<size_t>(slots));
  for (int64_t i = 0; i < count; ++i) {
    const rlwe::Ciphertext& ct = Value[static_cast<size_t>(i)];
    if (dec != nullptr) {
      if (Error e = dec->Decrypt(ct, pt)) return e;
      if (Error e = enc.Decode(pt, std::span<double>(v))) return e;
    } else {
      rlwe::Plaintext own = ct.Plaintext();
      // The plaintext gets its own copy of the ciphertext's metadata, so decoding cannot reach the
      // const ciphertext's metadata.
      own.MetaData = std::make_shared<rlwe::MetaData>(*ct.MetaData);
      if (Error e = enc.Decode(own, std::span<double>(v))) return e;
    }
    // Ciphertext i holds samples i*gap to i*gap+gap-1. With gap 2730, i = 1 and j = 5 gives sample
    // 2735, whose output 2 is read from slot 5465.
    for (int64_t j = 0; j < gap; ++j) {
      const int64_t s = i * gap + j;
      // Only the last ciphertext can hold fewer than gap samples; its remaining slots are skipped.
      if (s >= Size) break;
      std::vector<double>& row = rows[static_cast<size_t>(s)];
      row.resize(static_cast<size_t>(Classes));
      for (int64_t k = 0; k < Classes; ++k) row[static_cast<size_t>(k)] = v[static_cast<size_t>(j + gap * k)];
    }
  }
  return rows;
}

// ---- encryption ----

Result<EncryptResult> EncryptDataset(int threads, std::span<const Sample> dataset, const ModelParameters& model,
                                     std::shared_ptr<const rlwe::EncryptionKey> key) {
  const ckks::Parameters& params = model.CkksParams;
  const PredictionParameters& pp = model.PredictionParams;
  const int64_t features = pp.Features, classes = pp.Classes;

  const int64_t slots = params.MaxSlots();
  if (classes < 1 || classes > slots) return InvalidClasses(classes);
  const int64_t gap = slots / classes;
  // The scaling only: the approximation itself is the platform's business.
  Result<std::pair<double, double>> basis = ActivationChangeOfBasis(pp.ActivationParams);
  if (basis.Failed()) return basis.Err();
  // Only the scaling factor of the change of basis is used. A non-finite factor is reported as a
  // bad interval.
  const double scaling = basis.Value().first;
  if (!std::isfinite(scaling)) {
    return utils::Errorf("invalid approximation interval [{}, {}]", utils::FormatFloatV(pp.ActivationParams.A),
                         utils::FormatFloatV(pp.ActivationParams.B));
  }
  if (!key) return Error::New("encryption key is nil");

  if (dataset.empty()) return Error::New("dataset is empty");
  const int64_t n = static_cast<int64_t>(dataset.size());
  // Only the first row of a sample is encrypted. An empty sample reads as a row of width 0.
  auto firstRow = [&](int64_t s) -> std::span<const double> {
    const Sample& smp = dataset[static_cast<size_t>(s)];
    return smp.empty() ? std::span<const double>() : std::span<const double>(smp[0]);
  };
  // The first sample sets the width. All width columns are used in standardisation and in the
  // norm, but only the first Features columns are encrypted.
  const auto width = static_cast<int64_t>(firstRow(0).size());
  if (width < features) {
    return utils::Errorf("dataset has {} features per sample but the model expects {}", width, features);
  }
  for (int64_t s = 0; s < n; ++s) {
    const std::span<const double> row = firstRow(s);
    if (static_cast<int64_t>(row.size()) < width) {
      // Samples are numbered from 1 in messages.
      return utils::Errorf("sample {} has {} values, fewer than the {} of the first sample", s + 1, row.size(), width);
    }
    for (int64_t f = 0; f < width; ++f) {
      if (!std::isfinite(row[static_cast<size_t>(f)])) {
        // A cell of the caller's data set: the log names its place alone.
        return utils::QuotingValue(
            fmt::format("non-finite value {} at row {}, column {}", utils::FormatFloatV(row[static_cast<size_t>(f)]),
                        s + 1, f + 1),
            fmt::format("non-finite value at row {}, column {}; it is not logged", s + 1, f + 1));
      }
    }
  }
  if (pp.Standardization &&
      (static_cast<int64_t>(model.Mn.size()) < width || static_cast<int64_t>(model.Std.size()) < width)) {
    return utils::Errorf("standardization needs {} means and standard deviations, have {} and {}", width,
                         model.Mn.size(), model.Std.size());
  }

  // T[f][s]: the data transposed, then prepared.
  std::vector<std::vector<double>> t(static_cast<size_t>(width), std::vector<double>(static_cast<size_t>(n)));
  // Storing one column per feature lets each encryption task read its values in one contiguous
  // vector.
  for (int64_t s = 0; s < n; ++s) {
    const std::span<const double> row = firstRow(s);
    for (int64_t f = 0; f < width; ++f) t[static_cast<size_t>(f)][static_cast<size_t>(s)] = row[static_cast<size_t>(f)];
  }
  if (pp.Standardization) {
    for (int64_t f = 0; f < width; ++f) {
      // A standard deviation of 0 gives infinities or NaNs here; the check after preparation
      // refuses them.
      for (double& x : t[static_cast<size_t>(f)]) x = (x - model.Mn[static_cast<size_t>(f)]) / model.Std[static_cast<size_t>(f)];
    }
  }
  if (pp.Normalization) {
    for (int64_t s = 0; s < n; ++s) {
      // Each sample is divided by its Euclidean norm over all width columns; (3, 4) becomes (0.6,
      // 0.8). A sample of all zeros is left as it is.
      double acc = 0;
      for (int64_t f = 0; f < width; ++f) {
        const double x = t[static_cast<size_t>(f)][static_cast<size_t>(s)];
        acc = std::fma(x, x, acc);
      }
      const double norm = std::sqrt(acc);
      if (norm != 0) {
        for (int64_t f = 0; f < width; ++f) t[static_cast<size_t>(f)][static_cast<size_t>(s)] /= norm;
      }
    }
  }
  // Scaling comes last, after standardisation and normalisation.
  if (scaling != 1) {
    for (auto& col : t) {
      for (double& x : col) x *= scaling;
    }
  }
  // Preparation can make finite input non-finite, through a zero deviation or overflow, so every
  // value is checked again before any encryption.
  for (int64_t f = 0; f < width; ++f) {
    for (int64_t s = 0; s < n; ++s) {
      const double x = t[static_cast<size_t>(f)][static_cast<size_t>(s)];
      if (!std::isfinite(x)) {
        return utils::QuotingValue(
            fmt::format("non-finite prepared value {} for sample {}, feature {}", utils::FormatFloatV(x), s + 1, f + 1),
            fmt::format("non-finite prepared value for sample {}, feature {}; it is not logged", s + 1, f + 1));
      }
    }
  }

  // Workers: encoder, encryptor, value buffer and plaintext each.
  const int workers = static_cast<int>(std::max<int64_t>(1, std::min<int64_t>(threads, features)));
  // The first encryptor is built before the encoders so that its noise bound can set the encoders'
  // noise margin.
  Result<rlwe::Encryptor> enc0 = rlwe::NewEncryptor(params, key);
  if (enc0.Failed()) return enc0.Err();
  std::vector<rlwe::Encryptor> encryptors;
  std::vector<ckks::Encoder> encoders;
  std::vector<std::vector<double>> buffers;
  std::vector<rlwe::Plaintext> plaintexts;
  // Compressed data is encoded one level below the top. With a single modulus that gives level -1,
  // which is refused.
  const int level = pp.Compressed ? params.MaxLevel() - 1 : params.MaxLevel();
  if (level < 0) return Error::New("compressed data needs at least two moduli");
  encoders.emplace_back(params);
  // Room for the noise of the secret-key encryption: what is taken comes back.
  encoders[0].SetNoiseMargin(enc0.Value().NoiseBound());
  // Worker 0 takes the original encryptor and encoder; the other workers get shallow copies of
  // them. Each worker has its own buffer and plaintext, so tasks share no mutable state.
  for (int w = 0; w < workers; ++w) {
    encryptors.push_back(w == 0 ? std::move(enc0).Value() : encryptors[0].ShallowCopy());
    if (w > 0) encoders.push_back(encoders[0].ShallowCopy());
    buffers.emplace_back(static_cast<size_t>(slots), 0.0);
    rlwe::Plaintext pt = ckks::NewPlaintext(params, level);
    // The scale equals the modulus at the encoding level.
    pt.MetaData->scale = rlwe::NewScale(params.Q()[static_cast<size_t>(level)]);
    pt.MetaData->IsBatched = true;
    plaintexts.push_back(std::move(pt));
  }

  // The number of batches is rounded up: 10 samples at gap 4 make 3 batches.
  const int64_t batches = (n + gap - 1) / gap;
  EncryptResult out;
  out.Size = n;
  // The result has one row per batch and one ciphertext per feature, matching the layout decode
  // and the platform read.
  out.Value.assign(static_cast<size_t>(batches),
                   pelorin::utils::structs::Vector<rlwe::Ciphertext>(static_cast<size_t>(features)));
  for (int64_t b = 0; b < batches; ++b) {
    // Batches run one after another. Inside a batch, the features are split among the workers, and
    // w selects the worker's own state.
    Error e = lib::concurrency::DivideFailableTasks(workers, features, [&](int64_t w, int64_t j) -> Error {
      std::vector<double>& buf = buffers[static_cast<size_t>(w)];
      const std::vector<double>& col = t[static_cast<size_t>(j)];
      // The last batch can be partial: with n = 10, gap = 4 and b = 2, count is 2.
      const int64_t count = std::min(gap, n - b * gap);
      for (int64_t i = 0; i < count; ++i) {
        const double x = col[static_cast<size_t>(b * gap + i)];
        // The value is written into every class block, at slots i, i+gap, i+2*gap and so on.
        for (int64_t c = 0; c < classes; ++c) buf[static_cast<size_t>(i + gap * c)] = x;
      }
      // The buffer is reused across tasks: the slots past the samples of a
      // partial (last) batch would still hold what the worker encoded before,
      // another batch's or another feature's values, which would then decrypt
      // in place of 0 and could push the encoding past what the level holds.
      if (count < gap) {
        for (int64_t c = 0; c < classes; ++c) {
          const auto from = buf.begin() + static_cast<std::ptrdiff_t>(gap * c + count);
          std::fill(from, from + static_cast<std::ptrdiff_t>(gap - count), 0.0);
        }
      }
      rlwe::Plaintext& pt = plaintexts[static_cast<size_t>(w)];
      // A feature whose values fill the batch can pass what the level holds
      // at the scale q_level (with one modulus, q_0 itself).
      if (Error err = encoders[static_cast<size_t>(w)].Encode(std::span<const double>(buf), pt))
        return utils::Wrap(err, fmt::format("batch {}, feature {}", b + 1, j + 1));
      Result<rlwe::Ciphertext> ct = encryptors[static_cast<size_t>(w)].EncryptNew(pt);
      if (ct.Failed()) return ct.Err();
      // Each task writes a different cell of the matrix.
      out.Value[static_cast<size_t>(b)][static_cast<size_t>(j)] = std::move(ct).Value();
      return {};
    });
    // The first failed batch ends the call, and the ciphertexts already made are dropped.
    if (e) return e;
  }
  return out;
}

}  // namespace pkg::smc::protocols::regression
