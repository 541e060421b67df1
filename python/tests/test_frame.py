"""The frame exports of libmorvel as the Python client sees them.

Run: MORVEL_LIBRARY=<path of libmorvel.so> python3 -m unittest discover -s python/tests -t python
"""

import base64
import collections
import ctypes
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest

import morvel

LIBRARY = os.environ.get("MORVEL_LIBRARY", "")
PYTHON_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


# An allocator over glibc's that keeps 16 bytes in front of every block: the
# block's size, then the distance back to what glibc handed out.
INTERPOSER = r"""
#include <errno.h>
#include <stddef.h>
#include <string.h>

extern void* __libc_malloc(size_t);
extern void* __libc_memalign(size_t, size_t);
extern void __libc_free(void*);

static void* wrap(void* base, size_t offset, size_t n) {
  if (base == NULL) return NULL;
  size_t* p = (size_t*)((char*)base + offset);
  p[-2] = n;
  p[-1] = offset;
  return p;
}
void* malloc(size_t n) { return n > (size_t)-4096 ? NULL : wrap(__libc_malloc(n + 16), 16, n); }
void* memalign(size_t a, size_t n) {
  if (a < 16) a = 16;
  return n > (size_t)-4096 - a ? NULL : wrap(__libc_memalign(a, n + a), a, n);
}
void free(void* p) {
  if (p != NULL) __libc_free((char*)p - ((size_t*)p)[-1]);
}
void* calloc(size_t k, size_t n) {
  if (n != 0 && k > (size_t)-1 / n) return NULL;
  void* p = malloc(k * n);
  if (p != NULL) memset(p, 0, k * n);
  return p;
}
void* realloc(void* p, size_t n) {
  if (p == NULL) return malloc(n);
  void* q = malloc(n);
  if (q != NULL) {
    size_t old = ((size_t*)p)[-2];
    memcpy(q, p, old < n ? old : n);
    free(p);
  }
  return q;
}
int posix_memalign(void** out, size_t a, size_t n) {
  void* p = memalign(a, n);
  if (p == NULL) return ENOMEM;
  *out = p;
  return 0;
}
void* aligned_alloc(size_t a, size_t n) { return memalign(a, n); }
void* valloc(size_t n) { return memalign(4096, n); }
void* pvalloc(size_t n) { return memalign(4096, (n + 4095) & ~(size_t)4095); }
size_t malloc_usable_size(void* p) { return p == NULL ? 0 : ((size_t*)p)[-2]; }
"""

# A large result read at interpreter exit: by an exit handler registered
# before the first view exists (so it runs after the finalizers' exit hook),
# which hashes the view and gives it back to the library, or by a daemon
# thread hashing it (outside the interpreter lock) as the process ends.
AT_EXIT = r"""
import atexit, base64, hashlib, json, sys, threading
import morvel

lib = morvel.Library(sys.argv[1])
lib.large_block = 1 << 20
small = {"LogN": 10, "LogQ": [55, 45], "LogP": [61], "LogDefaultScale": 45}
op = lib.new_operator(base64.urlsafe_b64encode(json.dumps(small).encode()).decode())


def save():
    last = lib.decrypt_cipher_table(op, table).split("\n")[-1]
    print(hashlib.sha256(table).hexdigest() == digest, round(float(last)))


if sys.argv[2] == "exit handler":
    atexit.register(save)
table = lib.encrypt_float_matrix(op, "a\n" + "\n".join(map(str, range(40))))  # 1.3 MB
assert isinstance(table, memoryview)
digest = hashlib.sha256(table).hexdigest()
if sys.argv[2] == "daemon thread":
    reading = threading.Event()

    def read():
        while True:
            hashlib.sha256(table).digest()
            reading.set()

    threading.Thread(target=read, daemon=True).start()
    reading.wait()
print("ok")
"""

# Threads failing at once, their log going to a pipe: each thread fails by
# turns with an unknown operator id of about 300 KB (a log line several times
# what a pipe takes in one write) and with short failures of exports that run
# beside the others. Standard output holds nothing but the log.
LONG_LINES = r"""
import sys, threading, morvel
lib = morvel.Library(sys.argv[1])
threads, rounds, size = (int(a) for a in sys.argv[2:5])
start = threading.Barrier(threads)
failed = []

def work(t):
    huge = f"thread-{t}-" + "x" * size
    calls = [lambda: lib.op("GenKeyPair", huge)] + [lambda: lib.decode_base64url("YQ"),
                                                     lambda: lib.call("PostProcessStatistics", b"3,6")] * 3
    start.wait()
    for _ in range(rounds):
        for call in calls:
            try:
                call()
                failed.append("a call succeeded")
            except morvel.MorvelError:
                pass

workers = [threading.Thread(target=work, args=(t,)) for t in range(threads)]
for w in workers:
    w.start()
for w in workers:
    w.join()
sys.exit(" ".join(failed) or None)
"""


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


def unchecked(lib, name, *args, raw_size=None):
    """An export called as a C host calls it, past the client's checks of
    byte arguments (a pointer goes as it is, with any size): the library's
    own rules."""
    f, kind = lib._functions[name]
    result = f(*args)
    if not result:
        raise morvel.MorvelError(name, lib.last_error())
    return lib._take(result, kind, raw_size)


class FrameTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lib = morvel.Library(LIBRARY)

    def expect_failure(self, message, name, *args, call=None, **kw):
        with self.assertRaises(morvel.MorvelError) as cm:
            (call or self.lib.call)(name, *args, **kw)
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
        self.assertEqual(self.lib.call("DecodeBase64Url", None), b"")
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
                self.expect_failure(message, "DecodeBase64Url", text.encode())
                self.expect_failure(message, "DecodeBase64UrlSize", text.encode())

    def test_buffer_rules(self):
        # The library's own rules: the client refuses a pointer and a size
        # beyond its buffer before the library sees them.
        call = lambda *args: unchecked(self.lib, *args)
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
                    self.expect_failure(want, "EncodeBase64Url", pointer, size, call=call)
                else:
                    self.assertEqual(call("EncodeBase64Url", pointer, size), want)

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

    def test_long_log_lines_stay_whole_in_a_pipe(self):
        threads, rounds, size = 6, 10, 300_000
        run = subprocess.run([sys.executable, "-c", LONG_LINES, LIBRARY, str(threads), str(rounds), str(size)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300,
                             env=dict(os.environ, PYTHONPATH=PYTHON_DIR))
        self.assertEqual(run.returncode, 0, run.stderr[-3000:].decode(errors="replace"))
        want = collections.Counter()
        for t in range(threads):
            # The message quotes the first 200 bytes of the identifier.
            huge = f"thread-{t}-" + "x" * size
            want[f"CkksOperator with id {huge[:200]}... ({len(huge)} bytes in all) does not exist"] += rounds
        want["illegal base64 data at input byte 0"] += 3 * threads * rounds
        want["number of values must be a multiple of 3 (got 2)"] += 3 * threads * rounds
        got = collections.Counter(run.stdout.decode().split("\n"))
        self.assertEqual(got.pop(""), 1)  # after the last line's line feed
        torn = sum(n for line, n in got.items() if line.removeprefix("[VarnexMorvel] Error: ") not in want)
        self.assertEqual(torn, 0, f"{torn} of {sum(got.values())} lines are not whole")
        self.assertEqual(got, collections.Counter({f"[VarnexMorvel] Error: {m}": n for m, n in want.items()}))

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
        libc = ctypes.CDLL(None)
        libc.malloc.restype = ctypes.c_void_p
        libc.malloc.argtypes = [ctypes.c_size_t]
        for payload in (b"", b"abc", bytes(300)):
            block = len(payload).to_bytes(8, "little") + payload
            p = libc.malloc(len(block))
            ctypes.memmove(p, block, len(block))
            self.assertEqual(self.lib._take(p, morvel.BLOCK), payload)

    def test_large_blocks_are_views_freed_on_release(self):
        lib = morvel.Library(LIBRARY)
        lib.large_block = 8
        freed = []
        real_free = lib._free
        lib._free = lambda p: (freed.append(p), real_free(p))[1]
        self.assertEqual(lib.decode_base64url("YWJj"), b"abc")  # small: bytes, freed at once
        self.assertEqual(len(freed), 1)
        data = bytes(range(40))
        view = lib.decode_base64url(lib.encode_base64url(data))
        self.assertIsInstance(view, memoryview)
        self.assertTrue(view.readonly)
        self.assertEqual((view, len(freed)), (data, 2))  # the C string freed, the block not yet
        # Given back to an export without a copy.
        self.assertIs(morvel._bytes_argument(view), view.obj)
        self.assertEqual(lib.call("EncodeBase64Url", view, len(view)), lib.encode_base64url(data))
        part = view[10:20]
        view.release()
        self.assertEqual(len(freed), 4)  # two more C strings; a slice keeps the block
        self.assertEqual(bytes(part), data[10:20])
        del part
        self.assertEqual(len(freed), 5)
        # Other bytes-like arguments: slices, read-only and writable buffers.
        for arg in (memoryview(data)[5:9], bytearray(data[5:9]), memoryview(bytearray(data))[5:9]):
            with self.subTest(arg=type(arg)):
                self.assertEqual(lib.call("EncodeBase64Url", arg, 4), lib.encode_base64url(data[5:9]))

    def test_views_are_not_freed_at_interpreter_exit(self):
        want = {"exit handler": "ok\nTrue 39", "daemon thread": "ok"}
        runs = {case: subprocess.Popen([sys.executable, "-c", AT_EXIT, LIBRARY, case], stdout=subprocess.PIPE,
                                       stderr=subprocess.PIPE, text=True, env=dict(os.environ, PYTHONPATH=PYTHON_DIR))
                for case in want}
        for case, run in runs.items():
            out, err = run.communicate(timeout=300)
            with self.subTest(case=case):
                self.assertEqual((run.returncode, out.strip()), (0, want[case]), err[-3000:])

    def test_results_are_freed_through_an_interposed_allocator(self):
        # Users preload a sanitizer runtime or a memory profiler; the library's
        # malloc then comes from it, and so must the client's free. The
        # allocator below puts a header in front of every block, so libc's
        # own free of one of its pointers aborts.
        compiler = shutil.which("cc") or shutil.which("gcc") or shutil.which("clang")
        if compiler is None or not sys.platform.startswith("linux"):
            self.skipTest("needs a C compiler and LD_PRELOAD")
        code = (
            "import base64, json, sys, morvel\n"
            "lib = morvel.Library(sys.argv[1])\n"
            "data = bytes(range(256)) * 16384\n"  # 4 MiB: served by mmap in glibc's malloc
            "text = lib.encode_base64url(data)\n"
            "assert lib.decode_base64url(text) == data\n"
            "lib.large_block = 1 << 20\n"
            "view = lib.decode_base64url(text)\n"
            "assert view == data\n"
            "view.release()\n"
            "small = {'LogN': 10, 'LogQ': [55, 45], 'LogP': [61], 'LogDefaultScale': 45}\n"
            "op = lib.new_operator(base64.urlsafe_b64encode(json.dumps(small).encode()).decode())\n"
            "table = lib.encrypt_float_matrix(op, 'a\\n' + '\\n'.join(map(str, range(40))))\n"
            "assert isinstance(table, memoryview)\n"
            "assert abs(float(lib.decrypt_cipher_table(op, table).split('\\n')[39]) - 39) < 1e-3\n"
            "del table\n"
            "print('ok')\n"
        )
        with tempfile.TemporaryDirectory() as d:
            source, shared = os.path.join(d, "interposer.c"), os.path.join(d, "interposer.so")
            with open(source, "w") as f:
                f.write(INTERPOSER)
            subprocess.run([compiler, "-shared", "-fPIC", "-O1", "-o", shared, source], check=True)
            run = subprocess.run([sys.executable, "-c", code, LIBRARY], capture_output=True, text=True, timeout=300,
                                 env=dict(os.environ, PYTHONPATH=PYTHON_DIR, LD_PRELOAD=shared))
        self.assertEqual((run.returncode, run.stdout.strip()), (0, "ok"), run.stderr[-3000:])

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
