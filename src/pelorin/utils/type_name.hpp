#pragma once
// Type names as they appear in messages: the package's last path element and
// the type ("rlwe.Ciphertext"), with a leading "*" for a value held by
// reference ("*rlwe.Ciphertext"). Primitive kinds use the platform's names.
//
// A class names itself with `static constexpr std::string_view kTypeName`.
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace pelorin::utils {

template <class T>
std::string TypeName() {
  using U = std::remove_cv_t<T>;
  if constexpr (std::is_same_v<U, bool>) return "bool";
  else if constexpr (std::is_same_v<U, uint8_t>) return "uint8";
  else if constexpr (std::is_same_v<U, uint16_t>) return "uint16";
  else if constexpr (std::is_same_v<U, uint32_t>) return "uint32";
  else if constexpr (std::is_same_v<U, uint64_t>) return "uint64";
  else if constexpr (std::is_same_v<U, int8_t>) return "int8";
  else if constexpr (std::is_same_v<U, int16_t>) return "int16";
  else if constexpr (std::is_same_v<U, int32_t>) return "int32";
  else if constexpr (std::is_same_v<U, int64_t>) return "int64";
  else if constexpr (std::is_same_v<U, float>) return "float32";
  else if constexpr (std::is_same_v<U, double>) return "float64";
  else return std::string(U::kTypeName);
}

}  // namespace pelorin::utils
