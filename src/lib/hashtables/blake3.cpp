/*
 * Computes BLAKE3 in the unkeyed mode, one chunk at a time. Update fills 64-byte blocks and
 * compresses a full block only once more input arrives, so the last block of the last chunk is
 * always still buffered. A completed chunk likewise becomes a chaining value only when more input
 * follows, and pushChunk then merges it into the subtree stack. Finalize leaves the state
 * unchanged: it folds the buffered chunk up through the stack into a root Output and expands that
 * into any number of bytes. Reset must come before the hasher is reused for a new message.
 */
#include "lib/hashtables/blake3.hpp"

#include <algorithm>
#include <cstring>

namespace lib::hashtables {
namespace {

constexpr uint32_t kIV[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                             0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
// Domain flags, one bit each, ORed into the last state word: first block of a chunk, last block of
// a chunk, parent node, and root output.
constexpr uint32_t kChunkStart = 1, kChunkEnd = 2, kParent = 4, kRoot = 8;
constexpr size_t kChunkLen = 1024;
// Message word order of round r + 1 from that of round r.
constexpr uint8_t kPermutation[16] = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};

// Every call passes n of 16, 12, 8 or 7, so both shifts stay within 1..31 and are defined.
inline uint32_t Rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Little-endian whatever the host byte order.
inline uint32_t Load32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

inline void G(uint32_t* s, int a, int b, int c, int d, uint32_t x, uint32_t y) {
  s[a] = s[a] + s[b] + x;
  s[d] = Rotr(s[d] ^ s[a], 16);
  s[c] = s[c] + s[d];
  s[b] = Rotr(s[b] ^ s[c], 12);
  s[a] = s[a] + s[b] + y;
  s[d] = Rotr(s[d] ^ s[a], 8);
  s[c] = s[c] + s[d];
  s[b] = Rotr(s[b] ^ s[c], 7);
}

// The 16-word compression output: state words 0..7 are the next chaining
// value, 8..15 the rest of an output block.
void Compress(const uint32_t cv[8], const uint8_t block[64], uint64_t counter, uint32_t blockLen, uint32_t flags,
              uint32_t out[16]) {
  uint32_t m[16];
  for (int i = 0; i < 16; ++i) m[i] = Load32(block + 4 * i);
  // State layout: the chaining value, the first four IV words, the 64-bit counter split into its
  // low and then its high word, the block length, and the flags.
  uint32_t s[16] = {cv[0],  cv[1],  cv[2],  cv[3],
                    cv[4],  cv[5],  cv[6],  cv[7],
                    kIV[0], kIV[1], kIV[2], kIV[3],
                    static_cast<uint32_t>(counter), static_cast<uint32_t>(counter >> 32), blockLen, flags};
  for (int r = 0; r < 7; ++r) {
    G(s, 0, 4, 8, 12, m[0], m[1]);
    G(s, 1, 5, 9, 13, m[2], m[3]);
    G(s, 2, 6, 10, 14, m[4], m[5]);
    G(s, 3, 7, 11, 15, m[6], m[7]);
    G(s, 0, 5, 10, 15, m[8], m[9]);
    G(s, 1, 6, 11, 12, m[10], m[11]);
    G(s, 2, 7, 8, 13, m[12], m[13]);
    G(s, 3, 4, 9, 14, m[14], m[15]);
    // The permutation is skipped after the seventh round because its result would never be read.
    if (r < 6) {
      uint32_t t[16];
      for (int i = 0; i < 16; ++i) t[i] = m[kPermutation[i]];
      std::memcpy(m, t, sizeof m);
    }
  }
  // The first half folds the two state halves together. The second half feeds the input chaining
  // value forward, which is what extended output uses.
  for (int i = 0; i < 8; ++i) {
    out[i] = s[i] ^ s[i + 8];
    out[i + 8] = s[i + 8] ^ cv[i];
  }
}

// The inputs of a compression whose result is not yet fixed: a chunk's last
// block or a parent node, either of which may turn out to be the root.
struct Output {
  uint32_t cv[8];
  uint8_t block[64];
  uint64_t counter;
  uint32_t blockLen;
  uint32_t flags;

  void ChainingValue(uint32_t out[8]) const {
    uint32_t full[16];
    Compress(cv, block, counter, blockLen, flags, full);
    std::memcpy(out, full, 32);
  }
  void RootBytes(std::span<uint8_t> out) const {
    uint64_t outputCounter = 0;
    size_t pos = 0;
    while (pos < out.size()) {
      uint32_t words[16];
      // Each 64 bytes come from a fresh compression with the next output counter and the root
      // flag. Asking for 100 bytes runs counters 0 and 1 and uses 36 bytes of the second block.
      Compress(cv, block, outputCounter++, blockLen, flags | kRoot, words);
      for (int i = 0; i < 16 && pos < out.size(); ++i) {
        for (int b = 0; b < 4 && pos < out.size(); ++b) out[pos++] = static_cast<uint8_t>(words[i] >> (8 * b));
      }
    }
  }
};

// A parent's block is the two child values in little-endian order, left first, compressed under
// the IV with counter 0 and a full 64-byte length.
Output ParentOutput(const uint32_t left[8], const uint32_t right[8]) {
  Output o;
  std::memcpy(o.cv, kIV, 32);
  for (int i = 0; i < 8; ++i) {
    for (int b = 0; b < 4; ++b) {
      o.block[4 * i + b] = static_cast<uint8_t>(left[i] >> (8 * b));
      o.block[32 + 4 * i + b] = static_cast<uint8_t>(right[i] >> (8 * b));
    }
  }
  o.counter = 0;
  o.blockLen = 64;
  o.flags = kParent;
  return o;
}

}  // namespace

void Blake3::ChunkState::Init(uint64_t chunkCounter) {
  std::copy(std::begin(kIV), std::end(kIV), cv.begin());
  counter = chunkCounter;
  block.fill(0);
  blockLen = 0;
  blocksCompressed = 0;
}

void Blake3::Reset() {
  chunk_.Init(0);
  stackLen_ = 0;
}

void Blake3::pushChunk(const std::array<uint32_t, 8>& chunkCv, uint64_t totalChunks) {
  // Each trailing zero bit of the chunk count closes one subtree.
  std::array<uint32_t, 8> cv = chunkCv;
  // totalChunks counts completed chunks including this one. At 4 (binary 100) two merges run; at 3
  // none run. This leaves one stack entry per set bit of the count.
  while ((totalChunks & 1) == 0) {
    --stackLen_;
    const Output parent = ParentOutput(stack_[stackLen_].data(), cv.data());
    parent.ChainingValue(cv.data());
    totalChunks >>= 1;
  }
  stack_[stackLen_++] = cv;
}

void Blake3::Update(std::span<const uint8_t> input) {
  while (!input.empty()) {
    // This is checked only while input remains, so a full last chunk stays open for Finalize to
    // flag as the root.
    if (chunk_.Len() == kChunkLen) {
      // The chunk is complete and more input follows: it is not the root.
      Output o;
      std::memcpy(o.cv, chunk_.cv.data(), 32);
      std::memcpy(o.block, chunk_.block.data(), 64);
      o.counter = chunk_.counter;
      o.blockLen = chunk_.blockLen;
      // The start flag belongs to a chunk's first block, so it is set here only when no block of
      // the chunk was compressed before.
      o.flags = kChunkEnd | (chunk_.blocksCompressed == 0 ? kChunkStart : 0);
      std::array<uint32_t, 8> cv;
      o.ChainingValue(cv.data());
      const uint64_t total = chunk_.counter + 1;
      pushChunk(cv, total);
      chunk_.Init(total);
    }
    // The same deferral applies to blocks: a full block is compressed only when more bytes arrive,
    // so the last one keeps its end and root flags for later.
    if (chunk_.blockLen == 64) {
      uint32_t full[16];
      Compress(chunk_.cv.data(), chunk_.block.data(), chunk_.counter, 64,
               chunk_.blocksCompressed == 0 ? kChunkStart : 0, full);
      std::copy(full, full + 8, chunk_.cv.begin());
      ++chunk_.blocksCompressed;
      // Zeroing keeps a short final block padded with zero bytes.
      chunk_.block.fill(0);
      chunk_.blockLen = 0;
    }
    const size_t take = std::min<size_t>(64 - chunk_.blockLen, input.size());
    std::memcpy(chunk_.block.data() + chunk_.blockLen, input.data(), take);
    chunk_.blockLen += static_cast<uint32_t>(take);
    input = input.subspan(take);
  }
}

void Blake3::Finalize(std::span<uint8_t> out) const {
  Output o;
  std::memcpy(o.cv, chunk_.cv.data(), 32);
  std::memcpy(o.block, chunk_.block.data(), 64);
  o.counter = chunk_.counter;
  o.blockLen = chunk_.blockLen;
  o.flags = kChunkEnd | (chunk_.blocksCompressed == 0 ? kChunkStart : 0);
  // Merges from the top of the stack down. With an empty stack the buffered chunk itself is the
  // root; this covers empty input, which is a zero block of length 0 with the start and end flags.
  for (uint32_t i = stackLen_; i > 0; --i) {
    uint32_t cv[8];
    o.ChainingValue(cv);
    o = ParentOutput(stack_[i - 1].data(), cv);
  }
  o.RootBytes(out);
}

void Blake3Hash(std::span<const uint8_t> input, std::span<uint8_t> out) {
  Blake3 h;
  h.Update(input);
  h.Finalize(out);
}

}  // namespace lib::hashtables
