"""Byte arguments: the address and the size the library gets describe one and
the same buffer, whatever the caller passes or does meanwhile."""

import base64
import ctypes
import os
import subprocess
import sys
import threading

import morvel
from tests.support import LIBRARY, SMALL_B64, UNKNOWN, OperatorTest
from tests.test_frame import PYTHON_DIR, CapturedStdout

# The byte buffers of each export and the size argument of each (morvel.h).
# PolynomialEvaluation's argument 2 is the size of a text, not of a buffer.
SIZE_OF = {
    "EncodeBase64Url": {0: 1},
    "EncryptPredictionDataset": {1: 2},
    "DecryptPredictionResult": {1: 2},
    "DecryptStatistics": {1: 2},
    "DecryptCipherTable": {1: 2},
    "DecryptNumber": {1: 2},
    "Add": {1: 3, 2: 4},
    "Multiply": {1: 3, 2: 4},
    "PolynomialEvaluation": {3: 4},
    "DecryptPIRResult": {1: 2},
}


def arguments(name):
    """Arguments for an export: an unknown identifier for every text, 8 bytes
    and their size for every buffer."""
    kinds = {ctypes.c_char_p: UNKNOWN.encode(), ctypes.c_void_p: bytes(8), ctypes.c_size_t: 8, ctypes.c_int: 0}
    return [kinds[t] for t in morvel.EXPORTS[name][0]]


def outcome(call, arg):
    try:
        return "result", call(arg)
    except morvel.MorvelError as e:
        return "error", e.message


class Shrinking(bytearray):
    """A bytearray that another thread cuts to its first `keep` bytes the
    first time the client asks for its class (isinstance does): a hook into
    the middle of the client's handling of a byte argument."""

    def __init__(self, data, keep):
        super().__init__(data)
        self.keep = keep
        self.tries = []

    @property
    def __class__(self):
        if not self.tries:
            cutter = threading.Thread(target=self.cut)
            cutter.start()
            cutter.join()
        return bytearray

    def cut(self):
        try:
            del self[self.keep:]
            self.tries.append("cut")
        except BufferError:
            self.tries.append("refused")


# Calls that may hand the library a pointer to nowhere readable (it would
# fault on it), run in a child process: argv[3] is the source of a list of
# calls over lib and op (an operator with keys and a decryptor); one line
# per call tells whether the client refused it.
PROBE = r"""
import ctypes, sys, morvel
lib = morvel.Library(sys.argv[1])
op = lib.new_operator(sys.argv[2])
lib.op("GenKeyPair", op)
lib.op("GenerateDecryptor", op)
for call in eval(sys.argv[3]):
    try:
        call()
        print("accepted", flush=True)
    except TypeError:
        print("TypeError", flush=True)
"""


def probe(calls):
    """(exit status, one word per call) of PROBE over calls."""
    run = subprocess.run([sys.executable, "-c", PROBE, LIBRARY, SMALL_B64, calls], capture_output=True, text=True,
                         timeout=120, env=dict(os.environ, PYTHONPATH=PYTHON_DIR))
    return (run.returncode, run.stdout.split()), run.stderr[-3000:]


class BuffersTest(OperatorTest):
    def helpers(self):
        """Every helper that takes bytes, as a call of one byte argument, with
        good bytes for that argument."""
        lib, i = self.lib, self.ready()
        x, y = lib.encrypt_number(i, 6), lib.encrypt_number(i, -7)
        number = lambda ct: lib.decrypt_number(i, ct)
        return {
            "encode_base64url": (lib.encode_base64url, bytes(range(40))),
            "decrypt_cipher_table": (lambda c: lib.decrypt_cipher_table(i, c), lib.encrypt_float_matrix(i, "a\n1\n")),
            "decrypt_number": (number, x),
            "add (first)": (lambda c: number(lib.add(i, c, y)), x),
            "add (second)": (lambda c: number(lib.add(i, x, c)), y),
            "multiply (first)": (lambda c: number(lib.multiply(i, c, y)), x),
            "multiply (second)": (lambda c: number(lib.multiply(i, x, c)), y),
            "polynomial_evaluation": (lambda c: number(lib.polynomial_evaluation(i, "1,0,1", c)), x),
        }

    def test_every_buffer_has_its_size(self):
        want = {name: sorted(SIZE_OF.get(name, {})) for name in morvel.EXPORTS}
        got = {name: [k for k, t in enumerate(types) if t is ctypes.c_void_p]
               for name, (types, _) in morvel.EXPORTS.items()}
        self.assertEqual(got, want)

    def test_addresses_are_refused(self):
        # A pointer's own bytes are an address: the size taken from them
        # (8) is not that of the buffer it points to, nor is a plain int
        # address sized at all. Refused before the library sees them.
        buf = ctypes.create_string_buffer(b"abc", 16)
        addresses = {
            "c_char_p": ctypes.c_char_p(b"abc"),
            "c_void_p": ctypes.c_void_p(ctypes.addressof(buf)),
            "POINTER(c_ubyte)": ctypes.cast(buf, ctypes.POINTER(ctypes.c_ubyte)),
            "pointer(c_char)": ctypes.pointer(ctypes.c_char(b"a")),
            "view of a c_char_p": memoryview(ctypes.c_char_p(b"abc")),
            "int": ctypes.addressof(buf),
        }
        calls = {name: call for name, (call, _) in self.helpers().items()}
        for name, buffers in SIZE_OF.items():
            for b, s in buffers.items():
                def call(p, name=name, b=b, s=s):
                    args = arguments(name)
                    args[b], args[s] = p, 3
                    return self.lib.call(name, *args)
                calls[f"call {name} (argument {b})"] = call
        for name, call in calls.items():
            for form, address in addresses.items():
                with self.subTest(name=name, form=form):
                    with CapturedStdout() as out, self.assertRaises(TypeError):
                        call(address)
                    self.assertEqual(out.text, "")

    def test_an_address_that_points_nowhere_is_refused(self):
        got, err = probe("[lambda: lib.decrypt_number(op, ctypes.c_void_p(16)),"
                         " lambda: lib.encode_base64url(ctypes.c_void_p(16)),"
                         " lambda: lib.call('EncodeBase64Url', 16, 3)]")
        self.assertEqual(got, (0, ["TypeError"] * 3), err)

    def test_null_reaches_the_library(self):
        calls = self.helpers()
        i = self.ready()
        with CapturedStdout():
            self.fails(lambda: calls["encode_base64url"][0](None), "no bytes passed")
            for name in ("decrypt_number", "add (second)", "polynomial_evaluation"):
                self.assertNotEqual(self.fails(lambda: calls[name][0](None)), "no bytes passed")  # size 0
            self.fails(lambda: self.lib.call("Add", i.encode(), bytes(8), None, 8, 5), "no bytes passed")
            for name, buffers in SIZE_OF.items():
                for b, s in buffers.items():
                    args = arguments(name)
                    args[b], args[s] = None, 5
                    with self.subTest(name=name, argument=b):
                        self.fails(lambda: self.lib.call(name, *args))

    def test_sizes_stay_within_their_buffers(self):
        # call() takes sizes from its caller: none may pass the end of the
        # buffer it goes with (the library would read past it).
        for name, buffers in SIZE_OF.items():
            for b, s in buffers.items():
                for size, refused in [(2, False), (0, False), (3, True), (2**31, True), (-1, True)]:
                    args = arguments(name)
                    args[b], args[s] = b"ab", size
                    with self.subTest(name=name, argument=b, size=size), CapturedStdout():
                        if refused:
                            with self.assertRaises(ValueError):
                                self.lib.call(name, *args)
                        else:
                            try:
                                self.lib.call(name, *args)
                            except morvel.MorvelError:
                                pass  # the library's answer to these bytes
        # A refused call leaves no export behind, even while its traceback
        # (and so the call's frames) lives on: the buffer resizes again.
        buf = bytearray(b"ab")
        try:
            self.lib.call("Add", UNKNOWN.encode(), bytearray(8), buf, 8, 3)
        except ValueError as e:
            kept = e
        self.assertIsNotNone(kept.__traceback__)
        buf.extend(b"cd")
        # A prefix; a size as a ctypes integer; the text size of
        # PolynomialEvaluation, which the library does not use, unchecked.
        self.assertEqual(self.lib.call("EncodeBase64Url", bytearray(b"abcdef"), ctypes.c_size_t(3)), "YWJj")
        with CapturedStdout():
            self.fails(lambda: self.lib.call("PolynomialEvaluation", UNKNOWN.encode(), b"1", 10**6, b"ab", 2))

    def test_a_buffer_cut_during_a_call(self):
        # Another thread cuts the last 8 bytes while the client handles the
        # buffer: the library reads what the buffer holds, whether the cut
        # came first or was refused (BufferError) while the client held the
        # buffer. (Bytes after a ciphertext go unread: a cut shows by making
        # it short.)
        for name, (call, good) in self.helpers().items():
            buf = Shrinking(good, len(good) - 8)
            with self.subTest(name=name), CapturedStdout():
                got = outcome(call, buf)
                self.assertEqual(got, outcome(call, bytes(buf)))
        # call() with a size that was right before the cut.
        for name, buffers in SIZE_OF.items():
            for b, s in buffers.items():
                args = arguments(name)
                args[b], args[s] = Shrinking(bytes(16), 8), 16
                with self.subTest(name=name, argument=b), CapturedStdout():
                    with self.assertRaises(ValueError):
                        self.lib.call(name, *args)

    def test_memory_that_another_thread_can_move(self):
        # ctypes.resize moves the memory of a ctypes object that owns it,
        # whatever views of it are held, and frees the old memory; an array
        # made with from_buffer over such an object keeps pointing there.
        # Another thread resizes the owner after the client has chosen its
        # argument, as the library starts reading: the library must read
        # none of the owner's memory, and its answer must be that of the
        # bytes.
        lib, i = self.lib, self.ready()
        ct = bytes(lib.encrypt_number(i, 6))
        data = bytes(range(256)) * 64

        def forms(content):
            n = len(content)
            owned = lambda: ctypes.create_string_buffer(content, n)
            return {
                "create_string_buffer": lambda: (lambda o: (o, o))(owned()),
                "c_ubyte array": lambda: (lambda o: (o, o))((ctypes.c_ubyte * n).from_buffer_copy(content)),
                "memoryview of one": lambda: (lambda o: (o, memoryview(o)))(owned()),
                "from_buffer over one": lambda: (lambda o: (o, (ctypes.c_char * n).from_buffer(o)))(owned()),
                "cast view of one": lambda: (lambda o: (o, memoryview(o).cast("B")))(owned()),
            }

        calls = {
            "encode_base64url": ("EncodeBase64Url", data, lib.encode_base64url, lib.encode_base64url(data)),
            "call EncodeBase64Url": ("EncodeBase64Url", data, lambda a: lib.call("EncodeBase64Url", a, len(data)),
                                     lib.encode_base64url(data)),
            "decrypt_number": ("DecryptNumber", ct, lambda a: lib.decrypt_number(i, a), 6),
            "add": ("Add", ct, lambda a: lib.decrypt_number(i, lib.add(i, ct, a)), 12),
        }
        for label, (export, content, call, want) in calls.items():
            for form, make in forms(content).items():
                owner, argument = make()
                start, size = ctypes.addressof(owner), ctypes.sizeof(owner)
                read = []
                real = lib._functions[export]

                def racing(*args, real=real[0]):
                    # Where each pointer argument points, then the resize.
                    for a in args:
                        if isinstance(a, bytes):
                            read.append(ctypes.cast(ctypes.c_char_p(a), ctypes.c_void_p).value)
                        elif isinstance(a, ctypes.Array):
                            read.append(ctypes.addressof(a))
                    mover = threading.Thread(target=ctypes.resize, args=(owner, 4 * size))
                    mover.start()
                    mover.join()
                    return real(*args)

                lib._functions[export] = (racing, real[1])
                try:
                    with self.subTest(call=label, form=form):
                        self.assertEqual(call(argument), want)
                        self.assertEqual([p for p in read if start <= p < start + size], [])
                        self.assertNotEqual(ctypes.addressof(owner), start)  # it did move
                finally:
                    lib._functions[export] = real

    def test_raw_blocks_are_sized_by_the_client(self):
        # DecodeBase64Url's block holds the decoded bytes alone; a size from
        # the caller would read past it.
        lib = morvel.Library(LIBRARY)
        for large in (16 << 20, 0):  # bytes, and views of the blocks
            lib.large_block = large
            with self.subTest(large_block=large):
                self.assertEqual(lib.call("DecodeBase64Url", b"Zm9v"), b"foo")
                self.assertEqual(lib.call("DecodeBase64Url", "Zm9v\r\nYmFy"), b"foobar")
                self.assertEqual(lib.call("DecodeBase64Url", ""), b"")
                self.assertEqual(lib.call("DecodeBase64Url", b"Zm9v", raw_size=3), b"foo")  # as older callers pass
                for size in (64, 2, 0):
                    with self.assertRaises(ValueError):
                        lib.call("DecodeBase64Url", b"Zm9v", raw_size=size)
                i = self.ready()
                ct = self.lib.encrypt_number(i, 42)
                self.assertEqual(lib.call("DecryptNumber", i, ct, len(ct)), bytes([42] + [0] * 7))
                with self.assertRaises(ValueError):
                    lib.call("DecryptNumber", i, ct, len(ct), raw_size=64)

    def test_a_part_of_a_result_block(self):
        # A slice of a result view that starts past its first byte goes as
        # the bytes it shows, not from the block's start.
        lib = morvel.Library(LIBRARY)
        lib.large_block = 0
        i = self.ready()
        x = lib.encrypt_number(i, 6)
        self.assertIsInstance(x, memoryview)
        for part in (x[8:], x[8:-8], x[1:].cast("B")):
            with self.subTest(part=part.nbytes):
                want = base64.urlsafe_b64encode(bytes(part)).decode()
                self.assertEqual(lib.encode_base64url(part), want)
                self.assertEqual(lib.call("EncodeBase64Url", part, part.nbytes), want)
        # A ciphertext inside a larger block: its length-prefixed form.
        framed = lib.decode_base64url(lib.encode_base64url(b"\0" * 8 + bytes(x)))
        self.assertIsInstance(framed, memoryview)
        self.assertEqual(lib.decrypt_number(i, framed[8:]), 6)
        self.assertEqual(lib.call("DecryptNumber", i, framed[8:], len(x)), (6).to_bytes(8, "little"))

    def test_a_text_that_decodes_to_nothing(self):
        # A count of 0 is no failure for "" and for line breaks alone, which
        # the decoder skips; the last error is then an older, unrelated one.
        with CapturedStdout() as out:
            with self.assertRaises(morvel.MorvelError):
                self.lib.call("EncodeBase64Url", None, 0)
            for text in ("", "\r\n", "\n\n\r", b"\n", None):
                with self.subTest(text=text):
                    self.assertEqual(self.lib.decode_base64url(text), b"")
                    self.assertEqual(self.lib.call("DecodeBase64UrlSize", text), 0)
            self.assertEqual(self.lib.last_error(), "no bytes passed")
            # Other white space is no line break: a failure, a line each.
            for text, offset in ((" ", 0), ("\t", 0), ("\r\n \r\n", 2), ("Zg==\t", 4), ("\x0b", 0), ("\f", 0)):
                message = f"illegal base64 data at input byte {offset}"
                for call in (self.lib.decode_base64url, lambda t: self.lib.call("DecodeBase64UrlSize", t)):
                    with self.subTest(text=text), self.assertRaises(morvel.MorvelError) as cm:
                        call(text)
                    self.assertEqual(cm.exception.message, message)
            with self.assertRaises(morvel.MorvelError) as cm:
                self.lib.decode_base64url("Zg\r\n")
            self.assertEqual(cm.exception.message, "illegal base64 data at input byte 2")
            with self.assertRaises(morvel.MorvelError) as cm:
                self.lib.call("DecodeBase64UrlSize", b"\r\n*")
            self.assertEqual(cm.exception.message, "illegal base64 data at input byte 2")
        self.assertEqual(out.text.count("\n"), 15)  # one line per failure
