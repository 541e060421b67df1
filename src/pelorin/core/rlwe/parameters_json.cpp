// JSON and byte forms of RLWE parameters.
//
// The JSON text is written by hand so that it matches the peers byte for
// byte: a compact object whose members follow the literal's field order, each
// left out when empty except "LogN" and "DefaultScale". Reading goes through
// nlohmann-json with the decoding rules of the peers: member names match
// case-insensitively (the last match wins), integers refuse fractions,
// exponents and values outside their type, null leaves a member absent.
#include <nlohmann/json.hpp>

#include <cstring>
#include <limits>

#include "pelorin/core/rlwe/parameters.hpp"
#include "pelorin/utils/buffer/buffer.hpp"
#include "pelorin/utils/buffer/encoding.hpp"
#include "pelorin/utils/json_input.hpp"

namespace pelorin::core::rlwe {

using nlohmann::ordered_json;
using utils::buffer::IOResult;

namespace {

template <class T>
void appendIntArray(std::string& s, const std::vector<T>& v) {
  s.push_back('[');
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) s.push_back(',');
    s += std::to_string(v[i]);
  }
  s.push_back(']');
}

// The literal as its JSON object; members in field order, empty ones left out.
Result<std::string> writeLiteral(const ParametersLiteral& lit) {
  std::string s = "{\"LogN\":" + std::to_string(lit.LogN);
  if (lit.LogNthRoot != 0) s += ",\"LogNthRoot\":" + std::to_string(lit.LogNthRoot);
  if (lit.Q && !lit.Q->empty()) {
    s += ",\"Q\":";
    appendIntArray(s, *lit.Q);
  }
  if (lit.P && !lit.P->empty()) {
    s += ",\"P\":";
    appendIntArray(s, *lit.P);
  }
  if (lit.LogQ && !lit.LogQ->empty()) {
    s += ",\"LogQ\":";
    appendIntArray(s, *lit.LogQ);
  }
  if (lit.LogP && !lit.LogP->empty()) {
    s += ",\"LogP\":";
    appendIntArray(s, *lit.LogP);
  }
  for (const auto& [name, dist] : {std::pair<const char*, const ring::DistributionParameters*>{"Xe", &lit.Xe},
                                   std::pair<const char*, const ring::DistributionParameters*>{"Xs", &lit.Xs}}) {
    if (dist->Empty()) continue;
    Result<std::string> d = dist->MarshalJSON();
    if (!d.Ok()) return utils::Errorf("json: error calling MarshalJSON for type {}: {}", dist->TypeName(), d.Err());
    s += ",\"";
    s += name;
    s += "\":";
    s += d.Value();
  }
  if (lit.RingType != ring::Type::Standard) s += ",\"RingType\":" + ring::MarshalJSON(lit.RingType);
  Result<std::string> scale = lit.DefaultScale.MarshalJSON();
  if (!scale.Ok()) return utils::Errorf("json: error calling MarshalJSON for type rlwe.Scale: {}", scale.Err());
  s += ",\"DefaultScale\":" + scale.Value();
  if (lit.NTTFlag) s += ",\"NTTFlag\":true";
  s.push_back('}');
  return s;
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view kindOf(const ordered_json& v) {
  if (v.is_number()) return "number";
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

Error typeError(const ordered_json& v, std::string_view field, std::string_view type) {
  if (v.is_number()) {
    return utils::Errorf("json: cannot unmarshal number {} into field ParametersLiteral.{} of type {}", v.dump(), field,
                         type);
  }
  return utils::Errorf("json: cannot unmarshal {} into field ParametersLiteral.{} of type {}", kindOf(v), field, type);
}

// The platform integer: 64 bits, 32 in the 32-bit flavour.
constexpr int64_t kIntMin = kLinux386 ? std::numeric_limits<int32_t>::min() : std::numeric_limits<int64_t>::min();
constexpr int64_t kIntMax = kLinux386 ? std::numeric_limits<int32_t>::max() : std::numeric_limits<int64_t>::max();
constexpr std::string_view kIntName = "int";

// An integral JSON number (no fraction or exponent) within the platform integer.
Error readInt(const ordered_json& v, std::string_view field, int64_t* out) {
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(kIntMax)) return typeError(v, field, kIntName);
    *out = static_cast<int64_t>(u);
    return {};
  }
  if (v.is_number_integer()) {
    const int64_t i = v.get<int64_t>();
    if (i < kIntMin || i > kIntMax) return typeError(v, field, kIntName);
    *out = i;
    return {};
  }
  return typeError(v, field, kIntName);
}

// An unsigned integral JSON number (no sign, fraction or exponent) below 2^64.
Error readUint64(const ordered_json& v, std::string_view field, uint64_t* out) {
  if (!v.is_number_unsigned()) return typeError(v, field, "uint64");
  *out = v.get<uint64_t>();
  return {};
}

template <class T, class F>
Error readArray(const ordered_json& v, std::string_view field, std::string_view type,
                std::optional<std::vector<T>>* out, F readOne) {
  if (v.is_null()) {
    out->reset();
    return {};
  }
  if (!v.is_array()) return typeError(v, field, type);
  std::vector<T> vals;
  vals.reserve(v.size());
  for (const ordered_json& e : v) {
    T x{};
    if (Error err = readOne(e, field, &x)) return err;
    vals.push_back(x);
  }
  *out = std::move(vals);
  return {};
}

}  // namespace

Error ParametersLiteral::UnmarshalJSON(std::string_view data) {
  // A text cut short fails with end of stream as its innermost cause (the
  // 32-bit byte form is the bare text).
  Result<ordered_json> parsed = utils::ParseJSON<ordered_json>(data);
  if (!parsed.Ok()) return parsed.Err();
  const ordered_json& doc = parsed.Value();
  if (!doc.is_null() && !doc.is_object()) {
    return utils::Errorf("json: cannot unmarshal {} into value of type rlwe.ParametersLiteral", kindOf(doc));
  }

  // The decoded members; every one starts missing.
  int64_t logN = 0;
  std::optional<std::vector<uint64_t>> q, p;
  std::optional<std::vector<int64_t>> logQ, logP;
  std::optional<nlohmann::json> xe, xs;
  ring::Type ringType = ring::Type::Standard;
  Scale defaultScale;
  bool nttFlag = false;

  if (doc.is_object()) {
    for (const auto& [key, v] : doc.items()) {
      Error err;
      if (equalFold(key, "LogN")) {
        if (!v.is_null()) err = readInt(v, "LogN", &logN);
      } else if (equalFold(key, "Q")) {
        err = readArray<uint64_t>(v, "Q", "[]uint64", &q, readUint64);
      } else if (equalFold(key, "P")) {
        err = readArray<uint64_t>(v, "P", "[]uint64", &p, readUint64);
      } else if (equalFold(key, "LogQ")) {
        err = readArray<int64_t>(v, "LogQ", "[]int", &logQ, readInt);
      } else if (equalFold(key, "LogP")) {
        err = readArray<int64_t>(v, "LogP", "[]int", &logP, readInt);
      } else if (equalFold(key, "Xe") || equalFold(key, "Xs")) {
        std::optional<nlohmann::json>& dst = equalFold(key, "Xe") ? xe : xs;
        if (v.is_null()) {
          dst.reset();
        } else if (v.is_object()) {
          dst = nlohmann::json(v);
        } else {
          err = typeError(v, equalFold(key, "Xe") ? "Xe" : "Xs", "map[string]interface {}");
        }
      } else if (equalFold(key, "RingType")) {
        const std::string raw = v.dump();
        err = ring::UnmarshalJSON(std::span(reinterpret_cast<const uint8_t*>(raw.data()), raw.size()), &ringType);
      } else if (equalFold(key, "DefaultScale")) {
        err = defaultScale.UnmarshalJSON(std::string_view(v.dump()));
      } else if (equalFold(key, "NTTFlag")) {
        if (v.is_boolean()) {
          nttFlag = v.get<bool>();
        } else if (!v.is_null()) {
          err = typeError(v, "NTTFlag", "bool");
        }
      }
      // "LogNthRoot" and unknown members are not read.
      if (err) return err;
    }
  }

  // Distributions are rebuilt before anything is stored, so a refused
  // distribution leaves the literal as it was.
  ring::DistributionParameters newXs = Xs, newXe = Xe;
  if (xs) {
    Result<ring::DistributionParameters> d = ring::ParametersFromMap(*xs);
    if (!d.Ok()) return d.Err();
    newXs = d.Value();
  }
  if (xe) {
    Result<ring::DistributionParameters> d = ring::ParametersFromMap(*xe);
    if (!d.Ok()) return d.Err();
    newXe = d.Value();
  }

  LogN = logN;
  Q = std::move(q);
  P = std::move(p);
  LogQ = std::move(logQ);
  LogP = std::move(logP);
  Xs = newXs;
  Xe = newXe;
  RingType = ringType;
  DefaultScale = defaultScale;
  NTTFlag = nttFlag;
  return {};
}

Error ParametersLiteral::UnmarshalJSON(std::span<const uint8_t> data) {
  return UnmarshalJSON(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

Result<std::string> Parameters::MarshalJSON() const { return writeLiteral(ParametersLiteral()); }

Error Parameters::UnmarshalJSON(std::string_view data) {
  rlwe::ParametersLiteral lit;
  if (Error err = lit.UnmarshalJSON(data)) return err;
  Result<Parameters> r = NewParametersFromLiteral(lit);
  *this = r.HasValue() ? std::move(r).Value() : Parameters();
  return r.Err();
}

Error Parameters::UnmarshalJSON(std::span<const uint8_t> data) {
  return UnmarshalJSON(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

int64_t Parameters::BinarySize() const {
  Result<std::string> s = MarshalJSON();
  return 4 + (s.Ok() ? static_cast<int64_t>(s.Value().size()) : 0);
}

IOResult Parameters::WriteTo(utils::buffer::Sink& sink) const {
  return utils::buffer::WithWriter(sink, [&](utils::buffer::Writer& w) -> IOResult {
    Result<std::string> text = MarshalJSON();
    if (!text.Ok()) return {0, text.Err()};
    const std::string& s = text.Value();
    IOResult r = utils::buffer::WriteAsUint32(w, static_cast<int64_t>(s.size()));
    if (r.err) return r;
    IOResult wr = w.Write(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
    if (wr.err) return {4, utils::Errorf("io.Write.Write: {}", wr.err)};
    return {4 + static_cast<int64_t>(s.size()), w.Flush()};
  });
}

IOResult Parameters::ReadFrom(utils::buffer::Source& source) {
  return utils::buffer::WithReader(source, [&](utils::buffer::Reader& r) -> IOResult {
    int64_t n = 0;
    IOResult h = utils::buffer::ReadAsUint32(r, &n);
    if (h.err) return h;
    // The length word is not trusted for memory: the text grows only by what
    // actually arrives, in steps of at most one chunk.
    std::string text;
    uint8_t chunk[4096];
    int64_t got = 0;
    int idle = 0;
    while (got < n) {
      const int64_t want = std::min<int64_t>(n - got, static_cast<int64_t>(sizeof chunk));
      IOResult rr = r.Read(std::span(chunk, static_cast<size_t>(want)));
      if (rr.n > 0) {
        text.append(reinterpret_cast<const char*>(chunk), static_cast<size_t>(rr.n));
        got += rr.n;
      }
      if (rr.err && got < n) return {4 + got, utils::Errorf("io.Reader.Read: {}", rr.err)};
      // A source that keeps returning nothing without an error would never end.
      idle = rr.n > 0 ? 0 : idle + 1;
      if (idle >= 100) {
        return {4 + got, utils::Errorf("io.Reader.Read: {}", Error::New("multiple Read calls return no data or error"))};
      }
    }
    Error err = UnmarshalJSON(std::string_view(text));
    return {4 + n, err};
  });
}

Result<std::vector<uint8_t>> Parameters::MarshalBinary() const {
  Result<std::string> text = MarshalJSON();
  if (!text.Ok()) return text.Err();
  const std::string& s = text.Value();
  if constexpr (kLinux386) {
    return std::vector<uint8_t>(s.begin(), s.end());
  } else {
    std::vector<uint8_t> out(4 + s.size());
    const uint32_t n = static_cast<uint32_t>(s.size());
    for (int i = 0; i < 4; ++i) out[static_cast<size_t>(i)] = static_cast<uint8_t>(n >> (8 * i));
    std::memcpy(out.data() + 4, s.data(), s.size());
    return out;
  }
}

Error Parameters::UnmarshalBinary(std::span<const uint8_t> data) {
  if constexpr (kLinux386) {
    return UnmarshalJSON(data);
  } else {
    return utils::buffer::UnmarshalBinary(*this, data);
  }
}

}  // namespace pelorin::core::rlwe
