"""The statistics export of libmorvel as the Python client sees it: a CBOR
list of encrypted statistics, written here by hand around ciphertexts that
the library itself made, decrypted into the JSON array of results.

Run: MORVEL_LIBRARY=<path of libmorvel.so> python3 -m unittest discover -s python/tests -t python
"""

import json
import struct
import unittest

from tests.support import MISSING, UNKNOWN, OperatorTest


def head(major, n):
    m = major << 5
    if n < 24:
        return bytes([m | n])
    for info, width in ((24, 1), (25, 2), (26, 4), (27, 8)):
        if n < 1 << (8 * width):
            return bytes([m | info]) + n.to_bytes(width, "big")
    raise ValueError(n)


def text(s):
    b = s.encode()
    return head(3, len(b)) + b


def blob(b):
    return head(2, len(b)) + b


def f64(x):
    return b"\xfb" + struct.pack(">d", x)


def stat(name, quantity, ct, max_bound=None, min_bound=0.0, k=0):
    pairs = [("Name", text(name)), ("Variable", text(name + "-var")), ("Quantity", text(quantity)),
             ("Ciphertext", blob(ct)), ("MaxBound", b"\xf6" if max_bound is None else f64(max_bound)),
             ("MinBound", f64(min_bound)), ("QuantilesKValue", head(0, k))]
    return head(5, len(pairs)) + b"".join(text(k) + v for k, v in pairs)


def cbor_list(*stats):
    return head(4, len(stats)) + b"".join(stats)


def first_ciphertext(table):
    """The one ciphertext of a cipher table of one row that fits one ciphertext."""
    at = 8  # the table's count
    (meta_len,) = struct.unpack_from("<H", table, at)
    at += meta_len + 8  # the metadata, then the ciphertext count
    return table[at:]


class StatisticsTest(OperatorTest):
    def decrypt(self, op, data):
        return self.lib.call("DecryptStatistics", op.encode(), data, len(data))

    def test_round_trip(self):
        op = self.ready()
        mean = self.lib.encrypt_number(op, 42)
        variance = self.lib.encrypt_number(op, 9)
        quantiles = first_ciphertext(self.lib.encrypt_float_matrix(op, "q0,q1,q2\n0,0.5,1\n"))
        data = cbor_list(
            stat("height", "quantiles", quantiles, 30.0, 10.0, 0),
            stat("age", "mean", mean),
            stat("age", "variance", variance),
        )
        got = json.loads(self.decrypt(op, data))
        self.assertEqual([r["name"] for r in got], ["height", "age"])
        h, a = got
        self.assertEqual(list(h), ["name", "variable", "IQR", "max", "median", "min", "quantiles", "maxBound",
                                   "minBound"])
        for x, want in zip(h["quantiles"], [10, 20, 30]):
            self.assertAlmostEqual(x, want, places=5)
        self.assertEqual(h["IQR"], 0)
        self.assertAlmostEqual(a["mean"], 42, places=5)
        self.assertAlmostEqual(a["stddev"], 3, places=5)
        self.assertIsNone(a["quantiles"])

    def test_empty_list_and_failures(self):
        op = self.ready()
        self.assertEqual(self.decrypt(op, b"\x80"), "[]")
        self.fails(lambda: self.decrypt(op, b"\x80\x00"), "cbor: 1 bytes of extraneous data starting at index 1")
        self.fails(lambda: self.lib.call("DecryptStatistics", UNKNOWN.encode(), b"\x00", 1), MISSING)
        # Valid input, but no secret key in the operator.
        self.fails(lambda: self.decrypt(self.fresh(), b"\x80"), "cannot decrypt: secret key hasn't been set")
        # A quantile list longer than the ciphertext's slots.
        ct = self.lib.encrypt_number(op, 1)
        self.fails(lambda: self.decrypt(op, cbor_list(stat("x", "quantiles", ct, 1.0, 0.0, 20))),
                   prefix="decrypting quantiles: decrypting quantiles: QuantilesKValue 20")
        # Bounds as wide as a float allows make the quantiles infinite: the
        # figure is the caller's, the log does not name it.
        quantiles = first_ciphertext(self.lib.encrypt_float_matrix(op, "q0,q1,q2\n0,0.5,1\n"))
        self.fails(lambda: self.decrypt(op, cbor_list(stat("x", "quantiles", quantiles, 1e308, -1e308, 0))),
                   "json: unsupported value: +Inf",
                   logged="a decrypted statistic is not a finite number; it is not logged")

    def test_a_variance_below_0_has_a_deviation_of_0(self):
        # A variance of 0 decrypts as a tiny number of either sign; one below
        # 0 keeps its value, its deviation is 0, and the list's other
        # statistics come back with it.
        op = self.ready()
        data = cbor_list(stat("x", "variance", self.lib.encrypt_number(op, -4)),
                         stat("y", "mean", self.lib.encrypt_number(op, 5)))
        x, y = json.loads(self.decrypt(op, data))
        self.assertEqual(x["stddev"], 0)
        self.assertAlmostEqual(x["variance"], -4, places=5)
        self.assertAlmostEqual(y["mean"], 5, places=5)

    def test_a_ciphertext_that_holds_not_even_1_is_refused(self):
        # A fresh ciphertext relabelled with the scale 2^200: at its level 3
        # (Q_3 about 2^190, 512 slots) it holds magnitudes below about 2^-2,
        # and would decrypt to a mean of about 0 with nothing to tell.
        op = self.ready()
        fresh = bytes(self.lib.encrypt_number(op, 3))
        label = b'"Value":"3.518437208883200000000000000000000000000e+13"'  # 2^45
        self.assertIn(label, fresh)
        relabelled = fresh.replace(label, b'"Value":"1.606938044258990275541962092341162602522e+60"')
        for quantity in ("mean", "variance"):
            with self.subTest(quantity):
                data = cbor_list(stat("age", "mean", fresh), stat("age", quantity, relabelled))
                self.fails(lambda: self.decrypt(op, data),
                           "statistic 1: cannot decrypt: at level 3 and scale 2^200 the ciphertext holds magnitudes "
                           "below about 2^-2, not even 1")

    def test_bounds_that_are_not_numbers(self):
        """The bounds come with the platform's list, not from decryption: one
        that is not a finite number is named, in the log as well."""
        op = self.ready()
        ct = self.lib.encrypt_number(op, 1)
        nan = float("nan")
        cases = [
            (cbor_list(stat("age", "mean", ct, max_bound=nan)),
             'statistic "age" has a MaxBound that is not a finite number (got NaN)'),
            (cbor_list(stat("age", "quantiles", ct, max_bound=1.0, min_bound=float("-inf"))),
             'statistic "age" has a MinBound that is not a finite number (got -Inf)'),
            # A later quantiles entry scales its quantiles by its own bounds.
            (cbor_list(stat("age", "mean", ct, max_bound=1.0), stat("age", "quantiles", ct, max_bound=nan)),
             'decrypting quantiles: statistic "age" has a MaxBound that is not a finite number (got NaN)'),
        ]
        for data, message in cases:
            with self.subTest(message=message):
                self.fails(lambda: self.decrypt(op, data), message, logged=message)
        # A later entry of another quantity: its bounds are not used.
        got = json.loads(self.decrypt(op, cbor_list(stat("age", "mean", ct, max_bound=2.0),
                                                    stat("age", "variance", ct, max_bound=nan))))
        self.assertEqual(got[0]["maxBound"], 2)


if __name__ == "__main__":
    unittest.main()
