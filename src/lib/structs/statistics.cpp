/*
 * Decrypts a list of encrypted statistic entries into one result per name and writes the results
 * as JSON. Decrypt groups entries through a map from name to result index. Mean and variance are
 * read from slot 0. Quantiles come from decryptQuantiles and are rescaled by
 * DecryptAndNormalizeInv from [0, 1] to the entry's bounds, and then InferStats reads min, median,
 * max and IQR out of the list. MarshalStatisticResults first checks that every figure is finite,
 * then writes each object through ObjectWriter.
 */
#include "lib/structs/statistics.hpp"

#include <cmath>
#include <unordered_map>

#include "lib/sliceutils/sliceutils.hpp"
#include "pelorin/utils/clip.hpp"
#include "pelorin/utils/gofmt.hpp"
#include "pelorin/utils/json_text.hpp"

namespace lib::structs {

namespace {

// Slot 0 of the decrypted ciphertext (real part).
Result<double> DecryptSlot0(pelorin::schemes::ckks::Encoder& encoder, core::rlwe::Decryptor& decryptor,
                            const core::rlwe::Ciphertext& ct) {
  Result<core::rlwe::Plaintext> pt = decryptor.DecryptNew(ct);
  if (pt.Failed()) return pt.Err();
  // The one-element span asks Decode for slot 0 only.
  double v[1] = {0};
  if (Error e = encoder.Decode(pt.Value(), std::span<double>(v))) return e;
  return v[0];
}

// A statistic's name as a message quotes it: the bytes ClipValue keeps,
// escaped within double quotes, and its note after the closing quote.
std::string QuotedName(std::string_view name) {
  // The {:?} spec quotes and escapes only the clipped prefix of the name. The clip note goes after
  // the closing quote.
  return fmt::format("{:?}{}", name.substr(0, utils::ClippedSize(name)), utils::ClipNote(name));
}

// The bounds the platform sent with an entry are finite numbers (they are
// written with the result, and quantiles are scaled by them).
Error CheckBounds(const EncryptedStat& e) {
  // MaxBound is optional, and only a present value is checked.
  if (e.MaxBound && !std::isfinite(*e.MaxBound)) {
    return utils::Errorf("statistic {} has a MaxBound that is not a finite number (got {})",
                         QuotedName(e.Name),
                         utils::FormatFloatV(*e.MaxBound));
  }
  if (!std::isfinite(e.MinBound)) {
    return utils::Errorf("statistic {} has a MinBound that is not a finite number (got {})",
                         QuotedName(e.Name),
                         utils::FormatFloatV(e.MinBound));
  }
  return {};
}

}  // namespace

Result<std::vector<double>> decryptQuantiles(pelorin::schemes::ckks::Encoder& encoder, core::rlwe::Decryptor& decryptor,
                                             const core::rlwe::Ciphertext& ct, uint32_t k) {
  const int64_t maxSlots = encoder.GetParameters().MaxSlots();
  // 2^(k+1) + 1 values; k + 1 >= 62 can never fit.
  if (k >= 61 || (int64_t{1} << (k + 1)) + 1 > maxSlots) {
    return utils::Errorf("QuantilesKValue {} asks for 2^{}+1 values, more than the {} slots of the parameters", k,
                         uint64_t{k} + 1, maxSlots);
  }
  const auto m = static_cast<size_t>((int64_t{1} << (k + 1)) + 1);
  Result<core::rlwe::Plaintext> pt = decryptor.DecryptNew(ct);
  if (pt.Failed()) return pt.Err();
  std::vector<double> values(m, 0.0);
  if (Error e = encoder.Decode(pt.Value(), std::span<double>(values))) return e;
  // Decode checked the slot count of the metadata against the parameters.
  const core::rlwe::MetaData& md = *pt.Value().MetaData;
  // A batched ciphertext holds 2^Cols slots and any other holds N values. For example, Cols = 4
  // gives 16 slots, one too few for the 17 values of k = 3.
  const int64_t held = md.IsBatched ? (int64_t{1} << md.LogDimensions.Cols) : encoder.GetParameters().N();
  // This check can only follow decryption, because the held slot count comes from the decrypted
  // plaintext's metadata.
  if (static_cast<int64_t>(m) > held) {
    return utils::Errorf("QuantilesKValue {} asks for {} values, more than the {} slots of the ciphertext", k, m,
                         held);
  }
  return values;
}

Result<std::vector<double>> DecryptAndNormalizeInv(pelorin::schemes::ckks::Encoder& encoder, core::rlwe::Decryptor& decryptor,
                                                   const core::rlwe::Ciphertext& ct, uint32_t k, double minBound,
                                                   double maxBound) {
  Result<std::vector<double>> values = decryptQuantiles(encoder, decryptor, ct, k);
  if (values.Failed()) return utils::Errorf("decrypting quantiles: {}", values.Err());
  // Worked example with bounds [10, 20] and x = 0.25: fma(-0.25, 20, 10) = 5, and (5 + 20) / 2 =
  // 12.5, which is 10 + 0.25 * 10. An x of 0 maps to (0 + 20) / 2 = 10, and an x of 1 maps to (20
  // + 20) / 2 = 20.
  const double width2 = 2 * (maxBound - minBound);
  return sliceutils::ApplyNew(std::span<const double>(values.Value()), [&](size_t, double x) -> Result<double> {
    return (std::fma(x - 0.5, width2, minBound) + maxBound) * 0.5;
  });
}

void InferStats(StatisticResult& r, uint32_t k) {
  // The k limit is the same one decryptQuantiles uses. When k >= 61, the short-circuit keeps the
  // shift from being evaluated.
  if (!r.Quantiles || k >= 61 || r.Quantiles->size() != (size_t{1} << (k + 1)) + 1)
    utils::Panicf("InferStats: the quantile list does not hold 2^(k+1)+1 values for k = {}", k);
  const std::vector<double>& q = *r.Quantiles;
  // For k = 2, n = 4 and the list holds 9 values. Min is q[0], Median q[4], Max q[8], and IQR is
  // q[6] - q[2].
  const size_t n = size_t{1} << k;
  r.Min = q[0];
  r.Median = q[n];
  r.Max = q[2 * n];
  // For k = 0 the list holds only 3 values and there are no quartile positions, so IQR is 0.
  r.IQR = k >= 1 ? q[n + n / 2] - q[n / 2] : 0.0;
}

Result<std::vector<StatisticResult>> EncryptedStatistics::Decrypt(pelorin::schemes::ckks::Encoder& encoder,
                                                                  core::rlwe::Decryptor& decryptor) const {
  std::vector<StatisticResult> results;
  std::unordered_map<std::string, size_t> byName;
  for (const EncryptedStat& e : Value) {
    // try_emplace inserts only for the first entry of a name. The index it stores, results.size(),
    // becomes that result's position once it is pushed below.
    auto [it, fresh] = byName.try_emplace(e.Name, results.size());
    if (fresh) {
      // Only the first entry's bounds are copied into the result, so those are the bounds checked
      // here. Bounds of later entries are checked only in the quantiles branch.
      if (Error err = CheckBounds(e)) return err;
      StatisticResult r;
      r.Name = e.Name;
      r.Variable = e.Variable;
      r.MaxBound = e.MaxBound;
      r.MinBound = e.MinBound;
      r.QuantilesKValue = e.QuantilesKValue;
      results.push_back(std::move(r));
    }
    // The reference is taken after any push_back, so reallocation cannot invalidate it. It is used
    // only within this iteration.
    StatisticResult& r = results[it->second];
    // An entry whose quantity matches none of the three names leaves its result as the first entry
    // made it.
    if (e.Quantity == kQuantityMean) {
      Result<double> v = DecryptSlot0(encoder, decryptor, e.Ciphertext);
      if (v.Failed()) return utils::Errorf("decrypting mean: {}", v.Err());
      r.Mean = v.Value();
    } else if (e.Quantity == kQuantityVariance) {
      Result<double> v = DecryptSlot0(encoder, decryptor, e.Ciphertext);
      if (v.Failed()) return utils::Errorf("decrypting variance: {}", v.Err());
      r.Variance = v.Value();
      // A variance of 0 decrypts as a tiny number of either sign, and no
      // variance is below 0: the deviation of one that decrypts below 0 is 0
      // (the variance is kept as decrypted).
      r.Stddev = v.Value() <= 0 ? 0.0 : std::sqrt(v.Value());
    } else if (e.Quantity == kQuantityQuantiles) {
      if (!e.MaxBound) {
        return utils::Errorf("decrypting quantiles: statistic {} has no MaxBound", QuotedName(e.Name));
      }
      if (Error err = CheckBounds(e)) return utils::Wrap(err, "decrypting quantiles");
      // The list is sized by this entry's k and read by the result's.
      if (e.QuantilesKValue != r.QuantilesKValue) {
        return utils::Errorf("decrypting quantiles: statistic {} has QuantilesKValue {} here but {} in its first entry",
                             QuotedName(e.Name), e.QuantilesKValue, r.QuantilesKValue);
      }
      Result<std::vector<double>> q =
          DecryptAndNormalizeInv(encoder, decryptor, e.Ciphertext, e.QuantilesKValue, e.MinBound, *e.MaxBound);
      if (q.Failed()) return utils::Errorf("decrypting quantiles: {}", q.Err());
      r.Quantiles = std::move(q).Value();
      // A later quantiles entry replaces the list and recomputes Min, Median, Max and IQR.
      InferStats(r, e.QuantilesKValue);
    }
  }
  return results;
}

// ---- JSON --------------------------------------------------------------------

namespace {

using pelorin::utils::AppendJSONString;

// Appends key-value pairs into out, and first decides whether a comma goes before a key. The
// caller writes the braces.
struct ObjectWriter {
  std::string& out;
  bool first = true;

  void Key(std::string_view k) {
    out += first ? "" : ",";
    first = false;
    AppendJSONString(out, k);
    out.push_back(':');
  }
  Error Number(std::string_view k, double v) {
    // The value is formatted before the key is written, so a failed format leaves no dangling key
    // in out.
    Result<std::string> t = utils::FormatJSONFloat(v);
    if (t.Failed()) return t.Err();
    Key(k);
    out += t.Value();
    return {};
  }
  // An absent value writes nothing and succeeds.
  Error Optional(std::string_view k, const std::optional<double>& v) { return v ? Number(k, *v) : Error(); }
};

// Every figure of the results is a finite number.
Error CheckFinite(std::span<const StatisticResult> results) {
  auto check = [](const std::optional<double>& v) -> Error {
    // The error comes from FormatJSONFloat applied to the non-finite value.
    if (v && !std::isfinite(*v)) return utils::FormatJSONFloat(*v).Err();
    return {};
  };
  for (const StatisticResult& r : results) {
    for (const std::optional<double>* v :
         {&r.IQR, &r.Max, &r.Mean, &r.Median, &r.Min, &r.Stddev, &r.Variance, &r.MaxBound}) {
      if (Error e = check(*v)) return e;
    }
    if (Error e = check(r.MinBound)) return e;
    if (r.Quantiles)
      for (double q : *r.Quantiles)
        if (Error e = check(q)) return e;
  }
  return {};
}

}  // namespace

Result<std::string> MarshalStatisticResults(std::span<const StatisticResult> results) {
  if (Error e = CheckFinite(results)) return e;
  std::string out = "[";
  for (size_t i = 0; i < results.size(); ++i) {
    const StatisticResult& r = results[i];
    if (i > 0) out.push_back(',');
    out.push_back('{');
    ObjectWriter w{out};
    // An empty Name or Variable omits its key, just as a MinBound of 0 and a k of 0 do below.
    if (!r.Name.empty()) {
      w.Key("name");
      AppendJSONString(out, r.Name);
    }
    if (!r.Variable.empty()) {
      w.Key("variable");
      AppendJSONString(out, r.Variable);
    }
    Error e = w.Optional("IQR", r.IQR);
    if (!e) e = w.Optional("max", r.Max);
    if (!e) e = w.Optional("mean", r.Mean);
    if (!e) e = w.Optional("median", r.Median);
    if (!e) e = w.Optional("min", r.Min);
    if (e) return e;
    // The quantiles key is always written, and it is null when no list was decrypted.
    w.Key("quantiles");
    if (!r.Quantiles) {
      out += "null";
    } else {
      out.push_back('[');
      for (size_t k = 0; k < r.Quantiles->size(); ++k) {
        Result<std::string> t = utils::FormatJSONFloat((*r.Quantiles)[k]);
        if (t.Failed()) return t.Err();
        if (k > 0) out.push_back(',');
        out += t.Value();
      }
      out.push_back(']');
    }
    e = w.Optional("stddev", r.Stddev);
    if (!e) e = w.Optional("variance", r.Variance);
    if (!e) e = w.Optional("maxBound", r.MaxBound);
    // A MinBound of 0 is omitted, so a zero bound and an absent one give the same output.
    if (!e && r.MinBound != 0) e = w.Number("minBound", r.MinBound);
    if (e) return e;
    if (r.QuantilesKValue != 0) {
      w.Key("quantilesKValue");
      out += std::to_string(r.QuantilesKValue);
    }
    out.push_back('}');
  }
  out.push_back(']');
  return out;
}

}  // namespace lib::structs
