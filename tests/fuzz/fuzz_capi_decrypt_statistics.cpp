// DecryptStatistics: the CBOR list of encrypted statistics from the host,
// for the operator whose key encrypted the seeds. A list that decrypts gives
// a JSON array of results.
#include <cmath>
#include <cstring>

#include "fuzz_capi.hpp"
#include "internal/python/cryptoso/operators.hpp"
#include "pelorin/core/rlwe/encryptor.hpp"
#include "pkg/common/serialization/binarycodec.hpp"

namespace fc = fuzz::capi;

namespace {

namespace ckks = pelorin::schemes::ckks;
namespace rlwe = pelorin::core::rlwe;

// The byte form of an encryption of values under the operator's secret key.
fuzz::Bytes Encrypted(const std::vector<double>& values) {
  // Encrypts under the ready operator's secret key rather than its public one, at the top level;
  // any failure aborts, since a seed must be a valid ciphertext.
  auto op = internal::python::cryptoso::GetCkksOperator(fc::ReadyOperator().c_str());
  if (!op.Ok()) std::abort();
  const ckks::Parameters& params = op.Value()->Params;
  rlwe::Plaintext pt = ckks::NewPlaintext(params, params.MaxLevel());
  if (op.Value()->Encoder->Encode(std::span<const double>(values), pt)) std::abort();
  auto enc = rlwe::NewEncryptor(params, op.Value()->CryptoSystem->Keys->SecretKey);
  if (!enc.Ok()) std::abort();
  auto ct = enc.Value().EncryptNew(pt);
  if (!ct.Ok()) std::abort();
  auto b = ct.Value().MarshalBinary();
  if (!b.Ok()) std::abort();
  return b.Value();
}

// CBOR items in their shortest forms.
void Head(fuzz::Bytes& b, uint8_t major, uint64_t v) {
  // Writes a CBOR head: the major type in the top three bits, then the value in the same byte if
  // below 24, else in 1, 2, 4 or 8 big-endian bytes marked by 24 to 27; for example, 300 takes two
  // bytes, giving m|25, 0x01, 0x2c.
  const auto m = static_cast<uint8_t>(major << 5);
  if (v < 24) {
    b.push_back(static_cast<uint8_t>(m | v));
    return;
  }
  const int n = v <= 0xff ? 1 : v <= 0xffff ? 2 : v <= 0xffffffff ? 4 : 8;
  b.push_back(static_cast<uint8_t>(m | (n == 1 ? 24 : n == 2 ? 25 : n == 4 ? 26 : 27)));
  for (int i = n - 1; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void Text(fuzz::Bytes& b, std::string_view t) {
  Head(b, 3, t.size());
  b.insert(b.end(), t.begin(), t.end());
}
// 0xfb is major type 7 with 27: an 8-byte IEEE double, written most significant byte first.
void Double(fuzz::Bytes& b, double x) {
  uint64_t bits;
  std::memcpy(&bits, &x, 8);
  b.push_back(0xfb);
  for (int i = 7; i >= 0; --i) b.push_back(static_cast<uint8_t>(bits >> (8 * i)));
}

struct Entry {
  const char* name;
  const char* quantity;
  std::vector<double> values;
  uint32_t k;
};

// The list as the platform writes it: a map per entry, bounds [-10, 20].
fuzz::Bytes List(const std::vector<Entry>& entries) {
  fuzz::Bytes b;
  // Each map's head counts 7 pairs, which must match the seven keys written below.
  Head(b, 4, entries.size());
  for (const Entry& e : entries) {
    Head(b, 5, 7);
    Text(b, "Name");
    Text(b, e.name);
    Text(b, "Variable");
    Text(b, "v");
    Text(b, "Quantity");
    Text(b, e.quantity);
    Text(b, "Ciphertext");
    // The ciphertext goes in as a CBOR byte string, not as a text or an array.
    const fuzz::Bytes ct = pkg::common::serialization::EncodeCBORByteString(Encrypted(e.values));
    b.insert(b.end(), ct.begin(), ct.end());
    Text(b, "MaxBound");
    Double(b, 20);
    Text(b, "MinBound");
    // Major type 1 with 9 is the CBOR negative integer -1-9 = -10, so MinBound is an integer while
    // MaxBound is a double.
    Head(b, 1, 9);
    Text(b, "QuantilesKValue");
    Head(b, 0, e.k);
  }
  return b;
}

}  // namespace

std::vector<fuzz::Bytes> fc::Seeds() {
  const std::vector<double> q2 = {0, 0.1, 0.2, 0.4, 0.5, 0.6, 0.8, 0.9, 1};
  // Beyond the three lists come an empty array, a CBOR null, an indefinite-length array holding an
  // unfinished indefinite map with only a Name, and an empty input.
  return {
      List({{"x", "mean", {2.5}, 0}, {"x", "variance", {1.5}, 0}, {"x", "quantiles", q2, 2}}),
      List({{"y", "quantiles", {0.25, 0.5, 0.75}, 0}, {"z", "variance", {-1}, 0}, {"z", "median", {3}, 0}}),
      List({{"x", "quantiles", q2, 3}}),  // more quantiles than slots
      {0x80},
      {0xf6},
      {0x9f, 0xbf, 0x64, 'N', 'a', 'm', 'e', 0x61, 'a', 0xff, 0xff},
      {},
  };
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The same operator that Encrypted used for the seeds, so their lists can decrypt.
  std::string id = fc::ReadyOperator();
  fc::Buffer in({data, size});
  const std::optional<std::string> json =
      fc::CString(DecryptStatistics(id.data(), in.data(), in.size()), "DecryptStatistics");
  // Only a success is checked; the shortest array that passes is "[]".
  if (json) FUZZ_REQUIRE(json->size() >= 2 && json->front() == '[' && json->back() == ']', "not a JSON array: {}", *json);
  return 0;
}
