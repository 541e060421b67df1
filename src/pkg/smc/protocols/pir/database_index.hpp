#pragma once
// The map from key texts to database positions.
//
// Every key is reduced to a 64-bit hash: the first 8 bytes of the unkeyed
// BLAKE3 output of its bytes, read little-endian. The position of a key is
// the place of its hash in the ascending (unsigned) order of all hashes
// held when positions were last computed. The platform lays its database
// out by the same rule, duplicates included: a hash listed twice takes the
// place of its last occurrence and the next place is skipped.
//
// Byte form: the hashes as 8-byte little-endian words back to back, in no
// particular order; no count, no header.
//
// Storage: a flat list of (hash, position) sorted by hash, plus the hashes
// added since it was last merged; no node per key, so a million-key index
// reads in one sort. An index serves one thread at a time (its hasher and
// the lazy merge of added hashes change it even in const calls).
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/hashtables/hash_function.hpp"
#include "pelorin/utils/errors.hpp"

namespace pkg::smc::protocols::pir {

using pelorin::utils::Error;
using pelorin::utils::Result;

class DatabaseIndex {
 public:
  DatabaseIndex() = default;

  uint64_t HashToIndexKey(std::string_view key);
  // Adds a hash with position 0; positions are recomputed on the next lookup.
  void AddKey(std::string_view key);
  void AddUint64Key(uint64_t hash);
  // The hashes held, in no particular order.
  std::vector<uint64_t> Keys() const;
  // Recomputes every position from the hashes held.
  void ResolveIndex();
  // (position, found); recomputes the positions first when needed.
  std::pair<uint64_t, bool> Get(std::string_view key);
  // Get by key hash.
  std::pair<uint64_t, bool> GetHash(uint64_t hash);
  // The position, 0 for an absent key.
  uint64_t Value(std::string_view key);
  // Adds every hash of other; never fails.
  Error Aggregate(const DatabaseIndex& other);
  const DatabaseIndex& Output() const { return *this; }
  // Number of distinct hashes held.
  size_t Size() const;

  Result<std::vector<uint8_t>> MarshalBinary() const;
  // Adds the hashes read to those held and computes positions from the list
  // read ("unmarshaling uint64 slice: ..." for a bad length).
  Error UnmarshalBinary(std::span<const uint8_t> data);

 private:
  struct Entry {
    uint64_t hash;
    uint64_t position;
  };
  // Moves the added hashes into entries_ (position 0 for each, as a fresh add).
  void merge() const;
  void positionsFrom(std::vector<uint64_t> hashes);

  mutable std::vector<Entry> entries_;   // sorted by hash, distinct
  mutable std::vector<uint64_t> added_;  // not yet in entries_
  bool sorted_ = false;
  std::optional<lib::hashtables::HashFunction> hash_;
};

// The word list codec of the byte form.
std::vector<uint8_t> MarshalUint64Slice(std::span<const uint64_t> words);
// "invalid index bytes: number of bytes must be a multiple of 8" for a
// length that is not a multiple of 8.
Result<std::vector<uint64_t>> UnmarshalUint64Slice(std::span<const uint8_t> data);

}  // namespace pkg::smc::protocols::pir
