"""Homomorphic operations through libmorvel, and the whole exchange."""

import decimal
import os

import morvel
from tests.support import LIBRARY, SMALL_B64, CapturedStdout, OperatorTest, b64

RELINEARIZE = ("cannot %s: the %s is a product of three polynomials, which must first be relinearized "
               '(PolynomialEvaluation of "0,1" at it)')

X4 = ("cannot PolynomialEvaluation: at level 3 and scale 2^0 the power x^4 holds no value above the evaluation's "
      "noise, which needs a scale of 2^12.38 or more")

SAMPLE = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "examples", "sample.csv")


class ArithmeticTest(OperatorTest):
    def test_add_and_multiply(self):
        i = self.ready()
        a, b = self.lib.encrypt_number(i, 2), self.lib.encrypt_number(i, 3)
        self.assertEqual(self.lib.decrypt_number(i, self.lib.add(i, a, b)), 5)
        self.assertEqual(self.lib.decrypt_number(i, self.lib.add(i, a, self.lib.encrypt_number(i, -7))), -5)
        product = self.lib.multiply(i, a, b)
        # Degree 2: one polynomial more than an input, neither relinearized nor rescaled.
        poly = len(product) - len(a)
        self.assertEqual(len(self.lib.add(i, a, b)), len(a))
        self.assertGreater(poly, len(a) // 3)
        self.assertEqual(self.lib.decrypt_number(i, product), 6)  # scale 2^90 decodes back to 6
        self.fails(lambda: self.lib.multiply(i, product, a), RELINEARIZE % ("Multiply", "first operand"))
        self.fails(lambda: self.lib.multiply(i, a, product), RELINEARIZE % ("Multiply", "second operand"))
        # Degree 2 at a product would multiply it again; degree 1 relinearizes it.
        for coefficients in ("1,1,1", "0,0,1", "5,1,0"):
            with self.subTest(coefficients=coefficients):
                self.fails(lambda: self.lib.polynomial_evaluation(i, coefficients, product),
                           RELINEARIZE % ("PolynomialEvaluation", "input"))
        six = self.lib.polynomial_evaluation(i, "0,1", product)
        self.assertEqual(self.lib.decrypt_number(i, self.lib.multiply(i, six, a)), 12)
        # A product is not rescaled. x^4 is at level 0, where its scale 2^90
        # leaves no room for 1 (q0 * 512 / 2 is about 2^63; such a product
        # used to decrypt to 0); x^2 is at level 1, where a product holds.
        one = self.lib.encrypt_number(i, 1)
        x4 = self.lib.polynomial_evaluation(i, "0,0,0,0,1", one)
        self.fails(lambda: self.lib.multiply(i, x4, one),
                   "cannot Multiply: at level 0 and scale 2^90 the product holds magnitudes below about 2^-27, "
                   "not even 1")
        x2 = self.lib.polynomial_evaluation(i, "0,0,1", b)
        self.assertEqual(self.lib.decrypt_number(i, self.lib.multiply(i, a, x2)), 18)

    def test_results_their_level_cannot_hold_are_refused(self):
        # A product's scale (2^90, or 2^96 at the prediction set's 2^48)
        # leaves no room for 1 at level 0. A sum with an operand at level 0,
        # or a polynomial that takes a product down to level 0, used to come
        # back at that level and scale and decrypt to 0.
        i = self.ready()
        three, five = self.lib.encrypt_number(i, 3), self.lib.encrypt_number(i, 5)
        product = self.lib.multiply(i, three, five)
        x4 = self.lib.polynomial_evaluation(i, "0,0,0,0,1", self.lib.encrypt_number(i, 1))
        level0 = " holds magnitudes below about 2^-27, not even 1"
        self.fails(lambda: self.lib.add(i, product, x4), "cannot Add: at level 0 and scale 2^90 the sum" + level0)
        self.fails(lambda: self.lib.add(i, x4, product), "cannot Add: at level 0 and scale 2^90 the sum" + level0)
        x2 = self.lib.polynomial_evaluation(i, "0,0,1", self.lib.encrypt_number(i, 1))
        self.fails(lambda: self.lib.polynomial_evaluation(i, "0,1", self.lib.multiply(i, x2, three)),
                   "cannot PolynomialEvaluation: at level 0 and scale 2^90 the result" + level0)
        x = self.lib.polynomial_evaluation(i, "0,1", product)
        self.fails(lambda: self.lib.polynomial_evaluation(i, "0,0,1", x),
                   "cannot PolynomialEvaluation: at level 0 and scale 2^90 the result" + level0)
        # What the levels hold still comes back right.
        self.assertEqual(self.lib.decrypt_number(i, self.lib.add(i, product, x2)), 16)
        self.assertEqual(self.lib.decrypt_number(i, self.lib.polynomial_evaluation(i, "0,2", x)), 30)

        p = self.lib.new_operator(self.lib.call("NewTestPredictionParams"))
        for name in ("GenKeyPair", "GenRelinearizationKey", "InstantiateScheme"):
            self.lib.op(name, p)
        three, five = self.lib.encrypt_number(p, 3), self.lib.encrypt_number(p, 5)
        x = self.lib.polynomial_evaluation(p, "0,1", three)  # level 0
        self.fails(lambda: self.lib.add(p, x, self.lib.multiply(p, three, five)),
                   "cannot Add: at level 0 and scale 2^96 the sum holds magnitudes below about 2^-25, not even 1")

    def test_powers_a_polynomial_makes_are_checked(self):
        # t = 2xy at x = 2, y = -3, made as a product, x of it, its product
        # with a fresh 2 and x of that, lies at level 4 with scale 2^135 in
        # the default set, and x^2 at t would be made at level 4 and scale
        # 2^270, where Q_4 * 2^13 / 2 is about 2^252. Degree 2 at t used to
        # give 0 for t^2 and -11 for t^2 + t + 1, without an error. Degree 1
        # at t is right, and so is degree 2 at x of a product (scale 2^90).
        i = self.lib.new_operator(self.lib.call("NewPolynomialCkksParams"))
        for name in ("GenKeyPair", "GenRelinearizationKey", "InstantiateScheme"):
            self.lib.op(name, i)
        two = self.lib.encrypt_number(i, 2)
        product = self.lib.multiply(i, two, self.lib.encrypt_number(i, -3))
        t = self.lib.polynomial_evaluation(i, "0,1", self.lib.multiply(
            i, self.lib.polynomial_evaluation(i, "0,1", product), two))
        for coefficients in ("0,0,1", "1,1,1"):
            with self.subTest(coefficients=coefficients):
                self.fails(lambda: self.lib.polynomial_evaluation(i, coefficients, t),
                           "cannot PolynomialEvaluation: at level 4 and scale 2^270 the power x^2 holds magnitudes "
                           "below about 2^-18, not even 1")
        # x^2 is made for a trailing zero too (it counts for the degree), but
        # a power that only zero coefficients take part in is no reason to
        # refuse: the result does not depend on it.
        for coefficients, want in (("0,1", -12), ("0,2", -24), ("5,1", -7), ("1,1,0", -11), ("0,1,0", -12),
                                   ("5,0,0", 5), ("5,1,0", -7)):
            with self.subTest(coefficients=coefficients):
                self.assertEqual(self.lib.decrypt_number(i, self.lib.polynomial_evaluation(i, coefficients, t)), want)
        fifteen = self.lib.polynomial_evaluation(
            i, "0,1", self.lib.multiply(i, self.lib.encrypt_number(i, 3), self.lib.encrypt_number(i, 5)))
        self.assertEqual(self.lib.decrypt_number(i, self.lib.polynomial_evaluation(i, "1,1,1", fifteen)), 241)

    def test_partial_sums_of_zero_coefficients_are_not_checked(self):
        # LogQ 50 then 40 five times at 2^30, an input one level down: degree
        # 8 is cut as x^8 * c8 + (x^4 * (c4..c7) + (c0..c3)), and c8 alone
        # would be made at level 2 and scale 2^150, where not even 1 fits.
        # With c8 = 0 it is a zero, whatever its scale.
        i = self.lib.new_operator(b64({"LogN": 10, "LogQ": [50, 40, 40, 40, 40, 40], "LogP": [61],
                                       "LogDefaultScale": 30}))
        for name in ("GenKeyPair", "GenRelinearizationKey", "InstantiateScheme"):
            self.lib.op(name, i)
        x = self.lib.polynomial_evaluation(i, "0,1", self.lib.encrypt_number(i, 3))
        for coefficients, want in (("7,0,0,0,0,0,0,0,0", 7), ("7,1,0,0,0,0,0,0,0", 10)):
            with self.subTest(coefficients=coefficients):
                self.assertEqual(self.lib.decrypt_number(i, self.lib.polynomial_evaluation(i, coefficients, x)), want)
        self.fails(lambda: self.lib.polynomial_evaluation(i, "7,1,0,0,0,0,0,0,1", x),
                   "cannot PolynomialEvaluation: at level 2 and scale 2^150 the partial sum of x^8 holds magnitudes "
                   "below about 2^-12, not even 1")

    def test_pieces_below_the_evaluations_noise_are_refused(self):
        # LogQ 50 then 40 five times at 2^30: each squaring rescales by a
        # 40-bit prime, so x^2 lies at 2^20, x^4 at about 2^0 and x^8 at
        # about 2^-40, far below what one rescaling's rounding can add to a
        # slot (2^19 at LogN 10). x^4 at 1, 2, 3 gave 404, -145, -321, x^8
        # about 10^14.
        i = self.lib.new_operator(b64({"LogN": 10, "LogQ": [50, 40, 40, 40, 40, 40], "LogP": [61],
                                       "LogDefaultScale": 30}))
        for name in ("GenKeyPair", "GenRelinearizationKey", "InstantiateScheme"):
            self.lib.op(name, i)
        for v in (1, 2, 3):
            x = self.lib.encrypt_number(i, v)
            for coefficients, piece in (("0,0,0,0,1", X4), ("0,0,0,0,0,0,0,0,1", X4), ("1,1,1,1,1,1,1,1,1", X4),
                                        ("0,0,0,0,0,1", X4)):
                with self.subTest(x=v, coefficients=coefficients):
                    self.fails(lambda: self.lib.polynomial_evaluation(i, coefficients, x), piece)
            for coefficients, want in (("0,1", v), ("0,0,1", v ** 2), ("1,1,1", 1 + v + v ** 2),
                                       ("0,0,0,1", v ** 3), ("5,0,0,0,0", 5), ("5,1,0,0,0,0,0,0,0", 5 + v)):
                with self.subTest(x=v, coefficients=coefficients):
                    self.assertEqual(self.lib.decrypt_number(i, self.lib.polynomial_evaluation(i, coefficients, x)),
                                     want)
        # Trailing zeros are not computed, but their levels are taken: at t
        # = 2xy (level 3, scale 2^90) the constant term of degree 2 would be
        # added where it does not fit, and is refused as the whole degree
        # would refuse it (brought down from the level of degree 1, 5 came
        # back as 0).
        two = self.lib.encrypt_number(i, 2)
        t = self.lib.polynomial_evaluation(i, "0,1", self.lib.multiply(i, self.lib.polynomial_evaluation(
            i, "0,1", self.lib.multiply(i, two, self.lib.encrypt_number(i, -3))), two))
        # Q_1 is about 2^90: 0.75 times 2^90 is beyond Q_1 / 2, within Q_1.
        for coefficients in ("5,0,0", "1,1,0", "5,0,0,0", "0.75,0,0", "0.99,0,0", "0.9,1,0"):
            with self.subTest(t=True, coefficients=coefficients):
                self.fails(lambda: self.lib.polynomial_evaluation(i, coefficients, t),
                           "cannot PolynomialEvaluation: at level 1 and scale 2^90 the constant term is beyond the "
                           "+-Q/2 that the result's level holds")
        for coefficients, want in (("5,0", 5), ("1,1", -11), ("0,1,0", -12)):
            with self.subTest(t=True, coefficients=coefficients):
                self.assertEqual(self.lib.decrypt_number(i, self.lib.polynomial_evaluation(i, coefficients, t)), want)

    def test_pieces_the_floor_checks_first(self):
        # The higher piece of a giant step is rounded by its own rescaling:
        # with 40-bit primes at 2^50, x^4..x^5 is held at 2^10 (unchecked,
        # x^5 at 2 came back as 29 or 33, 1 + ... + x^5 at 3 as 238). A
        # piece under the floor is named before a coefficient the same
        # evaluation rounds away (0.5 x^5 is applied at scale 2^0).
        i = self.keyed({"LogN": 10, "LogQ": [60, 40, 40, 40, 40, 40], "LogP": [61], "LogDefaultScale": 50})
        for coefficients, v in (("0,0,0,0,0,1", 2), ("1,1,1,1,1,1", 3), ("0,0,0,0,0,0.5", 2)):
            with self.subTest(coefficients=coefficients):
                self.fails(lambda: self.lib.polynomial_evaluation(i, coefficients, self.lib.encrypt_number(i, v)),
                           "cannot PolynomialEvaluation: at level 3 and scale 2^10 the partial sum of x^4..x^5 holds "
                           "no value above the evaluation's noise, which needs a scale of 2^12.38 or more")

    def test_a_shortened_polynomial_is_planned_again(self):
        # At t = 2xy with 40-bit primes at 2^40, the split of degree 4
        # differs from that of degree 2, which is what is computed: checked
        # with the plan of degree 4, "1,0,2,0,0" came back as 1 for 289.
        i = self.keyed({"LogN": 10, "LogQ": [55] + [40] * 8, "LogP": [61], "LogDefaultScale": 40})
        two = self.lib.encrypt_number(i, 2)
        t = self.lib.polynomial_evaluation(i, "0,1", self.lib.multiply(i, self.lib.polynomial_evaluation(
            i, "0,1", self.lib.multiply(i, two, self.lib.encrypt_number(i, -3))), two))
        self.fails(lambda: self.lib.polynomial_evaluation(i, "1,0,2,0,0", t),
                   "cannot PolynomialEvaluation: the coefficient of x^2 is rounded at scale 2^-40, which changes it by "
                   "more than a relative 10^-6")

    def test_a_constant_alone_is_not_held_to_the_floor(self):
        # At 2^10, below the floor of LogN 10 (2^12.38), a constant alone is
        # rounded exactly; x itself is not.
        i = self.keyed({"LogN": 10, "LogQ": [50, 40, 40], "LogP": [61], "LogDefaultScale": 10})
        x = self.lib.encrypt_number(i, 3)
        self.assertEqual(self.lib.decrypt_number(i, self.lib.polynomial_evaluation(i, "5,0", x)), 5)
        self.fails(lambda: self.lib.polynomial_evaluation(i, "0,1", x),
                   "cannot PolynomialEvaluation: at level 1 and scale 2^10 the result holds no value above the "
                   "evaluation's noise, which needs a scale of 2^12.38 or more")

    def keyed(self, params):
        i = self.lib.new_operator(b64(params))
        for name in ("GenKeyPair", "GenRelinearizationKey", "InstantiateScheme"):
            self.lib.op(name, i)
        return i

    def test_scales_below_a_worst_case_rounding_are_evaluated(self):
        # All N roundings of a rescaling at their largest, in one direction
        # (2^23 at LogN 12, 2^27 at LogN 14), used to be the floor: it
        # refused every polynomial at these scales, degree 1 included. A
        # rounding's noise in a slot stays near sqrt(N (1 + h) / 12).
        for params in ({"LogN": 12, "LogQ": [40, 22, 22], "LogP": [45], "LogDefaultScale": 22},
                       {"LogN": 14, "LogQ": [40, 25, 25], "LogP": [50], "LogDefaultScale": 25}):
            i = self.keyed(params)
            x = self.lib.encrypt_number(i, 2)
            for coefficients, want in (("0,1", 2), ("1,2", 5), ("0,0,1", 4), ("1,1,1", 7), ("0,0,0,1", 8),
                                       ("1,-1,0.5,0.25", 3)):
                with self.subTest(LogN=params["LogN"], coefficients=coefficients):
                    self.assertEqual(self.lib.decrypt_number(i, self.lib.polynomial_evaluation(i, coefficients, x)),
                                     want)

    def test_the_floor_follows_the_secrets_weight(self):
        # LogQ 60, 40, 48, 49 at 2^30: x^2 of a fresh x is held at 2^11 (the
        # 49-bit prime dropped), of x one level down at 2^12. With a dense
        # secret the floor is 2^12.38 at LogN 10; with 101 non-zero
        # coefficients 2^11.003, which the message rounds up so as not to
        # name the 2^11 held.
        base = {"LogN": 10, "LogQ": [60, 40, 48, 49], "LogP": [61], "LogDefaultScale": 30}
        dense = self.keyed(base)
        sparse = self.keyed(dict(base, Xs={"Type": "Ternary", "H": 101}))
        below = ("cannot PolynomialEvaluation: at level %d and scale 2^%d the power x^2 holds no value above the "
                 "evaluation's noise, which needs a scale of %s or more")
        for i, need in ((dense, "2^12.38"), (sparse, "2^11.01")):
            with self.subTest(need=need):
                self.fails(lambda: self.lib.polynomial_evaluation(i, "0,0,1", self.lib.encrypt_number(i, 3)),
                           below % (2, 11, need))
        x = lambda i: self.lib.polynomial_evaluation(i, "0,1", self.lib.encrypt_number(i, 3))
        self.fails(lambda: self.lib.polynomial_evaluation(dense, "0,0,1", x(dense)), below % (1, 12, "2^12.38"))
        self.assertEqual(self.lib.decrypt_number(sparse, self.lib.polynomial_evaluation(sparse, "1,1,1", x(sparse))),
                         13)

    def test_the_floor_of_a_gaussian_secret_and_of_real_slots(self):
        # At LogN 10 the floor is 2^14.52 for a Gaussian secret of Sigma 3.2
        # (h = N (Sigma^2 + Sigma sqrt(2 / pi) + 1/4), below the bound's 19^2)
        # and 2^14.24 on the conjugate-invariant ring with the dense secret
        # (40 sqrt(2N (1 + 2h) / 12)). x^2 of a fresh x at 2^30 is held at
        # 2^60 / q, q the last prime: chosen here (1 mod 2^12, as both rings
        # need) to put it one bit under the floor and one bit above it. The
        # Gaussian's largest draw squared in place of the mean would need
        # 2^16.92; the complex slots' formula on the real ring 2^12.38.
        gaussian = {"Xs": {"Type": "DiscreteGaussian", "Sigma": 3.2, "Bound": 19.2}}
        real = {"RingType": "ConjugateInvariant"}
        for extra, need, under, above in ((gaussian, 14.52, 98172280160257, 24543069945857),
                                          (real, 14.24, 119376010043393, 29844002541569)):
            for q, held in ((under, need - 1), (above, need + 1)):
                i = self.keyed(dict(extra, LogN=10, Q=[1152921504606830593, 281474976694273, q], LogP=[61],
                                    LogDefaultScale=30))
                for v in (1, 2, 3):
                    x = self.lib.encrypt_number(i, v)
                    for coefficients, want in (("0,0,1", v ** 2), ("1,1,1", 1 + v + v ** 2)):
                        with self.subTest(params=extra, held=held, x=v, coefficients=coefficients):
                            evaluated = lambda: self.lib.polynomial_evaluation(i, coefficients, x)
                            if held < need:
                                self.fails(evaluated,
                                           "cannot PolynomialEvaluation: at level 1 and scale 2^%.2f the power x^2 "
                                           "holds no value above the evaluation's noise, which needs a scale of "
                                           "2^%.2f or more" % (held, need))
                            else:
                                self.assertEqual(self.lib.decrypt_number(i, evaluated()), want)

    def test_zero_coefficients_are_skipped(self):
        # A zero coefficient of a power whose scale lies above the piece it
        # would be added to used to fail ("cannot MulThenAdd: op0.Scale >
        # opOut.Scale is not supported"): at 15 made as x of 3 * 5 (scale
        # 2^90), at t = 2xy (level 4, scale 2^135) and at a fresh 2 of a set
        # whose scale (2^50) lies above its primes (40 bits). The default set:
        # its primes at LogN 14 split "1,1,1,0,0" so that x^2 lies above the
        # piece 1 + x + x^2 is added to (not so at LogN 10).
        i = self.lib.new_operator(self.lib.call("NewPolynomialCkksParams"))
        for name in ("GenKeyPair", "GenRelinearizationKey", "InstantiateScheme"):
            self.lib.op(name, i)
        enc = lambda v: self.lib.encrypt_number(i, v)
        fifteen = self.lib.polynomial_evaluation(i, "0,1", self.lib.multiply(i, enc(3), enc(5)))
        two = enc(2)
        t = self.lib.polynomial_evaluation(i, "0,1", self.lib.multiply(
            i, self.lib.polynomial_evaluation(i, "0,1", self.lib.multiply(i, two, enc(-3))), two))
        j = self.lib.new_operator(b64({"LogN": 10, "LogQ": [60, 40, 40, 40, 40, 40], "LogP": [61],
                                       "LogDefaultScale": 50}))
        for name in ("GenKeyPair", "GenRelinearizationKey", "InstantiateScheme"):
            self.lib.op(name, j)
        fresh = self.lib.encrypt_number(j, 2)
        for op, x, coefficients, want in (
                (i, fifteen, "1,1,1", 241), (i, fifteen, "1,1,1,0", 241), (i, fifteen, "0,1,0,0", 15),
                (i, fifteen, "5,0,0,0", 5), (i, fifteen, "1,1,1,0,0", 241), (i, fifteen, "7,1" + ",0" * 14, 22),
                (i, t, "5,0,0,0", 5), (i, t, "1,1,0,0", -11), (i, t, "5,0,0", 5),
                (j, fresh, "5,0,0,0,0,0,0,0", 5), (j, fresh, "5,0", 5), (j, fresh, "5,1,0,0,0,0,0,0", 7)):
            with self.subTest(x=x is fifteen and 15 or x is t and "t" or 2, coefficients=coefficients):
                self.assertEqual(self.lib.decrypt_number(op, self.lib.polynomial_evaluation(op, coefficients, x)), want)
        # Trailing zeros count for the degree, and so for the result's level
        # (its byte form holds one modulus per level).
        three = enc(3)
        size = lambda coefficients: len(self.lib.polynomial_evaluation(i, coefficients, three))
        self.assertEqual(size("1,1,0,0,0"), size("1,1,1,1,1"))
        self.assertEqual(size("5,0,0"), size("1,1,1"))
        self.assertLess(size("1,1,0,0,0"), size("1,1,0"))
        self.assertLess(size("1,1,0"), size("1,1"))

    def test_coefficients_their_scale_would_round_away_are_refused(self):
        # At 15 made as x of the product 3 * 5 (scale 2^90), the coefficient
        # of x^2 is added alone to a piece that is rescaled to a scale of
        # about 1 before it multiplies x^2: it is rounded to a whole number
        # there ("0,0,0.5" used to give 0, "3,0,0.75" 228). Whole numbers
        # change by the scale's distance to 1 alone (6e-8), and so does a
        # zero (not at all). At a fresh 15 that scale is about 2^45, where
        # the change is below one step of 2^-45 even for a tiny coefficient.
        i = self.lib.new_operator(self.lib.call("NewPolynomialCkksParams"))
        for name in ("GenKeyPair", "GenRelinearizationKey", "InstantiateScheme"):
            self.lib.op(name, i)
        fifteen = self.lib.polynomial_evaluation(
            i, "0,1", self.lib.multiply(i, self.lib.encrypt_number(i, 3), self.lib.encrypt_number(i, 5)))
        # 300000.5 rounds to a whole number: a change of a relative 1.7e-6.
        for coefficients in ("0,0,0.5", "0,0,0.25", "0,0,1.5", "0,0,2.5", "0,0,-0.5", "3,0,0.75", "0.5,0.5,0.5",
                             "0,0,0.001", "0,0,300000.5"):
            with self.subTest(coefficients=coefficients):
                self.fails(lambda: self.lib.polynomial_evaluation(i, coefficients, fifteen),
                           "cannot PolynomialEvaluation: the coefficient of x^2 is rounded at scale 2^0, which "
                           "changes it by more than a relative 10^-6")
        for coefficients, want in (("0,0,1", 225), ("1,1,1", 241), ("0,0,2", 450), ("0,0,0", 0), ("0.5,0.5,0", 8)):
            with self.subTest(coefficients=coefficients):
                self.assertEqual(self.lib.decrypt_number(i, self.lib.polynomial_evaluation(i, coefficients, fifteen)),
                                 want)
        large = self.lib.decrypt_number(i, self.lib.polynomial_evaluation(i, "0,0,1000000", fifteen))
        self.assertLess(abs(large - 225000000), 225000000 * 1e-6)
        fresh = self.lib.encrypt_number(i, 15)
        for coefficients, want in (("0,0,0.5", 112.5), ("0,0,0.25", 56.25), ("0,0,1.5", 337.5), ("3,0,0.75", 171.75),
                                   ("0.5,0.5,0.5", 120.5), ("0,0,0.001", 0.225), ("0,0,1e-12", 0)):
            with self.subTest(coefficients=coefficients, fresh=True):
                got = self.lib.decrypt_number(i, self.lib.polynomial_evaluation(i, coefficients, fresh))
                self.assertLessEqual(abs(got - want), 0.5)  # DecryptNumber rounds to a whole number

    def test_the_plan_is_checked_with_the_inputs_slot_count(self):
        # A table cell of 2^135 at 2^45 has its coefficient 0 at 2^135 * 2^45
        # / 8192 = 2^167: relabelled to scale 2^167 and 1 slot it reads 1. At
        # level 6, 1 slot holds a scale up to Q_6 / 2 (about 2^329): x^2 at
        # 2^334 holds nothing, where 8192 slots would have held it (and
        # "0,0,1" would have given 0, "1,1,1" 2).
        i = self.lib.new_operator(self.lib.call("NewPolynomialCkksParams"))
        for name in ("GenKeyPair", "GenRelinearizationKey", "InstantiateScheme"):
            self.lib.op(name, i)
        table = bytes(self.lib.encrypt_float_matrix(i, f"h\n{float(2 ** 135)!r}\n"))
        cell = table[8 + int.from_bytes(table[8:10], "little") + 8:]  # rows, the row's metadata, its count
        label = b'"Scale":{"Value":"%s"' % (b"%.39e" % decimal.Decimal(2 ** 45))
        slots = b'"LogDimensions":["0x00","0x0d"]'
        self.assertIn(label, cell)
        self.assertIn(slots, cell)
        one = cell.replace(label, b'"Scale":{"Value":"%s"' % (b"%.39e" % decimal.Decimal(2 ** 167))).replace(
            slots, b'"LogDimensions":["0x00","0x00"]')
        self.assertEqual(self.lib.decrypt_number(i, one), 1)
        for coefficients in ("0,0,1", "1,1,1"):
            with self.subTest(coefficients=coefficients):
                self.fails(lambda: self.lib.polynomial_evaluation(i, coefficients, one),
                           "cannot PolynomialEvaluation: at level 6 and scale 2^334 the power x^2 holds magnitudes "
                           "below about 2^-5, not even 1")
        for coefficients, want in (("5,1", 6), ("1,1,0", 2)):
            with self.subTest(coefficients=coefficients):
                self.assertEqual(self.lib.decrypt_number(i, self.lib.polynomial_evaluation(i, coefficients, one)), want)

    def test_polynomial_evaluation(self):
        i = self.ready()
        x = self.lib.encrypt_number(i, 2)
        for coefficients, want in [("1,2,3", 17), ("0,1", 2), ("-1, 0.5 ,1", 4)]:
            with self.subTest(coefficients=coefficients):
                y = self.lib.polynomial_evaluation(i, coefficients, x)
                self.assertEqual(self.lib.decrypt_number(i, y), want)
        # Only the first line is read.
        self.assertEqual(self.lib.decrypt_number(i, self.lib.polynomial_evaluation(i, "1,2,3\n9,9", x)), 17)

    def test_polynomial_evaluation_failures(self):
        i = self.ready()
        x = self.lib.encrypt_number(i, 2)
        for text in ("", "\n", "\n\n"):
            with self.subTest(text=text):
                self.fails(lambda: self.lib.polynomial_evaluation(i, text, x),
                           "cannot PolynomialEvaluation: the polynomial has no coefficients")
        self.fails(lambda: self.lib.polynomial_evaluation(i, "5", x),
                   "error during polynomial evaluation: cannot Evaluate: a polynomial of degree 0 has no variable "
                   "part, the degree must be at least 1")
        self.assertEqual(self.lib.decrypt_number(i, self.lib.polynomial_evaluation(i, "5,0", x)), 5)
        self.fails(lambda: self.lib.polynomial_evaluation(i, "1,a", x), 'strconv.ParseFloat: parsing "a": invalid syntax')
        # The caller's coefficients are its own numbers: logged by place alone.
        self.fails(lambda: self.lib.polynomial_evaluation(i, "1,2,-inf", x),
                   "coefficient of x^2 is not a finite number: -Inf",
                   logged="coefficient of x^2 is not a finite number; it is not logged")
        # Degree 2 without the relinearization key in the evaluator.
        j = self.fresh()
        self.lib.op("GenerateEncryptor", j)
        self.lib.op("GenRelinearizationKey", j)  # made, but the evaluator is not rebuilt
        y = self.lib.encrypt_number(j, 2)
        self.fails(lambda: self.lib.polynomial_evaluation(j, "1,2,3", y), prefix="error during polynomial evaluation: ")
        # Too deep for the levels left (degree 16 needs five levels, three exist).
        self.fails(lambda: self.lib.polynomial_evaluation(i, ",".join(["1"] * 17), x),
                   prefix="error during polynomial evaluation: ")

    def test_exchange_with_the_sample(self):
        # parameters -> operator -> keys -> CSV in -> table out -> decrypted rows.
        with open(SAMPLE) as f:
            text = f.read()
        lines = text.strip().split("\n")[1:]
        want = [[float(v) for v in line.split(",")] for line in lines]
        i = self.ready()
        got = self.lib.decrypt_cipher_table(i, self.lib.encrypt_float_matrix(i, text))
        got = [[float(v) for v in line.split(",")] for line in got.split("\n")]
        self.assertEqual([len(r) for r in got], [len(r) for r in want])
        worst = max(abs(g - w) for gr, wr in zip(got, want) for g, w in zip(gr, wr))
        self.assertLess(worst, 1e-6)

    def test_every_result_is_freed(self):
        lib = morvel.Library(LIBRARY)
        returned, freed = [], []
        real_free = lib._free
        lib._free = lambda p: (freed.append(p), real_free(p))[1]
        for name, (f, kind) in list(lib._functions.items()):
            def recording(*args, _f=f):
                r = _f(*args)
                if r:
                    returned.append(r)
                return r
            lib._functions[name] = (recording, kind)
        with CapturedStdout():
            i = lib.new_operator(SMALL_B64)
            for name in ("GenKeyPair", "GetSecretKeyB64", "GetPublicKeyB64", "GenRelinearizationKey",
                         "GetRelinearizationKeyBytes", "GenerateEvaluator", "GenerateEncryptor",
                         "GenerateDecryptor", "InstantiateScheme"):
                lib.op(name, i)
            x = lib.encrypt_number(i, 2)
            lib.decrypt_number(i, lib.polynomial_evaluation(i, "1,1", lib.multiply(i, x, lib.add(i, x, x))))
            lib.decrypt_cipher_table(i, lib.encrypt_float_matrix(i, "h\n1\n"))
            try:
                lib.op("GenKeyPair", "unknown")
            except morvel.MorvelError:
                pass
        self.assertEqual(len(returned), 18)  # 17 results and one last error
        self.assertEqual(sorted(freed), sorted(returned))
