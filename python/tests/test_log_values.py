"""The log line of a failure never holds a value the caller gave (a
coefficient, a cell, the value a cell becomes once prepared): it names the
value's place, while the last error keeps the message whole.

Run: MORVEL_LIBRARY=<path of libmorvel.so> python3 -m unittest discover -s python/tests -t python -p test_log_values.py
"""

import base64
import json
import struct

from tests.support import OperatorTest, b64


def model_parameters(ckks_json, means=(), deviations=()):
    """The model-parameter frame of a linear model of 4 features and 3
    classes (identity activation), standardised when means are given."""
    pred = json.dumps({"ActivationParams": {"ActivationType": 0, "A": 0, "B": 0, "Deg": 0}, "MinLogSlots": 0,
                       "Features": 4, "Classes": 3, "Compressed": False,
                       "Standardization": bool(means), "Normalization": False}).encode()

    def floats(values):
        return struct.pack(">Q", len(values)) + b"".join(struct.pack(">d", v) for v in values)

    return (struct.pack(">Q", len(ckks_json)) + ckks_json + struct.pack(">Q", len(pred)) + pred
            + floats(means) + floats(deviations))


class LogValuesTest(OperatorTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        params = cls.lib.call("NewTestPredictionParams")
        ckks_json = base64.urlsafe_b64decode(params)
        cls.plain_model = b64(model_parameters(ckks_json))
        # The second feature's deviation is tiny: a large cell overflows once standardised.
        cls.standardised = b64(model_parameters(ckks_json, [0, 0, 0, 0], [1, 1e-300, 1, 1]))
        cls.prediction_op = cls.lib.new_operator(params)
        cls.lib.op("GenKeyPair", cls.prediction_op)
        cls.lib.op("GenerateEncryptor", cls.prediction_op)
        cls.poly_op = cls.lib.new_operator(cls.lib.call("NewPolynomialCkksParams"))
        cls.lib.op("GenKeyPair", cls.poly_op)
        cls.lib.op("GenRelinearizationKey", cls.poly_op)
        cls.lib.op("InstantiateScheme", cls.poly_op)
        cls.x = cls.lib.encrypt_number(cls.poly_op, 2)

    def polynomial(self, coefficients):
        return lambda: self.lib.polynomial_evaluation(self.poly_op, coefficients, self.x)

    def dataset(self, csv, model):
        data = csv.encode()
        return lambda: self.lib.call("EncryptPredictionDataset", self.prediction_op.encode(), data, len(data),
                                     model.encode(), 0)

    def test_values_are_not_logged(self):
        baby = ("error during polynomial evaluation: cannot EvaluateBabyStep: "
                "cannot EvaluatePolynomialVectorFromPowerBasis: polynomial[0]: ")
        cases = [
            # name, call, the value as the message quotes it, message, log line
            ("large coefficient of x^1", self.polynomial("1,3.13374242e+304"), "3.13374242e+304",
             baby + "cannot MulThenAdd: constant 3.13374242e+304 times the scale 3.5184370352129e+13 is beyond "
                    "the +-Q/2 that level 6 holds",
             baby + "cannot MulThenAdd: constant times the scale 3.5184370352129e+13 is beyond the +-Q/2 that "
                    "level 6 holds; the constant is not logged"),
            ("large negative coefficient of x^0", self.polynomial("-2.71828183e+250,1"), "2.71828183e+250",
             baby + "cannot Add: constant -2.71828183e+250 times the scale 1.2379399781805757e+27 is beyond the "
                    "+-Q/2 that level 6 holds",
             baby + "cannot Add: constant times the scale 1.2379399781805757e+27 is beyond the +-Q/2 that level 6 "
                    "holds; the constant is not logged"),
            ("-Inf cell", self.dataset("1,2,3,4\n5,6,-Inf,8\n", self.plain_model), "-Inf",
             "encrypting dataset: non-finite value -Inf at row 2, column 3",
             "encrypting dataset: non-finite value at row 2, column 3; it is not logged"),
            ("cell that overflows once standardised", self.dataset("1,2,3,4\n5,-7.5e10,7,8\n", self.standardised),
             "-Inf",
             "encrypting dataset: non-finite prepared value -Inf for sample 2, feature 2",
             "encrypting dataset: non-finite prepared value for sample 2, feature 2; it is not logged"),
        ]
        for name, call, value, message, logged in cases:
            with self.subTest(name):
                self.assertIn(value, message)
                self.assertNotIn(value, logged)
                self.fails(call, message, logged=logged)
