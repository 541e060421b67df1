#pragma once
// The example layers under the package name of the 32-bit deliverable; the
// same content as lib/shallowmodel.
#include "lib/shallowmodel/shallowmodel.hpp"

namespace lib::model {

using lib::shallowmodel::ActivationLayer;
using lib::shallowmodel::aSig;
using lib::shallowmodel::bSig;
using lib::shallowmodel::coeffsSigmoid;
using lib::shallowmodel::coeffsSiLU;
using lib::shallowmodel::Example;
using lib::shallowmodel::ExampleModel;

}  // namespace lib::model
