#pragma once
// BLAKE3 (unkeyed hash mode), portable C++.
//
// Input is cut into 1024-byte chunks of sixteen 64-byte blocks; each chunk
// is compressed into a chaining value, and chaining values are merged
// pairwise into a binary tree (a stack of at most 54 subtree values, merged
// whenever the number of completed chunks has a trailing zero bit). The
// root node is compressed once per 64 bytes of output with the output
// counter, which gives an extendable output.
#include <array>
#include <cstdint>
#include <span>

namespace lib::hashtables {

class Blake3 {
 public:
  Blake3() { Reset(); }

  // Appends input to the message.
  void Update(std::span<const uint8_t> input);
  // Writes out.size() bytes of output of the message so far (any length);
  // the hasher state is not changed.
  void Finalize(std::span<uint8_t> out) const;
  // Back to the empty message.
  void Reset();

 private:
  struct ChunkState {
    std::array<uint32_t, 8> cv;
    uint64_t counter;
    std::array<uint8_t, 64> block;
    uint32_t blockLen;
    uint32_t blocksCompressed;
    void Init(uint64_t chunkCounter);
    uint32_t Len() const { return 64 * blocksCompressed + blockLen; }
  };
  void pushChunk(const std::array<uint32_t, 8>& cv, uint64_t totalChunks);

  ChunkState chunk_;
  std::array<std::array<uint32_t, 8>, 54> stack_;
  uint32_t stackLen_ = 0;
};

// The first out.size() bytes of the BLAKE3 output of input.
void Blake3Hash(std::span<const uint8_t> input, std::span<uint8_t> out);

}  // namespace lib::hashtables
