"""Cipher tables and numbers through libmorvel."""

import ctypes
import math
import struct

import morvel
from tests.support import LIBRARY, SMALL_B64, OperatorTest, b64, byte_forms
from tests.test_frame import unchecked

REFUSED = "buffer of {} bytes refused: buffers must be shorter than 2^31 bytes"


def rows_of(text):
    return [[float(v) for v in line.split(",")] for line in text.split("\n")] if text else []


class TablesTest(OperatorTest):
    def test_matrix_round_trip(self):
        i = self.fresh()  # no keys: the matrix encryption makes a key pair
        table = self.lib.encrypt_float_matrix(i, "a,b\n1.5,-2\n0.25\n")
        self.assertEqual(struct.unpack("<Q", table[:8])[0], 2)  # two cipher vectors
        got = rows_of(self.lib.decrypt_cipher_table(i, table))
        self.assertEqual([len(r) for r in got], [2, 1])
        for row, want in zip(got, [[1.5, -2], [0.25]]):
            for g, w in zip(row, want):
                self.assertAlmostEqual(g, w, delta=1e-6)

    def test_large_results_as_views(self):
        # With every block "large", tables and ciphertexts come back as views
        # of the C blocks and go back into the exports as they are.
        lib = morvel.Library(LIBRARY)
        lib.large_block = 1
        i = self.ready()
        table = lib.encrypt_float_matrix(i, "a,b\n1.5,-2\n0.25,4\n")
        self.assertIsInstance(table, memoryview)
        self.assertEqual(struct.unpack_from("<Q", table)[0], 2)
        got = rows_of(lib.decrypt_cipher_table(i, table))
        self.assertIs(morvel._bytes_argument(table.cast("Q")), table.obj)  # cast, still no copy
        self.assertEqual(rows_of(lib.decrypt_cipher_table(i, table.cast("Q"))), got)
        for row, want in zip(got, [[1.5, -2], [0.25, 4]]):
            for g, w in zip(row, want):
                self.assertAlmostEqual(g, w, delta=1e-6)
        x, y = lib.encrypt_number(i, 6), lib.encrypt_number(i, -7)
        self.assertIsInstance(x, memoryview)
        self.assertEqual(lib.decrypt_number(i, lib.add(i, x, y)), -1)
        self.assertEqual(lib.decrypt_number(i, lib.multiply(i, x, y)), -42)
        self.assertEqual(lib.decrypt_number(i, lib.polynomial_evaluation(i, "1,0,1", x)), 37)
        self.assertEqual(self.lib.decrypt_number(i, bytes(x)), 6)  # a copy outlives the view

    def test_header_only_gives_an_empty_table(self):
        i = self.fresh()
        table = self.lib.encrypt_float_matrix(i, "only,a,header")
        self.assertEqual(table, bytes(8))
        self.assertEqual(self.lib.decrypt_cipher_table(i, table), "")

    def test_matrix_failures(self):
        i = self.fresh()
        table = self.lib.encrypt_float_matrix(i, "h\n1,2\n")
        cases = [
            (lambda: self.lib.encrypt_float_matrix(i, ""), "can't read first line", None),
            (lambda: self.lib.encrypt_float_matrix(i, "h\n1,nope\n"),
             'strconv.ParseFloat: parsing "nope": invalid syntax', None),
            (lambda: self.lib.decrypt_cipher_table(i, table[:-1]), None, "unmarshaling ciphertable: "),
            (lambda: self.lib.decrypt_cipher_table(i, b"\xff" * 8), None, "unmarshaling ciphertable: "),
            # A table under another operator's parameters (N = 2^14) does not fit.
            (lambda: self.lib.decrypt_cipher_table(self.fresh(), table), None, "decrypting ciphertable: "),
        ]
        for k, (call, message, prefix) in enumerate(cases):
            with self.subTest(case=k):
                self.fails(call, message, prefix)
        # A cell that is not finite is logged by its place alone.
        for cell, shown in [("NaN", "NaN"), ("-inf", "-Inf")]:
            with self.subTest(cell=cell):
                self.fails(lambda: self.lib.encrypt_float_matrix(i, f"h\n1,2\n3,{cell}\n"),
                           f"encrypting: cannot EncryptMatrix: values[1][1] = {shown} is not a finite number",
                           logged="encrypting: cannot EncryptMatrix: values[1][1] is not a finite number; "
                                  "it is not logged")

    def test_values_that_would_not_come_back_are_refused(self):
        # A table row is encrypted only when every coefficient of its
        # encoding lies within +-Q/2 of its level: a value alone in n slots
        # fits below about Q * n / (2 * scale), a row full of one value only
        # below Q / (2 * scale). Past that it used to come back as another
        # number; now the row and its ciphertext are named.
        ops = {}

        def operator(params):
            if params not in ops:
                ops[params] = self.lib.new_operator(params)
                for step in ("GenKeyPair", "GenerateEncryptor", "GenerateDecryptor"):
                    self.lib.op(step, ops[params])
            return ops[params]

        default = self.lib.call("NewPolynomialCkksParams")  # LogN 14, Q_6 about 2^330, 2^45
        tight = {s: b64({"LogN": 10, "LogQ": [40], "LogP": [61], "LogDefaultScale": s}) for s in (39, 44)}
        fit = "cannot Embed: the values do not fit level {}: at scale 2^{} their encoding has a coefficient " \
              "outside +-Q/2 (about +-2^{}), where they would not come back"
        cases = [
            # name, parameters, rows, the refused row with its error, or None
            ("1e89 alone", default, [["1e89"]], None),
            ("1e90 alone", default, [["1e90"]], (0, fit.format(6, 45, 329))),
            ("8192 x 1e85", default, [["1e85"] * 8192], None),
            ("8192 x 1e86", default, [["1e86"] * 8192], (0, fit.format(6, 45, 329))),
            ("3 beside 1e100", default, [["1"], ["3", "1e100"]], (1, fit.format(6, 45, 329))),
            ("1e300 times the scale passes a double", default, [["1"], ["2", "1e300"]],
             (1, "cannot Embed: the values' encoding has a coefficient whose product with the scale is not finite "
                 "or overflows a double")),
            ("tests' set, 1e46 alone", SMALL_B64, [["1e46"]], None),
            ("tests' set, 1e47 alone", SMALL_B64, [["1e47"]], (0, fit.format(3, 45, 189))),
            ("tests' set, 512 x 1e43", SMALL_B64, [["1e43"] * 512], None),
            ("tests' set, 512 x 1e44", SMALL_B64, [["1e44"] * 512], (0, fit.format(3, 45, 189))),
            ("one modulus at 2^39, 16 ones", tight[39], [["1"] * 16], None),
            ("one modulus at 2^39, 512 halves", tight[39], [["0.5"] * 512], None),
            ("one modulus at 2^39, 512 ones", tight[39], [["1"] * 512], (0, fit.format(0, 39, 39))),
            ("one modulus at 2^44, 8 ones", tight[44], [["1"] * 8], None),
            ("one modulus at 2^44, 16 ones", tight[44], [["1"] * 16], (0, fit.format(0, 44, 39))),
        ]
        for name, params, rows, refused in cases:
            with self.subTest(name):
                i = operator(params)
                csv = "h\n" + "".join(",".join(row) + "\n" for row in rows)
                if refused is not None:
                    row, message = refused
                    self.fails(lambda: self.lib.encrypt_float_matrix(i, csv),
                               f"encrypting: row {row}, ciphertext 0: {message}")
                    continue
                got = rows_of(self.lib.decrypt_cipher_table(i, self.lib.encrypt_float_matrix(i, csv)))
                for g, w in zip(got, rows):
                    self.assertEqual(len(g), len(w))
                    for a, b in zip(g, w):
                        self.assertAlmostEqual(a / float(b), 1, places=6)

    def test_what_encrypting_takes_comes_back(self):
        # Encryption adds noise to every coefficient: encrypting keeps a
        # margin for it inside +-Q/2, the bound on that noise for every
        # draw (public key for tables: 512 units at N = 1024 with a P
        # modulus; secret key for numbers here: 19). The largest row of one
        # value in every slot, the largest value alone and the largest
        # number taken, found through the exports (the next double or
        # integer is refused), come back from 64 encryptions each. At the
        # edge itself, without the margin, a third to a half of them came
        # back wrapped (512.0039 as -512.0039, -262146 as -261122). The
        # double path at 2^20 and 2^39, and the arbitrary-precision path.
        def bits(x):
            return struct.unpack("<q", struct.pack("<d", x))[0]

        def largest(takes, lo, hi):
            # The largest positive double (integer) in [lo, hi) taken.
            whole = isinstance(lo, int)
            a, b = (lo, hi) if whole else (bits(lo), bits(hi))
            while b - a > 1:
                m = (a + b) // 2
                if takes(m if whole else struct.unpack("<d", struct.pack("<q", m))[0]):
                    a = m
                else:
                    b = m
            return a if whole else struct.unpack("<d", struct.pack("<q", a))[0]

        def taken(call):
            try:
                return call() is not None
            except morvel.MorvelError:
                return False

        cases = [
            # parameters, the largest row of 512 equal values and the largest
            # value alone (to within a tenth of the margin), the largest number
            ({"LogN": 10, "LogQ": [30], "LogP": [61], "LogDefaultScale": 20}, 512.0034175, 262145.74976, 262145),
            ({"LogN": 10, "LogQ": [40], "LogP": [61], "LogDefaultScale": 39}, 0.99999996740, 511.9999833, 511),
            ({"LogN": 10, "LogQ": [60], "LogP": [61], "LogDefaultScale": 59}, 0.9999999999999848, 511.9999999999922,
             511),
        ]
        for params, row_edge, alone_edge, number_edge in cases:
            margin = 512 / 2.0 ** params["LogDefaultScale"]  # in a row's value
            i = self.lib.new_operator(b64(params))
            for step in ("GenKeyPair", "GenerateEncryptor", "GenerateDecryptor"):
                self.lib.op(step, i)
            for sign in (1, -1):
                with self.subTest(params=params["LogQ"], sign=sign):
                    def table(v, count, rows=1):
                        return self.lib.encrypt_float_matrix(i, "h\n" + (",".join([repr(sign * v)] * count) + "\n") * rows)

                    for count, edge, width in [(512, row_edge, margin), (1, alone_edge, 512 * margin)]:
                        v = largest(lambda x: taken(lambda: table(x, count)), edge / 2, 2 * edge)
                        self.assertAlmostEqual(v, edge, delta=width / 10 + 2 * math.ulp(edge))
                        got = rows_of(self.lib.decrypt_cipher_table(i, table(v, count, rows=64)))
                        self.assertEqual(len(got), 64)
                        for row in got:
                            for g in row:
                                self.assertLess(abs(g / (sign * v) - 1), 1e-4)  # a wrap is off by 1/256 or more
                    n = largest(lambda x: taken(lambda: self.lib.encrypt_number(i, sign * x)), 0, 2 * number_edge)
                    self.assertEqual(n, number_edge)
                    for _ in range(64):
                        self.assertEqual(self.lib.decrypt_number(i, self.lib.encrypt_number(i, sign * n)), sign * n)

    def test_numbers(self):
        i = self.ready()
        for text, want in [("0", 0), ("42", 42), ("+12", 12), ("-5", -5), ("2147483647", 2**31 - 1),
                           ("2147483648", 2**31), ("-1000000", -1000000)]:
            with self.subTest(text=text):
                ct = self.lib.encrypt_number(i, text)
                self.assertEqual(self.lib.decrypt_number(i, ct), want)
        # The 8 bytes themselves: 42 little-endian; -5 as two's complement
        # (a wrong 0 reported as success otherwise).
        ct = self.lib.encrypt_number(i, 42)
        self.assertEqual(self.lib.call("DecryptNumber", i.encode(), ct, len(ct)), bytes([42] + [0] * 7))
        ct = self.lib.encrypt_number(i, -5)
        self.assertEqual(self.lib.call("DecryptNumber", i.encode(), ct, len(ct)),
                         (2**64 - 5).to_bytes(8, "little"))

    def test_number_failures(self):
        i = self.ready()
        for text, why in [("12a", "invalid syntax"), (" 12", "invalid syntax"), ("", "invalid syntax"),
                          ("1.5", "invalid syntax"), ("9223372036854775808", "value out of range")]:
            with self.subTest(text=text):
                self.fails(lambda: self.lib.encrypt_number(i, text),
                           f'error during conversion: strconv.Atoi: parsing "{text}": {why}')
        # Keys alone are not enough: the snapshots must be generated.
        j = self.fresh()
        self.lib.op("GenKeyPair", j)
        self.fails(lambda: self.lib.encrypt_number(j, 1), prefix="cannot encrypt: the encryptor has not been generated")
        self.lib.op("GenerateEncryptor", j)
        ct = self.lib.encrypt_number(j, 1)
        self.fails(lambda: self.lib.decrypt_number(j, ct), prefix="cannot decrypt: the decryptor has not been generated")
        self.lib.op("GenerateDecryptor", j)
        self.assertEqual(self.lib.decrypt_number(j, ct), 1)
        # Bytes that are no ciphertext of these parameters.
        big = self.lib.new_operator()
        self.lib.op("GenerateEncryptor", big)
        for k, data in enumerate([ct[:-1], b"\x07" + ct[1:], self.lib.encrypt_number(big, 1)]):
            with self.subTest(bad=k):
                self.fails(lambda: self.lib.decrypt_number(j, data), prefix="unmarshaling value: ")

    def test_numbers_near_the_ends_of_the_range(self):
        # The default set brings a number near 2^63 back about 1.5 units in
        # the last place of its double larger: from 2^63 - 2560 on it used
        # to be encrypted and then decrypt to 2^63, an error every time. It
        # is refused; the number below comes back, and so does -2^63.
        i = self.lib.new_operator()
        for step in ("GenKeyPair", "GenerateEncryptor", "GenerateDecryptor"):
            self.lib.op(step, i)
        for n in (2**63 - 1, 2**63 - 2560):
            with self.subTest(n=n):
                self.fails(lambda: self.lib.encrypt_number(i, n),
                           "cannot encrypt the number: its round trip would leave the 64-bit range "
                           "(-9223372036854775808 to 9223372036854775807): the number travels as a double, and at "
                           "these parameters one this near the end of the range decrypts beyond it")
        for n, back in ((2**63 - 2561, 2**63 - 2048), (-2**63, -2**63), (-2**63 + 2048, -2**63)):
            with self.subTest(n=n):
                for _ in range(4):
                    self.assertEqual(self.lib.decrypt_number(i, self.lib.encrypt_number(i, n)), back)
        # At scale 1 the noise of a slot (the N coefficients' together, not
        # one coefficient's) reaches past -2^63: taken, one of three such
        # encryptions failed in DecryptNumber.
        j = self.lib.new_operator(b64({"LogN": 10, "LogQ": [60, 60], "LogDefaultScale": 0}))
        for step in ("GenKeyPair", "GenerateEncryptor", "GenerateDecryptor"):
            self.lib.op(step, j)
        self.fails(lambda: self.lib.encrypt_number(j, -2**63),
                   "cannot encrypt the number: its round trip would leave the 64-bit range (-9223372036854775808 to "
                   "9223372036854775807): the number travels as a double, and at these parameters one this near the "
                   "end of the range decrypts beyond it")

    def test_ciphertext_without_metadata_is_refused(self):
        i = self.ready()
        ct = self.lib.encrypt_number(i, 3)
        product = self.lib.multiply(i, ct, ct)
        poly = len(product) - len(ct)  # one polynomial more, metadata of the same width
        meta = len(ct) - 1 - 8 - 2 * poly
        bare = b"\x00" + ct[1 + meta:]
        self.assertEqual(struct.unpack("<Q", bare[1:9])[0], 2)
        for call in (lambda: self.lib.decrypt_number(i, bare), lambda: self.lib.add(i, bare, ct),
                     lambda: self.lib.polynomial_evaluation(i, "1,1", bare)):
            self.fails(call, prefix="")
            self.assertIn("no metadata", self.lib.last_error())

    def test_bytes_like_arguments_go_by_their_byte_size(self):
        # len() of an array("d"), a view cast to "Q" or a view of two
        # dimensions counts items or rows, not bytes; a view with a zero in
        # its shape holds no bytes at all.
        i = self.ready()
        x, y = self.lib.encrypt_number(i, 6), self.lib.encrypt_number(i, -7)
        table = self.lib.encrypt_float_matrix(i, "a,b\n1.5,-2\n0.25,4\n")
        self.assertEqual((len(x) % 2, len(y) % 2, len(table) % 8), (0, 0, 0))  # whole items of the widths below
        data = bytes(range(200, 256))
        number = lambda ct: self.lib.decrypt_number(i, ct)
        cases = [
            ("encode_base64url", data, "d", self.lib.encode_base64url, self.lib.encode_base64url(data)),
            ("encode_base64url (nothing)", b"", "d", self.lib.encode_base64url, ""),
            ("decrypt_cipher_table", table, "Q", lambda c: self.lib.decrypt_cipher_table(i, c),
             self.lib.decrypt_cipher_table(i, table)),
            ("decrypt_number", x, "H", number, 6),
            ("add (first)", x, "H", lambda c: number(self.lib.add(i, c, y)), -1),
            ("add (second)", y, "H", lambda c: number(self.lib.add(i, x, c)), -1),
            ("multiply", y, "H", lambda c: number(self.lib.multiply(i, c, c)), 49),
            ("polynomial_evaluation", x, "H", lambda c: number(self.lib.polynomial_evaluation(i, "1,0,1", c)), 37),
        ]
        for name, data, code, call, want in cases:
            for form, arg in byte_forms(data, code).items():
                with self.subTest(name=name, form=form):
                    self.assertEqual(call(arg), want)

    def test_buffer_rules(self):
        # Every export that takes bytes, with its buffer arguments replaced,
        # called as a C host calls it (the client refuses a size beyond its
        # buffer before the library sees it).
        host = lambda *args, **kw: unchecked(self.lib, *args, **kw)
        i = self.ready()
        ct = self.lib.encrypt_number(i, 1)
        exports = {
            "DecryptCipherTable": lambda p, n: host("DecryptCipherTable", i.encode(), p, n),
            "DecryptNumber": lambda p, n: host("DecryptNumber", i.encode(), p, n, raw_size=8),
            "Add (first)": lambda p, n: host("Add", i.encode(), p, ct, n, len(ct)),
            "Add (second)": lambda p, n: host("Add", i.encode(), ct, p, len(ct), n),
            "Multiply (first)": lambda p, n: host("Multiply", i.encode(), p, ct, n, len(ct)),
            "Multiply (second)": lambda p, n: host("Multiply", i.encode(), ct, p, len(ct), n),
            "PolynomialEvaluation": lambda p, n: host("PolynomialEvaluation", i.encode(), b"1,1", 3, p, n),
        }
        buf = ctypes.create_string_buffer(16)
        for name, call in exports.items():
            for pointer, size, message, prefix in [
                (None, 5, "no bytes passed", None),
                (None, 0, None, ""),  # empty input: the reader's failure, never "no bytes passed"
                (buf, 2**31, REFUSED.format(2**31), None),
                (buf, 2**32 + 4, REFUSED.format(2**32 + 4), None),
            ]:
                with self.subTest(name=name, pointer=pointer, size=size):
                    got = self.fails(lambda: call(pointer, size), message, prefix)
                    if size == 0:
                        self.assertNotIn("no bytes passed", got)
