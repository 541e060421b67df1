"""Text arguments and argument counts: what the client refuses before the
library is called, so that the library never reads past a text or takes
arguments its caller did not mean."""

import array
import ctypes
import glob
import os
import shutil
import subprocess
import tempfile
import unittest

import morvel
from tests.support import LIBRARY, SMALL_B64, UNKNOWN, OperatorTest
from tests.test_buffers import arguments, probe
from tests.test_frame import CapturedStdout

class HidingNul(bytes):
    """bytes that deny holding any byte: a client that trusted the object's
    own `in` would send a text the library cuts short at its NUL."""

    def __contains__(self, item):
        return False


class ArgumentsTest(OperatorTest):
    def counting(self):
        """A client whose exports count their calls (GetLastGoError aside)."""
        lib = morvel.Library(LIBRARY)
        calls = []
        for name, (f, kind) in list(lib._functions.items()):
            if name != "GetLastGoError":
                lib._functions[name] = (lambda *a, _f=f, _n=name: (calls.append(_n), _f(*a))[1], kind)
        return lib, calls

    def texts(self, lib):
        """A call per text argument of every export and helper, with the
        text to try as its one argument."""
        i = self.ready()
        ct = bytes(lib.encrypt_number(i, 1))
        calls = {
            "decode_base64url": lib.decode_base64url,
            "new_operator": lib.new_operator,
            "op": lambda t: lib.op("GenKeyPair", t),
            "encrypt_float_matrix (id)": lambda t: lib.encrypt_float_matrix(t, "a\n1\n"),
            "encrypt_float_matrix (csv)": lambda t: lib.encrypt_float_matrix(i, t),
            "decrypt_cipher_table": lambda t: lib.decrypt_cipher_table(t, ct),
            "encrypt_number": lambda t: lib.encrypt_number(t, 1),
            "decrypt_number": lambda t: lib.decrypt_number(t, ct),
            "add": lambda t: lib.add(t, ct, ct),
            "multiply": lambda t: lib.multiply(t, ct, ct),
            "polynomial_evaluation (id)": lambda t: lib.polynomial_evaluation(t, "1,1", ct),
            "polynomial_evaluation (coefficients)": lambda t: lib.polynomial_evaluation(i, t, ct),
        }
        for name, (types, _) in morvel.EXPORTS.items():
            for k, t in enumerate(types):
                if t is ctypes.c_char_p:
                    def call(text, name=name, k=k):
                        args = arguments(name)
                        args[k] = text
                        return lib.call(name, *args)
                    calls[f"call {name} (argument {k})"] = call
        return calls

    def test_texts_are_str_bytes_or_none(self):
        # A text that is none of those is refused with TypeError; one
        # holding a NUL byte, where the library would stop reading, with
        # ValueError. Either way the library is not called: nothing is
        # logged and the last error stays.
        lib, calls = self.counting()
        buf = ctypes.create_string_buffer(b"Zm9v", 8)
        refused = {
            TypeError: {
                "bytearray": bytearray(b"Zm9v"),
                "memoryview": memoryview(b"Zm9v"),
                "array": array.array("b", b"Zm9v"),
                "char array without a NUL": ctypes.create_string_buffer(b"A" * 64, 64),
                "char array": buf,
                "c_char_p": ctypes.c_char_p(b"Zm9v"),
                "POINTER(c_char)": ctypes.cast(buf, ctypes.POINTER(ctypes.c_char)),
                "int address": ctypes.addressof(buf),
                "float": 1.5,
            },
            ValueError: {
                "bytes with a NUL": b"Zm9v\x00AAAA",
                "bytes subclass hiding its NUL": HidingNul(b"Zm9v\x00AAAA"),
                "str with a NUL": "Zm9v\x00",
                "a NUL alone": b"\x00",
                "str not UTF-8": "\ud800",
            },
        }
        with CapturedStdout():
            with self.assertRaises(morvel.MorvelError):
                lib.call("EncodeBase64Url", None, 0)
        for name, call in self.texts(lib).items():
            for error, forms in refused.items():
                for form, text in forms.items():
                    calls.clear()
                    with self.subTest(call=name, form=form):
                        with CapturedStdout() as out, self.assertRaises(error):
                            call(text)
                        self.assertEqual((calls, out.text, lib.last_error()), ([], "", "no bytes passed"))

    def test_texts_that_go(self):
        # str as UTF-8, surrogate escapes as the bytes they stand for (as C
        # strings come back); None as the empty text.
        lib = self.lib
        self.assertEqual(lib.decode_base64url("Zm9v"), b"foo")
        self.assertEqual(lib.decode_base64url(b"Zm9v"), b"foo")
        self.assertEqual(lib.call("DecodeBase64UrlSize", "Zm9v"), 3)
        self.assertEqual(lib.decode_base64url(None), b"")
        with CapturedStdout():
            for text in ("é", "\udcff"):
                with self.subTest(text=text), self.assertRaises(morvel.MorvelError) as cm:
                    lib.op("GenKeyPair", text)
                self.assertEqual(cm.exception.message, f"CkksOperator with id {text} does not exist")

    def test_an_address_as_a_text_is_refused(self):
        # Texts that point where the library cannot read (the process would die).
        got, err = probe("[lambda t=t, c=c: c(t)"
                         " for t in (ctypes.c_char_p(5), ctypes.cast(5, ctypes.c_char_p),"
                         "           ctypes.cast(5, ctypes.POINTER(ctypes.c_char)), 5)"
                         " for c in (lambda t: lib.call('DecodeBase64UrlSize', t), lib.decode_base64url,"
                         "           lambda t: lib.op('GenKeyPair', t))]")
        self.assertEqual(got, (0, ["TypeError"] * 12), err)

    def test_every_export_takes_exactly_its_arguments(self):
        lib, calls = self.counting()
        for name, (types, _) in morvel.EXPORTS.items():
            args = arguments(name)
            wrong = [args + [b"x"], args + [None, None]] + ([args[:-1]] if args else [])
            for given in wrong:
                calls.clear()
                with self.subTest(name=name, given=len(given)):
                    with CapturedStdout() as out, self.assertRaises(TypeError):
                        lib.call(name, *given)
                    self.assertEqual((calls, out.text), ([], ""))
        with CapturedStdout():
            self.assertEqual(lib.call("GetLastGoError"), lib.last_error())
            with self.assertRaises(morvel.MorvelError):
                lib.call("GenKeyPair", UNKNOWN)
        self.assertEqual(calls, ["GenKeyPair"])

    def test_sizes_and_flags_are_ints(self):
        lib, calls = self.counting()
        i = self.ready()
        for name, args, error in [
            ("EncodeBase64Url", [b"abc", "3"], TypeError),
            ("EncodeBase64Url", [None, 1.0], TypeError),
            ("EncodeBase64Url", [None, 2**64], ValueError),  # the C size_t would wrap it to 0
            ("EncodeBase64Url", [None, -1], ValueError),
            ("PolynomialEvaluation", [i, b"1", -1, b"ab", 2], ValueError),
            ("PolynomialEvaluation", [i, b"1", None, b"ab", 2], TypeError),
            ("EncryptPredictionDataset", [i, b"1", 1, SMALL_B64, 1.5], TypeError),
            ("EncryptPredictionDataset", [i, b"1", 1, SMALL_B64, "1"], TypeError),
        ]:
            calls.clear()
            with self.subTest(name=name, args=args[1:]):
                with CapturedStdout() as out, self.assertRaises(error):
                    lib.call(name, *args)
                self.assertEqual((calls, out.text), ([], ""))

    def test_raw_size_is_for_raw_blocks_alone(self):
        # raw_size sizes nothing that a C string, a block or a count could
        # use: given to such an export it is a mistake, refused before the
        # call.
        lib, calls = self.counting()
        for name, (_, kind) in morvel.EXPORTS.items():
            if kind == morvel.RAW:
                continue
            calls.clear()
            with self.subTest(name=name):
                with CapturedStdout() as out, self.assertRaises(TypeError):
                    lib.call(name, *arguments(name), raw_size=8)
                self.assertEqual((calls, out.text), ([], ""))
        self.assertEqual(lib.call("EncodeBase64Url", b"ab", 2, raw_size=None), "YWI=")


class FlavourTest(unittest.TestCase):
    """The client needs the main flavour: a library without all of its exports
    is refused at load with the names it lacks, not with an AttributeError at
    the first of them."""

    TABLE = os.path.join(os.path.dirname(__file__), "..", "..", "src", "internal", "python", "cryptoso",
                         "exports.txt")

    def names_32(self):
        """The export names of the 32-bit library, from the table of exports."""
        names = []
        with open(self.TABLE) as table:
            for line in table:
                fields = line.split()
                if not fields or fields[0].startswith("#"):
                    continue
                if len(fields) == 2:
                    names.append(fields[1])
                elif fields[2] != "-":
                    names.append(fields[2])
        return names

    def test_a_library_of_the_32_bit_names_is_refused_naming_what_it_lacks(self):
        compiler = shutil.which("cc") or shutil.which("gcc")
        if compiler is None:
            self.skipTest("no C compiler to make the stand-in library")
        names = self.names_32()
        with tempfile.TemporaryDirectory() as d:
            source, library = os.path.join(d, "stand_in.c"), os.path.join(d, "libstand_in.so")
            with open(source, "w") as f:
                f.write("".join(f"void *{n}(void) {{ return 0; }}\n" for n in names))
            subprocess.run([compiler, "-shared", "-fPIC", "-o", library, source], check=True)
            with self.assertRaises(OSError) as caught:
                morvel.Library(library)
        lacking = [n for n in morvel.EXPORTS if n not in names]
        self.assertIn("PostProcessSurvivalDP", lacking)
        self.assertEqual(str(caught.exception),
                         f"{library} lacks the exports {', '.join(lacking)}: this client needs the main flavour "
                         "of libmorvel (64-bit); the 32-bit linux_386 library, which names some exports "
                         "differently and lacks others, is not supported")

    def test_a_library_of_the_other_elf_class_is_refused_naming_the_flavour(self):
        # A 32-bit library loaded by a 64-bit Python: the 32-bit libmorvel
        # when it was built beside this one, else any 32-bit system library.
        candidates = [os.path.join(os.path.dirname(LIBRARY), "..", "i386", "libmorvel.so")] + sorted(
            glob.glob("/usr/lib/i386-linux-gnu/lib*.so.*"))
        path = next((p for p in candidates if os.path.isfile(p)), None)
        if path is None or ctypes.sizeof(ctypes.c_void_p) != 8:
            self.skipTest("no 32-bit library to load from a 64-bit Python")
        with self.assertRaises(OSError) as caught:
            morvel.Library(path)
        self.assertIn("wrong ELF class", str(caught.exception))
        self.assertTrue(str(caught.exception).endswith(
            ": this client needs the main flavour of libmorvel (64-bit); the 32-bit linux_386 library, which names "
            "some exports differently and lacks others, is not supported"), caught.exception)
