// JSON and byte forms of RLWE parameters.
//
// The JSON text is written by hand so that it matches the peers byte for
// byte: a compact object whose members follow the literal's field order, each
// left out when empty except "LogN" and "DefaultScale". Reading streams the
// text's members into the literal (utils::ReadJSONMembers) with the decoding
// rules of the peers: member names match by the peers' case folding (the last
// match in the text wins), integers refuse fractions, exponents and values
// outside their type, null leaves a member absent.
#include <nlohmann/json.hpp>

#include <cstring>

#include "pelorin/core/rlwe/detail/json_members.hpp"
#include "pelorin/core/rlwe/parameters.hpp"
#include "pelorin/utils/buffer/buffer.hpp"
#include "pelorin/utils/buffer/encoding.hpp"
#include "pelorin/utils/json_input.hpp"

namespace pelorin::core::rlwe {

using utils::buffer::IOResult;

namespace {

// The literal as its JSON object; members in field order, empty ones left out.
Result<std::string> writeLiteral(const ParametersLiteral& lit) {
  std::string s = "{\"LogN\":" + std::to_string(lit.LogN);
  if (lit.LogNthRoot != 0) s += ",\"LogNthRoot\":" + std::to_string(lit.LogNthRoot);
  if (lit.Q && !lit.Q->empty()) {
    s += ",\"Q\":";
    detail::AppendIntArray(s, *lit.Q);
  }
  if (lit.P && !lit.P->empty()) {
    s += ",\"P\":";
    detail::AppendIntArray(s, *lit.P);
  }
  if (lit.LogQ && !lit.LogQ->empty()) {
    s += ",\"LogQ\":";
    detail::AppendIntArray(s, *lit.LogQ);
  }
  if (lit.LogP && !lit.LogP->empty()) {
    s += ",\"LogP\":";
    detail::AppendIntArray(s, *lit.LogP);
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

}  // namespace

Error ParametersLiteral::UnmarshalJSON(std::string_view data) {
  // The decoded members; every one starts missing.
  int64_t logN = 0;
  std::optional<std::vector<uint64_t>> q, p;
  std::optional<std::vector<int64_t>> logQ, logP;
  std::optional<std::vector<ring::DistributionMember>> xe, xs;
  ring::Type ringType = ring::Type::Standard;
  Scale defaultScale;
  bool nttFlag = false;

  // The members read, in the order they are tested; "LogNthRoot" and unknown
  // members are not read.
  enum Field { kLogN, kQ, kP, kLogQ, kLogP, kXe, kXs, kRingType, kDefaultScale, kNTTFlag, kNone };
  static constexpr std::string_view kNames[] = {"LogN", "Q",        "P",            "LogQ",   "LogP",
                                                "Xe",   "Xs",       "RingType",     "DefaultScale", "NTTFlag"};
  const auto field = [](std::string_view key) {
    for (int f = 0; f < kNone; ++f) {
      if (utils::KeyEqualFold(key, kNames[f])) return static_cast<Field>(f);
    }
    return kNone;
  };
  const auto keep = [&field](std::string_view key) {
    switch (field(key)) {
      case kQ:
      case kP:
      case kLogQ:
      case kLogP:
        return detail::JsonKeep::Array();
      case kXe:
      case kXs:
        return detail::KeepDistribution();
      case kDefaultScale:
        return detail::JsonKeep::Object([](std::string_view n) { return n == "Value" || n == "Mod"; });
      case kNone:
        return detail::JsonKeep::Skip();
      default:
        return detail::JsonKeep::Head();
    }
  };
  const auto take = [&](std::string_view key, detail::JsonMember& m) -> Error {
    const detail::Json& v = m.head;
    switch (field(key)) {
      case kLogN:
        return detail::ReadInt(v, "LogN", &logN);
      case kQ:
        return detail::ReadArray<uint64_t>(m, "Q", "[]uint64", &q, detail::ReadUint64);
      case kP:
        return detail::ReadArray<uint64_t>(m, "P", "[]uint64", &p, detail::ReadUint64);
      case kLogQ:
        return detail::ReadArray<int64_t>(m, "LogQ", "[]int", &logQ, detail::ReadInt);
      case kLogP:
        return detail::ReadArray<int64_t>(m, "LogP", "[]int", &logP, detail::ReadInt);
      case kXe:
        return detail::ReadObject(m, "Xe", &xe);
      case kXs:
        return detail::ReadObject(m, "Xs", &xs);
      case kRingType:
        return ring::TypeFromJSON(v, &ringType);
      case kDefaultScale:
        // A null scale is refused as a scale text "null" is.
        return defaultScale.UnmarshalJSONMember(v, m.Find("Value"), m.Find("Mod"));
      case kNTTFlag:
        if (v.is_boolean()) {
          nttFlag = v.get<bool>();
        } else if (!v.is_null()) {
          return detail::TypeError(v, "NTTFlag", "bool");
        }
        return {};
      default:
        return {};
    }
  };
  // A text cut short fails with end of stream as its innermost cause (the
  // 32-bit byte form is the bare text).
  utils::JsonLeaf doc;
  if (Error err = utils::ReadJSONMembers(data, &doc, keep, take)) return err;
  if (!doc.is_null() && !doc.is_object()) {
    return utils::Errorf("json: cannot unmarshal {} into value of type rlwe.ParametersLiteral", detail::KindOf(doc));
  }

  // Distributions are rebuilt before anything is stored, so a refused
  // distribution leaves the literal as it was.
  ring::DistributionParameters newXs = Xs, newXe = Xe;
  if (xs) {
    Result<ring::DistributionParameters> d = ring::ParametersFromMembers(*xs);
    if (!d.Ok()) return d.Err();
    newXs = d.Value();
  }
  if (xe) {
    Result<ring::DistributionParameters> d = ring::ParametersFromMembers(*xe);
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
