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

The client needs the main flavour of the library: Library() raises OSError
naming the exports it lacks for a library without all of EXPORTS (the
32-bit linux_386 library, whose names differ), and says the same of a
library that this Python cannot load for its ELF class.

Blocks (length-prefixed and raw) shorter than Library.large_block bytes
(16 MiB unless changed) come back as bytes. Larger ones, such as cipher
tables, come back as a read-only memoryview of the C block itself, without
a copy: the block is freed when the last view of it is released (view.release(),
or the last reference dropped), and never at interpreter exit, where exit
handlers and daemon threads may still read it. Slices keep the block alive;
bytes(view) makes a copy that outlives it.

Arguments, checked before the library is called; call() takes exactly
the export's arguments (TypeError otherwise).

Texts (the char* ones): str, sent as UTF-8 (surrogate escapes as the bytes
they stand for, as C strings come back), or bytes, or None (the null
pointer, which the library reads as ""). The library reads a text up to
its first NUL byte, so a text holding one is refused with ValueError
rather than cut short there. Anything else is refused with TypeError:
bytearray and other buffers, ctypes pointers and char arrays (which need
not end in a NUL), int addresses.

Byte arguments (the void* ones): any bytes-like object of any item size
or shape, sized in bytes (one with a zero in its shape holds none, and is
empty input), or None (the null pointer). The address and the size the
library gets come from one view of the object, taken once per call, and
nothing can move or free that memory during the call: bytes and a whole
view of a result block go as they are; a writable contiguous buffer whose
memory stays put while viewed (bytearray, array.array, mmap, or a writable
memoryview of one) goes in place, its export held for the whole call, so
that a thread that tries to resize or close it gets BufferError; anything
else goes as a copy: read-only or strided buffers, parts of result
blocks, and every ctypes object, whose memory ctypes.resize moves from
another thread whatever views of it are held. The copy of a ctypes
object is taken in one step from the object itself, at its size and
address of that moment, so a resize comes wholly before it or wholly
after; any other object is copied from the view that judged it, which
keeps its memory in place meanwhile. A copy holds the bytes sent: a prefix
given to call() is copied alone, from a structure or an array resized past
its type as from any other contiguous form; of a strided buffer, the rows
that hold it are copied (entries of its first dimension, however few,
items in one dimension: a strided view is cut between them only). A row of
an F-order or broadcast (2, N) array is half of it, and where the last
dimension is strided the interpreter gathers it through a scratch buffer
of its length: the peak can be twice the copy. No copy can save a view
that outlives the memory of a ctypes object: a memoryview of one, an array
made with from_buffer over one, or a field object that shares its memory
(s.b of a structure or union whose field b is an array, a structure or a
union; a[0] of an array of arrays) points at freed memory once its owner
has been resized, and reading it in any way (sending it, bytes() included)
reads that freed memory; resize no ctypes array, structure or union while
such views or fields of it live. The class of an object is its real type,
whatever its __class__ says.
Refused with TypeError: ctypes pointers (c_char_p, c_void_p, c_wchar_p,
POINTER(...) instances, function pointers, py_object) and views of them,
plain int addresses, and str and other objects that are no buffer.
Refused with ValueError, before any copy: a buffer the library would
refuse for its size (2^31 bytes or more), with the library's own words.

Sizes: the helpers pass each buffer whole. call() takes the sizes from its
caller: each must lie between 0 and the extent of the buffer passed with
it (a prefix may be passed, and goes alone when copied), and any other size (beside None, or
PolynomialEvaluation's polynomialCoefficientsSize, which the library does
not use) must fit a size_t, or ValueError is raised. The flag of
EncryptPredictionDataset is an int, sent as 1 when non-zero.

Raw blocks: the client knows their sizes itself, 8 bytes for DecryptNumber
and, for DecodeBase64Url, DecodeBase64UrlSize of the same text; no number
given by the caller sizes a read. raw_size, which older callers pass, must
agree (ValueError otherwise, the block freed), and is refused with
TypeError for an export that returns no raw block.

DecodeBase64UrlSize returns 0 for a failure and also for a text that decodes
to nothing ("", line breaks alone; any other character, a space included,
is a failure): decode_base64url returns b"" for the latter, and call()
returns 0 for them and raises only for a failure, telling the two apart by
the text.
"""

import array
import ctypes
import mmap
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


# Why a library that is not the main flavour is refused at load.
_MAIN_FLAVOUR = ("this client needs the main flavour of libmorvel (64-bit); the 32-bit linux_386 library, "
                 "which names some exports differently and lacks others, is not supported")


class MorvelError(Exception):
    """A failed export; message is the library's last error."""

    def __init__(self, export, message):
        super().__init__(f"{export}: {message}")
        self.export = export
        self.message = message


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

# Exporters whose memory stays where it is while a view of it is held: they
# refuse to resize, close or free it (BufferError) until the view goes. A
# subclass counts only with the buffer export of its base.
_STILL = (bytearray, array.array, mmap.mmap)

# The arrays under the result blocks handed out as views, by id: their
# memory is the library's block, which nothing frees or moves while the
# array lives.
_BLOCKS = weakref.WeakValueDictionary()

# The largest value of a size_t.
_SIZE_MAX = (1 << (8 * ctypes.sizeof(ctypes.c_size_t))) - 1

# The largest byte buffer the library takes: it refuses 2^31 bytes or more.
_MAX_BUFFER = (1 << 31) - 1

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
    "PolynomialEvaluation": ((3, 4),),
    "DecryptPIRResult": ((1, 2),),
}

# export name -> (position of a text, position of its size): the size is not
# used by the library; the helpers pass the text's length.
_TEXT_SIZED = {"PolynomialEvaluation": (1, 2)}


def _is(obj, types):
    """Whether obj's real type is one of types (or a subclass of one): never
    what obj says of itself through __class__, which isinstance believes."""
    return issubclass(type(obj), types)


def _stays_put(obj):
    """Whether obj's memory cannot move or go while a view of it is held."""
    for base in _STILL:
        if _is(obj, base):
            return getattr(type(obj), "__buffer__", None) is getattr(base, "__buffer__", None)
    return False


# ctypes objects that can own their memory, which ctypes.resize moves.
_CDATA = (ctypes.Array, ctypes.Structure, ctypes.Union, ctypes._SimpleCData)


def _python_function(name, restype, *argtypes):
    """A function of the interpreter's C API, called with the interpreter
    lock held; a function object of the client's own, whose types no other
    user of ctypes.pythonapi can change."""
    f = ctypes.pythonapi._FuncPtr((name, ctypes.pythonapi))
    f.argtypes = argtypes
    f.restype = restype
    return f


# A copy of a buffer's bytes in one call that runs no Python code, so no
# other thread runs in between: it takes the object's buffer at its size of
# that moment and copies it (bytes() would call a class's own __bytes__ or
# __index__ first). The interpreter lock is held throughout.
_copy_buffer = _python_function("PyBytes_FromObject", ctypes.py_object, ctypes.py_object)


def _copy_prefix(data, n):
    """The first n bytes of data's buffer, copied in one call that runs no
    Python code: unpack_from takes the buffer at its address and size of
    that moment, refuses it (struct.error) when it holds fewer than n bytes,
    and copies those n bytes alone. data may be a ctypes object itself,
    whose memory another thread may have moved or resized since it was
    viewed (never below the size of its type, which ctypes.resize refuses),
    or a contiguous view that holds its memory in place."""
    return struct.Struct(f"{n}s").unpack_from(data)[0]


def _too_large(name, n):
    """The refusal of a buffer of n bytes, in the library's words."""
    return ValueError(f"{name}: buffer of {n} bytes refused: buffers must be shorter than 2^31 bytes")


def _buffer(data, name="", limit=_MAX_BUFFER, sized=None):
    """(argument, size): the c_void_p argument for bytes-like data and the
    size it goes with, both from one view of data, so that they describe the
    same bytes, which nothing can move or free during the call. The size is
    that of the whole buffer, or with sized, a (position, size) pair of
    call(), the caller's size, which must lie within the buffer (ValueError
    otherwise): a copy then holds those first bytes and no more, or of a
    strided buffer the rows that hold them (see _rows).

    bytes go as they are, and so does a whole view of a result block (its
    array). A writable contiguous buffer whose exporter keeps its memory in
    place while it is viewed (bytearray, array.array, mmap) goes in place:
    an array over the view, whose export keeps the object from being
    resized or closed until the argument is dropped. Everything else goes
    as a copy: read-only and strided buffers, and every ctypes object,
    whose memory ctypes.resize moves whatever views of it are held. The
    copy of a ctypes object is made in one step from data itself, never
    from the view taken to judge it (the memory under that view may have
    moved by then): whole by _copy_buffer, a prefix by _copy_prefix, which
    refuses an object cut below it meanwhile (ValueError). Any other buffer
    is copied from that view, which its exporter keeps in place while it is
    held. A buffer of more than limit
    bytes is refused before any copy. None is the null pointer, of size 0
    (or the caller's).

    len() would not do for the size: it counts items, which are wider than
    a byte in an array("d") or a view cast to "Q", and rows in a view of
    more than one dimension. Nor would a cast to bytes for the copy: a view
    with a zero in its shape cannot be cast."""
    if data is None:
        return None, 0 if sized is None else sized[1]
    if _is(data, (int, _POINTERS)):
        raise TypeError(f"a {type(data).__name__} is an address, not bytes: its extent is unknown "
                        "(pass a bytes-like object, or None)")
    try:
        view = memoryview(data)
    except TypeError:
        raise TypeError(f"a bytes-like object or None is required, not {type(data).__name__!r}") from None
    with view:
        obj = view.obj
        if _is(obj, _POINTERS):
            raise TypeError(f"a view of a {type(obj).__name__} holds an address, not the bytes it points to")
        n = view.nbytes
        if n > limit:
            raise _too_large(name, n)
        if view.c_contiguous:
            if _is(obj, bytes) and n == bytes.__len__(obj):
                return obj, _within(name, n, sized)
            if _BLOCKS.get(id(obj)) is obj and n == ctypes.sizeof(obj):
                return obj, _within(name, n, sized)
            if not view.readonly and _stays_put(obj):
                size = _within(name, n, sized)
                # The array takes an export of its own, which outlives this view.
                return (ctypes.c_char * n).from_buffer(view), size
        if not _is(data, _CDATA):
            size = _within(name, n, sized)
            if view.c_contiguous:
                return _copy_prefix(view, size), size
            return _copy_buffer(view[:_rows(view, size)]), size
    # A ctypes object, whose memory may have moved since it was viewed.
    if sized is None:
        copy = _copy_buffer(data)
        if len(copy) > limit:  # it grew since it was judged
            raise _too_large(name, len(copy))
        return copy, len(copy)
    size = _within(name, n, sized)
    try:
        return _copy_prefix(data, size), size
    except struct.error:  # cut below size since it was judged
        raise ValueError(f"{name}: size {size} (argument {sized[0]}) is outside the "
                         f"{ctypes.sizeof(data)} bytes of its buffer") from None


def _within(name, extent, sized):
    """The size that goes with a buffer of extent bytes: extent, or the
    caller's size of sized (position, size), which must not pass it."""
    return extent if sized is None else _size_argument(name, sized[0], sized[1], extent)


def _rows(view, n):
    """The number of rows of a view that is not contiguous that hold its
    first n bytes in the order of its C form: entries of its first
    dimension (items, in one dimension), which cannot be cut. A row holds
    every dimension after the first, however short the first one is: half
    of a (2, N) view."""
    return -(-n // (view.nbytes // view.shape[0])) if n else 0


def _bytes_argument(data):
    """The c_void_p argument for bytes-like data (see _buffer)."""
    return _buffer(data)[0]


def _text_argument(name, position, text):
    """The char* argument for a text: str (as UTF-8, surrogate escapes as the
    bytes they stand for, as C strings come back) or bytes, or None (the
    null pointer, which the library reads as ""). The library reads a text
    up to its first NUL byte, so a text holding one is refused with
    ValueError rather than cut short; anything else (bytearray, ctypes
    pointers and arrays, int addresses) with TypeError."""
    if text is None:
        return None
    if _is(text, str):
        raw = str.encode(text, "utf-8", "surrogateescape")
    elif _is(text, bytes):
        # A subclass as plain bytes: the object checked below is the one
        # sent, with the checks of bytes (a subclass's __contains__ could
        # hide a NUL).
        raw = text if type(text) is bytes else _copy_buffer(text)
    else:
        raise TypeError(f"{name}: argument {position} is a text: str, bytes or None is required, "
                        f"not {type(text).__name__!r}")
    if b"\0" in raw:
        raise ValueError(f"{name}: argument {position}: embedded null byte")
    return raw


def _size_argument(name, position, size, extent=_SIZE_MAX):
    """size as an int, refused with ValueError when it lies outside 0 to
    extent: the bytes of the buffer passed with it, or a size_t."""
    n = operator.index(size.value if _is(size, ctypes._SimpleCData) else size)
    if not 0 <= n <= extent:
        if extent == _SIZE_MAX:
            raise ValueError(f"{name}: size {n} (argument {position}) is not a size_t")
        raise ValueError(f"{name}: size {n} (argument {position}) is outside the {extent} bytes of its buffer")
    return n


def _flag_argument(name, position, flag):
    """An int flag as 1 or 0: a non-zero int (a bool included) is true
    whatever its width, which the C int would cut."""
    try:
        return 1 if operator.index(flag) else 0
    except TypeError:
        raise TypeError(f"{name}: argument {position} is a flag: an int is required, "
                        f"not {type(flag).__name__!r}") from None


class Library:
    """libmorvel loaded from a path, with every export of EXPORTS bound."""

    # Blocks of this many bytes or more come back as views of the C block.
    large_block = 16 << 20

    def __init__(self, path):
        try:
            self._dll = ctypes.CDLL(path)
        except OSError as e:
            if "wrong ELF class" not in str(e):
                raise
            raise OSError(f"{e}: {_MAIN_FLAVOUR}") from e
        self._free = _process_free()
        self._functions = {}
        missing = []
        for name, (argtypes, kind) in EXPORTS.items():
            try:
                f = getattr(self._dll, name)
            except AttributeError:
                missing.append(name)
                continue
            f.argtypes = list(argtypes)
            f.restype = _size if kind == COUNT else ctypes.c_void_p
            self._functions[name] = (f, kind)
        if missing:
            raise OSError(f"{path} lacks the exports {', '.join(missing)}: {_MAIN_FLAVOUR}")

    def call(self, name, *args, raw_size=None):
        """Calls an export with exactly its arguments; returns str (C string),
        bytes or a memoryview (blocks, by size) or int (count). A byte
        buffer's size must lie between 0 and the buffer's extent (ValueError
        otherwise). The client knows the size of each raw block itself
        (8 bytes for DecryptNumber; DecodeBase64UrlSize of the same text for
        DecodeBase64Url); raw_size, which older callers pass, must agree
        with it."""
        return self._call(name, args, raw_size)

    def _call(self, name, args, raw_size=None, whole=False):
        """call(); with whole, each byte buffer goes with its whole size and
        a text with its length (the size arguments are placeholders)."""
        f, kind = self._functions[name]
        argtypes = EXPORTS[name][0]
        if len(args) != len(argtypes):
            raise TypeError(f"{name} takes {len(argtypes)} arguments ({len(args)} given)")
        if raw_size is not None and kind != RAW:
            raise TypeError(f"{name}: raw_size is for an export that returns a raw block; "
                            f"{name} returns a {kind}")
        passed = list(args)
        try:
            for k, t in enumerate(argtypes):
                if t is _text:
                    passed[k] = _text_argument(name, k, passed[k])
                elif t is ctypes.c_int:
                    passed[k] = _flag_argument(name, k, passed[k])
            for b, s in _SIZED.get(name, ()):
                if whole:
                    passed[b], passed[s] = _buffer(passed[b], name)
                    continue
                # The size the library gets is the caller's: it alone is
                # held to the library's limit, before the buffer is copied,
                # and only the bytes it covers are.
                size = _size_argument(name, s, passed[s])
                if size > _MAX_BUFFER:
                    raise _too_large(name, size)
                passed[b], passed[s] = _buffer(passed[b], name, _SIZE_MAX, (s, size))
            if whole and name in _TEXT_SIZED:
                t, s = _TEXT_SIZED[name]
                passed[s] = len(passed[t] or b"")
            for k, t in enumerate(argtypes):
                if t is _size:  # those beside None, and the text's size, too
                    passed[k] = _size_argument(name, k, passed[k])
            result = f(*passed)
            if kind == COUNT:
                if result == 0:
                    self._empty_or_failed(name, passed[0])
                return result
            if not result:
                raise MorvelError(name, self.last_error() if name != "GetLastGoError" else "no result")
            n = None
            if kind == RAW:
                n = self._raw_size(name, result, passed, raw_size)
            return self._take(result, kind, n)
        finally:
            # Drops the arrays over writable buffers, and so their exports,
            # also when a traceback keeps this frame: the caller may resize
            # its buffers again.
            passed = None

    def _raw_size(self, name, block, passed, raw_size):
        """The size of a raw block that name returned for the arguments
        passed; the block is freed when that fails."""
        try:
            if name == "DecryptNumber":
                n = 8
            elif name == "DecodeBase64Url":
                # The same bytes decoded once more: a text that decoded
                # cannot fail to be counted.
                n = self._functions["DecodeBase64UrlSize"][0](passed[0])
            else:
                raise ValueError(f"{name}: the size of its raw block is unknown")
            if raw_size is not None and operator.index(raw_size) != n:
                raise ValueError(f"{name}: raw_size {raw_size} is not the {n} bytes of its block")
            return n
        except BaseException:
            self._free(block)
            raise

    def _empty_or_failed(self, name, text):
        """Raises MorvelError when a count of 0 is a failure. 0 is also the
        count of a text that decodes to nothing ("", and line breaks alone,
        which the decoder skips), and a success leaves the last error as it
        was: the text (bytes, as passed) tells which."""
        if text and text.translate(None, b"\r\n"):
            raise MorvelError(name, self.last_error())

    def _take(self, pointer, kind, n=None):
        """Reads a result and frees it, or hands a large block over as a view
        that frees it once released. n is the size of a raw block."""
        try:
            if kind == CSTRING:
                return ctypes.string_at(pointer).decode("utf-8", "surrogateescape")
            if kind == BLOCK:
                (n,) = struct.unpack("<Q", ctypes.string_at(pointer, 8))
                start = 8
            elif kind == RAW:
                if n is None:
                    raise ValueError("a raw block needs its size")
                start = 0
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
        _BLOCKS[id(array)] = array
        return view

    def last_error(self):
        """The message of the calling thread's last failure ("" before its first one)."""
        return self.call("GetLastGoError")

    # The helpers pass each byte buffer whole: address and size from one
    # view. Texts are str or bytes (or None), as in call().

    def encode_base64url(self, data):
        return self._call("EncodeBase64Url", (data, None), whole=True)

    def decode_base64url(self, text):
        """The bytes of a base64url text; b"" for one that decodes to nothing
        ("", line breaks alone). The decoding comes first: a null result is
        the one sure sign of a failure (a count of 0 is not), and it carries
        the decoder's message."""
        return self._call("DecodeBase64Url", (text,))

    # ---- operators (identifiers are str; ciphertexts and tables are bytes
    # without the length prefix, as the blocks return them) ----

    def new_operator(self, b64params=None):
        """A new operator for base64url parameter JSON (the fixed set when None)."""
        if b64params is None:
            b64params = self.call("NewPolynomialCkksParams")
        return self.call("NewCkksOperatorFromB64Parameters", b64params)

    def op(self, name, operator_id):
        """An export whose one argument is an operator identifier."""
        return self.call(name, operator_id)

    def encrypt_float_matrix(self, operator_id, csv_text):
        return self.call("EncryptFloatMatrix", operator_id, csv_text)

    def decrypt_cipher_table(self, operator_id, table):
        return self._call("DecryptCipherTable", (operator_id, table, None), whole=True)

    def encrypt_number(self, operator_id, number):
        """number: a text (str or bytes) or a value written with str()."""
        text = number if _is(number, (str, bytes)) else str(number)
        return self.call("EncryptNumber", operator_id, text)

    def decrypt_number(self, operator_id, ciphertext):
        raw = self._call("DecryptNumber", (operator_id, ciphertext, None), whole=True)
        return struct.unpack("<q", raw)[0]

    def add(self, operator_id, a, b):
        return self._call("Add", (operator_id, a, b, None, None), whole=True)

    def multiply(self, operator_id, a, b):
        return self._call("Multiply", (operator_id, a, b, None, None), whole=True)

    def polynomial_evaluation(self, operator_id, coefficients, ciphertext):
        return self._call("PolynomialEvaluation", (operator_id, coefficients, None, ciphertext, None), whole=True)
