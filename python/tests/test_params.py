"""Parameters, operators and keys through libmorvel."""

import base64
import json
import math
import re
import struct

import morvel
from tests.support import MISSING, SMALL, SMALL_B64, UNKNOWN, OperatorTest, b64
from tests.test_frame import CapturedStdout
from tests.test_prediction import model_parameters

UUID4 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")


class ParamsTest(OperatorTest):
    def test_fixed_parameter_set(self):
        text = self.lib.call("NewPolynomialCkksParams")
        params = json.loads(base64.urlsafe_b64decode(text))
        self.assertEqual(params["LogN"], 14)
        self.assertEqual([round(math.log2(q)) for q in params["Q"]], [60, 45, 45, 45, 45, 45, 45])
        self.assertEqual([round(math.log2(p)) for p in params["P"]], [61, 61])
        self.assertEqual(self.lib.call("NewPolynomialCkksParams"), text)  # deterministic
        a, b = self.lib.new_operator(text), self.lib.new_operator(text)
        self.assertRegex(a, UUID4)
        self.assertNotEqual(a, b)

    def test_constructor_failures(self):
        bgv = {"LogN": 10, "LogQ": [50, 40], "LogP": [55], "PlaintextModulus": 65537}
        ctx = lambda t, body=b"": b64(bytes([t]) + body)
        params = json.dumps(SMALL).encode()
        P, C = "NewCkksOperatorFromB64Parameters", "NewCkksOperatorFromB64SchemeContext"
        cases = [
            (P, "a%b", "error: illegal base64 data at input byte 1,base64 parameters: a%b", None),
            (P, b64(b"{"), None, "error: params.UnmarshalBinary: "),
            (P, b64({"LogN": 10, "LogQ": [55], "LogP": [61], "LogDefaultScale": 200}), None,
             "error: params.UnmarshalBinary: cannot NewParametersFromLiteral: "),
            (C, "a%b", "error: illegal base64 data at input byte 1, base64 parameters: a%b", None),
            (C, "", "error: params.UnmarshalBinary: cannot UnmarshalBinary: INVALID scheme", None),
            (C, ctx(0), "error: params.UnmarshalBinary: cannot UnmarshalBinary: INVALID scheme", None),
            (C, ctx(5, params), "error: params.UnmarshalBinary: cannot UnmarshalBinary: INVALID scheme", None),
            (C, ctx(4), "error: params.UnmarshalBinary: parameters must be loaded", None),
            (C, ctx(2, b"{"), None, "error: params.UnmarshalBinary: "),
            (C, ctx(3, json.dumps(bgv).encode()), None, "error: morvel.NewCkksOperatorFromCryptoSystem: "),
            (C, ctx(1, params), None, "error: params.UnmarshalBinary: "),  # RLWE parameters are no JSON
        ]
        for name, arg, message, prefix in cases:
            with self.subTest(name=name, arg=arg[:20]):
                got = self.fails(lambda: self.lib.call(name, arg.encode()), message, prefix)
                if arg == ctx(3, json.dumps(bgv).encode()):
                    self.assertIn("CKKS", got)
                    self.assertIn("BGV", got)
        # A CKKS context gives an operator without keys.
        i = self.lib.call(C, ctx(2, params).encode())
        self.assertRegex(i, UUID4)
        self.fails(lambda: self.lib.op("GenerateDecryptor", i), "cannot GenDecryptor: secret-key is nil")

    def test_texts_that_nest_too_deep(self):
        # 100,000 levels overflowed the stack where the reader copied or
        # printed them (4,000 on a thread of 512 KiB); every reader of
        # parameter text refuses them first with the depth guard's message,
        # the operator constructors through both scheme contexts too.
        deep = "[" * 100000 + "]" * 100000
        guard = "json: the text nests deeper than 64 levels"
        small = '"LogN":10,"LogQ":[60,50],"LogDefaultScale":45'
        texts = {
            "in Xe": '{%s,"Xe":{"Type":"DiscreteGaussian","Sigma":3.2,"Bound":19.2,"x":%s}}' % (small, deep),
            "in Xs": '{%s,"Xs":%s}' % (small, deep),
            "in RingType": '{%s,"RingType":%s}' % (small, deep),
            "in LogQ": '{"LogN":10,"LogQ":%s,"LogDefaultScale":45}' % deep,
            "unknown, others after": '{"x":%s,%s}' % (deep, small),
        }
        P, C = "NewCkksOperatorFromB64Parameters", "NewCkksOperatorFromB64SchemeContext"
        for name, text in texts.items():
            body = text.encode()
            for export, arg, prefix in ((P, b64(body), "error: params.UnmarshalBinary: "),
                                        (C, b64(b"\x02" + body), "error: params.UnmarshalBinary: "),
                                        (C, b64(b"\x03" + body), "error: params.UnmarshalBinary: ")):
                with self.subTest(name=name, export=export, scheme=arg[:2]):
                    got = self.fails(lambda: self.lib.call(export, arg.encode()), prefix=prefix)
                    self.assertTrue(got.endswith(guard), got)
        # A shallow unknown member is still skipped.
        shallow = '{"x":[[{"y":[1]}]],%s}' % small
        self.assertRegex(self.lib.call(P, b64(shallow.encode()).encode()), UUID4)
        self.assertRegex(self.lib.call(C, b64(b"\x02" + shallow.encode()).encode()), UUID4)

    def test_distributions_that_cannot_draw(self):
        # Refused when the text is read, naming the member, before any key
        # could hang or come out all zero.
        small = {"LogN": 10, "LogQ": [60, 50], "LogP": [61], "LogDefaultScale": 45}
        endless = "cannot draw: the sampler's tables round P to 0 and 1 - P to 1"
        unbounded = "cannot draw in bounded time: Bound keeps"
        only_zero = "draws only 0"
        cases = [
            ({"Type": "Ternary", "P": 1e-17}, endless),
            ({"Type": "DiscreteGaussian", "Sigma": 3.2, "Bound": 1e-300}, unbounded),
            ({"Type": "DiscreteGaussian", "Sigma": 1, "Bound": 1e-10}, unbounded),
            ({"Type": "DiscreteGaussian", "Sigma": 1e15, "Bound": 0.5}, unbounded),
            ({"Type": "DiscreteGaussian", "Sigma": 3.2, "Bound": 0.01}, unbounded),
            ({"Type": "DiscreteGaussian", "Sigma": 0.1, "Bound": 0.4}, only_zero),
        ]
        for dist, why in cases:
            for member in ("Xs", "Xe"):
                with self.subTest(dist=dist, member=member):
                    arg = b64(dict(small, **{member: dist}))
                    role = "secret" if member == "Xs" else "error"
                    got = self.fails(lambda: self.lib.new_operator(arg), prefix="error: params.UnmarshalBinary: ")
                    self.assertIn(f"{role} distribution {member} ", got)
                    self.assertIn(why, got)
        # The limits' neighbours draw: one is taken and keys, the other
        # draws too few non-zero coefficients (a fifth of its samples at
        # N = 1024 is enough; P 1e-16 is not).
        i = self.lib.new_operator(b64(dict(small, Xe={"Type": "DiscreteGaussian", "Sigma": 8, "Bound": 0.628})))
        self.assertEqual(self.lib.op("GenKeyPair", i), "Key pair successfully generated")
        got = self.fails(lambda: self.lib.new_operator(b64(dict(small, Xe={"Type": "Ternary", "P": 1e-16}))),
                         prefix="error: params.UnmarshalBinary: ")
        self.assertIn("draws too few non-zero coefficients", got)

    def test_densities_of_one_or_more_are_refused(self):
        # A ternary density of 1 or more leaves 0 no probability: refused
        # when the text is read, naming the member, by every reader of
        # parameters (the model frame's too, whose distributions are unused).
        ckks = {"LogN": 10, "LogQ": [60, 50], "LogP": [61], "LogDefaultScale": 45}
        bgv = {"LogN": 10, "LogQ": [60, 50], "LogP": [61], "PlaintextModulus": 65537}
        rlwe = {"LogN": 10, "LogQ": [60, 50], "LogP": [61]}
        frame = json.loads(base64.urlsafe_b64decode(self.lib.call("NewTestPredictionParams")))
        op = self.lib.new_operator(self.lib.call("NewTestPredictionParams"))
        text = lambda params, member, dist: json.dumps(dict(params, **{member: dist})).encode()
        P, C = "NewCkksOperatorFromB64Parameters", "NewCkksOperatorFromB64SchemeContext"
        readers = {
            "constructor": lambda m, d: self.lib.call(P, b64(text(ckks, m, d)).encode()),
            "CKKS context": lambda m, d: self.lib.call(C, b64(b"\x02" + text(ckks, m, d)).encode()),
            "BGV context": lambda m, d: self.lib.call(C, b64(b"\x03" + text(bgv, m, d)).encode()),
            "RLWE context": lambda m, d: self.lib.call(
                C, b64(b"\x01" + struct.pack("<I", len(text(rlwe, m, d))) + text(rlwe, m, d)).encode()),
            "model frame": lambda m, d: self.lib.call(
                "EncryptPredictionDataset", op.encode(), b"0,0,0,0\n", 8,
                b64(model_parameters(text(frame, m, d))).encode(), 0),
        }
        prefixes = {
            "constructor": "error: params.UnmarshalBinary: cannot NewParametersFromLiteral: ",
            "CKKS context": "error: params.UnmarshalBinary: cannot NewParametersFromLiteral: ",
            "BGV context": "error: params.UnmarshalBinary: ",
            "RLWE context": "error: params.UnmarshalBinary: ",
            "model frame": "unmarshal prediction parameters: unmarshal: cannot NewParametersFromLiteral: ",
        }
        for p, written in ((1, "1"), (1.5, "1.5"), (1e308, "1e+308")):
            for member, role in (("Xs", "secret"), ("Xe", "error")):
                for reader, call in readers.items():
                    with self.subTest(P=p, member=member, reader=reader):
                        self.fails(lambda: call(member, {"Type": "Ternary", "P": p}),
                                   f'{prefixes[reader]}{role} distribution {member} {{"Type":"Ternary","P":{written}}} '
                                   "cannot draw: P must be below 1 (the sampler draws 0 with probability 1 - P)")
        # Just below 1 every coefficient but one in 2^53 is drawn non-zero.
        i = self.lib.new_operator(b64(dict(ckks, Xs={"Type": "Ternary", "P": 1 - 2 ** -53})))
        self.assertEqual(self.lib.op("GenKeyPair", i), "Key pair successfully generated")

    def test_distributions_that_draw_too_few_non_zero_coefficients(self):
        # A secret or an error of fewer than min(N / 4, 64) non-zero
        # coefficients per polynomial on average gives the key away (a peer
        # tries the few positions and signs, or reads the key from an
        # encryption without noise): refused wherever parameters are read,
        # naming the member.
        small = {"LogN": 10, "LogQ": [60, 50], "LogP": [61], "LogDefaultScale": 45}
        gaussian = lambda sigma, bound: {"Type": "DiscreteGaussian", "Sigma": sigma, "Bound": bound}
        errors = [gaussian(0.1, 0.6), gaussian(0.04, 19.2), gaussian(3.2, 0.5), {"Type": "Ternary", "P": 1e-12},
                  {"Type": "Ternary", "P": 1e-9}, {"Type": "Ternary", "H": 1}, {"Type": "Ternary", "H": 2}]
        secrets = [{"Type": "Ternary", "H": 1}, {"Type": "Ternary", "H": 2}, gaussian(0.15, 19.2),
                   gaussian(1, 0.5), gaussian(0.04, 19.2), gaussian(6.37, 0.5)]
        cases = [(small, "Xe", d) for d in errors] + [(small, "Xs", d) for d in secrets]
        cases.append((dict(small, LogN=12), "Xs", {"Type": "Ternary", "P": 0.0005}))  # 2 per polynomial
        too_few = "draws too few non-zero coefficients: "
        for params, member, dist in cases:
            role = "secret" if member == "Xs" else "error"
            text = json.dumps(dict(params, **{member: dist})).encode()
            for name, arg in (("NewCkksOperatorFromB64Parameters", b64(text)),
                              ("NewCkksOperatorFromB64SchemeContext", b64(b"\x02" + text))):
                with self.subTest(name=name, member=member, dist=dist):
                    got = self.fails(lambda: self.lib.call(name, arg.encode()),
                                     prefix="error: params.UnmarshalBinary: ")
                    self.assertIn(f'{role} distribution {member} {{"Type":"{dist["Type"]}",', got)
                    self.assertIn(too_few, got)
        self.assertTrue(got.endswith(': 2.05 per polynomial on average at N = 4096, below the 64 that a secret or '
                                     'the noise of an encryption needs (N / 4, at most 64)'), got)
        # What drew enough before still keys: Gaussian errors of Sigma 1 and
        # more within 6 Sigma, ternary P 0.5, weights of 64 and more, and the
        # defaults at N = 16 (4 non-zero coefficients are needed there).
        kept = [(small, "Xe", gaussian(1, 6)), (small, "Xe", gaussian(3.2, 6)), (small, "Xe", gaussian(3.2, 19.2)),
                (small, "Xs", {"Type": "Ternary", "P": 0.5}), (small, "Xs", {"Type": "Ternary", "H": 64}),
                (small, "Xs", {"Type": "Ternary", "H": 192}), (dict(small, LogN=4), "Xs", {"Type": "Ternary", "P": 0.5})]
        for params, member, dist in kept + [({"LogN": 4, "LogQ": [50], "LogDefaultScale": 30}, None, None)]:
            with self.subTest(member=member, dist=dist, kept=True):
                text = dict(params, **{member: dist}) if member else params
                i = self.lib.new_operator(b64(text))
                self.assertEqual(self.lib.op("GenKeyPair", i), "Key pair successfully generated")
                for step in ("GenerateEncryptor", "GenerateDecryptor"):
                    self.lib.op(step, i)
                self.assertEqual(self.lib.decrypt_number(i, self.lib.encrypt_number(i, -12345)), -12345)

    def test_all_zero_secret_key_is_refused(self):
        # Ternary P 1/4 at N = 16 draws 4 non-zero coefficients on average,
        # the least that is taken there, and no coefficient once in a hundred
        # keys: every export that would make a secret key then fails, and the
        # operator keeps what it had (none on a fresh operator). A second
        # operator can therefore not decrypt the first one's data with a zero
        # key of its own.
        sparse = b64({"LogN": 4, "LogQ": [60, 50], "LogP": [61], "LogDefaultScale": 45,
                      "Xs": {"Type": "Ternary", "P": 0.25}})
        zero = ("cannot GenSecretKey: every coefficient the secret distribution drew is 0, and a zero secret key "
                "protects nothing")
        exports = [(name, lambda i, name=name: self.lib.op(name, i), zero)
                   for name in ("GenKeyPair", "GetSecretKeyB64", "GetPublicKeyB64", "GenRelinearizationKey",
                                "GetRelinearizationKeyBytes", "GenerateEncryptor")]
        exports.append(("EncryptFloatMatrix", lambda i: self.lib.encrypt_float_matrix(i, "h\n1\n"),
                        "encrypting: " + zero))
        for name, call, message in exports:
            with self.subTest(name=name):
                for _ in range(3000):  # fails once in a hundred fresh operators
                    i = self.lib.new_operator(sparse)
                    try:
                        with CapturedStdout():
                            call(i)
                    except morvel.MorvelError as e:
                        self.assertEqual(e.message, message)
                        break
                else:
                    self.fail("no secret key was drawn all zero")
                self.fails(lambda: self.lib.op("GenerateDecryptor", i), "cannot GenDecryptor: secret-key is nil")
        # A second GenKeyPair that draws zero leaves the first pair in place.
        # Every key is drawn in the loop: the first pair may draw zero too.
        i = self.lib.new_operator(sparse)
        for _ in range(3000):
            try:
                with CapturedStdout():
                    sk, pk = self.lib.op("GetSecretKeyB64", i), self.lib.op("GetPublicKeyB64", i)
            except morvel.MorvelError as e:
                self.assertEqual(e.message, zero)
                continue  # no first pair yet
            try:
                with CapturedStdout():
                    self.lib.op("GenKeyPair", i)
            except morvel.MorvelError as e:
                self.assertEqual(e.message, zero)
                break
        else:
            self.fail("no secret key was drawn all zero")
        self.assertEqual(self.lib.op("GetSecretKeyB64", i), sk)
        self.assertEqual(self.lib.op("GetPublicKeyB64", i), pk)

    def test_keys_are_made_on_demand_and_kept(self):
        i = self.fresh()
        pk = self.lib.op("GetPublicKeyB64", i)  # makes the secret key too
        sk = self.lib.op("GetSecretKeyB64", i)
        self.assertEqual(self.lib.op("GetSecretKeyB64", i), sk)
        self.assertEqual(self.lib.op("GetPublicKeyB64", i), pk)
        self.assertEqual(self.lib.op("GenRelinearizationKey", i), "RelinearizationKey successfully generated")
        rlk = self.lib.op("GetRelinearizationKeyBytes", i)
        self.assertEqual(self.lib.op("GenRelinearizationKey", i), "RelinearizationKey successfully generated")
        self.assertEqual(self.lib.op("GetRelinearizationKeyBytes", i), rlk)  # the existing key stays
        self.assertEqual(self.lib.op("GenKeyPair", i), "Key pair successfully generated")
        self.assertNotEqual(self.lib.op("GetSecretKeyB64", i), sk)
        self.assertNotEqual(self.lib.op("GetPublicKeyB64", i), pk)
        rlk2 = self.lib.op("GetRelinearizationKeyBytes", i)  # dropped with the old key, made anew
        self.assertNotEqual(rlk2, rlk)
        self.assertEqual(len(rlk2), len(rlk))
        # Secret key first, then its public key.
        j = self.fresh()
        sk = self.lib.op("GetSecretKeyB64", j)
        self.lib.op("GetPublicKeyB64", j)
        self.assertEqual(self.lib.op("GetSecretKeyB64", j), sk)

    def test_snapshots(self):
        i = self.fresh()
        self.fails(lambda: self.lib.op("GenerateEvaluator", i), "relinearization key must be loaded")
        self.fails(lambda: self.lib.op("InstantiateScheme", i), "relinearization key must be loaded")
        self.fails(lambda: self.lib.encrypt_number(i, 1), prefix="cannot encrypt: ")  # still no encryptor
        self.fails(lambda: self.lib.op("GenerateDecryptor", i), "cannot GenDecryptor: secret-key is nil")
        self.assertEqual(self.lib.op("GenerateEncryptor", i), "Encryptor successfully generated")  # makes a key
        sk = self.lib.op("GetSecretKeyB64", i)
        self.assertEqual(self.lib.op("GenerateDecryptor", i), "Decryptor successfully generated")
        self.assertEqual(self.lib.op("GetSecretKeyB64", i), sk)
        self.lib.op("GenRelinearizationKey", i)
        self.assertEqual(self.lib.op("GenerateEvaluator", i), "Evaluator successfully generated")
        self.assertEqual(self.lib.op("InstantiateScheme", i), "Scheme successfully instantiated")
        # New keys: the snapshots keep the old ones until generated again.
        ct = self.lib.encrypt_number(i, 7)
        table = self.lib.encrypt_float_matrix(i, "h\n5\n")
        self.lib.op("GenKeyPair", i)
        self.assertEqual(self.lib.decrypt_number(i, ct), 7)
        # The table exports have no snapshot: they use the current keys, the
        # new pair at once, and a table of the old pair decrypts to noise.
        self.assertAlmostEqual(float(self.lib.decrypt_cipher_table(i, self.lib.encrypt_float_matrix(i, "h\n5\n"))),
                               5, places=6)
        self.assertGreater(abs(float(self.lib.decrypt_cipher_table(i, table)) - 5), 1)
        self.lib.op("GenerateDecryptor", i)
        # Under the new key the old ciphertext decrypts to noise: a wrong
        # number, or (mostly) one beyond the 64-bit range, which is refused.
        with CapturedStdout():
            try:
                self.assertNotEqual(self.lib.decrypt_number(i, ct), 7)
            except morvel.MorvelError as e:
                self.assertIn("does not fit a 64-bit integer", e.message)

    def test_key_forms(self):
        i = self.ready()
        sk = base64.urlsafe_b64decode(self.lib.op("GetSecretKeyB64", i))
        pk = base64.urlsafe_b64decode(self.lib.op("GetPublicKeyB64", i))
        self.assertEqual(self.lib.decode_base64url(self.lib.encode_base64url(sk)), sk)
        n = 1 << SMALL["LogN"]
        self.assertGreater(len(pk), 2 * n * 8)  # two polynomials at the top level
        self.assertGreater(len(sk), n * 8)

    def test_unknown_identifier_everywhere(self):
        good = self.lib.encrypt_number(self.ready(), 1)
        calls = {name: (lambda n=name: self.lib.op(n, UNKNOWN)) for name in (
            "GenKeyPair", "GetSecretKeyB64", "GetPublicKeyB64", "GenRelinearizationKey",
            "GetRelinearizationKeyBytes", "GenerateEvaluator", "GenerateEncryptor", "GenerateDecryptor",
            "InstantiateScheme")}
        calls.update({
            "EncryptFloatMatrix": lambda: self.lib.encrypt_float_matrix(UNKNOWN, "h\n1\n"),
            "DecryptCipherTable": lambda: self.lib.decrypt_cipher_table(UNKNOWN, b"\x00" * 8),
            "EncryptNumber": lambda: self.lib.encrypt_number(UNKNOWN, 1),
            "DecryptNumber": lambda: self.lib.decrypt_number(UNKNOWN, good),
            "Add": lambda: self.lib.add(UNKNOWN, good, good),
            "Multiply": lambda: self.lib.multiply(UNKNOWN, good, good),
            "PolynomialEvaluation": lambda: self.lib.polynomial_evaluation(UNKNOWN, "1,2", good),
        })
        for name, call in calls.items():
            with self.subTest(name=name):
                self.fails(call, MISSING)
        # Identifiers are used exactly as passed.
        i = self.fresh()
        for variant in (i.upper(), " " + i, i + "\n", ""):
            with self.subTest(variant=variant):
                self.fails(lambda: self.lib.op("GenKeyPair", variant),
                           f"CkksOperator with id {variant} does not exist")

    def test_step_order(self):
        # Which failure wins when the identifier is unknown and the data bad.
        bad = b"\x01\x02\x03"
        cases = [
            (lambda: self.lib.encrypt_float_matrix(UNKNOWN, ""), "can't read first line", None),
            (lambda: self.lib.encrypt_float_matrix(UNKNOWN, "h\n1,x\n"),
             'strconv.ParseFloat: parsing "x": invalid syntax', None),
            (lambda: self.lib.encrypt_number(UNKNOWN, "12a"),
             'error during conversion: strconv.Atoi: parsing "12a": invalid syntax', None),
            (lambda: self.lib.decrypt_cipher_table(UNKNOWN, bad), MISSING, None),
            (lambda: self.lib.decrypt_number(UNKNOWN, bad), MISSING, None),
            (lambda: self.lib.add(UNKNOWN, bad, bad), None, "error during conversion: "),
            (lambda: self.lib.multiply(UNKNOWN, bad, bad), None, "error during conversion: "),
            (lambda: self.lib.polynomial_evaluation(UNKNOWN, "", bad), None, "error during conversion: "),
        ]
        for k, (call, message, prefix) in enumerate(cases):
            with self.subTest(case=k):
                self.fails(call, message, prefix)
