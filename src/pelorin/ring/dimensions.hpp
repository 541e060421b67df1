#pragma once
#include <cstdint>

namespace pelorin::ring {

// The shape of a slot layout, or the base-2 logarithms of one.
struct Dimensions {
  int64_t Rows = 0;
  int64_t Cols = 0;
  friend bool operator==(const Dimensions&, const Dimensions&) = default;
};

}  // namespace pelorin::ring
