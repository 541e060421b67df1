#pragma once
// Both retrieval presets at their own degrees, as whole parameter literals of
// one database shape (16 x 8 entries, 2 objects per entry, objects of 700
// bytes with two values): seeds of the parameter readers.
#include <string>
#include <vector>

#include "pkg/smc/protocols/pir/parameters.hpp"

namespace fuzz {

inline std::vector<pkg::smc::protocols::pir::ParametersLiteral> PirPresetLiterals() {
  namespace pir = pkg::smc::protocols::pir;
  std::vector<pir::ParametersLiteral> out;
  for (const pir::SchemeParametersLiteral& preset : {pir::N12Q112, pir::N11Q54}) {
    pir::ParametersLiteral lit;
    static_cast<pir::SchemeParametersLiteral&>(lit) = preset;
    lit.L = 16;
    lit.D = 8;
    lit.K = 2;
    lit.ObjectSize = 700;
    lit.ValueNames = std::vector<std::string>{"age", "weight"};
    out.push_back(std::move(lit));
  }
  return out;
}

}  // namespace fuzz
