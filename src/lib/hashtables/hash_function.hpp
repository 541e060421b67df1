#pragma once
// A BLAKE3 hasher with a fixed output length, reused across calls.
#include <cstdint>
#include <span>
#include <vector>

#include "lib/hashtables/blake3.hpp"

namespace lib::hashtables {

class HashFunction {
 public:
  explicit HashFunction(size_t outLen) : outLen_(outLen) {}

  // The digest (outLen bytes) of input alone: the hasher is reset after
  // every call.
  std::vector<uint8_t> Hash(std::span<const uint8_t> input) {
    std::vector<uint8_t> out(outLen_);
    Hash(input, out);
    return out;
  }
  // The same into out (its length is the caller's; no allocation).
  void Hash(std::span<const uint8_t> input, std::span<uint8_t> out) {
    h_.Update(input);
    h_.Finalize(out);
    h_.Reset();
  }
  size_t OutputLength() const { return outLen_; }

 private:
  Blake3 h_;
  size_t outLen_;
};

// An unkeyed hasher with outLen bytes of output.
inline HashFunction NewHashFunction(size_t outLen) { return HashFunction(outLen); }

}  // namespace lib::hashtables
