/*
 * Maps 64-bit hashes of key texts to record positions. Entries stay sorted by hash. AddKey and
 * AddUint64Key only queue hashes in a pending list, which merge folds in before any read, and they
 * clear sorted_ so the next lookup renumbers every entry by its rank. UnmarshalBinary instead sets
 * positions from the decoded word list and marks them final. The byte form itself holds only the
 * sorted hashes as 8-byte little-endian words.
 */
#include "pkg/smc/protocols/pir/database_index.hpp"

#include <algorithm>

namespace pkg::smc::protocols::pir {

uint64_t DatabaseIndex::HashToIndexKey(std::string_view key) {
  if (!hash_) hash_.emplace(lib::hashtables::NewHashFunction(8));
  uint8_t d[8];
  hash_->Hash(std::span(reinterpret_cast<const uint8_t*>(key.data()), key.size()), d);
  uint64_t h = 0;
  // The eight digest bytes are read little-endian: a digest starting 01 followed by seven zero
  // bytes gives 1.
  for (int i = 7; i >= 0; --i) h = (h << 8) | d[i];
  return h;
}

void DatabaseIndex::AddKey(std::string_view key) { AddUint64Key(HashToIndexKey(key)); }

void DatabaseIndex::AddUint64Key(uint64_t hash) {
  added_.push_back(hash);
  sorted_ = false;
}

void DatabaseIndex::merge() const {
  if (added_.empty()) return;
  std::sort(added_.begin(), added_.end());
  // Duplicates among pending hashes are removed so the two-pointer merge below sees each hash
  // once.
  added_.erase(std::unique(added_.begin(), added_.end()), added_.end());
  std::vector<Entry> merged;
  merged.reserve(entries_.size() + added_.size());
  size_t i = 0, j = 0;
  while (i < entries_.size() || j < added_.size()) {
    if (j == added_.size() || (i < entries_.size() && entries_[i].hash < added_[j])) {
      merged.push_back(entries_[i++]);
    } else {
      // A hash already held is replaced, and its position is reset to 0 until positions are
      // resolved again.
      if (i < entries_.size() && entries_[i].hash == added_[j]) ++i;
      merged.push_back(Entry{added_[j++], 0});
    }
  }
  entries_ = std::move(merged);
  added_.clear();
  added_.shrink_to_fit();
}

std::vector<uint64_t> DatabaseIndex::Keys() const {
  merge();
  std::vector<uint64_t> keys;
  keys.reserve(entries_.size());
  for (const Entry& e : entries_) keys.push_back(e.hash);
  return keys;
}

size_t DatabaseIndex::Size() const {
  merge();
  return entries_.size();
}

void DatabaseIndex::positionsFrom(std::vector<uint64_t> hashes) {
  std::sort(hashes.begin(), hashes.end());
  // A repeated hash ends with the place of its last occurrence; later places
  // keep counting, so a place number is skipped.
  std::vector<Entry> fresh;
  fresh.reserve(hashes.size());
  // For hashes 9, 3, 9: sorted they are 3, 9, 9, giving 3 at position 0 and 9 at position 2.
  for (size_t i = 0; i < hashes.size(); ++i) {
    if (!fresh.empty() && fresh.back().hash == hashes[i]) {
      fresh.back().position = i;
    } else {
      fresh.push_back(Entry{hashes[i], i});
    }
  }
  merge();
  if (entries_.empty()) {
    entries_ = std::move(fresh);
  } else {
    // Hashes held but not in the list keep their positions.
    std::vector<Entry> merged;
    merged.reserve(entries_.size() + fresh.size());
    size_t i = 0, j = 0;
    while (i < entries_.size() || j < fresh.size()) {
      if (j == fresh.size() || (i < entries_.size() && entries_[i].hash < fresh[j].hash)) {
        merged.push_back(entries_[i++]);
      } else {
        if (i < entries_.size() && entries_[i].hash == fresh[j].hash) ++i;
        merged.push_back(fresh[j++]);
      }
    }
    entries_ = std::move(merged);
  }
  // Marked final so GetHash keeps these positions instead of renumbering by rank.
  sorted_ = true;
}

void DatabaseIndex::ResolveIndex() {
  merge();
  // Position is the rank in hash order: hashes 5, 12, 40 get 0, 1, 2.
  for (size_t i = 0; i < entries_.size(); ++i) entries_[i].position = i;
  sorted_ = true;
}

std::pair<uint64_t, bool> DatabaseIndex::Get(std::string_view key) { return GetHash(HashToIndexKey(key)); }

std::pair<uint64_t, bool> DatabaseIndex::GetHash(uint64_t hash) {
  if (!sorted_) ResolveIndex();
  const auto it = std::lower_bound(entries_.begin(), entries_.end(), hash,
                                   [](const Entry& e, uint64_t h) { return e.hash < h; });
  // A missing hash reports position 0, so Value cannot tell it from a key at position 0.
  if (it == entries_.end() || it->hash != hash) return {0, false};
  return {it->position, true};
}

uint64_t DatabaseIndex::Value(std::string_view key) { return Get(key).first; }

Error DatabaseIndex::Aggregate(const DatabaseIndex& other) {
  // Only the other index's hashes are taken; its positions are dropped and renumbered at the next
  // lookup.
  for (const uint64_t h : other.Keys()) added_.push_back(h);
  sorted_ = false;
  return {};
}

// Positions are not written; decoding makes each one the hash's rank.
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
  // Empty input passes this check and gives no words.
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
