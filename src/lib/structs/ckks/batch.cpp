#include "lib/structs/ckks/batch.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <utility>

#include "lib/concurrency/concurrency.hpp"
#include "pelorin/utils/buffer/buffer.hpp"

namespace lib::structs::ckks {

using pelorin::utils::Errorf;
using pelorin::utils::Panic;

int64_t SlotsPerCiphertext(const ckks::Parameters& params, const rlwe::MetaData& md) {
  if (!md.IsBatched) return params.N();
  switch (params.RingType()) {
    case pelorin::ring::Type::Standard:
      return params.N() / 2;
    case pelorin::ring::Type::ConjugateInvariant:
      return params.N();
    default:
      Panic("cannot MaxDimensions: invalid ring type");
  }
}

namespace {

int64_t ceilDiv(int64_t a, int64_t b) { return (a + b - 1) / b; }

std::string floatText(double v) {
  if (std::isnan(v)) return "NaN";
  return v > 0 ? "+Inf" : "-Inf";
}

// The first value that is NaN or infinite, as "[i]" or "[row][i]" text; empty when all are finite.
// The values are the caller's: the log form names the place alone.
Error checkFinite(std::span<const double> values, const char* op, int64_t row) {
  for (size_t i = 0; i < values.size(); ++i) {
    if (!std::isfinite(values[i])) {
      const std::string place = row < 0 ? fmt::format("values[{}]", i) : fmt::format("values[{}][{}]", row, i);
      return pelorin::utils::QuotingValue(
          fmt::format("cannot {}: {} = {} is not a finite number", op, place, floatText(values[i])),
          fmt::format("cannot {}: {} is not a finite number; it is not logged", op, place));
    }
  }
  return {};
}

Error checkFiniteMatrix(std::span<const std::vector<double>> values) {
  for (size_t r = 0; r < values.size(); ++r) {
    if (Error e = checkFinite(values[r], "EncryptMatrix", static_cast<int64_t>(r))) return e;
  }
  return {};
}

}  // namespace

// ---------------------------------------------------------------- encryptor

struct Encryptor::Worker {
  ckks::Encoder encoder;
  rlwe::Encryptor encryptor;
  rlwe::Plaintext pt;  // its polynomial is this worker's scratch, MaxLevel + 1 rows
  // The metadata of pt when it is encoded in the coefficient domain.
  std::shared_ptr<rlwe::MetaData> coeffMeta = std::make_shared<rlwe::MetaData>();
  // The ciphertext EncryptMatrixForm encrypts into before writing its bytes
  // (made on first use, at the call's level and metadata).
  rlwe::Ciphertext ct{};
};

// One ciphertext to encrypt: values [values, values + len) into cv->Value[a].
// allocate: the ciphertext is made first (degree 1 at level, a copy of *md).
// row: the row of a table, -1 for a lone vector (what its errors name).
struct Encryptor::Job {
  const double* values = nullptr;
  int64_t len = 0;
  CipherVector* cv = nullptr;
  int64_t a = 0;
  int level = 0;
  const rlwe::MetaData* md = nullptr;
  int64_t row = -1;
};

namespace {

// An encryption's failure in the terms of the caller's values: "row 2,
// ciphertext 0: ..." (the ciphertext of the row that holds them).
Error AtPlace(Error e, int64_t row, int64_t a) {
  if (!e) return e;
  if (row < 0) return pelorin::utils::Wrap(e, fmt::format("ciphertext {}", a));
  return pelorin::utils::Wrap(e, fmt::format("row {}, ciphertext {}", row, a));
}

}  // namespace

Encryptor::Encryptor(ckks::Parameters params, int threads, ckks::Encoder encoder, rlwe::Encryptor encryptor)
    : params_(std::move(params)), threads_(threads), workers_(static_cast<size_t>(threads)) {
  rlwe::Plaintext pt = rlwe::NewPlaintext(params_, params_.MaxLevel());
  workers_[0] = std::make_unique<Worker>(Worker{std::move(encoder), std::move(encryptor), std::move(pt)});
}
Encryptor::Encryptor(Encryptor&&) noexcept = default;
Encryptor& Encryptor::operator=(Encryptor&&) noexcept = default;
Encryptor::~Encryptor() = default;

Result<Encryptor> NewEncryptor(int workers, std::shared_ptr<const rlwe::EncryptionKey> key,
                               const ckks::Parameters& params, const ckks::Encoder* encoder) {
  if (!key) return Error::New("cannot NewEncryptor: key is nil");
  Result<rlwe::Encryptor> enc = rlwe::NewEncryptor(params, std::move(key));
  if (!enc.Ok()) return enc.Err();
  ckks::Encoder first = encoder ? encoder->ShallowCopy() : ckks::NewEncoder(params);
  // What the workers encode keeps the room for the noise their encryption
  // adds, so that every value taken comes back; the workers' copies share
  // these windows (and an encoder given with this margin already, its own).
  first.SetNoiseMargin(enc.Value().NoiseBound());
  return Encryptor(params, std::max(workers, 1), std::move(first), std::move(enc).Value());
}

Error Encryptor::makeWorkers(int n) {
  const Worker& first = *workers_[0];
  for (int w = 1; w < n; ++w) {
    std::unique_ptr<Worker>& slot = workers_[static_cast<size_t>(w)];
    if (slot) continue;
    Result<rlwe::Encryptor> enc = first.encryptor.WithKey(nullptr);
    if (!enc.Ok()) return enc.Err();
    slot = std::make_unique<Worker>(
        Worker{first.encoder.ShallowCopy(), std::move(enc).Value(), rlwe::NewPlaintext(params_, params_.MaxLevel())});
  }
  return {};
}

Error Encryptor::encryptOne(Worker& wk, std::span<const double> values, int level, rlwe::Ciphertext& ct) {
  pelorin::ring::Poly& scratch = *wk.pt.Value;
  if (scratch.Level() != level) scratch.Resize(level);
  // A ciphertext in the NTT domain takes the message in the coefficient
  // domain: the encryption folds it into its own transform.
  const bool fold = ct.MetaData->IsNTT && !ct.MetaData->IsMontgomery;
  if (fold) {
    *wk.coeffMeta = *ct.MetaData;
    wk.coeffMeta->IsNTT = false;
    wk.pt.MetaData = wk.coeffMeta;
  } else {
    wk.pt.MetaData = ct.MetaData;
  }
  if (Error e = wk.encoder.Encode(values, wk.pt)) return e;
  return fold ? wk.encryptor.EncryptFromCoefficients(wk.pt, ct) : wk.encryptor.Encrypt(wk.pt, ct);
}

Error Encryptor::run(std::span<Job> jobs) {
  const auto count = static_cast<int64_t>(jobs.size());
  if (Error e = makeWorkers(static_cast<int>(std::min<int64_t>(threads_, count)))) return e;
  return lib::concurrency::DivideFailableTasks(threads_, count, [&](int64_t w, int64_t j) -> Error {
    Worker& wk = *workers_[static_cast<size_t>(w)];
    Job& job = jobs[static_cast<size_t>(j)];
    rlwe::Ciphertext& ct = job.cv->Value[static_cast<size_t>(job.a)];
    if (job.md != nullptr) {
      const int levels[1] = {job.level};
      ct = rlwe::Ciphertext(rlwe::NewElement(params_, 1, levels));
      ct.MetaData = std::make_shared<rlwe::MetaData>(*job.md);
    }
    job.cv->ValPerCT[static_cast<size_t>(job.a)] = job.len;
    return AtPlace(encryptOne(wk, std::span<const double>(job.values, static_cast<size_t>(job.len)), job.level, ct),
                   job.row, job.a);
  });
}

namespace {

// The checks of EncryptVector that come before any worker starts; adds the
// row's jobs.
template <class Job>
Error planRow(const ckks::Parameters& params, std::span<const double> values, CipherVector& cv,
              std::vector<Job>& jobs, int64_t row) {
  if (values.empty()) return Error::New("cannot EncryptVector: values == nil or len(values) = 0");
  if (cv.Value.empty()) return Error::New("cannot EncryptVector: len(CipherVector) != ceil(values/N)");
  const rlwe::Ciphertext& first = cv.Value[0];
  if (!first.MetaData) return Error::New("cannot EncryptVector: ciphertext 0 has no metadata");
  const int64_t S = SlotsPerCiphertext(params, *first.MetaData);
  const int64_t len = static_cast<int64_t>(values.size());
  const int64_t c = static_cast<int64_t>(cv.Value.size());
  if (c != ceilDiv(len, S)) return Error::New("cannot EncryptVector: len(CipherVector) != ceil(values/N)");
  for (int64_t a = 0; a < c; ++a) {
    const rlwe::Ciphertext& ct = cv.Value[static_cast<size_t>(a)];
    if (!ct.MetaData) return Errorf("cannot EncryptVector: ciphertext {} has no metadata", a);
    if (ct.Value.empty()) return Errorf("cannot EncryptVector: ciphertext {} has no polynomial", a);
  }
  const int level = first.Level();
  if (level < 0 || level > params.MaxLevel())
    return Errorf("cannot EncryptVector: level {} outside [0, {}]", level, params.MaxLevel());
  cv.ValPerCT.resize(static_cast<size_t>(c), 0);
  for (int64_t a = 0; a < c; ++a) {
    const int64_t start = a * S;
    const int64_t end = std::min(start + S, len);
    jobs.push_back(Job{values.data() + start, end - start, &cv, a, level, nullptr, row});
  }
  return {};
}

}  // namespace

Error Encryptor::EncryptVector(std::span<const double> values, CipherVector& cv) {
  std::vector<Job> jobs;
  if (Error e = planRow(params_, values, cv, jobs, -1)) return e;
  if (Error e = checkFinite(values, "EncryptVector", -1)) return e;
  return run(jobs);
}

Error Encryptor::EncryptMatrix(std::span<const std::vector<double>> values, CipherTable& table) {
  if (values.empty()) return Error::New("cannot EncryptMatrix: values == nil or len(values) = 0");
  if (table.Value.size() < values.size())
    return Errorf("cannot EncryptMatrix: the table has {} rows for {} rows of values", table.Value.size(),
                  values.size());
  if (Error e = checkFiniteMatrix(values)) return e;
  // Rows up to the first one refused by the checks are encrypted; a worker
  // failure among them comes first, as it would row by row.
  std::vector<Job> jobs;
  Error refused;
  for (size_t r = 0; r < values.size() && !refused; ++r) {
    if (values[r].empty()) continue;
    refused = planRow(params_, values[r], table.Value[r], jobs, static_cast<int64_t>(r));
  }
  if (Error e = run(jobs)) return e;
  return refused;
}

Result<CipherTable> Encryptor::EncryptMatrixNew(std::span<const std::vector<double>> values, int level,
                                                const rlwe::MetaData& md) {
  CipherTable table;
  if (values.empty()) return table;
  if (Error e = checkFiniteMatrix(values)) return e;
  if (level < 0 || level > params_.MaxLevel())
    return Errorf("cannot EncryptMatrixNew: level {} outside [0, {}]", level, params_.MaxLevel());
  const int64_t S = SlotsPerCiphertext(params_, md);
  // The ciphertexts themselves are made by the workers, each for its range.
  table.Value.resize(values.size());
  std::vector<Job> jobs;
  for (size_t r = 0; r < values.size(); ++r) {
    const int64_t len = static_cast<int64_t>(values[r].size());
    if (len == 0) continue;
    CipherVector& cv = table.Value[r];
    const int64_t c = ceilDiv(len, S);
    cv.Value.resize(static_cast<size_t>(c));
    cv.ValPerCT.assign(static_cast<size_t>(c), 0);
    for (int64_t a = 0; a < c; ++a) {
      const int64_t start = a * S;
      jobs.push_back(Job{values[r].data() + start, std::min(start + S, len) - start, &cv, a, level, &md,
                         static_cast<int64_t>(r)});
    }
  }
  if (Error e = run(jobs)) return e;
  return table;
}

namespace {

void putUint64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The cipher vector's head in the table form: its MetaData form (ValPerCT
// from the row length), then the count of its ciphertexts.
Error writeRowHead(std::span<uint8_t> out, int64_t len, int64_t S) {
  const int64_t c = ceilDiv(len, S);
  MetaData meta;
  meta.ValPerCT.resize(static_cast<size_t>(c));
  for (int64_t a = 0; a < c; ++a) meta.ValPerCT[static_cast<size_t>(a)] = std::min(S, len - a * S);
  const auto m = static_cast<size_t>(meta.BinarySize());
  if (Error e = meta.Encode(out.first(m))) return e;
  putUint64(out.data() + m, static_cast<uint64_t>(c));
  return {};
}

}  // namespace

Error Encryptor::EncryptMatrixForm(std::span<const std::vector<double>> values, int level, const rlwe::MetaData& md,
                                   const std::function<Result<std::span<uint8_t>>(int64_t)>& out) {
  if (Error e = checkFiniteMatrix(values)) return e;
  if (level < 0 || level > params_.MaxLevel())
    return Errorf("cannot EncryptMatrixNew: level {} outside [0, {}]", level, params_.MaxLevel());
  const int64_t S = SlotsPerCiphertext(params_, md);
  // Every ciphertext has the same form size: one at the level with md.
  Worker& first = *workers_[0];
  if (first.ct.Value.empty() || first.ct.Level() != level) {
    const int levels[1] = {level};
    first.ct = rlwe::Ciphertext(rlwe::NewElement(params_, 1, levels));
  }
  first.ct.MetaData = std::make_shared<rlwe::MetaData>(md);
  const int64_t ctBytes = first.ct.BinarySize();

  // The layout: the row count, then per row its head and its ciphertexts.
  struct Piece {
    const double* values;
    int64_t len;
    int64_t at;    // where the ciphertext's form starts
    int64_t head;  // where the row's head starts (first ciphertext of a row), else -1
    int64_t rowLen;
    int64_t row, a;  // what its errors name
  };
  std::vector<Piece> jobs;
  std::vector<std::pair<int64_t, int64_t>> emptyHeads;  // (offset, 0) of empty rows
  int64_t size = 8;
  for (size_t r = 0; r < values.size(); ++r) {
    const std::vector<double>& row = values[r];
    const auto len = static_cast<int64_t>(row.size());
    const int64_t c = ceilDiv(len, S);
    if (c > kMaxCiphertexts) {
      return Errorf("cannot EncryptMatrixNew: a row of {} values needs {} ciphertexts, more than {}", len, c,
                    kMaxCiphertexts);
    }
    const int64_t head = size;
    size += 26 + 8 * c + 8;
    if (c == 0) emptyHeads.emplace_back(head, 0);
    for (int64_t a = 0; a < c; ++a) {
      const int64_t start = a * S;
      jobs.push_back(Piece{row.data() + start, std::min(start + S, len) - start, size, a == 0 ? head : -1, len,
                           static_cast<int64_t>(r), a});
      size += ctBytes;
    }
  }
  Result<std::span<uint8_t>> got = out(size);
  if (got.Failed()) return got.Err();
  std::span<uint8_t> form = got.Value();
  if (static_cast<int64_t>(form.size()) != size) Panic("EncryptMatrixForm: the output has the wrong size");
  putUint64(form.data(), static_cast<uint64_t>(values.size()));
  for (const auto& [head, len] : emptyHeads) {
    if (Error e = writeRowHead(form.subspan(static_cast<size_t>(head)), len, S)) return e;
  }

  const auto count = static_cast<int64_t>(jobs.size());
  const int used = static_cast<int>(std::min<int64_t>(threads_, count));
  if (Error e = makeWorkers(used)) return e;
  for (int w = 1; w < used; ++w) {
    Worker& wk = *workers_[static_cast<size_t>(w)];
    if (wk.ct.Value.empty() || wk.ct.Level() != level) {
      const int levels[1] = {level};
      wk.ct = rlwe::Ciphertext(rlwe::NewElement(params_, 1, levels));
    }
    wk.ct.MetaData = std::make_shared<rlwe::MetaData>(md);
  }
  // Each worker encrypts into its own ciphertext and writes the bytes
  // straight into the output: the memory of a range is first touched by the
  // worker that fills it.
  return lib::concurrency::DivideFailableTasks(threads_, count, [&](int64_t w, int64_t j) -> Error {
    Worker& wk = *workers_[static_cast<size_t>(w)];
    const Piece& job = jobs[static_cast<size_t>(j)];
    *wk.ct.MetaData = md;  // the encryption writes the metadata it took
    if (job.head >= 0) {
      if (Error e = writeRowHead(form.subspan(static_cast<size_t>(job.head)), job.rowLen, S)) return e;
    }
    if (Error e = encryptOne(wk, std::span<const double>(job.values, static_cast<size_t>(job.len)), level, wk.ct))
      return AtPlace(e, job.row, job.a);
    pelorin::utils::buffer::Buffer b =
        pelorin::utils::buffer::Buffer::New(form.subspan(static_cast<size_t>(job.at), static_cast<size_t>(ctBytes)));
    pelorin::utils::buffer::IOResult r = wk.ct.WriteTo(static_cast<pelorin::utils::buffer::Writer&>(b));
    if (r.err) return r.err;
    if (r.n != ctBytes) Panic("EncryptMatrixForm: a ciphertext's form changed size");
    return {};
  });
}

// ---------------------------------------------------------------- decryptor

struct Decryptor::Worker {
  ckks::Encoder encoder;
  rlwe::Decryptor decryptor;
  rlwe::Plaintext pt;          // its polynomial is this worker's scratch
  std::vector<double> values;  // S decoded values
  rlwe::Ciphertext ct{};       // what DecryptMatrixForm reads a ciphertext into
};

// One ciphertext to decrypt: the first count decoded values go to out.
struct Decryptor::Job {
  const rlwe::Ciphertext* ct = nullptr;
  double* out = nullptr;
  int64_t count = 0;
  int64_t slots = 0;
};

Decryptor::Decryptor(ckks::Parameters params, int threads, ckks::Encoder encoder, rlwe::Decryptor decryptor)
    : params_(std::move(params)), threads_(threads), workers_(static_cast<size_t>(threads)) {
  rlwe::Plaintext pt = rlwe::NewPlaintext(params_, params_.MaxLevel());
  workers_[0] = std::make_unique<Worker>(Worker{std::move(encoder), std::move(decryptor), std::move(pt), {}, {}});
}
Decryptor::Decryptor(Decryptor&&) noexcept = default;
Decryptor& Decryptor::operator=(Decryptor&&) noexcept = default;
Decryptor::~Decryptor() = default;

Result<Decryptor> NewDecryptor(int workers, std::shared_ptr<const rlwe::SecretKey> sk,
                               const ckks::Parameters& params, const ckks::Encoder* encoder) {
  Result<rlwe::Decryptor> dec = rlwe::NewDecryptor(params, std::move(sk));
  if (!dec.Ok()) return dec.Err();
  return Decryptor(params, std::max(workers, 1), encoder ? encoder->ShallowCopy() : ckks::NewEncoder(params),
                   std::move(dec).Value());
}

void Decryptor::makeWorkers(int n) {
  const Worker& first = *workers_[0];
  for (int w = 1; w < n; ++w) {
    std::unique_ptr<Worker>& slot = workers_[static_cast<size_t>(w)];
    if (slot) continue;
    slot = std::make_unique<Worker>(Worker{first.encoder.ShallowCopy(), first.decryptor.ShallowCopy(),
                                           rlwe::NewPlaintext(params_, params_.MaxLevel()), {}, {}});
  }
}

Error Decryptor::decryptOne(Worker& wk, const rlwe::Ciphertext& ct, const Job& job) {
  // The scratch plaintext at the ciphertext's level (within the chain; the
  // decryptor refuses the rest).
  if (!ct.Value.empty()) {
    const int level = std::clamp(ct.Value[0]->Level(), 0, params_.MaxLevel());
    pelorin::ring::Poly& scratch = *wk.pt.Value;
    if (scratch.Level() != level) scratch.Resize(level);
  }
  if (Error e = wk.decryptor.Decrypt(ct, wk.pt)) return e;
  // A full chunk is decoded in place; a shorter one through the scratch.
  if (job.count == job.slots) {
    return wk.encoder.Decode(wk.pt, std::span<double>(job.out, static_cast<size_t>(job.count)));
  }
  wk.values.assign(static_cast<size_t>(job.slots), 0.0);
  if (Error e = wk.encoder.Decode(wk.pt, std::span<double>(wk.values))) return e;
  std::copy_n(wk.values.begin(), job.count, job.out);
  return {};
}

Error Decryptor::run(std::span<Job> jobs) {
  const auto count = static_cast<int64_t>(jobs.size());
  makeWorkers(static_cast<int>(std::min<int64_t>(threads_, count)));
  return lib::concurrency::DivideFailableTasks(threads_, count, [&](int64_t w, int64_t j) -> Error {
    const Job& job = jobs[static_cast<size_t>(j)];
    return decryptOne(*workers_[static_cast<size_t>(w)], *job.ct, job);
  });
}

namespace {

// The length of an output row of total values, a count that comes from
// outside: one that no row can hold (in the 32-bit flavour, where sizes have
// 32 bits, any beyond 2^28) is refused, never cut to fit.
Result<size_t> rowSize(int64_t total) {
  if (total < 0 || static_cast<uint64_t>(total) > std::vector<double>().max_size())
    return Errorf("{} values do not fit in memory", total);
  return static_cast<size_t>(total);
}

// Checks a cipher vector before any worker starts, sizes its output row and
// adds its jobs.
template <class Job>
Error planDecrypt(const ckks::Parameters& params, const CipherVector& cv, std::vector<double>& out,
                  std::vector<Job>& jobs) {
  out.clear();
  if (cv.Value.empty()) return {};
  if (!cv.Value[0].MetaData) return Error::New("cannot DecryptVector: ciphertext 0 has no metadata");
  const int64_t S = SlotsPerCiphertext(params, *cv.Value[0].MetaData);
  const int64_t c = static_cast<int64_t>(cv.Value.size());
  // The output is sized by the metadata, which comes from outside: it may
  // not claim more values than the ciphertexts hold.
  Result<int64_t> count = cv.ValueCount(S);
  if (!count.Ok()) return Errorf("cannot DecryptVector: {}", count.Err());
  const int64_t total = count.Value();
  Result<size_t> size = rowSize(total);
  if (size.Failed()) return Errorf("cannot DecryptVector: {}", size.Err());
  out.assign(size.Value(), 0.0);
  for (int64_t a = 0; a < c; ++a) {
    const int64_t start = a * S;
    jobs.push_back(Job{&cv.Value[static_cast<size_t>(a)], out.data() + start, std::min(S, total - start), S});
  }
  return {};
}

}  // namespace

Result<std::vector<double>> Decryptor::DecryptVector(const CipherVector& cv) {
  std::vector<double> out;
  std::vector<Job> jobs;
  if (Error e = planDecrypt(params_, cv, out, jobs)) return e;
  if (Error e = run(jobs)) return e;
  return out;
}

Result<Matrix> Decryptor::DecryptMatrix(const CipherTable& table) {
  Matrix out(table.Value.size());
  std::vector<Job> jobs;
  Error refused;
  for (size_t r = 0; r < table.Value.size() && !refused; ++r) {
    refused = planDecrypt(params_, table.Value[r], out[r], jobs);
  }
  if (Error e = run(jobs)) return e;
  if (refused) return refused;
  return out;
}

namespace {

// Where the parts of a table's byte form lie (see cipher_vector.hpp and
// rlwe/element.hpp for the forms), found from its length fields alone.
class FormScan {
 public:
  explicit FormScan(std::span<const uint8_t> form) : form_(form) {}

  // Skips n bytes; false when fewer are left.
  bool Skip(uint64_t n) {
    if (n > form_.size() - at_) return false;
    at_ += static_cast<size_t>(n);
    return true;
  }
  bool Uint64(uint64_t& v) {
    if (form_.size() - at_ < 8) return false;
    v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(form_[at_ + static_cast<size_t>(i)]) << (8 * i);
    at_ += 8;
    return true;
  }
  size_t At() const { return at_; }

  // A ciphertext carrying metadata: the flag 1, the metadata, then its
  // polynomials (a row count, then per row a word count and the words).
  // Only the shape a decryption under the ring can take passes: at least
  // two polynomials, all of the same number of rows (1 to maxRows, a level
  // the ring holds), each row of n words. Every ciphertext that passes thus
  // takes at least 16n bytes of the form, so what is sized from the counts
  // stays below the size of the form.
  bool Ciphertext(uint64_t n, uint64_t maxRows) {
    if (at_ >= form_.size() || form_[at_] != 1) return false;
    if (!Skip(1 + static_cast<uint64_t>(rlwe::MetaData::kBinarySize))) return false;
    uint64_t polys = 0;
    if (!Uint64(polys) || polys < 2) return false;
    uint64_t rows0 = 0;
    for (uint64_t p = 0; p < polys; ++p) {
      uint64_t rows = 0;
      if (!Uint64(rows) || rows == 0 || rows > maxRows || (p > 0 && rows != rows0)) return false;
      rows0 = rows;
      for (uint64_t r = 0; r < rows; ++r) {
        uint64_t words = 0;
        if (!Uint64(words) || words != n || !Skip(8 * words)) return false;
      }
    }
    return true;
  }

 private:
  std::span<const uint8_t> form_;
  size_t at_ = 0;
};

}  // namespace

std::optional<Matrix> Decryptor::DecryptMatrixForm(std::span<const uint8_t> form,
                                                   const std::function<Error(const rlwe::Ciphertext&)>& check) {
  // One job per ciphertext, its bytes at [at, at + size).
  struct Place {
    size_t at, size;
  };
  FormScan scan(form);
  const auto n = static_cast<uint64_t>(params_.N());
  const auto maxRows = static_cast<uint64_t>(params_.MaxLevel()) + 1;
  uint64_t rows = 0;
  if (!scan.Uint64(rows)) return std::nullopt;
  Matrix out;
  std::vector<Job> jobs;
  std::vector<Place> places;
  // Every row takes at least 34 bytes, so the loop ends with the input.
  for (uint64_t r = 0; r < rows; ++r) {
    MetaData meta;
    const size_t metaAt = scan.At();
    DecodeResult d = meta.Decode(form.subspan(metaAt));
    uint64_t count = 0;
    if (d.err || !scan.Skip(static_cast<uint64_t>(d.n)) || !scan.Uint64(count)) return std::nullopt;
    out.emplace_back();
    if (count == 0) continue;
    // The slot count comes from the first ciphertext's metadata.
    const size_t first = scan.At();
    if (!scan.Ciphertext(n, maxRows)) return std::nullopt;
    rlwe::MetaData md;
    if (md.UnmarshalBinary(form.subspan(first + 1, static_cast<size_t>(rlwe::MetaData::kBinarySize))))
      return std::nullopt;
    places.push_back(Place{first, scan.At() - first});
    for (uint64_t a = 1; a < count; ++a) {
      const size_t at = scan.At();
      if (!scan.Ciphertext(n, maxRows)) return std::nullopt;
      places.push_back(Place{at, scan.At() - at});
    }
    const int64_t S = SlotsPerCiphertext(params_, md);
    Result<int64_t> total = ValueCount(meta.ValPerCT, static_cast<int64_t>(count), S);
    if (total.Failed()) return std::nullopt;
    Result<size_t> size = rowSize(total.Value());
    if (size.Failed()) return std::nullopt;
    out.back().assign(size.Value(), 0.0);
    for (uint64_t a = 0; a < count; ++a) {
      const int64_t start = static_cast<int64_t>(a) * S;
      jobs.push_back(Job{nullptr, out.back().data() + start, std::min(S, total.Value() - start), S});
    }
  }
  // The outputs are all sized: the jobs' pointers stay valid from here.
  const auto count = static_cast<int64_t>(jobs.size());
  makeWorkers(static_cast<int>(std::min<int64_t>(threads_, count)));
  Error failed = lib::concurrency::DivideFailableTasks(threads_, count, [&](int64_t w, int64_t j) -> Error {
    Worker& wk = *workers_[static_cast<size_t>(w)];
    const Place& place = places[static_cast<size_t>(j)];
    pelorin::utils::buffer::Buffer b = pelorin::utils::buffer::Buffer::NewReadOnly(form.subspan(place.at, place.size));
    pelorin::utils::buffer::IOResult r = wk.ct.ReadFrom(static_cast<pelorin::utils::buffer::Reader&>(b));
    if (r.err) return r.err;
    if (r.n != static_cast<int64_t>(place.size)) return Error::New("a ciphertext's form is not where the scan put it");
    if (Error e = check(wk.ct)) return e;
    return decryptOne(wk, wk.ct, jobs[static_cast<size_t>(j)]);
  });
  if (failed) return std::nullopt;
  return out;
}

}  // namespace lib::structs::ckks
