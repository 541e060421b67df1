"""What the operator families' tests share: a small parameter set, operators
in the usual states, and failure checks with their log line."""

import array
import base64
import ctypes
import json
import os
import unittest

import morvel
from tests.test_frame import CapturedStdout

LIBRARY = os.environ.get("MORVEL_LIBRARY", "")

# Small enough for quick tests, deep enough for a polynomial of degree 2.
SMALL = {"LogN": 10, "LogQ": [55, 45, 45, 45], "LogP": [61], "LogDefaultScale": 45}


def b64(data):
    if isinstance(data, (dict, list)):
        data = json.dumps(data).encode()
    return base64.urlsafe_b64encode(data).decode()


SMALL_B64 = b64(SMALL)
UNKNOWN = "00000000-0000-4000-8000-000000000000"
MISSING = f"CkksOperator with id {UNKNOWN} does not exist"


def byte_forms(data, code):
    """The bytes of data as other bytes-like objects: items of array typecode
    code (wider than a byte), read-only and writable, two dimensions, and
    strided (not contiguous, so the client copies it) in one dimension and
    in two, the first longer than the last. data has an even length; when it
    is empty, the two-dimensional forms have a zero in their shape (0 x 2
    and 2 x 0), which no cast can make."""
    n = len(data)
    spread = bytearray(2 * n)
    spread[::2] = data
    pairs = memoryview(bytes(data) + bytes(2)).cast("B", [n // 2 + 1, 2])
    # The pairs of data in the even rows of n + 2 rows of 2 bytes.
    gapped = b"".join(bytes(data[k:k + 2]) + bytes(2) for k in range(0, n, 2)) + bytes(4)
    return {
        "bytes": bytes(data),
        "bytearray": bytearray(data),
        "array('B')": array.array("B", data),
        f"array({code!r})": array.array(code, data),
        f"memoryview.cast({code!r})": memoryview(bytes(data)).cast(code),
        f"writable memoryview.cast({code!r})": memoryview(bytearray(data)).cast(code),
        "n x 2 memoryview": pairs[:n // 2],
        "2 x n view of a ctypes array": memoryview(((ctypes.c_char * (n // 2)) * 2).from_buffer_copy(data)),
        "strided memoryview": memoryview(spread)[::2],
        "strided n/2 x 2 memoryview": memoryview(gapped).cast("B", [n + 2, 2])[::2][:n // 2],
    }


class OperatorTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not LIBRARY:
            raise unittest.SkipTest("MORVEL_LIBRARY is not set")
        cls.lib = morvel.Library(LIBRARY)

    def fresh(self):
        return self.lib.new_operator(SMALL_B64)

    def ready(self):
        """An operator with keys, relinearization key and all three snapshots."""
        i = self.fresh()
        self.lib.op("GenKeyPair", i)
        self.lib.op("GenRelinearizationKey", i)
        self.lib.op("InstantiateScheme", i)
        return i

    def fails(self, call, message=None, prefix=None, logged=None):
        """call() fails with message (or a message starting with prefix),
        stores it as the last error and logs it on exactly one line (the
        line logged, when given: a message about a private value is logged
        without it)."""
        with CapturedStdout() as out, self.assertRaises(morvel.MorvelError) as cm:
            call()
        got = cm.exception.message
        if message is not None:
            self.assertEqual(got, message)
        if prefix is not None:
            self.assertTrue(got.startswith(prefix), got)
        self.assertEqual(self.lib.last_error(), got)
        self.assertEqual(out.text.count("\n"), 1, out.text)  # control characters are escaped in the log
        if logged is not None:
            self.assertEqual(out.text, f"[VarnexMorvel] Error: {logged}\n")
            return got
        if got.isprintable() and out.text != f"[VarnexMorvel] Error: {got}\n":
            # A message quoting a value that does not read (a user's data) is
            # logged by the value's place, without the value.
            self.assertIn('parsing "', got)
            quoted = got[got.index('parsing "') + 8:]
            quoted = quoted[:quoted.rindex('"') + 1]
            self.assertTrue(out.text.startswith("[VarnexMorvel] Error: "), out.text)
            self.assertNotIn(quoted, out.text)
        return got
