#pragma once
// The function-local statics of the library that an export may reach
// without the export lock, made when the library is loaded.

namespace internal::python::cryptoso {

// Makes every function-local static that an export without the export lock
// (base64url, the last error, the fixed parameter sets, post-processing, the
// test prediction parameters) or the failure step of any export may reach,
// so that none of them is made on first use. A function-local static is
// half-made from the start of its making to its end; a fork in between,
// which waits for no such making (only the export lock and the locks after
// it, frame.cpp), leaves it so in the child for good, and the child's first
// use of it waits forever. Run once, at load, before the fork handlers are
// registered.
//
// Left to their first use: the operator and PIR context registries, the
// CKKS transform and fixed-point kernel choices (fft.cpp, fixed_point.cpp),
// reached by exports under the export lock only, for which a fork waits.
void MakeStaticsAtLoad() noexcept;

}  // namespace internal::python::cryptoso
