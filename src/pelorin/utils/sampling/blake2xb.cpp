/*
 * Implements one-shot keyed BLAKE2b and the BLAKE2Xb stream, both over libb2 parameter blocks.
 * Init stores the key and the length and calls Reset, which starts the root state and feeds it the
 * key block. Write then absorbs message bytes into that state until the first Read or Seek, when
 * EnsureRoot finalises a copy into H0 and picks the kernel. Read serves bytes from buf_ when the
 * position lies inside it, sends long aligned runs straight to the kernel, and otherwise calls
 * Refill to compute blocks ahead. Wipe zeroes key, state, root and buffer on destruction and
 * before re-keying.
 */
#include "pelorin/utils/sampling/blake2xb.hpp"

#include <algorithm>
#include <cstring>

#include "pelorin/utils/no_destructor.hpp"
#include "pelorin/utils/sampling/blake2b_params.hpp"

namespace pelorin::utils::sampling {

namespace {

// Overwrites key material in a way the optimiser keeps.
void SecureZero(void* p, size_t n) noexcept {
  // Each store goes through a volatile pointer, so it counts as observable and is not dropped as a
  // dead write.
  volatile uint8_t* b = static_cast<volatile uint8_t*>(p);
  for (size_t i = 0; i < n; ++i) b[i] = 0;
}

// Feeds the key as one zero-padded block (nothing for an empty key).
void FeedKeyBlock(blake2b_state* s, std::span<const uint8_t> key) {
  if (key.empty()) return;
  // Zero-initialised, so a 32-byte key becomes those bytes followed by 96 zeros, and the whole
  // 128-byte block is fed; callers keep the key at 64 bytes or less.
  uint8_t block[kBlake2bBlockSize] = {};
  std::memcpy(block, key.data(), key.size());
  detail::UpdateBlake2b(s, block, sizeof block);
  SecureZero(block, sizeof block);
}

}  // namespace

const Error& ErrBlake2bKeySize() noexcept {
  // Built once, on the first call; every later call returns that same object.
  static const NoDestructor<Error> e(Error::New("blake2b: invalid key size"));
  return *e;
}

Error Blake2b(std::span<uint8_t> out, std::span<const uint8_t> key, std::span<const uint8_t> msg) {
  // Both checks run before any state is touched, so the casts to uint8_t below always fit.
  if (out.empty() || out.size() > kBlake2bSize) return Error::New("blake2b: invalid digest size");
  if (key.size() > kBlake2bMaxKeySize) return ErrBlake2bKeySize();
  blake2b_state s;
  detail::Blake2bParams p;
  p.digest_length = static_cast<uint8_t>(out.size());
  p.key_length = static_cast<uint8_t>(key.size());
  detail::InitBlake2b(&s, p);
  FeedKeyBlock(&s, key);
  detail::UpdateBlake2b(&s, msg.data(), msg.size());
  detail::FinalBlake2b(&s, out.data(), out.size());
  // The state absorbed the key block, so it is zeroed before it leaves the stack.
  SecureZero(&s, sizeof s);
  return {};
}

Blake2Xb::~Blake2Xb() { Wipe(); }

void Blake2Xb::Wipe() noexcept {
  SecureZero(key_.data(), key_.size());
  SecureZero(&root_state_, sizeof root_state_);
  SecureZero(root_.data(), sizeof root_);
  SecureZero(buf_.data(), buf_.size());
}

Error Blake2Xb::Init(std::span<const uint8_t> key, uint32_t length) {
  // Cleared first, so a rejected key or length leaves even a previously initialised object
  // unusable: Reset, Write and Read then panic.
  initialized_ = false;
  if (key.size() > kBlake2bMaxKeySize) return ErrBlake2bKeySize();
  if (length == 0) return Error::New("blake2b: XOF length is 0");
  // Without this wipe, a shorter new key would leave the tail of the old key in key_.
  Wipe();
  std::copy(key.begin(), key.end(), key_.begin());
  key_len_ = static_cast<uint8_t>(key.size());
  length_ = length;
  initialized_ = true;
  // initialized_ must already be true here, because Reset panics otherwise.
  Reset();
  return {};
}

void Blake2Xb::Reset() {
  if (!initialized_) Panic("blake2xb: used before Init");
  detail::Blake2bParams p;  // digest 64, fanout 1, depth 1
  p.key_length = key_len_;
  p.xof_length = length_;
  detail::InitBlake2b(&root_state_, p);
  FeedKeyBlock(&root_state_, std::span<const uint8_t>(key_.data(), key_len_));
  have_root_ = false;
  pos_ = 0;
  // An empty buffer range keeps Read from serving bytes that were computed under the previous
  // root.
  buf_start_ = buf_end_ = 0;
}

void Blake2Xb::Write(std::span<const uint8_t> msg) {
  if (!initialized_) Panic("blake2xb: used before Init");
  // Once H0 is taken, later message bytes could no longer change the output, so they are a fault
  // rather than a silent drop.
  if (have_root_) Panic("blake2xb: Write after Read");
  detail::UpdateBlake2b(&root_state_, msg.data(), msg.size());
}

void Blake2Xb::EnsureRoot() {
  if (!initialized_) Panic("blake2xb: used before Init");
  if (have_root_) return;
  // A copy is finalised, so root_state_ itself is never finalised.
  blake2b_state s = root_state_;
  uint8_t h0[kBlake2bSize];
  detail::FinalBlake2b(&s, h0, sizeof h0);
  for (int w = 0; w < 8; ++w) {
    uint64_t x = 0;
    // A little-endian load: the bytes 01 02 … 08 give 0x0807060504030201.
    for (int b = 7; b >= 0; --b) x = x << 8 | h0[8 * w + b];
    root_[w] = x;
  }
  SecureZero(&s, sizeof s);
  SecureZero(h0, sizeof h0);
  // Chosen at the first root unless UseKernel set one, and kept across Reset.
  if (kernel_ == nullptr) kernel_ = &XofKernelRegistry().Chosen();
  have_root_ = true;
}

void Blake2Xb::Refill(uint64_t index) {
  const uint64_t start = index * kBlake2bSize;
  // Read calls this only with pos_ < Limit(), so left is at least 1; with length 100 and index 1,
  // start is 64 and left is 36.
  const uint64_t left = Limit() - start;
  buf_start_ = buf_end_ = start;
  if (left >= static_cast<uint64_t>(kBlake2bSize)) {
    // A buffer never extends past the last full block: with length 200 and index 0, 3 blocks (192
    // bytes) are computed, and byte 192 on comes from a short block at index 3.
    const uint64_t blocks = std::min<uint64_t>(kBufferBlocks, left / kBlake2bSize);
    kernel_->fn(root_.data(), length_, static_cast<uint32_t>(index), blocks, buf_.data());
    buf_end_ = start + blocks * kBlake2bSize;
    return;
  }
  // The short last block of a fixed-length output has its own digest length.
  detail::Blake2bParams p;
  p.digest_length = static_cast<uint8_t>(left);
  p.fanout = 0;
  p.depth = 0;
  p.leaf_length = kBlake2bSize;
  p.node_offset = static_cast<uint32_t>(index);
  p.xof_length = length_;
  p.inner_length = kBlake2bSize;
  uint8_t h0[kBlake2bSize];
  for (int w = 0; w < 8; ++w)
    for (int b = 0; b < 8; ++b) h0[8 * w + b] = static_cast<uint8_t>(root_[w] >> (8 * b));
  blake2b_state s;
  detail::InitBlake2b(&s, p);
  detail::UpdateBlake2b(&s, h0, sizeof h0);
  detail::FinalBlake2b(&s, buf_.data(), static_cast<size_t>(left));
  SecureZero(h0, sizeof h0);
  // Only left bytes are valid, so buf_end_ stops at Limit().
  buf_end_ = start + left;
}

uint64_t Blake2Xb::Read(std::span<uint8_t> out) {
  EnsureRoot();
  // With nothing left, n is 0 and out stays untouched.
  const uint64_t n = std::min<uint64_t>(out.size(), Remaining());
  uint8_t* p = out.data();
  uint64_t left = n;
  while (left != 0) {
    if (pos_ >= buf_start_ && pos_ < buf_end_) {
      // Bytes computed ahead by an earlier refill.
      const uint64_t take = std::min(buf_end_ - pos_, left);
      std::memcpy(p, buf_.data() + (pos_ - buf_start_), static_cast<size_t>(take));
      p += take;
      left -= take;
      pos_ += take;
    } else if (pos_ % kBlake2bSize == 0 && left >= static_cast<uint64_t>(kBufferBlocks * kBlake2bSize)) {
      // Long aligned runs go straight into the caller's buffer. They are
      // full blocks: pos_ + 64 <= Limit().
      const uint64_t blocks = left / kBlake2bSize;
      // Since left ≤ Remaining(), blocks * 64 stays within the output: at pos_ 0 with left 1000,
      // 15 blocks (960 bytes) go straight out, and the last 40 bytes pass through Refill.
      kernel_->fn(root_.data(), length_, static_cast<uint32_t>(pos_ / kBlake2bSize), blocks, p);
      p += blocks * kBlake2bSize;
      left -= blocks * kBlake2bSize;
      pos_ += blocks * kBlake2bSize;
    } else {
      // Refill starts at the block that holds pos_, so the next pass serves from the buffer: for
      // pos_ 70, it computes from byte 64 and copies from offset 6.
      Refill(pos_ / kBlake2bSize);
    }
  }
  return n;
}

void Blake2Xb::Seek(uint64_t pos) {
  EnsureRoot();
  // Seeking to exactly Limit() is allowed and leaves Remaining() at 0; buf_ stays valid because
  // its bytes belong to the same output.
  if (pos > Limit()) Panicf("blake2xb: seek to {} beyond the output length {}", pos, Limit());
  pos_ = pos;
}

}  // namespace pelorin::utils::sampling
