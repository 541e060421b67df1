#pragma once
// Batch encryption and decryption of rows of reals as cipher vectors.
//
// A row longer than one ciphertext's slot count S is cut into consecutive
// chunks: ciphertext a of a cipher vector holds the values at positions
// a·S .. a·S + S - 1 of its row (fewer for the last one), and ValPerCT[a]
// records how many. S is the maximal slot count of the parameters (N/2 on
// the standard ring, N on the conjugate-invariant ring) when the first
// ciphertext's metadata is batched, N otherwise.
//
// Work division. The ciphertexts to process (those of one cipher vector, or
// those of all rows of a matrix, row after row) are split into contiguous
// ranges among min(Threads(), count) workers (DivideFailableTasks). Worker w uses
// only its own encoder, encryptor or decryptor and scratch plaintext, and
// writes only the ciphertexts, ValPerCT entries and output positions of its
// range. A worker's failure ends its range; the call joins every worker and
// returns the failure of the lowest-numbered failed worker, which is the
// failure of the first failing ciphertext in row order (an exception is
// rethrown after the join). The output of a failed call is incomplete and is
// to be discarded.
//
// Worker state (encoder, RLWE encryptor or decryptor, scratch polynomial at
// the maximal level) is made only for the workers a call uses, before they
// start: worker 0 gets the encoder and encryptor or decryptor that the
// constructor made and checked, the others copies of them (shared tables and
// key, scratch and random stream of their own). Later calls reuse it. An
// object serves one call at a time.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "lib/structs/cipher_vector.hpp"
#include "pelorin/core/rlwe/decryptor.hpp"
#include "pelorin/core/rlwe/encryptor.hpp"
#include "pelorin/core/rlwe/keys.hpp"
#include "pelorin/core/rlwe/metadata.hpp"
#include "pelorin/core/rlwe/plaintext.hpp"
#include "pelorin/schemes/ckks/encoder.hpp"
#include "pelorin/schemes/ckks/parameters.hpp"
#include "pelorin/utils/errors.hpp"

namespace lib::structs::ckks {

namespace rlwe = pelorin::core::rlwe;
namespace ckks = pelorin::schemes::ckks;
using pelorin::utils::Error;
using pelorin::utils::Result;

using Matrix = std::vector<std::vector<double>>;

// The slot count S of a cipher vector whose first ciphertext has metadata md.
int64_t SlotsPerCiphertext(const ckks::Parameters& params, const rlwe::MetaData& md);

class Encryptor {
 public:
  Encryptor(Encryptor&&) noexcept;
  Encryptor& operator=(Encryptor&&) noexcept;
  ~Encryptor();

  int Threads() const { return threads_; }

  // A new table: one cipher vector per row (an empty one for an empty row)
  // of ceil(len/S) ciphertexts at level with copies of md, then
  // EncryptMatrix. No rows: an empty table. Values that are NaN or infinite
  // are refused before anything is made, with their row and column.
  Result<CipherTable> EncryptMatrixNew(std::span<const std::vector<double>> values, int level,
                                       const rlwe::MetaData& md);
  // The byte form of the table EncryptMatrixNew(values, level, md) makes
  // (CipherTable::MarshalBinary), written without making the table: out(n)
  // gives the n bytes to fill, called once the layout is known and before
  // any encryption; each worker encrypts into a ciphertext of its own and
  // writes its bytes straight into them, so the memory of a range is first
  // touched by the worker that fills it. The ciphertexts take the same
  // random draws as with EncryptMatrixNew. out's failure is returned as it
  // is; on any failure the bytes are incomplete.
  Error EncryptMatrixForm(std::span<const std::vector<double>> values, int level, const rlwe::MetaData& md,
                          const std::function<Result<std::span<uint8_t>>(int64_t)>& out);
  // Encrypts into a table whose rows were sized for values (empty rows skipped).
  Error EncryptMatrix(std::span<const std::vector<double>> values, CipherTable& table);
  // Encrypts one row into a cipher vector holding ceil(len/S) ciphertexts.
  Error EncryptVector(std::span<const double> values, CipherVector& cv);

 private:
  friend Result<Encryptor> NewEncryptor(int workers, std::shared_ptr<const rlwe::EncryptionKey> key,
                                        const ckks::Parameters& params, const ckks::Encoder* encoder);
  struct Worker;
  struct Job;
  Encryptor(ckks::Parameters params, int threads, ckks::Encoder encoder, rlwe::Encryptor encryptor);
  // Runs the jobs (ciphertexts in row order) on the workers.
  Error run(std::span<Job> jobs);
  // Encodes values at level and encrypts them into ct (its metadata set).
  static Error encryptOne(Worker& wk, std::span<const double> values, int level, rlwe::Ciphertext& ct);
  // Makes the state of workers 0 .. n-1 that does not exist yet.
  Error makeWorkers(int n);

  ckks::Parameters params_;
  int threads_ = 1;
  std::vector<std::unique_ptr<Worker>> workers_;
};

// An encryptor of `workers` workers (at least 1) under key (a public or a
// secret key). The workers' encoders share the tables of `encoder` when one
// is given (an encoder of the same parameters), else of a new one. Errors:
// the key does not fit the parameters, the secure random source fails.
Result<Encryptor> NewEncryptor(int workers, std::shared_ptr<const rlwe::EncryptionKey> key,
                               const ckks::Parameters& params, const ckks::Encoder* encoder = nullptr);

class Decryptor {
 public:
  Decryptor(Decryptor&&) noexcept;
  Decryptor& operator=(Decryptor&&) noexcept;
  ~Decryptor();

  int Threads() const { return threads_; }

  // One row per cipher vector, in order; an empty cipher vector gives an empty row.
  Result<Matrix> DecryptMatrix(const CipherTable& table);
  // sum(ValPerCT) values; positions a·S onward come from ciphertext a.
  Result<std::vector<double>> DecryptVector(const CipherVector& cv);
  // DecryptMatrix of the table whose byte form (CipherTable::MarshalBinary)
  // is `form`, each ciphertext first passing `check`, without making the
  // table: a scan of the length fields finds every ciphertext's bytes, then
  // each worker reads its ciphertexts, one at a time, into a ciphertext of
  // its own, checks and decrypts it. Gives the rows that UnmarshalBinary,
  // check on every ciphertext in order, then DecryptMatrix give when all
  // three succeed; any failure (the form, a check, a decryption) gives
  // nothing, and a caller that reports errors takes that way to have its
  // error. Only ciphertexts that carry metadata take this way, and only of
  // the shape a decryption under the parameters takes (at least two
  // polynomials of one level the chain holds, N coefficients a row): the
  // scan refuses any other before an output row is sized, so the rows never
  // take more memory than the form. Each ciphertext is read as a new one:
  // nothing of the one its worker read before stays.
  std::optional<Matrix> DecryptMatrixForm(std::span<const uint8_t> form,
                                          const std::function<Error(const rlwe::Ciphertext&)>& check);

 private:
  friend Result<Decryptor> NewDecryptor(int workers, std::shared_ptr<const rlwe::SecretKey> sk,
                                        const ckks::Parameters& params, const ckks::Encoder* encoder);
  struct Worker;
  struct Job;
  Decryptor(ckks::Parameters params, int threads, ckks::Encoder encoder, rlwe::Decryptor decryptor);
  Error run(std::span<Job> jobs);
  // Decrypts ct into job's output with the worker's state.
  Error decryptOne(Worker& wk, const rlwe::Ciphertext& ct, const Job& job);
  void makeWorkers(int n);

  ckks::Parameters params_;
  int threads_ = 1;
  std::vector<std::unique_ptr<Worker>> workers_;
};

// A decryptor of `workers` workers (at least 1) under sk, encoders as for
// NewEncryptor; the key's errors.
Result<Decryptor> NewDecryptor(int workers, std::shared_ptr<const rlwe::SecretKey> sk,
                               const ckks::Parameters& params, const ckks::Encoder* encoder = nullptr);

}  // namespace lib::structs::ckks
