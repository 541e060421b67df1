#pragma once
// Elements: a short sequence of polynomials with the metadata that says how
// to read them. A ciphertext of degree d is an element of d + 1 polynomials
// over Q, a plaintext an element of one polynomial; the extended elements of
// key switching hold ringqp polynomials (Q and P parts).
//
// Sharing. Polynomials are held through Shared<T> handles and the metadata
// through a shared_ptr, so two holders can see the same polynomial or the
// same metadata record (a plaintext and the ciphertext it was taken from, a
// temporary ciphertext over an evaluator's buffers). Copying an Element
// object copies the handles (a shallow copy, like a view); CopyNew makes a
// deep copy. Rows of a polynomial are owned by the polynomial and cannot be
// shared by themselves: a view "at a lower level" of a polynomial is the
// polynomial itself cut to that level (see NewElementAtLevelFromPoly).
//
// Byte form (integers little-endian):
//   flag (1)        1 when metadata follows, 0 when the element has none
//   metadata (277)  the metadata's fixed-width JSON text (258 bytes in the
//                   32-bit flavour), present only when the flag is 1
//   count (8)       number of polynomials (degree + 1)
//   polynomials     each polynomial's own byte form, in order
// A reader treats any flag value other than 1 as "no metadata follows" and
// keeps the metadata the element had. The readers check the byte form only:
// CheckElementShape validates a received element against a ring before use.
#include <bit>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "pelorin/core/rlwe/metadata.hpp"
#include "pelorin/ring/poly.hpp"
#include "pelorin/ring/ring.hpp"
#include "pelorin/ring/ringqp/ringqp.hpp"
#include "pelorin/utils/buffer/buffer.hpp"
#include "pelorin/utils/buffer/encoding.hpp"
#include "pelorin/utils/errors.hpp"
#include "pelorin/utils/structs/vector.hpp"
#include "pelorin/utils/type_name.hpp"

namespace pelorin::core::rlwe {

class ParameterProvider;

// A shared handle on a T that the generic containers accept as an element:
// it forwards the codec operations to the T it holds. A default handle holds
// a fresh default T (never null). It converts to T&, so a handle can be
// passed wherever a polynomial is expected.
template <class T>
class Shared {
 public:
  // Made once and never destroyed (as every static object with a destructor:
  // see utils/no_destructor.hpp).
  static inline const std::string& kTypeName = *new std::string(utils::TypeName<T>());

  Shared() : p_(std::make_shared<T>()) {}
  // A handle on a polynomial moved (or copied) into fresh shared storage.
  Shared(T v) : p_(std::make_shared<T>(std::move(v))) {}  // NOLINT: a T is a handle on itself
  explicit Shared(std::shared_ptr<T> p) : p_(std::move(p)) {
    if (!p_) utils::Panic("rlwe.Shared: null polynomial");
  }

  T& operator*() const { return *p_; }
  T* operator->() const { return p_.get(); }
  operator T&() const { return *p_; }  // NOLINT: a handle stands for its polynomial
  T& get() const { return *p_; }
  const std::shared_ptr<T>& ptr() const { return p_; }
  // Whether the two handles hold the same polynomial.
  bool Same(const Shared& o) const { return p_ == o.p_; }

  int64_t BinarySize() const { return p_->BinarySize(); }
  utils::buffer::IOResult WriteTo(utils::buffer::Writer& w) const { return p_->WriteTo(w); }
  utils::buffer::IOResult ReadFrom(utils::buffer::Reader& r) { return p_->ReadFrom(r); }
  // A handle on a deep copy.
  Shared CopyNew() const { return Shared(p_->CopyNew()); }
  bool Equal(const Shared& o) const { return p_ == o.p_ || p_->Equal(*o.p_); }

 private:
  std::shared_ptr<T> p_;
};

template <class T>
class Element;

// What evaluators ask of ciphertexts and plaintexts alike.
class ElementInterface {
 public:
  virtual ~ElementInterface() = default;
  virtual int Degree() const = 0;
  virtual Element<ring::Poly>* El() = 0;
  virtual const Element<ring::Poly>* El() const = 0;
  virtual int Level() const = 0;
  virtual int LogN() const = 0;
  virtual int N() const = 0;
};

// The operand a scheme evaluator takes beside a ciphertext: operand.hpp.

namespace detail {
struct NoInterface {};
template <class T>
using ElementBase = std::conditional_t<std::is_same_v<T, ring::Poly>, ElementInterface, NoInterface>;

inline const ring::Poly& QPart(const ring::Poly& p) { return p; }
inline const ring::Poly& QPart(const ring::ringqp::Poly& p) { return p.Q; }
}  // namespace detail

// T is ring::Poly or ring::ringqp::Poly.
template <class T>
class Element : public detail::ElementBase<T> {
  static_assert(std::is_same_v<T, ring::Poly> || std::is_same_v<T, ring::ringqp::Poly>);

 public:
  static constexpr std::string_view kTypeName =
      std::is_same_v<T, ring::Poly> ? "*rlwe.Element[ring.Poly]" : "*rlwe.Element[ringqp.Poly]";

  // How to read the polynomials; may be null (no metadata).
  std::shared_ptr<rlwe::MetaData> MetaData;
  // The polynomials, index 0 first.
  utils::structs::Vector<Shared<T>> Value;

  Element() = default;
  Element(std::shared_ptr<rlwe::MetaData> md, utils::structs::Vector<Shared<T>> value)
      : MetaData(std::move(md)), Value(std::move(value)) {}

  Element* El() { return this; }
  const Element* El() const { return this; }

  // Number of polynomials - 1.
  int Degree() const { return static_cast<int>(Value.size()) - 1; }
  // Rows of polynomial 0 (of its Q part) - 1.
  int Level() const { return detail::QPart(*first()).Level(); }
  int LevelQ() const { return Level(); }
  // Rows of the P part of polynomial 0 - 1 (-1 without P part).
  int LevelP() const {
    if constexpr (std::is_same_v<T, ring::Poly>) {
      utils::Panic("cannot levelP on Element[ring.Poly]");
    } else {
      return first()->P.Level();
    }
  }
  // Length of row 0 of polynomial 0 (of its Q part); 0 when it has no rows.
  int N() const { return detail::QPart(*first()).N(); }
  // Significant bits of N - 1 as an unsigned word (64 when N is 0).
  int LogN() const { return std::bit_width(static_cast<uint64_t>(static_cast<int64_t>(N()) - 1)); }

  // Makes the element hold degree + 1 polynomials of level + 1 rows (ring
  // form only): polynomials are resized, dropped, or appended as zeros of N
  // coefficients (N of polynomial 0).
  void Resize(int degree, int level);

  // Copies src into this element (which must hold at least as many
  // polynomials); polynomials beyond src's count are left as they were. The
  // metadata is copied into this element's record (a new one when it had
  // none) unless src has none.
  void Copy(const Element& src);
  // A deep copy: own polynomials and own metadata (none when this has none).
  Element CopyNew() const { return Element(copyMeta(), Value.CopyNew()); }
  // Same metadata (both absent, or equal) and equal polynomials.
  bool Equal(const Element& o) const {
    if (static_cast<bool>(MetaData) != static_cast<bool>(o.MetaData)) return false;
    if (MetaData && !MetaData->Equal(*o.MetaData)) return false;
    return Value.Equal(o.Value);
  }

  // Queries of the embedded metadata (which must be present).
  int64_t Slots() const { return meta().Slots(); }
  int64_t LogSlots() const { return meta().LogSlots(); }
  double LogScale() const { return meta().LogScale(); }
  Result<std::string> MarshalJSON() const { return meta().MarshalJSON(); }
  Error UnmarshalJSON(std::string_view data) { return metaMut().UnmarshalJSON(data); }

  // ---- byte form ----
  int64_t BinarySize() const { return 1 + (MetaData ? MetaData->BinarySize() : 0) + Value.BinarySize(); }
  utils::buffer::IOResult WriteTo(utils::buffer::Writer& w) const;
  utils::buffer::IOResult WriteTo(utils::buffer::Sink& s) const {
    return utils::buffer::WithWriter(s, [this](utils::buffer::Writer& w) { return WriteTo(w); });
  }
  // Reads into this element, reusing its polynomials' storage. After a
  // failed read the element is not to be used.
  utils::buffer::IOResult ReadFrom(utils::buffer::Reader& r);
  utils::buffer::IOResult ReadFrom(utils::buffer::Source& s) {
    return utils::buffer::WithReader(s, [this](utils::buffer::Reader& r) { return ReadFrom(r); });
  }
  Result<std::vector<uint8_t>> MarshalBinary() const { return utils::buffer::MarshalBinary(*this); }
  Error UnmarshalBinary(std::span<const uint8_t> data) { return utils::buffer::UnmarshalBinary(*this, data); }

 protected:
  const Shared<T>& first() const {
    if (Value.empty()) utils::Panic("runtime error: index out of range [0] with length 0");
    return Value[0];
  }
  const rlwe::MetaData& meta() const {
    if (!MetaData) utils::Panic("runtime error: invalid memory address or nil pointer dereference");
    return *MetaData;
  }
  rlwe::MetaData& metaMut() {
    if (!MetaData) utils::Panic("runtime error: invalid memory address or nil pointer dereference");
    return *MetaData;
  }
  std::shared_ptr<rlwe::MetaData> copyMeta() const {
    return MetaData ? std::make_shared<rlwe::MetaData>(*MetaData) : nullptr;
  }
};

template <class T>
void Element<T>::Resize(int degree, int level) {
  if constexpr (!std::is_same_v<T, ring::Poly>) {
    utils::Panicf("can only resize Element[ring.Poly] but is {}", kTypeName);
  } else {
    const int N = first()->N();
    if (Value[0]->Level() != level) {
      for (auto& p : Value) p->Resize(level);
    }
    if (degree < Degree()) {
      Value.resize(static_cast<size_t>(degree + 1));
    } else {
      while (Degree() < degree) Value.emplace_back(ring::NewPoly(N, level));
    }
  }
}

template <class T>
void Element<T>::Copy(const Element& src) {
  if (&src == this) return;
  if (src.Value.size() > Value.size())
    utils::Panicf("runtime error: index out of range [{}] with length {}", Value.size(), Value.size());
  for (size_t i = 0; i < src.Value.size(); ++i) Value[i]->Copy(*src.Value[i]);
  if (src.MetaData) {
    if (MetaData) {
      *MetaData = *src.MetaData;
    } else {
      MetaData = std::make_shared<rlwe::MetaData>(*src.MetaData);
    }
  }
}

template <class T>
utils::buffer::IOResult Element<T>::WriteTo(utils::buffer::Writer& w) const {
  utils::buffer::IOResult flag = utils::buffer::WriteUint8(w, MetaData ? 1 : 0);
  if (flag.err) return {0, flag.err};
  int64_t total = flag.n;
  if (MetaData) {
    utils::buffer::IOResult m = MetaData->WriteTo(static_cast<utils::buffer::Sink&>(w));
    if (m.err) return {total, m.err};
    total += m.n;
  }
  utils::buffer::IOResult v = Value.WriteTo(w);
  return {total + v.n, v.err};
}

template <class T>
utils::buffer::IOResult Element<T>::ReadFrom(utils::buffer::Reader& r) {
  uint8_t flag = 0;
  utils::buffer::IOResult f = utils::buffer::ReadUint8(r, &flag);
  if (f.err) return {0, f.err};
  int64_t total = f.n;
  if (flag == 1) {
    if (!MetaData) MetaData = std::make_shared<rlwe::MetaData>();
    utils::buffer::IOResult m = MetaData->ReadFrom(static_cast<utils::buffer::Source&>(r));
    if (m.err) return {total, m.err};
    total += m.n;
  }
  utils::buffer::IOResult v = Value.ReadFrom(r);
  return {total + v.n, v.err};
}

extern template class Element<ring::Poly>;
extern template class Element<ring::ringqp::Poly>;

// ---- constructors ----

// degree + 1 zero polynomials of level + 1 rows of N, the level being
// levels[0] or MaxLevelQ; metadata all zero but IsNTT = NTTFlag. A level
// outside the chain is a programming fault of the ring.
Element<ring::Poly> NewElement(const ParameterProvider& params, int degree, std::span<const int> levels = {});
// degree + 1 zero ringqp polynomials (a P part only when the P chain exists
// and levelP >= 0); metadata all zero but IsNTT = NTTFlag.
Element<ring::ringqp::Poly> NewElementExtended(const ParameterProvider& params, int degree, int levelQ, int levelP);
// An element without metadata over the given polynomials (shared, not
// copied). Fails with "cannot NewElementAtLevelFromPoly: provided
// ring.Poly[i] level is too small" when polynomial i has fewer than
// level + 1 rows. A polynomial with more rows is cut to level + 1 rows in
// place (its upper rows are released), so that writes through the element
// reach the caller's polynomial; a caller that reuses one buffer at several
// levels Resizes it before each use.
Result<Element<ring::Poly>> NewElementAtLevelFromPoly(int level, std::span<const Shared<ring::Poly>> polys);

// ---- validation of received elements ----

// The checks a received element must pass before it is combined with a ring
// at `level`: metadata present, at least one polynomial, every polynomial of
// the ring's shape at that level (Ring::CheckPolyShape: level within the
// chain, enough rows, no more rows than moduli, rows of N words), and slot
// dimensions within the ring's maximum (0 <= Rows <= 1, 0 <= Cols <= LogN - 1
// for the standard ring; Rows = 0, 0 <= Cols <= LogN for the
// conjugate-invariant ring), so that no shift or size is taken from
// unchecked bytes.
Error CheckElementShape(const ring::Ring& ringQ, const Element<ring::Poly>& el, int level);

}  // namespace pelorin::core::rlwe
