/*
 * Writes and reads plaintext, ciphertext and combined metadata as JSON text whose flags are the
 * strings "0x01" or "0x00" and whose log dimensions are two-hex-digit byte strings, so the text
 * has the fixed width kBinarySize counts on. The binary forms are that same text: MarshalBinary
 * returns its bytes, WriteTo writes it in one call, and ReadFrom reads exactly kBinarySize bytes
 * before parsing them. Parsing goes through ParseObject (the text must be a JSON object),
 * StringMember (an absent or null member leaves an empty string) and HexConv, which turns each
 * string into a number. Both the plaintext and the combined reader fill a fresh record and assign
 * it only after every step has succeeded.
 */
#include "pelorin/core/rlwe/metadata.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "pelorin/utils/buffer/buffer.hpp"
#include "pelorin/utils/buffer/encoding.hpp"
#include "pelorin/utils/json_input.hpp"

namespace pelorin::core::rlwe {

using nlohmann::json;
using utils::Errorf;

Result<uint64_t> detail::HexConv(std::string_view s) {
  const Error bad = Error::New("hexconv: unsuccessful SetString");
  // The sign is dropped and only the magnitude is read, so "-5" gives 5.
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  if (s.empty()) return bad;
  int base = 10;
  bool prefixed = false;
  if (s.size() >= 2 && s[0] == '0') {
    // OR-ing with 0x20 lower-cases the letter, so 0X, 0O and 0B are accepted as well.
    const char c = static_cast<char>(s[1] | 0x20);
    if (c == 'x') base = 16, prefixed = true;
    else if (c == 'o') base = 8, prefixed = true;
    else if (c == 'b') base = 2, prefixed = true;
  }
  if (prefixed) {
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    base = 8;  // a leading 0 means octal
    s.remove_prefix(1);
  }
  // Digits, with single underscores allowed between digits (and after a prefix).
  uint64_t v = 0;
  // Underscores may only follow a digit, or a prefix ("0x_ff" is accepted). An unprefixed number
  // cannot start with one, two in a row fail, and a trailing one fails at the check below.
  bool any = false, allow_us = prefixed, last_us = false;
  for (char ch : s) {
    if (ch == '_') {
      if (!allow_us) return bad;
      allow_us = false;
      last_us = true;
      continue;
    }
    int d;
    if (ch >= '0' && ch <= '9') d = ch - '0';
    else if ((ch | 0x20) >= 'a' && (ch | 0x20) <= 'z') d = (ch | 0x20) - 'a' + 10;
    else return bad;
    if (d >= base) return bad;
    // Overflow wraps, so the result keeps the low 64 bits of the value.
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);  // low 64 bits
    any = true;
    allow_us = true;
    last_us = false;
  }
  if (last_us) return bad;
  // A text that is only a prefix, such as "0x", has no digits and is refused.
  if (!any && !(base == 8 && !prefixed)) return bad;
  return v;
}

namespace {

std::string FlagText(bool b) { return b ? "0x01" : "0x00"; }
// Only the low byte is written, so -1 becomes "0xff"; the reader casts it back through uint8_t to
// int8_t and gets -1 again.
std::string ByteText(int64_t v) { return fmt::format("0x{:02x}", static_cast<uint8_t>(v)); }

Result<utils::JsonTree<>> ParseObject(std::string_view data, const char* type) {
  Result<utils::JsonTree<>> parsed = utils::ParseJSON(data);
  if (!parsed.Ok()) {
    // A text cut short keeps end of stream as its innermost cause.
    if (utils::Is(parsed.Err(), utils::ErrEOF())) return Errorf("json: invalid {} text: {}", type, parsed.Err());
    return Errorf("json: invalid {} text", type);
  }
  utils::JsonTree<> obj = std::move(parsed).Value();
  if (!obj.Get().is_object()) {
    return Errorf("json: cannot unmarshal {} into Go value of type rlwe.{}", obj.Get().type_name(), type);
  }
  return obj;
}

Error StringMember(const json& obj, const char* name, std::string& out) {
  auto it = obj.find(name);
  // A missing or null member leaves `out` empty, and HexConv refuses the empty string, so a flag
  // that is absent from the text makes the whole read fail.
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) {
    return Errorf("json: cannot unmarshal {} into Go struct field .{} of type string", it->type_name(), name);
  }
  out = it->get<std::string>();
  return {};
}

Result<std::vector<uint8_t>> ToBytes(Result<std::string> j) {
  if (!j.Ok()) return j.Err();
  const std::string& s = j.Value();
  return std::vector<uint8_t>(s.begin(), s.end());
}

// One Write of the whole text on the sink.
IOResult WriteText(utils::buffer::Sink& w, Result<std::string> j) {
  // A failed marshal writes nothing and reports 0 bytes.
  if (!j.Ok()) return {0, j.Err()};
  const std::string& s = j.Value();
  return w.Write({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
}

// Reads exactly n bytes, then hands them to `parse`.
template <class F>
IOResult ReadFixed(utils::buffer::Source& src, int64_t n, F&& parse) {
  std::vector<uint8_t> buf(static_cast<size_t>(n));
  int64_t got = 0;
  // Reads repeat until n bytes have arrived. An error counts only if it leaves the read short. A
  // read that returns 0 bytes with no error ends as EOF, so it cannot loop forever.
  while (got < n) {
    IOResult r = src.Read(std::span<uint8_t>(buf).subspan(static_cast<size_t>(got)));
    got += r.n;
    if (got < n && r.err) return {got, r.err};
    if (got < n && r.n == 0) return {got, utils::ErrEOF()};
  }
  return {got, parse(std::string_view(reinterpret_cast<const char*>(buf.data()), buf.size()))};
}

}  // namespace

int64_t PlaintextMetaData::Slots() const {
  const int64_t s = LogSlots();
  // Limits the shift to 0..62 so it cannot overflow int64; for example, Rows 3 and Cols 4 give
  // 128.
  if (s < 0 || s >= 63) return 0;
  return int64_t{1} << s;
}

bool PlaintextMetaData::Equal(const PlaintextMetaData& o) const {
  return scale.Equal(o.scale) && IsBatched == o.IsBatched && IsBitReversed == o.IsBitReversed &&
         LogDimensions == o.LogDimensions;
}

Result<std::string> PlaintextMetaData::MarshalJSON() const {
  Result<std::string> s = scale.MarshalJSON();
  if (!s.Ok()) return s.Err();
  std::string out = R"({"Scale":)" + s.Value() + R"(,"IsBatched":")" + FlagText(IsBatched);
  // The 32-bit flavour leaves this member out, which is why its kBinarySize is 19 bytes smaller.
  if constexpr (!kLinux386) out += R"(","IsBitReversed":")" + FlagText(IsBitReversed);
  out += R"(","LogDimensions":[")" + ByteText(LogDimensions.Rows) + R"(",")" + ByteText(LogDimensions.Cols) + R"("]})";
  return out;
}

Error PlaintextMetaData::UnmarshalJSON(std::string_view data) {
  Result<utils::JsonTree<>> obj = ParseObject(data, "PlaintextMetaData");
  if (!obj.Ok()) return obj.Err();
  const json& o = obj.Value().Get();
  Scale sc;
  if (auto it = o.find("Scale"); it != o.end() && !it->is_null()) {
    // The Scale member is serialized again and handed to Scale's own parser, which sets its
    // format.
    if (Error e = sc.UnmarshalJSON(it->dump())) return e;
  }
  std::string batched, bitrev, dims[2];
  if (Error e = StringMember(o, "IsBatched", batched)) return e;
  if constexpr (!kLinux386) {
    if (Error e = StringMember(o, "IsBitReversed", bitrev)) return e;
  }
  if (auto it = o.find("LogDimensions"); it != o.end() && !it->is_null()) {
    if (!it->is_array()) {
      return Errorf("json: cannot unmarshal {} into Go struct field .LogDimensions of type [2]string", it->type_name());
    }
    // Array elements past the second are ignored. A missing or null element stays empty and fails
    // at HexConv below.
    for (size_t i = 0; i < 2 && i < it->size(); i++) {
      const json& d = (*it)[i];
      if (d.is_null()) continue;
      if (!d.is_string()) {
        return Errorf("json: cannot unmarshal {} into Go struct field .LogDimensions of type string", d.type_name());
      }
      dims[i] = d.get<std::string>();
    }
  }
  // The text gives the whole record: nothing of the receiver's earlier
  // value survives a read, and a failed read leaves it as it was.
  PlaintextMetaData fresh;
  fresh.scale = std::move(sc);
  Result<uint64_t> b = detail::HexConv(batched);
  if (!b.Ok()) return b.Err();
  // Any value other than 1 reads as false: "0x02" gives false.
  fresh.IsBatched = b.Value() == 1;
  if constexpr (!kLinux386) {
    Result<uint64_t> r = detail::HexConv(bitrev);
    if (!r.Ok()) return r.Err();
    fresh.IsBitReversed = r.Value() == 1;
  }
  Result<uint64_t> rows = detail::HexConv(dims[0]);
  if (!rows.Ok()) return rows.Err();
  Result<uint64_t> cols = detail::HexConv(dims[1]);
  if (!cols.Ok()) return cols.Err();
  // Only the low byte is kept and read as signed: "0xff" gives -1 and "0x1ff" also gives -1.
  fresh.LogDimensions.Rows = static_cast<int8_t>(static_cast<uint8_t>(rows.Value()));
  fresh.LogDimensions.Cols = static_cast<int8_t>(static_cast<uint8_t>(cols.Value()));
  *this = std::move(fresh);
  return {};
}

Result<std::vector<uint8_t>> PlaintextMetaData::MarshalBinary() const { return ToBytes(MarshalJSON()); }
Error PlaintextMetaData::UnmarshalBinary(std::span<const uint8_t> d) { return utils::buffer::UnmarshalBinary(*this, d); }
IOResult PlaintextMetaData::WriteTo(utils::buffer::Sink& w) const { return WriteText(w, MarshalJSON()); }
IOResult PlaintextMetaData::ReadFrom(utils::buffer::Source& r) {
  return ReadFixed(r, kBinarySize, [this](std::string_view s) { return UnmarshalJSON(s); });
}

Result<std::string> CiphertextMetaData::MarshalJSON() const {
  // No Scale is involved, so the text is always 38 bytes long, for example
  // {"IsNTT":"0x01","IsMontgomery":"0x00"}.
  return R"({"IsNTT":")" + FlagText(IsNTT) + R"(","IsMontgomery":")" + FlagText(IsMontgomery) + R"("})";
}

Error CiphertextMetaData::UnmarshalJSON(std::string_view data) {
  Result<utils::JsonTree<>> obj = ParseObject(data, "CiphertextMetaData");
  if (!obj.Ok()) return obj.Err();
  std::string ntt, mont;
  if (Error e = StringMember(obj.Value().Get(), "IsNTT", ntt)) return e;
  if (Error e = StringMember(obj.Value().Get(), "IsMontgomery", mont)) return e;
  Result<uint64_t> a = detail::HexConv(ntt);
  if (!a.Ok()) return a.Err();
  Result<uint64_t> b = detail::HexConv(mont);
  if (!b.Ok()) return b.Err();
  // Both flags are set only after both conversions succeed, so a failed read leaves the receiver
  // unchanged.
  IsNTT = a.Value() == 1;
  IsMontgomery = b.Value() == 1;
  return {};
}

Result<std::vector<uint8_t>> CiphertextMetaData::MarshalBinary() const { return ToBytes(MarshalJSON()); }
Error CiphertextMetaData::UnmarshalBinary(std::span<const uint8_t> d) { return utils::buffer::UnmarshalBinary(*this, d); }
IOResult CiphertextMetaData::WriteTo(utils::buffer::Sink& w) const { return WriteText(w, MarshalJSON()); }
IOResult CiphertextMetaData::ReadFrom(utils::buffer::Source& r) {
  return ReadFixed(r, kBinarySize, [this](std::string_view s) { return UnmarshalJSON(s); });
}

Result<std::string> MetaData::MarshalJSON() const {
  Result<std::string> p = PlaintextMetaData::MarshalJSON();
  if (!p.Ok()) return p.Err();
  Result<std::string> c = CiphertextMetaData::MarshalJSON();
  return R"({"PlaintextMetaData":)" + p.Value() + R"(,"CiphertextMetaData":)" + c.Value() + "}";
}

Error MetaData::UnmarshalJSON(std::string_view data) {
  Result<utils::JsonTree<>> obj = ParseObject(data, "MetaData");
  if (!obj.Ok()) return obj.Err();
  // A member missing from the text takes its zero value, not the
  // receiver's earlier one: a reused record reads like a new one.
  MetaData copy;
  const json& o = obj.Value().Get();
  if (auto it = o.find("PlaintextMetaData"); it != o.end() && !it->is_null()) {
    // Each nested object is serialized again and parsed by the base-class reader into the copy. A
    // nested member that is absent or null keeps the copy's zero value.
    if (Error e = copy.PlaintextMetaData::UnmarshalJSON(it->dump())) return e;
  }
  if (auto it = o.find("CiphertextMetaData"); it != o.end() && !it->is_null()) {
    if (Error e = copy.CiphertextMetaData::UnmarshalJSON(it->dump())) return e;
  }
  *this = std::move(copy);
  return {};
}

Result<std::vector<uint8_t>> MetaData::MarshalBinary() const { return ToBytes(MarshalJSON()); }
Error MetaData::UnmarshalBinary(std::span<const uint8_t> d) { return utils::buffer::UnmarshalBinary(*this, d); }
IOResult MetaData::WriteTo(utils::buffer::Sink& w) const { return WriteText(w, MarshalJSON()); }
// The combined text is read as one fixed block of kBinarySize bytes, not as two separately sized
// parts.
IOResult MetaData::ReadFrom(utils::buffer::Source& r) {
  return ReadFixed(r, kBinarySize, [this](std::string_view s) { return UnmarshalJSON(s); });
}

}  // namespace pelorin::core::rlwe
