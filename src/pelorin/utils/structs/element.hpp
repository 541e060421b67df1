#pragma once
// What the generic containers require of their elements.
//
// Primitive kinds (fixed-width integers, float, double) are handled by the
// containers themselves and written as little-endian words of their width
// holding their bits. Any other element type supplies the codec operations
//
//   int64_t BinarySize() const;
//   buffer::IOResult WriteTo(buffer::Writer&) const;
//   buffer::IOResult ReadFrom(buffer::Reader&);   // fills *this, reusing its storage
//
// and, where a container operation needs them, `CopyNew() const` (a deep
// copy, returned as a T or as a pointer-like handle to a T) and
// `Equal(const T&) const` (or `Equal(const T*) const`). Messages name the
// element type with utils::TypeName<T>() (the class's kTypeName).
//
// Each container operation is constrained on exactly what it uses, so a
// container of an element type without, say, Equal still compiles as long
// as Equal is not called.
#include <concepts>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "pelorin/utils/buffer/buffer.hpp"
#include "pelorin/utils/buffer/encoding.hpp"
#include "pelorin/utils/type_name.hpp"

namespace pelorin::utils::structs {

using buffer::IOResult;

// Fixed-width numbers that the containers encode themselves.
template <class T>
concept Primitive =
    std::same_as<T, int8_t> || std::same_as<T, uint8_t> || std::same_as<T, int16_t> ||
    std::same_as<T, uint16_t> || std::same_as<T, int32_t> || std::same_as<T, uint32_t> ||
    std::same_as<T, int64_t> || std::same_as<T, uint64_t> || std::same_as<T, float> ||
    std::same_as<T, double>;

template <class T>
concept BinarySizer = requires(const T& t) {
  { t.BinarySize() } -> std::convertible_to<int64_t>;
};

template <class T>
concept WriterTo = requires(const T& t, buffer::Writer& w) {
  { t.WriteTo(w) } -> std::same_as<IOResult>;
};

// Reading fills an existing element; new elements start default-constructed.
template <class T>
concept ReaderFrom = std::default_initializable<T> && std::movable<T> && requires(T& t, buffer::Reader& r) {
  { t.ReadFrom(r) } -> std::same_as<IOResult>;
};

// CopyNew returns the copy as a T, or as a handle that dereferences to a T.
template <class T>
concept CopyNewer = requires(const T& t) {
  { t.CopyNew() } -> std::convertible_to<T>;
} || requires(const T& t) {
  { *t.CopyNew() } -> std::convertible_to<const T&>;
};

template <class T>
concept Equatable = requires(const T& a, const T& b) {
  { a.Equal(b) } -> std::convertible_to<bool>;
} || requires(const T& a, const T& b) {
  { a.Equal(&b) } -> std::convertible_to<bool>;
};

// The codec operations every serialisable element supplies.
template <class T>
concept Codec = BinarySizer<T> && WriterTo<T> && ReaderFrom<T>;

// An element a container can write and read.
template <class T>
concept Element = Primitive<T> || Codec<T>;

namespace detail {

template <CopyNewer T>
T CopyElement(const T& e) {
  if constexpr (requires { { e.CopyNew() } -> std::convertible_to<T>; }) {
    return e.CopyNew();
  } else {
    auto h = e.CopyNew();
    return T(std::move(*h));
  }
}

template <Equatable T>
bool EqualElement(const T& a, const T& b) {
  if constexpr (requires { { a.Equal(b) } -> std::convertible_to<bool>; }) {
    return a.Equal(b);
  } else {
    return a.Equal(&b);
  }
}

}  // namespace detail
}  // namespace pelorin::utils::structs
