"""Python client of libmorvel over ctypes (standard library only).

    lib = morvel.Library("build/release/libmorvel.so")
    text = lib.encode_base64url(b"\\xfb\\xff")      # "-_8="
    data = lib.decode_base64url(text)
    lib.call("EncodeBase64Url", buffer, size)      # any export by name

    op = lib.new_operator()                         # the fixed CKKS parameter set
    lib.op("GenKeyPair", op); lib.op("GenRelinearizationKey", op); lib.op("InstantiateScheme", op)
    table = lib.encrypt_float_matrix(op, "a,b\n1.5,-2\n")   # bytes, prefix stripped
    text = lib.decrypt_cipher_table(op, table)      # "1.5000000001,-1.99999999"
    x = lib.encrypt_number(op, 2)
    lib.decrypt_number(op, lib.polynomial_evaluation(op, "1,2,3", x))   # 17

Every export is described once in EXPORTS: its argument types and the kind
of its result. Pointer results are taken as c_void_p (never c_char_p, which
would copy the text and lose the pointer), read, and released with free as
the process resolves it (the symbol the library's malloc pairs with, also
when a sanitizer runtime or a memory profiler is preloaded; the free of
libc looked up by name would not be). A null result raises MorvelError
carrying the library's last error (GetLastGoError).

Blocks (length-prefixed and raw) shorter than Library.large_block bytes
(16 MiB unless changed) come back as bytes. Larger ones, such as cipher
tables, come back as a read-only memoryview of the C block itself, without
a copy: the block is freed when the last view of it is released (view.release(),
or the last reference dropped), and never at interpreter exit, where exit
handlers and daemon threads may still read it. Slices keep the block alive;
bytes(view) makes a copy that outlives it.

Byte arguments (the void* ones) take any bytes-like object of any item size,
sized in bytes, or None. The address and the size the library gets come
from one view of the object, taken once per call: bytes and a whole view of
a result block (or of another ctypes array over memory it does not own:
ctypes.resize cannot move that) go as they are; a writable contiguous
buffer (bytearray, array, writable memoryview...) in place, its export held
for the whole call so that no thread can resize it meanwhile (the resizing
thread gets BufferError); a read-only or strided one, and a ctypes array
that owns its memory, as a copy. None is the null pointer (of size 0 in the helpers). Refused with
TypeError, before the library is called: what has no extent to size, ctypes
pointers (c_char_p, c_void_p, c_wchar_p, POINTER(...) instances, function
pointers, py_object) and plain int addresses, as well as str and other
objects that are no buffer. The helpers pass the whole buffer. call() takes
the sizes explicitly: each must lie between 0 and the extent of the buffer
passed with it, or ValueError is raised (a prefix may be passed; a size
beside None goes to the library as it is). PolynomialEvaluation's
polynomialCoefficientsSize belongs to a text and is not used by the
library; it is not checked.

DecodeBase64UrlSize returns 0 for a failure and also for a text that decodes
to nothing ("", line breaks alone): decode_base64url returns b"" for the
latter, and call() returns 0 for them and raises only for a failure.
"""

import ctypes
import operator
import struct
import weakref

__all__ = ["CSTRING", "BLOCK", "RAW", "COUNT", "EXPORTS", "Library", "MorvelError"]

# Result kinds.
CSTRING = "C string"  # NUL-terminated text
BLOCK = "block"  # 8-byte little-endian length, then the bytes
RAW = "raw block"  # the bytes alone; the caller knows their number
COUNT = "count"  # a size_t; 0 also for a text that decodes to nothing (call() tells)

_text = ctypes.c_char_p
_bytes = ctypes.c_void_p
_size = ctypes.c_size_t

# export name -> (argument types, result kind)
EXPORTS = {
    "GetLastGoError": ((), CSTRING),
    "EncodeBase64Url": ((_bytes, _size), CSTRING),
    "DecodeBase64Url": ((_text,), RAW),
    "DecodeBase64UrlSize": ((_text,), COUNT),
    # post-processing (absent from the 32-bit library)
    "PostProcessSurvivalDP": ((_text,), CSTRING),
    "KaplanMeierConfidenceInterval": ((_text, _text), CSTRING),
    "PostProcessStatistics": ((_text,), CSTRING),
    "StatisticsConfidenceInterval": ((_text, _text), CSTRING),
    # regression prediction
    "NewTestPredictionParams": ((), CSTRING),
    "EncryptPredictionDataset": ((_text, _bytes, _size, _text, ctypes.c_int), BLOCK),
    "DecryptPredictionResult": ((_text, _bytes, _size), BLOCK),
    # statistics (absent from the 32-bit library)
    "DecryptStatistics": ((_text, _bytes, _size), CSTRING),
    # parameters, operators and keys
    "NewPolynomialCkksParams": ((), CSTRING),
    "NewCkksOperatorFromB64Parameters": ((_text,), CSTRING),
    "NewCkksOperatorFromB64SchemeContext": ((_text,), CSTRING),
    "GenKeyPair": ((_text,), CSTRING),
    "GetSecretKeyB64": ((_text,), CSTRING),
    "GetPublicKeyB64": ((_text,), CSTRING),
    "GenRelinearizationKey": ((_text,), CSTRING),
    "GetRelinearizationKeyBytes": ((_text,), BLOCK),
    "GenerateEvaluator": ((_text,), CSTRING),
    "GenerateEncryptor": ((_text,), CSTRING),
    "GenerateDecryptor": ((_text,), CSTRING),
    "InstantiateScheme": ((_text,), CSTRING),
    # cipher tables and numbers
    "EncryptFloatMatrix": ((_text, _text), BLOCK),
    "DecryptCipherTable": ((_text, _bytes, _size), CSTRING),
    "EncryptNumber": ((_text, _text), BLOCK),
    "DecryptNumber": ((_text, _bytes, _size), RAW),
    # homomorphic operations
    "Add": ((_text, _bytes, _bytes, _size, _size), BLOCK),
    "Multiply": ((_text, _bytes, _bytes, _size, _size), BLOCK),
    "PolynomialEvaluation": ((_text, _text, _size, _bytes, _size), BLOCK),
    # private information retrieval
    "NewPIRContext": ((_text, _text), CSTRING),
    "GetPIREvaluationKeyBytes": ((_text,), BLOCK),
    "EncryptPIRQuery": ((_text, _text), BLOCK),
    "DecryptPIRResult": ((_text, _bytes, _size), BLOCK),
}


class MorvelError(Exception):
    """A failed export; message is the library's last error."""

    def __init__(self, export, message):
        super().__init__(f"{export}: {message}")
        self.export = export
        self.message = message


def _enc(text):
    return text.encode() if isinstance(text, str) else text


def _process_free():
    """free as the process's global symbol table resolves it: the one that
    pairs with the malloc the library calls, whichever allocator is first
    in the search order (a preloaded one included). A handle on libc by name
    would give libc's own free whatever is interposed."""
    free = ctypes.CDLL(None).free
    free.argtypes = [ctypes.c_void_p]
    free.restype = None
    return free


# ctypes objects whose bytes are an address: the buffer they point to has
# no extent that the client could learn.
_POINTERS = (ctypes._Pointer, ctypes._CFuncPtr, ctypes.c_char_p, ctypes.c_wchar_p, ctypes.c_void_p,
             ctypes.py_object)

# export name -> (position of a byte buffer, position of its size) per buffer argument
_SIZED = {
    "EncodeBase64Url": ((0, 1),),
    "EncryptPredictionDataset": ((1, 2),),
    "DecryptPredictionResult": ((1, 2),),
    "DecryptStatistics": ((1, 2),),
    "DecryptCipherTable": ((1, 2),),
    "DecryptNumber": ((1, 2),),
    "Add": ((1, 3), (2, 4)),
    "Multiply": ((1, 3), (2, 4)),
    "PolynomialEvaluation": ((3, 4),),  # argument 2 is the size of the coefficients' text, unused
    "DecryptPIRResult": ((1, 2),),
}


def _buffer(data):
    """(argument, size): the c_void_p argument for bytes-like data and its
    size in bytes, both from one view of data, so that they describe the
    same bytes. bytes go as they are, a whole view of a result block (or of
    another ctypes array over memory it does not own) as its array, and a
    writable contiguous buffer in place: an array over it whose export
    keeps the object from being resized until the argument is dropped.
    Other buffers (read-only, strided, or a ctypes array that owns its
    memory) go as a copy. None is the null pointer, of size 0.

    len() would not do for the size: it counts items, which are wider than
    a byte in an array("d") or a view cast to "Q", and rows in a view of
    more than one dimension."""
    if data is None:
        return None, 0
    if isinstance(data, (int, _POINTERS)):
        raise TypeError(f"a {type(data).__name__} is an address, not bytes: its extent is unknown "
                        "(pass a bytes-like object, or None)")
    try:
        view = memoryview(data)
    except TypeError:
        raise TypeError(f"a bytes-like object or None is required, not {type(data).__name__!r}") from None
    if isinstance(view.obj, _POINTERS):
        raise TypeError(f"a view of a {type(view.obj).__name__} holds an address, not the bytes it points to")
    n = view.nbytes
    if view.c_contiguous:
        if isinstance(view.obj, bytes) and n == len(view.obj):
            return view.obj, n
        # A ctypes array that owns its memory can be moved by ctypes.resize
        # from another thread whatever views are held: it goes as a copy.
        # One over memory it does not own (a result block, or a buffer
        # whose export it holds) cannot be moved, and goes as it is.
        if isinstance(view.obj, ctypes.Array) and n == ctypes.sizeof(view.obj) and not view.obj._b_needsfree_:
            return view.obj, n
        if not view.readonly:
            return (ctypes.c_char * n).from_buffer(view), n
    copy = view.tobytes()
    return copy, len(copy)


def _bytes_argument(data):
    """The c_void_p argument for bytes-like data (see _buffer)."""
    return _buffer(data)[0]


def _size_within(name, position, size, extent):
    """size as an int, refused with ValueError when it lies outside the
    extent (in bytes) of the buffer passed with it."""
    n = operator.index(size.value if isinstance(size, ctypes._SimpleCData) else size)
    if not 0 <= n <= extent:
        raise ValueError(f"{name}: size {n} (argument {position}) is outside the {extent} bytes of its buffer")
    return n


class Library:
    """libmorvel loaded from a path, with every export of EXPORTS bound."""

    # Blocks of this many bytes or more come back as views of the C block.
    large_block = 16 << 20

    def __init__(self, path):
        self._dll = ctypes.CDLL(path)
        self._free = _process_free()
        self._functions = {}
        for name, (argtypes, kind) in EXPORTS.items():
            f = getattr(self._dll, name)
            f.argtypes = list(argtypes)
            f.restype = _size if kind == COUNT else ctypes.c_void_p
            self._functions[name] = (f, kind)

    def call(self, name, *args, raw_size=None):
        """Calls an export; returns str (C string), bytes or a memoryview
        (blocks, by size) or int (count). A byte buffer's size must lie
        between 0 and the buffer's extent (ValueError otherwise)."""
        return self._call(name, args, raw_size)

    def _call(self, name, args, raw_size=None, whole=False):
        """call(); with whole, each byte buffer goes with its whole size
        (the size arguments are placeholders)."""
        f, kind = self._functions[name]
        sized = _SIZED.get(name)
        if sized and len(args) != len(EXPORTS[name][0]):
            raise TypeError(f"{name} takes {len(EXPORTS[name][0])} arguments ({len(args)} given)")
        text = args[0] if kind == COUNT and args else None
        passed = list(args)
        try:
            for b, s in sized or ():
                passed[b], extent = _buffer(passed[b])
                if whole:
                    passed[s] = extent
                elif passed[b] is not None:
                    passed[s] = _size_within(name, s, passed[s], extent)
            result = f(*passed)
        finally:
            # Drops the arrays over writable buffers, and so their exports,
            # also when a traceback keeps this frame: the caller may resize
            # its buffers again.
            passed = None
        if kind == COUNT:
            if result == 0:
                self._empty_or_failed(name, text)
            return result
        if not result:
            raise MorvelError(name, self.last_error() if name != "GetLastGoError" else "no result")
        return self._take(result, kind, raw_size)

    def _empty_or_failed(self, name, text):
        """Raises MorvelError when a count of 0 is a failure. 0 is also the
        count of a text that decodes to nothing ("", and line breaks alone,
        which the decoder skips), and a success leaves the last error as it
        was. A bytes text tells by itself; for any other argument
        DecodeBase64Url of it tells, an empty block for those, null and the
        decoder's message (logged once more) for a failure."""
        if text is None or isinstance(text, bytes):
            if text and text.translate(None, b"\r\n"):
                raise MorvelError(name, self.last_error())
            return
        block = self._functions["DecodeBase64Url"][0](text)
        if not block:
            raise MorvelError(name, self.last_error())
        self._free(block)

    def _take(self, pointer, kind, raw_size=None):
        """Reads a result and frees it, or hands a large block over as a view
        that frees it once released."""
        try:
            if kind == CSTRING:
                return ctypes.string_at(pointer).decode("utf-8", "surrogateescape")
            if kind == BLOCK:
                (n,) = struct.unpack("<Q", ctypes.string_at(pointer, 8))
                start = 8
            elif kind == RAW:
                if raw_size is None:
                    raise ValueError("a raw block needs raw_size")
                n, start = raw_size, 0
            else:
                raise ValueError(f"unknown result kind {kind!r}")
            if n < self.large_block:
                return ctypes.string_at(pointer + start, n)
            view = self._view(pointer, start, n)
            pointer = None  # the view owns it now
            return view
        finally:
            if pointer is not None:
                self._free(pointer)

    def _view(self, pointer, start, n):
        """A read-only view of n bytes at pointer + start; the block at
        pointer is freed when the array under the view goes away.

        Never at interpreter exit: the finalizers' exit hook runs before the
        exit handlers registered earlier, which may still read or send the
        result, and daemon threads may be reading it too. The process is
        ending; the block is left to it."""
        array = (ctypes.c_ubyte * n).from_address(pointer + start)
        view = memoryview(array).cast("B").toreadonly()
        weakref.finalize(array, self._free, pointer).atexit = False
        return view

    def last_error(self):
        """The message of the calling thread's last failure ("" before its first one)."""
        return self.call("GetLastGoError")

    # The helpers pass each byte buffer whole: address and size from one view.

    def encode_base64url(self, data):
        return self._call("EncodeBase64Url", (data, None), whole=True)

    def decode_base64url(self, text):
        """The bytes of a base64url text; b"" for one that decodes to nothing
        ("", line breaks alone). The decoding first: a null result is the
        one sure sign of a failure (a count of 0 is not), and it carries the
        decoder's message; the count of a text that decoded cannot fail."""
        raw = _enc(text)
        block = self._functions["DecodeBase64Url"][0](raw)
        if not block:
            raise MorvelError("DecodeBase64Url", self.last_error())
        try:
            n = self._functions["DecodeBase64UrlSize"][0](raw)
        except BaseException:
            self._free(block)
            raise
        return self._take(block, RAW, n)

    # ---- operators (identifiers are str; ciphertexts and tables are bytes
    # without the length prefix, as the blocks return them) ----

    def new_operator(self, b64params=None):
        """A new operator for base64url parameter JSON (the fixed set when None)."""
        if b64params is None:
            b64params = self.call("NewPolynomialCkksParams")
        return self.call("NewCkksOperatorFromB64Parameters", _enc(b64params))

    def op(self, name, operator_id):
        """An export whose one argument is an operator identifier."""
        return self.call(name, _enc(operator_id))

    def encrypt_float_matrix(self, operator_id, csv_text):
        return self.call("EncryptFloatMatrix", _enc(operator_id), _enc(csv_text))

    def decrypt_cipher_table(self, operator_id, table):
        return self._call("DecryptCipherTable", (_enc(operator_id), table, None), whole=True)

    def encrypt_number(self, operator_id, number):
        return self.call("EncryptNumber", _enc(operator_id), _enc(str(number)))

    def decrypt_number(self, operator_id, ciphertext):
        raw = self._call("DecryptNumber", (_enc(operator_id), ciphertext, None), raw_size=8, whole=True)
        return struct.unpack("<q", raw)[0]

    def add(self, operator_id, a, b):
        return self._call("Add", (_enc(operator_id), a, b, None, None), whole=True)

    def multiply(self, operator_id, a, b):
        return self._call("Multiply", (_enc(operator_id), a, b, None, None), whole=True)

    def polynomial_evaluation(self, operator_id, coefficients, ciphertext):
        text = _enc(coefficients)
        return self._call("PolynomialEvaluation", (_enc(operator_id), text, len(text), ciphertext, None), whole=True)
