"""Byte arguments: the address and the size the library gets describe one and
the same buffer, whatever the caller passes or does meanwhile."""

import array
import base64
import contextlib
import ctypes
import mmap
import os
import subprocess
import sys
import threading

import morvel
from tests.support import LIBRARY, SMALL_B64, UNKNOWN, OperatorTest, byte_forms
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
    """A bytearray that cut() cuts to its first `keep` bytes, unless it is
    exported (BufferError)."""

    def __init__(self, data, keep):
        super().__init__(data)
        self.keep = keep
        self.tries = []

    def cut(self):
        try:
            del self[self.keep:]
            self.tries.append("cut")
        except BufferError:
            self.tries.append("refused")


@contextlib.contextmanager
def on_view(target, before=None, after=None, every=False):
    """The client's memoryview(), which runs before and after, each in
    another thread, around the first view it takes of target (around each
    one, with every): a hook into the middle of the client's handling of a
    byte argument. Yields the list of the views it acted on."""
    real = memoryview
    seen = []

    def hooked(obj, *args):
        if obj is not target or (seen and not every):
            return real(obj, *args)
        seen.append(obj)
        if before is not None:
            in_another_thread(before)
        view = real(obj, *args)
        if after is not None:
            in_another_thread(after)
        return view

    morvel.memoryview = hooked
    try:
        yield seen
    finally:
        del morvel.memoryview


# A byte that no state of an owner under resizing() holds.
POISON = 0xFF


@contextlib.contextmanager
def resizing(owner):
    """Resizes the ctypes object owner at every call and return in the
    client (its own functions and what they call), as another thread may do
    between any two steps of it, and fills it with a byte of its own each
    time. Yields the list of its states, (size, byte, address), the first
    one included. It is resized until it moves (almost always), and the
    memory it leaves is overwritten with POISON before it is freed: bytes
    read where the owner was are those of no state."""
    client = vars(morvel)
    blocks = []

    def fill(byte):
        ctypes.memset(ctypes.addressof(owner), byte, ctypes.sizeof(owner))
        states.append((ctypes.sizeof(owner), byte, ctypes.addressof(owner)))

    def hook(frame, event, arg):
        while frame is not None and frame.f_globals is not client:
            frame = frame.f_back
        if frame is None:
            return
        size, byte, start = states[-1]
        ctypes.memset(start, POISON, size)
        while ctypes.addressof(owner) == start and ctypes.sizeof(owner) < 2 * size:
            # It grew in place, into free memory after it: a block larger
            # than any memory the owner left is most often taken there.
            ctypes.resize(owner, ctypes.sizeof(owner) + 64)
            blocks.append(ctypes.create_string_buffer(size + (64 << 10)))
        fill(byte % 250 + 1)

    states = []
    fill(1)
    sys.setprofile(hook)
    try:
        yield states
    finally:
        sys.setprofile(None)


def in_another_thread(action):
    thread = threading.Thread(target=action)
    thread.start()
    thread.join()


@contextlib.contextmanager
def during_call(lib, export, action):
    """lib's export runs action in another thread first, once the client has
    made every argument; yields the addresses its pointer arguments give
    the library."""
    real = lib._functions[export]
    pointers = []

    def racing(*args):
        for a in args:
            if type(a) is bytes:
                pointers.append(ctypes.cast(ctypes.c_char_p(a), ctypes.c_void_p).value)
            elif isinstance(a, ctypes.Array):
                pointers.append(ctypes.addressof(a))
        in_another_thread(action)
        return real[0](*args)

    lib._functions[export] = (racing, real[1])
    try:
        yield pointers
    finally:
        lib._functions[export] = real


def address_of(buffer):
    """Where a writable buffer's bytes are."""
    return ctypes.addressof((ctypes.c_char * 1).from_buffer(buffer))


def posing(base, claimed, content):
    """A ctypes array of content's bytes whose __class__ claims claimed."""
    class Posing(base * len(content)):
        @property
        def __class__(self):
            return claimed
    return Posing.from_buffer_copy(content)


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


# A sparse file of 2^31 bytes mapped read-only, passed whole and with its
# size; then how much the process grew.
TOO_LARGE = r"""
import mmap, resource, sys, tempfile, morvel
lib = morvel.Library(sys.argv[1])
with tempfile.TemporaryFile() as f:
    f.truncate(1 << 31)
    m = mmap.mmap(f.fileno(), 1 << 31, access=mmap.ACCESS_READ)
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    for call in (lambda: lib.encode_base64url(m), lambda: lib.encode_base64url(memoryview(m)),
                 lambda: lib.call("EncodeBase64Url", m, 1 << 31)):
        try:
            call()
            print("accepted")
        except ValueError as e:
            print("ValueError", e)
    grew = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
    print("grew under 64 MiB" if grew < 64 << 10 else f"grew by {grew} KiB")
"""


# Bytes sent with call() from large buffers, three of each: a read-only
# mapping of a sparse file of 2^31 - 1 bytes and a view of every other byte
# of it, a ctypes array and a structure over a writable mapping of it, a
# ctypes array of 256 MiB of its own, and one of a byte resized to 2^31 - 1
# (both made first; resize leaves the new memory untouched); and 300 bytes
# of a view of every other row of 1 MiB of the read-only mapping. Then how
# much the process grew for each.
PREFIX = r"""
import ctypes, mmap, resource, sys, tempfile, morvel
lib = morvel.Library(sys.argv[1])
n = (1 << 31) - 1
peak = lambda: resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
class Whole(ctypes.Structure):
    _fields_ = [("bytes", ctypes.c_char * n)]
with tempfile.TemporaryFile() as f:
    f.truncate(n)
    ro = mmap.mmap(f.fileno(), n, access=mmap.ACCESS_READ)
    rw = mmap.mmap(f.fileno(), n)
    owned = (ctypes.c_char * (256 << 20))()
    resized = (ctypes.c_char * 1)()
    ctypes.resize(resized, n)
    row = 1 << 20
    rows = memoryview(ro)[:n // row * row].cast("B", [n // row, row])[::2]
    before = peak()
    for form, data, size in [("read-only mapping", ro, 3), ("strided view", memoryview(ro)[::2], 3),
                             ("ctypes array over a mapping", (ctypes.c_char * n).from_buffer(rw), 3),
                             ("structure over a mapping", Whole.from_buffer(rw), 3), ("ctypes array", owned, 3),
                             ("array resized past its type", resized, 3), ("strided view of rows", rows, 300)]:
        sent = lib.call("EncodeBase64Url", data, size)
        grew = peak() - before
        print(form, sent == "A" * (4 * size // 3), "grew under 64 MiB" if grew < 64 << 10 else f"grew by {grew >> 10} MiB",
              flush=True)
"""

# The largest buffer the library takes, 2^31 - 1 bytes, and one byte more,
# in place: a writable mapping of a sparse file of 2^31 bytes, whole and as
# a view of all but its last byte, through the helper and through call().
# An empty cipher table is all the library reads of it.
LIMIT = r"""
import mmap, sys, tempfile, morvel
lib = morvel.Library(sys.argv[1])
op = lib.new_operator(sys.argv[2])
lib.op("GenKeyPair", op)
lib.op("GenerateDecryptor", op)
n = (1 << 31) - 1
with tempfile.TemporaryFile() as f:
    f.truncate(n + 1)
    m = mmap.mmap(f.fileno(), n + 1)
    below = memoryview(m)[:n]
    for call in (lambda: lib.decrypt_cipher_table(op, below), lambda: lib.call("DecryptCipherTable", op, below, n),
                 lambda: lib.call("DecryptCipherTable", op, m, n), lambda: lib.decrypt_cipher_table(op, m),
                 lambda: lib.call("DecryptCipherTable", op, m, n + 1)):
        try:
            print("taken", repr(call()), flush=True)
        except (ValueError, morvel.MorvelError) as e:
            print(type(e).__name__, e, flush=True)
"""


def child(script, *args):
    """(exit status, lines printed) of script run in a child process over
    the library, and the end of what it wrote to its standard error."""
    run = subprocess.run([sys.executable, "-c", script, LIBRARY, *args], capture_output=True, text=True,
                         timeout=300, env=dict(os.environ, PYTHONPATH=PYTHON_DIR))
    return (run.returncode, run.stdout.splitlines()), run.stderr[-3000:]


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

    def sized_calls(self, size):
        """call() of every export, as a call of one byte argument sent with
        size, the other arguments from arguments()."""
        calls = {}
        for name, buffers in SIZE_OF.items():
            for b, s in buffers.items():
                def call(p, name=name, b=b, s=s):
                    args = arguments(name)
                    args[b], args[s] = p, size
                    return self.lib.call(name, *args)
                calls[f"call {name} (argument {b})"] = call
        return calls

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
        calls.update(self.sized_calls(3))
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

    def test_an_empty_buffer_is_empty_input(self):
        # A buffer with a zero in its shape holds no bytes, whatever its other
        # dimensions: every export gets it as it gets b"" (a view with a zero
        # in its shape cannot even be cast to bytes).
        forms = dict(byte_forms(b"", "d"))
        forms.update({
            "3 x 0 ctypes array": ((ctypes.c_int * 0) * 3)(),
            "0 x 2 strided memoryview": memoryview(bytes(8)).cast("B", [4, 2])[::2][:0],
        })
        calls = {name: call for name, (call, _) in self.helpers().items()}
        calls.update(self.sized_calls(0))
        with CapturedStdout():
            for name, call in calls.items():
                want = outcome(call, b"")
                for form, arg in forms.items():
                    with self.subTest(name=name, form=form):
                        self.assertEqual(outcome(call, arg), want)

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
                with on_view(buf, before=buf.cut):
                    got = outcome(call, buf)
                self.assertEqual(buf.tries, ["cut"])
                self.assertEqual(got, outcome(call, bytes(buf)))
        # call() with a size that was right before the cut: a bytearray cut
        # before the client views it, and ctypes objects resized past their
        # type, cut back to it once the client has judged them by a view
        # (which no resize heeds).
        class Quad(ctypes.Structure):
            _fields_ = [("a", ctypes.c_uint64 * 4)]

        class Either(ctypes.Union):
            _fields_ = [("a", ctypes.c_char * 32), ("b", ctypes.c_uint32 * 8)]

        def shrinking():
            buf = Shrinking(bytes(64), 32)
            return buf, {"before": buf.cut}

        def grown(kind):
            owner = kind()
            ctypes.resize(owner, 64)
            return owner, {"after": lambda: ctypes.resize(owner, 32)}

        cut = {
            "bytearray": shrinking,
            "c_char array": lambda: grown(ctypes.c_char * 32),
            "c_uint32 array": lambda: grown(ctypes.c_uint32 * 8),
            "structure": lambda: grown(Quad),
            "union": lambda: grown(Either),
        }
        for form, make in cut.items():
            for name, buffers in SIZE_OF.items():
                for b, s in buffers.items():
                    buf, when = make()
                    args = arguments(name)
                    args[b], args[s] = buf, 48
                    with self.subTest(form=form, name=name, argument=b), CapturedStdout(), on_view(buf, **when):
                        with self.assertRaises(ValueError):
                            self.lib.call(name, *args)
                    self.assertEqual(len(bytes(buf)), 32)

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
                with self.subTest(call=label, form=form):
                    with during_call(lib, export, lambda: ctypes.resize(owner, 4 * size)) as pointers:
                        self.assertEqual(call(argument), want)
                    self.assertEqual([p for p in pointers if start <= p < start + size], [])
                    self.assertNotEqual(ctypes.addressof(owner), start)  # it did move

    def call_forms(self):
        """(export, call of one byte argument, its answer for content) for a
        helper and for call()."""
        lib = self.lib
        return {
            "encode_base64url": ("EncodeBase64Url", lib.encode_base64url),
            "call EncodeBase64Url": ("EncodeBase64Url", lambda a: lib.call("EncodeBase64Url", a, len(bytes(a)))),
        }

    def test_memory_that_stays_put_is_held_during_the_call(self):
        # A writable buffer goes in place, and its export is held until the
        # library returns: another thread's resize or close is refused, and
        # the library reads the bytes that were there.
        data = bytes(range(256)) * 4

        def mapped():
            m = mmap.mmap(-1, len(data))
            m.write(data)
            return m

        forms = {
            "bytearray": (lambda: bytearray(data), lambda b: b.extend(b"x")),
            "writable memoryview": (lambda: bytearray(data), lambda b: b.clear()),
            "array": (lambda: array.array("B", data), lambda a: a.pop()),
            "mmap (resize)": (mapped, lambda m: m.resize(2 * len(data))),
            "mmap (close)": (mapped, lambda m: m.close()),
        }
        want = base64.urlsafe_b64encode(data).decode()
        for label, (export, call) in self.call_forms().items():
            for form, (make, resize) in forms.items():
                obj = make()
                argument = memoryview(obj) if form == "writable memoryview" else obj
                tries = []

                def attempt():
                    try:
                        resize(obj)
                        tries.append("resized")
                    except BufferError:
                        tries.append("refused")

                with self.subTest(call=label, form=form):
                    with during_call(self.lib, export, attempt) as pointers:
                        self.assertEqual(call(argument), want)
                    self.assertEqual(tries, ["refused"])
                    self.assertEqual(pointers, [address_of(obj)])  # in place, not a copy
                    if argument is not obj:
                        argument.release()
                    resize(obj)  # free again once the call is over

    def test_a_read_only_view_goes_as_a_copy(self):
        # A read-only view of writable memory promises the library nothing:
        # the owner may still write to it. It goes as a copy, and a write
        # during the call does not reach the library.
        data = bytes(range(256)) * 4
        forms = {
            "read-only view of a bytearray": bytearray(data),
            "read-only view of an array": array.array("B", data),
        }
        want = base64.urlsafe_b64encode(data).decode()
        for label, (export, call) in self.call_forms().items():
            for form, obj in forms.items():
                view = memoryview(obj).toreadonly()

                def write():
                    memoryview(obj).cast("B")[:] = bytes(len(data))

                with self.subTest(call=label, form=form):
                    with during_call(self.lib, export, write) as pointers:
                        self.assertEqual(call(view), want)
                    self.assertEqual(bytes(obj), bytes(len(data)))  # the write happened
                    start = address_of(obj)
                    self.assertEqual([p for p in pointers if start <= p < start + len(data)], [])
                    memoryview(obj).cast("B")[:] = data

    def test_a_type_is_what_it_is(self):
        # A ctypes array whose __class__ claims bytearray or bytes is still a
        # ctypes array, whose memory another thread can move: it goes as a
        # copy, and as a text it is refused. The resize during the call may
        # move the array or grow it in place: either way the library gets
        # none of the array's memory.
        lib, i = self.lib, self.ready()
        ct = bytes(lib.encrypt_number(i, 6))
        data = bytes(range(256)) * 4
        calls = {
            "encode_base64url": ("EncodeBase64Url", data, lib.encode_base64url, lib.encode_base64url(data)),
            "decrypt_number": ("DecryptNumber", ct, lambda a: lib.decrypt_number(i, a), 6),
        }
        for claimed in (bytearray, bytes):
            for label, (export, content, call, want) in calls.items():
                for base in (ctypes.c_char, ctypes.c_ubyte):
                    owner = posing(base, claimed, content)
                    self.assertIsInstance(owner, claimed)
                    start, size = ctypes.addressof(owner), ctypes.sizeof(owner)
                    with self.subTest(claimed=claimed.__name__, call=label, base=base.__name__):
                        with during_call(lib, export, lambda: ctypes.resize(owner, 4 * size)) as pointers:
                            self.assertEqual(call(owner), want)
                        self.assertEqual([p for p in pointers if start <= p < start + size], [])
                        self.assertEqual(ctypes.sizeof(owner), 4 * size)  # the resize came during the call
            with self.subTest(claimed=claimed.__name__, argument="text"):
                with CapturedStdout() as out, self.assertRaises(TypeError):
                    lib.decode_base64url(posing(ctypes.c_char, claimed, b"Zm9v\0"))
                self.assertEqual(out.text, "")

    def test_a_copy_is_taken_in_one_step(self):
        # A ctypes object goes as a copy. Another thread that resizes it
        # right after each view the client takes of it (the one to judge it,
        # and any other) frees the memory under that view: the copy must
        # come from the object as it is then, never from a view.
        lib, i = self.lib, self.ready()
        ct = bytes(lib.encrypt_number(i, 6))
        data = bytes(range(256)) * 64
        # The answer for the bytes of the owner once resized (the whole
        # helper copies all of it, at its new size; the bytes after a
        # ciphertext go unread).
        calls = {
            "encode_base64url": (data, lib.encode_base64url, lambda o: lib.encode_base64url(bytes(o))),
            "call EncodeBase64Url": (data, lambda a: lib.call("EncodeBase64Url", a, len(data)),
                                     lambda o: lib.encode_base64url(data)),
            "decrypt_number": (ct, lambda a: lib.decrypt_number(i, a), lambda o: 6),
        }
        owners = {
            "create_string_buffer": lambda c: ctypes.create_string_buffer(c, len(c)),
            "c_ubyte array": lambda c: (ctypes.c_ubyte * len(c)).from_buffer_copy(c),
        }
        for label, (content, call, want) in calls.items():
            for form, make in owners.items():
                with self.subTest(call=label, form=form), CapturedStdout():
                    moved = False
                    kept = []
                    while not moved and len(kept) < 16:
                        owner = make(content)
                        # A twin made next, most often right after it in
                        # the heap, so that a resize cannot grow it in place
                        # (a try where it does anyway is made again).
                        kept += [owner, make(content)]
                        start = ctypes.addressof(owner)
                        grow = lambda: ctypes.resize(owner, 4 * ctypes.sizeof(owner))
                        with on_view(owner, after=grow, every=True) as seen:
                            got = outcome(call, owner)
                        self.assertEqual(got, ("result", want(owner)))
                        self.assertEqual(len(seen), 1)
                        moved = ctypes.addressof(owner) != start
                    self.assertTrue(moved)

    def test_no_python_code_runs_between_the_address_and_the_copy(self):
        # A ctypes object is copied in one call that takes its address and
        # copies its bytes, with no Python code in between, which would let
        # another thread resize it. Here it is resized (and moved, and the
        # memory it leaves overwritten) at every call and return inside the
        # client: the library must get the bytes of one of its states, all
        # of them (the helper) or the first ones (call()), and never bytes
        # from where it was.
        class Halves(ctypes.Structure):
            _fields_ = [("first", ctypes.c_char * 2048), ("second", ctypes.c_char * 2048)]

        def resized():
            array = (ctypes.c_char * 16)()
            ctypes.resize(array, 4096)
            return array

        owners = {
            "create_string_buffer": lambda: ctypes.create_string_buffer(4096),
            "c_ubyte array": lambda: (ctypes.c_ubyte * 4096)(),
            "structure": Halves,
            "array resized past its type": resized,
        }
        prefix = 3000
        calls = {
            "encode_base64url": (self.lib.encode_base64url, lambda size: size),
            "call EncodeBase64Url": (lambda o: self.lib.call("EncodeBase64Url", o, prefix), lambda size: prefix),
        }
        for form, make in owners.items():
            for label, (call, sent_of) in calls.items():
                owner = make()
                with self.subTest(form=form, call=label):
                    with resizing(owner) as states:
                        sent = base64.urlsafe_b64decode(call(owner))
                    consistent = {bytes([byte]) * sent_of(size) for size, byte, _ in states}
                    self.assertTrue(sent in consistent, f"{len(sent)} bytes sent: {sorted(set(sent))[:16]}")
                    stays = sum(a[2] == b[2] for a, b in zip(states, states[1:]))
                    self.assertLess(stays, len(states) // 4)  # it moved at almost every step

    def test_a_buffer_too_large_is_refused_before_a_copy(self):
        # A read-only mapping of 2^31 bytes would go as a copy, which the
        # library would then refuse: the client refuses it first, with the
        # library's words, and no memory is spent on it.
        run = subprocess.run([sys.executable, "-c", TOO_LARGE, LIBRARY], capture_output=True, text=True,
                             timeout=300, env=dict(os.environ, PYTHONPATH=PYTHON_DIR))
        refused = "buffer of 2147483648 bytes refused: buffers must be shorter than 2^31 bytes"
        self.assertEqual((run.returncode, run.stdout.splitlines()),
                         (0, [f"ValueError EncodeBase64Url: {refused}"] * 3 + ["grew under 64 MiB"]),
                         run.stderr[-3000:])

    def test_a_prefix_is_the_first_bytes(self):
        # call() with a size sends the first bytes of the buffer in the order
        # of its C form, whichever way it goes: in place, as a copy of them
        # from a view (of the rows that hold them, when it is strided), or
        # from a ctypes object where it is then (an array resized past its
        # type included). A size past the buffer is refused; an empty
        # buffer of any shape takes 0 alone.
        data = bytes(range(1, 25))

        class Pair(ctypes.Structure):
            _fields_ = [("a", ctypes.c_uint64), ("b", ctypes.c_uint64)]

        resized = (ctypes.c_char * 12)()
        ctypes.resize(resized, 24)
        ctypes.memmove(resized, data, 24)
        forms = dict(byte_forms(data, "i"))
        forms.update({
            "strided memoryview.cast('i')": memoryview(bytes(range(1, 49))).cast("i")[::2],
            "strided 4 x 6 memoryview": memoryview(bytes(range(1, 49))).cast("B", [8, 6])[::2],
            "strided 8 x 3 memoryview": memoryview(bytes(range(1, 49))).cast("B", [16, 3])[::2],
            "create_string_buffer": ctypes.create_string_buffer(data, 24),
            "c_int array": (ctypes.c_int * 6).from_buffer_copy(data),
            "view of a c_ubyte array": memoryview((ctypes.c_ubyte * 24).from_buffer_copy(data)).cast("B", [4, 6]),
            "structure": Pair.from_buffer_copy(data[:16]),
            "array resized past its type": resized,
        })
        forms.update({f"empty {form}": arg for form, arg in byte_forms(b"", "i").items()})
        for form, arg in forms.items():
            if isinstance(arg, (ctypes.Array, ctypes.Structure)):
                content = ctypes.string_at(ctypes.addressof(arg), ctypes.sizeof(arg))
            else:
                content = memoryview(arg).tobytes()
            for size in (0, 1, 5, 13, len(content), len(content) + 1):
                with self.subTest(form=form, size=size), CapturedStdout():
                    if size > len(content):
                        with self.assertRaises(ValueError):
                            self.lib.call("EncodeBase64Url", arg, size)
                    else:
                        self.assertEqual(self.lib.call("EncodeBase64Url", arg, size),
                                         base64.urlsafe_b64encode(content[:size]).decode())

    def test_a_prefix_costs_its_bytes(self):
        # Three bytes of a buffer that goes as a copy cost three bytes, not
        # the buffer; 300 bytes of a strided view of rows, the one row that
        # holds them (a view is cut between rows only).
        got, err = child(PREFIX)
        forms = ["read-only mapping", "strided view", "ctypes array over a mapping", "structure over a mapping",
                 "ctypes array", "array resized past its type", "strided view of rows"]
        self.assertEqual(got, (0, [f"{form} True grew under 64 MiB" for form in forms]), err)

    def test_the_largest_buffer_is_taken(self):
        # The client refuses what the library would refuse, and no less.
        got, err = child(LIMIT, SMALL_B64)
        refused = ("ValueError DecryptCipherTable: buffer of 2147483648 bytes refused: "
                   "buffers must be shorter than 2^31 bytes")
        self.assertEqual(got, (0, ["taken ''"] * 3 + [refused] * 2), err)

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
                i = self.ready()
                ct = self.lib.encrypt_number(i, 42)
                self.assertEqual(lib.call("DecryptNumber", i, ct, len(ct)), bytes([42] + [0] * 7))
                # A size that disagrees is refused, and the block it came
                # with is freed.
                real_free, freed = lib._free, []
                lib._free = lambda p: (freed.append(p), real_free(p))[1]
                try:
                    for size in (64, 2, 0):
                        with self.assertRaises(ValueError):
                            lib.call("DecodeBase64Url", b"Zm9v", raw_size=size)
                    with self.assertRaises(ValueError):
                        lib.call("DecryptNumber", i, ct, len(ct), raw_size=64)
                finally:
                    lib._free = real_free
                self.assertEqual(len(freed), 4)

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
