"""Measures the precision of PolynomialEvaluation at the default parameter set,
the figures of docs/limits.md ("Polynomial precision").

    python3 python/tools/precision.py <path of libmorvel.so> [runs [grid|sigmoid|wrap ...]] > results.jsonl
    python3 python/tools/precision.py --summary results.jsonl

Every point is measured with `runs` fresh encryptions (6 unless given), each
evaluated once, on one operator of the default set (NewPolynomialCkksParams)
with a key pair, its relinearization key and InstantiateScheme. Each result
is read twice: through DecryptNumber (rounded to the nearest integer, as a
user sees it) and at full precision, by handing the result ciphertext to
DecryptCipherTable as a table of one row of one value (the row head taken
from a table that EncryptFloatMatrix made for one value).

- grid: x = 2, 3 and 10, degrees 2 to 31, x^d alone ("0,...,0,1") and all
  coefficients 1; only points whose exact value lies inside the signed 64-bit
  range (and so inside what the result's level holds). The error is relative
  to |x|^d, the largest power.
- sigmoid: the degree-15 interpolation of 1000 * sigmoid(x) through the 16
  Chebyshev points of [-8, 8], in plain powers, at x = -8, -4..4 and 8; the
  error is the decrypted value less the polynomial's own value at x.
- wrap: results past the 64-bit range or past what their level holds, to
  show which come back as an error and which as a wrong number in range.

Standard library only; one line of JSON per evaluation on standard output.
The library logs every failed call on the process's standard output
(descriptor 1): the tool moves that descriptor to standard error before
loading the library, so the log lines go there and the file holds the JSON
lines alone.
"""

import base64
import json
import math
import os
import struct
import sys
from fractions import Fraction

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import morvel  # noqa: E402

INT64 = 2**63


def chebyshev_sigmoid():
    """Coefficients (constant first) of the degree-15 interpolation of
    1000 * sigmoid through 16 Chebyshev points of [-8, 8], solved exactly
    from the points and values as doubles, then rounded to doubles."""
    n = 16
    xs = [8 * math.cos((2 * k + 1) * math.pi / (2 * n)) for k in range(n)]
    ys = [1000 / (1 + math.exp(-x)) for x in xs]
    fx = [Fraction(x) for x in xs]
    # Newton's divided differences, then the Newton form expanded.
    dd = [Fraction(y) for y in ys]
    for j in range(1, n):
        for i in range(n - 1, j - 1, -1):
            dd[i] = (dd[i] - dd[i - 1]) / (fx[i] - fx[i - j])
    coeffs = [Fraction(0)] * n
    basis = [Fraction(1)]  # prod (x - x_k) so far, constant first
    for j in range(n):
        for k, b in enumerate(basis):
            coeffs[k] += dd[j] * b
        nxt = [Fraction(0)] * (len(basis) + 1)
        for k, b in enumerate(basis):
            nxt[k + 1] += b
            nxt[k] -= fx[j] * b
        basis = nxt
    return [float(c) for c in coeffs]


def exact(coeffs, x):
    return sum(Fraction(c) * Fraction(x) ** k for k, c in enumerate(coeffs))


class Bench:
    def __init__(self, path):
        self.lib = morvel.Library(path)
        self.params = self.lib.call("NewPolynomialCkksParams")
        self.op = self.lib.new_operator(self.params)
        for name in ("GenKeyPair", "GenRelinearizationKey", "InstantiateScheme"):
            self.lib.op(name, self.op)
        table = bytes(self.lib.encrypt_float_matrix(self.op, "a\n1"))
        ct = self.lib.encrypt_number(self.op, 1)
        # The table: a row count, the row's head, its ciphertext count, the
        # ciphertext.
        self.head = table[:len(table) - len(ct)]
        assert struct.unpack("<Q", self.head[:8])[0] == 1 and struct.unpack("<Q", self.head[-8:])[0] == 1

    def full(self, ct):
        return float(self.lib.decrypt_cipher_table(self.op, self.head + bytes(ct)))

    def evaluate(self, text, x):
        """(rounded, full) of text at a fresh encryption of x; a failure is
        given as its message in place of the value."""
        ct = self.lib.polynomial_evaluation(self.op, text, self.lib.encrypt_number(self.op, x))
        try:
            rounded = self.lib.decrypt_number(self.op, ct)
        except morvel.MorvelError as e:
            rounded = str(e)
        return rounded, self.full(ct)


_out = sys.stdout


def emit(**record):
    print(json.dumps(record), file=_out, flush=True)


def measure(path, runs, parts):
    # Standard output stays with the JSON lines, on a descriptor of its own;
    # descriptor 1, where the library writes its log lines, becomes
    # standard error.
    global _out
    sys.stdout.flush()
    _out = os.fdopen(os.dup(1), "w")
    os.dup2(2, 1)
    b = Bench(path)
    literal = json.loads(base64.urlsafe_b64decode(b.params + "=" * (-len(b.params) % 4)))
    emit(kind="set", LogN=literal["LogN"], Q=literal["Q"], P=literal["P"], LogDefaultScale=literal.get("LogDefaultScale"))
    if "grid" in parts:
        grid(b, runs)
    if "sigmoid" in parts:
        sigmoid(b, runs)
    if "wrap" in parts:
        wrap(b, runs)


def grid(b, runs):
    for x in (2, 3, 10):
        for d in range(2, 32):
            for name, coeffs in (("power", [0] * d + [1]), ("ones", [1] * (d + 1))):
                value = exact(coeffs, x)
                if abs(value) >= INT64:
                    continue
                text = ",".join(str(c) for c in coeffs)
                for _ in range(runs):
                    rounded, full = b.evaluate(text, x)
                    emit(kind="grid", x=x, d=d, poly=name, exact=int(value), rounded=rounded, full=full)


def sigmoid(b, runs):
    coeffs = chebyshev_sigmoid()
    text = ",".join(repr(c) for c in coeffs)
    emit(kind="sigmoid-coefficients", text=text)
    for x in (-8, -4, -3, -2, -1, 0, 1, 2, 3, 4, 8):
        plain = float(exact(coeffs, x))
        for _ in range(runs):
            rounded, full = b.evaluate(text, x)
            emit(kind="sigmoid", x=x, plain=plain, sigmoid=1000 / (1 + math.exp(-x)), rounded=rounded, full=full)


def wrap(b, runs):
    # Past the 64-bit range or what the level holds: level 0 (degrees 32 to
    # 63), level 1 (16 to 31) and level 2 (8 to 15).
    for x, d, name in [(3, 32, "power"), (10, 40, "power")] + \
                      [(10, d, "power") for d in (19, 21, 22, 25, 28, 31)] + \
                      [(15, d, "ones") for d in (17, 19, 23, 27, 31)] + \
                      [(x, 8, "power") for x in (300, 1000, 10**5, 10**6)] + \
                      [(x, 15, "power") for x in (30, 300)]:
        coeffs = [0] * d + [1] if name == "power" else [1] * (d + 1)
        text = ",".join(str(c) for c in coeffs)
        for _ in range(runs):
            rounded, full = b.evaluate(text, x)
            emit(kind="wrap", x=x, d=d, poly=name, exact=float(exact(coeffs, x)), rounded=rounded, full=full)
    # Multiply products (scale 2^90) at level 2: x^8 (level 2) times a fresh 1.
    for x in (300, 1000, 10**4):
        for _ in range(runs):
            power = b.lib.polynomial_evaluation(b.op, "0,0,0,0,0,0,0,0,1", b.lib.encrypt_number(b.op, x))
            ct = b.lib.multiply(b.op, power, b.lib.encrypt_number(b.op, 1))
            try:
                rounded = b.lib.decrypt_number(b.op, ct)
            except morvel.MorvelError as e:
                rounded = str(e)
            emit(kind="wrap", x=x, d=8, poly="product", exact=float(x**8), rounded=rounded, full=b.full(ct))


BANDS = ((2, 3, 4), (4, 7, 3), (8, 15, 2), (16, 31, 1), (32, 63, 0))  # degrees, the result's level


def _range(values, fmt):
    return f"{fmt(min(values))} to {fmt(max(values))}" if values else "-"


def summary(path):
    """Markdown tables of a measurement's lines."""
    grid, sig, wrap, chosen = {}, {}, {}, {}
    with open(path) as f:
        for line in f:
            if not line.startswith("{"):
                continue  # a log line of the library (files of earlier versions hold them)
            r = json.loads(line)
            if r["kind"] == "set":
                chosen = r
            elif r["kind"] == "grid":
                grid.setdefault((r["x"], r["poly"], r["d"]), []).append(r)
            elif r["kind"] == "sigmoid":
                sig.setdefault(r["x"], []).append(r)
            elif r["kind"] == "wrap":
                wrap.setdefault((r["poly"], r["d"], r["x"]), []).append(r)
    e = lambda v: f"{v:.1e}"
    print("| x | polynomial | degrees (level) | runs | error / abs(x)^d, full precision | the same, rounded by DecryptNumber |")
    print("|---|---|---|---|---|---|")
    for x in (2, 3, 10):
        for poly in ("power", "ones"):
            for lo, hi, level in BANDS:
                rs = [r for d in range(lo, hi + 1) for r in grid.get((x, poly, d), [])]
                if not rs:
                    continue
                full = [abs(r["full"] - r["exact"]) / x ** r["d"] for r in rs]
                rounded = [abs(r["rounded"] - r["exact"]) / x ** r["d"] for r in rs if isinstance(r["rounded"], int)]
                ds = sorted({r["d"] for r in rs})
                name = "x^d" if poly == "power" else "1 + x + ... + x^d"
                print(f"| {x} | {name} | {ds[0]}-{ds[-1]} ({level}) | {len(rs)} | {_range(full, e)} | {_range(rounded, e)} |")
    print()
    print("| x | polynomial's value | 1000 sigmoid(x) | decrypted less the polynomial's value | decrypted, full precision |")
    print("|---|---|---|---|---|")
    for x, rs in sorted(sig.items()):
        errs = [r["full"] - r["plain"] for r in rs]
        print(f"| {x} | {rs[0]['plain']:.4f} | {rs[0]['sigmoid']:.4f} | {_range(errs, lambda v: f'{v:+.3g}')} |"
              f" {_range([r['full'] for r in rs], lambda v: f'{v:.6g}')} |")
    print()
    print("| result | exact value | level, scale | what the level holds | decrypted, full precision | runs | DecryptNumber: errors | DecryptNumber: wrong numbers in range, no error |")
    print("|---|---|---|---|---|---|---|---|")
    for (poly, d, x), rs in sorted(wrap.items(), key=lambda kv: (kv[0][0] == "product", kv[1][0]["exact"])):
        silent = [r["rounded"] for r in rs if not isinstance(r["rounded"], str)]
        name = {"power": f"x^{d} at {x}", "ones": f"1 + x + ... + x^{d} at {x}",
                "product": f"x^{d} at {x} times a fresh 1"}[poly]
        level = next(lv for lo, hi, lv in BANDS if lo <= d <= hi)
        scale = 90 if poly == "product" else chosen["LogDefaultScale"]
        holds = math.log2(math.prod(chosen["Q"][:level + 1]) * 2 ** chosen["LogN"] / 4) - scale
        mags = [math.log2(abs(r["full"])) for r in rs if r["full"]]
        print(f"| {name} | {rs[0]['exact']:.3g} | {level}, 2^{scale} | 2^{holds:.1f} | 2^{min(mags):.1f} to 2^{max(mags):.1f} |"
              f" {len(rs)} | {len(rs) - len(silent)} | {len(silent)}{': ' + ', '.join(f'{v:.3g}' for v in silent) if silent else ''} |")


if __name__ == "__main__":
    if len(sys.argv) < 2 or sys.argv[1] == "--summary" and len(sys.argv) != 3:
        print(f"usage: python3 {sys.argv[0]} <path of libmorvel.so> [runs [grid|sigmoid|wrap ...]] > results.jsonl\n"
              f"       python3 {sys.argv[0]} --summary results.jsonl", file=sys.stderr)
        sys.exit(2)
    if sys.argv[1] == "--summary":
        summary(sys.argv[2])
    else:
        measure(sys.argv[1], int(sys.argv[2]) if len(sys.argv) > 2 else 6, sys.argv[3:] or ("grid", "sigmoid", "wrap"))
