#pragma once
// Helpers on sequences.
#include <cstddef>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "pelorin/utils/errors.hpp"

namespace lib::sliceutils {

namespace detail {
template <class R>
struct ResultValue;
template <class U>
struct ResultValue<pelorin::utils::Result<U>> {
  using type = U;
};
}  // namespace detail

// A new sequence whose element i is f(i, s[i]), computed in index order. f
// returns Result<U>; its first failure stops the work and is returned as
// "applying to index %v: %w".
template <class T, class F,
          class U = typename detail::ResultValue<std::invoke_result_t<F&, size_t, const T&>>::type>
pelorin::utils::Result<std::vector<U>> ApplyNew(std::span<const T> s, F&& f) {
  std::vector<U> out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    pelorin::utils::Result<U> r = f(i, s[i]);
    if (r.Failed()) return pelorin::utils::Errorf("applying to index {}: {}", i, r.Err());
    out.push_back(std::move(r).Value());
  }
  return out;
}

}  // namespace lib::sliceutils
