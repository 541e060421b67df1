/*
 * Hand-codes the little-endian metadata record and layers the CipherVector stream form on it: the
 * metadata first, then the ciphertext vector. ReadFrom takes the 2-byte length, then exactly that
 * many more bytes, and only then lets Decode check them. A stream is therefore consumed by the
 * stored length even when the record inside is refused. ValueCount checks ValPerCT against the
 * number and capacity of the ciphertexts, so callers can size outputs by it. NewCipherVector makes
 * fresh ciphertexts, each with its own copy of the metadata.
 */
#include "lib/structs/cipher_vector.hpp"

#include <algorithm>
#include <limits>
#include <memory>

#include "pelorin/core/rlwe/element.hpp"
#include "pelorin/utils/buffer/encoding.hpp"

namespace lib::structs {

namespace {

void PutU64(uint8_t* p, uint64_t v) {
  // Byte i holds bits 8i to 8i+7, least significant byte first; GetU64 reverses this exactly.
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint64_t GetU64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}

Error SizeMismatch() { return Error::New("number of decoded values != encoded binary size"); }

// Reads exactly c.size() bytes in pieces a buffered reader can peek.
IOResult ReadFull(utils::buffer::Reader& r, std::span<uint8_t> c) {
  int64_t total = 0;
  while (!c.empty()) {
    // For example, 1100 bytes are read as pieces of 512, 512 and 76.
    const size_t k = std::min<size_t>(c.size(), 512);
    IOResult res = utils::buffer::Read(r, c.first(k));
    total += res.n;
    // On failure the count includes every byte read so far, the failed piece's included.
    if (res.err) return {total, res.err};
    c = c.subspan(k);
  }
  return {total, {}};
}

}  // namespace

Error MetaData::Encode(std::span<uint8_t> p) const {
  const auto n = static_cast<int64_t>(ValPerCT.size());
  // Checked before BinarySize so the 16-bit length field below is exact: the largest n gives 26 +
  // 8 * 8188 = 65530.
  if (n > kMaxCiphertexts)
    return utils::Errorf("cannot Encode: {} ciphertexts exceed the {} that the format can hold", n, kMaxCiphertexts);
  const int64_t size = BinarySize();
  if (static_cast<int64_t>(p.size()) < size) return utils::Errorf("cannot Encode: len(p)={} < {}", p.size(), size);
  // Only the low 16 bits of size are stored; the bound on n keeps them the whole value.
  p[0] = static_cast<uint8_t>(size);
  p[1] = static_cast<uint8_t>(size >> 8);
  PutU64(&p[2], static_cast<uint64_t>(n));
  size_t at = 10;
  for (int64_t v : ValPerCT) {
    PutU64(&p[at], static_cast<uint64_t>(v));
    at += 8;
  }
  // After the loop, at = 10 + 8n, where the two packing fields start.
  PutU64(&p[at], static_cast<uint64_t>(PackingMethod));
  PutU64(&p[at + 8], static_cast<uint64_t>(PackingSpacing));
  return {};
}

DecodeResult MetaData::Decode(std::span<const uint8_t> p) {
  // Ten bytes cover the length and n fields; with fewer, n cannot be read.
  if (p.size() < 10) return {0, SizeMismatch()};
  const uint64_t stored = static_cast<uint64_t>(p[0]) | (static_cast<uint64_t>(p[1]) << 8);
  const uint64_t n = GetU64(&p[2]);
  // The stored length is below 2^16, so a matching n is at most 8188 and
  // 26 + 8n cannot overflow once n is bounded by it.
  if (n > static_cast<uint64_t>(kMaxCiphertexts) || stored != 26 + 8 * n || p.size() < 26 + 8 * n)
    return {0, SizeMismatch()};
  std::vector<int64_t> vals(static_cast<size_t>(n));
  size_t at = 10;
  for (auto& v : vals) {
    v = static_cast<int64_t>(GetU64(&p[at]));
    at += 8;
  }
  // ValPerCT is replaced only after every check has passed, so a refused record leaves the object
  // unchanged.
  ValPerCT = std::move(vals);
  PackingMethod = static_cast<int64_t>(GetU64(&p[at]));
  PackingSpacing = static_cast<int64_t>(GetU64(&p[at + 8]));
  // The number of bytes the record used, for callers that go on reading after it.
  return {static_cast<int64_t>(26 + 8 * n), {}};
}

IOResult MetaData::WriteTo(utils::buffer::Sink& w) const {
  std::vector<uint8_t> buf(static_cast<size_t>(BinarySize()));
  if (Error e = Encode(buf)) return {0, e};
  return w.Write(buf);
}

IOResult MetaData::ReadFrom(utils::buffer::Reader& r) {
  uint8_t head[2];
  IOResult h = ReadFull(r, head);
  if (h.err) return h;
  const size_t stored = static_cast<size_t>(head[0]) | (static_cast<size_t>(head[1]) << 8);
  // At least 2 so the head bytes always fit; a stored 0 or 1 then reaches Decode with 2 bytes and
  // is refused there.
  std::vector<uint8_t> buf(std::max<size_t>(stored, 2));
  buf[0] = head[0];
  buf[1] = head[1];
  IOResult rest = ReadFull(r, std::span<uint8_t>(buf).subspan(2));
  const int64_t total = h.n + rest.n;
  if (rest.err) return {total, rest.err};
  // Decode's byte count is dropped; the total reports what was taken from the stream.
  DecodeResult d = Decode(buf);
  return {total, d.err};
}

Result<std::vector<uint8_t>> MetaData::MarshalBinary() const {
  utils::buffer::Buffer b = utils::buffer::Buffer::NewSize(BinarySize());
  IOResult r = WriteTo(static_cast<utils::buffer::Sink&>(b));
  if (r.err) return r.err;
  return std::move(b).TakeBytes();
}

Error MetaData::UnmarshalBinary(std::span<const uint8_t> data) { return utils::buffer::UnmarshalBinary(*this, data); }

CipherVector CipherVector::CopyNew() const {
  CipherVector out;
  // Assigns into out's MetaData base, so only the metadata fields are copied here.
  static_cast<MetaData&>(out) = MetaData::CopyNew();
  out.Value = Value.CopyNew();
  return out;
}

int CipherVector::Level() const {
  if (Value.empty()) utils::Panic("runtime error: index out of range [0] with length 0");
  return Value[0].Level();
}

const core::rlwe::Scale& CipherVector::Scale() const {
  if (Value.empty()) utils::Panic("runtime error: index out of range [0] with length 0");
  if (!Value[0].MetaData) utils::Panic("runtime error: invalid memory address or nil pointer dereference");
  return Value[0].MetaData->scale;
}

bool CipherVector::IsBatched() const {
  if (Value.empty()) utils::Panic("runtime error: index out of range [0] with length 0");
  if (!Value[0].MetaData) utils::Panic("runtime error: invalid memory address or nil pointer dereference");
  return Value[0].MetaData->IsBatched;
}

Result<int64_t> ValueCount(std::span<const int64_t> valPerCT, int64_t count, int64_t slots) {
  // A slot count below 1 would make the division below divide by zero or give a negative capacity.
  if (slots < 1) utils::Panicf("cannot count values: slot count {} is not positive", slots);
  // With no ciphertexts the loop is skipped, so any entries in valPerCT are ignored.
  if (count == 0) return int64_t{0};
  // count * slots, saturated: a sum never exceeds INT64_MAX anyway.
  const int64_t capacity =
      count > std::numeric_limits<int64_t>::max() / slots ? std::numeric_limits<int64_t>::max() : count * slots;
  int64_t sum = 0;
  for (size_t i = 0; i < valPerCT.size(); ++i) {
    const int64_t v = valPerCT[i];
    if (v < 0) return utils::Errorf("cannot count values: ValPerCT[{}] = {} is negative", i, v);
    // Written as a difference so the test cannot overflow; sum <= capacity holds at every step.
    if (v > capacity - sum)
      return utils::Errorf("cannot count values: ValPerCT sums to more than the {} values that {} ciphertexts of {} "
                           "slots hold",
                           capacity, count, slots);
    sum += v;
  }
  // For example, with count = 3 and slots = 4 the last ciphertext starts at 8: {4, 4, 0} sums to 8
  // and passes, {4, 3, 0} sums to 7 and is refused. The division test runs first, so the
  // multiplication cannot overflow.
  const bool lastStartsBeyond =
      count - 1 > std::numeric_limits<int64_t>::max() / slots || (count - 1) * slots > sum;
  if (lastStartsBeyond)
    return utils::Errorf("cannot count values: {} values leave ciphertext {} of {} without any", sum, count - 1,
                         count);
  return sum;
}

Result<int64_t> CipherVector::ValueCount(int64_t slots) const {
  // The ciphertext count comes from Value; the length of ValPerCT is not compared with it.
  return structs::ValueCount(ValPerCT, static_cast<int64_t>(Value.size()), slots);
}

IOResult CipherVector::WriteTo(utils::buffer::Writer& w) const {
  // The cast selects the Sink overload of MetaData::WriteTo; the ciphertexts then go to the same
  // writer.
  IOResult m = MetaData::WriteTo(static_cast<utils::buffer::Sink&>(w));
  if (m.err) return m;
  IOResult v = Value.WriteTo(w);
  // The byte counts add up, and the error is that of the ciphertexts, since a metadata error has
  // already returned.
  return {m.n + v.n, v.err};
}

IOResult CipherVector::ReadFrom(utils::buffer::Reader& r) {
  IOResult m = MetaData::ReadFrom(r);
  if (m.err) return m;
  IOResult v = Value.ReadFrom(r);
  return {m.n + v.n, v.err};
}

IOResult ReadFrom(CipherVector* target, utils::buffer::Reader& r) {
  if (target == nullptr) return {0, Error::New("cannot ReadFrom: target object is nil")};
  return target->ReadFrom(r);
}

CipherVector NewCipherVector(const core::rlwe::ParameterProvider& params, int level, int count,
                             const core::rlwe::MetaData& md) {
  CipherVector cv;
  // A negative count is treated as 0, giving no ciphertexts and an empty ValPerCT.
  cv.Value.reserve(static_cast<size_t>(std::max(count, 0)));
  const int levels[1] = {level};
  for (int i = 0; i < count; ++i) {
    core::rlwe::Ciphertext ct(core::rlwe::NewElement(params, 1, levels));
    // Each ciphertext gets its own copy of md, so changing one ciphertext's metadata leaves the
    // others unchanged.
    ct.MetaData = std::make_shared<core::rlwe::MetaData>(md);
    cv.Value.push_back(std::move(ct));
  }
  cv.ValPerCT.assign(static_cast<size_t>(std::max(count, 0)), 0);
  return cv;
}

}  // namespace lib::structs
