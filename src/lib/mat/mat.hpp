#pragma once
// Dense row-major matrices of 64-bit floats: element-wise, row-sum and
// product operations that can split their work over worker threads, an
// approximate inverse by hyperpower iteration, generalised diagonals, a
// power-of-two square layout of class blocks, rotations and permutations, a
// byte form and seeded random matrices.
//
// Operations that compute into the receiver write only its values, never its
// shape: the caller prepares a receiver of the result's shape. Every sum
// starts at 0 and adds its terms in ascending order of the summed index, so
// results do not depend on the thread count. A thread count below 1 runs
// the work inline, as 1 does.
//
// Byte form (little-endian): Rows (8 bytes, signed), Cols (8 bytes, signed),
// then every value of M as the bits of an IEEE 754 double.
//
// Operands of the wrong shape or length, an index outside the matrix and a
// negative rotation are programming faults (pelorin::utils::Fault).
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <vector>

#include "pelorin/utils/errors.hpp"

namespace lib::mat {

using pelorin::utils::Error;
using pelorin::utils::Result;

// The unit of work of DivideTasks.
using Task = std::function<void(int)>;
// Function values of Func, FuncAndDot, FuncVec and FuncAndMulVec: (index,
// value). They run on several threads at once when threads != 1.
using IndexedFunc = std::function<double(int, double)>;

// Runs task(0) .. task(numTasks - 1) on min(threads, numTasks) new threads,
// worker i taking the next ceil(remaining / (workers - i)) indices in
// ascending order; returns when all are done. No worker, no task when that
// minimum is 0 or below. When the system cannot start a worker's thread (no
// thread or no memory left for it), the calling thread runs that worker's
// range and the later ones, in order.
void DivideTasks(int threads, int numTasks, const Task& task);

class FloatMatrix {
 public:
  int64_t Rows = 0;
  int64_t Cols = 0;
  std::vector<double> M;

  std::vector<uint8_t> MarshalBinary() const;
  // "floatmatrix/unmarshalbinary: invalid data stream" when the bytes are
  // shorter than 16, or than 16 + 8 Rows Cols (a negative dimension or a
  // product that does not fit counts as too short; so does, in the 32-bit
  // flavour, a dimension of 2^31 or more); Rows and Cols are then
  // already replaced, the values not.
  Error UnmarshalBinary(std::span<const uint8_t> data);

  void Zero();
  FloatMatrix Copy() const;
  void Set(const FloatMatrix& a);
  void SetValues(const FloatMatrix& a);
  void SetRow(int64_t idx, std::span<const double> row);
  std::span<double> Row(int64_t i);
  std::span<const double> Row(int64_t i) const;

  void Add(int threads, const FloatMatrix& a, const FloatMatrix& b);
  void Sub(int threads, const FloatMatrix& a, const FloatMatrix& b);
  void Dot(int threads, const FloatMatrix& a, const FloatMatrix& b);
  void AddConst(int threads, const FloatMatrix& a, double c);
  void AddConstToRow(int threads, int64_t row, const FloatMatrix& a, double c);
  void MultConst(int threads, const FloatMatrix& a, double c);
  void MultConstAndAdd(int threads, const FloatMatrix& a, double c);
  void Func(int threads, const FloatMatrix& a, const IndexedFunc& f);
  void FuncAndDot(int threads, const FloatMatrix& a, const IndexedFunc& f);

  void SumRows(int threads, const FloatMatrix& a);
  void FuncAndSumRows(int threads, const std::function<double(double)>& f, const FloatMatrix& a);
  void SumRowsThenMultConstAndAdd(int threads, const FloatMatrix& a, double c);

  // m = A B; m = m + A B; m = A^T B; m = m + A^T B; m = A B^T; m = m + A B^T.
  // The "AndAdd" forms add the finished sum to the old value.
  void Mul(int threads, const FloatMatrix& a, const FloatMatrix& b);
  void MulAndAdd(int threads, const FloatMatrix& a, const FloatMatrix& b);
  void MulTransposeLeft(int threads, const FloatMatrix& a, const FloatMatrix& b);
  void MulTransposeLeftAndAdd(int threads, const FloatMatrix& a, const FloatMatrix& b);
  void MulTransposeRight(int threads, const FloatMatrix& a, const FloatMatrix& b);
  void MulTransposeRightAndAdd(int threads, const FloatMatrix& a, const FloatMatrix& b);

  FloatMatrix Transpose(int threads) const;
  // m's values = X after `steps` order-7 hyperpower iterations from
  // X = A^T / n; "matrix is not square" (a Fault) for a non-square A.
  void Inv(int threads, const FloatMatrix& a, int steps);
  void Print() const;

  void PermuteRows();
  void PermuteCols();
  void RotateCols(int64_t k);
  void RotateRows(int64_t k);
  std::map<int64_t, std::vector<double>> Diagonalize() const;
  std::map<int64_t, std::vector<double>> SqrtMatToDiagMatTransposed() const;
  FloatMatrix SquarifyToPow2(int64_t classes, int64_t subSamplesDim, int64_t classesColOffset,
                             int64_t classesRowOffSet, int logSlots) const;
};

FloatMatrix NewFloatMatrix(int64_t rows, int64_t cols);
FloatMatrix NewFloatMatrixEye(int64_t n);
// Rows x Cols values min + x (max - min), x = Int63 / 2^63 (drawn again when
// it is 1) from the keyed source whose 10-byte key is the zig-zag varint of
// seed, zero-filled.
FloatMatrix NewRandomFloatMatrix(int64_t seed, double min, double max, int64_t rows, int64_t cols);
// The 10-byte key of NewRandomFloatMatrix.
std::vector<uint8_t> RandomMatrixKey(int64_t seed);

// Vector functions: the first list's length n drives, the others hold at
// least n values. threads != 1 splits the first n - n mod 8 values into
// blocks of 8 (one task each), then handles the rest on the caller's thread.
void ZeroVec(int threads, std::span<double> x);
void AddVec(int threads, std::span<const double> x, std::span<const double> y, std::span<double> out);
void SubVec(int threads, std::span<const double> x, std::span<const double> y, std::span<double> out);
void MulVec(int threads, std::span<const double> x, std::span<const double> y, std::span<double> out);
void AddConstVec(int threads, std::span<const double> x, double c, std::span<double> out);
void MulConstVec(int threads, std::span<const double> x, double c, std::span<double> out);
void MulConstAndAddVec(int threads, std::span<const double> x, double c, std::span<double> out);
void FuncVec(int threads, std::span<const double> x, const IndexedFunc& f, std::span<double> out);
void FuncAndMulVec(int threads, std::span<const double> x, const IndexedFunc& f, std::span<double> out);

}  // namespace lib::mat
