"""Soak test of libmorvel from the Python client: the typical exchange, round
after round on one operator, with the resident memory watched.

    python3 python/tools/soak.py [--library PATH] [--rounds N] [--warmup W]
        [--logn L] [--bound-mib B] [--operators K] [--rekey-every M] [--seed S]

Every round, on the same operator: the public key and the relinearization key
exported; a small random float matrix encrypted (EncryptFloatMatrix) and
decrypted (DecryptCipherTable); two random integers encrypted, added and
multiplied, and a polynomial evaluated at one of them, each result decrypted
and checked. Every M-th round first gives the operator a new key pair and
relinearization key and rebuilds its scheme, so the keys it replaces must be
released too. A wrong result stops the run at once.

Memory: the resident set size is read after the warm-up rounds and at ten
checkpoints up to the last round; the growth is the last reading minus the
one after warm-up, and the run fails when it exceeds the bound. Each reading
follows a garbage collection and, with glibc, malloc_trim(0): memory that the
C allocator holds free in its arenas belongs to nobody and would otherwise
come and go with the allocation pattern of the last round. Memory that the
library's row pool keeps mapped for reuse stays in the readings; in a steady
exchange it does not grow. Where /proc is missing (macOS) the readings are
the peak resident size from getrusage, which shows a leak as a rising peak.

Operators are never removed, so each new operator costs memory for good:
after the rounds, K new operators are made with keys and their scheme, and
the growth per operator is reported (the total over K and the median step;
no bound applies to it).

The library is --library, else the MORVEL_LIBRARY environment variable.
--logn 14 (the default) takes the fixed parameter set of
NewPolynomialCkksParams; another value from 10 to 16 a short modulus chain
(LogQ [55, 45, 45, 45], LogP [61]) at that ring degree. Exit status: 0 when
every result was right and the growth stayed within the bound, 1 otherwise,
2 for a usage error.
"""

import argparse
import base64
import ctypes
import gc
import json
import os
import random
import resource
import statistics
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import morvel  # noqa: E402

MIB = 1 << 20
ROWS, COLUMNS = 4, 5
CHECKPOINTS = 10
FLOAT_TOLERANCE = 1e-6


def _trim_function():
    """glibc's malloc_trim, or None elsewhere."""
    try:
        trim = ctypes.CDLL(None).malloc_trim
    except (AttributeError, OSError):
        return None
    trim.argtypes = [ctypes.c_size_t]
    trim.restype = ctypes.c_int
    return trim


class Memory:
    """Resident set size readings, made comparable between calls."""

    def __init__(self):
        self._trim = _trim_function()
        self._page = os.sysconf("SC_PAGE_SIZE") if hasattr(os, "sysconf") else 4096
        self.current = os.path.exists("/proc/self/statm")
        self.kind = "resident set size" if self.current else "peak resident set size (getrusage)"
        if self._trim is not None:
            self.kind += ", after malloc_trim"

    def read(self):
        """Bytes resident now (the peak so far where /proc is missing)."""
        gc.collect()
        if self._trim is not None:
            self._trim(0)
        if self.current:
            with open("/proc/self/statm") as f:
                return int(f.read().split()[1]) * self._page
        peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        return peak if sys.platform == "darwin" else peak * 1024  # bytes on macOS, KiB on Linux


class Failure(Exception):
    pass


def parameters(lib, logn):
    if logn == 14:
        return lib.call("NewPolynomialCkksParams")
    literal = {"LogN": logn, "LogQ": [55, 45, 45, 45], "LogP": [61], "LogDefaultScale": 45}
    return base64.urlsafe_b64encode(json.dumps(literal).encode()).decode()


def make_keys(lib, op):
    """A new key pair and relinearization key, and the scheme rebuilt on them."""
    lib.op("GenKeyPair", op)
    lib.op("GenRelinearizationKey", op)
    lib.op("InstantiateScheme", op)


def operator_with_keys(lib, b64params):
    op = lib.new_operator(b64params)
    make_keys(lib, op)
    return op


def check(condition, what):
    if not condition:
        raise Failure(what)


def exchange(lib, op, rng):
    """One round of the typical exchange; raises Failure on a wrong result."""
    public_key = lib.decode_base64url(lib.op("GetPublicKeyB64", op))
    relinearization_key = lib.op("GetRelinearizationKeyBytes", op)
    check(public_key and relinearization_key, "empty key export")

    matrix = [[round(rng.uniform(-1000, 1000), 4) for _ in range(COLUMNS)] for _ in range(ROWS)]
    header = ",".join(f"c{j}" for j in range(COLUMNS))
    csv = header + "\n" + "\n".join(",".join(repr(v) for v in row) for row in matrix) + "\n"
    text = lib.decrypt_cipher_table(op, lib.encrypt_float_matrix(op, csv))
    back = [[float(v) for v in line.split(",")] for line in text.split("\n")]
    check([len(r) for r in back] == [len(r) for r in matrix], f"decrypted matrix has the shape {[len(r) for r in back]}")
    worst = max(abs(x - y) for r, s in zip(matrix, back) for x, y in zip(r, s))
    check(worst < FLOAT_TOLERANCE, f"decrypted matrix is off by {worst:.3e}")

    a, b = rng.randint(-10**6, 10**6), rng.randint(-10**3, 10**3)
    ca, cb = lib.encrypt_number(op, a), lib.encrypt_number(op, b)
    total = lib.decrypt_number(op, lib.add(op, ca, cb))
    check(total == a + b, f"{a} + {b} decrypted as {total}")
    product = lib.decrypt_number(op, lib.multiply(op, ca, cb))
    check(product == a * b, f"{a} * {b} decrypted as {product}")
    value = lib.decrypt_number(op, lib.polynomial_evaluation(op, "1,2,3", cb))
    check(value == 1 + 2 * b + 3 * b * b, f"1 + 2x + 3x^2 at x = {b} decrypted as {value}")


def mib(n):
    return f"{n / MIB:.2f} MiB"


def signed_mib(n):
    return f"{n / MIB:+.2f} MiB"


def arguments(argv):
    p = argparse.ArgumentParser(description="Soak test of libmorvel: the typical exchange on one operator.")
    p.add_argument("--library", default=os.environ.get("MORVEL_LIBRARY", ""),
                   help="path of libmorvel.so (default: $MORVEL_LIBRARY)")
    p.add_argument("--rounds", type=int, default=1000, help="rounds in all, warm-up included (default 1000)")
    p.add_argument("--warmup", type=int, default=50, help="rounds before the first reading (default 50)")
    p.add_argument("--logn", type=int, default=14,
                   help="log2 of the ring degree: 14 for the fixed parameter set (default), "
                        "10 to 16 for the short modulus chain")
    p.add_argument("--bound-mib", type=float, default=1.0, help="largest growth after warm-up (default 1 MiB)")
    p.add_argument("--operators", type=int, default=4, help="new operators for the per-operator growth (default 4)")
    p.add_argument("--rekey-every", type=int, default=10, metavar="M",
                   help="new keys on the operator every M rounds; 0: never (default 10)")
    p.add_argument("--seed", type=int, default=1, help="seed of the matrices and numbers (default 1)")
    args = p.parse_args(argv)
    if not args.library:
        p.error("no library: pass --library or set MORVEL_LIBRARY")
    if args.warmup < 1 or args.rounds <= args.warmup:
        p.error("need 1 <= --warmup < --rounds")
    if not 10 <= args.logn <= 16:
        p.error("--logn must lie in 10..16")
    if args.operators < 0 or args.bound_mib < 0 or args.rekey_every < 0:
        p.error("--operators, --rekey-every and --bound-mib must not be negative")
    return args


def soak_rounds(lib, args, memory):
    """Runs the rounds; returns the checkpoint readings [(round, bytes, seconds)]."""
    rng = random.Random(args.seed)
    op = operator_with_keys(lib, args.b64params)
    step = max(1, (args.rounds - args.warmup) // CHECKPOINTS)
    marks = set(range(args.warmup, args.rounds, step)) | {args.rounds}
    readings = []
    print(f"  {'round':>6}  {'resident':>12}  {'since warm-up':>13}  {'time':>8}")
    start = time.perf_counter()
    for done in range(1, args.rounds + 1):
        try:
            if args.rekey_every and done % args.rekey_every == 0:
                make_keys(lib, op)
            exchange(lib, op, rng)
        except (Failure, morvel.MorvelError) as e:
            raise Failure(f"round {done}: {e}") from e
        if done in marks:
            readings.append((done, memory.read(), time.perf_counter() - start))
            _, rss, t = readings[-1]
            print(f"  {done:6d}  {mib(rss):>12}  {signed_mib(rss - readings[0][1]):>13}  {t:7.1f}s")
    return readings


def operator_growth(lib, args, memory):
    """The resident growth of each of K new operators with keys and scheme."""
    steps = []
    last = memory.read()
    for _ in range(args.operators):
        operator_with_keys(lib, args.b64params)
        now = memory.read()
        steps.append(now - last)
        last = now
    return steps


def main(argv=None):
    args = arguments(argv)
    try:
        lib = morvel.Library(args.library)
    except OSError as e:
        print(f"soak: cannot load the library: {e}", file=sys.stderr)
        return 2
    memory = Memory()
    args.b64params = parameters(lib, args.logn)
    literal = json.loads(base64.urlsafe_b64decode(args.b64params))
    moduli = len(literal["Q"]) if "Q" in literal else len(literal["LogQ"])
    rekey = f"new keys every {args.rekey_every} rounds" if args.rekey_every else "keys made once"
    print(f"soak: N = 2^{literal['LogN']} ({moduli} moduli q), {args.rounds} rounds of which {args.warmup} warm up, "
          f"{rekey}; bound {args.bound_mib:g} MiB on the growth of the {memory.kind}")
    start = time.perf_counter()
    try:
        readings = soak_rounds(lib, args, memory)
        steps = operator_growth(lib, args, memory)
    except (Failure, morvel.MorvelError) as e:
        print(f"soak: FAILED: {e}")
        return 1
    seconds = readings[-1][2]
    warm, end = readings[0][1], readings[-1][1]
    growth = end - warm
    print(f"soak: {args.rounds} rounds in {seconds:.1f} s ({1000 * seconds / args.rounds:.1f} ms each); resident "
          f"{mib(warm)} after round {readings[0][0]}, at most {mib(max(r for _, r, _ in readings))}, "
          f"{mib(end)} at the end: growth {signed_mib(growth)}")
    if steps:
        total = sum(steps)
        print(f"soak: {len(steps)} new operators with keys: {signed_mib(total)} in all, "
              f"{signed_mib(total / len(steps))} per operator (median step {signed_mib(statistics.median(steps))})")
    print(f"soak: {time.perf_counter() - start:.1f} s in all")
    if growth > args.bound_mib * MIB:
        print(f"soak: FAILED: resident memory grew by {mib(growth)} after warm-up (bound {args.bound_mib:g} MiB)")
        return 1
    print("soak: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
