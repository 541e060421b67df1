#pragma once
// The generic serialisable containers: Vector, Matrix and Map.
#include "pelorin/utils/structs/element.hpp"
#include "pelorin/utils/structs/map.hpp"
#include "pelorin/utils/structs/matrix.hpp"
#include "pelorin/utils/structs/vector.hpp"
