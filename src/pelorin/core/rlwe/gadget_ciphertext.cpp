/*
 * Accessors, byte form and construction for gadget ciphertexts, plus the step that adds a
 * plaintext times the gadget vector into one or two of them. Level and degree queries read entry
 * [0][0] and panic when it is missing. Both serialization directions handle the digit width first,
 * then the matrix. The gadget addition checks every shape it will write through before changing
 * anything. It then walks the columns in order, scaling its scratch by 2^w between them.
 */
#include "pelorin/core/rlwe/gadget_ciphertext.hpp"

#include <algorithm>

#include "pelorin/utils/buffer/encoding.hpp"

namespace pelorin::core::rlwe {

using utils::Error;
using utils::Errorf;
using utils::Panic;
using utils::Panicf;
using utils::buffer::IOResult;
using utils::buffer::Reader;
using utils::buffer::Sink;
using utils::buffer::Source;
using utils::buffer::Writer;

namespace {

// Returns polynomial 0 of entry [0][0] and panics with op's name when any level of nesting is
// empty.
const ringqp::Poly& firstPoly(const utils::structs::Matrix<VectorQP>& m, const char* op) {
  if (m.empty() || m[0].empty() || m[0][0].empty()) Panicf("cannot {}: gadget ciphertext has no entry", op);
  return m[0][0][0];
}

}  // namespace

// Only rows and columns are checked, so an entry [0][0] with no polynomials gives -1.
int GadgetCiphertext::Degree() const {
  if (!hasFirstEntry()) Panic("cannot Degree: gadget ciphertext has no entry");
  return static_cast<int>(Value[0][0].size()) - 1;
}

int GadgetCiphertext::LevelQ() const { return firstPoly(Value, "LevelQ").LevelQ(); }
int GadgetCiphertext::LevelP() const { return firstPoly(Value, "LevelP").LevelP(); }

std::vector<int> GadgetCiphertext::BaseTwoDecompositionVectorSize() const {
  std::vector<int> out(Value.size());
  for (size_t i = 0; i < Value.size(); ++i) out[i] = static_cast<int>(Value[i].size());
  return out;
}

bool GadgetCiphertext::Equal(const GadgetCiphertext& other) const {
  return BaseTwoDecomposition == other.BaseTwoDecomposition && Value.Equal(other.Value);
}

// The first error stops the write and returns the bytes counted so far. Otherwise n is the sum of
// both parts.
IOResult GadgetCiphertext::WriteTo(Writer& w) const {
  IOResult res = utils::buffer::WriteAsUint64(w, BaseTwoDecomposition);
  if (res.err) return res;
  IOResult rv = Value.WriteTo(w);
  return {res.n + rv.n, rv.err};
}

IOResult GadgetCiphertext::WriteTo(Sink& w) const {
  return utils::buffer::WithWriter(w, [this](Writer& bw) { return WriteTo(bw); });
}

// A matrix read error still reports the bytes of both parts, and the width has already been
// stored.
IOResult GadgetCiphertext::ReadFrom(Reader& r) {
  IOResult res = utils::buffer::ReadAsUint64(r, &BaseTwoDecomposition);
  if (res.err) return res;
  IOResult rv = Value.ReadFrom(r);
  return {res.n + rv.n, rv.err};
}

IOResult GadgetCiphertext::ReadFrom(Source& r) {
  return utils::buffer::WithReader(r, [this](Reader& br) { return ReadFrom(br); });
}

utils::Result<std::vector<uint8_t>> GadgetCiphertext::MarshalBinary() const {
  return utils::buffer::MarshalBinary(*this);
}

Error GadgetCiphertext::UnmarshalBinary(std::span<const uint8_t> data) {
  return utils::buffer::UnmarshalBinary(*this, data);
}

// The row count comes from the parameters, and a negative count yields no rows. A column list
// shorter than the row count throws from at().
GadgetCiphertext NewGadgetCiphertext(const ParameterProvider& params, int degree, int levelQ, int levelP,
                                     int baseTwoDecomposition) {
  const Parameters& p = params.GetRLWEParameters();
  if (baseTwoDecomposition < 0) Panicf("cannot NewGadgetCiphertext: negative BaseTwoDecomposition {}", baseTwoDecomposition);
  const int rows = p.BaseRNSDecompositionVectorSize(levelQ, levelP);
  const std::vector<int> cols = p.BaseTwoDecompositionVectorSize(levelQ, levelP, baseTwoDecomposition);
  GadgetCiphertext ct;
  ct.BaseTwoDecomposition = baseTwoDecomposition;
  ct.Value.resize(static_cast<size_t>(std::max(rows, 0)));
  for (int i = 0; i < rows; ++i) {
    const int c = cols.at(static_cast<size_t>(i));
    auto& row = ct.Value[static_cast<size_t>(i)];
    row.reserve(static_cast<size_t>(c));
    for (int j = 0; j < c; ++j) row.push_back(NewVectorQP(params, degree + 1, levelQ, levelP));
  }
  return ct;
}

Error AddPolyTimesGadgetVectorToGadgetCiphertext(const ring::Poly& pt, std::span<GadgetCiphertext* const> cts,
                                                 const ringqp::Ring& ringQP, ring::Poly& buff) {
  if (cts.empty() || cts[0] == nullptr) Panic("cannot AddPolyTimesGadgetVectorToGadgetCiphertext: no gadget ciphertext");
  const GadgetCiphertext& ct0 = *cts[0];
  const int levelQ = ct0.LevelQ();
  const int levelP = ct0.LevelP();
  if (!ringQP.RingQ) Panic("cannot AddPolyTimesGadgetVectorToGadgetCiphertext: no Q ring");
  const ring::Ring ringQ = ringQP.RingQ->AtLevel(levelQ);

  // Checked before any write, so with more than two ciphertexts both cts and buff stay unchanged.
  if (cts.size() > 2) return Error::New("cannot AddPolyTimesGadgetVectorToGadgetCiphertext: len(cts) should be <= 2");

  // Every gadget ciphertext must have the rows, columns and polynomials that
  // the loop below writes into (a mismatch is caller misuse).
  const std::vector<int> cols = ct0.BaseTwoDecompositionVectorSize();
  // Ciphertext m is written at polynomial m of each entry, so that polynomial must exist and reach
  // levelQ.
  for (size_t m = 0; m < cts.size(); ++m) {
    if (cts[m] == nullptr) Panic("cannot AddPolyTimesGadgetVectorToGadgetCiphertext: nil gadget ciphertext");
    const auto& v = cts[m]->Value;
    if (v.size() != cols.size()) Panic("cannot AddPolyTimesGadgetVectorToGadgetCiphertext: gadget shapes differ");
    for (size_t i = 0; i < v.size(); ++i) {
      if (v[i].size() < static_cast<size_t>(cols[i]))
        Panic("cannot AddPolyTimesGadgetVectorToGadgetCiphertext: gadget shapes differ");
      for (const VectorQP& e : v[i]) {
        if (e.size() <= m || e[m].LevelQ() < levelQ)
          Panic("cannot AddPolyTimesGadgetVectorToGadgetCiphertext: entry too small");
      }
    }
  }

  // g is the number of Q moduli per RNS digit. It is levelP + 1 with a P part, and otherwise 1,
  // making each digit a single modulus.
  int g = 1;
  if (levelP >= 0) {
    if (!ringQP.RingP) Panic("cannot AddPolyTimesGadgetVectorToGadgetCiphertext: no P ring");
    const ring::Ring ringP = ringQP.RingP->AtLevel(levelP);
    ringQ.MulScalarBigint(pt, ringP.Modulus(), buff);
    g = levelP + 1;
  } else {
    buff.CopyLvl(levelQ, pt);
  }

  const auto& subRings = ringQ.SubRings();
  const int maxCols = cols.empty() ? 0 : *std::max_element(cols.begin(), cols.end());
  const int64_t w = ct0.BaseTwoDecomposition;
  // A width outside 0..63 gives factor 0. With w = 0 the factor is 1 and buff stays pt·P.
  const uint64_t factor = (w >= 0 && w < 64) ? (uint64_t{1} << w) : 0;

  for (int j = 0; j < maxCols; ++j) {
    for (size_t i = 0; i < cols.size(); ++i) {
      if (cols[i] <= j) continue;
      for (int l = 0; l < g; ++l) {
        // Digit i covers moduli i·g .. i·g + g - 1, and the last digit may stop early. Example:
        // levelQ = 4 and levelP = 1 give g = 2 and digits {0,1}, {2,3} and {4}, so A = 5 breaks.
        const int A = static_cast<int>(i) * g + l;
        if (A > levelQ) break;
        const uint64_t q = subRings[static_cast<size_t>(A)]->Modulus;
        std::span<const uint64_t> src = buff.Row(A);
        for (size_t m = 0; m < cts.size(); ++m) {
          std::span<uint64_t> dst = cts[m]->Value[i][static_cast<size_t>(j)][m].Q.Row(A);
          const size_t n = std::min(src.size(), dst.size());
          for (size_t k = 0; k < n; ++k) {
            // Both addends are below q, so one conditional subtraction keeps the sum reduced.
            uint64_t s = dst[k] + src[k];
            if (s >= q) s -= q;
            dst[k] = s;
          }
        }
      }
    }
    // After column j, buff holds pt·P·2^(w·(j+1)), ready for column j + 1.
    ringQ.MulScalar(buff, factor, buff);
  }
  return {};
}

}  // namespace pelorin::core::rlwe
