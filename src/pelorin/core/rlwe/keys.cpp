#include "pelorin/core/rlwe/keys.hpp"

#include <algorithm>
#include <optional>

namespace pelorin::core::rlwe {

using utils::Error;
using utils::Errorf;

ringqp::Ring RingQPOf(const Parameters& params) {
  std::optional<ring::Ring> q, p;
  if (params.RingQ()) q = *params.RingQ();
  if (params.RingP()) p = *params.RingP();
  return ringqp::Ring(std::move(q), std::move(p));
}

SecretKey NewSecretKey(const ParameterProvider& params) {
  return SecretKey(RingQPOf(params.GetRLWEParameters()).NewPoly());
}

VectorQP NewVectorQP(const ParameterProvider& params, int size, int levelQ, int levelP) {
  const ringqp::Ring r = RingQPOf(params.GetRLWEParameters()).AtLevel(levelQ, levelP);
  VectorQP v;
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
  const int rows = part.Level() + 1;
  if (rows < minRows) {
    return Errorf("{} has {} {} rows but at least {} are needed", what, rows, name, minRows);
  }
  if (rows > maxRows) {
    return Errorf("{} has {} {} rows but the parameters have {} {} moduli", what, rows, name, maxRows, name);
  }
  for (int i = 0; i < rows; ++i) {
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
  return checkPart(p.P, N, std::max(levelP, -1) + 1, params.PCount(), what, "P");
}

}  // namespace pelorin::core::rlwe
