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
bytes(view) makes a copy that outlives it. Every export that takes bytes accepts such a view
(or any other bytes-like object, of any item size) in their place, and a
whole view goes back to the library without a copy.
"""

import ctypes
import struct
import weakref

__all__ = ["CSTRING", "BLOCK", "RAW", "COUNT", "EXPORTS", "Library", "MorvelError"]

# Result kinds.
CSTRING = "C string"  # NUL-terminated text
BLOCK = "block"  # 8-byte little-endian length, then the bytes
RAW = "raw block"  # the bytes alone; the caller knows their number
COUNT = "count"  # a size_t; 0 is a failure when the text argument is not empty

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


# Arguments that ctypes passes to a c_void_p parameter as they are.
_PASSED = (bytes, int, ctypes.Array, ctypes._Pointer, ctypes._SimpleCData)


def _bytes_argument(data):
    """A c_void_p argument for bytes-like data: bytes, ctypes objects and
    None as they are; a whole view of a result block (or of any other ctypes
    array) as its array, and a writable buffer in place, all without a copy;
    other buffers (read-only or strided) as a copy."""
    if data is None or isinstance(data, _PASSED):
        return data
    view = memoryview(data)
    if isinstance(view.obj, ctypes.Array) and view.c_contiguous and view.nbytes == ctypes.sizeof(view.obj):
        return view.obj
    if not view.readonly and view.c_contiguous:
        return (ctypes.c_char * view.nbytes).from_buffer(view)
    return view.tobytes()


def _nbytes(data):
    """The size in bytes of bytes-like data; len() counts items, which are
    wider than a byte in an array("d") or a memoryview cast to "Q", and rows
    in a view of more than one dimension."""
    return memoryview(data).nbytes


class Library:
    """libmorvel loaded from a path, with every export of EXPORTS bound."""

    # Blocks of this many bytes or more come back as views of the C block.
    large_block = 16 << 20

    def __init__(self, path):
        self._dll = ctypes.CDLL(path)
        self._free = _process_free()
        self._functions = {}
        self._buffers = {}  # export name -> positions of its byte-buffer arguments
        for name, (argtypes, kind) in EXPORTS.items():
            f = getattr(self._dll, name)
            f.argtypes = list(argtypes)
            f.restype = _size if kind == COUNT else ctypes.c_void_p
            self._functions[name] = (f, kind)
            self._buffers[name] = tuple(k for k, t in enumerate(argtypes) if t is _bytes)

    def call(self, name, *args, raw_size=None):
        """Calls an export; returns str (C string), bytes or a memoryview
        (blocks, by size) or int (count)."""
        f, kind = self._functions[name]
        buffers = self._buffers[name]
        if buffers:
            args = tuple(_bytes_argument(a) if k in buffers else a for k, a in enumerate(args))
        result = f(*args)
        if kind == COUNT:
            if result == 0 and args and args[0]:
                raise MorvelError(name, self.last_error())
            return result
        if not result:
            raise MorvelError(name, self.last_error() if name != "GetLastGoError" else "no result")
        return self._take(result, kind, raw_size)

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

    def encode_base64url(self, data):
        return self.call("EncodeBase64Url", data, _nbytes(data))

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
        return self.call("DecryptCipherTable", _enc(operator_id), table, _nbytes(table))

    def encrypt_number(self, operator_id, number):
        return self.call("EncryptNumber", _enc(operator_id), _enc(str(number)))

    def decrypt_number(self, operator_id, ciphertext):
        raw = self.call("DecryptNumber", _enc(operator_id), ciphertext, _nbytes(ciphertext), raw_size=8)
        return struct.unpack("<q", raw)[0]

    def add(self, operator_id, a, b):
        return self.call("Add", _enc(operator_id), a, b, _nbytes(a), _nbytes(b))

    def multiply(self, operator_id, a, b):
        return self.call("Multiply", _enc(operator_id), a, b, _nbytes(a), _nbytes(b))

    def polynomial_evaluation(self, operator_id, coefficients, ciphertext):
        text = _enc(coefficients)
        return self.call("PolynomialEvaluation", _enc(operator_id), text, len(text), ciphertext, _nbytes(ciphertext))

    def decode_base64url(self, text):
        raw = text.encode() if isinstance(text, str) else text
        n = self.call("DecodeBase64UrlSize", raw)
        return self.call("DecodeBase64Url", raw, raw_size=n)
