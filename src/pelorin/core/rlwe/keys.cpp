/*
 * Builds the pair ring of a parameter set, allocates zero keys and QP vectors, zeroes a secret
 * key's rows whenever it gives them up, and checks the shape of keys that come from outside.
 * SecretKey's assignments and destructor all go through Wipe before its rows are replaced or
 * freed. MarshalBinary zeroes its bytes when the write fails. CheckKeyShape is what a caller runs
 * on a key read from bytes, before arithmetic at the levels it intends to use.
 */
#include "pelorin/core/rlwe/keys.hpp"

#include <algorithm>
#include <optional>

#include "pelorin/utils/secure_wipe.hpp"

namespace pelorin::core::rlwe {

using utils::Error;
using utils::Errorf;

ringqp::Ring RingQPOf(const Parameters& params) {
  std::optional<ring::Ring> q, p;
  // A parameter set without P moduli leaves p empty, and the pair ring then has no P part.
  if (params.RingQ()) q = *params.RingQ();
  if (params.RingP()) p = *params.RingP();
  return ringqp::Ring(std::move(q), std::move(p));
}

namespace {
// Zeroes a row's whole allocation, including capacity beyond its size.
void wipeRows(ring::Poly& p) noexcept {
  // The wipe covers capacity, not size, so words left beyond the end of a row that was shrunk
  // earlier are zeroed too.
  for (ring::Row& row : p.Coeffs) utils::SecureWipe(row.data(), row.capacity() * sizeof(uint64_t));
}
}  // namespace

void SecretKey::Wipe() noexcept {
  wipeRows(Value.Q);
  wipeRows(Value.P);
}

SecretKey& SecretKey::operator=(const SecretKey& other) {
  if (this != &other) {
    // The old rows are zeroed before the assignment can free or reuse them; `other` is only read.
    Wipe();
    Value = other.Value;
  }
  return *this;
}

SecretKey& SecretKey::operator=(SecretKey&& other) noexcept {
  if (this != &other) {
    // The rows this key held are zeroed first; the rows taken from `other` leave with it.
    Wipe();
    Value = std::move(other.Value);
  }
  return *this;
}

SecretKey::~SecretKey() { Wipe(); }

utils::buffer::IOResult SecretKey::WriteTo(utils::buffer::Sink& w) const {
  return utils::buffer::WithSecretWriter(w, [this](utils::buffer::Writer& bw) { return Value.WriteTo(bw); });
}

utils::buffer::IOResult SecretKey::ReadFrom(utils::buffer::Source& r) {
  return utils::buffer::WithSecretReader(r, [this](utils::buffer::Reader& br) { return Value.ReadFrom(br); });
}

utils::Result<std::vector<uint8_t>> SecretKey::MarshalBinary() const {
  utils::buffer::Buffer b = utils::buffer::Buffer::NewSize(BinarySize());
  // The write goes straight into the buffer, sized to BinarySize, so that the bytes below are the
  // only copy to zero on failure.
  const utils::buffer::IOResult r = Value.WriteTo(static_cast<utils::buffer::Writer&>(b));
  std::vector<uint8_t> bytes = std::move(b).TakeBytes();
  if (r.err) {
    // A failed write may have left part of the secret in the buffer, so those bytes are zeroed
    // before the error is returned.
    utils::SecureWipe(std::span<uint8_t>(bytes));
    return r.err;
  }
  return bytes;
}

SecretKey NewSecretKey(const ParameterProvider& params) {
  return SecretKey(RingQPOf(params.GetRLWEParameters()).NewPoly());
}

VectorQP NewVectorQP(const ParameterProvider& params, int size, int levelQ, int levelP) {
  const ringqp::Ring r = RingQPOf(params.GetRLWEParameters()).AtLevel(levelQ, levelP);
  VectorQP v;
  // A negative size gives an empty vector; the max keeps a negative count from turning into a huge
  // reserve.
  v.reserve(static_cast<size_t>(std::max(size, 0)));
  for (int i = 0; i < size; ++i) v.push_back(r.NewPoly());
  return v;
}

PublicKey NewPublicKey(const ParameterProvider& params) {
  const Parameters& p = params.GetRLWEParameters();
  return PublicKey(NewVectorQP(params, 2, p.MaxLevelQ(), p.MaxLevelP()));
}

namespace {

Error checkPart(const ring::Poly& part, int N, int minRows, int maxRows, std::string_view what,
                std::string_view name) {
  // Rows are counted from the level: a part at level 2 has 3 rows.
  const int rows = part.Level() + 1;
  if (rows < minRows) {
    return Errorf("{} has {} {} rows but at least {} are needed", what, rows, name, minRows);
  }
  if (rows > maxRows) {
    return Errorf("{} has {} {} rows but the parameters have {} {} moduli", what, rows, name, maxRows, name);
  }
  for (int i = 0; i < rows; ++i) {
    // Each row must hold exactly N coefficients; a shorter or longer row would make later
    // arithmetic run past its end or skip words.
    if (part.Row(i).size() != static_cast<size_t>(N)) {
      return Errorf("{} ring degree does not match parameters ring degree: {} row {} holds {} coefficients, not {}",
                    what, name, i, part.Row(i).size(), N);
    }
  }
  return {};
}

}  // namespace

Error CheckKeyShape(const Parameters& params, const ringqp::Poly& p, int levelQ, int levelP, std::string_view what) {
  const int N = params.N();
  if (Error e = checkPart(p.Q, N, levelQ + 1, params.QCount(), what, "Q")) return e;
  // Any levelP of -1 or below asks for no P rows: levelP -3 gives max(-3, -1) + 1 = 0 as the
  // minimum.
  return checkPart(p.P, N, std::max(levelP, -1) + 1, params.PCount(), what, "P");
}

}  // namespace pelorin::core::rlwe
