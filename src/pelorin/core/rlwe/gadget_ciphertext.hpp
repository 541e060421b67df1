#pragma once
// Gadget ciphertexts: a matrix of VectorQP entries, entry [i][j] an RLWE
// encryption over Q and P of a secret times gadget element (i, j). Row i is
// RNS digit i (the Q moduli i·g .. i·g + g - 1 that exist, g = levelP + 1, or
// 1 without a P part); column j is base-2 digit j (factor 2^(w·j)). Entries
// are in the NTT domain and Montgomery form in both parts.
//
// Byte form (little-endian):
//   w (8) | R (8) | per row: C_i (8) | per entry: D (8) | D ringqp::Poly forms
// Size 16 + Σ_rows (8 + Σ_entries (8 + Σ polynomial sizes)).
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "pelorin/core/rlwe/keys.hpp"
#include "pelorin/core/rlwe/parameters.hpp"
#include "pelorin/ring/poly.hpp"
#include "pelorin/ring/ringqp/ringqp.hpp"
#include "pelorin/utils/buffer/buffer.hpp"
#include "pelorin/utils/errors.hpp"
#include "pelorin/utils/structs/matrix.hpp"

namespace pelorin::core::rlwe {

class GadgetCiphertext {
 public:
  static constexpr std::string_view kTypeName = "*rlwe.GadgetCiphertext";

  // w, the bit width of each base-2 digit; 0 means no base-2 decomposition.
  int64_t BaseTwoDecomposition = 0;
  // Row i = RNS digit i, column j = base-2 digit j.
  utils::structs::Matrix<VectorQP> Value;

  GadgetCiphertext() = default;
  GadgetCiphertext(int64_t baseTwoDecomposition, utils::structs::Matrix<VectorQP> value)
      : BaseTwoDecomposition(baseTwoDecomposition), Value(std::move(value)) {}

  // Queries on entry [0][0]; a gadget ciphertext without rows or columns is a
  // programming fault.
  int Degree() const;
  int LevelQ() const;
  int LevelP() const;
  // Number of rows (RNS digits).
  int BaseRNSDecompositionVectorSize() const { return static_cast<int>(Value.size()); }
  // Column count of each row.
  std::vector<int> BaseTwoDecompositionVectorSize() const;

  // Same BaseTwoDecomposition and deeply equal matrices.
  bool Equal(const GadgetCiphertext& other) const;
  GadgetCiphertext CopyNew() const { return GadgetCiphertext(BaseTwoDecomposition, Value.CopyNew()); }

  int64_t BinarySize() const { return 8 + Value.BinarySize(); }
  utils::buffer::IOResult WriteTo(utils::buffer::Writer& w) const;
  utils::buffer::IOResult WriteTo(utils::buffer::Sink& w) const;
  // Adopts the stored shapes, reusing storage where large enough.
  utils::buffer::IOResult ReadFrom(utils::buffer::Reader& r);
  utils::buffer::IOResult ReadFrom(utils::buffer::Source& r);
  utils::Result<std::vector<uint8_t>> MarshalBinary() const;
  utils::Error UnmarshalBinary(std::span<const uint8_t> data);

 protected:
  // True when the matrix has an entry [0][0].
  bool hasFirstEntry() const { return !Value.empty() && !Value[0].empty(); }
};

// Zero gadget ciphertext of the shape the parameters give for (levelQ,
// levelP, w): BaseRNSDecompositionVectorSize(levelQ, levelP) rows, row i with
// BaseTwoDecompositionVectorSize(levelQ, levelP, w)[i] columns, every entry
// NewVectorQP(params, degree + 1, levelQ, levelP).
GadgetCiphertext NewGadgetCiphertext(const ParameterProvider& params, int degree, int levelQ, int levelP,
                                     int baseTwoDecomposition);

// Adds pt · P · 2^(w·j) into the Q rows of digit i of entry [i][j]: into
// polynomial 0 of every entry of cts[0] and, when given, polynomial 1 of
// every entry of cts[1]. P is the product of the P moduli 0..levelP of cts[0]
// (1 without a P part). pt must be in the entries' domain and form, with
// reduced rows; buff is scratch with at least levelQ + 1 rows (overwritten).
// More than two gadget ciphertexts: error, nothing changed.
utils::Error AddPolyTimesGadgetVectorToGadgetCiphertext(const ring::Poly& pt, std::span<GadgetCiphertext* const> cts,
                                                        const ringqp::Ring& ringQP, ring::Poly& buff);

}  // namespace pelorin::core::rlwe
