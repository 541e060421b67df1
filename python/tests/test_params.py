"""Parameters, operators and keys through libmorvel."""

import base64
import json
import math
import re

import morvel
from tests.support import MISSING, SMALL, SMALL_B64, UNKNOWN, OperatorTest, b64
from tests.test_frame import CapturedStdout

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
        self.lib.op("GenKeyPair", i)
        self.assertEqual(self.lib.decrypt_number(i, ct), 7)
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
