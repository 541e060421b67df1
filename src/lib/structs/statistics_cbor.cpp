// The CBOR reader of EncryptedStatistics: the narrow shape of an array of
// maps, with explicit bounds on nesting, counts and lengths.
#include <array>
#include <bit>
#include <cmath>
#include <cstring>

#include "lib/structs/statistics.hpp"
#include "pelorin/utils/member_names.hpp"

namespace lib::structs {

namespace {

// Caps container and tag nesting. The top array counts as level 1.
constexpr int kMaxNesting = 32;
// Caps the element count of each array and the pair count of each map, for both definite and
// indefinite lengths.
constexpr uint64_t kMaxElements = 131072;

using Bytes = std::vector<uint8_t>;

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

struct Head {
  uint8_t major = 0;
  uint8_t info = 0;
  uint64_t arg = 0;
  bool indefinite = false;

  // Simple value 22 (null) and simple value 23 (undefined) both read as null.
  bool IsNull() const { return major == 7 && (info == 22 || info == 23); }
};

struct Cursor {
  std::span<const uint8_t> d;
  size_t at = 0;
  size_t Left() const { return d.size() - at; }

  Result<Head> ReadHead() {
    if (Left() == 0) return UnexpectedEOF();
    const uint8_t ib = d[at++];
    Head h;
    // The top 3 bits of the initial byte give the major type and the low 5 bits the additional
    // info. For example, 0x82 is major 4 (array) with info 2, an array of 2 items.
    h.major = static_cast<uint8_t>(ib >> 5);
    h.info = static_cast<uint8_t>(ib & 31);
    if (h.info < 24) {
      h.arg = h.info;
      return h;
    }
    // Info 31 marks an indefinite length. Integers and tags cannot take it, and under major 7 it
    // is the break code, which only Break accepts.
    if (h.info == 31) {
      if (h.major == 0 || h.major == 1 || h.major == 6)
        return utils::Errorf("cbor: invalid additional information 31 for type {}", MajorName(h.major));
      if (h.major == 7) return Error::New("cbor: unexpected \"break\" code");
      h.indefinite = true;
      return h;
    }
    if (h.info > 27)
      return utils::Errorf("cbor: invalid additional information {} for type {}", h.info, MajorName(h.major));
    // Info 24 to 27 give a 1, 2, 4 or 8 byte big-endian argument. For example, 0x19 0x01 0x00 has
    // info 25, width 2 and argument 256.
    const size_t width = size_t{1} << (h.info - 24);
    if (Left() < width) return UnexpectedEOF();
    for (size_t i = 0; i < width; ++i) h.arg = (h.arg << 8) | d[at++];
    // Simple values below 32 must use the one-byte form, so their two-byte form is refused.
    if (h.major == 7 && h.info == 24 && h.arg < 32)
      return utils::Errorf("cbor: invalid simple value {} for type primitives", h.arg);
    return h;
  }

  // Whether the next byte is the break code (consumed when it is).
  Result<bool> Break() {
    if (Left() == 0) return UnexpectedEOF();
    // Break only peeks at a byte that is not 0xff, leaving it for ReadHead.
    if (d[at] != 0xff) return false;
    ++at;
    return true;
  }
};

// Refuses overlong forms, surrogates, code points above 0x10ffff, stray continuation bytes and
// sequences cut off at the end.
bool ValidUTF8(std::span<const uint8_t> s) {
  size_t i = 0;
  while (i < s.size()) {
    const uint8_t b = s[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    size_t n;
    uint32_t cp;
    if ((b & 0xe0) == 0xc0) {
      n = 2;
      cp = b & 0x1fu;
    } else if ((b & 0xf0) == 0xe0) {
      n = 3;
      cp = b & 0x0fu;
    } else if ((b & 0xf8) == 0xf0) {
      n = 4;
      cp = b & 0x07u;
    } else {
      return false;
    }
    if (s.size() - i < n) return false;
    for (size_t k = 1; k < n; ++k) {
      if ((s[i + k] & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3fu);
    }
    // kMin is indexed by sequence length. For example, C0 80 decodes to 0, which is below 0x80 and
    // so is overlong.
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += n;
  }
  return true;
}

// The content of a string item whose head was read (definite, or
// indefinite made of definite chunks of the same major type).
Error ReadStringContent(Cursor& c, const Head& h, Bytes* out) {
  auto take = [&](uint64_t len) -> Error {
    // len is compared with the bytes left before the cast to size_t, so an oversized claim cannot
    // wrap around.
    if (len > c.Left()) return UnexpectedEOF();
    const std::span<const uint8_t> part = c.d.subspan(c.at, static_cast<size_t>(len));
    // Each chunk of a text string is validated on its own, so a code point split across two chunks
    // is refused.
    if (h.major == 3 && !ValidUTF8(part)) return Error::New("cbor: invalid UTF-8 string");
    if (out != nullptr) out->insert(out->end(), part.begin(), part.end());
    c.at += static_cast<size_t>(len);
    return {};
  };
  if (!h.indefinite) return take(h.arg);
  for (;;) {
    Result<bool> br = c.Break();
    if (br.Failed()) return br.Err();
    if (br.Value()) return {};
    Result<Head> chunk = c.ReadHead();
    if (chunk.Failed()) return chunk.Err();
    // Chunks of an indefinite string must be definite strings of the same major type.
    if (chunk.Value().major != h.major || chunk.Value().indefinite)
      return utils::Errorf("cbor: wrong element type {} for indefinite-length {}", MajorName(chunk.Value().major),
                           MajorName(h.major));
    if (Error e = take(chunk.Value().arg)) return e;
  }
}

Error NestingError() { return utils::Errorf("cbor: exceeded max nested level {}", kMaxNesting); }

Error CountError(uint8_t major) {
  return utils::Errorf("cbor: exceeded max number of {} {} for CBOR {}", major == 4 ? "elements" : "key-value pairs",
                       kMaxElements, MajorName(major));
}

// Skips one complete item whose head was read; depth is the nesting level
// of that item.
Error SkipContent(Cursor& c, const Head& h, int depth);

Error SkipItem(Cursor& c, int depth) {
  Result<Head> h = c.ReadHead();
  if (h.Failed()) return h.Err();
  return SkipContent(c, h.Value(), depth);
}

Error SkipContent(Cursor& c, const Head& h, int depth) {
  switch (h.major) {
    case 2:
    case 3:
      return ReadStringContent(c, h, nullptr);
    case 4:
    case 5:
    case 6: {
      // Only containers and tags are subject to the depth limit. Strings and scalars do not nest.
      if (depth > kMaxNesting) return NestingError();
      if (h.major == 6) return SkipItem(c, depth + 1);
      const int per = h.major == 5 ? 2 : 1;
      if (!h.indefinite) {
        if (h.arg > kMaxElements) return CountError(h.major);
        // Every item takes at least one byte.
        if (h.arg * static_cast<uint64_t>(per) > c.Left()) return UnexpectedEOF();
        for (uint64_t i = 0; i < h.arg * static_cast<uint64_t>(per); ++i)
          if (Error e = SkipItem(c, depth + 1)) return e;
        return {};
      }
      for (uint64_t n = 0;; ++n) {
        Result<bool> br = c.Break();
        if (br.Failed()) return br.Err();
        if (br.Value()) return {};
        // The count is tested after the break check, so exactly kMaxElements items are accepted
        // and the next one is refused.
        if (n == kMaxElements) return CountError(h.major);
        for (int k = 0; k < per; ++k)
          if (Error e = SkipItem(c, depth + 1)) return e;
      }
    }
    default:
      // The argument of an integer or float was already consumed by ReadHead.
      return {};  // integers and simple values: the head was all of it
  }
}

// The elements of an array or the pairs of a map whose head was read:
// each(index) reads one element (one pair).
template <class F>
Error ForEach(Cursor& c, const Head& h, F&& each) {
  // per serves only the byte check. Each call to each reads a whole pair.
  const uint64_t per = h.major == 5 ? 2 : 1;
  if (!h.indefinite) {
    if (h.arg > kMaxElements) return CountError(h.major);
    if (h.arg * per > c.Left()) return UnexpectedEOF();
    for (uint64_t i = 0; i < h.arg; ++i)
      if (Error e = each(i)) return e;
    return {};
  }
  for (uint64_t i = 0;; ++i) {
    Result<bool> br = c.Break();
    if (br.Failed()) return br.Err();
    if (br.Value()) return {};
    if (i == kMaxElements) return CountError(h.major);
    if (Error e = each(i)) return e;
  }
}

// ---- fields ----------------------------------------------------------------

constexpr std::array<std::string_view, 7> kFields = {"Name",     "Variable", "Quantity",       "Ciphertext",
                                                     "MaxBound", "MinBound", "QuantilesKValue"};

Error TypeError(const Head& h, std::string_view field, std::string_view type) {
  return utils::Errorf("cbor: cannot unmarshal {} into EncryptedStat.{} of type {}", MajorName(h.major), field, type);
}

// Decodes IEEE half precision. A zero exponent gives the subnormal mant * 2^-24, and otherwise the
// value is (1024 + mant) * 2^(exp - 25). For example, 0x3c00 has exp 15 and mant 0, giving 1024 *
// 2^-10 = 1.0.
double HalfToDouble(uint16_t h) {
  const int exp = (h >> 10) & 0x1f;
  const int mant = h & 0x3ff;
  double v;
  if (exp == 0) {
    v = std::ldexp(mant, -24);
  } else if (exp == 31) {
    v = mant == 0 ? INFINITY : NAN;
  } else {
    v = std::ldexp(mant + 1024, exp - 25);
  }
  // The sign is applied last, so 0x8000 gives -0.0.
  return (h & 0x8000) ? -v : v;
}

// A number field: nullopt for null or undefined.
Result<std::optional<double>> ReadNumber(const Head& h, std::string_view field) {
  if (h.IsNull()) return std::optional<double>();
  if (h.major == 0) return std::optional<double>(static_cast<double>(h.arg));
  if (h.major == 1) {
    // -1 - arg, rounded once.
    if (h.arg < (uint64_t{1} << 63)) return std::optional<double>(static_cast<double>(-1 - static_cast<int64_t>(h.arg)));
    // An arg of UINT64_MAX stands for -2^64. In that case arg + 1 would wrap to 0.
    if (h.arg == UINT64_MAX) return std::optional<double>(-0x1p64);
    // For args from 2^63 up to 2^64 - 2, arg + 1 cannot overflow, and the conversion rounds once.
    return std::optional<double>(-static_cast<double>(h.arg + 1));
  }
  if (h.major == 7 && h.info == 25) return std::optional<double>(HalfToDouble(static_cast<uint16_t>(h.arg)));
  if (h.major == 7 && h.info == 26) {
    return std::optional<double>(static_cast<double>(std::bit_cast<float>(static_cast<uint32_t>(h.arg))));
  }
  // NaN and infinities pass through here and are checked later by Decrypt's bound checks.
  if (h.major == 7 && h.info == 27) return std::optional<double>(std::bit_cast<double>(h.arg));
  return TypeError(h, field, "float64");
}

Error ReadField(Cursor& c, const Head& h, int field, EncryptedStat& e) {
  const std::string_view name = kFields[static_cast<size_t>(field)];
  // A tag is refused for every known field, even though an unknown key's tagged value is skipped.
  if (h.major == 6) return utils::Errorf("cbor: cannot unmarshal tag into EncryptedStat.{}", name);
  switch (field) {
    case 0:
    case 1:
    case 2: {
      // A null leaves the field as it already is.
      if (h.IsNull()) return {};
      if (h.major != 3) return TypeError(h, name, "string");
      Bytes b;
      if (Error err = ReadStringContent(c, h, &b)) return err;
      std::string& dst = field == 0 ? e.Name : field == 1 ? e.Variable : e.Quantity;
      dst.assign(b.begin(), b.end());
      return {};
    }
    case 3: {
      // A null ciphertext resets the field to an empty ciphertext.
      if (h.IsNull()) {
        e.Ciphertext = core::rlwe::Ciphertext();
        return {};
      }
      if (h.major != 2) return TypeError(h, name, "rlwe.Ciphertext");
      Bytes b;
      if (Error err = ReadStringContent(c, h, &b)) return err;
      core::rlwe::Ciphertext ct;
      if (Error err = ct.UnmarshalBinary(b)) return err;
      if (!ct.MetaData) return Error::New("EncryptedStat.Ciphertext: the ciphertext carries no metadata");
      e.Ciphertext = std::move(ct);
      return {};
    }
    case 4:
    case 5: {
      Result<std::optional<double>> v = ReadNumber(h, name);
      if (v.Failed()) return v.Err();
      if (field == 4) {
        e.MaxBound = v.Value();
      } else if (v.Value()) {
        e.MinBound = *v.Value();
      }
      return {};
    }
    default: {
      if (h.IsNull()) return {};
      // Only unsigned integers are accepted, so a negative k is a type error.
      if (h.major != 0) return TypeError(h, name, "uint32");
      if (h.arg > UINT32_MAX)
        return utils::Errorf("cbor: cannot unmarshal positive integer into EncryptedStat.{} of type uint32 ({} overflows)",
                             name, h.arg);
      e.QuantilesKValue = static_cast<uint32_t>(h.arg);
      return {};
    }
  }
}

Result<EncryptedStat> ReadStat(Cursor& c) {
  Result<Head> hr = c.ReadHead();
  if (hr.Failed()) return hr.Err();
  const Head h = hr.Value();
  if (h.major != 5)
    return utils::Errorf("cbor: cannot unmarshal {} into EncryptedStat (a map is needed)", MajorName(h.major));
  EncryptedStat e;
  Error err = ForEach(c, h, [&](uint64_t) -> Error {
    Result<Head> kh = c.ReadHead();
    if (kh.Failed()) return kh.Err();
    if (kh.Value().major != 3)
      return utils::Errorf("cbor: cannot unmarshal {} into a key of EncryptedStat (a text string is needed)",
                           MajorName(kh.Value().major));
    Bytes key;
    if (Error ke = ReadStringContent(c, kh.Value(), &key)) return ke;
    // A negative index means the key names no field, and its value is skipped.
    const int field = utils::FieldIndex(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()), kFields);
    Result<Head> vh = c.ReadHead();
    if (vh.Failed()) return vh.Err();
    // The array is level 1, its maps level 2, their values level 3.
    if (field < 0) return SkipContent(c, vh.Value(), 3);
    return ReadField(c, vh.Value(), field, e);
  });
  if (err) return err;
  return e;
}

}  // namespace

Error EncryptedStatistics::UnmarshalBinary(std::span<const uint8_t> data) {
  // Empty input returns the plain EOF error rather than the unexpected EOF error used for
  // truncated data.
  if (data.empty()) return utils::ErrEOF();
  Cursor c{data};
  Result<Head> hr = c.ReadHead();
  if (hr.Failed()) return hr.Err();
  const Head h = hr.Value();
  std::vector<EncryptedStat> list;
  // A top-level null reads as an empty list.
  if (!h.IsNull()) {
    if (h.major != 4)
      return utils::Errorf("cbor: cannot unmarshal {} into EncryptedStatistics (an array is needed)",
                           MajorName(h.major));
    // Entries are collected into a local list, so a failure part way through leaves Value
    // unchanged.
    Error err = ForEach(c, h, [&](uint64_t) -> Error {
      Result<EncryptedStat> s = ReadStat(c);
      if (s.Failed()) return s.Err();
      list.push_back(std::move(s).Value());
      return {};
    });
    if (err) return err;
  }
  // Bytes after the top-level item are refused, and the error reports their count and starting
  // offset.
  if (c.Left() != 0) return utils::Errorf("cbor: {} bytes of extraneous data starting at index {}", c.Left(), c.at);
  Value = std::move(list);
  return {};
}

}  // namespace lib::structs
