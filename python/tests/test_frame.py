"""The frame exports of libmorvel as the Python client sees them.

Run: MORVEL_LIBRARY=<path of libmorvel.so> python3 -m unittest discover -s python/tests -t python
"""

import base64
import ctypes
import os
import subprocess
import sys
import tempfile
import threading
import unittest

import morvel

LIBRARY = os.environ.get("MORVEL_LIBRARY", "")
PYTHON_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def setUpModule():
    if not LIBRARY:
        raise unittest.SkipTest("MORVEL_LIBRARY is not set")


class CapturedStdout:
    """Standard output at the file-descriptor level, where the library's log goes."""

    def __enter__(self):
        sys.stdout.flush()
        self._file = tempfile.TemporaryFile()
        self._saved = os.dup(1)
        os.dup2(self._file.fileno(), 1)
        return self

    def __exit__(self, *exc):
        os.dup2(self._saved, 1)
        os.close(self._saved)
        self._file.seek(0)
        self.text = self._file.read().decode("utf-8", "surrogateescape")
        self._file.close()


class FrameTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lib = morvel.Library(LIBRARY)

    def expect_failure(self, message, name, *args, **kw):
        with self.assertRaises(morvel.MorvelError) as cm:
            self.lib.call(name, *args, **kw)
        self.assertEqual(cm.exception.message, message)
        self.assertEqual(self.lib.last_error(), message)

    def test_last_error_is_empty_in_a_fresh_process(self):
        code = "import morvel, sys; print(repr(morvel.Library(sys.argv[1]).last_error()))"
        out = subprocess.run([sys.executable, "-c", code, LIBRARY], capture_output=True, text=True,
                             env=dict(os.environ, PYTHONPATH=PYTHON_DIR), check=True).stdout
        self.assertEqual(out.strip(), "''")

    def test_last_error_survives_successes_and_each_call_gives_a_new_copy(self):
        with CapturedStdout():
            self.expect_failure("no bytes passed", "EncodeBase64Url", None, 0)
        self.assertEqual(self.lib.encode_base64url(b"ok"), "b2s=")
        self.assertEqual(self.lib.decode_base64url("b2s="), b"ok")
        self.assertEqual(self.lib.call("DecodeBase64UrlSize", b""), 0)  # no failure for an empty text
        self.assertEqual(self.lib.last_error(), "no bytes passed")
        f = self.lib._functions["GetLastGoError"][0]
        a, b = f(), f()
        try:
            self.assertNotEqual(a, b)
            self.assertEqual(ctypes.string_at(a), ctypes.string_at(b))
        finally:
            self.lib._free(a)
            self.lib._free(b)

    def test_encode(self):
        cases = [
            (b"", ""), (b"f", "Zg=="), (b"fo", "Zm8="), (b"foo", "Zm9v"), (b"foobar", "Zm9vYmFy"),
            (b"\xfb\xff", "-_8="),  # "-" and "_" where standard base64 has "+" and "/"
            (bytes(range(256)) * 3, None),
        ]
        for data, want in cases:
            with self.subTest(data=data[:8]):
                self.assertEqual(self.lib.encode_base64url(data), want or base64.urlsafe_b64encode(data).decode())

    def test_decode(self):
        cases = [
            ("", b""), ("Zg==", b"f"), ("Zm9v\r\nYmFy", b"foobar"), ("-_8=", b"\xfb\xff"), ("Zg=\n=", b"f"),
        ]
        for text, want in cases:
            with self.subTest(text=text):
                self.assertEqual(self.lib.decode_base64url(text), want)
                self.assertEqual(self.lib.call("DecodeBase64UrlSize", text.encode()), len(want))
        # A null text reads as the empty one: an empty block, a count of 0.
        self.assertEqual(self.lib.call("DecodeBase64Url", None, raw_size=0), b"")
        self.assertEqual(self.lib.call("DecodeBase64UrlSize", None), 0)

    def test_decode_failures(self):
        cases = [
            ("Zg", 0),  # padding missing
            ("Zg=", 3),
            ("Zm9v+w==", 4),  # the standard alphabet
            ("Zm9v/w==", 4),
            ("Zm 9v", 2),
            ("Zg==Zm9v", 4),
            ("Zm9v\x01", 4),
        ]
        for text, offset in cases:
            with self.subTest(text=text), CapturedStdout():
                message = f"illegal base64 data at input byte {offset}"
                self.expect_failure(message, "DecodeBase64Url", text.encode(), raw_size=0)
                self.expect_failure(message, "DecodeBase64UrlSize", text.encode())

    def test_buffer_rules(self):
        data = (ctypes.c_char * 3).from_buffer_copy(b"abc")
        p = ctypes.cast(data, ctypes.c_void_p)
        refused = "buffer of {} bytes refused: buffers must be shorter than 2^31 bytes"
        cases = [
            (p, 3, "YWJj"),
            (p, 0, ""),
            (None, 0, "no bytes passed"),  # a null pointer fails here whatever the size
            (None, 3, "no bytes passed"),
            (p, 2**31, refused.format(2**31)),
            (p, 2**32 + 3, refused.format(2**32 + 3)),  # low 32 bits say 3: never truncated
        ]
        for pointer, size, want in cases:
            with self.subTest(pointer=pointer, size=size), CapturedStdout():
                if want.startswith(("no bytes", "buffer of")):
                    self.expect_failure(want, "EncodeBase64Url", pointer, size)
                else:
                    self.assertEqual(self.lib.call("EncodeBase64Url", pointer, size), want)

    def test_one_log_line_per_failure(self):
        with CapturedStdout() as out:
            for text in ("Zg", "Zg=", "=="):
                with self.assertRaises(morvel.MorvelError):
                    self.lib.decode_base64url(text)
            self.lib.encode_base64url(b"fine")
            with self.assertRaises(morvel.MorvelError):
                self.lib.call("EncodeBase64Url", None, 0)
        self.assertEqual(out.text.splitlines(), [
            "[VarnexMorvel] Error: illegal base64 data at input byte 0",
            "[VarnexMorvel] Error: illegal base64 data at input byte 3",
            "[VarnexMorvel] Error: illegal base64 data at input byte 0",
            "[VarnexMorvel] Error: no bytes passed",
        ])

    def test_every_result_is_freed(self):
        lib = morvel.Library(LIBRARY)
        returned, freed = [], []
        real_free = lib._free
        lib._free = lambda p: (freed.append(p), real_free(p))[1]
        for name, (f, kind) in list(lib._functions.items()):
            def recording(*args, _f=f, _kind=kind):
                r = _f(*args)
                if r and _kind != morvel.COUNT:
                    returned.append(r)
                return r
            lib._functions[name] = (recording, kind)
        with CapturedStdout():
            lib.encode_base64url(b"abc")
            lib.decode_base64url("YWJj")
            lib.decode_base64url("")
            lib.last_error()
            for bad in ("Zg", "x"):
                with self.assertRaises(morvel.MorvelError):
                    lib.decode_base64url(bad)
        self.assertEqual(len(returned), 6)  # encode, decode x2, last error x3
        self.assertEqual(sorted(freed), sorted(returned))

    def test_length_prefixed_block_reader(self):
        # The block form of later exports, read from a C-heap block made here.
        libc = morvel._libc()
        libc.malloc.restype = ctypes.c_void_p
        libc.malloc.argtypes = [ctypes.c_size_t]
        for payload in (b"", b"abc", bytes(300)):
            block = len(payload).to_bytes(8, "little") + payload
            p = libc.malloc(len(block))
            ctypes.memmove(p, block, len(block))
            self.assertEqual(self.lib._take(p, morvel.BLOCK), payload)

    def test_calls_from_threads(self):
        # ctypes drops the interpreter lock around each call.
        errors = []

        def work(seed):
            data = bytes((seed * 7 + i) % 256 for i in range(50))
            for _ in range(200):
                if self.lib.decode_base64url(self.lib.encode_base64url(data)) != data:
                    errors.append(seed)
                try:
                    self.lib.decode_base64url("Zg")
                    errors.append(seed)
                except morvel.MorvelError as e:
                    if e.message != "illegal base64 data at input byte 0":
                        errors.append(e.message)

        with CapturedStdout():
            threads = [threading.Thread(target=work, args=(s,)) for s in range(4)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
        self.assertEqual(errors, [])


if __name__ == "__main__":
    unittest.main()
