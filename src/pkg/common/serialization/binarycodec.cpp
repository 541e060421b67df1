/*
 * Frames byte sequences as CBOR items: a byte string with the shortest head, or null. It reads
 * back one definite or chunked byte string, or null/undefined. ReadHead splits an initial byte
 * into major type and additional information and reads any big-endian argument through a Cursor,
 * which tracks the read offset in the input. TakeBytes appends string content after checking it is
 * present. DecodeCBORByteString refuses other types and trailing bytes.
 */
#include "pkg/common/serialization/binarycodec.hpp"

#include "pkg/common/serialization/base64.hpp"

namespace pkg::common::serialization {

namespace {

constexpr uint8_t kMajorBytes = 2;

Error UnexpectedEOF() { return Error::Wrap("unexpected EOF", utils::ErrEOF()); }

const char* MajorName(uint8_t major) {
  switch (major) {
    case 0: return "positive integer";
    case 1: return "negative integer";
    case 2: return "byte string";
    case 3: return "UTF-8 text string";
    case 4: return "array";
    case 5: return "map";
    case 6: return "tag";
    default: return "primitives";
  }
}

void PutHead(Bytes& out, uint8_t major, uint64_t v) {
  // The major type occupies the top 3 bits; the low 5 hold the value or a width code.
  const uint8_t m = static_cast<uint8_t>(major << 5);
  if (v < 24) {
    out.push_back(static_cast<uint8_t>(m | v));
    return;
  }
  // Info 24..27 selects a 1, 2, 4 or 8 byte big-endian argument. For major 2 and v = 300 this
  // writes 0x59 0x01 0x2c.
  int width;
  if (v <= 0xff) {
    out.push_back(m | 24);
    width = 1;
  } else if (v <= 0xffff) {
    out.push_back(m | 25);
    width = 2;
  } else if (v <= 0xffffffffULL) {
    out.push_back(m | 26);
    width = 4;
  } else {
    out.push_back(m | 27);
    width = 8;
  }
  for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

struct Cursor {
  std::span<const uint8_t> d;
  size_t at = 0;
  size_t Left() const { return d.size() - at; }
};

// The head of an item: major type and argument (length). Indefinite length
// (additional information 31) sets `indefinite`.
struct Head {
  uint8_t major = 0;
  uint8_t info = 0;
  uint64_t arg = 0;
  bool indefinite = false;
};

Result<Head> ReadHead(Cursor& c) {
  if (c.Left() == 0) return UnexpectedEOF();
  const uint8_t ib = c.d[c.at++];
  Head h;
  h.major = static_cast<uint8_t>(ib >> 5);
  h.info = static_cast<uint8_t>(ib & 31);
  if (h.info < 24) {
    h.arg = h.info;
    return h;
  }
  // Indefinite length leaves arg at 0; the caller reads chunks until the 0xff break byte.
  if (h.info == 31) {
    h.indefinite = true;
    return h;
  }
  // Info 28..30 is reserved.
  if (h.info > 27)
    return utils::Errorf("cbor: invalid additional information {} for type {}", h.info, MajorName(h.major));
  // info 24 gives width 1, 25 gives 2, 26 gives 4, 27 gives 8.
  const size_t width = size_t{1} << (h.info - 24);
  if (c.Left() < width) return UnexpectedEOF();
  for (size_t i = 0; i < width; ++i) h.arg = (h.arg << 8) | c.d[c.at++];
  return h;
}

Error TypeMismatch(uint8_t major) {
  return utils::Errorf("cbor: cannot unmarshal {} into a byte sequence", MajorName(major));
}

// Appends the content of a definite byte string whose head was read.
Error TakeBytes(Cursor& c, uint64_t len, Bytes& out) {
  // The length is compared with the bytes left before the cast to size_t, so a huge declared
  // length fails without allocating or overflowing.
  if (len > c.Left()) return UnexpectedEOF();
  const auto n = static_cast<size_t>(len);
  out.insert(out.end(), c.d.begin() + static_cast<std::ptrdiff_t>(c.at),
             c.d.begin() + static_cast<std::ptrdiff_t>(c.at + n));
  c.at += n;
  return {};
}

}  // namespace

Bytes EncodeCBORByteString(std::span<const uint8_t> b) {
  Bytes out;
  // A head is at most 9 bytes: the initial byte plus an 8-byte argument.
  out.reserve(b.size() + 9);
  PutHead(out, kMajorBytes, b.size());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

Bytes EncodeCBORNull() { return Bytes{0xf6}; }

Result<OptionalBytes> DecodeCBORByteString(std::span<const uint8_t> data) {
  if (data.empty()) return utils::ErrEOF();
  Cursor c{data};
  Result<Head> hr = ReadHead(c);
  if (hr.Failed()) return hr.Err();
  const Head h = hr.Value();
  OptionalBytes value;
  // Major 7 with info 22 or 23 is CBOR null or undefined; value stays empty (nullopt).
  if (h.major == 7 && (h.info == 22 || h.info == 23)) {
    // null, undefined
  } else if (h.major != kMajorBytes) {
    return TypeMismatch(h.major);
  } else if (!h.indefinite) {
    value.emplace();
    if (Error e = TakeBytes(c, h.arg, *value)) return e;
  } else {
    // An empty indefinite string still yields an engaged, empty value, which differs from null.
    value.emplace();
    for (;;) {
      if (c.Left() == 0) return UnexpectedEOF();
      if (c.d[c.at] == 0xff) {
        ++c.at;
        break;
      }
      Result<Head> chunk = ReadHead(c);
      if (chunk.Failed()) return chunk.Err();
      // Each chunk must be a definite byte string; nested indefinite chunks are refused.
      if (chunk.Value().major != kMajorBytes || chunk.Value().indefinite)
        return utils::Errorf("cbor: wrong element type {} for indefinite-length byte string",
                             MajorName(chunk.Value().major));
      if (Error e = TakeBytes(c, chunk.Value().arg, *value)) return e;
    }
  }
  // The whole input must be exactly one item.
  if (c.Left() != 0)
    return utils::Errorf("cbor: {} bytes of extraneous data starting at index {}", c.Left(), c.at);
  return value;
}

Result<Bytes> DecodeBase64Text(std::string_view text) {
  Result<Bytes> b = DecodeBase64URL(text);
  if (b.Failed()) return utils::Errorf("converting b64 string to bytes: {}", b.Err());
  return b;
}

}  // namespace pkg::common::serialization
