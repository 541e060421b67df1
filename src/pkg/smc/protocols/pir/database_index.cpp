#include "pkg/smc/protocols/pir/database_index.hpp"

#include <algorithm>

namespace pkg::smc::protocols::pir {

uint64_t DatabaseIndex::HashToIndexKey(std::string_view key) {
  if (!hash_) hash_.emplace(lib::hashtables::NewHashFunction(8));
  uint8_t d[8];
  hash_->Hash(std::span(reinterpret_cast<const uint8_t*>(key.data()), key.size()), d);
  uint64_t h = 0;
  for (int i = 7; i >= 0; --i) h = (h << 8) | d[i];
  return h;
}

void DatabaseIndex::AddKey(std::string_view key) { AddUint64Key(HashToIndexKey(key)); }

void DatabaseIndex::AddUint64Key(uint64_t hash) {
  index_[hash] = 0;
  sorted_ = false;
}

std::vector<uint64_t> DatabaseIndex::Keys() const {
  std::vector<uint64_t> keys;
  keys.reserve(index_.size());
  for (const auto& [h, pos] : index_) keys.push_back(h);
  return keys;
}

void DatabaseIndex::positionsFrom(std::vector<uint64_t> hashes) {
  std::sort(hashes.begin(), hashes.end());
  // A repeated hash ends with the place of its last occurrence; later places
  // keep counting, so a place number is skipped.
  for (size_t i = 0; i < hashes.size(); ++i) index_[hashes[i]] = static_cast<uint64_t>(i);
  sorted_ = true;
}

void DatabaseIndex::ResolveIndex() { positionsFrom(Keys()); }

std::pair<uint64_t, bool> DatabaseIndex::Get(std::string_view key) { return GetHash(HashToIndexKey(key)); }

std::pair<uint64_t, bool> DatabaseIndex::GetHash(uint64_t hash) {
  if (!sorted_) ResolveIndex();
  const auto it = index_.find(hash);
  if (it == index_.end()) return {0, false};
  return {it->second, true};
}

uint64_t DatabaseIndex::Value(std::string_view key) { return Get(key).first; }

Error DatabaseIndex::Aggregate(const DatabaseIndex& other) {
  for (const auto& [h, pos] : other.index_) index_[h] = 0;
  sorted_ = false;
  return {};
}

Result<std::vector<uint8_t>> DatabaseIndex::MarshalBinary() const { return MarshalUint64Slice(Keys()); }

Error DatabaseIndex::UnmarshalBinary(std::span<const uint8_t> data) {
  Result<std::vector<uint64_t>> words = UnmarshalUint64Slice(data);
  if (!words.Ok()) return pelorin::utils::Wrap(words.Err(), "unmarshaling uint64 slice");
  positionsFrom(std::move(words).Value());
  return {};
}

std::vector<uint8_t> MarshalUint64Slice(std::span<const uint64_t> words) {
  std::vector<uint8_t> out(8 * words.size());
  for (size_t i = 0; i < words.size(); ++i) {
    for (int b = 0; b < 8; ++b) out[8 * i + static_cast<size_t>(b)] = static_cast<uint8_t>(words[i] >> (8 * b));
  }
  return out;
}

Result<std::vector<uint64_t>> UnmarshalUint64Slice(std::span<const uint8_t> data) {
  if (data.size() % 8 != 0) {
    return Error::New("invalid index bytes: number of bytes must be a multiple of 8");
  }
  std::vector<uint64_t> words(data.size() / 8);
  for (size_t i = 0; i < words.size(); ++i) {
    uint64_t w = 0;
    for (int b = 7; b >= 0; --b) w = (w << 8) | data[8 * i + static_cast<size_t>(b)];
    words[i] = w;
  }
  return words;
}

}  // namespace pkg::smc::protocols::pir
