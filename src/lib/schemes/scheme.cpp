/*
 * Reads a scheme context from bytes by switching on the first byte to make one of three parameter
 * wrappers. The wrapper then reads the remaining bytes. SchemeType recovers the scheme from the
 * held object's dynamic type. The context shares ownership of its parameters and panics when asked
 * for RLWE parameters while holding none.
 */
#include "lib/schemes/scheme.hpp"

namespace lib::schemes {

std::string_view String(Type t) {
  switch (t) {
    case Type::RLWE:
      return "RLWE";
    case Type::CKKS:
      return "CKKS";
    case Type::BGV:
      return "BGV";
    case Type::Null:
      return "NULL";
    default:
      // Type::Invalid has no case of its own and reaches this default, as does any value outside
      // the enumerators.
      return "INVALID";
  }
}

const rlwe::Parameters& Context::GetRLWEParameters() const {
  if (!Parameters) pelorin::utils::Panic("scheme context holds no parameters");
  return Parameters->GetRLWEParameters();
}

Error Context::UnmarshalBinary(std::span<const uint8_t> data) {
  if (data.empty()) return Error::New("cannot UnmarshalBinary: INVALID scheme");
  std::shared_ptr<schemes::Parameters> params;
  switch (data[0]) {
    case static_cast<uint8_t>(Type::RLWE):
      params = std::make_shared<RLWEParameters>();
      break;
    case static_cast<uint8_t>(Type::CKKS):
      params = std::make_shared<CKKSParameters>();
      break;
    case static_cast<uint8_t>(Type::BGV):
      params = std::make_shared<BGVParameters>();
      break;
    case static_cast<uint8_t>(Type::Null):
      // A Null tag clears any held parameters and reads none of the remaining bytes.
      Parameters.reset();
      return {};
    default:
      return Error::New("cannot UnmarshalBinary: INVALID scheme");
  }
  Parameters = params;
  // The tag byte is stripped, so the parameter reader sees the data from offset 1 on.
  return params->UnmarshalBinary(data.subspan(1));
}

Type Context::SchemeType() const {
  const schemes::Parameters* p = Parameters.get();
  // dynamic_cast of a null pointer yields null, so an empty context, including one read from a
  // Null tag, falls through to Invalid rather than Null.
  if (dynamic_cast<const RLWEParameters*>(p)) return Type::RLWE;
  if (dynamic_cast<const CKKSParameters*>(p)) return Type::CKKS;
  if (dynamic_cast<const BGVParameters*>(p)) return Type::BGV;
  return Type::Invalid;
}

}  // namespace lib::schemes
