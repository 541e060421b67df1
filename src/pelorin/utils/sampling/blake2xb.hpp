#pragma once
// BLAKE2b and its extendable-output form BLAKE2Xb.
//
// BLAKE2Xb (Aumasson, Neves, Wilcox-O'Hearn, Winnerlein, "BLAKE2X", 2016)
// with output length L bytes:
//
//   H0      = BLAKE2b-512(key, message), parameter block: digest length 64,
//             key length |key|, fanout 1, depth 1, XOF length L, rest zero.
//   block i = BLAKE2b(H0), unkeyed, parameter block: digest length
//             min(64, L - 64 i), fanout 0, depth 0, leaf length 64,
//             node offset i, XOF length L, node depth 0, inner length 64.
//   output  = block 0 || block 1 || ... , cut to L bytes.
//
// L = kUnknownLength (2^32 - 1) marks a length not fixed in advance: every
// block is then a full 64-byte block and the output ends after 2^32 blocks
// (2^38 bytes).
//
// The compression work sits in libb2. Parameter block bytes 8..15 are the
// 32-bit node offset followed by the 32-bit XOF length (both little-endian);
// libb2 declares them as one 64-bit `node_offset`, which therefore holds
// offset | L << 32. A key is fed as one zero-padded 128-byte block.
//
// Output blocks do not depend on each other: full blocks are computed by a
// multi-block kernel (xof_kernels.hpp) chosen once per process, every kernel
// byte-identical to the libb2 reference.
#include <blake2.h>

#include <array>
#include <cstdint>
#include <span>

#include "pelorin/utils/errors.hpp"
#include "pelorin/utils/sampling/xof_kernels.hpp"

namespace pelorin::utils::sampling {

inline constexpr int kBlake2bSize = 64;
inline constexpr int kBlake2bBlockSize = 128;
inline constexpr int kBlake2bMaxKeySize = 64;

// The BLAKE2b-layer errors ("blake2b: invalid key size", ...).
const Error& ErrBlake2bKeySize() noexcept;

// Plain (keyed) BLAKE2b with a digest of out.size() bytes (1 to 64) and a
// key of 0 to 64 bytes.
Error Blake2b(std::span<uint8_t> out, std::span<const uint8_t> key, std::span<const uint8_t> msg);

class Blake2Xb {
 public:
  static constexpr uint32_t kUnknownLength = 0xFFFFFFFFu;
  // Output bytes available when the length is not fixed: 2^32 blocks.
  static constexpr uint64_t kUnknownLengthLimit = uint64_t{1} << 38;

  // Not usable before Init (Read faults).
  Blake2Xb() = default;
  Blake2Xb(const Blake2Xb&) = default;
  Blake2Xb& operator=(const Blake2Xb&) = default;
  ~Blake2Xb();

  // Keys the function (0 to 64 key bytes) and fixes the output length
  // (1 to 2^32 - 2 bytes, or kUnknownLength). On error the object is left
  // unusable.
  Error Init(std::span<const uint8_t> key, uint32_t length);

  // Absorbs message bytes; only before the first Read or Seek (fault otherwise).
  void Write(std::span<const uint8_t> msg);

  // Delivers the next min(out.size(), Remaining()) output bytes into the head
  // of out and returns that count. The root hash is computed on the first
  // call. How the output is split into reads never changes the bytes.
  uint64_t Read(std::span<uint8_t> out);

  // Output bytes not yet delivered.
  uint64_t Remaining() const noexcept { return Limit() - pos_; }
  // Bytes delivered so far.
  uint64_t Position() const noexcept { return pos_; }

  // Back to the state right after Init with the same key and length: the
  // message absorbed so far is dropped and the root is recomputed on the
  // next Read.
  void Reset();

  // Moves the read position to byte pos (at most the output length). Ends
  // message absorption like a Read.
  void Seek(uint64_t pos);

  // Computes full output blocks with the given kernel instead of the
  // process-wide default (comparisons and benchmarks).
  void UseKernel(const XofKernel& kernel) noexcept { kernel_ = &kernel; }

 private:
  uint64_t Limit() const noexcept {
    return length_ == kUnknownLength ? kUnknownLengthLimit : uint64_t{length_};
  }
  void EnsureRoot();
  // Fills buf_ with output blocks from block index on: up to kBufferBlocks
  // full blocks, or the short last block of a fixed-length output.
  void Refill(uint64_t index);
  void Wipe() noexcept;

  // Blocks computed together for reads that stop inside a block; a multiple
  // of every kernel's lane count.
  static constexpr int kBufferBlocks = 8;

  bool initialized_ = false;
  uint8_t key_len_ = 0;
  uint32_t length_ = 0;
  std::array<uint8_t, kBlake2bMaxKeySize> key_{};
  blake2b_state root_state_{};
  bool have_root_ = false;
  std::array<uint64_t, 8> root_{};  // H0 as little-endian words
  uint64_t pos_ = 0;
  // Output bytes [buf_start_, buf_end_) computed ahead for short reads.
  std::array<uint8_t, kBufferBlocks * kBlake2bSize> buf_{};
  uint64_t buf_start_ = 0, buf_end_ = 0;
  const XofKernel* kernel_ = nullptr;
};

}  // namespace pelorin::utils::sampling
