#include "pkg/common/varnexio/varnexio.hpp"

#include <algorithm>

#include "pelorin/utils/buffer/buffer.hpp"
#include "pelorin/utils/no_destructor.hpp"

namespace pkg::common::varnexio {

namespace {

// Growth step of a payload read from a stream whose length is unknown: the
// buffer never runs more than this ahead of the bytes that arrived.
constexpr size_t kReadChunk = size_t{1} << 16;

struct Filled {
  size_t n = 0;
  Error err;
};

// Reads until p is full or the stream fails; the stream's error after 1 or
// more bytes of a short read becomes ErrNotEnoughBytes() when it is the end
// of stream, as one read from an in-memory byte string would report it.
Filled Fill(buffer::Source& r, std::span<uint8_t> p, size_t already) {
  size_t n = 0;
  while (n < p.size()) {
    IOResult res = r.Read(p.subspan(n));
    if (res.n > 0) n += static_cast<size_t>(res.n);
    if (res.err) {
      if (utils::Is(res.err, utils::ErrEOF()) && already + n > 0) return {n, ErrNotEnoughBytes()};
      return {n, res.err};
    }
    if (res.n <= 0) return {n, Error::New("source made no progress")};
  }
  return {n, {}};
}

}  // namespace

const Error& ErrNotEnoughBytes() {
  static const utils::NoDestructor<Error> e(Error::Wrap("not enough bytes", utils::ErrEOF()));
  return *e;
}

Result<uint64_t> NumberReader::ReadUint64() {
  Filled f = Fill(r_, tmp_, 0);
  if (f.err) return f.err;
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | tmp_[i];
  return v;
}

Result<int64_t> NumberReader::ReadInt() {
  Result<uint64_t> u = ReadUint64();
  if (u.Failed()) return u.Err();
  return static_cast<int64_t>(u.Value());
}

IOResult NumberWriter::WriteUint64(uint64_t v) {
  for (int i = 0; i < 8; ++i) tmp_[i] = static_cast<uint8_t>(v >> (8 * i));
  return w_.Write(tmp_);
}

Error StructReader::ReadPayload() {
  Result<uint64_t> size = nr_.ReadUint64();
  if (size.Failed()) return utils::Errorf("reading size: {}", size.Err());
  const uint64_t n = size.Value();
  if (n > kMaxStructSize) return utils::Errorf("size too large: {}", n);
  const auto len = static_cast<size_t>(n);  // at most 2^31: fits size_t in both flavours
  if (len == 0) {
    tmp_.clear();
    return {};
  }
  // An in-memory input tells what remains: a length beyond it is refused
  // before anything is allocated.
  if (auto* b = dynamic_cast<buffer::Buffer*>(&r_)) {
    const auto left = static_cast<uint64_t>(b->Size());
    if (left < n) {
      (void)b->Discard(b->Size());  // a failed read leaves the stream at its end
      return utils::Errorf("reading bytes: {}", left == 0 ? utils::ErrEOF() : ErrNotEnoughBytes());
    }
  }
  // Otherwise the buffer grows with the bytes that arrive. It is reused when
  // the previous frame had the same length.
  if (tmp_.size() != len) {
    tmp_.clear();
    tmp_.shrink_to_fit();
  }
  size_t have = 0;
  while (have < len) {
    const size_t want = std::min(len, std::max(have * 2, std::min(len, kReadChunk)));
    if (tmp_.size() < want) tmp_.resize(want);
    Filled f = Fill(r_, std::span<uint8_t>(tmp_).subspan(have, want - have), have);
    have += f.n;
    if (f.err) return utils::Errorf("reading bytes: {}", f.err);
  }
  return {};
}

IOResult StructWriter::WritePayload(std::span<const uint8_t> payload) {
  IOResult s = nw_.WriteUint64(payload.size());
  if (s.err) return {s.n, utils::Errorf("writing size: {}", s.err)};
  IOResult v = w_.Write(payload);
  if (v.err) return {s.n + v.n, utils::Errorf("writing value: {}", v.err)};
  return {s.n + v.n, {}};
}

}  // namespace pkg::common::varnexio
