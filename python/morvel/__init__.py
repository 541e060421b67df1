"""Python client of libmorvel over ctypes (standard library only).

    lib = morvel.Library("build/release/libmorvel.so")
    text = lib.encode_base64url(b"\\xfb\\xff")      # "-_8="
    data = lib.decode_base64url(text)
    lib.call("EncodeBase64Url", buffer, size)      # any export by name

Every export is described once in EXPORTS: its argument types and the kind
of its result. Pointer results are taken as c_void_p (never c_char_p, which
would copy the text and lose the pointer), read, and released with the C
allocator's free. A null result raises MorvelError carrying the library's
last error (GetLastGoError).
"""

import ctypes
import ctypes.util
import struct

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
}


class MorvelError(Exception):
    """A failed export; message is the library's last error."""

    def __init__(self, export, message):
        super().__init__(f"{export}: {message}")
        self.export = export
        self.message = message


def _libc():
    name = ctypes.util.find_library("c")
    return ctypes.CDLL(name) if name else ctypes.CDLL(None)


class Library:
    """libmorvel loaded from a path, with every export of EXPORTS bound."""

    def __init__(self, path):
        self._dll = ctypes.CDLL(path)
        libc = _libc()
        self._free = libc.free
        self._free.argtypes = [ctypes.c_void_p]
        self._free.restype = None
        self._functions = {}
        for name, (argtypes, kind) in EXPORTS.items():
            f = getattr(self._dll, name)
            f.argtypes = list(argtypes)
            f.restype = _size if kind == COUNT else ctypes.c_void_p
            self._functions[name] = (f, kind)

    def call(self, name, *args, raw_size=None):
        """Calls an export; returns str (C string), bytes (blocks) or int (count)."""
        f, kind = self._functions[name]
        result = f(*args)
        if kind == COUNT:
            if result == 0 and args and args[0]:
                raise MorvelError(name, self.last_error())
            return result
        if not result:
            raise MorvelError(name, self.last_error() if name != "GetLastGoError" else "no result")
        return self._take(result, kind, raw_size)

    def _take(self, pointer, kind, raw_size=None):
        """Reads a result block and frees it."""
        try:
            if kind == CSTRING:
                return ctypes.string_at(pointer).decode("utf-8", "surrogateescape")
            if kind == BLOCK:
                (n,) = struct.unpack("<Q", ctypes.string_at(pointer, 8))
                return ctypes.string_at(pointer + 8, n)
            if kind == RAW:
                if raw_size is None:
                    raise ValueError("a raw block needs raw_size")
                return ctypes.string_at(pointer, raw_size)
            raise ValueError(f"unknown result kind {kind!r}")
        finally:
            self._free(pointer)

    def last_error(self):
        """The message of the last failure ("" before the first one)."""
        return self.call("GetLastGoError")

    def encode_base64url(self, data):
        buf = (ctypes.c_char * len(data)).from_buffer_copy(data)
        return self.call("EncodeBase64Url", ctypes.cast(buf, ctypes.c_void_p), len(data))

    def decode_base64url(self, text):
        raw = text.encode() if isinstance(text, str) else text
        n = self.call("DecodeBase64UrlSize", raw)
        return self.call("DecodeBase64Url", raw, raw_size=n)
