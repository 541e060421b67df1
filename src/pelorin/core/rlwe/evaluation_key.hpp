#pragma once
// Key-switching keys and the sets through which evaluators find them.
//
// An EvaluationKey is a gadget ciphertext switching from one secret to
// another. A compressed key (its entries hold only their first polynomial)
// carries the 32-byte seed of the keyed stream from which Expand regenerates
// the second polynomials, in row-major order at the key's levels, Q part then
// P part. The 32-bit flavour has no compressed keys and no seed.
//
// Byte forms (little-endian):
//   EvaluationKey, RelinearizationKey  gadget form | seed (32, compressed keys only)
//   GaloisKey           GaloisElement (8) | NthRoot (8) | evaluation-key form
//   MemEvaluationKeySet has_rlk (1) | [rlk form] | has_map (1) |
//                       [count (4) | per entry, ascending: element (8) | Galois-key form]
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "pelorin/config.hpp"
#include "pelorin/core/rlwe/gadget_ciphertext.hpp"
#include "pelorin/core/rlwe/parameters.hpp"
#include "pelorin/utils/buffer/buffer.hpp"
#include "pelorin/utils/errors.hpp"
#include "pelorin/utils/structs/map.hpp"

namespace pelorin::core::rlwe {

// What a key generation is asked for; absent fields take the defaults below.
struct EvaluationKeyParameters {
  std::optional<int> LevelQ;                // default: MaxLevelQ
  std::optional<int> LevelP;                // default: MaxLevelP
  std::optional<int> BaseTwoDecomposition;  // default: 0
  // Seeded (compressed) keys; ignored in the 32-bit flavour, which has none.
  bool Compressed = false;
};

struct ResolvedEvaluationKeyParameters {
  int LevelQ = 0;
  int LevelP = -1;
  int BaseTwoDecomposition = 0;
  bool Compressed = false;
};

// An empty list gives (MaxLevelQ, MaxLevelP, 0, false); otherwise only the
// first element counts, absent fields taking their defaults.
ResolvedEvaluationKeyParameters ResolveEvaluationKeyParameters(const Parameters& params,
                                                               std::span<const EvaluationKeyParameters> evkParams);

inline constexpr size_t kEvaluationKeySeedSize = 32;

class EvaluationKey : public GadgetCiphertext {
 public:
  static constexpr std::string_view kTypeName = "*rlwe.EvaluationKey";

  // Seed of the keyed stream that regenerates the second polynomials of a
  // compressed key.
  std::optional<std::array<uint8_t, kEvaluationKeySeedSize>> Seed;

  EvaluationKey() = default;
  explicit EvaluationKey(GadgetCiphertext ct) : GadgetCiphertext(std::move(ct)) {}

  // Entry [0][0] holds a single polynomial (always false in the 32-bit
  // flavour). A key without entries is a programming fault.
  bool IsCompressed() const;

  // Regenerates the second polynomials of a compressed key in place from its
  // seed. buffer, when given, is a degree-0 gadget ciphertext of the key's
  // shape whose polynomials receive them (it is handed over to the key). A key
  // that is not compressed, has no seed, or whose shape the buffer (or the
  // parameters) do not fit is an error and is left unchanged.
  utils::Error Expand(const ParameterProvider& params, std::optional<GadgetCiphertext> buffer = std::nullopt);

  EvaluationKey CopyNew() const;

  int64_t BinarySize() const;
  utils::buffer::IOResult WriteTo(utils::buffer::Writer& w) const;
  utils::buffer::IOResult WriteTo(utils::buffer::Sink& w) const;
  // After the gadget form, when entry [0][0] holds one polynomial, 32 seed
  // bytes follow; they become the seed only when all 32 were read (a short
  // seed is an end-of-stream error). A key read without entries is taken as
  // not compressed.
  utils::buffer::IOResult ReadFrom(utils::buffer::Reader& r);
  utils::buffer::IOResult ReadFrom(utils::buffer::Source& r);
  utils::Result<std::vector<uint8_t>> MarshalBinary() const;
  utils::Error UnmarshalBinary(std::span<const uint8_t> data);

 protected:
  // Compressed and with a seed section in the byte form.
  bool hasSeedSection() const;
};

// The evaluation key from s² to s.
class RelinearizationKey : public EvaluationKey {
 public:
  static constexpr std::string_view kTypeName = "*rlwe.RelinearizationKey";

  RelinearizationKey() = default;
  explicit RelinearizationKey(EvaluationKey evk) : EvaluationKey(std::move(evk)) {}

  RelinearizationKey CopyNew() const { return RelinearizationKey(EvaluationKey::CopyNew()); }
};

// The evaluation key of the automorphism X -> X^GaloisElement.
class GaloisKey : public EvaluationKey {
 public:
  static constexpr std::string_view kTypeName = "*rlwe.GaloisKey";

  uint64_t GaloisElement = 0;
  // NthRoot of the Q ring for which the element is defined.
  uint64_t NthRoot = 0;

  GaloisKey() = default;

  GaloisKey CopyNew() const;

  // The gadget ciphertexts only; in the 32-bit flavour also GaloisElement
  // and NthRoot.
  using GadgetCiphertext::Equal;
  bool Equal(const GaloisKey& other) const;

  int64_t BinarySize() const { return 16 + EvaluationKey::BinarySize(); }
  utils::buffer::IOResult WriteTo(utils::buffer::Writer& w) const;
  utils::buffer::IOResult WriteTo(utils::buffer::Sink& w) const;
  utils::buffer::IOResult ReadFrom(utils::buffer::Reader& r);
  utils::buffer::IOResult ReadFrom(utils::buffer::Source& r);
  utils::Result<std::vector<uint8_t>> MarshalBinary() const;
  utils::Error UnmarshalBinary(std::span<const uint8_t> data);
};

namespace detail {
// The shape the key generator fills: degree 1 (0 when compressed), NthRoot
// of the parameters' Q ring, GaloisElement 0 until the generator sets it.
GaloisKey NewGaloisKey(const ParameterProvider& params, int levelQ, int levelP, int baseTwoDecomposition,
                       bool compressed);
}  // namespace detail

// How evaluators look keys up.
class EvaluationKeySet {
 public:
  virtual ~EvaluationKeySet() = default;
  virtual utils::Result<const GaloisKey*> GetGaloisKey(uint64_t galEl) const = 0;
  virtual std::vector<uint64_t> GetGaloisKeysList() const = 0;
  virtual utils::Result<const RelinearizationKey*> GetRelinearizationKey() const = 0;
  virtual std::shared_ptr<EvaluationKeySet> ShallowCopy() const = 0;
};

using GaloisKeyMap = utils::structs::Map<uint64_t, GaloisKey>;

// The in-memory key set. Holders of a set (and of its ShallowCopy) share the
// keys it refers to.
class MemEvaluationKeySet final : public EvaluationKeySet {
 public:
  static constexpr std::string_view kTypeName = "*rlwe.MemEvaluationKeySet";

  std::shared_ptr<rlwe::RelinearizationKey> RelinearizationKey;
  // Absent and empty differ in the byte form.
  std::shared_ptr<GaloisKeyMap> GaloisKeys;

  // "GaloisKey[g] is nil" when g is not held.
  utils::Result<const GaloisKey*> GetGaloisKey(uint64_t galEl) const override;
  // The elements held (ascending); empty when the map is absent.
  std::vector<uint64_t> GetGaloisKeysList() const override;
  // "RelinearizationKey is nil" when there is none.
  utils::Result<const rlwe::RelinearizationKey*> GetRelinearizationKey() const override;
  // A set sharing the same keys (no key is copied).
  std::shared_ptr<EvaluationKeySet> ShallowCopy() const override;

  int64_t BinarySize() const;
  utils::buffer::IOResult WriteTo(utils::buffer::Writer& w) const;
  utils::buffer::IOResult WriteTo(utils::buffer::Sink& w) const;
  // A flag byte other than 1 means the member does not follow and is left as
  // it was; a relinearization key or map is made when absent.
  utils::buffer::IOResult ReadFrom(utils::buffer::Reader& r);
  utils::buffer::IOResult ReadFrom(utils::buffer::Source& r);
  utils::Result<std::vector<uint8_t>> MarshalBinary() const;
  utils::Error UnmarshalBinary(std::span<const uint8_t> data);
};

// A key set holding the relinearization key (may be null) and every Galois
// key filed under its own GaloisElement (a later key of the same element
// replaces an earlier one). The Galois map is present even when empty.
std::shared_ptr<MemEvaluationKeySet> NewMemEvaluationKeySet(std::shared_ptr<RelinearizationKey> rlk,
                                                            std::vector<GaloisKey> galoisKeys);

}  // namespace pelorin::core::rlwe
