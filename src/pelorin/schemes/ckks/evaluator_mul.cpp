// Multiplication, relinearization and multiply-then-add.
//
// Element products are coefficient-wise in the NTT domain over rows
// 0..level: one factor is brought into Montgomery form once per polynomial
// (into the scratch polynomials), so that every product is one Montgomery
// reduction. The factors are read in an order that lets the output be either
// operand. A relinearized product key-switches its degree-2 term, held in
// scratch, into the scratch ciphertext tmpCt and adds it.
#include <algorithm>
#include <utility>

#include "pelorin/schemes/ckks/evaluator.hpp"

namespace pelorin::schemes::ckks {

using utils::Errorf;

namespace {
// True when op1 carries no operand or holds rlwe::Unsupported. Mul and MulThenAdd refuse such
// operands before any dispatch; MulRelin and MulRelinThenAdd reach this check only through their
// fallback to Mul or MulThenAdd.
bool isUnsupported(const Operand& op1) {
  return op1.IsAbsent() || std::holds_alternative<rlwe::Unsupported>(op1.Get());
}
}  // namespace

// Fetches the relinearization key and checks that it can key-switch at `level`: it needs at least
// one entry with two polynomials, a Q level at or above `level`, and a P level within the
// parameters. For example, a key at Q level 3 serves levels 0 to 3 but fails for level 5. Errors
// come back unprefixed, and callers add their own prefix.
Result<const rlwe::RelinearizationKey*> Evaluator::relinKey(int level) {
  Result<const rlwe::RelinearizationKey*> k = rlwe_->CheckAndGetRelinearizationKey();
  if (!k.Ok()) return k.Err();
  const rlwe::RelinearizationKey& rlk = *k.Value();
  if (rlk.Value.empty() || rlk.Value[0].empty() || rlk.Value[0][0].size() < 2)
    return Error::New("relinearization key has no entry");
  if (rlk.LevelQ() < level)
    return Errorf("relinearization key Q level {} is below the working level {}", rlk.LevelQ(), level);
  if (rlk.LevelP() > params_.MaxLevelP())
    return Errorf("relinearization key P level {} exceeds the parameters' {}", rlk.LevelP(), params_.MaxLevelP());
  return k;
}

// Writes op0·op1 into opOut at opOut's current level, which callers have already cut to the lowest
// operand level. Two degree-1 ciphertexts give the tensor (a0b0, a0b1 + a1b0, a1b1); with a key,
// the third term stays in scratch and is key-switched away. Any other pair is handled as a
// degree-0 plaintext times an element. The new scale, for example 2^40 · 2^40 = 2^80, is computed
// before opOut is touched, because opOut may be one of the operands.
void Evaluator::mulRelinCore(const El& op0, const El& op1, const rlwe::RelinearizationKey* rlk, El& opOut) {
  const int level = opOut.Level();
  Scale scale = op0.MetaData->scale.Mul(op1.MetaData->scale);
  const int d0 = op0.Degree(), d1 = op1.Degree();
  const ring::Ring rQ = params_.RingQ()->AtLevel(level);
  if (d0 == 1 && d1 == 1) {
    // When both operands are the same object, a0b1 equals a1b0, so one product doubled replaces
    // two.
    const bool square = &op0 == &op1;
    // When the output is op1, op1's polynomials are copied first.
    const El& t0 = &op1 == &opOut ? op1 : op0;
    const El& t1 = &op1 == &opOut ? op0 : op1;
    ring::Poly& b0 = bq(0);
    ring::Poly& b1 = bq(1);
    rQ.MForm(t0.Value[0], b0);
    rQ.MForm(t0.Value[1], b1);
    // Both scratch copies are taken before opOut is resized and written, so an operand that is
    // also opOut has been read into b0 and b1 first. With a key the output keeps degree 1; without
    // one it grows to degree 2.
    opOut.Resize(rlk ? 1 : 2, level);
    ring::Poly& c0 = opOut.Value[0];
    ring::Poly& c1 = opOut.Value[1];
    // With a key, the degree-2 term goes to scratch polynomial bq(2) rather than into opOut,
    // because the key switch below consumes it.
    ring::Poly& c2 = rlk ? bq(2) : static_cast<ring::Poly&>(opOut.Value[2]);
    if (square) {
      // In the square case t1 can be opOut itself. t1.Value[0] is read in the product that
      // overwrites it, and t1.Value[1] is read last, in the product that writes c1.
      rQ.MulCoeffsMontgomery(b0, t1.Value[0], c0);
      rQ.MulCoeffsMontgomery(b1, t1.Value[1], c2);
      rQ.MulCoeffsMontgomery(b0, t1.Value[1], c1);
      rQ.Add(c1, c1, c1);
    } else {
      rQ.MulCoeffsMontgomery(b0, t1.Value[0], c0);
      rQ.MulCoeffsMontgomery(b1, t1.Value[1], c2);
      rQ.MulCoeffsMontgomery(b0, t1.Value[1], c1);
      // a1b0 is accumulated onto c1 = a0b1 in a single pass.
      rQ.MulCoeffsMontgomeryThenAdd(b1, t1.Value[0], c1);
    }
    if (rlk) {
      Ciphertext& tmp = tmpCt();
      // The gadget product key-switches c2 into the scratch ciphertext tmpCt, and its two parts
      // are then added to c0 and c1.
      rlwe_->GadgetProduct(level, c2, *rlk, tmp);
      rQ.Add(c0, tmp.Value[0], c0);
      rQ.Add(c1, tmp.Value[1], c1);
    }
  } else {
    // At least one degree is not 1 here. op1 is taken as the plaintext when its degree is 0,
    // otherwise op0, and only that plaintext's first polynomial is used.
    const El& pt = d1 == 0 ? op1 : op0;
    const El& other = d1 == 0 ? op0 : op1;
    const int dOther = other.Degree();
    ring::Poly& b0 = bq(0);
    rQ.MForm(pt.Value[0], b0);
    opOut.Resize(dOther, level);
    // Each of the other element's dOther + 1 polynomials is multiplied by the same scratch copy.
    // Polynomial i is read before it is written, so opOut may be that other element.
    for (int i = 0; i <= dOther; ++i)
      rQ.MulCoeffsMontgomery(b0, other.Value[static_cast<size_t>(i)], opOut.Value[static_cast<size_t>(i)]);
  }
  opOut.MetaData->scale = std::move(scale);
}

// Element-by-element product, relinearized only when asked and both degrees are 1, so a plaintext
// operand never triggers a key lookup. The key is validated before InitOutputBinaryOp runs, so a
// missing or unusable key returns before this method changes opOut.
Error Evaluator::mulElement(const Ciphertext& op0, const El& op1, bool relin, Ciphertext& opOut) {
  if (Error e = checkBinary(&op0, &op1, 2, &opOut)) return e;
  // The working level is the lowest of the three levels; for example, levels 5, 3 and 4 give 3.
  // opOut is cut to it below, because the core reads its level from opOut.
  const int level = std::min({op0.Level(), op1.Level(), opOut.Level()});
  const rlwe::RelinearizationKey* rlk = nullptr;
  if (relin && op0.Degree() == 1 && op1.Degree() == 1) {
    Result<const rlwe::RelinearizationKey*> k = relinKey(level);
    if (!k.Ok()) return Errorf("cannot MulRelin: Relinearize: {}", k.Err());
    rlk = k.Value();
  }
  Result<std::pair<int, int>> init = rlwe_->InitOutputBinaryOp(&op0, &op1, 2, &opOut);
  if (!init.Ok()) return init.Err();
  opOut.Resize(opOut.Degree(), level);
  mulRelinCore(op0, op1, rlk, opOut);
  return {};
}

// Multiplies by a complex constant. An integer such as 3 is applied at scale 1 and leaves the
// scale unchanged. Any other constant, such as 0.5, is scaled by the value rescalingModuli gives
// for this level, and the ciphertext scale is multiplied by that same value.
Error Evaluator::mulConstant(const Ciphertext& op0, const Complex& c, Ciphertext& opOut) {
  if (Error e = checkUnary(&op0, &opOut)) return e;
  const int level = std::min(op0.Level(), opOut.Level());
  const bool integral = c.IsInt();
  Scale cScale = rlwe::NewScale(1);
  if (!integral) {
    Result<Scale> m = rescalingModuli(level);
    if (!m.Ok()) return m.Err();
    cScale = std::move(m).Value();
  }
  Scale scale = op0.MetaData->scale.Mul(cScale);
  const ring::Ring rQ = params_.RingQ()->AtLevel(level);
  // constantScalar fills buffers_->constScalar with the constant's real and imaginary RNS forms,
  // and for an integer it receives no scale. The reference s reads that buffer, so it must not be
  // refilled before the loop below.
  if (Error e = constantScalar(rQ, integral ? nullptr : &cScale.Value, c)) return e;
  const RNSScalarPair& s = buffers_->constScalar;
  Result<std::pair<int, int>> init = rlwe_->InitOutputUnaryOp(&op0, &opOut);
  if (!init.Ok()) return init.Err();
  opOut.Resize(op0.Degree(), level);
  // Every polynomial, over rows 0..level, is multiplied by the real and imaginary RNS parts of the
  // constant together.
  for (int i = 0; i <= op0.Degree(); ++i)
    rQ.MulDoubleRNSScalar(op0.Value[static_cast<size_t>(i)], s.RNSReal, s.RNSImag, opOut.Value[static_cast<size_t>(i)]);
  opOut.MetaData->scale = std::move(scale);
  return {};
}

// The slot vector is encoded into a degree-0 plaintext view at the working level that carries
// op0's metadata and the rescalingModuli scale. It is then multiplied in as a plaintext element,
// with no key.
Error Evaluator::mulVector(const Ciphertext& op0, const Operand& op1, Ciphertext& opOut) {
  if (Error e = checkUnary(&op0, &opOut)) return e;
  const int level = std::min(op0.Level(), opOut.Level());
  Result<Scale> m = rescalingModuli(level);
  if (!m.Ok()) return m.Err();
  rlwe::Plaintext& pt = vectorView(level, *op0.MetaData);
  pt.MetaData->scale = std::move(m).Value();
  if (Error e = encodeVector(op1, pt)) return e;
  Result<std::pair<int, int>> init = rlwe_->InitOutputUnaryOp(&op0, &opOut);
  if (!init.Ok()) return init.Err();
  opOut.Resize(op0.Degree(), level);
  mulRelinCore(op0, pt, nullptr, opOut);
  return {};
}

// Dispatches on the operand kind: element, constant, or otherwise a slot vector. Every failure
// after the kind check is prefixed "cannot Mul". Two degree-1 ciphertexts give a degree-2 result
// here, because no key is used.
Error Evaluator::Mul(const Ciphertext& op0, const Operand& op1, Ciphertext& opOut) {
  if (isUnsupported(op1)) return detail::KindError("", op1);
  Error e;
  if (const El* el = op1.AsElement()) {
    e = mulElement(op0, *el, false, opOut);
  } else if (op1.IsConstant()) {
    Result<Complex> c = constantOf(op1);
    e = c.Ok() ? mulConstant(op0, c.Value(), opOut) : c.Err();
  } else {
    e = mulVector(op0, op1, opOut);
  }
  if (e) return Errorf("cannot Mul: {}", e);
  return {};
}

// Only element operands are relinearized. Constants and vectors go through Mul, so their errors
// carry both prefixes: "cannot MulRelin: cannot Mul: ...".
Error Evaluator::MulRelin(const Ciphertext& op0, const Operand& op1, Ciphertext& opOut) {
  Error e;
  if (const El* el = op1.AsElement()) {
    e = mulElement(op0, *el, true, opOut);
  } else {
    e = Mul(op0, op1, opOut);
  }
  if (e) return Errorf("cannot MulRelin: {}", e);
  return {};
}

// The output starts at op0's degree and level, and Mul then resizes it. For example, it becomes
// degree 2 at the lower level when op1 is a degree-1 ciphertext at a lower level.
Result<Ciphertext> Evaluator::MulNew(const Ciphertext& op0, const Operand& op1) {
  if (Error e = checkElement(op0)) return Errorf("cannot Mul: {}", e);
  Ciphertext out = NewCiphertext(params_, op0.Degree(), op0.Level());
  if (Error e = Mul(op0, op1, out)) return e;
  return out;
}

// Allocated at degree 1, at the lower of the two levels when op1 is an element (levels 6 and 4
// give 4). Any other operand keeps op0's level.
Result<Ciphertext> Evaluator::MulRelinNew(const Ciphertext& op0, const Operand& op1) {
  if (Error e = checkElement(op0)) return Errorf("cannot MulRelin: {}", e);
  int level = op0.Level();
  if (const El* el = op1.AsElement()) {
    if (Error e = checkElement(*el)) return Errorf("cannot MulRelin: {}", e);
    level = std::min(level, el->Level());
  }
  Ciphertext out = NewCiphertext(params_, 1, level);
  if (Error e = MulRelin(op0, op1, out)) return e;
  return out;
}

Error Evaluator::Relinearize(const Ciphertext& ctIn, Ciphertext& opOut) { return rlwe_->Relinearize(ctIn, opOut); }

Result<Ciphertext> Evaluator::RelinearizeNew(const Ciphertext& op0) {
  // The degree test runs before checkElement, so a wrong degree yields this message even when the
  // input is otherwise invalid.
  if (op0.Degree() != 2) return Errorf("cannot relinearize: ctIn.Degree() should be 2 but is {}", op0.Degree());
  if (Error e = checkElement(op0)) return Errorf("cannot relinearize: {}", e);
  Ciphertext out = NewCiphertext(params_, 1, op0.Level());
  if (Error e = rlwe_->Relinearize(op0, out)) return e;
  return out;
}

// ---- multiply-then-add ----

void Evaluator::mulRelinThenAddCore(const El& op0, const El& op1, const rlwe::RelinearizationKey* rlk,
                                    El& opOut) {
  // Adds op0·op1 onto opOut at opOut's level; callers refuse an opOut that is op0 or op1. An
  // accumulator whose scale is below the product's is raised first. For example, opOut at 2^40 and
  // a product at 2^80 give a ratio of 2^40, so every polynomial of opOut is multiplied by 2^40 and
  // its scale becomes 2^80. A ratio below 2 leaves opOut and its scale unchanged.
  const int level = opOut.Level();
  const ring::Ring rQ = params_.RingQ()->AtLevel(level);
  const Scale resScale = op0.MetaData->scale.Mul(op1.MetaData->scale);
  if (opOut.MetaData->scale.Cmp(resScale) < 0) {
    const Scale ratio = resScale.Div(opOut.MetaData->scale);
    if (ratio.Float64() >= 2.0) {
      // Raised by the integer part of the ratio, the rule of addition.
      mulInteger(rQ, ratio.Value.Int(), opOut, opOut.Degree() + 1, opOut.Value);
      opOut.MetaData->scale = resScale;
    }
  }
  const int d0 = op0.Degree(), d1 = op1.Degree();
  if (d0 == 1 && d1 == 1) {
    // With a key the accumulator keeps its degree, at least 1, because the degree-2 term is
    // switched away. Without a key it must hold that term, so it grows to degree 2.
    opOut.Resize(rlk ? std::max(opOut.Degree(), 1) : 2, level);
    ring::Poly& c0 = opOut.Value[0];
    ring::Poly& c1 = opOut.Value[1];
    ring::Poly& b0 = bq(0);
    ring::Poly& b1 = bq(1);
    rQ.MForm(op0.Value[0], b0);
    rQ.MForm(op0.Value[1], b1);
    // op0's two polynomials sit in scratch in Montgomery form, and each product is accumulated
    // straight into opOut.
    rQ.MulCoeffsMontgomeryThenAdd(b0, op1.Value[0], c0);
    rQ.MulCoeffsMontgomeryThenAdd(b0, op1.Value[1], c1);
    rQ.MulCoeffsMontgomeryThenAdd(b1, op1.Value[0], c1);
    if (!rlk) {
      rQ.MulCoeffsMontgomeryThenAdd(b1, op1.Value[1], opOut.Value[2]);
    } else {
      ring::Poly& c2 = bq(2);
      // The degree-2 term is computed fresh into scratch rather than accumulated, then
      // key-switched into tmpCt and added to c0 and c1.
      rQ.MulCoeffsMontgomery(b1, op1.Value[1], c2);
      Ciphertext& tmp = tmpCt();
      rlwe_->GadgetProduct(level, c2, *rlk, tmp);
      rQ.Add(c0, tmp.Value[0], c0);
      rQ.Add(c1, tmp.Value[1], c1);
    }
    return;
  }
  // Plaintext case: the degree-0 side goes to scratch in Montgomery form, and each polynomial of
  // the other side is multiplied and added. Higher-degree parts that opOut already holds are kept.
  const El& pt = d1 == 0 ? op1 : op0;
  const El& other = d1 == 0 ? op0 : op1;
  ring::Poly& b0 = bq(0);
  rQ.MForm(pt.Value[0], b0);
  opOut.Resize(std::max(other.Degree(), opOut.Degree()), level);
  for (int i = 0; i <= other.Degree(); ++i)
    rQ.MulCoeffsMontgomeryThenAdd(other.Value[static_cast<size_t>(i)], b0, opOut.Value[static_cast<size_t>(i)]);
}

// Runs the same checks in the same order as mulElement. It also refuses an opOut that aliases an
// operand, because the core reads the operands after it has started writing opOut.
Error Evaluator::mulThenAddElement(const Ciphertext& op0, const El& op1, bool relin, Ciphertext& opOut) {
  if (Error e = checkBinary(&op0, &op1, 2, &opOut)) return Errorf("cannot MulThenAdd: {}", e);
  if (&opOut == &op0 || &op1 == &opOut) return Error::New("cannot MulThenAdd: opOut must be different from op0 and op1");
  const int level = std::min({op0.Level(), op1.Level(), opOut.Level()});
  const rlwe::RelinearizationKey* rlk = nullptr;
  if (relin && op0.Degree() == 1 && op1.Degree() == 1) {
    Result<const rlwe::RelinearizationKey*> k = relinKey(level);
    if (!k.Ok()) return Errorf("cannot MulThenAdd: cannot relinearize: {}", k.Err());
    rlk = k.Value();
  }
  Result<std::pair<int, int>> init = rlwe_->InitOutputBinaryOp(&op0, &op1, 2, &opOut);
  if (!init.Ok()) return Errorf("cannot MulThenAdd: {}", init.Err());
  opOut.Resize(opOut.Degree(), level);
  mulRelinThenAddCore(op0, op1, rlk, opOut);
  return {};
}

// Non-element path: the term op0·op1 is brought to opOut's scale and added. With op0 at 2^40 and
// opOut at 2^80, the constant or vector gets scale 2^40. With equal scales, an integer constant
// gets scale 1; anything else raises opOut by the rescaling value m first, so opOut and the term
// both end at scale·m. An op0 scale above opOut's is refused.
Error Evaluator::MulThenAdd(const Ciphertext& op0, const Operand& op1, Ciphertext& opOut) {
  if (isUnsupported(op1)) return detail::KindError("", op1);
  if (const El* el = op1.AsElement()) return mulThenAddElement(op0, *el, false, opOut);
  if (Error e = checkUnary(&op0, &opOut)) return Errorf("cannot MulThenAdd: {}", e);
  const bool constant = op1.IsConstant();
  Complex c;
  if (constant) {
    Result<Complex> r = constantOf(op1);
    if (!r.Ok()) return Errorf("cannot MulThenAdd: {}", r.Err());
    c = std::move(r).Value();
  }
  const int cmp = op0.MetaData->scale.Cmp(opOut.MetaData->scale);
  if (cmp > 0) return Error::New("cannot MulThenAdd: op0.Scale > opOut.Scale is not supported");
  // The accumulation runs over op0's polynomials and, for a constant, over
  // op0's rows: an accumulator beyond them would keep stale parts.
  if (opOut.Degree() > op0.Degree())
    return Errorf("cannot MulThenAdd: opOut of degree {} is above op0's degree {}", opOut.Degree(), op0.Degree());
  if (constant && opOut.Level() > op0.Level())
    return Errorf("cannot MulThenAdd: opOut at level {} is above op0's level {}", opOut.Level(), op0.Level());
  const int level = std::min(op0.Level(), opOut.Level());
  // The constant's scale puts the term at the accumulator's scale; at equal
  // scales a constant that is not an integer (and every vector) needs the
  // accumulator raised first by the moduli of one rescaling.
  Scale cScale = rlwe::NewScale(1);
  bool raise = false;
  if (cmp < 0) {
    cScale = opOut.MetaData->scale.Div(op0.MetaData->scale);
  } else if (!constant || !c.IsInt()) {
    Result<Scale> m = rescalingModuli(level);
    if (!m.Ok()) return Errorf("cannot MulThenAdd: {}", m.Err());
    cScale = std::move(m).Value();
    raise = true;
  }
  // A raise multiplies opOut in place before op0 is read, and the vector path goes through
  // mulThenAddElement, which refuses aliasing. So op0 as opOut is accepted only for a constant
  // that needs no raise.
  if (&opOut == &op0 && (raise || !constant))
    return Error::New("cannot MulThenAdd: opOut must be different from op0 and op1");
  const ring::Ring rQ = params_.RingQ()->AtLevel(level);
  rlwe::Plaintext* pt = nullptr;
  const RNSScalarPair& s = buffers_->constScalar;
  if (constant) {
    if (Error e = constantScalar(rQ, &cScale.Value, c)) return Errorf("cannot MulThenAdd: {}", e);
  } else {
    pt = &vectorView(level, *op0.MetaData);
    pt->MetaData->scale = cScale;
    if (Error e = encodeVector(op1, *pt)) return Errorf("cannot MulThenAdd: {}", e);
  }
  Result<std::pair<int, int>> init = rlwe_->InitOutputUnaryOp(&op0, &opOut);
  if (!init.Ok()) return Errorf("cannot MulThenAdd: {}", init.Err());
  // opOut is grown, when needed, to op0's degree and cut to the working level. The earlier check
  // guarantees it never has more polynomials than op0.
  opOut.Resize(op0.Degree(), level);
  if (raise) {
    // Each polynomial of opOut is multiplied by m as an integer, and the recorded scale becomes
    // scale·m, the same as the term's op0 scale·m.
    mulInteger(rQ, cScale.Value.Int(), opOut, opOut.Degree() + 1, opOut.Value);
    opOut.MetaData->scale = opOut.MetaData->scale.Mul(cScale);
  }
  if (constant) {
    // op0 at scale s times a constant at opOut.scale/s, 1 or m lands on opOut's scale, so the
    // products are added directly.
    for (int i = 0; i <= op0.Degree(); ++i)
      rQ.MulDoubleRNSScalarThenAdd(op0.Value[static_cast<size_t>(i)], s.RNSReal, s.RNSImag,
                                   opOut.Value[static_cast<size_t>(i)]);
    return {};
  }
  // The vector enters as a degree-0 element at scale cScale. The core then finds opOut's scale
  // equal to the product's and only accumulates.
  if (Error e = mulThenAddElement(op0, *pt, false, opOut)) return Errorf("cannot MulThenAdd: {}", e);
  return {};
}

// A degree-0 element goes to MulThenAdd, which passes it to mulThenAddElement without a key, so
// asking for relinearization changes nothing for plaintexts.
Error Evaluator::MulRelinThenAdd(const Ciphertext& op0, const Operand& op1, Ciphertext& opOut) {
  const El* el = op1.AsElement();
  if (el && el->Degree() != 0) return mulThenAddElement(op0, *el, true, opOut);
  return MulThenAdd(op0, op1, opOut);
}

}  // namespace pelorin::schemes::ckks
