/*
 * Implements key-switching keys and an in-memory key set: resolving key-generation options,
 * regenerating the second polynomials of seeded keys, and the byte form of each type.
 * EvaluationKey appends a 32-byte seed to the gadget form only when entry [0][0] holds one
 * polynomial, so hasSeedSection decides both what WriteTo emits and what ReadFrom expects.
 * GaloisKey writes its element and NthRoot before that form, and MemEvaluationKeySet writes a
 * presence flag before each optional member. Expand works on the one-polynomial shape produced by
 * reading or by compressed generation, and appends the sampled polynomials to every entry.
 */
#include "pelorin/core/rlwe/evaluation_key.hpp"

#include <fmt/ranges.h>

#include <algorithm>

#include "pelorin/ring/ringqp/sampler.hpp"
#include "pelorin/utils/buffer/encoding.hpp"
#include "pelorin/utils/sampling/prng.hpp"

namespace pelorin::core::rlwe {

using utils::Error;
using utils::Errorf;
using utils::Panic;
using utils::Result;
using utils::buffer::IOResult;
using utils::buffer::Reader;
using utils::buffer::Sink;
using utils::buffer::Source;
using utils::buffer::Writer;

ResolvedEvaluationKeyParameters ResolveEvaluationKeyParameters(const Parameters& params,
                                                               std::span<const EvaluationKeyParameters> evkParams) {
  // Defaults are the parameters' top levels, no base-two decomposition and uncompressed; for
  // example, MaxLevelQ 5 and MaxLevelP 1 with an empty list give (5, 1, 0, false).
  ResolvedEvaluationKeyParameters r{params.MaxLevelQ(), params.MaxLevelP(), 0, false};
  if (evkParams.empty()) return r;
  // Only the first element is consulted; any further elements are ignored.
  const EvaluationKeyParameters& e = evkParams.front();
  if (e.LevelQ) r.LevelQ = *e.LevelQ;
  if (e.LevelP) r.LevelP = *e.LevelP;
  if (e.BaseTwoDecomposition) r.BaseTwoDecomposition = *e.BaseTwoDecomposition;
  // In the kLinux386 build Compressed stays false whatever was asked, so seeded keys never come
  // from here.
  if constexpr (!kLinux386) r.Compressed = e.Compressed;
  return r;
}

// ---- EvaluationKey ----

bool EvaluationKey::IsCompressed() const {
  // Panics instead of answering, since a key without entries has no shape to inspect.
  if (!hasFirstEntry()) Panic("cannot IsCompressed: gadget ciphertext has no entry");
  if constexpr (kLinux386) return false;
  // A compressed entry stores only its first polynomial; an uncompressed entry stores two.
  return Value[0][0].size() == 1;
}

bool EvaluationKey::hasSeedSection() const {
  if constexpr (kLinux386) return false;
  // Unlike IsCompressed, this returns false on a key with no entries instead of panicking, so an
  // entryless key is written and read without a seed.
  return hasFirstEntry() && Value[0][0].size() == 1;
}

EvaluationKey EvaluationKey::CopyNew() const {
  // The base copy builds the gadget part; the seed lives only in this class, so it is copied
  // separately.
  EvaluationKey out(GadgetCiphertext::CopyNew());
  out.Seed = Seed;
  return out;
}

Error EvaluationKey::Expand(const ParameterProvider& params, std::optional<GadgetCiphertext> buffer) {
  if constexpr (kLinux386) {
    (void)params;
    (void)buffer;
    return Error::New("evaluation key is not compressed");
  } else {
    // Every check up to the sampling loop returns before the key is touched, so a failing call
    // leaves the key as it was.
    if (!hasSeedSection()) return Error::New("evaluation key is not compressed");
    if (!Seed) return Error::New("seed is missing");

    const Parameters& p = params.GetRLWEParameters();
    // Entry [0][0] sets the reference levels that every other entry, the buffer and the parameters
    // are checked against.
    const int levelQ = LevelQ();
    const int levelP = LevelP();
    // A key read from bytes may have any shape: its entries must all be single
    // polynomials at one pair of levels that the parameters have.
    for (size_t i = 0; i < Value.size(); ++i) {
      for (size_t j = 0; j < Value[i].size(); ++j) {
        const VectorQP& e = Value[i][j];
        if (e.size() != 1) return Error::New("evaluation key is not compressed");
        if (e[0].LevelQ() != levelQ || e[0].LevelP() != levelP) {
          return Errorf("cannot Expand: entry [{}][{}] is at levels ({}, {}) but entry [0][0] at ({}, {})", i, j,
                        e[0].LevelQ(), e[0].LevelP(), levelQ, levelP);
        }
      }
    }
    // levelP has only an upper bound here; levelQ must lie in 0..MaxLevelQ.
    if (levelQ < 0 || levelQ > p.MaxLevelQ() || levelP > p.MaxLevelP()) {
      return Errorf("cannot Expand: key levels ({}, {}) exceed the parameters' ({}, {})", levelQ, levelP,
                    p.MaxLevelQ(), p.MaxLevelP());
    }
    // Rejects decompositions outside 0..64 before they reach the parameter shape computation and
    // NewGadgetCiphertext.
    if (BaseTwoDecomposition < 0 || BaseTwoDecomposition > 64) {
      return Errorf("cannot Expand: invalid BaseTwoDecomposition {}", BaseTwoDecomposition);
    }

    // The key's own shape is the reference that both branches below compare against.
    const int rows = BaseRNSDecompositionVectorSize();
    const std::vector<int> cols = BaseTwoDecompositionVectorSize();

    if (!buffer) {
      // The buffer made from the parameters must fit the key: compare the
      // shapes first so that a foreign key never makes an oversized buffer.
      const int wantRows = p.BaseRNSDecompositionVectorSize(levelQ, levelP);
      std::vector<int> wantCols = p.BaseTwoDecompositionVectorSize(levelQ, levelP, static_cast<int>(BaseTwoDecomposition));
      // Truncated or zero-padded to wantRows counts (never below zero), so the vector comparison
      // covers exactly the rows that exist; for example, wantRows 3 keeps three counts.
      wantCols.resize(static_cast<size_t>(std::max(wantRows, 0)));
      if (rows != wantRows || cols != wantCols) {
        return Errorf("cannot Expand: key shape {} rows [{}] does not match the parameters' {} rows [{}] at levels ({}, {})", rows,
                      fmt::join(cols, " "), wantRows, fmt::join(wantCols, " "), levelQ, levelP);
      }
      // Degree 0 gives each entry a single polynomial, the slot that the sampler fills and the key
      // then takes over.
      buffer = NewGadgetCiphertext(params, 0, levelQ, levelP, static_cast<int>(BaseTwoDecomposition));
    } else {
      const GadgetCiphertext& b = *buffer;
      // Quick check on the first entry; the loop below checks every entry again.
      if (!b.Value.empty() && !b.Value[0].empty() && b.Value[0][0].size() != 1) {
        return Errorf("invalid buffer, degree should be 0 but is {}", static_cast<int>(b.Value[0][0].size()) - 1);
      }
      if (b.BaseRNSDecompositionVectorSize() != rows) {
        return Errorf("invalid buffer BaseRNSDecompositionVectorSize, should be {} but is {}", rows,
                      b.BaseRNSDecompositionVectorSize());
      }
      const std::vector<int> bcols = b.BaseTwoDecompositionVectorSize();
      if (bcols != cols) {
        return Errorf("invalid buffer BaseTwoDecompositionVectorSize, should be [{}] but is [{}]", fmt::join(cols, " "),
                      fmt::join(bcols, " "));
      }
      if (b.LevelQ() != levelQ) return Errorf("invalid buffer levelQ, should be {} but is {}", levelQ, b.LevelQ());
      if (b.LevelP() != levelP) return Errorf("invalid buffer levelP, should be {} but is {}", levelP, b.LevelP());
      for (size_t i = 0; i < b.Value.size(); ++i) {
        for (size_t j = 0; j < b.Value[i].size(); ++j) {
          const VectorQP& e = b.Value[i][j];
          if (e.size() != 1) return Errorf("invalid buffer, degree should be 0 but is {}", static_cast<int>(e.size()) - 1);
          // CheckKeyShape validates each buffer polynomial at the key's levels against the
          // parameters, so the sampler only writes into polynomials of the expected form.
          if (Error err = CheckKeyShape(p, e[0], levelQ, levelP, "buffer entry")) {
            return Errorf("invalid buffer: {}", err);
          }
        }
      }
    }

    // The key is modified from here on. A PRNG that cannot be built from the seed panics instead
    // of returning an error.
    utils::Result<utils::sampling::KeyedPRNG> prng = utils::sampling::NewKeyedPRNG(*Seed);
    if (!prng.Ok()) utils::Panicf("cannot Expand: {}", prng.Err());
    auto stream = std::make_shared<utils::sampling::KeyedPRNG>(std::move(prng).Value());
    // Restricting the sampler to the key's levels makes each read fill exactly the Q and P parts
    // the entries carry.
    ringqp::UniformSampler sampler = ringqp::NewUniformSampler(stream, RingQPOf(p)).AtLevel(levelQ, levelP);

    // The i-then-j order is the documented row-major order. Sampling in any other order would
    // assign the stream's polynomials to different slots.
    for (size_t i = 0; i < Value.size(); ++i) {
      for (size_t j = 0; j < Value[i].size(); ++j) {
        ringqp::Poly& a = buffer->Value[i][j][0];
        sampler.Read(a);
        // Moving the buffer's polynomial in makes it the entry's second component, so each entry
        // goes from one to two polynomials and the buffer is consumed.
        Value[i][j].push_back(std::move(a));
      }
    }
    return {};
  }
}

int64_t EvaluationKey::BinarySize() const {
  // The 32 seed bytes are counted under the same condition that WriteTo and ReadFrom use.
  return GadgetCiphertext::BinarySize() + (hasSeedSection() ? static_cast<int64_t>(kEvaluationKeySeedSize) : 0);
}

IOResult EvaluationKey::WriteTo(Writer& w) const {
  IOResult res = GadgetCiphertext::WriteTo(w);
  // Uncompressed keys end with the gadget form, and that path does no flush of its own.
  if (res.err || !hasSeedSection()) return res;
  // A compressed form without its seed could not be read back, because ReadFrom expects 32 more
  // bytes after the gadget form.
  if (!Seed) return {res.n, Error::New("writing compressed evaluation key: the seed is nil")};
  IOResult rs = utils::buffer::Write(w, std::span<const uint8_t>(*Seed));
  res.n += rs.n;
  if (rs.err) return {res.n, rs.err};
  return {res.n, w.Flush()};
}

IOResult EvaluationKey::WriteTo(Sink& w) const {
  return utils::buffer::WithWriter(w, [this](Writer& bw) { return WriteTo(bw); });
}

IOResult EvaluationKey::ReadFrom(Reader& r) {
  IOResult res = GadgetCiphertext::ReadFrom(r);
  // The gadget shape just read decides whether seed bytes follow, mirroring WriteTo.
  if (res.err || !hasSeedSection()) return res;
  std::array<uint8_t, kEvaluationKeySeedSize> seed{};
  IOResult rs = utils::buffer::Read(r, seed);
  res.n += rs.n;
  if (rs.err) return {res.n, Errorf("cannot read evaluation key seed: {}", rs.err)};
  // On a short read the key keeps the entries it read and its previous Seed.
  Seed = seed;
  return res;
}

IOResult EvaluationKey::ReadFrom(Source& r) {
  return utils::buffer::WithReader(r, [this](Reader& br) { return ReadFrom(br); });
}

Result<std::vector<uint8_t>> EvaluationKey::MarshalBinary() const { return utils::buffer::MarshalBinary(*this); }

Error EvaluationKey::UnmarshalBinary(std::span<const uint8_t> data) {
  return utils::buffer::UnmarshalBinary(*this, data);
}

// ---- GaloisKey ----

GaloisKey GaloisKey::CopyNew() const {
  GaloisKey out;
  // Assigning through the base reference brings in the gadget entries and the seed; the Galois
  // fields are copied after it.
  static_cast<EvaluationKey&>(out) = EvaluationKey::CopyNew();
  out.GaloisElement = GaloisElement;
  out.NthRoot = NthRoot;
  return out;
}

bool GaloisKey::Equal(const GaloisKey& other) const {
  if constexpr (kLinux386) {
    if (GaloisElement != other.GaloisElement || NthRoot != other.NthRoot) return false;
  }
  return GadgetCiphertext::Equal(other);
}

IOResult GaloisKey::WriteTo(Writer& w) const {
  // The 16-byte header is the element, then NthRoot, which is the 16 in BinarySize.
  IOResult res = utils::buffer::WriteUint64(w, GaloisElement);
  if (res.err) return res;
  IOResult r2 = utils::buffer::WriteUint64(w, NthRoot);
  res.n += r2.n;
  if (r2.err) return {res.n, r2.err};
  // Byte counts accumulate across the three parts, so an error reports how many bytes were written
  // before it.
  IOResult r3 = EvaluationKey::WriteTo(w);
  return {res.n + r3.n, r3.err};
}

IOResult GaloisKey::WriteTo(Sink& w) const {
  return utils::buffer::WithWriter(w, [this](Writer& bw) { return WriteTo(bw); });
}

IOResult GaloisKey::ReadFrom(Reader& r) {
  // Fields are read in the same order WriteTo wrote them, header before the evaluation-key form.
  IOResult res = utils::buffer::ReadUint64(r, &GaloisElement);
  if (res.err) return res;
  IOResult r2 = utils::buffer::ReadUint64(r, &NthRoot);
  res.n += r2.n;
  if (r2.err) return {res.n, r2.err};
  IOResult r3 = EvaluationKey::ReadFrom(r);
  return {res.n + r3.n, r3.err};
}

IOResult GaloisKey::ReadFrom(Source& r) {
  return utils::buffer::WithReader(r, [this](Reader& br) { return ReadFrom(br); });
}

Result<std::vector<uint8_t>> GaloisKey::MarshalBinary() const { return utils::buffer::MarshalBinary(*this); }

Error GaloisKey::UnmarshalBinary(std::span<const uint8_t> data) { return utils::buffer::UnmarshalBinary(*this, data); }

GaloisKey detail::NewGaloisKey(const ParameterProvider& params, int levelQ, int levelP, int baseTwoDecomposition,
                       bool compressed) {
  const Parameters& p = params.GetRLWEParameters();
  // Degree 0 stores one polynomial per entry, the compressed shape; the kLinux386 build always
  // gets degree 1.
  const int degree = (compressed && !kLinux386) ? 0 : 1;
  GaloisKey gk;
  static_cast<GadgetCiphertext&>(gk) = NewGadgetCiphertext(params, degree, levelQ, levelP, baseTwoDecomposition);
  gk.NthRoot = p.NthRoot();
  return gk;
}

// ---- MemEvaluationKeySet ----

Result<const GaloisKey*> MemEvaluationKeySet::GetGaloisKey(uint64_t galEl) const {
  if (GaloisKeys) {
    auto it = GaloisKeys->find(galEl);
    // The pointer refers into the shared map, so it stays valid only while the map keeps that
    // element.
    if (it != GaloisKeys->end()) return &it->second;
  }
  // Also reached when the map itself is absent.
  return Errorf("GaloisKey[{}] is nil", galEl);
}

std::vector<uint64_t> MemEvaluationKeySet::GetGaloisKeysList() const {
  std::vector<uint64_t> out;
  if (!GaloisKeys) return out;
  out.reserve(GaloisKeys->size());
  // The list follows the map's iteration order.
  for (const auto& kv : *GaloisKeys) out.push_back(kv.first);
  return out;
}

Result<const rlwe::RelinearizationKey*> MemEvaluationKeySet::GetRelinearizationKey() const {
  if (!RelinearizationKey) return Error::New("RelinearizationKey is nil");
  return static_cast<const rlwe::RelinearizationKey*>(RelinearizationKey.get());
}

std::shared_ptr<EvaluationKeySet> MemEvaluationKeySet::ShallowCopy() const {
  // Copying the set copies its two shared_ptrs, so both sets point at the same relinearization key
  // and map.
  return std::make_shared<MemEvaluationKeySet>(*this);
}

std::shared_ptr<MemEvaluationKeySet> NewMemEvaluationKeySet(std::shared_ptr<RelinearizationKey> rlk,
                                                            std::vector<GaloisKey> galoisKeys) {
  auto set = std::make_shared<MemEvaluationKeySet>();
  set->RelinearizationKey = std::move(rlk);
  set->GaloisKeys = std::make_shared<GaloisKeyMap>();
  for (GaloisKey& gk : galoisKeys) {
    const uint64_t galEl = gk.GaloisElement;
    (*set->GaloisKeys)[galEl] = std::move(gk);
  }
  return set;
}

int64_t MemEvaluationKeySet::BinarySize() const {
  // The 2 counts the two presence-flag bytes, which are written even when both members are absent.
  int64_t n = 2;
  if (RelinearizationKey) n += RelinearizationKey->BinarySize();
  if (GaloisKeys) n += GaloisKeys->BinarySize();
  return n;
}

IOResult MemEvaluationKeySet::WriteTo(Writer& w) const {
  int64_t total = 0;
  // Flag 1 means the relinearization key's form follows; 0 means it does not.
  IOResult r = utils::buffer::WriteUint8(w, RelinearizationKey ? 1 : 0);
  total += r.n;
  if (r.err) return {total, r.err};
  if (RelinearizationKey) {
    r = RelinearizationKey->WriteTo(w);
    total += r.n;
    if (r.err) return {total, r.err};
  }
  r = utils::buffer::WriteUint8(w, GaloisKeys ? 1 : 0);
  total += r.n;
  if (r.err) return {total, r.err};
  if (GaloisKeys) {
    r = GaloisKeys->WriteTo(w);
    total += r.n;
    if (r.err) return {total, r.err};
  }
  // Flushed once after both members, so the buffered writer holds nothing on return.
  return {total, w.Flush()};
}

IOResult MemEvaluationKeySet::WriteTo(Sink& w) const {
  return utils::buffer::WithWriter(w, [this](Writer& bw) { return WriteTo(bw); });
}

IOResult MemEvaluationKeySet::ReadFrom(Reader& r) {
  int64_t total = 0;
  uint8_t flag = 0;
  IOResult res = utils::buffer::ReadUint8(r, &flag);
  total += res.n;
  if (res.err) return {total, res.err};
  // Any flag value other than 1 counts as absent, and the existing member is kept rather than
  // cleared.
  if (flag == 1) {
    // An existing key is read into in place, so every holder sharing it sees the new contents.
    if (!RelinearizationKey) RelinearizationKey = std::make_shared<rlwe::RelinearizationKey>();
    res = RelinearizationKey->ReadFrom(r);
    total += res.n;
    if (res.err) return {total, res.err};
  }
  res = utils::buffer::ReadUint8(r, &flag);
  total += res.n;
  if (res.err) return {total, res.err};
  if (flag == 1) {
    if (!GaloisKeys) GaloisKeys = std::make_shared<GaloisKeyMap>();
    res = GaloisKeys->ReadFrom(r);
    total += res.n;
    if (res.err) return {total, res.err};
  }
  return {total, {}};
}

IOResult MemEvaluationKeySet::ReadFrom(Source& r) {
  return utils::buffer::WithReader(r, [this](Reader& br) { return ReadFrom(br); });
}

Result<std::vector<uint8_t>> MemEvaluationKeySet::MarshalBinary() const { return utils::buffer::MarshalBinary(*this); }

Error MemEvaluationKeySet::UnmarshalBinary(std::span<const uint8_t> data) {
  return utils::buffer::UnmarshalBinary(*this, data);
}

}  // namespace pelorin::core::rlwe
