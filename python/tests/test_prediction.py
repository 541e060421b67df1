"""The regression prediction exports of libmorvel as the Python client sees
them: the test model's parameters, data-set encryption with and without a
header line, and prediction decryption of records built around ciphertexts
that the library itself made.

Run: MORVEL_LIBRARY=<path of libmorvel.so> python3 -m unittest discover -s python/tests -t python
"""

import base64
import json
import struct

from examples.prediction import SAMPLES, platform_prediction, split_dataset
from tests.support import MISSING, UNKNOWN, OperatorTest, b64


def model_parameters(ckks_json, features=4, classes=3, compressed=False):
    """The big-endian byte form of model parameters: identity activation, no standardisation."""
    pred = json.dumps({"ActivationParams": {"ActivationType": 0, "A": 0, "B": 0, "Deg": 0}, "MinLogSlots": 0,
                       "Features": features, "Classes": classes, "Compressed": compressed,
                       "Standardization": False, "Normalization": False}).encode()
    return (struct.pack(">Q", len(ckks_json)) + ckks_json + struct.pack(">Q", len(pred)) + pred
            + struct.pack(">QQ", 0, 0))


def frame(payload):
    return struct.pack("<Q", len(payload)) + payload


def prediction_record(ciphertexts, size, classes):
    """An encrypted prediction holding one prediction of the given ciphertexts."""
    prediction = struct.pack("<QQQ", size, classes, len(ciphertexts)) + b"".join(ciphertexts)
    return struct.pack("<QQ", 1, 0) + frame(prediction)


class PredictionTest(OperatorTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.params_b64 = cls.lib.call("NewTestPredictionParams")
        cls.model_b64 = b64(model_parameters(base64.urlsafe_b64decode(cls.params_b64)))

    def keyed(self):
        op = self.lib.new_operator(self.params_b64)
        self.lib.op("GenKeyPair", op)
        self.lib.op("GenerateEncryptor", op)
        return op

    def encrypt(self, op, csv, remove_header, model=None):
        data = csv.encode()
        return self.lib.call("EncryptPredictionDataset", op.encode(), data, len(data),
                             (model or self.model_b64).encode(), remove_header)

    def decrypt(self, op, record):
        return self.lib.call("DecryptPredictionResult", op.encode(), record, len(record))

    def test_test_parameters(self):
        params = json.loads(base64.urlsafe_b64decode(self.params_b64))
        self.assertEqual(params["LogN"], 12)
        self.assertEqual(len(params["Q"]), 2)
        self.assertFalse(params.get("P"))

    def test_encrypt_dataset_with_and_without_header(self):
        op = self.keyed()
        rows = "1,2,3,4\n5,6,7,8\n"
        # Any non-zero int is true, also one the C int cannot hold.
        for csv, header, size in ((rows, 0, 2), ("a,b,c,d\n" + rows, 1, 2), (rows, 7, 1), (rows, 2**32, 1),
                                  (rows, -(2**40), 1), (rows, True, 1), (rows, False, 2)):
            out = self.encrypt(op, csv, header)
            (got,) = struct.unpack_from("<Q", out)
            self.assertEqual(got, size, (csv, header))

    def test_encrypt_dataset_failures(self):
        self.fails(lambda: self.encrypt(self.lib.new_operator(self.params_b64), "1,2,3,4\n", 0),
                   "encrypting dataset: cannot EncryptDataSet: both provided key and underlying keys are nil")
        op = self.keyed()
        self.fails(lambda: self.encrypt(op, "1,2,3,4\n", 0, model="***"),
                   prefix="unmarshal prediction parameters: converting base64 to bytes: ")
        self.fails(lambda: self.lib.call("EncryptPredictionDataset", UNKNOWN.encode(), b"1", 1, b"***", 0), MISSING)
        # The test parameter set is CKKS parameters alone, not a model-parameter frame.
        alone = base64.urlsafe_b64decode(self.params_b64)
        self.fails(lambda: self.encrypt(op, "1,2,3,4\n", 0, model=self.params_b64),
                   "unmarshal prediction parameters: unmarshal: model parameters: CKKS parameters of "
                   f"{int.from_bytes(alone[:8], 'big')} bytes exceeds the {len(alone) - 8} bytes left: EOF "
                   "(expected the binary model-parameter frame: an 8-byte big-endian length and the CKKS "
                   "parameters' JSON, the same for the prediction parameters, then the means and the standard "
                   "deviations, each an 8-byte count and 8-byte values; these bytes are JSON text)")

    def test_a_model_frame_that_nests_too_deep(self):
        # The frame's CKKS parameters are read by the same reader as the
        # operators', its prediction parameters by one with the same guard:
        # 100,000 levels are refused before they are decoded.
        op = self.keyed()
        own = base64.urlsafe_b64decode(self.params_b64)
        deep = b"[" * 100000 + b"]" * 100000
        good = model_parameters(own)
        pred_at = 8 + len(own) + 8
        pred = good[pred_at:len(good) - 16]
        deep_pred = b'{"x":' + deep + b"," + pred[1:]
        frames = [
            ("in Xe", model_parameters(own[:-1] + b',"Xe":{"Type":"DiscreteGaussian","Sigma":3.2,"x":' + deep + b"}}")),
            ("unknown, others after", model_parameters(b'{"x":' + deep + b"," + own[1:])),
            ("in the prediction parameters", good[:pred_at - 8] + struct.pack(">Q", len(deep_pred)) + deep_pred
             + good[len(good) - 16:]),
        ]
        for name, frame_bytes in frames:
            with self.subTest(name=name):
                got = self.fails(lambda: self.encrypt(op, "1,2,3,4\n", 0, model=b64(frame_bytes)),
                                 prefix="unmarshal prediction parameters: ")
                self.assertTrue(got.endswith("json: the text nests deeper than 64 levels"), got)

    def test_a_model_of_other_parameters_is_refused(self):
        # Other primes or ring type: the data would encrypt under the key and
        # decrypt to noise. Another ring degree or number of moduli: the key
        # does not fit them. Each is refused, naming what differs.
        op = self.keyed()
        own = json.loads(base64.urlsafe_b64decode(self.params_b64))
        q = own["Q"]
        # The default set's primes are 1 mod 2^15 (N = 2^14): 1 mod the 4N
        # that this conjugate-invariant ring of N = 2^12 wants too.
        default = json.loads(base64.urlsafe_b64decode(self.lib.call("NewPolynomialCkksParams")))
        other_q1 = next(p for p in default["Q"] if p not in q)
        p0 = default["P"][0]
        cases = [
            ("another scale", dict(own, LogDefaultScale=40), None),
            ("another Q modulus 1", dict(own, Q=[q[0], other_q1]),
             f"the model has Q modulus 1 = {other_q1} but the operator's parameters have {q[1]}"),
            ("the standard ring", dict(own, RingType="Standard"),
             "the model has the Standard ring but the operator's parameters have the ConjugateInvariant ring"),
            ("a P modulus", dict(own, P=[p0]), "the model has 1 P moduli but the operator's parameters have 0"),
            # The default set's primes suit a conjugate-invariant ring of 2^13 too.
            ("another degree", dict(own, LogN=13, Q=default["Q"][:2]),
             "the model has ring degree 8192 but the operator's parameters have 4096"),
            ("a third Q modulus", dict(own, Q=q + [other_q1]),
             "the model has 3 Q moduli but the operator's parameters have 2"),
            ("the first Q modulus alone", dict(own, Q=q[:1]),
             "the model has 1 Q moduli but the operator's parameters have 2"),
        ]
        for name, ckks, message in cases:
            with self.subTest(name):
                model = b64(model_parameters(json.dumps(ckks).encode()))
                if message is None:
                    (size,) = struct.unpack_from("<Q", self.encrypt(op, "1,2,3,4\n", 0, model=model))
                    self.assertEqual(size, 1)
                else:
                    self.fails(lambda: self.encrypt(op, "1,2,3,4\n", 0, model=model), "encrypting dataset: " + message)

    def test_the_frame_does_not_choose_the_noise(self):
        # The frame's CKKS parameters are read like an operator's: an error
        # or a secret distribution that draws too few non-zero coefficients
        # is refused, naming it.
        op = self.keyed()
        own = json.loads(base64.urlsafe_b64decode(self.params_b64))
        for member, dist in (("Xe", {"Type": "DiscreteGaussian", "Sigma": 0.1, "Bound": 0.6}),
                             ("Xe", {"Type": "Ternary", "H": 1}), ("Xs", {"Type": "Ternary", "H": 2})):
            with self.subTest(member=member, dist=dist):
                model = b64(model_parameters(json.dumps(dict(own, **{member: dist})).encode()))
                got = self.fails(lambda: self.encrypt(op, "0,0,0,0\n", 0, model=model),
                                 prefix="unmarshal prediction parameters: ")
                self.assertIn(f" distribution {member} {json.dumps(dist, separators=(',', ':'))} draws too few "
                              "non-zero coefficients", got)
        # Any other is the platform's business: the data set is encrypted
        # under the operator's own distributions, its noise and the room kept
        # for it. An error of Sigma 10^17 would leave no room at level 0
        # (about 2^59) and wreck every value; the data come back.
        huge = {"Type": "DiscreteGaussian", "Sigma": 1e17, "Bound": 6e17}
        for name, ckks in (("a huge error", dict(own, Xe=huge)),
                           ("a sparse error and secret", dict(own, Xe={"Type": "Ternary", "H": 64},
                                                              Xs={"Type": "Ternary", "H": 64}))):
            with self.subTest(name):
                self.lib.op("GenerateDecryptor", op)
                model = b64(model_parameters(json.dumps(ckks).encode(), features=2, classes=1, compressed=True))
                block = self.encrypt(op, "1,0\n" * 10, 0, model=model)
                n, rows = struct.unpack_from("<QQ", block)
                size = (len(block) - 16 - 8 * rows) // (rows * 2)
                ones = bytes(block[24:24 + size])  # batch 1, feature 1
                text = self.decrypt(op, prediction_record([ones], n, 1)).decode()
                got = [float(v) for line in text.splitlines() for v in line.split(",")]
                self.assertEqual(len(got), 10)
                for v in got:
                    self.assertAlmostEqual(v, 1, places=6)

    def test_decrypt_prediction(self):
        op = self.keyed()
        ct = self.lib.encrypt_number(op, 42)
        text = self.decrypt(op, prediction_record([ct], 1, 3)).decode()
        self.assertTrue(text.endswith("\n"), text)
        values = [float(x) for x in text.strip().split(",")]
        self.assertEqual(len(values), 3)
        for got, want in zip(values, [42, 0, 0]):
            self.assertAlmostEqual(got, want, places=4)
        self.assertEqual(self.decrypt(op, bytes(16)), b"")

    def test_decrypt_prediction_failures(self):
        op = self.keyed()
        ct = self.lib.encrypt_number(op, 1)
        fresh = self.lib.new_operator(self.params_b64)
        self.fails(lambda: self.decrypt(fresh, prediction_record([ct], 1, 3)),
                   "decrypting prediction: cannot Decrypt: decryptor and secret-key are both nil")
        self.fails(lambda: self.decrypt(op, b"\x01"), prefix="unmarshal encrypted prediction: ")
        self.fails(lambda: self.lib.call("DecryptPredictionResult", UNKNOWN.encode(), b"\x01", 1), MISSING)

    def test_a_feature_that_fills_a_one_modulus_data_set_is_refused(self):
        # With one modulus (or Compressed at level 0) a data set is made at
        # the scale q_0 itself: a feature of ones over s samples in c classes
        # puts about s * c / slots * q_0 into one coefficient, past q_0 / 2
        # once they fill half the slots. Such a feature would decrypt to
        # about 0; it is refused, naming its batch and feature. Fewer samples
        # come back, with nothing computed in between.
        one = {"LogN": 12, "LogQ": [50], "LogP": [61], "LogDefaultScale": 40}
        standard, real = b64(one), b64(dict(one, RingType="ConjugateInvariant"))
        fit = "encrypting dataset: batch 1, feature 1: cannot Embed: the values do not fit level 0: at scale 2^{} " \
              "their encoding has a coefficient outside +-Q/2 (about +-2^{}), where they would not come back"
        cases = [
            # name, parameters, compressed, classes, samples, the error or None
            ("standard, 2048 samples", standard, False, 1, 2048, fit.format(50, 49)),
            ("standard, 682 samples in 3 classes", standard, False, 3, 682, fit.format(50, 49)),
            ("standard, 1000 samples", standard, False, 1, 1000, None),
            ("standard, 300 samples in 3 classes", standard, False, 3, 300, None),
            ("conjugate-invariant, 4096 samples", real, False, 1, 4096, fit.format(50, 49)),
            ("conjugate-invariant, 2000 samples", real, False, 1, 2000, None),
            ("test parameters compressed, 4096 samples", self.params_b64, True, 1, 4096, fit.format(60, 59)),
            ("test parameters compressed, 10 samples", self.params_b64, True, 1, 10, None),
            ("test parameters, 4096 samples", self.params_b64, False, 1, 4096, None),
        ]
        for name, params, compressed, classes, samples, refused in cases:
            with self.subTest(name):
                op = self.lib.new_operator(params)
                for step in ("GenKeyPair", "GenerateEncryptor", "GenerateDecryptor"):
                    self.lib.op(step, op)
                model = b64(model_parameters(base64.urlsafe_b64decode(params), features=2, classes=classes,
                                             compressed=compressed))
                csv = "1,0\n" * samples
                if refused is not None:
                    self.fails(lambda: self.encrypt(op, csv, 0, model=model), refused)
                    continue
                block = self.encrypt(op, csv, 0, model=model)
                n, rows = struct.unpack_from("<QQ", block)
                size = (len(block) - 16 - 8 * rows) // (rows * 2)
                ones = bytes(block[24:24 + size])  # batch 1, feature 1
                text = self.decrypt(op, prediction_record([ones], n, classes)).decode()
                got = [float(v) for line in text.splitlines() for v in line.split(",")]
                self.assertEqual(len(got), samples * classes)
                for v in got:
                    self.assertAlmostEqual(v, 1, places=6)

    def test_the_exchange_at_the_top_modulus_alone(self):
        # A data set is made at the scale of its level's own prime q_l; with
        # one modulus (or Compressed, one level down, at level 0) that scale
        # is Q_0 itself. The model's 4096 real slots hold magnitudes below
        # Q_0 * 4096 / (2 * q_0) = 2048 there: the platform's sums of the 4
        # features come back, as they did before scales at Q_l were refused.
        test = base64.urlsafe_b64decode(self.params_b64)
        cases = [
            ("one 50-bit modulus", b64({"LogN": 12, "LogQ": [50], "LogP": [61], "LogDefaultScale": 40,
                                         "RingType": "ConjugateInvariant"}), False),
            ("one 55-bit modulus", b64({"LogN": 12, "LogQ": [55], "LogP": [61], "LogDefaultScale": 45,
                                         "RingType": "ConjugateInvariant"}), False),
            ("the test parameters, compressed", self.params_b64, True),
        ]
        want = [[float(sum(row))] * 3 for row in SAMPLES]  # 10, 1.5, 100 in every class
        for name, params, compressed in cases:
            with self.subTest(name):
                op = self.lib.new_operator(params)
                for step in ("GenKeyPair", "GenRelinearizationKey", "InstantiateScheme"):
                    self.lib.op(step, op)
                ckks = test if params is self.params_b64 else base64.urlsafe_b64decode(params)
                model = b64(model_parameters(ckks, compressed=compressed))
                csv = "\n".join(",".join(str(v) for v in row) for row in SAMPLES) + "\n"
                samples, rows = split_dataset(self.encrypt(op, csv, 0, model=model))
                text = self.decrypt(op, platform_prediction(self.lib, op, samples, rows)).decode()
                got = [[float(v) for v in line.split(",")] for line in text.splitlines()]
                self.assertEqual(len(got), len(want))
                for g, w in zip(got, want):
                    for a, b in zip(g, w):
                        self.assertAlmostEqual(a, b, places=3)
