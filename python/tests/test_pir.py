"""The private-retrieval exports of libmorvel as the Python client sees them:
a context from base64url metadata, its evaluation keys, queries, and the
failures of each step. Answers need the platform; the C++ tests decrypt one.

Run: MORVEL_LIBRARY=<path of libmorvel.so> python3 -m unittest discover -s python/tests -t python
"""

import struct
import unittest

from tests.support import UNKNOWN, OperatorTest, b64

# The N11Q54 preset with one object of 2048 coefficients per entry.
PARAMS = {"LogN": 11, "LogQ0": 32, "LogQ1": 22, "H": 120, "ChunkSize": 8, "DecompL": 8, "DecompDK": 8,
          "DecompExtract": 4, "QuantizeAfterEvalc0": True, "QuantizeAfterEvalc1": True,
          "L": 4, "D": 2, "K": 1, "ObjectSize": 2048, "ValueNames": ["a", "b"]}

# Index keys are the first 8 bytes of the BLAKE3 hash of the key text; those
# of the empty text come from the published test vector. Two more entries.
EMPTY_KEY_HASH = bytes.fromhex("af1349b9f5f9a1a6")
INDEX = EMPTY_KEY_HASH + struct.pack("<QQ", 1, 2)


def framed_response(payload):
    """An encrypted result: one length frame around the CBOR byte string."""
    assert len(payload) < 24
    body = bytes([0x40 | len(payload)]) + payload
    return struct.pack("<Q", len(body)) + body


class PIRTest(OperatorTest):
    def context(self):
        return self.lib.call("NewPIRContext", b64(PARAMS).encode(), b64(INDEX).encode())

    def query(self, ctx, key):
        return self.lib.call("EncryptPIRQuery", ctx.encode(), key.encode())

    def decrypt(self, ctx, data):
        return self.lib.call("DecryptPIRResult", ctx.encode(), data, len(data))

    def test_lifecycle(self):
        ctx = self.context()
        self.assertEqual(len(ctx), 36)
        self.assertNotEqual(self.context(), ctx)
        evk = self.lib.call("GetPIREvaluationKeyBytes", ctx.encode())
        self.assertTrue(evk)
        self.assertEqual(self.lib.call("GetPIREvaluationKeyBytes", ctx.encode()), evk)
        q1, q2 = self.query(ctx, ""), self.query(ctx, "")
        self.assertEqual(len(q1), len(q2))
        self.assertNotEqual(q1, q2)  # fresh randomness
        # The key drawn for the evaluation keys stays.
        self.assertEqual(self.lib.call("GetPIREvaluationKeyBytes", ctx.encode()), evk)

    def test_failures(self):
        ctx = self.context()
        # Decryption before any key was drawn.
        self.fails(lambda: self.decrypt(ctx, framed_response(bytes(8))),
                   "decrypting PIR results: cannot decrypt result: secret key is nil")
        self.fails(lambda: self.query(ctx, "dave"), "generating the query: query was not found in index")
        op = self.fresh()
        self.fails(lambda: self.query(op, ""), f"getting the pir context: PIRContext with id {op} does not exist")
        self.fails(lambda: self.lib.call("GetPIREvaluationKeyBytes", op.encode()),
                   f"getting the pir context: PIRContext with id {op} does not exist")
        self.fails(lambda: self.lib.op("GetSecretKeyB64", ctx), prefix="CkksOperator with id ")
        self.fails(lambda: self.decrypt(UNKNOWN, b"\x00"), prefix="getting the cryptosystem for PIR results: ")
        for bad in (b"\x01", b"\x01\x02\x03", framed_response(b"")[:-1] + b"\xff", struct.pack("<Q", 1) + b"\xf6"):
            with self.subTest(bad=bad):
                self.fails(lambda: self.decrypt(ctx, bad), prefix="unmarshaling encrypted PIR results: ")
        self.fails(lambda: self.lib.call("NewPIRContext", b"@@", b64(INDEX).encode()),
                   prefix="error: new pir context: unmarshalling pir parameters: ")
        # A secret of a handful of non-zero coefficients would follow from
        # the evaluation keys in a few thousand guesses: at least
        # min(N / 4, 64) are needed (64 at N = 2048); the presets' 120 keys.
        for h in (1, 2, 63):
            with self.subTest(H=h):
                self.fails(lambda: self.lib.call("NewPIRContext", b64(dict(PARAMS, H=h)).encode(),
                                                 b64(INDEX).encode()),
                           "error: new pir context: unmarshalling pir parameters: invalid ParametersLiteral: "
                           f"H={h} gives the secret too few non-zero coefficients: below the 64 that a secret "
                           "needs at N = 2048 (N / 4, at most 64)")
        for h in (64, 2048, 5000):
            with self.subTest(H=h):
                ctx = self.lib.call("NewPIRContext", b64(dict(PARAMS, H=h)).encode(), b64(INDEX).encode())
                self.assertTrue(self.query(ctx, ""))
        self.fails(lambda: self.lib.call("NewPIRContext", b64(PARAMS).encode(), b64(INDEX[:5]).encode()),
                   prefix="error: new pir context: unmarshalling index: ")


if __name__ == "__main__":
    unittest.main()
